// Conversions and rotation at 640x480 and 1920x1080, each timed against a
// floor in the same run, interleaved. The counter "x_memcpy" is the
// conversion's time divided by a memcpy's that moves as many bytes as the
// conversion does: it copies (read + written) / 2 bytes, so it reads and
// writes the same total. (Copying only the larger of input and output
// overstated the floor by up to 1.5x for Bayer and 1.33x for 24-bit
// colour.) Rotation's floors touch the buffers rotation touches: a half
// turn reverses the frame in place, against a move of the same bytes within
// one buffer; a quarter turn writes its work buffer and copies it back,
// against a copy there and back between two buffers of the frame's size.
//
// The decoders of compressed frames (MJPEG, Sonix) are held against
// libjpeg-turbo decoding the same picture straight into its planes
// (counter "x_libjpeg"): a memcpy says nothing about a decoder.
//
// Buffers come from one page-aligned block at different multiples of 64
// bytes past a page boundary, so no two streams alias modulo 4 KiB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <jpeglib.h>

#include "capture/rotate.hpp"
#include "conf/config.hpp"
#include "capture/video_conv.hpp"

#include "bench_support.hpp"

namespace {

using bench::staggered;

void fill(unsigned char *p, size_t n) {
    unsigned s = 1;
    for (size_t i = 0; i < n; i++) {
        s = s * 1103515245 + 12345;
        p[i] = static_cast<unsigned char>(s >> 16);
    }
}

using clk = std::chrono::steady_clock;

// Times fn (manual time) and its floor alternately, once each per
// iteration; sets counter `name` to fn's time / the floor's.
void run_against(benchmark::State &state, const std::function<void()> &fn,
                 const std::function<void()> &floor_fn, const char *name) {
    double conv = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        fn();
        auto t1 = clk::now();
        floor_fn();
        benchmark::ClobberMemory();
        auto t2 = clk::now();
        double c = std::chrono::duration<double>(t1 - t0).count();
        conv += c;
        floor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(c);
    }
    state.counters[name] = conv / floor;
    const char *unit = strcmp(name, "x_memcpy") == 0 ? "memcpy_us" : "floor_us";
    state.counters[unit] = floor / static_cast<double>(state.iterations()) * 1e6;
}

