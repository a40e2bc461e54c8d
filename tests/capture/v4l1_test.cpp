// V4L1 capture source against a simulated driver: start-up (channel, tuner,
// palette negotiation, capture area), double-buffered capture and its
// conversions, input switching, picture settings and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "base/util.hpp"
#include "support/capture_camera.hpp"
#include "support/capture_stderr.hpp"
#include "support/sim_v4l1.hpp"
#include "capture/dev_ops.hpp"
#include "capture/v4l1.hpp"
#include "capture/v4l1_defs.hpp"
#include "capture/video.hpp"
#include "capture/video_conv.hpp"

namespace {

// Exercises the V4L1 capture source against a simulated driver installed at kDev, checking both
// what the source returns and the simulator's record of requests, mappings and descriptors. The
// V4l1 fixture builds a camera context, installs the driver, opens it through vid_ops and calls
// v4l_start; next and set_input then wrap v4l_next and v4l_set_input over the fixture's image and
// virgin buffers. Palette negotiation goes through the front-end (vid_start, vid_next, vid_close)
// and so uses its own fixture. A driver_config entry fail_after[r] = n lets the first n requests r
// succeed and fails the next one, which is how each failure path is reached.
constexpr int W = 64;
constexpr int H = 48;
constexpr const char *kDev = "/dev/video0";

// Substring match, because each logged line carries more text after the part a test checks.
bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// The camera image a frame completed as capture n becomes.
std::vector<unsigned char> expected_image(int n, int palette) {
    // Takes the simulator's raw content for capture n and converts it with the same conv_
    // functions the source uses. Grey stays W*H = 3072 bytes; every other palette becomes YUV420P
    // of W*H*3/2 = 4608 bytes.
    std::vector<unsigned char> src = sim_v4l1::frame_content(n, palette, W, H);
    std::vector<unsigned char> out(palette == VIDEO_PALETTE_GREY ? W * H : W * H * 3 / 2);
    switch (palette) {
    case VIDEO_PALETTE_YUV422:
    case VIDEO_PALETTE_YUYV:
        conv_yuv422to420p(out.data(), src.data(), W, H);
        break;
    case VIDEO_PALETTE_RGB24:
        conv_rgb24toyuv420p(out.data(), src.data(), W, H);
        break;
    // YUV420P and GREY already have the camera's layout, so the raw frame is the expected image as
    // it is.
    default:
        out = src;
    }
    return out;
}

// A camera and its device record, driven through the source's own calls.
class V4l1 : public ::testing::Test {
  protected:
    // Only a source that started is closed, since a failed start already closed its descriptor in
    // start(); the simulator is removed either way so the next test installs a fresh one.
    void TearDown() override {
        if (started) v4l_close(&dev);
        sim_v4l1::uninstall();
    }

    // Gives the camera the template configuration at W x H, and a virgin picture of 128 in every
    // byte that set_input passes as the reference picture whose luma automatic brightness reads.
    void make_camera() {
        cnt.reset(context_new());
        cnt->conf = conf_template;
        malloc_strings(cnt.get());
        cnt->conf.width = W;
        cnt->conf.height = H;
        virgin.assign(W * H * 3 / 2, 128);
    }

    // A frame of the camera's size over data.
    static frame at(unsigned char *data) {
        // Only data, width and height are set; the other frame fields keep their defaults.
        frame f;
        f.data = data;
        f.width = W;
        f.height = H;
        return f;
    }

    // Installs the driver, opens it and starts the source.
    unsigned char *start(const sim_v4l1::driver_config &cfg = {}, int input = 8, int norm = 0,
                         unsigned long freq = 0, int tuner = 0) {
        // A camera is made only if the test has not made one, so settings a test puts in cnt->conf
        // before calling start are kept. The device record is filled as the front-end would fill
        // it before v4l_start: owner -1 and the requested input, size, frequency and tuner. Input
        // 8 and frequency 0, the defaults, make the source leave channel and tuner alone.
        sim_v4l1::install(kDev, cfg);
        if (!cnt) make_camera();
        dev.fd = vid_ops->open(kDev, 0);
        dev.input = input;
        dev.width = W;
        dev.height = H;
        dev.freq = freq;
        dev.tuner_number = tuner;
        dev.owner.store(-1);
        // started follows whether a map came back; on failure the descriptor is closed here,
        // because TearDown only calls v4l_close for a started source.
        unsigned char *map = v4l_start(cnt->conf, &dev, W, H, input, norm, freq, tuner);
        started = map != nullptr;
        if (!started) vid_ops->close(dev.fd);
        return map;
    }

