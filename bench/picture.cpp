// JPEG encoding of a 640x480 4:2:0 frame into memory, as the stream server
// does for every streamed frame, next to a memcpy of the same raw frame.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/frame.hpp"
#include "output/picture.hpp"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr size_t kSize = kWidth * kHeight * 3 / 2;

// Source and destination staggered so they do not alias modulo 4 KiB.
struct frames {
    std::vector<unsigned char> block = std::vector<unsigned char>(2 * kSize + 8192);
    unsigned char *src = block.data() + 64;
    unsigned char *dst = block.data() + kSize + 4096 + 192;
    frames() {
        unsigned seed = 1;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                seed = seed * 1103515245 + 12345;
                src[y * kWidth + x] = static_cast<unsigned char>(16 + x / 4 + y / 8 + (seed >> 28));
            }
        memset(src + kWidth * kHeight, 128, kSize - kWidth * kHeight);
    }
};

void BM_memcpy_frame(benchmark::State &state) {
    frames f;
    for (auto _ : state) {
        memcpy(f.dst, f.src, kSize);
        benchmark::DoNotOptimize(f.dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_memcpy_frame);

void BM_put_picture_memory(benchmark::State &state) {
    frames f;
    frame image;
    image.data = f.src;
    image.width = kWidth;
    image.height = kHeight;
    image.palette = VIDEO_PALETTE_YUV420P;
    for (auto _ : state) {
        int len = put_picture_memory(f.dst, static_cast<int>(kSize), image,
                                     static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_put_picture_memory)->Arg(50)->Arg(90);

} // namespace
