// Detection hot paths, each timed beside a memcpy of the bytes it processes
// (counter "x_memcpy": time per pass / time of that memcpy, same process).
//
// All buffers live in one block and start at different offsets modulo
// 4 KiB, as the daemon's do; page-aligned planes alias in the caches and
// make both the passes and the memcpy floor several times slower.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "alg/alg.hpp"
#include "alg/alg_kernels.hpp"
#include "conf/config.hpp"

namespace {

struct bench_camera {
    context *cnt;
    unsigned char *block;
    unsigned char *busy;   // a busy dovidi image to restore before despeckle
    unsigned char *copy_a; // memcpy floor source and destination
    unsigned char *copy_b;
    size_t copy_len;

    bench_camera(int width, int height) {
        cnt = context_new();
        cnt->conf = conf_template;
        images &imgs = cnt->imgs;
        imgs.width = width;
        imgs.height = height;
        imgs.type = VIDEO_PALETTE_YUV420P;
        imgs.dovidisize = width * height;
        imgs.size = imgs.dovidisize * 3 / 2;
        const size_t n = imgs.dovidisize;
        const size_t sizes[] = {static_cast<size_t>(imgs.size),
                                static_cast<size_t>(imgs.size),
                                static_cast<size_t>(imgs.size),
                                n,
                                n,
                                n * 3,
                                n * sizeof(int),
                                n * sizeof(int),
                                n * sizeof(int),
                                n,
                                n * 5,
                                n * 5,
                                n};
        size_t total = 0;
        for (size_t s : sizes)
            total += (s + 4095) / 4096 * 4096 + 4096;
        block = static_cast<unsigned char *>(aligned_alloc(4096, total));
        memset(block, 0, total);
        size_t at = 0;
        int k = 0;
        auto take = [&](size_t len) {
            // Each buffer starts 256 bytes further into its page than the
            // last. Outputs come first: a pass then stores behind the page
            // offsets it loads from, and no load waits on an unrelated store.
            unsigned char *p = block + at + (k++ * 256) % 4096;
            at += (len + 4095) / 4096 * 4096 + 4096;
            return p;
        };
        imgs.out = take(imgs.size);
        imgs.ref = take(imgs.size);
        imgs.image_virgin = take(imgs.size);
        imgs.smartmask = take(n);
        imgs.smartmask_final = take(n);
        imgs.common_buffer = take(n * 3);
        imgs.ref_dyn = reinterpret_cast<int *>(take(n * sizeof(int)));
        imgs.smartmask_buffer = reinterpret_cast<int *>(take(n * sizeof(int)));
        imgs.labels = reinterpret_cast<int *>(take(n * sizeof(int)));
        busy = take(n);
        copy_a = take(n * 5);
        copy_b = take(n * 5);
        imgs.mask = nullptr;
        memset(imgs.smartmask_final, 255, n);
        cnt->noise = 32;
        cnt->threshold = 1500;
        cnt->lastrate = 25;
        cnt->event_nr = 1;
        cnt->prev_event = 0;
    }
    ~bench_camera() {
        free(block);
        free(cnt);
    }

    // Still scene: the frame differs from the reference by sensor noise only.
    void still_scene() {
        std::mt19937 rng(1);
        images &imgs = cnt->imgs;
        for (int i = 0; i < imgs.size; i++) {
            imgs.ref[i] = static_cast<unsigned char>(60 + (i / imgs.width) % 120);
            imgs.image_virgin[i] = static_cast<unsigned char>(imgs.ref[i] + rng() % 9 - 4);
        }
    }

    // Busy frame: many moving objects of various sizes plus scattered noise.
    void busy_scene() {
        std::mt19937 rng(2);
        images &imgs = cnt->imgs;
        const int w = imgs.width, h = imgs.height;
        memset(busy, 0, imgs.dovidisize);
        for (int b = 0; b < 60; b++) {
            const int cx = rng() % w, cy = rng() % h;
            const int rx = 4 + rng() % (w / 12), ry = 4 + rng() % (h / 12);
            for (int y = std::max(0, cy - ry); y < std::min(h, cy + ry); y++)
                for (int x = std::max(0, cx - rx); x < std::min(w, cx + rx); x++) {
                    const long dx = x - cx, dy = y - cy;
                    if (dx * dx * ry * ry + dy * dy * rx * rx <= 1L * rx * rx * ry * ry &&
                        rng() % 10)
                        busy[y * w + x] = static_cast<unsigned char>(1 + rng() % 255);
                }
        }
        for (int i = 0; i < imgs.dovidisize; i++)
            if (rng() % 50 == 0) busy[i] = static_cast<unsigned char>(1 + rng() % 255);
        memcpy(imgs.out, busy, imgs.dovidisize);
        // The frame: reference plus the dovidi, for the diff and update cases.
        for (int i = 0; i < imgs.size; i++)
            imgs.ref[i] = static_cast<unsigned char>(60 + (i / imgs.width) % 120);
        memcpy(imgs.image_virgin, imgs.ref, imgs.size);
        for (int i = 0; i < imgs.dovidisize; i++)
            if (busy[i]) imgs.image_virgin[i] = busy[i];
    }

    // Nanoseconds of one memcpy of len bytes between two staggered buffers
    // (fastest of several runs, like the benchmark's own steady state).
    double memcpy_ns(size_t len) {
        double best = 1e30;
        for (int r = 0; r < 7; r++) {
            const int reps = 50;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < reps; i++) {
                memcpy(copy_b, copy_a, len);
                benchmark::ClobberMemory();
            }
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
        }
        return best;
    }
};