    // Captures into image, which holds one full YUV420P frame.
    int next() { return v4l_next(&dev, at(image.data())); }

    void set_input(int input, int norm, int skip, unsigned long freq, int tuner) {
        // virgin is the reference picture and image the frame to capture into; input, norm, skip,
        // frequency and tuner are what the source compares with the device record to decide
        // whether to switch.
        v4l_set_input(cnt->conf, &dev, at(virgin.data()), at(image.data()), input, norm, skip, freq,
                      tuner);
    }

    ctx_ptr cnt;
    std::vector<unsigned char> virgin;
    video_dev dev{};
    bool started = false;
    // Sized for W*H*3/2 bytes, the largest camera image these tests use.
    std::vector<unsigned char> image = std::vector<unsigned char>(W * H * 3 / 2);
};

// Palette negotiation through the front-end, so the camera's image layout
// is checked too.
struct palette_case {
    const char *name;
    bool monochrome;
    std::set<int> accepted;
    int palette; // negotiated; 0 = start fails
    // Expected v4l_bufsize, the bytes of one raw frame in the negotiated palette, e.g. W*H*2 =
    // 6144 for YUV422.
    int bufsize;
    // Expected cnt->cap.type: 15 for a YUV420P camera image, 1 for grey.
    int image_type;
    // Palettes the source passed with VIDIOCMCAPTURE, in order.
    std::vector<int> tried;
    // Substrings the log must contain.
    std::vector<std::string> logged;
};

class V4l1Palette : public ::testing::TestWithParam<palette_case> {};

TEST_P(V4l1Palette, NegotiatesAndSetsTheCameraLayout) {
    const palette_case &pc = GetParam();
    // A monochrome device type and the set of palettes the driver will capture in are the only
    // things varied.
    sim_v4l1::driver_config cfg;
    cfg.type = pc.monochrome ? VID_TYPE_MONOCHROME : 0;
    cfg.palettes = pc.accepted;
    sim_v4l1::install(kDev, cfg);
    vid_init();
    // The V4L2 source is set to null; the test then expects a V4L1 device record (v4l2 == 0) and a
    // "Using V4L1" line.
    vid_set_source(VID_SOURCE_V4L2, nullptr);

    ctx_ptr cnt(context_new());
    cnt->conf = conf_template;
    malloc_strings(cnt.get());
    cnt->conf.video_device = mystrcpy(cnt->conf.video_device, kDev);
    cnt->conf.width = W;
    cnt->conf.height = H;
    cnt->cap.threadnr = 1;

    capture_stderr err;
    cnt->cap.video_dev = vid_start(cnt->cap, cnt->conf);
    std::string said = err.text();

    // Only VIDIOCMCAPTURE records count as tries, so the list shows the order in which palettes
    // were offered to the driver's capture.
    std::vector<int> tried;
    for (const sim_v4l1::call &c : sim_v4l1::calls())
        if (c.request == VIDIOCMCAPTURE) tried.push_back(c.palette);
    EXPECT_EQ(tried, pc.tried);
    for (const std::string &line : pc.logged)
        EXPECT_TRUE(has(said, line)) << line << "\n" << said;
    // Counts each ", trying " in the log: every palette given up logs one, so five tries give four
    // messages.
    size_t fallbacks = 0;
    for (size_t at = said.find(", trying "); at != std::string::npos;
         at = said.find(", trying ", at + 1))
        fallbacks++;
    EXPECT_EQ(fallbacks, pc.tried.size() - 1) << "one message per palette given up";

    // A failed negotiation leaves no device record and no open descriptor, and its one mapping is
    // unmapped at the address it was mapped at.
    if (pc.palette == 0) {
        EXPECT_EQ(cnt->cap.video_dev, -1);
        EXPECT_EQ(viddevs, nullptr);
        EXPECT_EQ(sim_v4l1::open_descriptors(), 0);
        ASSERT_EQ(sim_v4l1::maps().size(), 1u);
        ASSERT_EQ(sim_v4l1::unmaps().size(), 1u);
        EXPECT_EQ(sim_v4l1::unmaps()[0].addr, sim_v4l1::maps()[0].addr);
    } else {
        ASSERT_GE(cnt->cap.video_dev, 0) << said;
        ASSERT_NE(viddevs, nullptr);
        EXPECT_EQ(viddevs->v4l2, 0);
        EXPECT_EQ(viddevs->v4l_fmt, pc.palette);
        EXPECT_EQ(viddevs->v4l_bufsize, pc.bufsize);
        // The frame is laid out from the camera's size and type so frame::size() gives the image
        // buffer the camera expects: W*H = 3072 for grey, 4608 otherwise.
        frame image;
        image.width = cnt->cap.width;
        image.height = cnt->cap.height;
        image.palette = cnt->cap.type;
        EXPECT_EQ(image.width, W);
        EXPECT_EQ(image.height, H);
        EXPECT_EQ(cnt->cap.type, pc.image_type);
        EXPECT_EQ(image.size(), pc.image_type == 1 ? W * H : W * H * 3 / 2);
        EXPECT_TRUE(has(said, "Using V4L1")) << said;
        // When the first palette was accepted, no fall-back line may appear.
        if (pc.tried.size() == 1) {
            EXPECT_FALSE(has(said, "Failed with")) << said;
        }

        // The first frame is the primed one, converted to the camera's layout.
        cnt->cap.rotate_data.cap_width = W;
        cnt->cap.rotate_data.cap_height = H;
        std::vector<unsigned char> got(image.size());
        image.data = got.data();
        cnt->conf.input = 8;
        cnt->conf.roundrobin_skip = 0;
        EXPECT_EQ(vid_next(cnt->cap, cnt->conf, image), 0);
        // The first frame delivered is capture 0, converted from the negotiated palette into the
        // camera's layout.
        EXPECT_EQ(got, expected_image(0, pc.palette));
        vid_close(cnt->cap);
        EXPECT_EQ(sim_v4l1::open_descriptors(), 0);
    }
    vid_cleanup();
    sim_v4l1::uninstall();
}

// Fall-back messages name the palette given up and the next one tried; the chain YUV420P, YUV422,
// YUYV, RGB24, GREY matches the tried lists 15, 7, 8, 4, 1.
const std::string kTo422 = "Failed with YUV420P, trying YUV422 palette";
const std::string kToYuyv = "Failed with YUV422, trying YUYV palette";
const std::string kToRgb = "Failed with YUYV, trying RGB24 palette";
const std::string kToGrey = "Failed with RGB24, trying GREYSCALE palette";

// Each case names the palettes the driver accepts and what negotiation must end with. yuv420p
// accepts every palette to show the first choice wins; mono_grey_first shows a monochrome device
// starts with grey although YUV420P is accepted; none fails after all five.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4l1Palette,
    ::testing::Values(palette_case{"yuv420p",
                                   false,
                                   {15, 7, 8, 4, 1},
                                   15,
                                   W *H * 3 / 2,
                                   15,
                                   {15},
                                   {"Using VIDEO_PALETTE_YUV420P palette"}},
                      palette_case{"yuv422",
                                   false,
                                   {7},
                                   7,
                                   W *H * 2,
                                   15,
                                   {15, 7},
                                   {kTo422, "Using VIDEO_PALETTE_YUV422 palette"}},
                      palette_case{"yuyv",
                                   false,
                                   {8, 4},
                                   8,
                                   W *H * 2,
                                   15,
                                   {15, 7, 8},
                                   {kTo422, kToYuyv, "Using VIDEO_PALETTE_YUYV palette"}},
                      palette_case{"rgb24",
                                   false,
                                   {4, 1},
                                   4,
                                   W *H * 3,
                                   15,
                                   {15, 7, 8, 4},
                                   {kToRgb, "Using VIDEO_PALETTE_RGB24 palette"}},
                      palette_case{"grey",
                                   false,
                                   {1},
                                   1,
                                   W *H,
                                   1,
                                   {15, 7, 8, 4, 1},
                                   {kToGrey, "Using VIDEO_PALETTE_GREY palette"}},
                      palette_case{"mono_grey_first",
                                   true,
                                   {1, 15},
                                   1,
                                   W *H,
                                   1,
                                   {1},
                                   {"Using VIDEO_PALETTE_GREY palette"}},
                      // A grey device refusing grey goes through the colour palettes and
                      // tries grey once more; YUV420P is not among the fall-backs.
                      palette_case{
                          "mono_refusing_grey",
                          true,
                          {15},
                          0,
                          0,
                          0,
                          {1, 7, 8, 4, 1},
                          {kTo422, kToGrey, "Failed with all supported palettes - giving up"}},
                      palette_case{"none",
                                   false,
                                   {},
                                   0,
                                   0,
                                   0,
                                   {15, 7, 8, 4, 1},
                                   {"Failed with all supported palettes - giving up"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Channel and tuner set-up at start.
TEST_F(V4l1, InputEightLeavesTheChannelAlone) {
    // Input 8 sends no channel request, so norm 1 reaches nothing either; the default frequency 0
    // means no tuner query.
    ASSERT_NE(start({}, 8, 1), nullptr);
    EXPECT_EQ(sim_v4l1::count(VIDIOCGCHAN), 0);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSCHAN), 0);
    EXPECT_EQ(sim_v4l1::count(VIDIOCGTUNER), 0) << "frequency 0 sets no tuner";
}

TEST_F(V4l1, SelectsChannelAndNorm) {
    // Input 2 and norm 1 reach the driver through the channel requests made at start.
    ASSERT_NE(start({}, 2, 1), nullptr);
    EXPECT_EQ(sim_v4l1::channel(), 2);
    EXPECT_EQ(sim_v4l1::norm(), 1);
}

TEST_F(V4l1, FrequencyInTunerUnits) {
    // The default tuner lacks VIDEO_TUNER_LOW, so the kHz value is sent in sixteenths of a MHz:
    // 471250 * 16 / 1000 = 7540.
    ASSERT_NE(start({}, 8, 0, 471250), nullptr);
    EXPECT_EQ(sim_v4l1::freq_units(), 7540u);
    // TearDown is called here to close and uninstall, so a second driver can be installed; started
    // is cleared so the fixture's own TearDown does not close again, while cnt stays and carries
    // setup_mode into the second start.
    TearDown();
    started = false;

    sim_v4l1::driver_config low;
    // With VIDEO_TUNER_LOW the unit is a sixteenth of a kHz, so 471250 * 16 = 7540000 is sent;
    // setup_mode on, the frequency line must be logged.
    low.tuner_flags = VIDEO_TUNER_LOW;
    cnt->conf.setup_mode = 1;
    capture_stderr err;
    ASSERT_NE(start(low, 8, 0, 471250), nullptr);
    EXPECT_EQ(sim_v4l1::freq_units(), 471250u * 16);
    EXPECT_TRUE(has(err.text(), "Frequency set"));
}

struct start_failure {
    const char *name;
    unsigned long request; // fails always; 0 = mmap fails
    bool starts;           // start still succeeds
    std::vector<std::string> logged;
};

class V4l1StartFailure : public V4l1, public ::testing::WithParamInterface<start_failure> {};

// Input 2 and a frequency make start reach the channel, tuner and frequency requests; fail_after 0
// makes the named request fail on its first call, and fail_mmap makes the mapping fail instead.
TEST_P(V4l1StartFailure, LogsAndFailsOrGoesOn) {
    const start_failure &sf = GetParam();
    sim_v4l1::driver_config cfg;
    if (sf.request)
        cfg.fail_after[sf.request] = 0;
    else
        cfg.fail_mmap = true;
    capture_stderr err;
    unsigned char *map = start(cfg, 2, 0, 471250);
    std::string said = err.text();
    EXPECT_EQ(map != nullptr, sf.starts) << said;
    for (const std::string &line : sf.logged)
        EXPECT_TRUE(has(said, line)) << line << "\n" << said;
    // A failed start must release what it mapped and never reach the first capture.
    if (!sf.starts) {
        EXPECT_EQ(sim_v4l1::maps().size(), sim_v4l1::unmaps().size()) << "nothing stays mapped";
        EXPECT_EQ(sim_v4l1::count(VIDIOCMCAPTURE), 0);
    }
}

// Failures of VIDIOCGCHAN and VIDIOCGTUNER are logged and start goes on; each other listed
// request, and a failed mmap, ends the start with a null map.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4l1StartFailure,
    ::testing::Values(start_failure{"gcap", VIDIOCGCAP, false, {"ioctl (VIDIOCGCAP): "}},
                      start_failure{"gchan", VIDIOCGCHAN, true, {"ioctl (VIDIOCGCHAN): "}},
                      start_failure{"schan", VIDIOCSCHAN, false, {"ioctl (VIDIOCSCHAN): "}},
                      start_failure{"gtuner", VIDIOCGTUNER, true, {"ioctl (VIDIOCGTUNER): "}},
                      start_failure{"sfreq", VIDIOCSFREQ, false, {"ioctl (VIDIOCSFREQ): "}},
                      start_failure{
                          "gmbuf",
                          VIDIOCGMBUF,
                          false,
                          {"ioctl(VIDIOCGMBUF) - Error device does not support memory map\n",
                           "V4L capturing using read is deprecated!\n",
                           "Tavrik only supports mmap.\n"}},
                      start_failure{"mmap", 0, false, {"MAP_FAILED: "}}),
    [](const auto &info) { return std::string(info.param.name); });

// When the tuner cannot be read, no frequency is written although 471250 kHz was asked for.
TEST_F(V4l1, GtunerFailureSkipsTheFrequency) {
    sim_v4l1::driver_config cfg;
    cfg.fail_after[VIDIOCGTUNER] = 0;
    capture_stderr err;
    ASSERT_NE(start(cfg, 8, 0, 471250), nullptr);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSFREQ), 0);
}

