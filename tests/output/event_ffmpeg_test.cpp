// The movie handlers called the way the dispatcher calls them: names,
// announced files, grey cameras, failures, frame rates and timelapse runs.

#include "output/event_ffmpeg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "output/ffmpeg.hpp"
#include "support/capture_stderr.hpp"
#include "support/movie_probe.hpp"

using namespace movie_test;

namespace {

// 160x120 gives a 4:2:0 frame of 160*120*3/2 = 28800 bytes, or 19200 bytes for a grey camera.
constexpr int W = 160;
constexpr int H = 120;

struct raised {
    int type;
    std::string filename;
    intptr_t filetype;
};
// Every event the handlers raise, in order. record_event appends to it once SetUp has put it in
// place of event_ffmpeg_raise, and SetUp clears it for each test.
std::vector<raised> events_raised;

// A null filename is recorded as an empty string, so the comparisons below never touch a null
// pointer.
int record_event(const event_env &, int type, const event_payload &payload) {
    events_raised.push_back(
        {type, payload.file.filename ? payload.file.filename : "", payload.file.filetype});
    return EVENT_OK;
}

class MovieHandlers : public ::testing::Test {
  protected:
    scratch_dir dir;
    context *cnt = nullptr;
    std::vector<unsigned char> image;
    std::vector<unsigned char> out;
    struct tm tm = {};
    int result = -1; // outcome of the last handler called
    // The hook as it was before SetUp, put back in TearDown so code outside the fixture sees it
    // again.
    decltype(event_ffmpeg_raise) saved_raise = nullptr;

    void SetUp() override {
        saved_raise = event_ffmpeg_raise;
        event_ffmpeg_raise = record_event;
        events_raised.clear();

        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        // Every movie lands in the scratch directory. Event number 3 and the date set below give
        // the base name 03-20240305060708 that base() builds.
        cnt->conf.filepath = mystrcpy(cnt->conf.filepath, dir.path.c_str());
        cnt->event_nr = 3;
        cnt->lastrate = 10;
        camera(VIDEO_PALETTE_YUV420P);

        tm.tm_year = 124; // 2024-03-05 06:07:08
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 6;
        tm.tm_min = 7;
        tm.tm_sec = 8;
    }

    void TearDown() override {
        // A failed test must not leave encoders open.
        end();
        lapse_end();
        conf_free_strings(cnt);
        free(cnt);
        event_ffmpeg_raise = saved_raise;
    }

    // Grey frames take one byte a pixel and the others 4:2:0 at 1.5 bytes. alg.out points at the
    // fixture's out buffer, which call passes to the handlers as the dovidi picture.
    void camera(int type) {
        cnt->imgs.width = W;
        cnt->imgs.height = H;
        cnt->imgs.type = type;
        cnt->imgs.dovidisize = W * H;
        cnt->imgs.size = type == VIDEO_PALETTE_GREY ? W * H : W * H * 3 / 2;
        image.assign(static_cast<size_t>(cnt->imgs.size), 0);
        out.assign(static_cast<size_t>(cnt->imgs.size), 0);
        cnt->alg.out = out.data();
    }

    void set_codec(const char *codec) {
        cnt->conf.ffmpeg_video_codec = mystrcpy(cnt->conf.ffmpeg_video_codec, codec);
    }

    // Frame n into the camera image and a different one into the dovidi image.
    void fill_frame(int n) {
        // scene(20 - n) makes the dovidi picture differ from the camera picture of the same n, so
        // swapped streams would show in the decoded frames. Only as many bytes as the current
        // camera's buffers hold are copied.
        std::vector<unsigned char> a = scene(W, H, n);
        std::vector<unsigned char> b = scene(W, H, 20 - n);
        std::copy_n(a.begin(), image.size(), image.begin());
        std::copy_n(b.begin(), out.size(), out.begin());
    }

