// Network camera pictures decoded into the camera's 4:2:0 frame, against
// libjpeg-turbo decoding the same pictures straight into their planes (the
// floor: no decoder can do less), alternated in one process.
//
// Counters:
//   x_libjpeg         decode / floor, medians of alternated batches
//   before_x_libjpeg  the earlier decoder (interleaved scanlines, chroma
//                     picked pixel by pixel) / floor, in the same run
//   *_ms              milliseconds per picture of each
// Pictures: a recorded scene (textured room, sensor noise, a moving object)
// as a network camera sends it: JPEG quality 80, 4:2:0. The frame is as tall
// as the camera makes it (1080 rows become 1072); the floor decodes the
// whole picture, as the decoder must to check all of it.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.hpp"
#include "capture/jpeg_decode.hpp"
#include "frame/frame.hpp"

namespace {

constexpr int FRAMES = 8; // cycled

void BM_netcam_decode(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto pictures = bench::record(w, h, FRAMES);
    const int frame_h = h - h % 16;
    const size_t luma = static_cast<size_t>(w) * h;
    bench::staggered bufs({luma * 3 / 2, luma * 3 / 2});

    frame out;
    out.data = bufs.bufs[0];
    out.width = w;
    out.height = frame_h;
    size_t n_new = 0, n_old = 0, n_floor = 0;
    auto decode_new = [&] {
        const auto &p = pictures[n_new++ % FRAMES];
        benchmark::DoNotOptimize(jpeg_decode_yuv420(p.data(), p.size(), 0, out));
    };
    auto decode_old = [&] {
        const auto &p = pictures[n_old++ % FRAMES];
        jpeg_decode_select(jpeg_decode_kind::scanlines);
        benchmark::DoNotOptimize(jpeg_decode_yuv420(p.data(), p.size(), 0, out));
        jpeg_decode_select(jpeg_decode_kind::planes);
    };
    bench::plane_decoder floor;
    unsigned char *const planes[3] = {bufs.bufs[1], bufs.bufs[1] + luma,
                                      bufs.bufs[1] + luma + luma / 4};
    const int widths[3] = {w, w / 2, w / 2};
    auto decode_floor = [&] {
        const auto &p = pictures[n_floor++ % FRAMES];
        benchmark::DoNotOptimize(floor.decode(p.data(), p.size(), planes, widths, h));
    };

    if (jpeg_decode_yuv420(pictures[0].data(), pictures[0].size(), 0, out) != JPEG_DECODED) {
        state.SkipWithError("the recorded picture does not decode");
        return;
    }
    for (auto _ : state)
        decode_new();

    const auto t = bench::alternate({decode_new, decode_old, decode_floor});
    state.counters["x_libjpeg"] = t[0] / t[2];
    state.counters["before_x_libjpeg"] = t[1] / t[2];
    state.counters["decode_ms"] = t[0] / 1e6;
    state.counters["before_ms"] = t[1] / 1e6;
    state.counters["libjpeg_ms"] = t[2] / 1e6;
    size_t bytes = 0;
    for (const auto &p : pictures)
        bytes += p.size();
    state.counters["jpeg_kB"] = static_cast<double>(bytes) / FRAMES / 1000;
}
BENCHMARK(BM_netcam_decode)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

} // namespace