// frame_space W*H = 3072 is less than a 4608-byte YUV420P frame, and area_checked false lets the
// driver accept the capture anyway, so the source must notice on its own, refuse and unmap the one
// area it mapped.
TEST_F(V4l1, AreaTooSmallForTheFrameIsRefused) {
    sim_v4l1::driver_config cfg;
    cfg.frame_space = W * H; // the driver takes the capture but its area is short
    cfg.area_checked = false;
    capture_stderr err;
    EXPECT_EQ(start(cfg), nullptr);
    EXPECT_TRUE(has(err.text(), "cannot hold")) << err.text();
    ASSERT_EQ(sim_v4l1::unmaps().size(), 1u);
    EXPECT_EQ(sim_v4l1::unmaps()[0].addr, sim_v4l1::maps()[0].addr);
}

// Double-buffered capture.
struct alternation_case {
    const char *name;
    // Number of frames the driver's mapped area holds.
    int frames;
    int palette;
    const char *order; // after start and three captures
};

class V4l1Capture : public V4l1, public ::testing::WithParamInterface<alternation_case> {};

TEST_P(V4l1Capture, AlternatesBuffersAndConverts) {
    const alternation_case &ac = GetParam();
    sim_v4l1::driver_config cfg;
    cfg.frames = ac.frames;
    cfg.palettes = {ac.palette};
    unsigned char *map = start(cfg);
    ASSERT_NE(map, nullptr);
    // Two or more driver frames give two buffers, a single frame one; v4l_buffers[0] is the start
    // of the mapped area and size_map its whole length.
    EXPECT_EQ(dev.v4l_maxbuffer, ac.frames >= 2 ? 2 : 1);
    EXPECT_EQ(dev.v4l_buffers[0], map);
    EXPECT_EQ(dev.size_map, static_cast<int>(sim_v4l1::maps()[0].length));

    // With one buffer the frame is re-armed before the wait, so each wait
    // yields the capture just started.
    int ahead = ac.frames == 1 ? 1 : 0;
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(next(), 0);
        std::vector<unsigned char> want = expected_image(n + ahead, ac.palette);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin())) << "capture " << n;
    }
    // In the order string M is VIDIOCMCAPTURE and S VIDIOCSYNC on a buffer: start primes M0, then
    // each capture starts the other buffer and waits on the current one, giving M1 S0, M0 S1, M1
    // S0. With one buffer both are always buffer 0.
    EXPECT_EQ(sim_v4l1::capture_order(), ac.order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V4l1Capture,
    ::testing::Values(alternation_case{"two_buffers_yuv420p", 2, 15, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"more_frames_use_two", 4, 15, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"yuv422", 2, 7, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"yuyv", 2, 8, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"rgb24", 2, 4, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"grey", 2, 1, "M0 M1 S0 M0 S1 M1 S0"},
                      alternation_case{"one_buffer", 1, 15, "M0 M0 S0 M0 S0 M0 S0"}),
    [](const auto &info) { return std::string(info.param.name); });

