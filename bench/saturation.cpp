// Fairness when the machine cannot keep up: many cameras, each run by the
// daemon's own camera loop on a thread of its own (pacing on), each fed by a
// network camera that delivers 640x480 pictures of the recorded scene at a
// fixed rate whatever the load. The process is confined to a few cores and
// the rate is chosen so that the cameras ask for more CPU than there is
// (about 1.3 times what the same number of cameras managed just before,
// unpaced and never waiting for a picture), so every camera must give up
// frames. A camera gives up a frame when a picture is replaced
// by a newer one before its loop took it.
//
// The pictures come from one feeder thread on a fixed schedule (a picture
// for camera i at i / cameras of a period, then every period), at real-time
// priority where the system allows it: a real camera sends on time however
// busy the host is.
//
// Counters:
//   kept_min_pct, kept_max_pct, kept_mean_pct   the cameras' kept shares
//   spread_points     best kept share minus worst, in percentage points
//   rate_fps          pictures a second each camera sends
//   framerate         the cameras' framerate option
//   cpu_busy_pct      CPU time of the process / (wall time x cores)
//   capacity_fps      camera passes a second the cores managed just before
//   late_left_out_pct pictures left out, the feeder being more than half a
//                     period behind its schedule
//   feeder_realtime   1 when the feeder ran at real-time priority
// How much of the spread is chance: the measured time is cut into BLOCKS
// equal blocks, and how each camera's kept share moves from block to block
// against the mean of all cameras in that block gives how much its share
// over the whole run would move from chance alone.
//   chance_spread_points  the spread expected if every camera had the same
//                     share and only that chance moved it (the mean spread
//                     of many draws)
//   noise_sd_points   a camera's share's standard deviation from chance
//                     (root mean square over the cameras)
//   systematic_sd_points  the standard deviation of the shares across the
//                     cameras left over when chance is taken out: what sets
//                     the cameras apart for longer than a block
//   split_half_r      correlation, camera by camera, between the shares of
//                     the first and the second half of the measured time
//                     (near 0: the spread is chance; near 1: it persists)
// TAVRIK_SATURATION_MIXED holds two ways of pacing against each other in
// one run (the machine's other load then falls on both alike), the odd
// cameras (numbers 1, 3, ...) paced one way and the even ones the other:
// "1" or "sleep,picture" (a camera behind its frame rate sleeping out its
// pause as one keeping up does, against taking its next picture as soon as
// it is in, the daemon's way), or either against "fast" (framerate 100,
// where no camera pauses); kept_mean_pct, spread_points and
// systematic_sd_points get a copy for each half, named by the way (_sleep,
// _picture, _fast). One name alone paces every camera that way.
// TAVRIK_SATURATION_DUMP names a file that gets one line per camera: its
// number, kept share over the run, in each half, and its chance deviation
// (the file's name gets a dot and the run's framerate appended).
// Arguments: cameras, cores, framerate option (0: the sending rate).
// TAVRIK_SATURATION_SECONDS sets the measured time (default 30; 5 more
// seconds of warm-up go before it), TAVRIK_SATURATION_RATE the pictures a
// second per camera (default: from the measured capacity).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "camera/camera_loop.hpp"
#include "camera/context.hpp"
#include "camera/loop_state.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_buff.hpp"
#include "capture/netcam_context.hpp"
#include "capture/video.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "output/ffmpeg.hpp"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int FRAMES = 96;
constexpr double LOAD = 1.3; // CPU asked for / CPU there is
constexpr int BLOCKS = 10;   // the measured time cut into this many blocks

using pictures = std::vector<std::vector<unsigned char>>;

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One camera: its record, loop state and network camera client. The camera
// thread starts it, runs passes until told to finish, and the bench cleans
// it up after the thread has ended.
struct camera {
    bench::scratch_dir dir;
    context *cnt = nullptr;
    loop_state st;
    netcam_context *nc = nullptr;
    int framerate = 10;
    bool pacing = true;
    loop_state::behind_rule behind = loop_state::behind_rule::next_picture;
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    pthread_t thread{};
    // Written by the feeder under the client's mutex.
    long delivered = 0;
    long dropped = 0;
    size_t next = 0;

    void set(const char *name, const std::string &value) {
        context_set_own_option(cnt, name, value.c_str());
    }

