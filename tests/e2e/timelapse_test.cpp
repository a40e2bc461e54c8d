// The real binary writing a timelapse movie while its camera thread ends and
// starts again: on SIGHUP, on a restart of the thread through the control
// server with a camera of another size, and on SIGTERM. Every run of the
// thread must leave a complete part in the file and nothing open behind it.

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <dirent.h>
#include <memory>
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

using e2e::file_camera;

// Descriptors of process pid that are open on path.
int open_descriptors(pid_t pid, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char target[PATH_MAX] = {};
        std::string link = fds + "/" + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len > 0 && path == std::string(target, static_cast<size_t>(len))) n++;
    }
    closedir(d);
    return n;
}

// MPEG video sequence end codes in a file. Start codes cannot occur inside
// coded data, so each one closes one sequence.
int sequence_ends(const std::vector<unsigned char> &data) {
    int n = 0;
    for (size_t i = 0; i + 4 <= data.size(); i++)
        n += data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb7;
    return n;
}

bool ends_with_sequence_end(const std::vector<unsigned char> &data) {
    static const unsigned char end[] = {0x00, 0x00, 0x01, 0xb7};
    return data.size() >= 4 && std::equal(end, end + 4, data.end() - 4);
}

class TimelapseRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
    }

    void TearDown() override {
        cam.reset();
        proc.stop(20);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
    }

    // One camera (thread 1) putting a frame into its timelapse every second;
    // main_extra goes to the main file.
    void start(const std::string &main_extra) {
        cam->start(scene_frame{});
        proc.write_file("cam1.conf", "netcam_url file://" + camdir + "/cam.jpg\n" +
                                         "framerate 4\ntarget_dir " + out +
                                         "\nffmpeg_timelapse 1\n"
                                         "timelapse_filename timelapse\n"
                                         "on_movie_end echo %f >> " +
                                         proc.path("closed.txt") + "\n");
        proc.write_file("tavrik.conf", main_extra + "thread " + proc.path("cam1.conf") + "\n");
        ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
    }

    std::string movie() const { return out + "/timelapse.mpg"; }

    // Waits until the timelapse file is open (the thread's first timelapse
    // frame) and a few more frames have gone in.
    bool wait_open(double seconds) {
        for (double t = 0; t < seconds; t += 0.1) {
            if (open_descriptors(proc.pid(), movie()) > 0) {
                sleep_seconds(2.5);
                return true;
            }
            sleep_seconds(0.1);
        }
        return false;
    }

    bool terminate() {
        proc.signal(SIGTERM);
        int status = proc.wait(20);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The file holds one complete part per run of the thread and decodes to
    // its end.
    void expect_parts(int runs) {
        std::vector<unsigned char> data = movie_test::read_file(movie());
        EXPECT_TRUE(ends_with_sequence_end(data)) << data.size() << " bytes";
        EXPECT_EQ(sequence_ends(data), runs);
        EXPECT_EQ(movie_test::decode_errors(movie()), "");
        // Every closed part was announced (the commands run on their own:
        // give them a moment).
        int announced = 0;
        for (double t = 0; t < 5 && announced < runs; t += 0.1) {
            if (t > 0) sleep_seconds(0.1);
            announced = 0;
            for (const std::string &line :
                 e2e::split_lines(e2e::read_text(proc.path("closed.txt"))))
                announced += line == movie();
        }
        EXPECT_EQ(announced, runs);
    }

    tavrik_process proc;
    e2e::camera_dir folder{"tavrik_tl_"};
    const std::string &camdir = folder.path;
    std::string out;
    std::unique_ptr<file_camera> cam;
};

TEST_F(TimelapseRun, EveryReloadAndTheEndCloseTheFile) {
    start("");
    ASSERT_TRUE(wait_open(20)) << proc.log();
    for (int reload = 1; reload <= 2; reload++) {
        size_t from = proc.log().size();
        ASSERT_TRUE(proc.signal(SIGHUP));
        for (double t = 0; t < 30 && proc.log().find("tavrik restarted", from) == std::string::npos;
             t += 0.1)
            sleep_seconds(0.1);
        ASSERT_TRUE(wait_open(30)) << "reload " << reload;
        // Only the running thread's movie is open.
        EXPECT_EQ(open_descriptors(proc.pid(), movie()), 1) << "reload " << reload;
    }
    ASSERT_TRUE(terminate());
    expect_parts(3);
}

// A thread restarted by the control server keeps its camera record; the
// camera now delivers smaller pictures, which must go to a movie of their
// own size.
TEST_F(TimelapseRun, RestartWithASmallerCameraStartsAPartOfItsSize) {
    int port = webhttpd_test::free_port();
    ASSERT_GT(port, 0);
    start("control_port " + std::to_string(port) + "\ncontrol_html_output off\n");
    ASSERT_TRUE(wait_open(20)) << proc.log();

    cam.reset();
    cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
    scene_frame small;
    small.width = 160;
    small.height = 120;
    cam->start(small);
    size_t from = proc.log().size();
    int fd = webhttpd_test::connect_to(port);
    ASSERT_GE(fd, 0);
    webhttpd_test::send_all(fd, "GET /1/action/restart HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(webhttpd_test::read_all(fd).find("restart for thread 1"), std::string::npos);
    close(fd);
    for (double t = 0; t < 30 && proc.log().find("Thread 1 started", from) == std::string::npos;
         t += 0.1)
        sleep_seconds(0.1);
    ASSERT_NE(proc.log().find("Thread 1 started", from), std::string::npos);
    ASSERT_TRUE(wait_open(20)) << proc.log();
    sleep_seconds(1);

    ASSERT_TRUE(terminate());
    EXPECT_EQ(proc.log().find("AddressSanitizer"), std::string::npos);
    expect_parts(2);
}

} // namespace
