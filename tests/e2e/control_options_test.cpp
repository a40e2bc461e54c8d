// The real binary with two cameras watching moving squares while options
// change through the control server: every value takes effect in the cameras
// it was set for and in no other, a refused value changes nothing, and the
// daemon goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::file_camera;

// One line a camera's on_dovidi_detected command wrote: the shell's pid
// (fork order), the camera number (%t) and the threshold in effect (%o).
struct dovidi_line {
    long pid = 0;
    int camera = 0;
    int threshold = 0;
};

class TwoCameras : public ::testing::Test {
  protected:
    void SetUp() override {
        port = webhttpd_test::free_port();
        ASSERT_GT(port, 0);
        for (int i = 0; i < 2; i++) {
            // File camera URLs allow letters, digits and "/_." in the path.
            char tmpl[] = "/tmp/tavrik_two_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            camdir[i] = tmpl;
            cam[i] = std::make_unique<file_camera>(camdir[i] + "/cam.jpg");
        }
        cmds = proc.path("commands.txt");
        // Common options first: lines after a thread line would reach only
        // the cameras named before them.
        proc.write_file("tavrik.conf",
                        "control_port " + std::to_string(port) +
                            "\ncontrol_html_output off\nframerate 2\nminimum_frame_time 1\n"
                            "text_right\nquiet on\ngap 2\n"
                            "on_dovidi_detected echo $$ %t %o >> " +
                            cmds + "\nthread " + proc.path("cam1.conf") + "\nthread " +
                            proc.path("cam2.conf") + "\n");
        for (int i = 0; i < 2; i++)
            proc.write_file("cam" + std::to_string(i + 1) + ".conf",
                            "netcam_url file://" + camdir[i] + "/cam.jpg\ntarget_dir " +
                                out(i + 1) + "\n");
    }

    void TearDown() override {
        for (auto &c : cam)
            c.reset();
        proc.stop(20);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
        for (const auto &d : camdir)
            e2e::run_command("rm -rf '" + d + "'");
    }

    std::string out(int camera) const { return proc.path("out" + std::to_string(camera)); }

    // The body of the reply to a GET of path.
    std::string get(const std::string &path) { return webhttpd_test::get_body(port, path); }

    std::vector<dovidi_line> lines() const {
        std::vector<dovidi_line> all;
        for (const std::string &l : e2e::split_lines(e2e::read_text(cmds))) {
            std::vector<std::string> w = e2e::split_words(l);
            if (w.size() != 3) continue;
            all.push_back({atol(w[0].c_str()), atoi(w[1].c_str()), atoi(w[2].c_str())});
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const dovidi_line &a, const dovidi_line &b) { return a.pid < b.pid; });
        return all;
    }

    // Waits until camera has reported `count` dovidi frames with threshold
    // since line `from` (a count of lines seen before); true when it did.
    bool wait_for_threshold(int camera, int threshold, size_t from, int count = 2) {
        for (double t = 0; t < 40; t += 0.2) {
            std::vector<dovidi_line> all = lines();
            int seen = 0;
            for (size_t i = from; i < all.size(); i++)
                seen += all[i].camera == camera && all[i].threshold == threshold;
            if (seen >= count) return true;
            sleep_seconds(0.2);
        }
        return false;
    }

    // Thresholds camera reported in lines [from, end).
    std::vector<int> thresholds(int camera, size_t from) const {
        std::vector<int> seen;
        std::vector<dovidi_line> all = lines();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].camera == camera) seen.push_back(all[i].threshold);
        return seen;
    }

    tavrik_process proc;
    int port = -1;
    std::string camdir[2];
    std::unique_ptr<file_camera> cam[2];
    std::string cmds;
};

TEST_F(TwoCameras, OptionsSetThroughTheControlServerTakeEffectWhereTheyWereSet) {
    for (auto &c : cam)
        c->start(scene_frame{});
    ASSERT_TRUE(proc.start({"-n", "-d", "6", "-c", proc.path("tavrik.conf")}));
    ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 20));
    ASSERT_TRUE(proc.wait_for_log("] Thread 2 started", 20));
    ASSERT_TRUE(::wait_listening(port, 20));
    for (auto &c : cam)
        c->moving(60);

    // Both cameras detect with the threshold of the files.
    ASSERT_TRUE(wait_for_threshold(1, 1500, 0));
    ASSERT_TRUE(wait_for_threshold(2, 1500, 0));

    // Camera 1 only.
    size_t mark = lines().size();
    EXPECT_EQ(get("/1/config/set?threshold=1400"), "threshold = 1400\nDone\n");
    ASSERT_TRUE(wait_for_threshold(1, 1400, mark));
    size_t after1 = lines().size();
    ASSERT_TRUE(wait_for_threshold(2, 1500, after1));
    for (int t : thresholds(2, mark))
        EXPECT_EQ(t, 1500);
    EXPECT_EQ(get("/2/config/get?query=threshold"), "threshold = 1500\nDone\n");

    // Thread 0: every camera.
    mark = lines().size();
    EXPECT_EQ(get("/0/config/set?threshold=1300"), "threshold = 1300\nDone\n");
    ASSERT_TRUE(wait_for_threshold(1, 1300, mark));
    ASSERT_TRUE(wait_for_threshold(2, 1300, mark));

    // Refused values change nothing and the daemon goes on.
    EXPECT_EQ(get("/2/config/set?threshold=abc"), "Value Error");
    EXPECT_EQ(get("/2/config/set?framerate=99999999999"), "Value Error");
    EXPECT_EQ(get("/0/config/set?pre_capture=100000"), "Value Error");
    EXPECT_TRUE(proc.wait_for_log("Option threshold: \"abc\" is not a number; the option keeps "
                                  "its value (control request /2/config/set?threshold)",
                                  5));
    EXPECT_EQ(get("/2/config/get?query=threshold"), "threshold = 1300\nDone\n");
    EXPECT_EQ(get("/2/config/get?query=framerate"), "framerate = 2\nDone\n");
    mark = lines().size();
    ASSERT_TRUE(wait_for_threshold(2, 1300, mark));
    for (int cam_nr = 1; cam_nr <= 2; cam_nr++)
        for (int t : thresholds(cam_nr, mark))
            EXPECT_EQ(t, 1300) << "camera " << cam_nr;

    // A text option of camera 2: its next pictures carry the new name.
    EXPECT_EQ(get("/2/config/set?jpeg_filename=changed-%25v-%25q"),
              "jpeg_filename = changed-%v-%q\nDone\n");
    bool renamed = false;
    for (double t = 0; t < 30 && !renamed; t += 0.2) {
        for (const std::string &f : e2e::list_files(out(2), ".jpg"))
            renamed |= f.rfind("changed-") != std::string::npos;
        if (!renamed) sleep_seconds(0.2);
    }
    EXPECT_TRUE(renamed);
    for (const std::string &f : e2e::list_files(out(1), ".jpg"))
        EXPECT_EQ(f.find("changed-"), std::string::npos) << f;

    // Still running, and it ends cleanly.
    EXPECT_EQ(get("/0/detection/connection"),
              "Thread 0 NOT RUNNING\nThread 1 Connection OK\nThread 2 Connection OK\n");
    proc.signal(SIGTERM);
    int status = proc.wait(20);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
