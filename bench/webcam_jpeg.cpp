// Cost of encoding one streamed frame, against a memcpy of the same raw frame
// in the same run.

#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/util.hpp"
#include "webcam/webcam_jpeg.hpp"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kSize = kWidth * kHeight * 3 / 2;

std::vector<unsigned char> camera_like_frame() {
    std::vector<unsigned char> f(kSize);
    uint32_t seed = 1;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            seed = seed * 1103515245u + 12345u;
            // Gradients with a little sensor noise.
            f[static_cast<size_t>(y) * kWidth + x] =
                static_cast<unsigned char>(30 + x / 4 + y / 8 + ((seed >> 16) & 7));
        }
    for (size_t i = static_cast<size_t>(kWidth) * kHeight; i < kSize; i++)
        f[i] = static_cast<unsigned char>(120 + (i & 15));
    return f;
}

void BM_memcpy_frame(benchmark::State &state) {
    auto frame = camera_like_frame();
    // Staggered from the source so the two streams do not alias.
    std::vector<unsigned char> dst(kSize + 64 * 3);
    for (auto _ : state) {
        memcpy(dst.data() + 64 * 3, frame.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_memcpy_frame);

void BM_webcam_jpeg_encode(benchmark::State &state) {
    auto frame = camera_like_frame();
    size_t cap = 75 + kSize + 2;
    auto *buf = static_cast<unsigned char *>(mymalloc(cap));
    const int quality = static_cast<int>(state.range(0));
    for (auto _ : state) {
        size_t len = webcam_jpeg_encode(&buf, &cap, 75, frame.data(), kWidth, kHeight, 15, quality);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
    free(buf);
}
BENCHMARK(BM_webcam_jpeg_encode)->Arg(50)->Arg(90);

} // namespace
