// The real binary watching vivid, one VM boot for the whole suite: a still
// picture makes no event, a moving one makes an event with pictures and a
// movie ffprobe reads, the stream serves frames, and the camera survives an
// unplug; a device that stops delivering frames is reported lost after 30
// seconds and closed after 120, and recovers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hw/vivid_vm.hpp"
#include "support/movie_probe.hpp"

namespace {

using hw::rgb_picture;
using hw::vm_run;

constexpr int kStreamPort = 8081;
constexpr int kControlPort = 8080;

// Event commands append the guest's uptime to NAME.events, so their times
// compare with the script's marks.
std::string event_commands(const vm_run &vm, const std::string &name) {
    std::string cmd = "sh -c 'read up _ < /proc/uptime; echo $up ";
    std::string file = vm.path(name + ".events");
    return "on_event_start " + cmd + "start >> " + file + "'\n" + "on_event_end " + cmd +
           "end >> " + file + "'\n" + "on_camera_lost " + cmd + "lost >> " + file + "'\n";
}

std::string detection_run(const vm_run &vm) {
    vm.write_file("det.conf",
                  "videodevice /dev/video0\nv4l2_palette 6\nwidth 640\nheight 480\nframerate 5\n"
                  "text_right\ngap 3\nffmpeg_cap_new on\ntarget_dir " +
                      vm.path("det") +
                      "\nsnapshot_filename snapshots/%H%M%S\n"
                      "webcam_port " +
                      std::to_string(kStreamPort) + "\nwebcam_maxrate 5\ncontrol_port " +
                      std::to_string(kControlPort) + "\ncontrol_html_output off\n" +
                      event_commands(vm, "det"));
    std::string ctl = "http://127.0.0.1:" + std::to_string(kControlPort);
    // 100% colour bars: neighbouring bars of the 75% ones differ by less
    // than the default noise level, so their movement would go unseen.
    return "ctl -c osd_text_mode=2 -c test_pattern=1 -c horizontal_movement=3\n"
           "start_daemon det\n"
           "wait_log det 'Started stream webcam server' 30\n"
           // Well past the frames detection skips after the start.
           "sleep 12\n"
           "mark move\n"
           "ctl -c horizontal_movement=5\n"
           "wait_file det.events 20\n"
           "sleep 5\n"
           "grab http://127.0.0.1:" +
           std::to_string(kStreamPort) +
           "/ det.stream 3\n"
           "mark still\n"
           "ctl -c horizontal_movement=3\n"
           "n=0; while ! grep -q end det.events && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); "
           "done\n"
           "get '" +
           ctl + "/0/config/get?query=gap' det.gap\n" +
           // Unplug: the daemon closes the device, vivid works again once
           // nothing holds it, and the daemon reopens it on its next retry.
           // White from then on tells new frames from the repeated last one.
           "mark unplug\n"
           "ctl -c disconnect=1\n"
           "wait_log det 'Closing video device' 10\n"
           "ctl -c test_pattern=6\n"
           "mark white\n"
           "wait_log det 'Retrying until successful connection with camera' 15\n"
           "sleep 3\n"
           "get " +
           ctl +
           "/0/action/snapshot det.snap\n"
           "wait_file 'det/snapshots/*.jpg' 10\n"
           "stop_daemon det\n";
}

// A device that stops delivering (vivid drops every buffer) and then
// delivers again.
std::string stall_run(const vm_run &vm) {
    vm.write_file("stall.conf",
                  "videodevice /dev/video0\nv4l2_palette 6\nwidth 640\nheight 480\nframerate 5\n"
                  "text_right\ntarget_dir " +
                      vm.path("stall") + "\n" + event_commands(vm, "stall"));
    return "ctl -c test_pattern=0\n"
           "start_daemon stall\n"
           "wait_log stall 'Using V4L2' 30\n"
           "sleep 4\n"
           "mark stall\n"
           "ctl -c percentage_of_dropped_buffers=100\n"
           // Give up on the closing when the loss was not even reported.
           "if wait_log stall 'Video signal lost' 45; then\n"
           "    wait_log stall 'Video signal still lost' 105\n"
           "fi\n"
           "mark unstall\n"
           "ctl -c percentage_of_dropped_buffers=0\n"
           "wait_log stall 'Video signal re-acquired' 25\n"
           "sleep 1\n"
           "stop_daemon stall\n";
}

class VividDetection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        vm = std::make_unique<vm_run>("detection");
        std::string script = detection_run(*vm) + stall_run(*vm);
        status = vm->run(script, hw::vm_options{});
    }
    static void TearDownTestSuite() { vm.reset(); }

    void SetUp() override { ASSERT_EQ(status, 0) << "the VM run failed:\n" << vm->output(); }

    static std::string log_of(const std::string &daemon) { return vm->read_file(daemon + ".log"); }

    // Times of a daemon's event commands, "start", "end" or "lost".
    static std::vector<double> events(const std::string &daemon, const std::string &kind) {
        std::vector<double> out;
        for (const auto &l : vm->stamped(daemon + ".events"))
            if (l.text == kind) out.push_back(l.t);
        return out;
    }

    static inline std::unique_ptr<vm_run> vm;
    static inline int status = -1;
};