// The mask is read before and after one capture and must come back unchanged, yet the simulator
// recorded SIGTERM as blocked during the last request, the VIDIOCSYNC wait.
TEST_F(V4l1, SignalsBlockedOnlyWhileWaiting) {
    ASSERT_NE(start(), nullptr);
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    ASSERT_FALSE(sigismember(&before, SIGTERM));
    ASSERT_EQ(next(), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig : {SIGCHLD, SIGALRM, SIGUSR1, SIGTERM, SIGHUP})
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    std::vector<sim_v4l1::call> calls = sim_v4l1::calls();
    ASSERT_EQ(calls.back().request, VIDIOCSYNC);
    EXPECT_TRUE(calls.back().sigterm_blocked);
}

TEST_F(V4l1, FailedSyncGivesNoFrameAndCaptureGoesOn) {
    sim_v4l1::driver_config cfg;
    cfg.fail_after[VIDIOCSYNC] = 1; // the second wait fails
    ASSERT_NE(start(cfg), nullptr);
    // The first capture succeeds; the second one's VIDIOCSYNC fails.
    ASSERT_EQ(next(), 0);

    // image is filled with 77 so any write by the failed capture would show.
    std::vector<unsigned char> untouched(image.size(), 77);
    image = untouched;
    capture_stderr err;
    // A positive result means no frame this time; the log line names the process id.
    EXPECT_GT(next(), 0);
    EXPECT_TRUE(has(err.text(), "sync error in proc " + std::to_string(getpid()) + ": "))
        << err.text();
    EXPECT_EQ(image, untouched) << "a frame the device did not complete is not delivered";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));

    // The next capture was started before the wait, so alternation holds.
    EXPECT_EQ(sim_v4l1::capture_order(), "M0 M1 S0 M0");
    EXPECT_EQ(dev.v4l_curbuffer, 0);
}

