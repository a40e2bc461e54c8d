// V4L2 source, driven through the capture front-end against a simulated
// V4L2 driver: format negotiation, start failures, input/standard/tuner,
// conversion of every format, lost and failed frames, picture controls,
// input switching between cameras and release of everything at close.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "support/capture_stderr.hpp"
#include "support/capture_camera.hpp"
#include "support/jpeg_encode.hpp"
#include "support/sim_v4l2.hpp"
#include "capture/v4l1.hpp"
#include "capture/v4l2.hpp"
#include "capture/video.hpp"
#include "capture/video_conv.hpp"

namespace {

// Drives the V4L2 capture source through the front-end (vid_start, vid_next, vid_close) against a
// simulated V4L2 driver installed at DEV, checking the camera's images and the simulator's record
// of requests, buffers, mappings and descriptors. The camera helper owns a context and its image,
// virgin and scratch buffers, sized only after a successful start because the driver may change
// the capture size. The V4l2Source fixture clears the V4L1 source in SetUp and, in TearDown, fails
// any test that leaves a device open or buffers mapped. Each parameterised suite varies one device
// property or request result and checks what start, next and close do with it.
const char *const DEV = "/dev/video0";
using bytes = std::vector<uint8_t>;

// A camera context with default options and its own image buffers.
struct camera {
    ctx_ptr cnt;
    // image receives each capture, virgin stands as the camera's last frame (cap.last), and
    // scratch gives three bytes per pixel of working space to the source.
    bytes image, virgin, scratch;

    // capture_camera gives default options with the thread number, DEV and the asked size.
    camera(int threadnr, int width, int height)
        : cnt(capture_camera(threadnr, DEV, width, height)) {}
    context *operator->() { return cnt.get(); }

    // The camera's frames, over data.
    frame layout(unsigned char *data = nullptr) const { return camera_frame(cnt.get(), data); }
    // Buffers are sized from layout() after vid_start, because start can change cap.width and
    // cap.height to what the driver offers. virgin stays zeroed, which the automatic brightness
    // test reads as a black last frame.
    int start() {
        cnt->cap.video_dev = vid_start(cnt->cap, cnt->conf);
        if (cnt->cap.video_dev >= 0) {
            image.assign(layout().size(), 0);
            virgin.assign(layout().size(), 0);
            scratch.assign(static_cast<size_t>(layout().pixels()) * 3, 0);
            cnt->cap.last = virgin.data();
            cnt->cap.scratch = scratch.data();
        }
        return cnt->cap.video_dev;
    }
    int next() { return vid_next(cnt->cap, cnt->conf, layout(image.data())); }
    void close() { vid_close(cnt->cap); }
};

// A frame of w x h over the vector's bytes; the other fields keep their defaults.
frame frame_over(bytes &data, int w, int h) {
    frame f;
    f.data = data.data();
    f.width = w;
    f.height = h;
    return f;
}

bool has(const std::string &text, const std::string &line) {
    return text.find(line) != std::string::npos;
}

class V4l2Source : public ::testing::Test {
  protected:
    // The V4L1 source is cleared, so a failing V4L2 start cannot fall back to it unless a test
    // installs it again.
    void SetUp() override {
        vid_init();
        vid_set_source(VID_SOURCE_V4L1, nullptr);
    }
    // Every test must leave no device record and no capture buffer mapped.
    void TearDown() override {
        EXPECT_EQ(viddevs, nullptr) << "a test left a device open";
        EXPECT_EQ(sim::v4l2_mappings(), 0) << "capture buffers left mapped";
        sim::uninstall_v4l2();
        vid_cleanup();
    }
    // Installs the device and starts a camera on it, keeping the log.
    int start(camera &cam, const sim::v4l2_device &dev) {
        // Only output written during cam.start goes into log.
        sim::install_v4l2(DEV, dev);
        capture_stderr err;
        int fd = cam.start();
        log = err.text();
        return fd;
    }
    std::string log;
};

// The device offers exactly these formats, each with an empty size list.
sim::v4l2_device device_with(std::vector<uint32_t> fourccs) {
    sim::v4l2_device dev;
    dev.formats.clear();
    for (uint32_t f : fourccs)
        dev.formats.push_back({f, {}});
    return dev;
}

// ---------------------------------------------------------------- formats

struct palette_case {
    const char *name;
    // Configured index into supported_formats.
    unsigned short palette;
    std::vector<uint32_t> offered;
    // The driver rejects a format it does not offer instead of substituting one.
    bool refuse_unknown;
    // Fourcc the driver holds after start.
    uint32_t expect;
    // Whether VIDIOC_ENUM_FMT was used to choose.
    bool enumerated;
    // Substring the start log must contain.
    const char *said;
};

// Lets gtest print a case by its name.
void PrintTo(const palette_case &c, std::ostream *os) {
    *os << c.name;
}

class PaletteChoice : public V4l2Source, public ::testing::WithParamInterface<palette_case> {};

// Whatever format the driver ends with, the camera must get a YUV420P image (type 15) and one
// capture must succeed.
TEST_P(PaletteChoice, PicksTheFormat) {
    const palette_case &c = GetParam();
    camera cam(1, 64, 48);
    cam->conf.v4l2_palette = c.palette;
    sim::v4l2_device dev = device_with(c.offered);
    dev.refuse_unknown_format = c.refuse_unknown;
    ASSERT_GE(start(cam, dev), 0) << log;
    EXPECT_EQ(sim::drv_fourcc(), c.expect);
    EXPECT_EQ(sim::v4l2_requests(VIDIOC_ENUM_FMT) > 0, c.enumerated);
    EXPECT_TRUE(has(log, c.said)) << log;
    EXPECT_EQ(cam->cap.type, 15);
    EXPECT_EQ(cam.next(), 0);
    cam.close();
}

// Enumeration happens only when the configured format is not used; the best offered format then
// wins by the source's order, as the cases show: YUYV before MJPEG, UYVY before JPEG, RGB24 before
// MJPEG, BA81 before NV12, NV12 before Bayer RGGB and grey.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaletteChoice,
    ::testing::Values(
        // The configured YU12 is swapped for YUYV by the driver: the best listed wins.
        palette_case{"yuyv_beats_mjpg",
                     8,
                     {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG},
                     false,
                     V4L2_PIX_FMT_YUYV,
                     true,
                     "Selected palette YUYV"},
        palette_case{"enumeration_is_logged",
                     8,
                     {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV},
                     false,
                     V4L2_PIX_FMT_YUYV,
                     true,
                     "Config palette index 8 (YU12) doesn't work."},
        palette_case{"configured_used_directly",
                     1,
                     {V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_MJPEG},
                     false,
                     V4L2_PIX_FMT_SBGGR8,
                     false,
                     "Using palette BA81 (64x48)"},
        palette_case{"driver_refusing_unknown",
                     8,
                     {V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_UYVY},
                     true,
                     V4L2_PIX_FMT_UYVY,
                     true,
                     "Selected palette UYVY"},
        palette_case{"out_of_range_goes_to_enumeration",
                     42,
                     {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_RGB24},
                     false,
                     V4L2_PIX_FMT_RGB24,
                     true,
                     "Config palette index 42 is not a palette"},
        // The palettes added after the first nine come after all of them,
        // planar 4:2:0 first and grey last.
        palette_case{"added_palette_configured",
                     10,
                     {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12},
                     false,
                     V4L2_PIX_FMT_NV12,
                     false,
                     "Using palette NV12 (64x48)"},
        palette_case{"grey_after_colour",
                     8,
                     {V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_YUYV},
                     false,
                     V4L2_PIX_FMT_YUYV,
                     true,
                     "Selected palette YUYV"},
        palette_case{"first_nine_before_added",
                     8,
                     {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_SBGGR8},
                     false,
                     V4L2_PIX_FMT_SBGGR8,
                     true,
                     "Selected palette BA81"},
        palette_case{"nv12_before_bayer_and_grey",
                     8,
                     {V4L2_PIX_FMT_SRGGB8, V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_NV12},
                     false,
                     V4L2_PIX_FMT_NV12,
                     true,
                     "Selected palette NV12"}),
    [](const auto &info) { return std::string(info.param.name); });

