// The real binary capturing from vivid, one VM boot for the whole suite:
// every palette the daemon negotiates, with vivid's 75% colour bars checked
// in the JPEG and PPM pictures and in the live stream, and the control server
// that switches the picture format; exact colour values (fault 3), the frame
// rate set on the device (5), the multi-planar device (6), two cameras on two
// inputs of one device (2), a device busy with another program (4), and the
// palettes after the first nine of the negotiation (7).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hw/vivid_vm.hpp"

namespace {

using hw::rgb_picture;
using hw::vm_run;

// The design's palette table as vivid offers it (it has no S910, MJPG or
// JPEG): v4l2_palette index and fourcc.
struct palette {
    int index;
    const char *fourcc;
    bool grey = false;
};
const palette design_palettes[] = {{1, "BA81"}, {4, "RGB3"}, {5, "UYVY"},
                                   {6, "YUYV"}, {7, "422P"}, {8, "YU12"}};
// Formats webcams and capture chips deliver that the table lacks, expected
// after its existing entries in some order.
const palette new_palettes[] = {{9, "?"}, {10, "?"}, {11, "?"}, {12, "?"}, {13, "?"}, {14, "?"}};
const char *const new_fourccs[] = {"GREY", "NV12", "YV12", "GBRG", "GRBG", "RGGB"};

constexpr int kControlPort = 8080;
constexpr int kStreamPort = 8081;

std::string common_options() {
    return "width 640\nheight 480\nframerate 5\n"
           // No text of our own in the pictures.
           "text_right\nsnapshot_filename %Y%m%d%H%M%S\n"
           "webcam_maxrate 5\ncontrol_html_output off\n";
}

// A run per palette: a JPEG snapshot asked for over the control server, a
// few seconds of the stream, then PPM switched on over the control server
// and a second snapshot.
std::string palette_run(const vm_run &vm, int index) {
    std::string name = "pal" + std::to_string(index);
    vm.write_file(name + ".conf", "videodevice /dev/video0\nv4l2_palette " + std::to_string(index) +
                                      "\n" + common_options() + "target_dir " + vm.path(name) +
                                      "\nwebcam_port " + std::to_string(kStreamPort) +
                                      "\ncontrol_port " + std::to_string(kControlPort) + "\n");
    std::string ctl = "http://127.0.0.1:" + std::to_string(kControlPort);
    return "start_daemon " + name + "\n" + "wait_log " + name +
           " 'Started stream webcam server' 30\n" + "get " + ctl + "/0/action/snapshot " + name +
           ".snap1\n" + "wait_file '" + name + "/*.jpg' 20\n" +
           "grab http://127.0.0.1:" + std::to_string(kStreamPort) + "/ " + name + ".stream 4\n" +
           "get '" + ctl + "/0/config/set?ppm=on' " + name + ".set\n" + "get '" + ctl +
           "/0/config/get?query=ppm' " + name + ".get\n" + "get " + ctl + "/0/action/snapshot " +
           name + ".snap2\n" + "wait_file '" + name + "/*.ppm' 20\n" + "stop_daemon " + name + "\n";
}

// Faults 2, 4, 5 and 6 each get a run of their own.
std::string frame_rate_run(const vm_run &vm) {
    vm.write_file("rate.conf", "videodevice /dev/video0\nv4l2_palette 6\n" + common_options() +
                                   "framerate 10\nsnapshot_interval 1\ntarget_dir " +
                                   vm.path("rate") + "\n");
    // The device starts at another rate, so only the daemon can have set 10.
    return "ctl --set-parm=5 > /dev/null\n"
           "start_daemon rate\n"
           "wait_file 'rate/*.jpg' 30\n"
           "ctl --get-parm > rate.parm\n"
           "stop_daemon rate\n";
}

std::string multiplanar_run(const vm_run &vm) {
    vm.write_file("mp.conf", "videodevice /dev/video1\nv4l2_palette 6\n" + common_options() +
                                 "snapshot_interval 1\ntarget_dir " + vm.path("mp") + "\n");
    // Without a device the camera still writes (grey) snapshots: wait for
    // the device to be taken into use instead.
    return "start_daemon mp\n"
           "wait_log mp 'Using V4L2' 30\n"
           "sleep 3\n"
           "stop_daemon mp\n";
}

// vivid keeps a brightness per input and restores it when the input is
// selected: input 1 is made brighter than input 0, so each camera's picture
// tells which input it came from. The cameras leave brightness alone.
std::string round_robin_run(const vm_run &vm) {
    vm.write_file("rr.conf", common_options() + "v4l2_palette 6\nsnapshot_interval 1\n" +
                                 "thread " + vm.path("rr1.conf") + "\nthread " +
                                 vm.path("rr2.conf") + "\n");
    for (int cam = 1; cam <= 2; cam++)
        vm.write_file("rr" + std::to_string(cam) + ".conf",
                      "videodevice /dev/video0\ninput " + std::to_string(cam - 1) +
                          "\ntarget_dir " + vm.path("rr/cam" + std::to_string(cam)) + "\n");
    return "ctl -i 1 > /dev/null; ctl -c brightness=316; ctl -i 0 > /dev/null; ctl -c "
           "brightness=128\n"
           "start_daemon rr\n"
           "wait_file 'rr/cam1/*.jpg' 30; wait_file 'rr/cam2/*.jpg' 30\n"
           "sleep 6\n"
           "stop_daemon rr\n"
           "ctl -i 1 > /dev/null; ctl -c brightness=256; ctl -i 0 > /dev/null\n";
}

// Another program streams from the device while the daemon keeps retrying;
// then it lets go.
std::string busy_run(const vm_run &vm) {
    vm.write_file("busy.conf", "videodevice /dev/video0\nv4l2_palette 6\n" + common_options() +
                                   "snapshot_interval 1\ntarget_dir " + vm.path("busy") + "\n");
    return "ctl --set-fmt-video=width=640,height=480,pixelformat=YUYV\n"
           // v4l2-ctl itself in the background, so that $! is its pid.
           "v4l2-ctl -d /dev/video0 --stream-mmap --stream-to=/dev/null > /dev/null 2>&1 &\n"
           "holder=$!\n"
           "sleep 2\n"
           "start_daemon busy\n"
           "sleep 25\n"
           "mark release\n"
           "kill $holder; wait $holder\n"
           // The next retry opens it; then a snapshot or two of real frames.
           "wait_log busy 'Using V4L2' 30\n"
           "sleep 3\n"
           "stop_daemon busy\n";
}

class VividCapture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        vm = std::make_unique<vm_run>("capture");
        // Two vivid devices: /dev/video0, single-planar with two webcam
        // inputs, and /dev/video1, a multi-planar webcam.
        hw::vm_options opt;
        opt.vivid_opts = "n_devs=2 node_types=0x1,0x1 num_inputs=2,1 input_types=0x0,0x0 "
                         "multiplanar=1,2";
        // A still picture: no text overlay, no movement.
        std::string script = "ctl -c osd_text_mode=2 -c test_pattern=0 -c horizontal_movement=3\n"
                             "DEV=/dev/video1 ctl -c osd_text_mode=2 -c test_pattern=0\n";
        for (const palette &p : design_palettes)
            script += palette_run(*vm, p.index);
        for (const palette &p : new_palettes)
            script += palette_run(*vm, p.index);
        script += frame_rate_run(*vm);
        script += multiplanar_run(*vm);
        script += round_robin_run(*vm);
        script += busy_run(*vm);
        status = vm->run(script, opt);
    }
    static void TearDownTestSuite() { vm.reset(); }

    void SetUp() override { ASSERT_EQ(status, 0) << "the VM run failed:\n" << vm->output(); }

    static std::string log_of(const std::string &daemon) { return vm->read_file(daemon + ".log"); }

    static inline std::unique_ptr<vm_run> vm;
    static inline int status = -1;
};