void finish(benchmark::State &state, bench_camera &cam, size_t floor_bytes,
            std::chrono::steady_clock::time_point t0, int64_t iterations) {
    // The loop's own time per pass against the memcpy of the same bytes.
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(iterations);
    state.counters["x_memcpy"] = ns / cam.memcpy_ns(floor_bytes);
    state.SetBytesProcessed(static_cast<int64_t>(floor_bytes) * iterations);
}

void size_args(benchmark::internal::Benchmark *b) {
    b->Args({640, 480})->Args({1920, 1080});
}

void BM_memcpy_frame(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    const size_t len = cam.cnt->imgs.size;
    for (auto _ : state) {
        memcpy(cam.copy_b, cam.copy_a, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(len) * state.iterations());
}
BENCHMARK(BM_memcpy_frame)->Apply(size_args);

// Full difference: floor = memcpy of one frame (size bytes), the bytes it writes.
void diff_standard(benchmark::State &state, alg_kernel_kind kind) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    alg_diff_kernel_select(kind);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(alg_diff_standard(cam.cnt, cam.cnt->imgs.image_virgin));
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
    alg_diff_kernel_select(ALG_KERNEL_AVX2);
}
void BM_diff_standard(benchmark::State &state) {
    diff_standard(state, ALG_KERNEL_AVX2);
}
void BM_diff_standard_sse2(benchmark::State &state) {
    diff_standard(state, ALG_KERNEL_SSE2);
}
void BM_diff_standard_scalar(benchmark::State &state) {
    diff_standard(state, ALG_KERNEL_SCALAR);
}
BENCHMARK(BM_diff_standard)->Apply(size_args);
BENCHMARK(BM_diff_standard_sse2)->Apply(size_args);
BENCHMARK(BM_diff_standard_scalar)->Apply(size_args);

void BM_diff_standard_smartmask(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.cnt->smartmask_speed = 5;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(alg_diff_standard(cam.cnt, cam.cnt->imgs.image_virgin));
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
}
BENCHMARK(BM_diff_standard_smartmask)->Apply(size_args);

// Still scene: alg_diff stops after the quick check. Floor: memcpy of one frame.
void BM_diff_still(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.still_scene();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(alg_diff(cam.cnt, cam.cnt->imgs.image_virgin));
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
}
BENCHMARK(BM_diff_still)->Apply(size_args);

// Reference update on a busy frame. Floor: memcpy of one frame.
void BM_update_reference(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        alg_update_reference_frame(cam.cnt, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    }
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
}
BENCHMARK(BM_update_reference)->Apply(size_args);

void BM_update_reference_still(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.still_scene();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        alg_update_reference_frame(cam.cnt, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    }
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
}
BENCHMARK(BM_update_reference_still)->Apply(size_args);

// "EedDl" with location on a busy frame (the dovidi image is restored from a
// copy each pass, which is included). Floor: memcpy of one frame.
void BM_despeckle_label_locate(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.cnt->conf.despeckle = const_cast<char *>("EedDl");
    image_data frame{};
    cam.cnt->current_image = &frame;
    images &imgs = cam.cnt->imgs;
    int diffs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(imgs.out, cam.busy, imgs.dovidisize);
        diffs = alg_despeckle(cam.cnt, 1);
        alg_locate_center_size(&imgs, imgs.width, imgs.height, &frame.location);
        benchmark::ClobberMemory();
    }
    finish(state, cam, imgs.size, t0, state.iterations());
    // Also against a memcpy of the bytes the sequence owns: the dovidi
    // luminance and the label map.
    const size_t owned = static_cast<size_t>(imgs.dovidisize) * (1 + sizeof(int));
    state.counters["x_memcpy_owned"] =
        state.counters["x_memcpy"] * cam.memcpy_ns(imgs.size) / cam.memcpy_ns(owned);
    state.counters["diffs"] = diffs;
    state.counters["labels"] = frame.total_labels;
    cam.cnt->conf.despeckle = nullptr;
}
BENCHMARK(BM_despeckle_label_locate)->Apply(size_args);

} // namespace

namespace {

// The single passes of the sequence, for finding where the time goes.
void BM_despeckle_letters(benchmark::State &state, const char *letters) {
    bench_camera cam(640, 480);
    cam.busy_scene();
    cam.cnt->conf.despeckle = const_cast<char *>(letters);
    image_data frame{};
    cam.cnt->current_image = &frame;
    images &imgs = cam.cnt->imgs;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(imgs.out, cam.busy, imgs.dovidisize);
        benchmark::DoNotOptimize(alg_despeckle(cam.cnt, 1));
    }
    finish(state, cam, imgs.size, t0, state.iterations());
    cam.cnt->conf.despeckle = nullptr;
}
BENCHMARK_CAPTURE(BM_despeckle_letters, E, "E");
BENCHMARK_CAPTURE(BM_despeckle_letters, e, "e");
BENCHMARK_CAPTURE(BM_despeckle_letters, D, "D");
BENCHMARK_CAPTURE(BM_despeckle_letters, d, "d");
BENCHMARK_CAPTURE(BM_despeckle_letters, l, "l");
BENCHMARK_CAPTURE(BM_despeckle_letters, EedD, "EedD");

} // namespace

namespace {

// The full difference without the chroma clearing (grey frames).
void BM_diff_standard_grey(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.cnt->imgs.type = VIDEO_PALETTE_GREY;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(alg_diff_standard(cam.cnt, cam.cnt->imgs.image_virgin));
    finish(state, cam, cam.cnt->imgs.size, t0, state.iterations());
}
BENCHMARK(BM_diff_standard_grey)->Apply(size_args);

} // namespace
