// The camera thread's loop driven frame by frame through a scripted capture
// source: the event decision, pre/post capture, the lost-camera states,
// analysis decisions and the allocation-free steady state.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conf/conf.hpp"
#include "camera/camera_loop.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "support/capture_stderr.hpp"
#include "support/scene.hpp"
#include "support/sim_device.hpp"
#include "support/test_util.hpp"
#include "capture/dev_ops.hpp"
#include "capture/video.hpp"

#ifdef __SANITIZE_ADDRESS__
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;

// The scripted source: every capture returns the current frame, or result
// when that is not 0.
struct scripted {
    std::vector<unsigned char> frame;
    int result = 0;
    bool refuse = false;                  // the device cannot be started
    int width = 0, height = 0;            // size the "driver" settles on; 0 = as asked
    std::function<void()> during_capture; // what other threads do meanwhile
} g_source;

void *src_start(const config &, video_dev *viddev, int width, int height, int, int, unsigned long,
                int) {
    if (g_source.refuse) return nullptr;
    viddev->width = g_source.width ? g_source.width : width;
    viddev->height = g_source.height ? g_source.height : height;
    viddev->v4l_fmt = VIDEO_PALETTE_YUV420P;
    viddev->v4l_bufsize = width * height * 3 / 2;
    return &g_source;
}
void src_set_input(const vid_capture &, const config &, video_dev *, const frame &, const frame &) {
}
int src_next(const vid_capture &, video_dev *, const frame &image) {
    if (g_source.during_capture) std::exchange(g_source.during_capture, nullptr)();
    if (g_source.result) return g_source.result;
    memcpy(image.data, g_source.frame.data(), image.size());
    return 0;
}
void src_close(video_dev *viddev) {
    vid_ops->close(viddev->fd);
}
const vid_source scripted_source = {"scripted", src_start, src_set_input, src_next, src_close};

std::vector<unsigned char> yuv(const scene_frame &f) {
    std::vector<unsigned char> out = scene_render(f);
    out.resize(static_cast<size_t>(f.width) * f.height * 3 / 2, 128);
    return out;
}

scene_frame still() {
    scene_frame f;
    f.width = kWidth;
    f.height = kHeight;
    return f;
}

scene_frame square_at(int x, int size = 24) {
    scene_frame f = still();
    f.square_x = x;
    f.square_y = 40;
    f.square_size = size;
    return f;
}

int count_files(const std::string &dir, const std::string &suffix) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            n++;
    }
    closedir(d);
    return n;
}