// The driver has only 320x240 and 640x480, so a request for 352x288 ends at 320x240; the camera
// then uses 320 * 240 * 3 / 2 = 115200 bytes per image and captures at that size.
TEST_F(V4l2Source, DriverAdjustingTheSizeSetsTheCameraSize) {
    camera cam(1, 352, 288);
    sim::v4l2_device dev;
    dev.formats = {{V4L2_PIX_FMT_YUYV, {{320, 240}, {640, 480}}}};
    cam->conf.v4l2_palette = 6;
    ASSERT_GE(start(cam, dev), 0) << log;
    EXPECT_TRUE(has(log, "Adjusting resolution from 352x288 to 320x240.")) << log;
    EXPECT_EQ(cam->cap.width, 320);
    EXPECT_EQ(cam->cap.height, 240);
    EXPECT_EQ(cam.layout().size(), 320u * 240 * 3 / 2);
    EXPECT_EQ(sim::drv_size(), std::make_pair(320, 240));
    EXPECT_EQ(cam.next(), 0);
    cam.close();
}

// ---------------------------------------------------------- start failures

struct failure_case {
    const char *name;
    sim::v4l2_device dev;
    // Configured input for the camera.
    int input;
    // Start begins from the default device and lets change alter one property.
    const char *said; // empty: no message expected
};

sim::v4l2_device failing(void (*change)(sim::v4l2_device &)) {
    sim::v4l2_device dev;
    change(dev);
    return dev;
}

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.name;
}

class StartFailure : public V4l2Source, public ::testing::WithParamInterface<failure_case> {};

// Whatever fails, start returns -1 without the "Using V4L2" line and leaves no descriptor,
// mapping, requested buffer or running stream behind.
TEST_P(StartFailure, LeavesNothingBehind) {
    const failure_case &c = GetParam();
    camera cam(1, 64, 48);
    cam->conf.input = c.input;
    EXPECT_EQ(start(cam, c.dev), -1);
    if (*c.said) {
        EXPECT_TRUE(has(log, c.said)) << log;
    }
    EXPECT_FALSE(has(log, "Using V4L2")) << log;
    EXPECT_EQ(sim::v4l2_open_descriptors(), 0);
    EXPECT_EQ(sim::v4l2_mappings(), 0);
    EXPECT_EQ(sim::v4l2_buffers(), 0) << "buffers not given back to the driver";
    EXPECT_FALSE(sim::v4l2_streaming());
}

// no_streaming expects no particular message; one_buffer lets the driver grant a single buffer,
// which the source refuses; the multi-planar case offers only two-plane NV12M, which the source
// does not accept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(
        failure_case{"not_v4l2", failing([](sim::v4l2_device &d) { d.v4l2 = false; }), 8,
                     "Not a V4L2 device?"},
        failure_case{"no_capture",
                     failing([](sim::v4l2_device &d) { d.capabilities = V4L2_CAP_STREAMING; }), 8,
                     "Device does not support capturing."},
        failure_case{"no_streaming",
                     failing([](sim::v4l2_device &d) { d.capabilities = V4L2_CAP_VIDEO_CAPTURE; }),
                     8, ""},
        failure_case{"one_buffer", failing([](sim::v4l2_device &d) { d.max_buffers = 1; }), 8,
                     "Insufficient buffer memory."},
        failure_case{"no_such_input", sim::v4l2_device{}, 5,
                     "Unable to query input 5 VIDIOC_ENUMINPUT"},
        failure_case{"busy_refusing_format",
                     failing([](sim::v4l2_device &d) { d.s_fmt_errno = EBUSY; }), 8,
                     "Video device /dev/video0 is busy: another program is using it"},
        failure_case{"no_known_format", failing([](sim::v4l2_device &d) {
                         d.formats = {{V4L2_PIX_FMT_NV21, {}}, {V4L2_PIX_FMT_Y10, {}}};
                     }),
                     8, "Unable to find a compatible palette format."},
        failure_case{"formats_of_several_planes_only", failing([](sim::v4l2_device &d) {
                         d.multiplanar = true;
                         d.formats = {{V4L2_PIX_FMT_NV12M, {}}};
                     }),
                     8, "Unable to find a compatible palette format."}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- input, standard, tuner

