// Two cameras of the real binary writing into one target directory with the
// default file names: their timelapse movies (named by day) and their event
// movies (event number and second) would have the same names, and each must
// still get a file of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/movie_probe.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::camera_dir;
using e2e::file_camera;

int sequence_ends(const std::vector<unsigned char> &data) {
    int n = 0;
    for (size_t i = 0; i + 4 <= data.size(); i++)
        n += data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb7;
    return n;
}

// Sleeps until just after the start of a second of the wall clock.
void align_to_second() {
    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    auto into = duration_cast<milliseconds>(now) % 1000;
    sleep_seconds(static_cast<double>((1050 - into.count()) % 1000) / 1000.0);
}

TEST(SharedTargetDir, TwoCamerasWithTheDefaultNamesWriteMoviesOfTheirOwn) {
    camera_dir dir("tavrik_shared_");
    ASSERT_FALSE(dir.path.empty());
    const std::string &camdir = dir.path;
    auto cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
    cam->start(scene_frame{});

    tavrik_process proc;
    int port = webhttpd_test::free_port();
    ASSERT_GT(port, 0);
    const std::string out = proc.path("out");
    // Both cameras read the same picture; everything else is the main file's.
    for (const char *name : {"cam1.conf", "cam2.conf"})
        proc.write_file(name, "netcam_url file://" + camdir + "/cam.jpg\n");
    // The file camera has a new picture about twice a second, and each pass
    // of a camera waits for one: two passes a second.
    proc.write_file("tavrik.conf", "framerate 2\ntarget_dir " + out +
                                       "\ngap 1\nffmpeg_cap_new on\nffmpeg_timelapse 1\n"
                                       "output_normal off\ncontrol_port " +
                                       std::to_string(port) + "\ncontrol_html_output off\nthread " +
                                       proc.path("cam1.conf") + "\nthread " +
                                       proc.path("cam2.conf") + "\n");
    ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
    ASSERT_TRUE(proc.wait_for_log("[2] Thread 2 started", 20)) << proc.log();
    ASSERT_TRUE(proc.wait_for_log("[1] Thread 1 started", 20)) << proc.log();
    sleep_seconds(6); // past the start-up frames, timelapse files open

    auto control = [&](const std::string &path) { return webhttpd_test::get_reply(port, path); };
    // Every frame counts as dovidi from the next pass of each camera on:
    // both start event 01 within the same second, and so want the same
    // movie name.
    align_to_second();
    EXPECT_NE(control("/0/config/set?output_all=on").find("Done"), std::string::npos);
    sleep_seconds(4);
    EXPECT_NE(control("/0/config/set?output_all=off").find("Done"), std::string::npos);
    sleep_seconds(3);

    cam.reset();
    proc.signal(SIGTERM);
    int status = proc.wait(20);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    struct kind {
        const char *suffix;
        std::regex name;
    } kinds[] = {
        {".avi", std::regex("01-[0-9]{14}(-2)?\\.avi")},
        {".mpg", std::regex("[0-9]{8}-timelapse(-2)?\\.mpg")},
    };
    for (const kind &k : kinds) {
        std::vector<std::string> files = e2e::list_files(out, k.suffix);
        EXPECT_EQ(files.size(), 2u) << k.suffix;
        for (const std::string &name : files) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(std::regex_match(name, k.name));
            std::string path = out + "/" + name;
            EXPECT_EQ(movie_test::decode_errors(path), "");
            e2e::movie_info movie = e2e::probe_movie(path);
            EXPECT_GT(movie.frames, 0) << movie.text;
            // One camera's run: one sequence, properly ended.
            if (std::string(k.suffix) == ".mpg") {
                EXPECT_EQ(sequence_ends(movie_test::read_file(path)), 1);
            }
        }
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
}

} // namespace