// The measured bars, one line each, for failure messages.
std::string bar_table(const hw::bar_means &m) {
    std::string t;
    char line[96];
    for (int b = 0; b < 8; b++) {
        snprintf(line, sizeof(line), "  %-8s %6.1f %6.1f %6.1f\n", hw::bar_names[b], m.c[b][0],
                 m.c[b][1], m.c[b][2]);
        t += line;
    }
    return t;
}

// The channels of each bar clearly on or off as the bar's colour has them;
// this holds whether the range is right or washed out, and catches swapped
// channels, swapped chroma planes, a shifted picture and a wrong palette.
void expect_bar_colours(const rgb_picture &p, const std::string &what) {
    ASSERT_EQ(p.width, 640) << what;
    ASSERT_EQ(p.height, 480) << what;
    hw::bar_means m = hw::colour_bars(p);
    bool ok = true;
    for (int b = 0; b < 8; b++)
        for (int c = 0; c < 3; c++)
            ok = ok && (hw::bar_rgb75[b][c] ? m.c[b][c] > 140 : m.c[b][c] < 60);
    EXPECT_TRUE(ok) << what << ": bars (R G B) not the colours of vivid's bars\n" << bar_table(m);
}

// Grey pictures: eight bars from light to dark, no colour.
void expect_grey_bars(const rgb_picture &p, const std::string &what) {
    ASSERT_EQ(p.width, 640) << what;
    ASSERT_EQ(p.height, 480) << what;
    hw::bar_means m = hw::colour_bars(p);
    bool ok = true;
    for (int b = 0; b < 8; b++) {
        ok = ok && std::fabs(m.c[b][0] - m.c[b][1]) <= 4 && std::fabs(m.c[b][2] - m.c[b][1]) <= 4;
        ok = ok && (b == 0 || m.c[b][1] < m.c[b - 1][1] - 5);
    }
    EXPECT_TRUE(ok) << what << ": not grey bars from light to dark\n" << bar_table(m);
}