struct tuning_case {
    const char *name;
    int input;
    int norm;
    unsigned long freq_khz;
    bool has_std;
    int expect_input;
    uint64_t expect_std; // what the driver holds afterwards
    // Frequency the driver holds, in its tuner units.
    uint32_t expect_freq;
};

void PrintTo(const tuning_case &c, std::ostream *os) {
    *os << c.name;
}

class Tuning : public V4l2Source, public ::testing::WithParamInterface<tuning_case> {};

// The simulated device has three inputs, with the tuner on input 2.
TEST_P(Tuning, SelectsInputStandardAndFrequency) {
    const tuning_case &c = GetParam();
    camera cam(1, 64, 48);
    cam->conf.input = c.input;
    cam->conf.norm = c.norm;
    cam->conf.frequency = c.freq_khz;
    sim::v4l2_device dev;
    dev.inputs = 3;
    dev.tuner_input = 2;
    dev.has_std = c.has_std;
    ASSERT_GE(start(cam, dev), 0) << log;
    EXPECT_EQ(sim::drv_input(), c.expect_input);
    if (c.has_std) {
        EXPECT_EQ(sim::drv_std(), c.expect_std);
    }
    EXPECT_EQ(sim::drv_frequency(), c.expect_freq);
    cam.close();
}

// Expected standards are V4L2 standard bit sets: 0xFF for PAL (norms 0 and 3), 0xB000 for NTSC,
// 0xFF0000 for SECAM. 471250 kHz is sent as whole MHz in sixteenths: 471 * 16 = 7536, the
// remaining 0.25 MHz dropped.
INSTANTIATE_TEST_SUITE_P(Cases, Tuning,
                         ::testing::Values(
                             // 8 is the only input of a USB camera; PAL NC uses the PAL set.
                             tuning_case{"usb_input_pal_nc", 8, 3, 0, true, 0, 0xFF, 0},
                             tuning_case{"ntsc", 1, 1, 0, true, 1, 0xB000, 0},
                             tuning_case{"secam", 0, 2, 0, true, 0, 0xFF0000, 0},
                             tuning_case{"tuner_whole_mhz", 2, 0, 471250, true, 2, 0xFF, 471 * 16},
                             // No tuner on a camera input: the frequency goes nowhere.
                             tuning_case{"frequency_on_camera_input", 0, 0, 471250, true, 0, 0xFF,
                                         0},
                             tuning_case{"no_standards", 1, 1, 0, false, 1, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ conversion

bytes jpeg_of(int w, int h) {
    // A smooth RGB gradient whose channels stay within a byte at 64x48 (x * 4 at most 252, y * 5
    // at most 235), encoded to JPEG as a decodable payload.
    bytes rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = static_cast<uint8_t>((x + y) * 2);
        }
    return jpeg_from_rgb(rgb.data(), w, h);
}

// The picture the camera should get from a raw frame, by the conversions;
// limited-range sources expanded by the plain rule.
bytes expected_image(uint32_t fourcc, bytes raw, int w, int h, bool limited) {
    // img is the YUV420P result of px * 3 / 2 bytes; rgb and mosaic are working space for the
    // formats that pass through RGB.
    size_t px = static_cast<size_t>(w) * h;
    bytes img(px * 3 / 2), rgb(px * 3), mosaic(px);
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        conv_yuv422to420p_scalar(img.data(), raw.data(), w, h);
        break;
    case V4L2_PIX_FMT_UYVY:
        conv_uyvyto420p_scalar(img.data(), raw.data(), w, h);
        break;
    case V4L2_PIX_FMT_RGB24:
        conv_rgb3toyuv420p(img.data(), raw.data(), w, h);
        break;
    case V4L2_PIX_FMT_SN9C10X:
        raw.resize(px + 1, 0);
        // The Sonix data decompresses to a Bayer mosaic, which is demosaiced to RGB and then
        // converted.
        sonix_decompress(mosaic.data(), raw.data(), w, h);
        bayer2rgb24(rgb.data(), mosaic.data(), w, h);
        conv_rgb24toyuv420p(img.data(), rgb.data(), w, h);
        break;
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8: {
        // The four 8-bit Bayer fourccs differ only in the colour order of each 2x2 block.
        bayer_order o = fourcc == V4L2_PIX_FMT_SBGGR8   ? bayer_order::bggr
                        : fourcc == V4L2_PIX_FMT_SGBRG8 ? bayer_order::gbrg
                        : fourcc == V4L2_PIX_FMT_SGRBG8 ? bayer_order::grbg
                                                        : bayer_order::rggb;
        bayer2rgb24_scalar(rgb.data(), raw.data(), w, h, o);
        conv_rgb24toyuv420p_scalar(img.data(), rgb.data(), w, h);
        break;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // The payload is a whole JPEG here, so decoding must succeed.
        EXPECT_EQ(mjpegtoyuv420p(img.data(), raw.data(), w, h, raw.size()), 0);
        break;
    case V4L2_PIX_FMT_YUV420:
        memcpy(img.data(), raw.data(), img.size());
        break;
    case V4L2_PIX_FMT_YVU420:
        memcpy(img.data(), raw.data(), px);
        // YVU420 stores V before U, so the planes swap: at 64x48, px = 3072 and each chroma plane
        // is 768 bytes, U taken from raw offset 3840 and V from 3072.
        memcpy(img.data() + px, raw.data() + px * 5 / 4, px / 4);
        memcpy(img.data() + px * 5 / 4, raw.data() + px, px / 4);
        break;
    case V4L2_PIX_FMT_NV12:
        memcpy(img.data(), raw.data(), px);
        // NV12 interleaves U and V after the luma: even bytes go to the U plane, odd bytes to the
        // V plane.
        for (size_t i = 0; i < px / 4; i++) {
            img[px + i] = raw[px + 2 * i];
            img[px * 5 / 4 + i] = raw[px + 2 * i + 1];
        }
        break;
    case V4L2_PIX_FMT_GREY:
        memcpy(img.data(), raw.data(), px);
        // Grey gets neutral chroma, 128 in both planes.
        memset(img.data() + px, 128, px / 2);
        break;
    case V4L2_PIX_FMT_YUV422P:
        conv_yuv422pto420p(frame_over(img, w, h), raw.data());
        break;
    }
    if (limited) {
        // Limited-range frames are stretched to full range in place, luma over px bytes and chroma
        // over the px / 2 bytes of both planes.
        conv_expand_luma_scalar(img.data(), img.data(), px);
        // Grey frames have no chroma to expand.
        if (fourcc != V4L2_PIX_FMT_GREY)
            conv_expand_chroma_scalar(img.data() + px, img.data() + px, px / 2);
    }
    return img;
}

// The formats whose samples are limited-range Y'CbCr when the driver leaves
// the quantization at its default.
bool limited_by_default(uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
        return true;
    default:
        return false;
    }
}

// Every palette through the single-planar interface, then through the
// multi-planar one with the frame some way into its plane.
class Conversion : public V4l2Source,
                   public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(Conversion, EveryFrameConvertedFromItsBuffer) {
    // For each index of supported_formats the device offers only that format; in the multi-planar
    // run its data sits 128 bytes into the plane. Start must use it directly, with no palette list
    // printed.
    const auto [palette, mplane] = GetParam();
    const uint32_t fourcc = supported_formats[palette];
    const int w = 64, h = 48;
    camera cam(1, w, h);
    cam->conf.v4l2_palette = static_cast<unsigned short>(palette);
    sim::v4l2_device dev = device_with({fourcc});
    dev.multiplanar = mplane;
    dev.data_offset = mplane ? 128 : 0;
    ASSERT_GE(start(cam, dev), 0) << log;
    EXPECT_TRUE(has(log, "Using palette")) << log;
    EXPECT_FALSE(has(log, "Supported palettes:")) << log;
    // JPEG formats need a real picture as payload; the others use the simulator's own frame bytes.
    if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG)
        sim::v4l2_set_payload(jpeg_of(w, h));

    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    // More frames than buffers: every buffer is given back and used again.
    int last_seq = -1;
    // Six captures exceed the driver's buffers, so each is reused; every dequeued frame must have
    // a higher sequence number than the last, and the image must equal the reference conversion of
    // that frame's raw bytes.
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(cam.next(), 0) << "frame " << i;
        sim::v4l2_frame raw = sim::v4l2_last_dequeued();
        EXPECT_GT(raw.seq, last_seq);
        last_seq = raw.seq;
        ASSERT_EQ(cam.image, expected_image(fourcc, raw.bytes, w, h, limited_by_default(fourcc)))
            << "frame " << i;
        EXPECT_EQ(sim::v4l2_queued(), 3) << "one buffer held, the rest with the driver";
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // The source's waiting must leave the caller's signal mask as it found it.
    for (int sig : {SIGCHLD, SIGALRM, SIGUSR1, SIGTERM, SIGHUP})
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal mask changed";
    cam.close();
}