    // On the camera's own thread, as the daemon starts a camera.
    void start(int threadnr) {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->threadnr = threadnr;
        set("width", std::to_string(WIDTH));
        set("height", std::to_string(HEIGHT));
        set("framerate", std::to_string(framerate));
        set("target_dir", dir.path);
        set("output_normal", "off"); // the CPU, not the disk
        set("quiet", "on");
        set("videodevice", dir.path + "/no-such-device");
        if (tavrik_init(cnt) != 0) {
            failed = true;
            return;
        }
        loop_prepare(cnt, &st);
        st.pacing = pacing;
        st.behind = behind;
        set("netcam_url", "http://camera.invalid/stream.mjpg");
        nc = netcam_new_context();
        nc->cap = &cnt->cap;
        nc->width = WIDTH;
        nc->height = HEIGHT;
        nc->caps.streaming = 1;
        cnt->cap.netcam = nc;
        cnt->cap.video_dev = 0;
        cnt->cap.width = WIDTH;
        cnt->cap.height = HEIGHT;
    }

    // The receiving thread's part; counts a picture replaced unseen.
    void deliver(const std::vector<unsigned char> &jpeg) {
        netcam_buff_ptr b = nc->receiving;
        while (b->size < jpeg.size())
            netcam_check_buffsize(b, jpeg.size());
        memcpy(b->ptr, jpeg.data(), jpeg.size());
        b->used = jpeg.size();
        gettimeofday(&b->image_time, nullptr);
        pthread_mutex_lock(&nc->mutex);
        if (nc->imgcnt != nc->imgcnt_last) dropped++;
        delivered++;
        nc->receiving = nc->latest;
        nc->latest = b;
        nc->imgcnt++;
        pthread_cond_signal(&nc->pic_ready);
        pthread_mutex_unlock(&nc->mutex);
    }

    void counts(long *d, long *x) {
        pthread_mutex_lock(&nc->mutex);
        *d = delivered;
        *x = dropped;
        pthread_mutex_unlock(&nc->mutex);
    }

    void stop() {
        if (!cnt) return;
        if (!failed) tavrik_cleanup(cnt);
        conf_free_strings(cnt);
        free(cnt);
        cnt = nullptr;
    }
};

struct run_args {
    camera *cam;
    int threadnr;
    std::atomic<bool> *go;
};

void *camera_main(void *arg) {
    auto *a = static_cast<run_args *>(arg);
    camera *cam = a->cam;
    cam->start(a->threadnr);
    cam->ready = true;
    if (cam->failed) return nullptr;
    while (!a->go->load())
        usleep(1000);
    while (!cam->cnt->finish)
        if (!loop_pass(cam->cnt, &cam->st)) break;
    return nullptr;
}

// A way of pacing the bench can give a camera (TAVRIK_SATURATION_MIXED).
struct pacing_way {
    const char *name = nullptr; // nullptr: not a way
    loop_state::behind_rule behind = loop_state::behind_rule::next_picture;
    int framerate = 0; // 0: the run's
};

pacing_way way_of(const std::string &name) {
    using rule = loop_state::behind_rule;
    if (name == "sleep") return {"sleep", rule::sleep, 0};
    if (name == "picture") return {"picture", rule::next_picture, 0};
    if (name == "fast") return {"fast", rule::next_picture, 100};
    return {};
}

// Unset: every camera the daemon's way (ways[1] as given). "1": the ways as
// given, mixed. "a,b": a for the odd cameras, b for the even, mixed. "a":
// every camera a. False for anything else.
bool pacing_ways(const char *env, pacing_way ways[2], bool *mixed) {
    *mixed = false;
    if (!env || !*env) return true;
    const std::string m = env;
    if (m == "1") return *mixed = true;
    const size_t comma = m.find(',');
    if (comma == std::string::npos) {
        ways[1] = way_of(m);
        return ways[1].name != nullptr;
    }
    ways[0] = way_of(m.substr(0, comma));
    ways[1] = way_of(m.substr(comma + 1));
    return *mixed = ways[0].name && ways[1].name;
}

// The first `cores` CPUs this process may use; false when it may use fewer.
bool confine(int cores) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    cpu_set_t use;
    CPU_ZERO(&use);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < cores; c++)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &use);
            n++;
        }
    return n == cores && sched_setaffinity(0, sizeof(use), &use) == 0;
}

