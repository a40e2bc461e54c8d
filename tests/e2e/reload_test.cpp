// The real binary reloaded with SIGHUP while clients keep its control server
// and its streams busy: a client polling once a second, one that sends its
// request a byte a second, stream viewers. Nothing may be used after its
// release (the sanitizers stay silent), every camera runs again after each
// reload, a SIGTERM is never lost, and the process ends on it with nothing
// left behind.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_of;

using namespace std::chrono_literals;
using webhttpd_test::connect_to;

int entries(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

template <typename F> bool wait_for(F cond, double seconds) {
    for (double t = 0; t < seconds; t += 0.1) {
        if (cond()) return true;
        sleep_seconds(0.1);
    }
    return cond();
}

// True when the stream on port delivers the start of a JPEG picture within
// seconds.
bool stream_delivers(int port, double seconds) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    webhttpd_test::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    std::string data;
    bool seen = false;
    for (double t = 0; t < seconds && !seen; t += 0.1) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) data.append(buf, static_cast<size_t>(n));
        }
        seen = data.find("\xff\xd8") != std::string::npos;
    }
    close(fd);
    return seen;
}

// Background traffic until stopped: each kind in its own thread.
class traffic {
  public:
    ~traffic() { stop(); }
    void add(std::function<void(const std::atomic<bool> &)> f) {
        threads_.emplace_back([this, f] { f(stop_); });
    }
    void stop() {
        stop_ = true;
        for (auto &t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void pause_unless_stopped(const std::atomic<bool> &stop, double seconds) {
    for (double t = 0; t < seconds && !stop; t += 0.05)
        sleep_seconds(0.05);
}

// The daemon on cameras without a device (they run on grey pictures), each
// with a stream, and the control server.
class ReloadDaemon : public ::testing::Test {
  protected:
    // One camera on the main context, or two camera files.
    void start(int camera_count) {
        cameras = camera_count;
        control_port = free_port();
        ASSERT_GT(control_port, 0);
        std::string conf = "control_port " + std::to_string(control_port) +
                           "\ncontrol_html_output off\nframerate 10\nwidth 160\nheight 120\n"
                           "target_dir " +
                           proc.path("out") + "\n";
        for (int i = 0; i < cameras; i++) {
            stream_ports[i] = free_port();
            ASSERT_GT(stream_ports[i], 0);
            std::string camera = "videodevice " + proc.path("no_video" + std::to_string(i + 1)) +
                                 "\nwebcam_port " + std::to_string(stream_ports[i]) + "\n";
            if (cameras == 1) {
                conf += camera;
            } else {
                std::string name = "cam" + std::to_string(i + 1) + ".conf";
                proc.write_file(name, camera);
                conf += "thread " + proc.path(name) + "\n";
            }
        }
        proc.write_file("tavrik.conf", conf);
        ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
        ASSERT_TRUE(wait_for([this] { return every_camera_serves(); }, 30)) << proc.log();
    }

    void TearDown() override {
        load.stop();
        if (proc.pid() > 0) {
            proc.signal(SIGKILL);
            proc.wait(10);
        }
    }

    std::string get(const std::string &path) { return webhttpd_test::get_body(control_port, path); }

    // Every camera runs and streams, and the control server answers (a
    // lone camera is thread 0 there).
    bool every_camera_serves() {
        for (int i = cameras == 1 ? 0 : 1; i <= (cameras == 1 ? 0 : cameras); i++)
            if (get("/" + std::to_string(i) + "/detection/status") !=
                "Thread " + std::to_string(i) + " Detection status ACTIVE\n")
                return false;
        for (int i = 0; i < cameras; i++)
            if (!stream_delivers(stream_ports[i], 5)) return false;
        return true;
    }

    // A monitoring script: one request a second.
    void add_poller() {
        load.add([this](const std::atomic<bool> &stop) {
            while (!stop) {
                get("/0/detection/status");
                pause_unless_stopped(stop, 1);
            }
        });
    }

    // A client that sends its request a byte a second, again and again.
    void add_slow_client() {
        load.add([this](const std::atomic<bool> &stop) {
            const std::string request = "GET /1/config/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            while (!stop) {
                int fd = connect_to(control_port);
                for (size_t i = 0; fd >= 0 && i < request.size() && !stop; i++) {
                    if (send(fd, request.data() + i, 1, MSG_NOSIGNAL) != 1) break;
                    pause_unless_stopped(stop, 1);
                }
                if (fd >= 0) close(fd);
                pause_unless_stopped(stop, 0.2);
            }
        });
    }

    void add_stream_viewers() {
        for (int i = 0; i < cameras; i++)
            load.add([port = stream_ports[i]](const std::atomic<bool> &stop) {
                while (!stop) {
                    stream_delivers(port, 2);
                    pause_unless_stopped(stop, 0.2);
                }
            });
    }

    // SIGTERM; the wait status, or -1 when the process did not end within
    // seconds.
    int terminate(double seconds) {
        proc.signal(SIGTERM);
        return proc.wait(seconds);
    }

    void expect_sanitizers_silent() {
        std::string log = proc.log();
        for (const char *what : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(what), std::string::npos) << what << "\n" << log;
    }

    tavrik_process proc;
    int control_port = -1;
    int cameras = 0;
    int stream_ports[2] = {-1, -1};
    traffic load;
};

class ReloadCameras : public ReloadDaemon, public ::testing::WithParamInterface<int> {};

TEST_P(ReloadCameras, ReloadsWhileClientsPollAndTrickleLeaveEveryCameraServing) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    add_poller();
    add_slow_client();
    for (int reload = 1; reload <= 3; reload++) {
        ASSERT_TRUE(proc.signal(SIGHUP));
        ASSERT_TRUE(
            wait_for([&] { return count_of(proc.log(), "] tavrik restarted\n") >= reload; }, 30))
            << proc.log();
        ASSERT_TRUE(wait_for([this] { return every_camera_serves(); }, 30))
            << "reload " << reload << "\n"
            << proc.log();
    }
    load.stop();
    int status = terminate(20);
    ASSERT_NE(status, -1) << "did not end on SIGTERM\n" << proc.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << proc.log();
    expect_sanitizers_silent();
}

INSTANTIATE_TEST_SUITE_P(Cameras, ReloadCameras, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 1 ? std::string("OnTheMainContext")
                                                    : std::string("TwoCameraFiles");
                         });