INSTANTIATE_TEST_SUITE_P(AllPalettes, Conversion,
                         ::testing::Combine(::testing::Range(0,
                                                             static_cast<int>(V4L2_PALETTE_COUNT)),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             uint32_t f = supported_formats[std::get<0>(info.param)];
                             std::string s;
                             // The name spells the fourcc's four bytes, lowest first, with any
                             // non-alphanumeric as '_', e.g. YUYV or YUYV_mplane.
                             for (int i = 0; i < 4; i++) {
                                 char ch = static_cast<char>((f >> (8 * i)) & 0xFF);
                                 s += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return s + (std::get<1>(info.param) ? "_mplane" : "");
                         });

TEST(Conv422p, ChromaRowPairsAveragedTruncating) {
    // A 4x4 planar 4:2:2 frame: 16 luma bytes, then U and V planes of 4 rows by 2 bytes each.
    const int w = 4, h = 4;
    bytes raw(w * h * 2);
    for (int i = 0; i < w * h; i++)
        raw[i] = static_cast<uint8_t>(10 + i);
    // U rows 100, 101, 50, 52; V rows 200, 203, 0, 255.
    const int urows[] = {100, 101, 50, 52}, vrows[] = {200, 203, 0, 255};
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w / 2; j++) {
            raw[w * h + r * (w / 2) + j] = static_cast<uint8_t>(urows[r]);
            raw[w * h + w * h / 2 + r * (w / 2) + j] = static_cast<uint8_t>(vrows[r]);
        }
    bytes out(w * h * 3 / 2, 0xEE);
    conv_yuv422pto420p(frame_over(out, w, h), raw.data());
    // Luma is copied; each output chroma row is the truncated mean of two input rows: (100 + 101)
    // / 2 = 100 and (50 + 52) / 2 = 51 for U, (200 + 203) / 2 = 201 and (0 + 255) / 2 = 127 for V.
    // The 4:2:0 U plane is 4 bytes at offset 16, V at 20.
    EXPECT_EQ(bytes(out.begin(), out.begin() + w * h), bytes(raw.begin(), raw.begin() + w * h));
    EXPECT_EQ(bytes(out.begin() + 16, out.begin() + 20), (bytes{100, 100, 51, 51}));
    EXPECT_EQ(bytes(out.begin() + 20, out.end()), (bytes{201, 201, 127, 127}));
}

// ------------------------------------------------------ missing and failed

