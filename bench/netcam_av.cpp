// The RTSP camera source against FFmpeg's own command decoding the same
// stream at the same time, and stream-copy movies against encoded ones.
//
// GStreamer's RTSP server (tests/capture/rtsp_server.py) serves one H.264
// camera, 1920x1080 at 15 pictures a second, on loopback. In one run:
//   - our source (netcam_av: receiving thread, frame-threaded software
//     decoding, packets kept for stream copy) hands every picture to this
//     thread, which converts it into the camera's YUV 4:2:0 frame and
//     detects on it (differencing and the reference update with the default
//     options), as the camera loop does;
//   - `ffmpeg -rtsp_transport tcp -i <stream> -f null -` decodes the same
//     stream for as long.
// CPU time (user + system) per decoded picture of each: this process for
// ours, the child for ffmpeg's. Then, on the frames of the last seconds:
// a stream-copy movie fed every picture's packets, against the encoded mp4
// movie (libx264 with the daemon's settings) given the same frames, each
// timed in this thread's CPU time.
//
// Counters:
//   ours_ms, ffmpeg_ms   CPU milliseconds per picture
//   x_ffmpeg             ours / ffmpeg
//   copy_ms, encode_ms   CPU milliseconds per picture for the movie
// The server's own encoding runs in its process and counts for neither.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alg/alg.hpp"
#include "base/log.hpp"
#include "capture/netcam_av.hpp"
#include "output/ffmpeg.hpp"
#include "output/movie_copy.hpp"

namespace {

const int WIDTH = 1920, HEIGHT = 1080, FPS = 15;
const int SECONDS = 12;

double cpu_ms(const rusage &r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
           (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

double thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string source_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/')) + "/..";
}

// The RTSP server; "PORT <n>" on its first line.
pid_t start_server(int *port) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::string script = source_dir() + "/tests/capture/rtsp_server.py";
        std::string w = std::to_string(WIDTH), h = std::to_string(HEIGHT),
                    fps = std::to_string(FPS);
        execl("/usr/bin/python3", "python3", script.c_str(), "--width", w.c_str(), "--height",
              h.c_str(), "--fps", fps.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    *port = 0;
    if (!in || fscanf(in, "PORT %d", port) != 1) *port = 0;
    if (in) fclose(in);
    return pid;
}

pid_t start_ffmpeg(const std::string &url) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string t = std::to_string(SECONDS);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
               url.c_str(), "-t", t.c_str(), "-f", "null", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void BM_RtspSource(benchmark::State &state) {
    int port = 0;
    pid_t server = start_server(&port);
    if (server <= 0 || port <= 0) {
        state.SkipWithError("no RTSP server (GStreamer's RTSP server packages missing?)");
        if (server > 0) kill(server, SIGTERM);
        return;
    }
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    netcam_av_params p;
    p.url = url.c_str();
    p.hwaccel = NETCAM_AV_HW_OFF;
    p.connect_timeout_ms = 20000;
    if (getenv("TAVRIK_BENCH_DEBUG")) {
        debug_level = 9;
        av_log_set_callback(ffmpeg_avcodec_log);
    }
    p.copy_keep_ms = 10000;
    netcam_av *cam = nullptr;
    for (auto _ : state) {
        // A heavily loaded machine may keep GStreamer from answering the
        // first time.
        for (int attempt = 0; attempt < 3 && !cam; attempt++)
            if (netcam_av_start(&p, &cam) < 0) sleep(2);
        if (!cam) {
            state.SkipWithError("the camera did not start");
            break;
        }
        int w = 0, h = 0;
        netcam_av_size(cam, &w, &h);
        std::vector<unsigned char> buf(static_cast<size_t>(w) * h * 3 / 2);
        frame img;
        img.data = buf.data();
        img.width = w;
        img.height = h;

        // Detection as a camera with the default options runs it.
        std::vector<unsigned char> ref(buf.size()), out(buf.size()),
            ref_dyn(static_cast<size_t>(w) * h), scratch(alg_scratch_min(w, h));
        alg_state det{};
        det.width = w;
        det.height = h;
        det.type = VIDEO_PALETTE_YUV420P;
        det.ref = ref.data();
        det.out = out.data();
        det.ref_dyn = ref_dyn.data();
        det.common_buffer = scratch.data();
        det.common_size = scratch.size();
        det.noise = 32;
        det.threshold = 1500;
        const alg_params detect{1500, 0, nullptr, 0, 0, 25, false};
        bool have_reference = false;
        long detections = 0;

        // Both decode the stream for the same seconds.
        netcam_av_stats s0;
        netcam_av_get_stats(cam, &s0);
        rusage self0;
        getrusage(RUSAGE_SELF, &self0);
        pid_t ff = start_ffmpeg(url);
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        std::vector<int64_t> times;
        int status = 0;
        while (waitpid(ff, &status, WNOHANG) == 0) {
            if (netcam_av_next(cam, &img) != 0) continue;
            times.push_back(img.captured_us);
            if (!have_reference) {
                memcpy(ref.data(), buf.data(), buf.size());
                have_reference = true;
                continue;
            }
            if (alg_diff(det, detect, img) > 0) detections++;
            alg_update_reference_frame(det, detect, img, REFERENCE_UPDATE);
        }
        rusage self1, child;
        getrusage(RUSAGE_SELF, &self1);
        getrusage(RUSAGE_CHILDREN, &child);
        netcam_av_stats s1;
        netcam_av_get_stats(cam, &s1);
        double ours =
            (cpu_ms(self1) - cpu_ms(self0)) / static_cast<double>(s1.pictures - s0.pictures);
        double theirs = cpu_ms(child) / (SECONDS * FPS);

        // The movie of the last seconds: copied, then encoded from the same
        // frame (the decoder's last) as often.
        size_t n = std::min<size_t>(times.size(), 5 * FPS);
        std::vector<int64_t> last(times.end() - static_cast<long>(n), times.end());
        char name[256];
        snprintf(name, sizeof(name), "/tmp/tavrik-bench-copy-%d", getpid());
        double c0 = thread_cpu_ms();
        movie_copy *m = n ? movie_copy_start(cam, name, last.front()) : nullptr;
        for (int64_t t : last)
            if (m) movie_copy_feed(m, cam, t);
        if (m) movie_copy_close(m);
        double copy = (thread_cpu_ms() - c0) / static_cast<double>(n ? n : 1);
        unlink(name);
        snprintf(name, sizeof(name), "/tmp/tavrik-bench-enc-%d", getpid());
        unsigned char *y = buf.data(), *u = y + static_cast<size_t>(w) * h,
                      *v = u + static_cast<size_t>(w) * h / 4;
        double e0 = thread_cpu_ms();
        ffmpeg *ff_movie = ffmpeg_open("mp4", name, y, u, v, w, h, FPS, 400000, 0);
        for (size_t i = 0; ff_movie && i < n; i++)
            ffmpeg_put_image(ff_movie);
        if (ff_movie) ffmpeg_close(ff_movie);
        double encode = (thread_cpu_ms() - e0) / static_cast<double>(n ? n : 1);
        unlink(name);

        netcam_av_cleanup(cam);
        cam = nullptr;
        state.counters["ours_ms"] = ours;
        state.counters["ffmpeg_ms"] = theirs;
        state.counters["x_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
        state.counters["pictures"] = static_cast<double>(s1.pictures - s0.pictures);
        state.counters["dovidi_frames"] = static_cast<double>(detections);
        state.counters["copy_ms"] = m ? copy : -1;
        state.counters["encode_ms"] = encode;
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

BENCHMARK(BM_RtspSource)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