    // The handlers called as the dispatcher calls them, with the camera's
    // movie records, options and values (of cnt unless another camera is
    // given).
    template <typename F> void call(F handler, context *cam = nullptr) {
        // The handlers see only event_env: the camera's movie records, its options and values read
        // from it at this moment. A change of lastrate or event_nr therefore takes effect at the
        // next call, and the handler's return value lands in result.
        if (!cam) cam = cnt;
        event_values v;
        v.event_nr = cam->event_nr;
        v.lastrate = cam->lastrate;
        v.dovidi = frame_of(cam->imgs, cam->alg.out);
        result = handler(event_env{cam->output, cam->conf, v});
    }
    // The camera picture plus the fixed tm from SetUp, which supplies the date in the file names.
    event_frame shot() { return event_frame{frame_of(cnt->imgs, image.data()), &tm}; }
    void start(context *cam = nullptr) {
        call([&](const event_env &env) { return event_ffmpeg_newfile(env, shot()); }, cam);
    }
    void save(context *cam = nullptr) {
        call([&](const event_env &env) { return event_ffmpeg_put(&env.out.movie, shot()); }, cam);
    }
    void end(context *cam = nullptr) {
        call([](const event_env &env) { return event_ffmpeg_closefile(env); }, cam);
    }
    void lapse(context *cam = nullptr) {
        call([&](const event_env &env) { return event_ffmpeg_timelapse(env, shot()); }, cam);
    }
    void lapse_end(context *cam = nullptr) {
        call([](const event_env &env) { return event_ffmpeg_timelapseend(env); }, cam);
    }

    std::string base() const { return dir.path + "/03-20240305060708"; }
};

// Planar 4:2:0 frames as a movie holds them: full-range levels (what frames
// carry) brought to the limited range of video, 16 + round(Y * 219 / 255)
// and 128 + round((C - 128) * 224 / 255).
std::string limited(const std::string &frames, size_t frame_size) {
    std::string out = frames;
    for (size_t i = 0; i < out.size(); ++i) {
        int v = static_cast<unsigned char>(out[i]);
        // The first two thirds of each frame are the Y plane and the rest are the two chroma
        // planes, as in 4:2:0. Luma 255 becomes 16 + 219 = 235, and chroma 0 becomes 128 - 112 =
        // 16.
        bool luma = i % frame_size < frame_size * 2 / 3;
        out[i] = static_cast<char>(luma ? 16 + std::lround(v * 219.0 / 255)
                                        : 128 + std::lround((v - 128) * 224.0 / 255));
    }
    return out;
}

// What the frames of a grey camera must decode to: the luminance given and
// neutral chroma.
std::string grey_as_yuv(const std::vector<unsigned char> &grey) {
    // A grey frame of W*H bytes gets W*H/2 bytes of 128 appended, the two quarter-size chroma
    // planes, so it is laid out like a 4:2:0 frame.
    std::string s(grey.begin(), grey.end());
    s.append(grey.size() / 2, static_cast<char>(128));
    return s;
}

TEST_F(MovieHandlers, EventMoviesAreNamedAnnouncedFilledAndClosed) {
    set_codec("ffv1"); // lossless: the decoded frames must be what was saved
    cnt->conf.ffmpeg_cap_new = 1;
    cnt->conf.ffmpeg_cap_dovidi = 1;

    fill_frame(0);
    start();
    ASSERT_NE(cnt->output.movie.ffmpeg_new, nullptr);
    ASSERT_NE(cnt->output.movie.ffmpeg_dovidi, nullptr);
    EXPECT_EQ(std::string(cnt->output.movie.newfilename), base() + ".avi");
    EXPECT_EQ(std::string(cnt->output.movie.dovidifilename), base() + "m.avi");

    std::string want_new, want_dovidi;
    for (int n = 0; n < 5; ++n) {
        fill_frame(n);
        save();
        want_new.append(image.begin(), image.end());
        want_dovidi.append(out.begin(), out.end());
    }
    end();
    EXPECT_EQ(cnt->output.movie.ffmpeg_new, nullptr);
    EXPECT_EQ(cnt->output.movie.ffmpeg_dovidi, nullptr);

    // Each movie is announced when opened and again when closed. Normal comes before dovidi both
    // times, so there are four events in all.
    ASSERT_EQ(events_raised.size(), 4u);
    const raised expected[] = {{EV_FILE_NEW, base() + ".avi", FILETYPE_MOVIE},
                               {EV_FILE_NEW, base() + "m.avi", FILETYPE_MOVIEM},
                               {EV_FILE_CLOSED, base() + ".avi", FILETYPE_MOVIE},
                               {EV_FILE_CLOSED, base() + "m.avi", FILETYPE_MOVIEM}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events_raised[i].type, expected[i].type) << i;
        EXPECT_EQ(events_raised[i].filename, expected[i].filename) << i;
        EXPECT_EQ(events_raised[i].filetype, expected[i].filetype) << i;
    }

