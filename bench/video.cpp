// Conversions and rotation at 640x480 and 1920x1080, each timed against a
// memcpy in the same run. The counter "x_memcpy" is the conversion's time
// divided by the memcpy's, measured interleaved. The memcpy moves as many
// bytes as the conversion does: it copies (read + written) / 2 bytes, so it
// reads and writes the same total. (Copying only the larger of input and
// output overstated the floor by up to 1.5x for Bayer and 1.33x for 24-bit
// colour; rotation by a quarter turn also passes through its work buffer.)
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

namespace {

struct staggered {
    unsigned char *block = nullptr;
    std::vector<unsigned char *> bufs;
    staggered(std::initializer_list<size_t> sizes) {
        size_t total = 0;
        for (size_t s : sizes)
            total += (s + 4096 + 4095) / 4096 * 4096;
        block = static_cast<unsigned char *>(aligned_alloc(4096, total));
        size_t off = 0;
        int k = 1;
        for (size_t s : sizes) {
            bufs.push_back(block + off + 64 * (3 * k));
            memset(bufs.back(), 0, s);
            off += (s + 4096 + 4095) / 4096 * 4096;
            k++;
        }
    }
    ~staggered() { free(block); }
};

void fill(unsigned char *p, size_t n) {
    unsigned s = 1;
    for (size_t i = 0; i < n; i++) {
        s = s * 1103515245 + 12345;
        p[i] = static_cast<unsigned char>(s >> 16);
    }
}

using clk = std::chrono::steady_clock;

// Times fn (manual time), which reads `read` and writes `written` bytes, and
// a memcpy of the same traffic between two other staggered buffers,
// alternately.
void run(benchmark::State &state, size_t read, size_t written, const std::function<void()> &fn) {
    size_t copy_bytes = (read + written) / 2;
    staggered cp({copy_bytes, copy_bytes});
    fill(cp.bufs[0], copy_bytes);
    double conv = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        fn();
        auto t1 = clk::now();
        memcpy(cp.bufs[1], cp.bufs[0], copy_bytes);
        benchmark::ClobberMemory();
        auto t2 = clk::now();
        double c = std::chrono::duration<double>(t1 - t0).count();
        conv += c;
        floor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(c);
    }
    state.counters["x_memcpy"] = conv / floor;
    state.counters["memcpy_us"] = floor / static_cast<double>(state.iterations()) * 1e6;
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

void BM_sonix(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    size_t in = 1UL * w * h + 1, out = 1UL * w * h;
    staggered s({in, out});
    fill(s.bufs[0], in);
    run(state, in, out, [&] { sonix_decompress(s.bufs[1], s.bufs[0], w, h); });
}
BENCHMARK(BM_sonix)->Apply(sizes);

std::vector<unsigned char> make_jpeg(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1; // 4:2:2, as most MJPEG cameras send
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(3 * w);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; x++) {
            row[3 * x] = static_cast<unsigned char>(x + c.next_scanline);
            row[3 * x + 1] = static_cast<unsigned char>(x * 3);
            row[3 * x + 2] = static_cast<unsigned char>(c.next_scanline * 2);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(buf, buf + size);
    free(buf);
    return out;
}

void BM_mjpeg(benchmark::State &state) {
    int w = state.range(0), h = state.range(1);
    std::vector<unsigned char> jpg = make_jpeg(w, h);
    size_t out = 3UL * w * h / 2;
    staggered s({jpg.size(), out});
    memcpy(s.bufs[0], jpg.data(), jpg.size());
    run(state, jpg.size(), out,
        [&] { mjpegtoyuv420p(s.bufs[1], s.bufs[0], w, h, static_cast<unsigned>(jpg.size())); });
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
    staggered s({n});
    fill(s.bufs[0], n);
    image.data = s.bufs[0];
    // 180 degrees reverses in place; a quarter turn writes the work buffer
    // and copies it back, reading and writing every byte twice.
    size_t passes = degrees == 180 ? 1 : 2;
    run(state, passes * n, passes * n, [&] { rotate_map(rd, image); });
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
