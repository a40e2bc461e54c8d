// The camera's whole pass on recorded network camera pictures, against the
// floor of the same job, alternated in one process.
//
// The camera: a real camera record with the default options plus a movie
// per event (ffmpeg_cap_new, mpeg4), 10 frames a second and a target folder
// under /tmp, driven pass by pass through loop_pass as its thread drives it
// (pacing off). Its network camera client is the daemon's own, fed the
// recorded pictures the way the receiving thread hands them over; every
// pass takes the newest one through netcam_next and the JPEG decoder,
// detects (differencing, reference update, noise tuning), draws the time
// stamp, decides, saves the frame as a JPEG file (with its new-file log
// line, to /dev/null here) and adds it to the movie. The scene: a textured
// room with sensor noise and an object moving through it all the time, so
// every pass is a dovidi frame of one long event.
//
// The floor, per frame: libjpeg-turbo decoding the picture straight into
// planes, libjpeg-turbo encoding the frame into memory with the picture
// settings, and libavcodec encoding it with the settings of the camera's
// own movie encoder (packets dropped), the decoded planes handed to it by
// reference (no copy anywhere). No decoder, picture or movie can cost less;
// everything else the camera does shows in the ratio.
//
// Counters (medians of alternated batches of whole groups of pictures):
//   x_floor          camera pass / floor
//   before_x_floor   the same camera with the earlier JPEG decoder
//                    (interleaved scanlines) / floor, in the same run
//   pass_ms, before_ms, floor_ms   milliseconds per frame
//   decode_ms, picture_ms, movie_ms  the floor's three parts, timed apart
// Frame sizes: 640x480 and 1920x1080 pictures (the camera uses 1072 rows of
// the latter, as it does for any height that is not a multiple of 16).

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "base/log.hpp"
#include "camera/camera_loop.hpp"
#include "camera/context.hpp"
#include "camera/loop_state.hpp"
#include "capture/jpeg_decode.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_buff.hpp"
#include "capture/netcam_context.hpp"
#include "capture/video.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "output/ffmpeg.hpp"

namespace {

constexpr int FRAMES = 96; // the object crosses the room and comes back
constexpr int GOP = 12;    // the movie's group of pictures
constexpr int RATE = 10;   // frames a second

// The camera's clock. The camera saves at most `framerate` frames of each
// second of its clock (the rest of a faster source is detected but not
// saved); a camera really runs at its rate, so its clock here advances one
// second every RATE passes, however fast the machine makes them. The daemon
// reads its clock through time(), which this program defines in place of
// the C library's.
long long camera_passes = 0;
time_t camera_epoch = 0;

} // namespace

extern "C" time_t time(time_t *t) noexcept {
    if (!camera_epoch) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        camera_epoch = now.tv_sec;
    }
    const time_t now = camera_epoch + static_cast<time_t>(camera_passes / RATE);
    if (t) *t = now;
    return now;
}

namespace {

using pictures = std::vector<std::vector<unsigned char>>;

// A camera as its thread runs it, with a network camera whose receiving
// thread is the benchmark.
struct camera {
    const pictures &pics;
    bench::scratch_dir dir;
    context *cnt = nullptr;
    context *list[2] = {nullptr, nullptr};
    loop_state st;
    netcam_context *nc = nullptr;
    size_t next = 0;
    bool ok = false;

    camera(const pictures &p, int width, int height) : pics(p) {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->threadnr = 1;
        list[0] = cnt;
        set("width", std::to_string(width));
        set("height", std::to_string(height));
        set("framerate", std::to_string(RATE));
        set("target_dir", dir.path);
        set("ffmpeg_cap_new", "on");
        set("quiet", "on");
        // No device: the camera starts without a source, at the configured
        // size, and gets its network camera below.
        set("videodevice", dir.path + "/no-such-device");
        if (tavrik_init(cnt) != 0) return;
        loop_prepare(cnt, &st);
        st.pacing = false;

        // What netcam_start leaves behind for a camera that streams
        // pictures of this size, without the receiving thread.
        set("netcam_url", "http://camera.invalid/stream.mjpg");
        nc = netcam_new_context();
        nc->cap = &cnt->cap;
        nc->width = static_cast<unsigned>(width);
        nc->height = static_cast<unsigned>(height);
        nc->caps.streaming = 1;
        cnt->cap.netcam = nc;
        cnt->cap.video_dev = 0;
        cnt->cap.width = width;
        cnt->cap.height = height;
        ok = true;
    }
    ~camera() {
        if (ok) tavrik_cleanup(cnt); // closes the movie and frees the client
        conf_free_strings(cnt);
        free(cnt);
    }
    camera(const camera &) = delete;
    camera &operator=(const camera &) = delete;

    void set(const char *name, const std::string &value) {
        context_set_own_option(cnt, name, value.c_str());
    }

    // The receiving thread's part: the picture's bytes into its buffer, the
    // buffer made the newest picture.
    void deliver(const std::vector<unsigned char> &jpeg) {
        netcam_buff_ptr b = nc->receiving;
        while (b->size < jpeg.size())
            netcam_check_buffsize(b, jpeg.size());
        memcpy(b->ptr, jpeg.data(), jpeg.size());
        b->used = jpeg.size();
        pthread_mutex_lock(&nc->mutex);
        nc->receiving = nc->latest;
        nc->latest = b;
        nc->imgcnt++;
        pthread_cond_signal(&nc->pic_ready);
        pthread_mutex_unlock(&nc->mutex);
    }