TEST_F(V4l1, FailedCaptureStartIsFatal) {
    sim_v4l1::driver_config cfg;
    cfg.fail_after[VIDIOCMCAPTURE] = 2; // prime and one capture succeed
    ASSERT_NE(start(cfg), nullptr);
    ASSERT_EQ(next(), 0);
    capture_stderr err;
    // -1, not a positive result, marks this failure as fatal; the aborted attempt must still leave
    // SIGTERM unblocked.
    EXPECT_EQ(next(), -1);
    EXPECT_TRUE(has(err.text(), "mcapture error in proc " + std::to_string(getpid()) + ": "))
        << err.text();
    EXPECT_EQ(sim_v4l1::count(VIDIOCSYNC), 1) << "no wait after a failed start";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

// frame_space holds exactly one 4608-byte YUV420P frame. A frame two rows taller needs 64 * 50 * 3
// / 2 = 4800 bytes, so v4l_next refuses it before starting a capture, and the count stays at the
// prime plus the first capture.
TEST_F(V4l1, FrameBiggerThanTheBuffersIsRefused) {
    sim_v4l1::driver_config cfg;
    cfg.frame_space = W * H * 3 / 2; // just the negotiated frame
    ASSERT_NE(start(cfg), nullptr);
    ASSERT_EQ(next(), 0); // frame 1, the last in the area, is next
    image.resize(W * (H + 2) * 3 / 2);
    frame tall = at(image.data());
    tall.height = H + 2;
    capture_stderr err;
    EXPECT_EQ(v4l_next(&dev, tall), -1);
    EXPECT_TRUE(has(err.text(), "Capture buffer too small")) << err.text();
    EXPECT_EQ(sim_v4l1::count(VIDIOCMCAPTURE), 2) << "nothing started";
}

// Input switching before a capture.
TEST_F(V4l1, SameSettingsSwitchNothing) {
    // Same input, norm, frequency and tuner as at start and no picture settings, so set_input
    // makes no request at all; not even the skip capture runs, since nothing switched.
    ASSERT_NE(start({}, 1, 0, 471250), nullptr);
    size_t before = sim_v4l1::calls().size();
    set_input(1, 0, 1, 471250, 0);
    EXPECT_EQ(sim_v4l1::calls().size(), before);
}

TEST_F(V4l1, SwitchesInputNormFrequencyThenSkipsFrames) {
    ASSERT_NE(start({}, 1, 0), nullptr);
    // Input 3, norm 2 and 471250 kHz reach the driver (7540 frequency units) and are stored in
    // dev; with skip 2 the source then runs two captures, M1 S0 and M0 S1, after the M0 primed at
    // start.
    set_input(3, 2, 2, 471250, 0);
    EXPECT_EQ(sim_v4l1::channel(), 3);
    EXPECT_EQ(sim_v4l1::norm(), 2);
    EXPECT_EQ(sim_v4l1::freq_units(), 7540u);
    EXPECT_EQ(dev.input, 3);
    EXPECT_EQ(dev.freq, 471250u);
    EXPECT_EQ(sim_v4l1::capture_order(), "M0 M1 S0 M0 S1") << "two frames skipped";

    // Back to input 8: the device's input is left as it is.
    size_t gchan = static_cast<size_t>(sim_v4l1::count(VIDIOCGCHAN));
    // Input 8 is stored but no channel query is made.
    set_input(8, 0, 0, 471250, 0);
    EXPECT_EQ(static_cast<size_t>(sim_v4l1::count(VIDIOCGCHAN)), gchan);
    EXPECT_EQ(dev.input, 8);
}

TEST_F(V4l1, FailedFrequencyWriteAbortsTheSwitch) {
    sim_v4l1::driver_config cfg;
    // Start runs with frequency 0, so the failing frequency write is first reached by the switch;
    // the switch then leaves the driver's channel and dev.input at 1 and skips no frames, so only
    // the prime capture is counted.
    cfg.fail_after[VIDIOCSFREQ] = 0;
    ASSERT_NE(start(cfg, 1, 0), nullptr);
    capture_stderr err;
    set_input(2, 0, 1, 471250, 0);
    EXPECT_TRUE(has(err.text(), "ioctl (VIDIOCSFREQ): ")) << err.text();
    EXPECT_EQ(sim_v4l1::channel(), 1);
    EXPECT_EQ(dev.input, 1) << "the switch is tried again next time";
    EXPECT_EQ(sim_v4l1::count(VIDIOCMCAPTURE), 1) << "no frames skipped";
}

TEST_F(V4l1, UnreadableChannelStillStoresTheSettings) {
    ASSERT_NE(start({}, 1, 0), nullptr);
    capture_stderr err;
    // The failed channel read is logged, yet dev.input takes the new value.
    set_input(9, 0, 0, 0, 0); // the device has 4 inputs
    EXPECT_TRUE(has(err.text(), "ioctl (VIDIOCGCHAN): ")) << err.text();
    EXPECT_EQ(sim_v4l1::count(VIDIOCSCHAN), 1) << "only the one at start";
    EXPECT_EQ(dev.input, 9);
}

TEST_F(V4l1, FailedChannelWriteAbortsTheSwitch) {
    sim_v4l1::driver_config cfg;
    cfg.fail_after[VIDIOCSCHAN] = 1; // start's succeeds
    ASSERT_NE(start(cfg, 1, 0), nullptr);
    capture_stderr err;
    set_input(2, 0, 1, 0, 0);
    EXPECT_TRUE(has(err.text(), "ioctl (VIDIOCSCHAN): ")) << err.text();
    // A failed channel write leaves dev.input as it was.
    EXPECT_EQ(dev.input, 1);
}

// Picture settings.
TEST_F(V4l1, PictureSettingsSentScaledOnceWhenChanged) {
    // The camera is made first so its picture settings are in place when start runs.
    make_camera();
    cnt->conf.contrast = 100;
    cnt->conf.saturation = 50;
    cnt->conf.hue = 10;
    cnt->conf.brightness = 200;
    ASSERT_NE(start(), nullptr);
    set_input(8, 0, 0, 0, 0);
    // Each 0..255 setting reaches the driver multiplied by 256, e.g. contrast 100 becomes 25600;
    // fields the source does not set, such as palette 15, come from the record VIDIOCGPICT read,
    // with one read and one write.
    video_picture p = sim_v4l1::picture();
    EXPECT_EQ(p.contrast, 100 * 256);
    EXPECT_EQ(p.colour, 50 * 256);
    EXPECT_EQ(p.hue, 10 * 256);
    EXPECT_EQ(p.brightness, 200 * 256);
    EXPECT_EQ(p.palette, 15) << "the rest of the picture record is kept";
    EXPECT_EQ(sim_v4l1::count(VIDIOCGPICT), 1);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSPICT), 1);

    // Unchanged settings send nothing; changing hue alone writes the whole record again with the
    // other values kept.
    set_input(8, 0, 0, 0, 0);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSPICT), 1) << "nothing changed";

    cnt->conf.hue = 20;
    set_input(8, 0, 0, 0, 0);
    EXPECT_EQ(sim_v4l1::picture().hue, 20 * 256);
    EXPECT_EQ(sim_v4l1::picture().contrast, 100 * 256);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSPICT), 2);
}

