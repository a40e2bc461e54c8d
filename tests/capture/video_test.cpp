// Capture front-end: device sharing, the round-robin capture lock and the
// brightness regulator, driven through a simulated device and source.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "camera/context.hpp"
#include "capture/rotate.hpp"
#include "capture/video.hpp"
#include "conf/config.hpp"
#include "netcam_support.hpp"
#include "support/capture_camera.hpp"
#include "support/sim_device.hpp"

namespace {

// Each camera of a shared device takes the input of its own number.
ctx_ptr camera(int threadnr, const char *device, int width = 64, int height = 48) {
    ctx_ptr cnt = capture_camera(threadnr, device, width, height);
    cnt->conf.input = threadnr;
    return cnt;
}

// The layout of the frames the camera's source delivers, over data.
frame layout(const vid_capture &cap, unsigned char *data = nullptr) {
    frame f;
    f.data = data;
    f.width = cap.width;
    f.height = cap.height;
    f.palette = cap.type;
    return f;
}

int start(context *cnt) {
    cnt->cap.video_dev = vid_start(cnt->cap, cnt->conf);
    return cnt->cap.video_dev;
}

int next(context *cnt, unsigned char *buf) {
    return vid_next(cnt->cap, cnt->conf, layout(cnt->cap, buf));
}

video_dev *record_of(int fd) {
    for (video_dev *d = viddevs; d; d = d->next)
        if (d->fd == fd) return d;
    return nullptr;
}

class VidFrontEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        vid_init();
        vid_set_source(VID_SOURCE_V4L1, nullptr); // only the simulated sources here
        sim::install_device({"/dev/video0", "/dev/video1"});
        sim::reset_source();
        vid_set_source(VID_SOURCE_V4L2, sim::source());
    }
    void TearDown() override {
        EXPECT_EQ(viddevs, nullptr) << "a test left a device open";
        vid_set_source(VID_SOURCE_V4L2, nullptr);
        vid_set_source(VID_SOURCE_V4L1, nullptr);
        sim::uninstall_device();
        vid_cleanup();
    }
    std::vector<unsigned char> frame_buf = std::vector<unsigned char>(64 * 48 * 3 / 2);
};

TEST_F(VidFrontEnd, TwoCamerasShareOneOpenDevice) {
    auto a = camera(1, "/dev/video0");
    auto b = camera(2, "/dev/video0");
    start(a.get());
    ASSERT_GE(a->cap.video_dev, 0);
    start(b.get());
    EXPECT_EQ(b->cap.video_dev, a->cap.video_dev);
    EXPECT_EQ(sim::opens("/dev/video0"), 1);
    ASSERT_NE(record_of(a->cap.video_dev), nullptr);
    EXPECT_EQ(record_of(a->cap.video_dev)->usage_count, 2);
    EXPECT_EQ(b->cap.type, 15);
    EXPECT_EQ(layout(b->cap).size(), 64u * 48 * 3 / 2);
    EXPECT_EQ(layout(b->cap).pixels(), 64 * 48);

    testing::internal::CaptureStderr();
    vid_close(a->cap);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Still 1 users of video device /dev/video0, so we don't close it now"),
              std::string::npos)
        << said;
    EXPECT_EQ(a->cap.video_dev, -1);
    EXPECT_EQ(sim::closes("/dev/video0"), 0);
    ASSERT_NE(record_of(b->cap.video_dev), nullptr);
    EXPECT_EQ(record_of(b->cap.video_dev)->usage_count, 1);
    EXPECT_EQ(next(b.get(), frame_buf.data()), 0);

    testing::internal::CaptureStderr();
    vid_close(b->cap);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Closing video device /dev/video0"), std::string::npos) << said;
    EXPECT_EQ(sim::closes("/dev/video0"), 1);
    EXPECT_EQ(sim::open_descriptors(), 0);
    EXPECT_EQ(viddevs, nullptr);
}

TEST_F(VidFrontEnd, DifferentPathsAreDifferentDevices) {
    auto a = camera(1, "/dev/video0");
    auto b = camera(2, "/dev/video1");
    start(a.get());
    start(b.get());
    ASSERT_GE(a->cap.video_dev, 0);
    ASSERT_GE(b->cap.video_dev, 0);
    EXPECT_NE(a->cap.video_dev, b->cap.video_dev);
    vid_close(a->cap);
    vid_close(b->cap);
    EXPECT_EQ(sim::open_descriptors(), 0);
}