    void pass() {
        deliver(pics[next++ % pics.size()]);
        camera_passes++;
        loop_pass(cnt, &st);
    }
    int saved_pictures() const {
        int n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir.path, ec))
            n += e.path().extension() == ".jpg";
        return n;
    }
    bool in_event() const { return cnt->event_nr == cnt->prev_event; }
};

// The floor's three parts, on the same pictures.
struct floor_job {
    const pictures &pics;
    int width, height, frame_height, quality;
    std::vector<unsigned char> block;
    ::frame image;
    // The decoded planes: from a pool, so the movie's encoder takes them by
    // reference, and a buffer it still holds is not decoded into again.
    AVBufferPool *pool = nullptr;
    AVBufferRef *held = nullptr;
    bench::plane_decoder decoder;
    bench::memory_encoder encoder;
    bench::direct_encoder movie;
    size_t next = 0;

    floor_job(const pictures &p, int w, int h, int frame_h, int q)
        : pics(p), width(w), height(h), frame_height(frame_h), quality(q),
          encoder(static_cast<size_t>(w) * h * 3) {
        // The camera's frame layout: its planes follow each other.
        pool = av_buffer_pool_init(static_cast<size_t>(w) * frame_h * 3 / 2 + 64, nullptr);
        image.width = w;
        image.height = frame_h;
        writable();
    }
    ~floor_job() {
        av_buffer_unref(&held);
        av_buffer_pool_uninit(&pool);
    }
    floor_job(const floor_job &) = delete;
    floor_job &operator=(const floor_job &) = delete;

    void writable() {
        if (held && av_buffer_is_writable(held)) return;
        av_buffer_unref(&held);
        held = av_buffer_pool_get(pool);
        image.data = held->data;
    }

    void decode(const std::vector<unsigned char> &jpeg) {
        unsigned char *const p[3] = {image.y(), image.u(), image.v()};
        const int widths[3] = {width, width / 2, width / 2};
        benchmark::DoNotOptimize(decoder.decode(jpeg.data(), jpeg.size(), p, widths, frame_height));
    }
    void pass() {
        writable();
        decode(pics[next++ % pics.size()]);
        encoder.encode(image, quality);
        movie.put(image, held);
    }
};

void BM_pipeline(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int frame_h = h - h % 16;
    const pictures pics = bench::record(w, h, FRAMES);

    bench::quiet_stderr quiet; // the camera's log lines
    static bool once = [] {
        tavrik_tls_init();
        vid_init();
        ffmpeg_init();
        return true;
    }();
    benchmark::DoNotOptimize(once);

    camera cam(pics, w, frame_h);
    if (!cam.ok) {
        state.SkipWithError("the camera did not start");
        return;
    }
    // Into the event: the start-up frames, the reference catching up.
    for (int i = 0; i < 3 * GOP; i++)
        cam.pass();
    const ffmpeg *movie = cam.cnt->output.movie.ffmpeg_new;
    const int before = cam.saved_pictures();
    for (int i = 0; i < GOP; i++)
        cam.pass();
    if (!cam.in_event() || !movie || cam.saved_pictures() != before + GOP) {
        state.SkipWithError("the recorded scene does not make an event saving every frame");
        return;
    }

    floor_job floor(pics, w, h, frame_h, cam.cnt->conf.quality);
    if (!floor.movie.open(movie->c)) {
        state.SkipWithError("the movie encoder cannot be opened directly");
        return;
    }

    auto pass = [&] { cam.pass(); };
    auto pass_before = [&] {
        jpeg_decode_select(jpeg_decode_kind::scanlines);
        cam.pass();
        jpeg_decode_select(jpeg_decode_kind::planes);
    };
    auto floor_pass = [&] { floor.pass(); };
    auto clean = [&] {
        // The pictures of the batch; the movie stays open.
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(cam.dir.path, ec))
            if (e.path().extension() == ".jpg") std::filesystem::remove(e.path(), ec);
    };

    int passes = 0;
    for (auto _ : state) {
        pass();
        if (++passes % 64 == 0) {
            state.PauseTiming();
            clean();
            state.ResumeTiming();
        }
    }
    clean();

    const auto t = bench::alternate({pass, pass_before, floor_pass}, 15, 40, GOP, clean);
    // The floor's parts, for the record.
    size_t k = 0;
    const auto parts = bench::alternate({[&] { floor.decode(pics[k++ % pics.size()]); },
                                         [&] { floor.encoder.encode(floor.image, floor.quality); },
                                         [&] { floor.movie.put(floor.image, floor.held); }},
                                        9, 20, GOP);

    if (!cam.in_event()) state.SkipWithError("the event ended during the run");
    state.counters["x_floor"] = t[0] / t[2];
    state.counters["before_x_floor"] = t[1] / t[2];
    state.counters["pass_ms"] = t[0] / 1e6;
    state.counters["before_ms"] = t[1] / 1e6;
    state.counters["floor_ms"] = t[2] / 1e6;
    state.counters["decode_ms"] = parts[0] / 1e6;
    state.counters["picture_ms"] = parts[1] / 1e6;
    state.counters["movie_ms"] = parts[2] / 1e6;
}
BENCHMARK(BM_pipeline)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);

} // namespace