TEST_F(V4l2Source, StalledDeviceGivesNoFrameAndRecovers) {
    camera cam(1, 64, 48);
    ASSERT_GE(start(cam, sim::v4l2_device{}), 0) << log;
    ASSERT_EQ(cam.next(), 0);

    // While stalled, two captures each give a positive result after a bounded wait, and the buffer
    // the source held goes back, so all four are queued; when the stall ends, capture resumes.
    sim::v4l2_stall(true);
    capture_stderr err;
    EXPECT_GT(cam.next(), 0);
    EXPECT_GT(cam.next(), 0);
    EXPECT_TRUE(has(err.text(), "no frame from the device within")) << err.text();
    EXPECT_EQ(sim::v4l2_unbounded_waits(), 0) << "a wait that could hang the camera";
    EXPECT_GT(sim::v4l2_last_select_timeout_us(), 0);
    EXPECT_EQ(sim::v4l2_queued(), 4) << "the held buffer was given back";

    sim::v4l2_stall(false);
    EXPECT_EQ(cam.next(), 0) << err.text();
    EXPECT_EQ(cam.next(), 0);
    cam.close();
}

TEST_F(V4l2Source, LostFramesKeepTheBufferRing) {
    camera cam(1, 64, 48);
    ASSERT_GE(start(cam, sim::v4l2_device{}), 0) << log;
    ASSERT_EQ(cam.next(), 0);

    capture_stderr err;
    // The driver dequeues a buffer it could not fill; it must come back.
    sim::v4l2_fail_next(VIDIOC_DQBUF, EIO);
    // 1 means no frame this time.
    EXPECT_EQ(cam.next(), 1);
    EXPECT_TRUE(has(err.text(), "VIDIOC_DQBUF: EIO")) << err.text();
    // A frame flagged as damaged is not handed on either.
    sim::v4l2_damage_next_frame();
    EXPECT_EQ(cam.next(), 1);
    // Eight good frames afterwards with three buffers queued each time show no buffer was lost
    // from the ring.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(cam.next(), 0) << "frame " << i << ": " << err.text();
        EXPECT_EQ(sim::v4l2_queued(), 3);
    }
    cam.close();
}

struct request_failure {
    const char *name;
    unsigned long request;
    int err;
    int result; // sign of the capture result
    const char *said;
};

void PrintTo(const request_failure &c, std::ostream *os) {
    *os << c.name;
}

class CaptureRequestFailure : public V4l2Source,
                              public ::testing::WithParamInterface<request_failure> {};

TEST_P(CaptureRequestFailure, GivesTheRightKindOfResult) {
    const request_failure &c = GetParam();
    camera cam(1, 64, 48);
    ASSERT_GE(start(cam, sim::v4l2_device{}), 0) << log;
    // One good frame first, so the failure hits a running stream.
    ASSERT_EQ(cam.next(), 0);
    capture_stderr err;
    sim::v4l2_fail_next(c.request, c.err);
    int ret = cam.next();
    // The expression gives -1, 0 or 1: negative is fatal, positive no frame, zero a frame.
    EXPECT_EQ((ret > 0) - (ret < 0), c.result) << ret;
    if (*c.said) {
        EXPECT_TRUE(has(err.text(), c.said)) << err.text();
    }
    cam.close();
}