// The cameras have ended for the reload when SIGTERM comes: ending wins.
TEST_F(ReloadDaemon, TermWhileAReloadIsUnderWayEndsTheProcess) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    ASSERT_TRUE(proc.signal(SIGHUP));
    ASSERT_TRUE(wait_for([&] { return count_of(proc.log(), "] Thread exiting\n") >= 2; }, 30))
        << proc.log();
    int status = terminate(30);
    ASSERT_NE(status, -1) << "SIGTERM during the reload was lost\n" << proc.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(proc.log().find("] Tavrik terminating\n"), std::string::npos);
    expect_sanitizers_silent();
}

// About a minute and a half of SIGHUP every few seconds, some of them landing
// while a reload is under way, with every kind of client busy throughout.
TEST_F(ReloadDaemon, SoakOfReloadsUnderTrafficEndsWithEveryCameraRunning) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    std::string fd_dir = "/proc/" + std::to_string(proc.pid()) + "/fd";
    std::string task_dir = "/proc/" + std::to_string(proc.pid()) + "/task";
    int threads_before = entries(task_dir);
    int fds_before = entries(fd_dir);

    add_poller();
    add_slow_client();
    add_stream_viewers();
    auto end = std::chrono::steady_clock::now() + 80s;
    int hups = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(proc.signal(SIGHUP)) << proc.log();
        hups++;
        sleep_seconds(2 + hups % 3);
    }
    load.stop();
    EXPECT_GE(count_of(proc.log(), "] tavrik restarted\n"), 5);

    ASSERT_TRUE(wait_for([this] { return every_camera_serves(); }, 40)) << proc.log();
    // No thread or descriptor piles up from one reload to the next.
    EXPECT_TRUE(wait_for([&] { return entries(task_dir) <= threads_before; }, 15))
        << entries(task_dir) << " threads, " << threads_before << " at the start";
    EXPECT_TRUE(wait_for([&] { return entries(fd_dir) <= fds_before; }, 15))
        << entries(fd_dir) << " descriptors, " << fds_before << " at the start";

    int status = terminate(20);
    ASSERT_NE(status, -1) << "did not end on SIGTERM\n" << proc.log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << proc.log();
    expect_sanitizers_silent();
}

} // namespace
