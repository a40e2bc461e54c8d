// The whole daemon (daemon mode, pid file, control server) with a camera
// whose driver stops returning from a capture call, as a driver stuck in
// uninterruptible sleep: the camera is started again, and SIGTERM still ends
// the process and removes the pid file. The daemon is this test program
// forked, with the simulated V4L2 driver behind the capture calls and a
// short supervisor tick.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "control/webhttpd_fixture.hpp"
#include "process/tavrik.hpp"
#include "support/sim_v4l2.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;

const char kDevice[] = "/dev/video_stuck";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

template <typename F> bool wait_for(F cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

int count_jpegs(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        n += name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
    }
    closedir(d);
    return n;
}

// True when the stream on port sends the start of a JPEG picture.
bool stream_delivers(int port) {
    int fd = webhttpd_test::connect_to(port);
    if (fd < 0) return false;
    webhttpd_test::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    std::string data;
    char buf[4096];
    for (int i = 0; i < 50 && data.find("\xff\xd8") == std::string::npos; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data.find("\xff\xd8") != std::string::npos;
}

// Where the daemon says that its capture call is stuck. Never destroyed: the
// daemon's watching thread is detached and the daemon ends with exit().
std::string &blocked_marker = *new std::string;

// In the daemon: once the camera captures, its next DQBUF never returns.
void block_capture_once_running() {
    while (sim::v4l2_requests(VIDIOC_DQBUF) < 3)
        std::this_thread::sleep_for(5ms);
    sim::v4l2_block_next(VIDIOC_DQBUF);
    while (sim::v4l2_blocked_calls() < 1)
        std::this_thread::sleep_for(5ms);
    std::ofstream(blocked_marker) << "blocked\n";
}

// The daemon's fork: the process that goes on as the daemon watches its
// driver (a thread started before the fork would not be there).
pid_t fork_and_watch() {
    pid_t pid = fork();
    if (pid == 0) std::thread(block_capture_once_running).detach();
    return pid;
}

class StuckCameraDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_stuck_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = webhttpd_test::free_port();
        ASSERT_GT(port, 0);
        stream_port = webhttpd_test::free_port();
        ASSERT_GT(stream_port, 0);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        if (daemon > 0 && kill(daemon, 0) == 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Forks the process that becomes the daemon; returns its first pid.
    pid_t run_daemon() {
        std::string conf = dir + "/tavrik.conf";
        std::ofstream(conf) << "daemon on\n"
                            << "process_id_file " << dir << "/tavrik.pid\n"
                            << "videodevice " << kDevice << "\n"
                            << "width 64\nheight 48\nframerate 25\n"
                            << "control_port " << port << "\n"
                            << "webcam_port " << stream_port << "\n"
                            << "control_html_output off\n"
                            << "target_dir " << dir << "/out\n";
        blocked_marker = dir + "/blocked";
        pid_t pid = fork();
        if (pid == 0) {
#if defined(__SANITIZE_ADDRESS__)
            // The daemon's standard error is /dev/null.
            static std::string report = dir + "/sanitizer";
            __sanitizer_set_report_path(report.c_str());
#endif
            sim::install_v4l2(kDevice, sim::v4l2_device{});
            // Watchdog: graceful request after 0.6 s, cancellation 1.2 s later.
            tavrik_tick_us = 20000;
            tavrik_fork = fork_and_watch;
            std::vector<std::string> args = {"tavrik", "-c", conf};
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            exit(tavrik_main(static_cast<int>(args.size()), argv.data()));
        }
        return pid;
    }

    std::string get(const std::string &path) {
        return webhttpd_test::get_body(port, path);
    }

    std::string sanitizer_reports() const {
        std::string all;
        DIR *d = opendir(dir.c_str());
        if (!d) return all;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("sanitizer", 0) == 0) all += read_text(dir + "/" + name);
        }
        closedir(d);
        return all;
    }

    std::string dir;
    int port = -1;
    int stream_port = -1;
    pid_t daemon = -1;
};

TEST_F(StuckCameraDaemon, CameraIsStartedAgainAndTermEndsTheDaemonRemovingThePidFile) {
    pid_t first = run_daemon();
    int status = -1;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string pid_path = dir + "/tavrik.pid";
    ASSERT_TRUE(wait_for([&] { return !read_text(pid_path).empty(); }, 10s));
    daemon = std::stoi(read_text(pid_path));
    ASSERT_GT(daemon, 0);

    ASSERT_TRUE(wait_for([&] { return exists(blocked_marker); }, 30s));
    // The stuck thread takes no snapshot: one written now comes from the
    // camera's new thread. Asked again until it is there (a request that
    // reached the stuck camera is lost with it).
    bool snapshot = wait_for(
        [&] {
            get("/0/action/snapshot");
            std::this_thread::sleep_for(200ms);
            return count_jpegs(dir + "/out") > 0;
        },
        60s);
    EXPECT_TRUE(snapshot) << sanitizer_reports();
    EXPECT_EQ(get("/0/detection/status"), "Thread 0 Detection status ACTIVE\n");
    // The new thread has the stream port the stuck one had.
    EXPECT_TRUE(wait_for([&] { return stream_delivers(stream_port); }, 30s));

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    bool ended = wait_for([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, 30s);
    ASSERT_TRUE(ended) << "the daemon did not end on SIGTERM";
    daemon = -1;
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << sanitizer_reports();
    EXPECT_FALSE(exists(pid_path));
    EXPECT_EQ(sanitizer_reports(), "");
}

} // namespace