// EAGAIN gives a positive result and no particular message.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureRequestFailure,
                         ::testing::Values(
                             // Unplugged while streaming: the camera loop must close the device.
                             request_failure{"dqbuf_unplugged", VIDIOC_DQBUF, ENODEV, -1,
                                             "v4l2_next: VIDIOC_DQBUF: No such device"},
                             request_failure{"qbuf_refused", VIDIOC_QBUF, EINVAL, -1,
                                             "v4l2_next: VIDIOC_QBUF: Invalid argument"},
                             request_failure{"dqbuf_nothing_ready", VIDIOC_DQBUF, EAGAIN, 1, ""},
                             // An interrupted request is simply made again.
                             request_failure{"dqbuf_interrupted", VIDIOC_DQBUF, EINTR, 0, ""},
                             request_failure{"qbuf_interrupted", VIDIOC_QBUF, EINTR, 0, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(V4l2Source, UndecodableMjpegIsFatalDamagedIsNot) {
    const int w = 64, h = 48;
    camera cam(1, w, h);
    // Palette index 2 with only MJPEG offered, so MJPEG is used.
    cam->conf.v4l2_palette = 2;
    ASSERT_GE(start(cam, device_with({V4L2_PIX_FMT_MJPEG})), 0) << log;
    bytes jpg = jpeg_of(w, h);
    // Cut a little into the picture data: decodable with a warning.
    size_t sos = 0;
    // Searches for the JPEG start-of-scan marker 0xFF 0xDA. Keeping 40 bytes after it gives a cut
    // stream that decodes with a warning and result 2, while 64 bytes of 0x55 are no JPEG at all
    // and give -1.
    while (sos + 1 < jpg.size() && !(jpg[sos] == 0xFF && jpg[sos + 1] == 0xDA))
        sos++;
    ASSERT_LT(sos + 40, jpg.size());
    sim::v4l2_set_payload(bytes(jpg.begin(), jpg.begin() + static_cast<long>(sos) + 40));
    EXPECT_EQ(cam.next(), 2);
    sim::v4l2_set_payload(bytes(64, 0x55));
    EXPECT_EQ(cam.next(), -1);
    cam.close();
}

// ---------------------------------------------------------------- controls

sim::v4l2_device device_with_controls() {
    // Brightness spans -64..64 and contrast 0..65535; hue is a boolean on 0..1, and gain is there
    // for the test that removes brightness.
    sim::v4l2_device dev;
    dev.controls = {
        {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, -64, 64, 0, 0},
        {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, 0, 65535, 32768, 0},
        {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 0, 0},
        {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0, 255, 0, 0},
    };
    return dev;
}

using ctrl_log = std::vector<std::pair<uint32_t, int>>;

TEST_F(V4l2Source, PictureSettingsSentOncePerChange) {
    camera cam(1, 64, 48);
    cam->conf.contrast = 128;
    cam->conf.saturation = 90; // the device has no saturation control
    cam->conf.hue = 7;
    cam->conf.brightness = 192;
    ASSERT_GE(start(cam, device_with_controls()), 0) << log;
    EXPECT_TRUE(has(log, "found control 0x00980901, \"Contrast\", range 0,65535")) << log;

    // contrast 128 gives 128 * 65535 / 256 = 32767, brightness 192 gives -64 + 96 = 32, and the
    // boolean hue takes 1; saturation has no control and is not sent.
    ASSERT_EQ(cam.next(), 0);
    // Scaled from 0..255 onto each control's range, truncating.
    EXPECT_EQ(sim::v4l2_set_controls(), (ctrl_log{{V4L2_CID_CONTRAST, 32767},
                                                  {V4L2_CID_HUE, 1},
                                                  {V4L2_CID_BRIGHTNESS, -64 + 192 * 128 / 256}}));
    ASSERT_EQ(cam.next(), 0);
    EXPECT_EQ(sim::v4l2_set_controls().size(), 3u) << "unchanged settings sent again";

    // Contrast 64 gives 64 * 65535 / 256 = 16383 as the fourth request; brightness 0 sends
    // nothing.
    cam->conf.contrast = 64;
    cam->conf.brightness = 0; // 0 leaves the device's value alone
    ASSERT_EQ(cam.next(), 0);
    ASSERT_EQ(sim::v4l2_set_controls().size(), 4u);
    EXPECT_EQ(sim::v4l2_set_controls().back(), std::make_pair(uint32_t{V4L2_CID_CONTRAST}, 16383));
    cam.close();
}

TEST_F(V4l2Source, BrightnessGoesToGainWithoutBrightnessControl) {
    camera cam(1, 64, 48);
    cam->conf.brightness = 100;
    sim::v4l2_device dev = device_with_controls();
    // Removing the first control, brightness, leaves gain on 0..255: 100 * 255 / 256 = 99.
    dev.controls.erase(dev.controls.begin());
    ASSERT_GE(start(cam, dev), 0) << log;
    ASSERT_EQ(cam.next(), 0);
    EXPECT_EQ(sim::v4l2_set_controls(), (ctrl_log{{V4L2_CID_GAIN, 100 * 255 / 256}}));
    cam.close();
}

TEST_F(V4l2Source, AutoBrightnessRaisesADarkPicture) {
    camera cam(1, 64, 48);
    cam->conf.autobright = 1;
    ASSERT_GE(start(cam, device_with_controls()), 0) << log;
    // Last frame black: the regulator climbs by (128 - 0) / 5 + 1 = 26.
    ASSERT_EQ(cam.next(), 0);
    // -64 + 26 * 128 / 256 = -64 + 13 = -51.
    EXPECT_EQ(sim::v4l2_set_controls(), (ctrl_log{{V4L2_CID_BRIGHTNESS, -64 + 26 * 128 / 256}}));
    cam.close();
}

// ------------------------------------------------------- sharing, closing

struct switch_case {
    const char *name;
    bool wall_clock;
    int skip;
};

void PrintTo(const switch_case &c, std::ostream *os) {
    *os << c.name;
}

class InputSwitch : public V4l2Source, public ::testing::WithParamInterface<switch_case> {};

TEST_P(InputSwitch, DropsOnlyFramesFromBeforeTheSwitch) {
    const switch_case &c = GetParam();
    // Cameras a and b share one device on inputs 0 and 1; b's start returns a's descriptor.
    camera a(1, 64, 48), b(2, 64, 48);
    a->conf.input = 0;
    b->conf.input = 1;
    b->conf.roundrobin_skip = c.skip;
    sim::v4l2_device dev;
    dev.wall_clock_timestamps = c.wall_clock;
    ASSERT_GE(start(a, dev), 0) << log;
    ASSERT_EQ(b.start(), a->cap.video_dev);

    ASSERT_EQ(a.next(), 0);
    EXPECT_EQ(sim::v4l2_last_dequeued().input, 0);
    // One frame of input 0 waits in the queue when camera 2's turn starts.
    sim::v4l2_fill_queued(1, 1000000);
    int before = sim::v4l2_requests(VIDIOC_DQBUF);
    ASSERT_EQ(b.next(), 0);
    // Camera 2's frame must come from input 1 after the switch; with skip 1 that takes three
    // dequeues, with skip 3 five.
    EXPECT_EQ(sim::drv_input(), 1);
    EXPECT_EQ(sim::v4l2_last_dequeued().input, 1);
    // The stale frame, the first new one, skip - 1 more, then camera 2's own.
    EXPECT_EQ(sim::v4l2_requests(VIDIOC_DQBUF) - before, 2 + (c.skip - 1) + 1);

    // Back to camera 1: switched again.
    ASSERT_EQ(a.next(), 0);
    EXPECT_EQ(sim::drv_input(), 0);
    EXPECT_EQ(sim::v4l2_last_dequeued().input, 0);
    a.close();
    b.close();
}

// Both timestamp clocks are run, since a stale frame has to be told apart by its stamp either way;
// skip 3 checks the extra frames after the first new one.
INSTANTIATE_TEST_SUITE_P(Cases, InputSwitch,
                         ::testing::Values(switch_case{"monotonic_stamps", false, 1},
                                           switch_case{"wall_clock_stamps", true, 1},
                                           switch_case{"skip_three", false, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Start maps four buffers; close must stop the stream once, unmap all four, close the descriptor
// and set video_dev to -1.
TEST_F(V4l2Source, CloseReleasesBuffersAndDescriptor) {
    camera cam(1, 64, 48);
    ASSERT_GE(start(cam, sim::v4l2_device{}), 0) << log;
    EXPECT_TRUE(has(log, "Using V4L2")) << log;
    EXPECT_EQ(sim::v4l2_mappings(), 4);
    ASSERT_EQ(cam.next(), 0);
    cam.close();
    EXPECT_EQ(cam->cap.video_dev, -1);
    EXPECT_EQ(sim::v4l2_requests(VIDIOC_STREAMOFF), 1);
    EXPECT_EQ(sim::v4l2_mappings(), 0);
    EXPECT_EQ(sim::v4l2_open_descriptors(), 0);
    EXPECT_FALSE(sim::v4l2_streaming());
}

} // namespace

namespace {

// With the simulator removed, the source opens /dev/null through the real system calls and must
// refuse it as not V4L2.
TEST_F(V4l2Source, NonDeviceFileRefusedThroughTheRealSystemCalls) {
    sim::uninstall_v4l2();
    camera cam(1, 64, 48);
    cam->conf.video_device = mystrcpy(cam->conf.video_device, "/dev/null");
    capture_stderr err;
    EXPECT_EQ(cam.start(), -1);
    EXPECT_TRUE(has(err.text(), "Not a V4L2 device?")) << err.text();
    EXPECT_EQ(viddevs, nullptr);
}

} // namespace

namespace {

// Counts newline characters.
int lines_of(const std::string &text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// ---------------------------------------------------------- busy devices

TEST_F(V4l2Source, BusyDeviceSaysSoInOneLineAndIsTakenOnceFree) {
    // The V4L1 fallback is installed: a busy device must not be tried with it.
    vid_set_source(VID_SOURCE_V4L1, &v4l_source);
    camera cam(1, 64, 48);
    sim::v4l2_device dev = device_with({V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV});
    dev.controls = {{V4L2_CID_BRIGHTNESS, "Brightness"}};
    sim::install_v4l2(DEV, dev);
    // Two starts while another program holds the device each log one line and leave nothing open,
    // and the formats are never listed; once released the same camera starts and logs the driver's
    // name.
    sim::v4l2_hold_by_another_program(true);
    for (int retry = 0; retry < 2; retry++) {
        capture_stderr err;
        EXPECT_EQ(cam.start(), -1);
        std::string text = err.text();
        EXPECT_EQ(lines_of(text), 1) << text;
        EXPECT_TRUE(has(text, "Video device /dev/video0 is busy: another program is using it"))
            << text;
        EXPECT_EQ(sim::v4l2_open_descriptors(), 0);
        EXPECT_EQ(viddevs, nullptr);
    }
    EXPECT_EQ(sim::v4l2_requests(VIDIOC_ENUM_FMT), 0) << "formats listed for a busy device";

    sim::v4l2_hold_by_another_program(false);
    capture_stderr err;
    ASSERT_GE(cam.start(), 0) << err.text();
    EXPECT_TRUE(has(err.text(), "cap.driver: \"simcam\"")) << err.text();
    EXPECT_EQ(cam.next(), 0);
    cam.close();
}

// ------------------------------------------------------------ frame rate

struct rate_case {
    const char *name;
    std::vector<int> offered; // empty: the device does not let programs choose
    int framerate;
    int granted; // 0: never set
    const char *said;
};

void PrintTo(const rate_case &c, std::ostream *os) {
    *os << c.name;
}

class FrameRate : public V4l2Source, public ::testing::WithParamInterface<rate_case> {};

// The device refuses S_PARM while streaming (as uvcvideo does): a rate set
// means it was asked before the stream started.
TEST_P(FrameRate, AskedOfTheDeviceAndWhatItGrantedLogged) {
    const rate_case &c = GetParam();
    camera cam(1, 64, 48);
    // frame_limit is the rate asked of the device.
    cam->conf.frame_limit = c.framerate;
    sim::v4l2_device dev;
    dev.frame_rates = c.offered;
    ASSERT_GE(start(cam, dev), 0) << log;
    EXPECT_EQ(sim::drv_frame_rate(), c.granted);
    EXPECT_TRUE(has(log, c.said)) << log;
    EXPECT_EQ(cam.next(), 0);
    cam.close();
}

// nearest gets 30 for 25 among 5, 10 and 30; below_two asks 1, which is raised to 2; with no
// choice the device's own 5 fps is reported and no rate set.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRate,
    ::testing::Values(
        rate_case{"offered",
                  {5, 10, 15, 25, 30},
                  15,
                  15,
                  "Frame rate: asked for 15 fps, the device gives 15 fps"},
        rate_case{"nearest",
                  {5, 10, 30},
                  25,
                  30,
                  "Frame rate: asked for 25 fps, the device gives 30 fps"},
        // The camera loop never runs below 2 frames a second.
        rate_case{"below_two", {2, 5}, 1, 2, "Frame rate: asked for 2 fps, the device gives 2 fps"},
        rate_case{"not_chosen_by_programs",
                  {},
                  15,
                  0,
                  "Frame rate: the device does not let programs choose it; it gives 5 fps"}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ levels

struct levels_case {
    const char *name;
    uint32_t fourcc;
    uint32_t quantization;
    bool limited;
};

void PrintTo(const levels_case &c, std::ostream *os) {
    *os << c.name;
}

class Levels : public V4l2Source, public ::testing::WithParamInterface<levels_case> {};

// The format's quantization decides, and where the driver leaves it at its
// default, the V4L2 rule for the format: limited range for Y'CbCr, full for
// RGB, Bayer and grey. Limited frames reach the camera in full range.
TEST_P(Levels, FramesReachTheCameraInFullRange) {
    const levels_case &c = GetParam();
    const int w = 64, h = 48;
    camera cam(1, w, h);
    // c.fourcc must be one of supported_formats; the loop finds its index.
    int palette = 0;
    while (supported_formats[palette] != c.fourcc)
        palette++;
    cam->conf.v4l2_palette = static_cast<unsigned short>(palette);
    sim::v4l2_device dev = device_with({c.fourcc});
    dev.quantization = c.quantization;
    ASSERT_GE(start(cam, dev), 0) << log;
    // The log line appears exactly when the source treats the format as limited range.
    EXPECT_EQ(has(log, "carries limited-range levels (16-235)"), c.limited) << log;
    ASSERT_EQ(cam.next(), 0);
    EXPECT_EQ(cam.image,
              expected_image(c.fourcc, sim::v4l2_last_dequeued().bytes, w, h, c.limited));
    cam.close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Levels,
    ::testing::Values(
        levels_case{"yuyv_default", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_DEFAULT, true},
        levels_case{"yuyv_full", V4L2_PIX_FMT_YUYV, V4L2_QUANTIZATION_FULL_RANGE, false},
        levels_case{"nv12_default", V4L2_PIX_FMT_NV12, V4L2_QUANTIZATION_DEFAULT, true},
        levels_case{"rgb_default", V4L2_PIX_FMT_RGB24, V4L2_QUANTIZATION_DEFAULT, false},
        levels_case{"rgb_limited", V4L2_PIX_FMT_RGB24, V4L2_QUANTIZATION_LIM_RANGE, true},
        levels_case{"grey_default", V4L2_PIX_FMT_GREY, V4L2_QUANTIZATION_DEFAULT, false},
        levels_case{"grey_limited", V4L2_PIX_FMT_GREY, V4L2_QUANTIZATION_LIM_RANGE, true},
        levels_case{"bayer_default", V4L2_PIX_FMT_SGRBG8, V4L2_QUANTIZATION_DEFAULT, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Arguments are fourcc, colourspace and quantization; an explicit LIM_RANGE holds even for MJPEG
// in the JPEG colourspace.
TEST(V4l2Levels, DefaultQuantizationByFormatAndColourspace) {
    const uint32_t def = V4L2_QUANTIZATION_DEFAULT;
    EXPECT_TRUE(v4l2_limited_range(V4L2_PIX_FMT_UYVY, V4L2_COLORSPACE_SRGB, def));
    EXPECT_TRUE(v4l2_limited_range(V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_REC709, def));
    // The JPEG colourspace is full range whatever the layout.
    EXPECT_FALSE(v4l2_limited_range(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_JPEG, def));
    EXPECT_FALSE(v4l2_limited_range(V4L2_PIX_FMT_MJPEG, V4L2_COLORSPACE_SRGB, def));
    EXPECT_FALSE(v4l2_limited_range(V4L2_PIX_FMT_SBGGR8, V4L2_COLORSPACE_SRGB, def));
    EXPECT_TRUE(
        v4l2_limited_range(V4L2_PIX_FMT_MJPEG, V4L2_COLORSPACE_JPEG, V4L2_QUANTIZATION_LIM_RANGE));
}

// ------------------------------------------------- input switch, refused

class RefusedSwitch : public V4l2Source, public ::testing::WithParamInterface<bool> {};

// Many drivers refuse VIDIOC_S_INPUT with EBUSY while buffers exist: the
// device is stopped, switched and started again, and each camera gets its
// own input's frames.
TEST_F(V4l2Source, InputSwitchOnADeviceRefusingItWhileStreaming) {
    // Over three turns a and b alternate between inputs 0 and 1 on a device refusing S_INPUT while
    // buffers exist; each must get its own input's frame and nothing about S_INPUT may be logged.
    camera a(1, 64, 48), b(2, 64, 48);
    a->conf.input = 0;
    b->conf.input = 1;
    sim::v4l2_device dev;
    dev.input_busy_with_buffers = true;
    ASSERT_GE(start(a, dev), 0) << log;
    ASSERT_EQ(b.start(), a->cap.video_dev);
    int rates_asked = sim::v4l2_requests(VIDIOC_S_PARM);

    capture_stderr err;
    for (int turn = 0; turn < 3; turn++) {
        ASSERT_EQ(a.next(), 0) << err.text();
        EXPECT_EQ(sim::v4l2_last_dequeued().input, 0) << "turn " << turn;
        ASSERT_EQ(b.next(), 0) << err.text();
        EXPECT_EQ(sim::v4l2_last_dequeued().input, 1) << "turn " << turn;
    }
    EXPECT_FALSE(has(err.text(), "VIDIOC_S_INPUT")) << err.text();
    EXPECT_FALSE(has(err.text(), "Cannot switch")) << err.text();
    // Each start of the stream asks for the frame rate again.
    EXPECT_GE(sim::v4l2_requests(VIDIOC_S_PARM) - rates_asked, 5);
    a.close();
    b.close();
}

// A switch that fails all the same: that camera gets no frame at all (never
// the other input's picture), says so once, and the other camera goes on.
TEST_P(RefusedSwitch, CameraWhoseInputCannotBeSelectedGetsNoFrames) {
    camera a(1, 64, 48), b(2, 64, 48);
    a->conf.input = 0;
    b->conf.input = 5; // no such input
    sim::v4l2_device dev;
    dev.input_busy_with_buffers = GetParam();
    ASSERT_GE(start(a, dev), 0) << log;
    ASSERT_EQ(b.start(), a->cap.video_dev);

    capture_stderr err;
    for (int turn = 0; turn < 3; turn++) {
        ASSERT_EQ(a.next(), 0) << err.text();
        EXPECT_EQ(sim::v4l2_last_dequeued().input, 0);
        // b's image is filled with 0x5A before each try so any frame from input 0 written into it
        // would show.
        std::fill(b.image.begin(), b.image.end(), 0x5A);
        EXPECT_GT(b.next(), 0) << "turn " << turn;
        EXPECT_EQ(b.image, bytes(b.image.size(), 0x5A)) << "another input's picture delivered";
    }
    std::string text = err.text();
    const std::string said = "Cannot switch video device /dev/video0 to input 5";
    EXPECT_TRUE(has(text, said)) << text;
    // find equals rfind only when the message occurs once.
    EXPECT_EQ(text.find(said), text.rfind(said)) << "said more than once\n" << text;
    a.close();
    b.close();
}

// Names the case by whether the device refuses S_INPUT while streaming.
INSTANTIATE_TEST_SUITE_P(Devices, RefusedSwitch, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "refusing_while_streaming" : "switching_while_streaming");
});

} // namespace
