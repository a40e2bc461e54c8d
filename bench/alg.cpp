// Detection hot paths, each timed beside a memcpy in the same run (counter
// "x_memcpy": time per pass / time of that memcpy).
//
// The floor of a case is a memcpy that moves as many bytes as the case must
// move: a case that must read R bytes and write W bytes is held against a
// memcpy of (R + W) / 2 bytes, which reads and writes that much. Its working
// set is then also the case's, so neither runs from a cache level the other
// does not fit in. The pass and the memcpy are timed the same way: in
// alternating batches, median against median.
//
// All buffers live in one block and start at different offsets modulo
// 4 KiB, as the daemon's do (the memcpy's two buffers too); page-aligned
// planes alias in the caches and make both the passes and the memcpy floor
// several times slower.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "alg/alg.hpp"
#include "alg/alg_kernels.hpp"

namespace {

struct bench_camera {
    alg_state s{};
    alg_params p{1500, 0, nullptr, 0, 0, 25, false};
    unsigned char *image_virgin; // the new frame
    unsigned char *block;
    unsigned char *busy;   // a busy dovidi image to restore before despeckle
    unsigned char *copy_a; // memcpy floor source and destination
    unsigned char *copy_b;
    size_t copy_len;

    bench_camera(int width, int height) {
        s.width = width;
        s.height = height;
        s.type = VIDEO_PALETTE_YUV420P;
        const size_t n = s.pixels();
        const size_t sizes[] = {static_cast<size_t>(s.size()),
                                static_cast<size_t>(s.size()),
                                static_cast<size_t>(s.size()),
                                n,
                                n,
                                n * 3,
                                n * sizeof(int),
                                n * sizeof(int),
                                n * sizeof(int),
                                n,
                                n * 10,
                                n * 10,
                                n};
        size_t total = 0;
        for (size_t len : sizes)
            total += (len + 4095) / 4096 * 4096 + 4096;
        block = static_cast<unsigned char *>(aligned_alloc(4096, total));
        memset(block, 0, total);
        size_t at = 0;
        int k = 0;
        auto take = [&](size_t len) {
            // Each buffer starts 256 bytes further into its page than the
            // last. Outputs come first: a pass then stores behind the page
            // offsets it loads from, and no load waits on an unrelated store.
            unsigned char *q = block + at + (k++ * 256) % 4096;
            at += (len + 4095) / 4096 * 4096 + 4096;
            return q;
        };
        s.out = take(s.size());
        s.ref = take(s.size());
        image_virgin = take(s.size());
        s.smartmask = take(n);
        s.smartmask_final = take(n);
        s.common_buffer = take(n * 3);
        s.common_size = n * 3;
        s.ref_dyn = take(n);
        s.smartmask_buffer = reinterpret_cast<int *>(take(n * sizeof(int)));
        s.labels = reinterpret_cast<int *>(take(n * sizeof(int)));
        busy = take(n);
        copy_a = take(n * 10);
        copy_b = take(n * 10);
        for (size_t i = 0; i < n * 10; i++)
            copy_a[i] = static_cast<unsigned char>(i * 7);
        s.mask = nullptr;
        memset(s.smartmask_final, 255, n);
        s.noise = 32;
        s.threshold = 1500;
    }
    ~bench_camera() { free(block); }
    bench_camera(const bench_camera &) = delete;
    bench_camera &operator=(const bench_camera &) = delete;

    // The new frame as detection takes it.
    frame virgin() const {
        frame f;
        f.data = image_virgin;
        f.width = s.width;
        f.height = s.height;
        f.palette = s.type;
        return f;
    }

    // Still scene: the frame differs from the reference by sensor noise only.
    void still_scene() {
        std::mt19937 rng(1);
        for (int i = 0; i < s.size(); i++) {
            s.ref[i] = static_cast<unsigned char>(60 + (i / s.width) % 120);
            image_virgin[i] = static_cast<unsigned char>(s.ref[i] + rng() % 9 - 4);
        }
    }