    for (const std::string &f : {base() + ".avi", base() + "m.avi"}) {
        auto p = probe(f);
        EXPECT_EQ(p["format_name"], "avi");
        EXPECT_EQ(p["codec_name"], "ffv1");
        EXPECT_EQ(p["nb_read_frames"], "5");
        EXPECT_EQ(decode_errors(f), "");
    }
    // Compared through limited(), because the saved frames are full range and the movie holds
    // limited range. EXPECT_TRUE keeps a mismatch from printing whole frames.
    EXPECT_TRUE(decode_raw(base() + ".avi") == limited(want_new, image.size()));
    EXPECT_TRUE(decode_raw(base() + "m.avi") == limited(want_dovidi, out.size()));
}

TEST_F(MovieHandlers, GreyCameraMoviesGetTheirOwnNeutralChroma) {
    camera(VIDEO_PALETTE_GREY);
    set_codec("ffv1");
    cnt->conf.ffmpeg_cap_new = 1;
    cnt->conf.ffmpeg_cap_dovidi = 1;

    fill_frame(1);
    start();
    lapse();
    ASSERT_NE(cnt->output.movie.ffmpeg_new, nullptr);
    ASSERT_NE(cnt->output.movie.ffmpeg_dovidi, nullptr);
    ASSERT_NE(cnt->output.movie.ffmpeg_timelapse, nullptr);
    // Each of the three encoders must get its own chroma buffer. The pairwise checks below fail if
    // any two share one.
    void *bufs[] = {cnt->output.movie.ffmpeg_new->udata, cnt->output.movie.ffmpeg_dovidi->udata,
                    cnt->output.movie.ffmpeg_timelapse->udata};
    for (void *b : bufs)
        ASSERT_NE(b, nullptr);
    EXPECT_NE(bufs[0], bufs[1]);
    EXPECT_NE(bufs[0], bufs[2]);
    EXPECT_NE(bufs[1], bufs[2]);

    std::string want_new, want_dovidi;
    for (int n = 1; n < 4; ++n) {
        fill_frame(n);
        save();
        want_new += grey_as_yuv(image);
        want_dovidi += grey_as_yuv(out);
    }
    // The second lapse gives the timelapse its second frame, matching the count checked below.
    lapse();
    end(); // the neutral buffers are freed here (the leak checker watches)
    lapse_end();

    // image.size() * 3 / 2 is the grey frame expanded to 4:2:0, the frame size limited() splits
    // each frame on.
    EXPECT_TRUE(decode_raw(base() + ".avi") == limited(want_new, image.size() * 3 / 2));
    EXPECT_TRUE(decode_raw(base() + "m.avi") == limited(want_dovidi, out.size() * 3 / 2));
    std::string tl = dir.path + "/20240305-timelapse.mpg";
    EXPECT_EQ(probe(tl)["nb_read_frames"], "2");
    EXPECT_EQ(decode_errors(tl), "");
}