// The values themselves: full-range RGB as the device made it, within a few
// levels (JPEG compression and 4:2:0 chroma cost a little even in the middle
// of a bar). Grey carries vivid's luma of each bar (Rec. 709 weights).
constexpr double kLevels = 6;

void expect_bar_values(const rgb_picture &p, bool grey, const std::string &what) {
    ASSERT_EQ(p.width, 640) << what;
    hw::bar_means m = hw::colour_bars(p);
    bool ok = true;
    for (int b = 0; b < 8; b++) {
        const int *want = hw::bar_rgb75[b];
        double luma = 0.2126 * want[0] + 0.7152 * want[1] + 0.0722 * want[2];
        for (int c = 0; c < 3; c++)
            ok = ok && std::fabs(m.c[b][c] - (grey ? luma : want[c])) <= kLevels;
    }
    EXPECT_TRUE(ok) << what << ": bars (R G B) more than " << kLevels << " levels from "
                    << (grey ? "vivid's luma" : "191 / 0") << "\n"
                    << bar_table(m);
}

struct palette_result {
    std::string fourcc; // from the daemon's "Using palette" line
    rgb_picture jpeg, ppm, stream;
    bool have_jpeg = false, have_ppm = false, have_stream = false;
    int stream_pictures = 0;
};

palette_result results_of(const vm_run &vm, int index) {
    palette_result r;
    std::string name = "pal" + std::to_string(index);
    std::smatch m;
    std::string log = vm.read_file(name + ".log");
    static const std::regex using_palette("Using palette (....) \\(");
    if (std::regex_search(log, m, using_palette)) r.fourcc = m[1];
    std::vector<std::string> jpgs = vm.files(name, ".jpg");
    std::vector<std::string> ppms = vm.files(name, ".ppm");
    if (!jpgs.empty()) r.have_jpeg = hw::read_jpeg(vm.path(jpgs.front()), &r.jpeg);
    if (!ppms.empty()) r.have_ppm = hw::read_ppm(vm.path(ppms.front()), &r.ppm);
    auto pics = hw::stream_pictures(vm.path(name + ".stream"));
    r.stream_pictures = static_cast<int>(pics.size());
    if (!pics.empty()) r.have_stream = hw::decode_jpeg(pics.back(), &r.stream);
    return r;
}