TEST_F(V4l1, AutoBrightnessSendsTheRegulatorsValue) {
    make_camera();
    cnt->conf.autobright = 1;
    // Only the first W*H bytes, the luma of virgin, are set to 40; chroma stays 128.
    std::fill(virgin.begin(), virgin.begin() + W * H, 40); // dark: raise
    ASSERT_NE(start(), nullptr);
    set_input(8, 0, 0, 0, 0);
    // Target 128, average 40: step (128 - 40) / 5 + 1 = 18 from 0.
    EXPECT_EQ(dev.brightness, 18);
    EXPECT_EQ(sim_v4l1::picture().brightness, 18 * 256);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSPICT), 1);

    std::fill(virgin.begin(), virgin.begin() + W * H, 128); // in the window
    set_input(8, 0, 0, 0, 0);
    EXPECT_EQ(sim_v4l1::count(VIDIOCSPICT), 1);
}

TEST_F(V4l1, UnreadablePictureKeepsTheCaptureFormat) {
    make_camera();
    cnt->conf.contrast = 100;
    sim_v4l1::driver_config cfg;
    // VIDIOCGPICT fails on its first call, and the driver only takes YUYV (palette 8, 16 bits
    // deep). The record written must still carry palette 8 and depth 16 beside the new contrast,
    // so a failed read does not lose the capture format.
    cfg.fail_after[VIDIOCGPICT] = 0;
    cfg.palettes = {8};
    ASSERT_NE(start(cfg), nullptr);
    capture_stderr err;
    set_input(8, 0, 0, 0, 0);
    EXPECT_TRUE(has(err.text(), "ioctl (VIDIOCGPICT): ")) << err.text();
    video_picture p = sim_v4l1::picture();
    EXPECT_EQ(p.contrast, 100 * 256);
    EXPECT_EQ(p.palette, 8);
    EXPECT_EQ(p.depth, 16);
}