    // Busy frame: many moving objects of various sizes plus scattered noise.
    void busy_scene() {
        std::mt19937 rng(2);
        const int w = s.width, h = s.height;
        memset(busy, 0, s.pixels());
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
        for (int i = 0; i < s.pixels(); i++)
            if (rng() % 50 == 0) busy[i] = static_cast<unsigned char>(1 + rng() % 255);
        memcpy(s.out, busy, s.pixels());
        // The frame: reference plus the dovidi, for the diff and update cases.
        for (int i = 0; i < s.size(); i++)
            s.ref[i] = static_cast<unsigned char>(60 + (i / s.width) % 120);
        memcpy(image_virgin, s.ref, s.size());
        for (int i = 0; i < s.pixels(); i++)
            if (busy[i]) image_virgin[i] = busy[i];
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times op and a memcpy of each floor length in alternating batches (about a
// millisecond each) and sets counter names[k] to median(op) / median(memcpy
// k). The batches alternate so that machine noise hits both alike.
template <class Op>
void report(benchmark::State &state, bench_camera &cam, std::initializer_list<size_t> floors,
            std::initializer_list<const char *> names, Op op) {
    // First estimate of one pass, to size the batches.
    auto t0 = std::chrono::steady_clock::now();
    op();
    double est =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    const int batch = static_cast<int>(std::clamp(1e6 / std::max(est, 1.0), 1.0, 500.0));
    std::vector<double> t_op;
    std::vector<std::vector<double>> t_cp(floors.size());
    for (int round = 0; round < 15; round++) {
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; i++) {
            op();
            benchmark::ClobberMemory();
        }
        t_op.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                .count() /
            batch);
        size_t k = 0;
        for (size_t len : floors) {
            t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < batch; i++) {
                memcpy(cam.copy_b, cam.copy_a, len);
                benchmark::ClobberMemory();
            }
            t_cp[k++].push_back(
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count() /
                batch);
        }
    }
    const double op_ns = median(t_op);
    size_t k = 0;
    for (const char *name : names)
        state.counters[name] = op_ns / median(t_cp[k++]);
    state.counters["pass_us"] = op_ns / 1000;
}

// The memcpy length for a case that must read r and write w bytes.
size_t floor_len(size_t r, size_t w) {
    return (r + w) / 2;
}

void size_args(benchmark::internal::Benchmark *b) {
    b->Args({640, 480})->Args({1920, 1080});
}

void BM_memcpy_frame(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    const size_t len = cam.s.size();
    for (auto _ : state) {
        memcpy(cam.copy_b, cam.copy_a, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(len) * state.iterations());
}
BENCHMARK(BM_memcpy_frame)->Apply(size_args);

// Full difference: reads the reference and new luminance, writes the whole
// dovidi image (luminance and chroma).
void diff_standard(benchmark::State &state, alg_kernel_kind kind) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    alg_diff_kernel_select(kind);
    const frame f = cam.virgin();
    auto op = [&] { benchmark::DoNotOptimize(alg_diff_standard(cam.s, cam.p, f)); };
    for (auto _ : state)
        op();
    const size_t n = cam.s.pixels();
    const size_t size = cam.s.size();
    report(state, cam, {floor_len(2 * n, size), size}, {"x_memcpy", "x_memcpy_frame"}, op);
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

// The full difference without the chroma clearing (grey frames).
void BM_diff_standard_grey(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.s.type = VIDEO_PALETTE_GREY;
    const frame f = cam.virgin();
    auto op = [&] { benchmark::DoNotOptimize(alg_diff_standard(cam.s, cam.p, f)); };
    for (auto _ : state)
        op();
    const size_t n = cam.s.pixels();
    report(state, cam, {floor_len(2 * n, n)}, {"x_memcpy"}, op);
}
BENCHMARK(BM_diff_standard_grey)->Apply(size_args);

// 16-pixel blocks (the kernels' step) holding at least one pixel whose
// reference and frame differ by more than limit.
size_t blocks_over(const unsigned char *ref, const unsigned char *frame, size_t n, int limit) {
    size_t blocks = 0;
    for (size_t b = 0; b + 16 <= n; b += 16)
        for (size_t i = b; i < b + 16; i++)
            if (abs(ref[i] - frame[i]) > limit) {
                blocks++;
                break;
            }
    return blocks;
}

// Smart mask learning: also reads the smart mask, and reads and writes the
// accumulators of the 16-pixel blocks that hold a changed pixel (the others'
// are not touched).
void BM_diff_standard_smartmask(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.s.smartmask_speed = 5;
    const frame f = cam.virgin();
    auto op = [&] { benchmark::DoNotOptimize(alg_diff_standard(cam.s, cam.p, f)); };
    for (auto _ : state)
        op();
    const size_t n = cam.s.pixels();
    const size_t size = cam.s.size();
    const size_t acc = 64 * blocks_over(cam.s.ref, cam.image_virgin, n, cam.s.noise);
    report(state, cam, {floor_len(3 * n + acc, size + acc)}, {"x_memcpy"}, op);
    state.counters["changed_blocks_pct"] = 100.0 * static_cast<double>(acc / 64) / (n / 16);
}
BENCHMARK(BM_diff_standard_smartmask)->Apply(size_args);

// Still scene: alg_diff stops after the quick check. Against a memcpy of one
// frame (what the full difference would cost at least) and against one of
// the bytes the samples cannot avoid: every 64-byte line of the reference
// and of the frame that holds a sample position.
void BM_diff_still(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.still_scene();
    const frame f = cam.virgin();
    auto op = [&] { benchmark::DoNotOptimize(alg_diff(cam.s, cam.p, f)); };
    for (auto _ : state)
        op();
    const int pixels = cam.s.pixels();
    int step = pixels / 10000;
    if (step == 0) step = 1;
    size_t lines = 0;
    for (const unsigned char *plane : {static_cast<const unsigned char *>(cam.s.ref),
                                       static_cast<const unsigned char *>(cam.image_virgin)}) {
        uintptr_t last = UINTPTR_MAX;
        for (int p = 0; p < pixels; p += step) {
            const uintptr_t line = reinterpret_cast<uintptr_t>(plane + p) / 64;
            lines += line != last;
            last = line;
        }
    }
    report(state, cam, {static_cast<size_t>(cam.s.size()), floor_len(lines * 64, 0)},
           {"x_memcpy_frame", "x_memcpy"}, op);
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_diff_still)->Apply(size_args);

// Reference update: reads the reference, the frame and the smart mask and
// writes the reference and its counters; the 16-pixel blocks that differ
// from the frame by more than the update's limit go pixel by pixel and also
// read the dovidi image and the counters. The update pulls the reference
// towards the frame, so the busy case restores the reference and counters
// of a busy moment (a dozen passes into the scene) before every pass, and
// its floor moves those bytes too; without that, the busy frame would be a
// still one after a few dozen passes.
void reference_update(benchmark::State &state, bool busy) {
    bench_camera cam(state.range(0), state.range(1));
    if (busy)
        cam.busy_scene();
    else
        cam.still_scene();
    const size_t n = cam.s.pixels();
    const frame f = cam.virgin();
    if (busy)
        for (int i = 0; i < 12; i++)
            alg_update_reference_frame(cam.s, cam.p, f, REFERENCE_UPDATE);
    // The snapshot, staggered against the planes it is copied to.
    std::vector<unsigned char> snap(2 * n + 3 * 4096);
    auto *base = reinterpret_cast<unsigned char *>(
        (reinterpret_cast<uintptr_t>(snap.data()) + 4095) / 4096 * 4096);
    unsigned char *ref_snap = base + 3072;
    unsigned char *dyn_snap = base + (n + 4095) / 4096 * 4096 + 3584;
    memcpy(ref_snap, cam.s.ref, n);
    memcpy(dyn_snap, cam.s.ref_dyn, n);
    auto op = [&] {
        if (busy) {
            memcpy(cam.s.ref, ref_snap, n);
            memcpy(cam.s.ref_dyn, dyn_snap, n);
        }
        alg_update_reference_frame(cam.s, cam.p, f, REFERENCE_UPDATE);
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        op();
    const size_t slow = busy ? blocks_over(ref_snap, cam.image_virgin, n, cam.s.noise / 5) : 0;
    const size_t restore = busy ? 2 * n : 0;
    report(state, cam, {floor_len(3 * n + 32 * slow + restore, 2 * n + restore)}, {"x_memcpy"}, op);
    state.counters["slow_blocks_pct"] = 100.0 * static_cast<double>(slow) / (n / 16);
}
void BM_update_reference(benchmark::State &state) {
    reference_update(state, true);
}
void BM_update_reference_still(benchmark::State &state) {
    reference_update(state, false);
}
BENCHMARK(BM_update_reference)->Apply(size_args);
BENCHMARK(BM_update_reference_still)->Apply(size_args);

// The bytes a despeckle sequence must move, with the restore of the dovidi
// image from its copy that every pass of the benchmark starts with: each
// erosion or dilation reads and writes the luminance, labelling reads it and
// writes the label map, location reads the label map.
struct traffic {
    size_t r, w;
};
traffic sequence_traffic(const char *letters, bool locate, size_t n) {
    traffic t{n, n}; // the restore
    for (const char *c = letters; *c; c++) {
        if (*c == 'l') {
            t.r += n;
            t.w += 4 * n;
        } else {
            t.r += n;
            t.w += n;
        }
    }
    if (locate) t.r += 4 * n;
    return t;
}

// "EedDl" with location on a busy frame.
void BM_despeckle_label_locate(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.p.despeckle = "EedDl";
    image_data frame{};
    int diffs = 0;
    auto op = [&] {
        memcpy(cam.s.out, cam.busy, cam.s.pixels());
        diffs = alg_despeckle(cam.s, cam.p, 1, &frame.total_labels);
        alg_locate_center_size(cam.s, &frame.location);
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        op();
    const traffic t = sequence_traffic("EedDl", true, cam.s.pixels());
    report(state, cam, {floor_len(t.r, t.w), static_cast<size_t>(cam.s.size())},
           {"x_memcpy", "x_memcpy_frame"}, op);
    state.counters["diffs"] = diffs;
    state.counters["labels"] = frame.total_labels;
}
BENCHMARK(BM_despeckle_label_locate)->Apply(size_args);

// The single passes of the sequence, for finding where the time goes.
void BM_despeckle_letters(benchmark::State &state, const char *letters) {
    bench_camera cam(640, 480);
    cam.busy_scene();
    cam.p.despeckle = letters;
    int total_labels = 0;
    auto op = [&] {
        memcpy(cam.s.out, cam.busy, cam.s.pixels());
        benchmark::DoNotOptimize(alg_despeckle(cam.s, cam.p, 1, &total_labels));
    };
    for (auto _ : state)
        op();
    const traffic t = sequence_traffic(letters, false, cam.s.pixels());
    report(state, cam, {floor_len(t.r, t.w)}, {"x_memcpy"}, op);
}
BENCHMARK_CAPTURE(BM_despeckle_letters, E, "E");
BENCHMARK_CAPTURE(BM_despeckle_letters, e, "e");
BENCHMARK_CAPTURE(BM_despeckle_letters, D, "D");
BENCHMARK_CAPTURE(BM_despeckle_letters, d, "d");
BENCHMARK_CAPTURE(BM_despeckle_letters, l, "l");
BENCHMARK_CAPTURE(BM_despeckle_letters, EedD, "EedD");
BENCHMARK_CAPTURE(BM_despeckle_letters, EedDl, "EedDl");

// Location alone, on the labels of a labelled busy frame.
void BM_locate(benchmark::State &state) {
    bench_camera cam(state.range(0), state.range(1));
    cam.busy_scene();
    cam.p.despeckle = "EedDl";
    image_data frame{};
    alg_despeckle(cam.s, cam.p, 1, &frame.total_labels);
    auto op = [&] {
        alg_locate_center_size(cam.s, &frame.location);
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        op();
    report(state, cam, {floor_len(4 * static_cast<size_t>(cam.s.pixels()), 0)}, {"x_memcpy"}, op);
}
BENCHMARK(BM_locate)->Apply(size_args);

} // namespace