TEST_F(VividCapture, EveryPaletteGivesTheColourBarsInPicturesAndStream) {
    for (const palette &p : design_palettes) {
        SCOPED_TRACE(p.fourcc);
        std::string name = "pal" + std::to_string(p.index);
        palette_result r = results_of(*vm, p.index);
        EXPECT_EQ(r.fourcc, p.fourcc) << log_of(name);
        ASSERT_TRUE(r.have_jpeg) << log_of(name);
        ASSERT_TRUE(r.have_ppm) << log_of(name);
        ASSERT_TRUE(r.have_stream) << "stream pictures: " << r.stream_pictures;
        // Five a second were allowed for four seconds; a loaded emulator may
        // fall behind, but a stream is more than one picture.
        EXPECT_GE(r.stream_pictures, 2);
        expect_bar_colours(r.jpeg, "JPEG");
        expect_bar_colours(r.ppm, "PPM");
        expect_bar_colours(r.stream, "stream");
        EXPECT_EQ(vm->daemon_status(name), 0) << log_of(name);
        EXPECT_EQ(log_of(name).find("ERROR: AddressSanitizer"), std::string::npos);
        EXPECT_EQ(log_of(name).find("runtime error:"), std::string::npos);
    }
}

TEST_F(VividCapture, ControlServerSwitchesToPpm) {
    for (const palette &p : design_palettes) {
        std::string name = "pal" + std::to_string(p.index);
        EXPECT_EQ(vm->read_file(name + ".snap1"), "snapshot for thread 0\nDone\n");
        EXPECT_EQ(vm->read_file(name + ".get"), "ppm = on\nDone\n");
        EXPECT_EQ(vm->files(name, ".jpg").size(), 1u) << "one snapshot before the switch";
        EXPECT_EQ(vm->files(name, ".ppm").size(), 1u) << "one snapshot after it";
    }
}

// Fault 3: limited-range YCbCr used to reach the JPEG writer as if it were
// full range (black 16, white 179), while the RGB and Bayer paths made
// full-range luma that the PPM writer then stretched.
TEST_F(VividCapture, Fault3ColourValuesAreTheDevicesOnEveryPath) {
    std::vector<palette> all(std::begin(design_palettes), std::end(design_palettes));
    all.insert(all.end(), std::begin(new_palettes), std::end(new_palettes));
    for (const palette &p : all) {
        palette_result r = results_of(*vm, p.index);
        bool grey = r.fourcc == "GREY";
        ASSERT_TRUE(r.have_jpeg && r.have_ppm && r.have_stream) << r.fourcc;
        expect_bar_values(r.jpeg, grey, r.fourcc + " JPEG");
        expect_bar_values(r.ppm, grey, r.fourcc + " PPM");
        expect_bar_values(r.stream, grey, r.fourcc + " stream");
    }
}

// Fault 7: GREY, NV12, YV12 and the three other Bayer orders, negotiated
// after the existing entries of the table.
TEST_F(VividCapture, Fault7NewPalettesGiveTheColourBars) {
    std::vector<std::string> seen;
    for (const palette &p : new_palettes) {
        std::string name = "pal" + std::to_string(p.index);
        palette_result r = results_of(*vm, p.index);
        SCOPED_TRACE(name + " " + r.fourcc);
        seen.push_back(r.fourcc);
        ASSERT_TRUE(r.have_jpeg && r.have_ppm && r.have_stream) << log_of(name);
        if (r.fourcc == "GREY") {
            expect_grey_bars(r.jpeg, "JPEG");
            expect_grey_bars(r.ppm, "PPM");
            expect_grey_bars(r.stream, "stream");
        } else {
            expect_bar_colours(r.jpeg, "JPEG");
            expect_bar_colours(r.ppm, "PPM");
            expect_bar_colours(r.stream, "stream");
        }
        EXPECT_EQ(vm->daemon_status(name), 0) << log_of(name);
    }
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want(std::begin(new_fourccs), std::end(new_fourccs));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
}

// Fault 5: the daemon never sets the device's frame rate (VIDIOC_S_PARM).
TEST_F(VividCapture, Fault5FrameRateIsSetAndLogged) {
    std::string parm = vm->read_file("rate.parm");
    EXPECT_NE(parm.find("Frames per second: 10.000"), std::string::npos) << parm;
    // Some line tells what the device granted.
    static const std::regex granted("(frame ?rate|fps|frames per second)[^\\n]*\\b10\\b",
                                    std::regex::icase);
    EXPECT_TRUE(std::regex_search(log_of("rate"), granted)) << log_of("rate");
    EXPECT_EQ(vm->daemon_status("rate"), 0);
}