TEST_F(MovieHandlers, NothingHappensWithoutMovieOptions) {
    // The options are left as conf_template sets them. No handler may open an encoder, raise an
    // event or create a file.
    start();
    save();
    end();
    lapse_end();
    EXPECT_EQ(cnt->output.movie.ffmpeg_new, nullptr);
    EXPECT_EQ(cnt->output.movie.ffmpeg_dovidi, nullptr);
    EXPECT_TRUE(events_raised.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

struct failure_case {
    const char *name;
    int cap_new;
    int cap_dovidi;
    // May contain %DIR%, which is replaced by the scratch directory before matching.
    const char *message;
};

void PrintTo(const failure_case &k, std::ostream *os) {
    *os << k.name;
}

class MovieOpenFailures : public MovieHandlers,
                          public ::testing::WithParamInterface<failure_case> {};

// A target directory below a regular file cannot be made: the camera thread
// is told to end, and after a failed normal movie no dovidi movie is tried.
TEST_P(MovieOpenFailures, EndTheCameraThread) {
    const failure_case &k = GetParam();
    // A regular file where the target directory should be, so no directory below filepath can be
    // created.
    std::string blocker = dir.path + "/file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    cnt->conf.filepath = mystrcpy(cnt->conf.filepath, blocker.c_str());
    cnt->conf.ffmpeg_cap_new = k.cap_new;
    cnt->conf.ffmpeg_cap_dovidi = k.cap_dovidi;

    // Only the single handler call is captured, so err holds just its messages. The timelapse case
    // uses lapse and the others use start.
    testing::internal::CaptureStderr();
    if (strcmp(k.name, "timelapse") == 0)
        lapse();
    else
        start();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, EVENT_END_THREAD);
    EXPECT_EQ(cnt->output.movie.ffmpeg_new, nullptr);
    EXPECT_EQ(cnt->output.movie.ffmpeg_dovidi, nullptr);
    EXPECT_EQ(cnt->output.movie.ffmpeg_timelapse, nullptr);
    EXPECT_TRUE(events_raised.empty());
    std::string message = k.message;
    // %DIR% is five characters long and is replaced by the real path.
    message.replace(message.find("%DIR%"), 5, dir.path);
    EXPECT_NE(err.find(message), std::string::npos) << err;
    // The dovidi error must appear in the dovidi case and in no other. In the normal case the
    // failed normal movie ends the handler before the dovidi one is tried.
    EXPECT_EQ(err.find("ffopen_open error creating (dovidi)") == std::string::npos,
              strcmp(k.name, "dovidi") != 0)
        << err;
}

INSTANTIATE_TEST_SUITE_P(
    Movies, MovieOpenFailures,
    ::testing::Values(
        failure_case{"normal", 1, 1, "ffopen_open error creating (new) file [%DIR%/file/"},
        failure_case{"dovidi", 0, 1, "ffopen_open error creating (dovidi) file [%DIR%/file/"},
        failure_case{"timelapse", 0, 0,
                     "ffopen_open error creating (timelapse) file [%DIR%/file/"}),
    [](const auto &info) { return std::string(info.param.name); });

struct rate_case {
    int lastrate;
    const char *r_frame_rate;
};

void PrintTo(const rate_case &k, std::ostream *os) {
    *os << "lastrate " << k.lastrate;
}

class MovieRates : public MovieHandlers, public ::testing::WithParamInterface<rate_case> {};

// The rate comes from lastrate held between 2 and 30: 0 and 1 give 2/1, 15 stays 15/1, and 60
// gives 30/1.
TEST_P(MovieRates, FrameRateIsKeptBetweenTwoAndThirty) {
    cnt->lastrate = GetParam().lastrate;
    cnt->conf.ffmpeg_cap_new = 1;
    fill_frame(0);
    start();
    ASSERT_NE(cnt->output.movie.ffmpeg_new, nullptr);
    save();
    save();
    end();
    auto p = probe(base() + ".avi");
    EXPECT_EQ(p["r_frame_rate"], GetParam().r_frame_rate);
    EXPECT_EQ(p["nb_read_frames"], "2");
}

INSTANTIATE_TEST_SUITE_P(Movies, MovieRates,
                         ::testing::Values(rate_case{0, "2/1"}, rate_case{1, "2/1"},
                                           rate_case{15, "15/1"}, rate_case{60, "30/1"}),
                         [](const auto &info) {
                             return "lastrate_" + std::to_string(info.param.lastrate);
                         });

TEST_F(MovieHandlers, TimelapseRestartedTheSameDayContinuesItsFile) {
    const std::string tl = dir.path + "/20240305-timelapse.mpg";
    // Two runs of three frames on the same date write to one file, each run raising a new and a
    // closed event. The second run appends instead of replacing, so the file holds 3 + 3 = 6
    // frames.
    for (int run = 0; run < 2; ++run) {
        for (int n = 0; n < 3; ++n) {
            fill_frame(run * 3 + n);
            lapse();
        }
        ASSERT_NE(cnt->output.movie.ffmpeg_timelapse, nullptr);
        lapse_end();
        EXPECT_EQ(cnt->output.movie.ffmpeg_timelapse, nullptr);
        EXPECT_EQ(std::string(cnt->output.movie.timelapsefilename), tl);
    }
    lapse_end(); // nothing open: nothing to announce

    ASSERT_EQ(events_raised.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events_raised[i].type, i % 2 ? EV_FILE_CLOSED : EV_FILE_NEW) << i;
        EXPECT_EQ(events_raised[i].filename, tl) << i;
        EXPECT_EQ(events_raised[i].filetype, FILETYPE_TIMELAPSE) << i;
    }
    auto p = probe(tl);
    EXPECT_EQ(p["codec_name"], "mpeg1video");
    EXPECT_EQ(p["r_frame_rate"], "24/1");
    EXPECT_EQ(p["nb_read_frames"], "6");
    EXPECT_EQ(decode_errors(tl), "");
}

} // namespace