struct loop_fixture : ::testing::Test {
    context *cnt = nullptr;
    loop_state st;
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/tavrik-loop-XXXXXX";
        dir = mkdtemp(tmpl);
        sim::install_device({"/dev/video0"});
        vid_init();
        vid_set_source(VID_SOURCE_V4L2, &scripted_source);
        g_source.frame = yuv(still());
        g_source.result = 0;
        g_source.refuse = false;
        g_source.width = g_source.height = 0;
        g_source.during_capture = nullptr;

        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        set("width", std::to_string(kWidth));
        set("height", std::to_string(kHeight));
        set("framerate", "100");
        set("target_dir", dir);
        set("threshold", "200");
        set("noise_tune", "off");
        set("text_right", "");
        set("quiet", "on");
        cnt->restart = 1;
    }

    void TearDown() override {
        if (cnt->running) tavrik_cleanup(cnt);
        vid_set_source(VID_SOURCE_V4L2, nullptr);
        vid_cleanup();
        sim::uninstall_device();
        if (published) {
            context_delete(cnt); // the published records own the texts
        } else {
            conf_free_strings(cnt);
            free(cnt);
        }
        [[maybe_unused]] int rc = system(("rm -rf '" + dir + "'").c_str());
    }

    void set(const char *name, const std::string &value) {
        context_set_own_option(cnt, name, value.c_str());
    }

    // From here on options reach the camera as the control server's do:
    // published, and taken by the camera at its next pass.
    bool published = false;
    void publish_options() {
        config_snapshot own = conf_snapshot(cnt->conf);
        conf_free_strings(cnt);
        context_use_options(cnt, own);
        published = true;
    }
    void publish(const char *name, const std::string &value) {
        context *list[2] = {cnt, nullptr};
        ASSERT_EQ(context_set_option(list, 0, name, value.c_str(), "test"), 0) << name;
    }

    // Passes until the loop is in a new second: its once-a-second settings
    // have been refreshed.
    void run_to_next_second(const scene_frame &f) {
        const time_t second = cnt->currenttime;
        for (int i = 0; i < 3000 && cnt->currenttime == second; i++) {
            run(f);
            struct timespec ts = {0, 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        ASSERT_NE(cnt->currenttime, second);
    }

    // Starts the camera as its thread would, with the start-up grace over.
    void start() {
        ASSERT_EQ(tavrik_init(cnt), 0);
        loop_prepare(cnt, &st);
        st.pacing = false;
        cnt->startup_frames = 0;
        cnt->moved = 0;
    }

    void run(const scene_frame &f, int passes = 1) {
        g_source.frame = yuv(f);
        for (int i = 0; i < passes; i++)
            ASSERT_TRUE(loop_pass(cnt, &st));
    }

    // Ends any event now and lets the ring drain.
    void end_event() {
        cnt->makemovie = 1;
        run(still());
    }

    bool in_event() const { return cnt->event_nr == cnt->prev_event; }

    // Passes without a source until the loop tries to start it again (on
    // the first pass of a second that is a multiple of 10). The result of
    // that pass.
    bool run_until_retry(capture_stderr &cap) {
        for (int i = 0; i < 20000; i++) {
            bool more = loop_pass(cnt, &st);
            if (cap.text().find("Retrying until successful connection with camera") !=
                std::string::npos)
                return more;
            struct timespec ts = {0, 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        ADD_FAILURE() << "no retry within 20 seconds";
        return true;
    }
};

} // namespace

TEST_F(loop_fixture, StillSceneMakesNoEvent) {
    start();
    run(still(), 40);
    EXPECT_FALSE(in_event());
    EXPECT_EQ(cnt->event_nr, 1);
    EXPECT_EQ(count_files(dir, ".jpg"), 0);
}

TEST_F(loop_fixture, MinimumDovidiFramesAndPreAndPostCapture) {
    set("minimum_dovidi_frames", "3");
    set("pre_capture", "2");
    set("post_capture", "2");
    start();
    run(still(), 10); // the ring grows to 5 slots on the way

    // Two dovidi frames and a still one trigger nothing.
    run(square_at(10));
    run(square_at(16));
    run(still());
    EXPECT_FALSE(in_event());
    EXPECT_EQ(count_files(dir, ".jpg"), 0);

    // The third of three consecutive dovidi frames triggers.
    run(square_at(30));
    run(square_at(36));
    EXPECT_FALSE(in_event());
    run(square_at(42));
    EXPECT_TRUE(in_event());

    run(square_at(48)); // dovidi continues: saved
    run(still(), 2);    // post capture: saved
    run(still(), 3);    // plain frames again: not saved
    end_event();
    // The 5 ring slots at the trigger (2 older frames and 3 dovidi ones), the
    // frame after it and the 2 post-capture frames.
    EXPECT_EQ(count_files(dir, ".jpg"), 8);
    EXPECT_FALSE(in_event());
    EXPECT_EQ(cnt->event_nr, 2);
}

TEST_F(loop_fixture, GapEndsTheEventAndTheNextOneGetsTheNextNumber) {
    set("gap", "1");
    set("jpeg_filename", "%v-%q-%D");
    start();
    run(still(), 5);
    run(square_at(20));
    run(square_at(30));
    EXPECT_TRUE(in_event());
    EXPECT_EQ(cnt->prev_event, 1);

    // No saved frame for over a second: the event ends.
    for (int i = 0; i < 400 && in_event(); i++) {
        run(still(), 5);
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_FALSE(in_event());
    EXPECT_EQ(cnt->event_nr, 2);

    run(square_at(60));
    run(square_at(70));
    EXPECT_TRUE(in_event());
    EXPECT_EQ(cnt->prev_event, 2);
    end_event();

    DIR *d = opendir(dir.c_str());
    int first = 0, second = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        first += name.rfind("01-", 0) == 0;
        second += name.rfind("02-", 0) == 0;
    }
    closedir(d);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
}

TEST_F(loop_fixture, BestModeWritesOnePreviewOfTheLargestChange) {
    set("output_normal", "best");
    start();
    run(still(), 5);
    run(square_at(10, 16));
    run(square_at(40, 40)); // the biggest change
    run(square_at(90, 24));
    end_event();
    ASSERT_EQ(count_files(dir, ".jpg"), 1);
    EXPECT_EQ(cnt->imgs.preview_image.diffs, 0); // written and released
}

TEST_F(loop_fixture, BuffersComeAndGoWithTheOptionsThatUseThem) {
    start();
    publish_options();
    run(still(), 3);
    const alg_state &alg = cnt->alg;
    // Defaults: no smart mask, no labelling, no preview; the device's
    // conversions get a whole frame's worth of scratch.
    EXPECT_EQ(alg.smartmask, nullptr);
    EXPECT_EQ(alg.smartmask_final, nullptr);
    EXPECT_EQ(alg.smartmask_buffer, nullptr);
    EXPECT_EQ(alg.labels, nullptr);
    EXPECT_EQ(cnt->imgs.preview_image.image, nullptr);
    EXPECT_NE(cnt->cap.scratch, nullptr);
    EXPECT_GE(alg.common_size, static_cast<size_t>(3 * kWidth * kHeight));

    // Labelling switched on: the next pass has a label map and labels.
    publish("despeckle", "EedDl");
    run(still());
    ASSERT_NE(alg.labels, nullptr);
    run(square_at(20));
    EXPECT_EQ(cnt->current_image->total_labels, 1);
    EXPECT_TRUE(in_event());
    end_event();
    // And off again: the map goes, detection goes on without it.
    publish("despeckle", "");
    run(still(), 2);
    EXPECT_EQ(alg.labels, nullptr);
    run(square_at(40));
    run(square_at(50));
    EXPECT_TRUE(in_event());
    end_event();

    // The smart mask takes its speed once a second: its planes come then,
    // clear, and it learns from changes outside events.
    publish("smart_mask_speed", "10");
    run(still());
    EXPECT_EQ(alg.smartmask_final, nullptr);
    run_to_next_second(still());
    ASSERT_NE(alg.smartmask_final, nullptr);
    ASSERT_NE(alg.smartmask_buffer, nullptr);
    for (int i = 0; i < kWidth * kHeight; i++)
        ASSERT_EQ(alg.smartmask_final[i], 255) << i;
    run(square_at(100));
    EXPECT_GT(alg.smartmask_buffer[50 * kWidth + 110], 0); // inside the square
    EXPECT_EQ(alg.smartmask_buffer[100 * kWidth + 10], 0); // far from it
    end_event();
    publish("smart_mask_speed", "0");
    run_to_next_second(still());
    EXPECT_EQ(alg.smartmask, nullptr);
    EXPECT_EQ(alg.smartmask_final, nullptr);
    EXPECT_EQ(alg.smartmask_buffer, nullptr);
    run(square_at(10));
    run(square_at(20));
    EXPECT_TRUE(in_event());
    end_event();
}

TEST_F(loop_fixture, PreviewHeldWhenTheModeChangesIsWrittenThenReleased) {
    start();
    publish_options();
    publish("output_normal", "best");
    run_to_next_second(still());
    ASSERT_NE(cnt->imgs.preview_image.image, nullptr);
    run(square_at(10, 16));
    run(square_at(40, 40));
    ASSERT_TRUE(in_event());
    ASSERT_NE(cnt->imgs.preview_image.diffs, 0);

    // Pictures off in the middle of the event: the preview it holds is still
    // written when the event ends, and only then released.
    publish("output_normal", "off");
    run_to_next_second(still());
    ASSERT_TRUE(in_event());
    EXPECT_NE(cnt->imgs.preview_image.image, nullptr);
    end_event();
    EXPECT_EQ(count_files(dir, ".jpg"), 1);
    run_to_next_second(still());
    EXPECT_EQ(cnt->imgs.preview_image.image, nullptr);
}

TEST_F(loop_fixture, LocalTimesFollowTheSecondsOfTheFrames) {
    start();
    auto same_as_local = [](time_t t, const struct tm &tm) {
        struct tm want;
        localtime_r(&t, &want);
        return tm.tm_sec == want.tm_sec && tm.tm_min == want.tm_min && tm.tm_hour == want.tm_hour &&
               tm.tm_mday == want.tm_mday && tm.tm_mon == want.tm_mon && tm.tm_year == want.tm_year;
    };
    // Passes within a second and across two changes of the second.
    for (int k = 0; k < 2; k++) {
        run(still(), 5);
        EXPECT_TRUE(same_as_local(cnt->currenttime, *cnt->currenttime_tm));
        EXPECT_TRUE(same_as_local(cnt->current_image->timestamp, cnt->current_image->timestamp_tm));
        run_to_next_second(still());
        EXPECT_TRUE(same_as_local(cnt->currenttime, *cnt->currenttime_tm));
        EXPECT_TRUE(same_as_local(cnt->current_image->timestamp, cnt->current_image->timestamp_tm));
    }
}

TEST_F(loop_fixture, StartupFramesAndThresholdZeroNeverTrigger) {
    start();
    cnt->startup_frames = 5;
    run(square_at(10));
    run(square_at(20));
    EXPECT_FALSE(in_event());

    // The threshold option is taken over at the end of a frame's analysis;
    // from the next frame on nothing is measured.
    set("threshold", "0");
    cnt->startup_frames = 0;
    run(still());
    for (int i = 0; i < 10; i++) {
        run(square_at(10 + 5 * i));
        EXPECT_EQ(cnt->current_image->diffs, 0);
    }
    EXPECT_FALSE(in_event());
}

TEST_F(loop_fixture, StartupFramesAreAnnouncedWhenTheyBeginAndWhenTheyEnd) {
    const std::string begin = "ignoring dovidi for the first 4 frames while the reference settles";
    const std::string end = "reference settled, detecting dovidi from now on";
    set("framerate", "2"); // 2 x framerate start-up frames
    capture_stderr cap;
    ASSERT_EQ(tavrik_init(cnt), 0);
    loop_prepare(cnt, &st);
    st.pacing = false;
    cnt->moved = 0;
    EXPECT_EQ(count_of(cap.text(), begin), 1);

    for (int i = 0; i < 3; i++)
        run(square_at(10 + 10 * i));
    EXPECT_FALSE(in_event());
    EXPECT_EQ(count_of(cap.text(), end), 0);

    // The fourth frame is the first one detection looks at again.
    run(square_at(40));
    EXPECT_EQ(count_of(cap.text(), end), 1);
    for (int i = 0; i < 5; i++)
        run(square_at(50 + 10 * i));
    EXPECT_TRUE(in_event());
    EXPECT_EQ(count_of(cap.text(), end), 1);
    EXPECT_EQ(count_of(cap.text(), begin), 1);
}

TEST_F(loop_fixture, LightSwitchSuppressesAndResetsTheReference) {
    set("lightswitch", "50");
    start();
    run(still(), 5);
    scene_frame bright = still();
    bright.brightness = 90;
    run(bright);
    EXPECT_EQ(cnt->current_image->diffs, 0);
    EXPECT_FALSE(in_event());
    EXPECT_EQ(cnt->moved, 4); // raised to 5, this frame used one
    // The reference is the bright frame now: it shows no change.
    run(bright, 5);
    EXPECT_EQ(cnt->current_image->diffs, 0);
    EXPECT_FALSE(in_event());
}

TEST_F(loop_fixture, AreaEventOncePerEventForTheCentreCell) {
    set("area_detect", "35");
    start();
    run(still(), 5);
    // A square centred in the middle cell (area 5).
    scene_frame f = still();
    f.square_size = 24;
    f.square_x = kWidth / 2 - 12;
    f.square_y = kHeight / 2 - 12;
    run(f);
    ASSERT_TRUE(in_event());
    EXPECT_EQ(st.area_once, cnt->event_nr);
    end_event();
    EXPECT_NE(st.area_once, cnt->event_nr);
}

TEST_F(loop_fixture, AreaEventNotRaisedOnACellBorder) {
    set("area_detect", "35");
    start();
    run(still(), 5);
    // Centred exactly on x = w/3: on a border, in no area.
    scene_frame f = still();
    f.square_size = 24;
    f.square_y = kHeight / 2 - 12;
    f.square_x = kWidth / 3 - 11; // columns 42..65: centroid 53
    run(f);
    ASSERT_TRUE(in_event());
    EXPECT_EQ(cnt->current_image->location.x, kWidth / 3);
    EXPECT_NE(st.area_once, cnt->event_nr);
}

TEST_F(loop_fixture, SnapshotRequestWritesSnapshotAndLink) {
    start();
    run(still(), 2);
    cnt->snapshot = 1;
    run(still());
    EXPECT_EQ(cnt->snapshot, 0);
    EXPECT_FALSE(st.snapshot_asked);
    EXPECT_EQ(count_files(dir, "-snapshot.jpg"), 1);
    char target[256] = {};
    ASSERT_GT(readlink((dir + "/lastsnap.jpg").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_NE(std::string(target).find("-snapshot.jpg"), std::string::npos);
}

// A client turns ppm on and then asks for a snapshot while the camera is in
// the middle of a pass (after it took its options): the snapshot waits for
// the options set before it.
TEST_F(loop_fixture, SnapshotRequestUsesOptionsSetBeforeIt) {
    start();
    run(still(), 2);
    publish_options();
    g_source.during_capture = [this] {
        context *list[2] = {cnt, nullptr};
        ASSERT_EQ(context_set_option(list, 0, "ppm", "on", "test"), 0);
        cnt->snapshot = 1;
    };
    run(still(), 2);
    EXPECT_EQ(count_files(dir, "-snapshot.ppm"), 1);
    EXPECT_EQ(count_files(dir, "-snapshot.jpg"), 0);
}

// The loop's clock for the lost-camera tests: each capture without a frame
// lasts as long as the test says.
long long g_clock_us = 1000000;
long long (*const test_clock)() = [] { return g_clock_us; };

// A capture that waits a second for a frame and gets none.
int waiting_next(const vid_capture &, video_dev *, const frame &) {
    g_clock_us += 1000000;
    return 1;
}

TEST_F(loop_fixture, LostCameraRepeatsThenShowsBannerOnceAndRecovers) {
    set("framerate", "2");
    set("on_camera_lost", "echo lost >> " + dir + "/lost.txt");
    start();
    st.monotonic_us = test_clock;
    run(square_at(20), 3);
    std::vector<unsigned char> last_good(cnt->imgs.image_virgin,
                                         cnt->imgs.image_virgin + cnt->imgs.size);

    capture_stderr cap;
    g_source.result = 1; // no frame from now on
    // Passes at the frame rate: for under 30 seconds the last good frame is repeated.
    for (int i = 0; i < 60; i++) {
        ASSERT_TRUE(loop_pass(cnt, &st));
        g_clock_us += 500000;
    }
    EXPECT_EQ(cnt->lost_connection, 0);
    EXPECT_EQ(memcmp(cnt->imgs.image_virgin, last_good.data(), last_good.size()), 0);

    ASSERT_TRUE(loop_pass(cnt, &st)); // 30 seconds after the first missing frame
    EXPECT_EQ(cnt->lost_connection, 1);
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(loop_pass(cnt, &st));
        g_clock_us += 500000;
    }
    std::string log = cap.text();
    EXPECT_EQ(log.find("Video signal lost - Adding grey image"),
              log.rfind("Video signal lost - Adding grey image"));
    EXPECT_NE(log.find("Video signal lost - Adding grey image"), std::string::npos);

    // The frame is grey with the banner in its top-left corner.
    const unsigned char *img = cnt->current_image->image;
    int grey = 0, ink = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            unsigned char v = img[y * kWidth + x];
            grey += v == 128;
            ink += (v == 0 || v == 255) && y < 40;
        }
    EXPECT_GT(grey, kWidth * kHeight * 8 / 10);
    EXPECT_GT(ink, 50);

    // The command ran once (it runs detached: give it a moment).
    std::string lines;
    for (int i = 0; i < 50 && lines.empty(); i++) {
        std::ifstream in(dir + "/lost.txt");
        std::getline(in, lines, '\0');
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_EQ(lines, "lost\n");

    g_source.result = 0;
    run(still());
    EXPECT_EQ(cnt->lost_connection, 0);
    EXPECT_NE(cap.text().find("Video signal re-acquired"), std::string::npos);
}

// A device whose every capture waits a second for a frame that never comes
// (as a stalled V4L2 device does): lost after 30 seconds and closed after
// 120, however few passes that was at the frame rate.
TEST_F(loop_fixture, LostAndClosedByTimeWhenEachCaptureWaits) {
    set("framerate", "5");
    start();
    st.monotonic_us = test_clock;
    run(still(), 2);
    ASSERT_GT(cnt->cap.video_dev, 0);
    static vid_source waiting = scripted_source;
    waiting.next = waiting_next;
    vid_set_source(VID_SOURCE_V4L2, &waiting);

    capture_stderr cap;
    long long stopped = g_clock_us;
    double lost_at = -1, closed_at = -1;
    for (int i = 0; i < 200 && closed_at < 0; i++) {
        ASSERT_TRUE(loop_pass(cnt, &st));
        std::string log = cap.text();
        if (lost_at < 0 && log.find("Video signal lost - Adding grey image") != std::string::npos)
            lost_at = static_cast<double>(g_clock_us - stopped) / 1e6;
        if (log.find("Video signal still lost - Trying to close video device") != std::string::npos)
            closed_at = static_cast<double>(g_clock_us - stopped) / 1e6;
    }
    EXPECT_EQ(lost_at, 30) << cap.text();
    EXPECT_EQ(closed_at, 120) << cap.text();
    EXPECT_LT(cnt->cap.video_dev, 0);
    EXPECT_EQ(sim::open_descriptors(), 0);
    std::string log = cap.text();
    EXPECT_EQ(log.find("Video signal lost"), log.rfind("Video signal lost"));
}

TEST_F(loop_fixture, DeviceClosedAfterLongLossThenBannerSaysUnableToOpen) {
    set("framerate", "2");
    start();
    st.monotonic_us = test_clock;
    run(still(), 2);
    ASSERT_GT(cnt->cap.video_dev, 0);
    capture_stderr cap;
    g_source.result = 1;
    for (int i = 0; i < 241; i++) {
        ASSERT_TRUE(loop_pass(cnt, &st));
        g_clock_us += 500000;
    }
    EXPECT_LT(cnt->cap.video_dev, 0);
    EXPECT_NE(cap.text().find("Video signal still lost - Trying to close video device"),
              std::string::npos);
    EXPECT_EQ(sim::open_descriptors(), 0);
}

TEST_F(loop_fixture, CameraAppearingLaterKeepsTheRotatedLayout) {
    // Without a source at start the frames take the configured size, turned.
    set("rotate", "90");
    g_source.refuse = true;
    start();
    ASSERT_LT(cnt->cap.video_dev, 0);
    EXPECT_EQ(cnt->imgs.width, kHeight);
    EXPECT_EQ(cnt->imgs.height, kWidth);

    // The camera delivers the configured size: no restart, and the frames
    // keep their turned layout.
    g_source.refuse = false;
    capture_stderr cap;
    ASSERT_TRUE(run_until_retry(cap));
    ASSERT_GE(cnt->cap.video_dev, 0);
    EXPECT_EQ(cnt->imgs.width, kHeight);
    EXPECT_EQ(cnt->imgs.height, kWidth);
    EXPECT_EQ(cnt->imgs.size, kWidth * kHeight * 3 / 2);
    run(still());
    EXPECT_EQ(cnt->lost_connection, 0);
    EXPECT_EQ(cap.text().find("Restarting Tavrik thread"), std::string::npos) << cap.text();
}

TEST_F(loop_fixture, CameraBackWithLargerFramesRestartsTheThread) {
    // The driver first settles on a quarter of the configured size: the
    // buffers are made for that.
    g_source.width = kWidth / 2;
    g_source.height = kHeight / 2;
    start();
    ASSERT_GT(cnt->cap.video_dev, 0);
    ASSERT_EQ(cnt->imgs.size, kWidth / 2 * kHeight / 2 * 3 / 2);
    run(still());

    capture_stderr cap;
    g_source.result = -1; // the device fails and is closed
    ASSERT_TRUE(loop_pass(cnt, &st));
    ASSERT_LT(cnt->cap.video_dev, 0);

    // Back with the configured size, which the buffers cannot hold: the
    // thread ends so that it starts again with buffers of the new size.
    g_source.result = 0;
    g_source.width = g_source.height = 0;
    EXPECT_FALSE(run_until_retry(cap));
    std::string log = cap.text();
    EXPECT_NE(log.find("Camera has finally become available"), std::string::npos) << log;
    EXPECT_NE(log.find("Restarting Tavrik thread to reinitialize all image buffers to new picture "
                       "dimensions"),
              std::string::npos)
        << log;
    // The size equals the configured one: nothing to fix in the file.
    EXPECT_EQ(log.find("different width and height"), std::string::npos) << log;
    EXPECT_EQ(cnt->conf.width, kWidth);
    EXPECT_EQ(cnt->conf.height, kHeight);
}

#ifdef __SANITIZE_ADDRESS__
namespace {
std::atomic<long> g_allocations{0};
void count_malloc(const volatile void *, size_t) {
    g_allocations++;
}
void ignore_free(const volatile void *) {}
} // namespace
#endif

TEST_F(loop_fixture, SteadyStateAllocatesNothingPerFrame) {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "allocation counting uses the AddressSanitizer allocator hooks";
#else
    set("output_normal", "off");
    set("despeckle", "EedDl");
    set("pre_capture", "3");
    set("text_right", "%Y-%m-%d\\n%T");
    set("text_changes", "on");
    set("smart_mask_speed", "5");
    start();
    // Warm up: the ring reaches its size, time zone data is loaded.
    run(still(), 20);
    run(square_at(10), 2);
    end_event();

    std::vector<std::vector<unsigned char>> frames;
    frames.push_back(yuv(still()));
    for (int x = 0; x < 120; x += 6)
        frames.push_back(yuv(square_at(x)));

    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free);
    for (int i = 0; i < 300; i++) {
        g_source.frame.swap(frames[static_cast<size_t>(i) % frames.size()]);
        bool ok = loop_pass(cnt, &st);
        g_source.frame.swap(frames[static_cast<size_t>(i) % frames.size()]);
        if (!ok) break;
    }
    __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GT(cnt->event_nr, 1); // the moving square made events meanwhile
#endif
}

// The pause after a pass, on a driven clock: framerate 5 (a frame every
// 200 ms), a pass that began at 10 s after one 200 ms earlier, its work
// done after `work` ms, the rolling history holding `history` ms a pass,
// the picture it took `age` ms old (-1: a device).
TEST(Pacing, PauseFromTheRollingAverageAndNoneForABehindNetworkCamera) {
    struct {
        const char *what;
        long history_ms;
        long work_ms;
        long long age_ms;
        long long pause_ms;
    } cases[] = {
        // Keeping up: the frame time less the work, corrected by the drift,
        // for a device and a network camera alike.
        {"on time", 200, 50, -1, 150},
        {"on time, network camera", 200, 50, 60, 150},
        {"ahead of the rate", 190, 50, -1, 160},
        {"ahead, at most a frame time", 100, 20, 30, 200},
        {"work took the frame time", 200, 200, -1, 0},
        // Behind: a device keeps the same rule; a network camera only waits
        // out half a frame time from its picture, within that pause.
        {"behind, device", 220, 50, -1, 130},
        {"behind, fresh picture", 220, 50, 30, 70},
        {"behind, picture had waited", 220, 50, 150, 0},
        {"behind, half a frame capped by the pause", 290, 20, 0, 90},
        {"far behind: no pause", 400, 10, -1, 0},
        {"far behind, network camera", 400, 10, 5, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        loop_state st;
        st.rolling_average_limit = 50;
        st.rolling_average_data.assign(50, 0);
        st.passflag = true;
        st.timebefore = 9800000;
        st.timenow = 10000000;
        // This pass's interval (200 ms) goes into entry 0; the others make
        // the average history_ms.
        long long rest = c.history_ms * 1000LL * 50 - 200000;
        for (int i = 1; i < 50; i++)
            st.rolling_average_data[static_cast<size_t>(i)] = static_cast<long>(rest / 49);
        st.rolling_average_data[49] += static_cast<long>(rest - rest / 49 * 49);
        const long long pause = pace_plan(&st, 5, st.timenow + c.work_ms * 1000,
                                          c.age_ms < 0 ? -1 : c.age_ms * 1000);
        EXPECT_EQ(st.required_frame_time, 200000);
        EXPECT_EQ(st.rolling_average_data[0], 200000); // this pass entered
        EXPECT_EQ(st.rolling_frame, 1);
        EXPECT_EQ(pause, c.pause_ms * 1000);
    }
}