TEST_F(VidFrontEnd, StartFailures) {
    // Missing device file.
    auto a = camera(1, "/dev/video9");
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(a.get()), -1);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Failed to open video device /dev/video9"),
        std::string::npos);
    EXPECT_EQ(viddevs, nullptr);

    // Device refused by every source: descriptor closed, no record left.
    sim::reset_source({.fail_start = true});
    auto b = camera(1, "/dev/video0");
    EXPECT_EQ(start(b.get()), -1);
    EXPECT_EQ(sim::open_descriptors(), 0);
    EXPECT_EQ(viddevs, nullptr);

    // No source at all: nothing is even opened.
    vid_set_source(VID_SOURCE_V4L2, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(start(b.get()), -1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no V4L2 or V4L1 support"), std::string::npos) << said;
    EXPECT_EQ(sim::opens("/dev/video0"), 1);
}

TEST_F(VidFrontEnd, FallsBackToSecondSourceKind) {
    // Only a V4L1-kind source present: the record says so.
    vid_set_source(VID_SOURCE_V4L2, nullptr);
    vid_set_source(VID_SOURCE_V4L1, sim::source());
    sim::reset_source({.v4l_fmt = 1});
    auto a = camera(1, "/dev/video0");
    start(a.get());
    ASSERT_GE(a->cap.video_dev, 0);
    EXPECT_EQ(record_of(a->cap.video_dev)->v4l2, 0);
    EXPECT_EQ(a->cap.type, 1);
    EXPECT_EQ(layout(a->cap).size(), 64u * 48);
    EXPECT_EQ(next(a.get(), frame_buf.data()), 0);
    vid_close(a->cap);
    EXPECT_EQ(sim::open_descriptors(), 0);
}

TEST_F(VidFrontEnd, DriverSizeIsAdoptedAndSharedWithLaterCameras) {
    sim::reset_source({.width = 32, .height = 24});
    auto a = camera(1, "/dev/video0", 64, 48);
    auto b = camera(2, "/dev/video0", 64, 48);
    start(a.get());
    start(b.get());
    EXPECT_EQ(a->cap.width, 32);
    EXPECT_EQ(a->cap.height, 24);
    // The second camera gets the size the device delivers: its buffers are
    // then sized to the frames the source converts.
    EXPECT_EQ(b->cap.width, 32);
    EXPECT_EQ(b->cap.height, 24);
    EXPECT_EQ(layout(b->cap).size(), 32u * 24 * 3 / 2);
    vid_close(a->cap);
    vid_close(b->cap);
}

TEST_F(VidFrontEnd, NextOnUnknownDescriptorIsFatalAndCloseResetsIt) {
    auto a = camera(1, "/dev/video0");
    a->cap.video_dev = 12345;
    EXPECT_LT(next(a.get(), frame_buf.data()), 0);
    testing::internal::CaptureStderr();
    vid_close(a->cap);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vid_close: Unable to find video device"),
              std::string::npos);
    EXPECT_EQ(a->cap.video_dev, -1);
}

TEST_F(VidFrontEnd, NetworkCameraWithoutConnectionHasNoFrame) {
    auto a = camera(1, "/dev/video0");
    a->conf.netcam_url = mystrcpy(a->conf.netcam_url, "http://127.0.0.1:1/");
    a->cap.video_dev = -1;
    EXPECT_EQ(next(a.get(), frame_buf.data()), 2);
    EXPECT_EQ(sim::opens("/dev/video0"), 0);
}