// Times fn, which reads `read` and writes `written` bytes, against a memcpy
// of the same traffic between two other staggered buffers.
void run(benchmark::State &state, size_t read, size_t written, const std::function<void()> &fn) {
    size_t copy_bytes = (read + written) / 2;
    staggered cp({copy_bytes, copy_bytes});
    fill(cp.bufs[0], copy_bytes);
    run_against(
        state, fn, [&] { memcpy(cp.bufs[1], cp.bufs[0], copy_bytes); }, "x_memcpy");
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Args({640, 480})->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_yuyv(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 2UL * w * h, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { conv_yuv422to420p(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_yuyv)->Apply(sizes);

void BM_uyvy(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 2UL * w * h, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { conv_uyvyto420p(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_uyvy)->Apply(sizes);

// Limited-range YUYV (what most webcams send), expanded to full range in the
// same pass.
void BM_yuyv_limited(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 2UL * w * h, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out,
        [&] { conv_yuv422to420p(s.bufs[1], s.bufs[0], w, h, yuv_levels::limited); });
}
BENCHMARK(BM_yuyv_limited)->Apply(sizes);

// Planar 4:2:0 ('YU12') in limited range: the copy becomes an expansion.
void BM_yu12_limited(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t n = 3UL * w * h / 2;
    staggered s({n, n});
    fill(s.bufs[0], n);
    run(state, n, n,
        [&] { conv_yuv420ptoyuv420p(s.bufs[1], s.bufs[0], w, h, yuv_levels::limited); });
}
BENCHMARK(BM_yu12_limited)->Apply(sizes);

void BM_bgr24(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 3UL * w * h, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { conv_rgb24toyuv420p(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_bgr24)->Apply(sizes);

// The same with the vector code held to AVX2, for processors without AVX-512.
void BM_bgr24_avx2(benchmark::State &state) {
    conv_isa_limit(conv_isa::avx2);
    BM_bgr24(state);
    conv_isa_limit(conv_isa::avx512);
}
BENCHMARK(BM_bgr24_avx2)->Apply(sizes);

void BM_bayer(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 1UL * w * h, out = 3UL * w * h;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { bayer2rgb24(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_bayer)->Apply(sizes);

// The same with the conversions held to AVX2, for comparison in one run.
void BM_bayer_avx2(benchmark::State &state) {
    conv_isa_limit(conv_isa::avx2);
    BM_bayer(state);
    conv_isa_limit(conv_isa::avx512);
}
BENCHMARK(BM_bayer_avx2)->Apply(sizes);

// Another order: the edge rows go pixel by pixel, the rest as BGGR.
void BM_bayer_rggb(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 1UL * w * h, out = 3UL * w * h;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { bayer2rgb24(s.bufs[1], s.bufs[0], w, h, bayer_order::rggb); });
}
BENCHMARK(BM_bayer_rggb)->Apply(sizes);

void BM_nv12(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 3UL * w * h / 2, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { conv_nv12toyuv420p(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_nv12)->Apply(sizes);

void BM_nv12_limited(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 3UL * w * h / 2, out = 3UL * w * h / 2;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out,
        [&] { conv_nv12toyuv420p(s.bufs[1], s.bufs[0], w, h, yuv_levels::limited); });
}
BENCHMARK(BM_nv12_limited)->Apply(sizes);

// A Sonix stream of a picture: each pixel coded as the closest of the
// format's steps from its prediction (or as an absolute value), the way the
// camera's compressor works, so the decoder meets the code lengths of a
// real picture. Coded and predicted exactly as sonix_decompress decodes.
std::vector<unsigned char> sonix_encode(const unsigned char *pic, int w, int h) {
    struct code {
        unsigned bits;
        int len, delta;
    };
    static const code deltas[] = {{0x0, 1, 0},   {0x4, 3, 4},   {0x5, 3, -4},  {0xD, 4, 11},
                                  {0xF, 4, -11}, {0x19, 5, 20}, {0x30, 6, -20}};
    std::vector<unsigned char> out(static_cast<size_t>(w) * h + 1, 0);
    std::vector<unsigned char> rec(static_cast<size_t>(w) * h);
    size_t bitpos = 0;
    auto put = [&](unsigned bits, int len) {
        for (int i = len - 1; i >= 0; i--, bitpos++)
            if (bits >> i & 1) out[bitpos / 8] |= static_cast<unsigned char>(0x80 >> (bitpos % 8));
    };
    auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const int target = pic[i];
            if (y < 2 && x < 2) {
                put(static_cast<unsigned>(target), 8);
                rec[i] = static_cast<unsigned char>(target);
                continue;
            }
            int pred;
            if (y < 2)
                pred = rec[i - 2];
            else if (x < 2)
                pred = rec[i - 2 * w];
            else
                pred = (rec[i - 2] + rec[i - 2 * w]) >> 1;
            const code *best = &deltas[0];
            for (const code &c : deltas)
                if (abs(clamp(pred + c.delta) - target) < abs(clamp(pred + best->delta) - target))
                    best = &c;
            const int absolute = std::min(15, (target + 8) / 16);
            if (abs(absolute * 16 - target) < abs(clamp(pred + best->delta) - target)) {
                put(0xE0u | static_cast<unsigned>(absolute), 8);
                rec[i] = static_cast<unsigned char>(absolute * 16);
            } else {
                put(best->bits, best->len);
                rec[i] = static_cast<unsigned char>(clamp(pred + best->delta));
            }
        }
    return out;
}

// The scene as a Bayer sensor sees it (BGGR).
std::vector<unsigned char> bayer_picture(int w, int h) {
    const std::vector<unsigned char> ycc = bench::scene(w, h).render(0);
    std::vector<unsigned char> pic(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = static_cast<size_t>(y) * w + x;
            int v = ycc[3 * i];
            if ((y & 1) == 0 && (x & 1) == 0) v += ycc[3 * i + 1] - 128; // blue
            if ((y & 1) == 1 && (x & 1) == 1) v += ycc[3 * i + 2] - 128; // red
            pic[i] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    return pic;
}

// A grey JPEG of a single plane.
std::vector<unsigned char> grey_jpeg(const std::vector<unsigned char> &plane, int w, int h) {
    return bench::encode_jpeg(plane, w, h, 80, 1, 1, 1);
}

// Against libjpeg-turbo decoding the same Bayer picture, as a grey JPEG, into
// its plane: the same pixels out of either compressed form.
void BM_sonix(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    const std::vector<unsigned char> pic = bayer_picture(w, h);
    const std::vector<unsigned char> sonix = sonix_encode(pic.data(), w, h);
    const std::vector<unsigned char> jpeg = grey_jpeg(pic, w, h);
    size_t out = 1UL * w * h;
    staggered s({sonix.size(), out, jpeg.size(), out});
    memcpy(s.bufs[0], sonix.data(), sonix.size());
    memcpy(s.bufs[2], jpeg.data(), jpeg.size());
    bench::plane_decoder floor;
    unsigned char *const planes[3] = {s.bufs[3], nullptr, nullptr};
    const int widths[3] = {w, 0, 0};
    run_against(
        state, [&] { sonix_decompress(s.bufs[1], s.bufs[0], w, h); },
        [&] { floor.decode(s.bufs[2], jpeg.size(), planes, widths, h); }, "x_libjpeg");
}
BENCHMARK(BM_sonix)->Apply(sizes);

// A 4:2:2 picture of the scene, as most MJPEG webcams send it, against
// libjpeg-turbo decoding it into its own 4:2:2 planes with the same DCT
// (mjpegtoyuv420p uses the fast integer one).
void BM_mjpeg(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    const std::vector<unsigned char> jpg =
        bench::encode_jpeg(bench::scene(w, h).render(0), w, h, 80, 2, 1);
    size_t out = 3UL * w * h / 2;
    staggered s({jpg.size(), out, 2UL * w * h});
    memcpy(s.bufs[0], jpg.data(), jpg.size());
    bench::plane_decoder floor;
    floor.dct = JDCT_IFAST;
    unsigned char *const planes[3] = {s.bufs[2], s.bufs[2] + w * h, s.bufs[2] + w * h * 3 / 2};
    const int widths[3] = {w, w / 2, w / 2};
    run_against(
        state,
        [&] { mjpegtoyuv420p(s.bufs[1], s.bufs[0], w, h, static_cast<unsigned>(jpg.size())); },
        [&] { floor.decode(s.bufs[0], jpg.size(), planes, widths, h); }, "x_libjpeg");
}
BENCHMARK(BM_mjpeg)->Apply(sizes);

void rotate_bench(benchmark::State &state, int degrees) {
    int w = state.range(0), h = state.range(1);
    config conf = conf_template;
    conf.rotate_deg = degrees;
    frame captured;
    captured.width = w;
    captured.height = h;
    captured.palette = VIDEO_PALETTE_YUV420P;
    rotdata rd{};
    frame image = rotate_init(rd, conf, captured);
    size_t n = 3UL * w * h / 2;
    staggered s({n, n, n});
    fill(s.bufs[0], n);
    fill(s.bufs[1], n);
    image.data = s.bufs[0];
    std::function<void()> floor_fn;
    if (degrees == 180)
        // The same bytes moved within one buffer, as the reversal does.
        floor_fn = [&] { memmove(s.bufs[1] + 64, s.bufs[1], n - 64); };
    else
        // Into a second buffer and back, as the work buffer is used.
        floor_fn = [&] {
            memcpy(s.bufs[2], s.bufs[1], n);
            memcpy(s.bufs[1], s.bufs[2], n);
        };
    run_against(
        state, [&] { rotate_map(rd, image); }, floor_fn, "x_memcpy");
    rotate_deinit(rd);
}

void BM_rotate90(benchmark::State &state) {
    rotate_bench(state, 90);
}
BENCHMARK(BM_rotate90)->Apply(sizes);

void BM_rotate180(benchmark::State &state) {
    rotate_bench(state, 180);
}
BENCHMARK(BM_rotate180)->Apply(sizes);

void BM_rotate270(benchmark::State &state) {
    rotate_bench(state, 270);
}
BENCHMARK(BM_rotate270)->Apply(sizes);

} // namespace
