// Cost per frame of an "mp4" movie (libx264 in fragmented MP4) through
// ffmpeg_put_other_image, against libx264 driven directly through libavcodec
// with the very same settings (copied from the movie's own encoder) and
// against an "mpeg4" movie, on the same frames in the same run. The three
// alternate frame by frame, each going first in turn, so machine noise and
// cold caches hit all alike.
//
// Counters (medians would hide the key frames, so these are totals):
//   x_direct      wall time of mp4 / of the direct libx264 calls: what the
//                 wrapper, the muxer and the file writes add (1.0 = nothing)
//   cpu_x_direct  the same for the CPU time of the whole process (x264 works
//                 on several threads, so wall time alone hides its cost)
//   x_mpeg4       wall time of mp4 / of mpeg4
//   cpu_x_mpeg4   CPU time of mp4 / of mpeg4
//   *_ms          wall and CPU milliseconds per frame of each
// The benchmark's own time is the mp4 wall time.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "camera/context.hpp"
#include "output/ffmpeg.hpp"

namespace {

constexpr int RATE = 10;
constexpr int BPS = 400000;
constexpr int FRAMES = 16; // cycled

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct spent {
    double wall = 0;
    double cpu = 0;
};

template <class Fn> void timed(spent &s, Fn fn) {
    double w0 = wall_seconds(), c0 = cpu_seconds();
    fn();
    s.cpu += cpu_seconds() - c0;
    s.wall += wall_seconds() - w0;
}

ffmpeg *open_movie(const char *codec, const std::string &dir, std::vector<unsigned char> &f0, int w,
                   int h) {
    char name[PATH_MAX_TAVRIK];
    snprintf(name, sizeof(name), "%s/%s", dir.c_str(), codec);
    const size_t luma = static_cast<size_t>(w) * h;
    return ffmpeg_open(codec, name, f0.data(), f0.data() + luma, f0.data() + luma * 5 / 4, w, h,
                       RATE, BPS, 0);
}

void BM_mp4_frame(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto frames = bench::noisy_frames(w, h, FRAMES);
    const size_t luma = static_cast<size_t>(w) * h;
    bench::scratch_dir tmp;
    ffmpeg *mp4 = open_movie("mp4", tmp.path, frames[0], w, h);
    ffmpeg *mpeg4 = open_movie("mpeg4", tmp.path, frames[0], w, h);
    // libx264 opened directly with the settings of the movie's encoder: the
    // same generic fields and a copy of every encoder-private option (preset,
    // tune, profile, crf, ...).
    bench::direct_encoder direct;
    if (!mp4 || !mpeg4 || !direct.open(mp4->c)) {
        state.SkipWithError("cannot open the encoders");
        if (mp4) ffmpeg_close(mp4);
        if (mpeg4) ffmpeg_close(mpeg4);
        return;
    }

    spent t_mp4, t_direct, t_mpeg4;
    size_t n = 0;
    frame image;
    image.width = w;
    image.height = h;
    for (auto _ : state) {
        auto &f = frames[n++ % FRAMES];
        unsigned char *y = f.data(), *u = y + luma, *v = u + luma / 4;
        image.data = y;
        spent before = t_mp4;
        // The first to read a new frame pays for bringing it into the
        // caches: each goes first in turn.
        auto put_mp4 = [&] { timed(t_mp4, [&] { ffmpeg_put_other_image(mp4, y, u, v); }); };
        auto put_direct = [&] { timed(t_direct, [&] { direct.put(image); }); };
        auto put_mpeg4 = [&] { timed(t_mpeg4, [&] { ffmpeg_put_other_image(mpeg4, y, u, v); }); };
        switch (n % 3) {
        case 0:
            put_mp4(), put_direct(), put_mpeg4();
            break;
        case 1:
            put_direct(), put_mpeg4(), put_mp4();
            break;
        default:
            put_mpeg4(), put_mp4(), put_direct();
        }
        state.SetIterationTime(t_mp4.wall - before.wall);
    }
    ffmpeg_close(mp4);
    ffmpeg_close(mpeg4);

    const double frames_done = static_cast<double>(state.iterations());
    state.counters["x_direct"] = t_mp4.wall / t_direct.wall;
    state.counters["cpu_x_direct"] = t_mp4.cpu / t_direct.cpu;
    state.counters["x_mpeg4"] = t_mp4.wall / t_mpeg4.wall;
    state.counters["cpu_x_mpeg4"] = t_mp4.cpu / t_mpeg4.cpu;
    state.counters["mp4_ms"] = t_mp4.wall / frames_done * 1e3;
    state.counters["direct_ms"] = t_direct.wall / frames_done * 1e3;
    state.counters["mpeg4_ms"] = t_mpeg4.wall / frames_done * 1e3;
    state.counters["mp4_cpu_ms"] = t_mp4.cpu / frames_done * 1e3;
    state.counters["direct_cpu_ms"] = t_direct.cpu / frames_done * 1e3;
    state.counters["mpeg4_cpu_ms"] = t_mpeg4.cpu / frames_done * 1e3;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_mp4_frame)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->MinTime(5.0)
    ->Unit(benchmark::kMillisecond);