TEST_F(VidFrontEnd, TurnLastsRoundRobinFramesAndBlocksOthers) {
    auto a = camera(1, "/dev/video0");
    auto b = camera(2, "/dev/video0");
    a->conf.roundrobin_frames = 3;
    b->conf.roundrobin_frames = 3;
    start(a.get());
    start(b.get());
    video_dev *d = record_of(a->cap.video_dev);

    ASSERT_EQ(next(a.get(), frame_buf.data()), 0);
    ASSERT_EQ(next(a.get(), frame_buf.data()), 0);
    EXPECT_EQ(d->owner.load(), 1);
    EXPECT_EQ(d->frames, 1);

    // Camera 2 runs in a thread of its own, which also closes it, as a
    // camera thread does: the capture lock is released by the thread that
    // took it.
    std::atomic<bool> b_done{false}, close_b{false};
    std::vector<unsigned char> b_buf(frame_buf.size());
    std::thread tb([&] {
        next(b.get(), b_buf.data());
        b_done = true;
        while (!close_b)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        vid_close(b->cap);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(b_done.load()) << "camera 2 captured during camera 1's turn";

    ASSERT_EQ(next(a.get(), frame_buf.data()), 0); // third and last of the turn
    for (int i = 0; i < 5000 && !b_done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(b_done.load());
    EXPECT_EQ(d->owner.load(), 2);
    EXPECT_EQ(sim::captures(), (std::vector<int>{1, 1, 1, 2}));
    EXPECT_EQ(sim::input_switches(), 1); // input 1 -> 2; the device opened on input 1

    // Camera 2 still holds its turn; closing releases it for camera 1.
    close_b = true;
    tb.join();
    EXPECT_EQ(d->owner.load(), -1);
    ASSERT_EQ(next(a.get(), frame_buf.data()), 0);
    vid_close(a->cap);
    EXPECT_EQ(sim::unlocked_captures(), 0);
}

// A turn whose release could not be hooked (every hook of the thread taken)
// must not take another's hook away when the turn ends, in a capture or in
// the close.
TEST_F(VidFrontEnd, TurnWithoutFreeHookLeavesOtherHooksAlone) {
    static int ran;
    ran = 0;
    for (bool end_by_close : {false, true}) {
        SCOPED_TRACE(end_by_close ? "turn ended by vid_close" : "turn ended by its last frame");
        auto a = camera(1, "/dev/video0");
        a->conf.roundrobin_frames = end_by_close ? 5 : 1;
        start(a.get());
        ran = 0;
        for (int i = 0; i < TAVRIK_CANCEL_HOOKS; i++)
            ASSERT_EQ(tavrik_cancel_push([](void *) { ran++; }, nullptr), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(next(a.get(), frame_buf.data()), 0);
        if (end_by_close) vid_close(a->cap);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("Too many cancellation hooks"), std::string::npos) << said;
        EXPECT_EQ(record_of(a->cap.video_dev) ? record_of(a->cap.video_dev)->owner.load() : -1, -1);
        tavrik_cancel_run_all();
        EXPECT_EQ(ran, TAVRIK_CANCEL_HOOKS);
        if (!end_by_close) vid_close(a->cap);
    }
}

TEST_F(VidFrontEnd, CameraClosingInItsTurnLetsTheOtherContinue) {
    auto a = camera(1, "/dev/video0");
    auto b = camera(2, "/dev/video0");
    a->conf.roundrobin_frames = 5;
    start(a.get());
    start(b.get());
    ASSERT_EQ(next(a.get(), frame_buf.data()), 0); // a holds the lock for 4 more

    std::atomic<bool> b_done{false};
    std::vector<unsigned char> b_buf(frame_buf.size());
    std::thread tb([&] {
        next(b.get(), b_buf.data());
        b_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(b_done.load());
    vid_close(a->cap);
    tb.join();
    EXPECT_TRUE(b_done.load());
    EXPECT_EQ(b_buf[0], 2);
    vid_close(b->cap);
    EXPECT_EQ(sim::open_descriptors(), 0);
}

TEST_F(VidFrontEnd, RoundRobinOfThreeFramesWithTwoCameraThreads) {
    auto a = camera(1, "/dev/video0");
    auto b = camera(2, "/dev/video0");
    a->conf.roundrobin_frames = 3;
    b->conf.roundrobin_frames = 3;
    start(a.get());
    start(b.get());

    const int per_camera = 30;
    auto run = [&](context *cnt) {
        std::vector<unsigned char> buf(frame_buf.size());
        for (int i = 0; i < per_camera; i++) {
            ASSERT_EQ(next(cnt, buf.data()), 0);
            // The frame is this camera's own, whatever the other thread does.
            ASSERT_EQ(buf[0], cnt->cap.threadnr);
        }
    };
    std::thread ta(run, a.get());
    std::thread tb(run, b.get());
    ta.join();
    tb.join();

    // Turns never interleave: every run of one camera's frames is a whole
    // number of 3-frame turns.
    std::vector<int> log = sim::captures();
    ASSERT_EQ(log.size(), 2u * per_camera);
    size_t i = 0;
    while (i < log.size()) {
        size_t j = i;
        while (j < log.size() && log[j] == log[i])
            j++;
        EXPECT_EQ((j - i) % 3, 0u) << "run of " << (j - i) << " at " << i;
        i = j;
    }
    EXPECT_EQ(sim::unlocked_captures(), 0);
    vid_close(a->cap);
    vid_close(b->cap);
}

TEST_F(VidFrontEnd, FramesAreCapturedAtCaptureSizeAndRotated) {
    sim::reset_source({.v4l_fmt = 1});
    auto a = camera(7, "/dev/video0", 64, 48);
    a->conf.rotate_deg = 90;
    start(a.get());
    ASSERT_GE(a->cap.video_dev, 0);
    frame turned = rotate_init(a->cap.rotate_data, a->conf, layout(a->cap));
    EXPECT_EQ(turned.width, 48);
    EXPECT_EQ(turned.height, 64);
    std::vector<unsigned char> buf(64 * 48);
    turned.data = buf.data();
    ASSERT_EQ(vid_next(a->cap, a->conf, turned), 0);
    EXPECT_EQ(sim::last_capture_size(), std::make_pair(64, 48));
    // Output row 0 is captured column 0 read upwards: it ends with the
    // captured first byte (7) and starts with the first byte of the last row.
    EXPECT_EQ(buf[47], 7);
    EXPECT_EQ(buf[0], static_cast<unsigned char>(7 + 3 * 64 * 47));
    rotate_deinit(a->cap.rotate_data);
    vid_close(a->cap);
}

TEST(VidNetworkCamera, FramesAreRotatedByTheFrontEnd) {
    // The decoder delivers the picture as the camera sends it; the front-end
    // turns it, as for a device.
    short_timeouts();
    TempDir dir;
    std::string path = dir.path + "/cam.jpg";
    std::string first = make_jpeg(64, 48, 1, true, 100), second = make_jpeg(64, 48, 2, true, 100);
    replace_file(path, first, 1000000);
    auto cnt = camera(1, "/dev/video0");
    cnt->conf.netcam_url = mystrcpy(cnt->conf.netcam_url, ("file://" + path).c_str());
    cnt->conf.rotate_deg = 90;
    // The receiving thread is stopped whatever happens below.
    struct closer {
        vid_capture &cap;
        ~closer() {
            if (cap.netcam) vid_close(cap);
            rotate_deinit(cap.rotate_data);
        }
    } close_at_end{cnt->cap};
    ASSERT_EQ(start(cnt.get()), 0);
    frame turned = rotate_init(cnt->cap.rotate_data, cnt->conf, layout(cnt->cap));
    ASSERT_EQ(turned.width, 48);
    ASSERT_EQ(turned.height, 64);
    std::vector<unsigned char> buf(turned.size());
    turned.data = buf.data();

    // The first picture was taken at start; the next one is the new file.
    replace_file(path, second, 1000001);
    int rc = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rc != 0 && std::chrono::steady_clock::now() < end) {
        rc = vid_next(cnt->cap, cnt->conf, turned);
        if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(rc, 0);
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(second, &w, &h);
    // Output row r is picture column r read from the bottom up.
    for (int r = 0; r < w; r++)
        for (int c = 0; c < h; c++)
            ASSERT_EQ(buf[r * h + c], ycc[3 * ((h - 1 - c) * w + r)]) << r << "," << c;

    vid_close(cnt->cap);
    EXPECT_EQ(cnt->cap.video_dev, -1);
    EXPECT_EQ(cnt->cap.netcam, nullptr);
}

struct autobright_case {
    int option; // brightness option
    int avg;    // luminance of every pixel
    int device; // record brightness before
    int want_ret;
    int want_device; // record brightness after
};

class Autobright : public ::testing::TestWithParam<autobright_case> {};

TEST_P(Autobright, Step) {
    const autobright_case &c = GetParam();
    auto cnt = camera(1, "/dev/video0", 32, 32);
    std::vector<unsigned char> virgin(32 * 32 * 3 / 2, static_cast<unsigned char>(c.avg));
    frame last;
    last.data = virgin.data();
    last.width = 32;
    last.height = 32;
    cnt->conf.brightness = c.option;
    video_dev d{};
    d.brightness = c.device;
    EXPECT_EQ(vid_do_autobright(cnt->conf, last, &d), c.want_ret);
    EXPECT_EQ(d.brightness, c.want_device);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Autobright,
    ::testing::Values(autobright_case{0, 200, 100, 1, 85},    // (200-128)/5+1 = 15 down
                      autobright_case{0, 200, 14, 0, 14},     // step capped to 14, not > 15
                      autobright_case{0, 128, 100, 0, 100},   // inside the window
                      autobright_case{0, 138, 100, 0, 100},   // window edge 138
                      autobright_case{0, 117, 100, 1, 103},   // just below 118: (128-117)/5+1
                      autobright_case{0, 0, 0, 1, 26},        // dark start climbs 128/5+1
                      autobright_case{0, 0, 240, 0, 240},     // 255-240=15 cap, not < 240
                      autobright_case{250, 200, 100, 1, 111}, // target 250: window 240..255, up 11
                      autobright_case{250, 245, 100, 0, 100}));

TEST(AutobrightSampling, AveragesEvery101stLuminanceByte) {
    auto cnt = camera(1, "/dev/video0", 32, 32);
    // 1024 pixels: samples at 0, 101, ..., 1010 (11 of them). Make the
    // samples bright and everything else dark.
    std::vector<unsigned char> virgin(32 * 32 * 3 / 2, 0);
    for (int i = 0; i < 32 * 32; i += 101)
        virgin[i] = 200;
    frame last;
    last.data = virgin.data();
    last.width = 32;
    last.height = 32;
    video_dev d{};
    d.brightness = 100;
    EXPECT_EQ(vid_do_autobright(cnt->conf, last, &d), 1);
    EXPECT_EQ(d.brightness, 85);
}

} // namespace