namespace {

// A second camera like the first: same options (target directory, names,
// codec), same event number, same picture size.
struct twin_camera {
    context *cnt;
    // Copies the options that decide names and encoders, plus imgs and alg.out, so the twin reads
    // the fixture's picture buffers. Its strings are its own copies, which the destructor frees.
    explicit twin_camera(const context *like) {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->conf.filepath = mystrcpy(cnt->conf.filepath, like->conf.filepath);
        cnt->conf.ffmpeg_video_codec =
            mystrcpy(cnt->conf.ffmpeg_video_codec, like->conf.ffmpeg_video_codec);
        cnt->conf.ffmpeg_cap_new = like->conf.ffmpeg_cap_new;
        cnt->conf.ffmpeg_cap_dovidi = like->conf.ffmpeg_cap_dovidi;
        cnt->event_nr = like->event_nr;
        cnt->lastrate = like->lastrate;
        cnt->imgs = like->imgs;
        cnt->alg.out = like->alg.out;
    }
    ~twin_camera() {
        conf_free_strings(cnt);
        free(cnt);
    }
    twin_camera(const twin_camera &) = delete;
    twin_camera &operator=(const twin_camera &) = delete;
};

// Two cameras with one target directory and the same names start their
// movies in the same second: the second gets names of its own, each file
// holds one camera's frames, and a name is free again once its movie is
// closed.
TEST_F(MovieHandlers, TwoCamerasNeverWriteOneMovieFile) {
    set_codec("ffv1");
    cnt->conf.ffmpeg_cap_new = 1;
    cnt->conf.ffmpeg_cap_dovidi = 1;
    twin_camera second(cnt);

    fill_frame(0);
    start();
    // Started in the same second with the same event number, the second camera gets -2 before the
    // extension, and before the m of the dovidi name.
    start(second.cnt);
    EXPECT_EQ(std::string(cnt->output.movie.newfilename), base() + ".avi");
    EXPECT_EQ(std::string(cnt->output.movie.dovidifilename), base() + "m.avi");
    EXPECT_EQ(std::string(second.cnt->output.movie.newfilename), base() + "-2.avi");
    EXPECT_EQ(std::string(second.cnt->output.movie.dovidifilename), base() + "-2m.avi");
    lapse();
    lapse(second.cnt);
    const std::string tl = dir.path + "/20240305-timelapse";
    EXPECT_EQ(std::string(cnt->output.movie.timelapsefilename), tl + ".mpg");
    EXPECT_EQ(std::string(second.cnt->output.movie.timelapsefilename), tl + "-2.mpg");

    // Three frames of the first camera, two of the second.
    for (int n = 0; n < 3; n++) {
        fill_frame(n);
        save();
        // n < 2 gives the second camera two frames, while the first gets three.
        if (n < 2) save(second.cnt);
    }
    end();
    lapse_end();

    // The first camera's names are free again: a third camera takes them, and
    // continues the first one's timelapse file.
    twin_camera third(cnt);
    start(third.cnt);
    lapse(third.cnt);
    EXPECT_EQ(std::string(third.cnt->output.movie.newfilename), base() + ".avi");
    EXPECT_EQ(std::string(third.cnt->output.movie.timelapsefilename), tl + ".mpg");
    save(third.cnt);
    end(third.cnt);
    lapse_end(third.cnt);
    end(second.cnt);
    lapse_end(second.cnt);

    // The third camera reopens the first camera's movie names and saves once, so those files end
    // with one frame. It continues the timelapse, so tl.mpg holds 1 + 1 = 2 frames. The second
    // camera's files keep their two frames and its single timelapse frame.
    struct expected_file {
        std::string path;
        const char *frames;
    } files[] = {{base() + ".avi", "1"},    {base() + "m.avi", "1"}, {base() + "-2.avi", "2"},
                 {base() + "-2m.avi", "2"}, {tl + ".mpg", "2"},      {tl + "-2.mpg", "1"}};
    for (const auto &f : files) {
        auto p = probe(f.path);
        EXPECT_EQ(p["nb_read_frames"], f.frames) << f.path;
        EXPECT_EQ(decode_errors(f.path), "") << f.path;
    }
}

// netcam_stream_copy on a camera whose source keeps no packets (an HTTP
// camera, say): the event movie is encoded as without the option, every
// frame reaches it, and the log says why once for the camera, not once per
// event.
TEST_F(MovieHandlers, StreamCopyWithoutPacketsEncodesAndSaysSoOnce) {
    cnt->conf.ffmpeg_cap_new = 1;
    cnt->conf.netcam_stream_copy = 1;
    std::string log;
    {
        capture_stderr err;
        for (int event = 0; event < 2; event++) {
            start();
            ASSERT_EQ(result, EVENT_OK);
            ASSERT_NE(cnt->output.movie.ffmpeg_new, nullptr);
            for (int i = 0; i < 3; i++) {
                fill_frame(i);
                // copy_put must return EVENT_OK even with no packets to copy. The save after it
                // still encodes the frame.
                call([&](const event_env &env) { return event_ffmpeg_copy_put(env, shot()); });
                EXPECT_EQ(result, EVENT_OK);
                save();
            }
            end();
            // A new event number gives the next event's movie a new name, so base() still names
            // the first event's file of three frames.
            cnt->event_nr++;
        }
        log = err.text();
    }
    size_t first = log.find("netcam_stream_copy works for rtsp:// and rtsps:// cameras only");
    EXPECT_NE(first, std::string::npos) << log;
    // The message may appear only once across both events. Any second "netcam_stream_copy" after
    // the first fails the check.
    EXPECT_EQ(log.find("netcam_stream_copy", first + 1), std::string::npos) << log;
    EXPECT_EQ(probe(base() + ".avi")["nb_read_frames"], "3");
    EXPECT_EQ(cnt->output.movie.copy_new, nullptr);
    // Two events, each announced once when opened and once when closed.
    ASSERT_EQ(events_raised.size(), 4u);
    EXPECT_EQ(events_raised[0].type, EV_FILE_NEW);
    EXPECT_EQ(events_raised[1].type, EV_FILE_CLOSED);
}

} // namespace