// Fault 6: a device with only the multi-planar interface is refused.
TEST_F(VividCapture, Fault6MultiplanarDeviceCaptures) {
    std::vector<std::string> jpgs = vm->files("mp", ".jpg");
    ASSERT_FALSE(jpgs.empty()) << log_of("mp");
    rgb_picture pic;
    ASSERT_TRUE(hw::read_jpeg(vm->path(jpgs.back()), &pic));
    expect_bar_colours(pic, "multi-planar snapshot");
    EXPECT_EQ(vm->daemon_status("mp"), 0) << log_of("mp");
}

// Fault 2: switching inputs while streaming fails with EBUSY, and camera 2
// records camera 1's picture as its own.
TEST_F(VividCapture, Fault2RoundRobinGivesEachCameraItsInput) {
    std::vector<std::string> cam1 = vm->files("rr/cam1", ".jpg");
    std::vector<std::string> cam2 = vm->files("rr/cam2", ".jpg");
    ASSERT_GE(cam1.size(), 3u) << log_of("rr");
    ASSERT_GE(cam2.size(), 3u) << log_of("rr");
    // Input 1 was made 60 levels brighter than input 0: every picture of
    // camera 2 must be clearly brighter than every picture of camera 1.
    auto lumas = [&](const std::vector<std::string> &files, std::string *text) {
        std::vector<double> out;
        for (const auto &f : files) {
            rgb_picture p;
            if (!hw::read_jpeg(vm->path(f), &p)) {
                ADD_FAILURE() << "not a JPEG: " << f;
                continue;
            }
            out.push_back(hw::mean_luma(p));
            *text += " " + std::to_string(static_cast<int>(out.back()));
        }
        return out;
    };
    std::string text1, text2;
    std::vector<double> l1 = lumas(cam1, &text1), l2 = lumas(cam2, &text2);
    ASSERT_FALSE(l1.empty() || l2.empty());
    EXPECT_GT(*std::min_element(l2.begin(), l2.end()), *std::max_element(l1.begin(), l1.end()) + 30)
        << "mean luma of camera 1's pictures:" << text1 << "\nand of camera 2's:" << text2 << "\n"
        << log_of("rr");
    EXPECT_EQ(vm->daemon_status("rr"), 0) << log_of("rr");
}

// Fault 4: a device another program holds gives some 95 lines every retry
// and none says it is busy.
TEST_F(VividCapture, Fault4BusyDeviceGivesOneClearLinePerRetry) {
    double release = vm->mark_time("release");
    ASSERT_GT(release, 0);
    std::vector<hw::stamped_line> lines = vm->log_lines("busy");
    // Lines from each retry up to the next one (or the release).
    std::vector<std::vector<std::string>> retries;
    for (const auto &l : lines) {
        if (l.t > release) break;
        if (l.text.find("Retrying until successful connection with camera") != std::string::npos)
            retries.emplace_back();
        // The snapshots of the camera's grey "lost" picture go on meanwhile;
        // they are not the retry's.
        else if (!retries.empty() && l.text.find("File of type") == std::string::npos)
            retries.back().push_back(l.text);
    }
    ASSERT_GE(retries.size(), 2u) << log_of("busy");
    for (const auto &r : retries) {
        std::string text;
        for (const auto &s : r)
            text += s + "\n";
        EXPECT_LE(r.size(), 2u) << text;
        // A line that names the device and says it is busy (the system's
        // error text after some failed request is not enough).
        bool said = false;
        for (const auto &line : r) {
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            said = said || (lower.find("busy") != std::string::npos &&
                            lower.find("/dev/video0") != std::string::npos);
        }
        EXPECT_TRUE(said) << text;
    }
    // Once the other program lets go, the next retry takes the device and
    // the camera captures the colour bars.
    double opened = vm->log_time("busy", "Using V4L2", release);
    ASSERT_GT(opened, 0) << log_of("busy");
    EXPECT_LT(opened, release + 12);
    std::vector<std::string> jpgs = vm->files("busy", ".jpg");
    ASSERT_FALSE(jpgs.empty());
    rgb_picture pic;
    ASSERT_TRUE(hw::read_jpeg(vm->path(jpgs.back()), &pic));
    expect_bar_colours(pic, "snapshot after the release");
    EXPECT_EQ(vm->daemon_status("busy"), 0);
}

} // namespace