TEST_F(V4l1, FailedPictureWriteIsLogged) {
    make_camera();
    cnt->conf.brightness = 90;
    sim_v4l1::driver_config cfg;
    // The picture write fails on its first call; set_input logs it and returns.
    cfg.fail_after[VIDIOCSPICT] = 0;
    ASSERT_NE(start(cfg), nullptr);
    capture_stderr err;
    set_input(8, 0, 0, 0, 0);
    EXPECT_TRUE(has(err.text(), "ioctl (VIDIOCSPICT): ")) << err.text();
}

TEST_F(V4l1, CloseUnmapsTheAreaAndClosesTheDevice) {
    unsigned char *map = start();
    ASSERT_NE(map, nullptr);
    int size_map = dev.size_map;
    // v4l_close must unmap exactly the mapped address with size_map as length and close the
    // descriptor once; started is cleared so TearDown does not close a second time.
    v4l_close(&dev);
    started = false;
    EXPECT_EQ(sim_v4l1::open_descriptors(), 0);
    EXPECT_EQ(sim_v4l1::closes(), 1);
    ASSERT_EQ(sim_v4l1::unmaps().size(), 1u);
    EXPECT_EQ(sim_v4l1::unmaps()[0].addr, map);
    EXPECT_EQ(sim_v4l1::unmaps()[0].length, static_cast<size_t>(size_map));
}

} // namespace