double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Camera passes a second this process gets done on its cores now, with as
// many cameras as the run will have, pacing off, every pass a new picture.
// On a shared machine that is less than the cores could do alone, and the
// rate follows it.
double capacity(const pictures &pics, int cores) {
    std::vector<std::unique_ptr<camera>> cams;
    for (int i = 0; i < cores; i++) {
        cams.push_back(std::make_unique<camera>());
        cams.back()->pacing = false;
    }
    std::atomic<long> passes{0};
    std::atomic<bool> counting{false}, stop{false}, bad{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < cores; i++)
        threads.emplace_back([&, i] {
            camera &cam = *cams[static_cast<size_t>(i)];
            cam.start(i + 1);
            if (cam.failed) {
                bad = true;
                return;
            }
            while (!stop) {
                cam.deliver(pics[cam.next++ % pics.size()]);
                loop_pass(cam.cnt, &cam.st);
                if (counting) passes++;
            }
        });
    usleep(2000000); // start-up frames
    counting = true;
    const long long t0 = now_ns();
    usleep(4000000);
    const long done = passes;
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    stop = true;
    for (auto &t : threads)
        t.join();
    for (auto &c : cams)
        c->stop();
    return bad ? 0 : static_cast<double>(done) / wall;
}

void BM_saturation(benchmark::State &state) {
    const int cameras = static_cast<int>(state.range(0));
    const int cores = static_cast<int>(state.range(1));
    const int framerate_option = static_cast<int>(state.range(2));
    const char *env = getenv("TAVRIK_SATURATION_SECONDS");
    const double seconds = env && atof(env) > 0 ? atof(env) : 30;

    bench::quiet_stderr quiet;
    static bool once = [] {
        tavrik_tls_init();
        vid_init();
        ffmpeg_init();
        return true;
    }();
    benchmark::DoNotOptimize(once);

    pacing_way ways[2] = {way_of("sleep"), way_of("picture")};
    bool mixed = false;
    if (!pacing_ways(getenv("TAVRIK_SATURATION_MIXED"), ways, &mixed)) {
        state.SkipWithError("TAVRIK_SATURATION_MIXED: 1, or sleep, picture or fast, or two of "
                            "them separated by a comma");
        return;
    }

    cpu_set_t saved;
    sched_getaffinity(0, sizeof(saved), &saved);
    if (!confine(cores)) {
        state.SkipWithError("this process may not use that many cores");
        return;
    }

    const pictures pics = bench::record(WIDTH, HEIGHT, FRAMES);
    const double passes_per_second = capacity(pics, cameras);
    if (passes_per_second <= 0) {
        sched_setaffinity(0, sizeof(saved), &saved);
        state.SkipWithError("the camera did not start");
        return;
    }
    // Pictures a second per camera so that the cameras ask LOAD times what
    // the cores manage.
    // TAVRIK_SATURATION_RATE fixes it instead, to hold two builds against
    // each other at the same load.
    const char *fixed = getenv("TAVRIK_SATURATION_RATE");
    const int rate =
        fixed && atoi(fixed) > 0
            ? atoi(fixed)
            : std::max(2, static_cast<int>(std::lround(LOAD * passes_per_second / cameras)));
    const int framerate = framerate_option ? framerate_option : rate;

    std::vector<std::unique_ptr<camera>> cams;
    std::vector<run_args> args(static_cast<size_t>(cameras));
    std::atomic<bool> go{false};
    for (int i = 0; i < cameras; i++) {
        cams.push_back(std::make_unique<camera>());
        const pacing_way &w = ways[mixed ? i % 2 : 1];
        cams.back()->framerate = w.framerate ? w.framerate : framerate;
        cams.back()->behind = w.behind;
    }
    for (int i = 0; i < cameras; i++) {
        args[static_cast<size_t>(i)] = {cams[static_cast<size_t>(i)].get(), i + 1, &go};
        pthread_create(&cams[static_cast<size_t>(i)]->thread, nullptr, camera_main,
                       &args[static_cast<size_t>(i)]);
    }
    for (auto &c : cams)
        while (!c->ready)
            usleep(1000);
    bool ok = std::none_of(cams.begin(), cams.end(), [](auto &c) { return c->failed.load(); });

    // The feeder: pictures on schedule, one camera after the other. A
    // picture more than half a period late is left out (the camera's next
    // one is due soon): two pictures in a row would count a frame as given
    // up that the camera never had the time to take.
    std::atomic<bool> feeding{ok}, realtime{false};
    std::atomic<long> late{0}, feeds{0};
    std::thread feeder([&] {
        sched_param sp{};
        sp.sched_priority = 1;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        const long long period = 1000000000LL / rate;
        const long long t0 = now_ns() + 20000000LL;
        for (long long j = 0; feeding; j++) {
            const long long due = t0 + j * period / cameras;
            const long long ahead = due - now_ns();
            feeds++;
            if (ahead > 0) {
                timespec ts{static_cast<time_t>(ahead / 1000000000LL),
                            static_cast<long>(ahead % 1000000000LL)};
                nanosleep(&ts, nullptr);
            } else if (-ahead > period / 2) {
                late++;
                continue;
            }
            camera &c = *cams[static_cast<size_t>(j % cameras)];
            c.deliver(pics[c.next++ % pics.size()]);
        }
    });
    go = true;

    // counts[b][i]: camera i's delivered and given-up pictures at the start
    // of block b (b == BLOCKS: the end of the measured time).
    struct count {
        long delivered = 0, dropped = 0;
    };
    std::vector<std::vector<count>> counts(BLOCKS + 1,
                                           std::vector<count>(static_cast<size_t>(cameras)));
    auto sample = [&](int b) {
        for (int i = 0; i < cameras; i++) {
            count &c = counts[static_cast<size_t>(b)][static_cast<size_t>(i)];
            cams[static_cast<size_t>(i)]->counts(&c.delivered, &c.dropped);
        }
    };
    double busy = 0;
    for (auto _ : state) {
        if (!ok) break;
        usleep(5 * 1000000); // start-up frames, the reference settling
        sample(0);
        const long late0 = late, feeds0 = feeds;
        const double cpu0 = cpu_seconds();
        const long long w0 = now_ns();
        for (int b = 1; b <= BLOCKS; b++) {
            const long long ahead =
                w0 + static_cast<long long>(seconds * 1e9 * b / BLOCKS) - now_ns();
            if (ahead > 0) usleep(static_cast<useconds_t>(ahead / 1000));
            sample(b);
        }
        busy = (cpu_seconds() - cpu0) / ((now_ns() - w0) / 1e9) / cores;
        state.counters["late_left_out_pct"] =
            100.0 * static_cast<double>(late - late0) / std::max(1L, feeds - feeds0);
    }

    feeding = false;
    feeder.join();
    for (auto &c : cams)
        if (c->cnt) c->cnt->finish = 1;
    // A camera waiting for a picture gives up within half a second.
    for (auto &c : cams)
        pthread_join(c->thread, nullptr);
    for (auto &c : cams)
        c->stop();
    sched_setaffinity(0, sizeof(saved), &saved);
    if (!ok) {
        state.SkipWithError("a camera did not start");
        return;
    }

    // Kept share in percent of camera i between the samples a and b.
    auto share = [&](size_t i, int a, int b) {
        const long d = counts[static_cast<size_t>(b)][i].delivered -
                       counts[static_cast<size_t>(a)][i].delivered;
        const long x =
            counts[static_cast<size_t>(b)][i].dropped - counts[static_cast<size_t>(a)][i].dropped;
        return d > 0 ? 100.0 * static_cast<double>(d - x) / static_cast<double>(d) : 0.0;
    };
    const size_t n = static_cast<size_t>(cameras);
    std::vector<double> kept(n), first(n), second(n), chance_sd(n);
    // What the machine's other load does to every camera alike moves a
    // block's shares together; a camera's chance is how it moves against
    // the others.
    std::vector<double> block_mean(BLOCKS);
    for (int b = 0; b < BLOCKS; b++) {
        for (size_t i = 0; i < n; i++)
            block_mean[static_cast<size_t>(b)] += share(i, b, b + 1);
        block_mean[static_cast<size_t>(b)] /= static_cast<double>(n);
    }
    for (size_t i = 0; i < n; i++) {
        kept[i] = share(i, 0, BLOCKS);
        first[i] = share(i, 0, BLOCKS / 2);
        second[i] = share(i, BLOCKS / 2, BLOCKS);
        // The blocks take the same time, so the run's share is close to the
        // mean of the blocks' shares; their scatter gives its chance error.
        std::vector<double> s(BLOCKS);
        for (int b = 0; b < BLOCKS; b++)
            s[static_cast<size_t>(b)] = share(i, b, b + 1) - block_mean[static_cast<size_t>(b)];
        const double m = std::accumulate(s.begin(), s.end(), 0.0) / BLOCKS;
        double v = 0;
        for (double x : s)
            v += (x - m) * (x - m);
        chance_sd[i] = std::sqrt(v / (BLOCKS - 1) / BLOCKS);
    }
    auto mean = [](const std::vector<double> &v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    auto variance = [&](const std::vector<double> &v) {
        const double m = mean(v);
        double s = 0;
        for (double x : v)
            s += (x - m) * (x - m);
        return s / static_cast<double>(v.size() - 1);
    };
    double noise_var = 0;
    for (double sd : chance_sd)
        noise_var += sd * sd;
    noise_var /= static_cast<double>(n);
    double cov = 0;
    for (size_t i = 0; i < n; i++)
        cov += (first[i] - mean(first)) * (second[i] - mean(second));
    cov /= static_cast<double>(n - 1);
    const double r = cov / std::sqrt(std::max(1e-12, variance(first) * variance(second)));
    // The spread that chance alone would give: every camera at the same
    // share, moved by chance of the cameras' pooled size (a camera's own
    // estimate from a few blocks is itself too uncertain: the widest of
    // them would inflate the spread); the mean over many draws.
    std::mt19937 gen(12345);
    std::normal_distribution<double> normal(0, std::sqrt(noise_var));
    double chance_spread = 0;
    constexpr int DRAWS = 2000;
    for (int k = 0; k < DRAWS; k++) {
        double lo = 1e9, hi = -1e9;
        for (size_t i = 0; i < n; i++) {
            const double x = normal(gen);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        chance_spread += hi - lo;
    }
    chance_spread /= DRAWS;

    if (const char *dump = getenv("TAVRIK_SATURATION_DUMP")) {
        // One file per run: the path, a dot and the framerate.
        const std::string path = std::string(dump) + "." + std::to_string(framerate);
        if (FILE *f = fopen(path.c_str(), "w")) {
            fprintf(f, "# framerate %d rate %d: camera kept first_half second_half chance_sd\n",
                    framerate, rate);
            for (size_t i = 0; i < n; i++)
                fprintf(f, "%zu %.2f %.2f %.2f %.2f\n", i + 1, kept[i], first[i], second[i],
                        chance_sd[i]);
            fclose(f);
        }
    }

    const auto [lo, hi] = std::minmax_element(kept.begin(), kept.end());
    state.counters["kept_min_pct"] = *lo;
    state.counters["kept_max_pct"] = *hi;
    state.counters["kept_mean_pct"] = mean(kept);
    state.counters["spread_points"] = *hi - *lo;
    state.counters["chance_spread_points"] = chance_spread;
    state.counters["noise_sd_points"] = std::sqrt(noise_var);
    state.counters["systematic_sd_points"] = std::sqrt(std::max(0.0, variance(kept) - noise_var));
    state.counters["split_half_r"] = r;
    if (mixed) {
        // Each half on its own: the cameras that sleep out the pause
        // (numbers 1, 3, ...) and those that end it at a picture.
        for (int half = 0; half < 2; half++) {
            std::vector<double> k;
            double nv = 0;
            for (size_t i = static_cast<size_t>(half); i < n; i += 2) {
                k.push_back(kept[i]);
                nv += chance_sd[i] * chance_sd[i];
            }
            nv /= static_cast<double>(k.size());
            const auto [l, h] = std::minmax_element(k.begin(), k.end());
            const std::string tag = std::string("_") + ways[half].name;
            state.counters["kept_mean_pct" + tag] = mean(k);
            state.counters["spread_points" + tag] = *h - *l;
            state.counters["systematic_sd_points" + tag] =
                std::sqrt(std::max(0.0, variance(k) - nv));
        }
    }
    state.counters["rate_fps"] = rate;
    state.counters["framerate"] = framerate;
    state.counters["cpu_busy_pct"] = 100.0 * busy;
    state.counters["capacity_fps"] = passes_per_second;
    state.counters["feeder_realtime"] = realtime ? 1 : 0;
}
// 128 cameras on 4 cores, with framerate equal to the cameras' rate and with
// the default framerate (100).
BENCHMARK(BM_saturation)
    ->Args({128, 4, 0})
    ->Args({128, 4, 100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