TEST_F(VividDetection, StillPictureNoEventMovingPictureAnEvent) {
    double move = vm->mark_time("move"), still = vm->mark_time("still");
    ASSERT_GT(move, 0) << vm->read_file("marks.txt");
    ASSERT_GT(still, move);
    std::vector<double> starts = events("det", "start");
    ASSERT_FALSE(starts.empty()) << log_of("det");
    // Nothing while the picture stood still, an event soon after it moved.
    EXPECT_GT(starts.front(), move);
    EXPECT_LT(starts.front(), move + 10);
    std::vector<double> ends = events("det", "end");
    ASSERT_FALSE(ends.empty()) << "the event never ended\n" << log_of("det");
    EXPECT_GT(ends.front(), still);
    // Pictures of the event, none before it.
    int saved = 0;
    for (const auto &l : vm->log_lines("det")) {
        if (l.text.find("File of type 1 saved to") == std::string::npos) continue;
        EXPECT_GT(l.t, move) << l.text;
        saved++;
    }
    EXPECT_GE(saved, 3);
    std::vector<std::string> jpgs = vm->files("det", ".jpg");
    ASSERT_FALSE(jpgs.empty());
    rgb_picture pic;
    EXPECT_TRUE(hw::read_jpeg(vm->path(jpgs.front()), &pic)) << jpgs.front();
    EXPECT_EQ(pic.width, 640);
    EXPECT_EQ(pic.height, 480);
}

TEST_F(VividDetection, EventMovieIsReadable) {
    // The moving picture's event, then perhaps one for the change the
    // unplug brings; every movie must decode.
    std::vector<std::string> movies = vm->files("det", ".avi");
    ASSERT_GE(movies.size(), 1u) << log_of("det");
    auto info = movie_test::probe(vm->path(movies.front()));
    EXPECT_EQ(info["width"], "640") << info["error"];
    EXPECT_EQ(info["height"], "480");
    EXPECT_GE(atoi(info["nb_read_frames"].c_str()), 10) << info["error"];
    for (const auto &m : movies)
        EXPECT_EQ(movie_test::decode_errors(vm->path(m)), "") << m;
}

TEST_F(VividDetection, StreamAndControlServerAnswer) {
    auto pics = hw::stream_pictures(vm->path("det.stream"));
    EXPECT_GE(pics.size(), 2u);
    for (const auto &p : pics) {
        rgb_picture pic;
        EXPECT_TRUE(hw::decode_jpeg(p, &pic));
        EXPECT_EQ(pic.width, 640);
    }
    EXPECT_EQ(vm->read_file("det.gap"), "gap = 3\nDone\n");
}

TEST_F(VividDetection, UnplugClosesTheDeviceAndTheCameraComesBack) {
    double unplug = vm->mark_time("unplug"), white = vm->mark_time("white");
    ASSERT_GT(unplug, 0) << vm->read_file("marks.txt");
    double closed = vm->log_time("det", "Video device fatal error - Closing video device", unplug);
    ASSERT_GT(closed, 0) << log_of("det");
    EXPECT_LT(closed, unplug + 5);
    // Retried on the next multiple of ten seconds, and opened again.
    double retry = vm->log_time("det", "Retrying until successful connection with camera", closed);
    ASSERT_GT(retry, 0) << log_of("det");
    EXPECT_LT(retry, closed + 12);
    EXPECT_GT(vm->log_time("det", "Using V4L2", retry), 0) << log_of("det");
    // The snapshot after that shows the white picture the device makes now,
    // not the last frame from before the unplug.
    ASSERT_GT(white, 0);
    std::vector<std::string> snaps = vm->files("det/snapshots", ".jpg");
    ASSERT_EQ(snaps.size(), 1u) << log_of("det");
    rgb_picture pic;
    ASSERT_TRUE(hw::read_jpeg(vm->path(snaps.front()), &pic));
    EXPECT_GT(hw::mean_luma(pic), 200);
    EXPECT_EQ(vm->daemon_status("det"), 0) << log_of("det");
    EXPECT_EQ(log_of("det").find("ERROR: AddressSanitizer"), std::string::npos);
}

// Fault 1: each capture waits up to a second for a frame while the rule
// counts missing frames as if they came at the frame rate, so a stalled
// camera at framerate 5 is reported lost after 150 seconds, not 30.
TEST_F(VividDetection, Fault1StalledCameraLostAfter30sClosedAfter120s) {
    double stall = vm->mark_time("stall"), unstall = vm->mark_time("unstall");
    ASSERT_GT(stall, 0) << vm->read_file("marks.txt");
    double lost = vm->log_time("stall", "Video signal lost - Adding grey image", stall);
    ASSERT_GT(lost, 0) << "not reported lost within 45 s\n" << log_of("stall");
    EXPECT_NEAR(lost - stall, 30, 4);
    std::vector<double> lost_cmds = events("stall", "lost");
    ASSERT_EQ(lost_cmds.size(), 1u);
    EXPECT_NEAR(lost_cmds.front(), lost, 2);
    double closed =
        vm->log_time("stall", "Video signal still lost - Trying to close video device", stall);
    ASSERT_GT(closed, 0) << log_of("stall");
    EXPECT_NEAR(closed - stall, 120, 5);
    double back = vm->log_time("stall", "Video signal re-acquired", unstall);
    ASSERT_GT(back, 0) << log_of("stall");
    EXPECT_LT(back, unstall + 15);
    EXPECT_EQ(vm->daemon_status("stall"), 0) << log_of("stall");
}

} // namespace
