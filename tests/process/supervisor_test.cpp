// The camera thread supervisor: restarts, the watchdog with its graceful
// request and cancellation, stream-port conflicts, signals and the failed fork.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>
#include <unistd.h>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/camera_loop.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "process/tavrik.hpp"
#include "capture/video.hpp"
#include "support/sim_v4l2.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long kTickUs = 10000;

std::atomic<int> starts{0};
pthread_mutex_t capture_lock = PTHREAD_MUTEX_INITIALIZER;

void unlock_capture(void *arg) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(arg));
}

// First start: takes the capture lock and then hangs in a "device call" for
// good, logging all the time, never resetting its watchdog and ignoring the
// request to finish. Later starts behave like a healthy camera.
void *stuck_once_body(void *arg) {
    if (++starts > 1) return tavrik_loop(arg);
    auto *cnt = static_cast<context *>(arg);
    tavrik_set_threadnr(cnt->threadnr);
    cnt->running = 1;
    pthread_mutex_lock(&capture_lock);
    tavrik_cancel_push(unlock_capture, &capture_lock);
    for (;;) {
        tavrik_log(-1, 0, "stuck camera still inside its device call");
#ifdef __SANITIZE_THREAD__
        // ThreadSanitizer loses track of a thread cancelled inside one of the
        // calls it intercepts (the sleep here): let the cancellation come at
        // a point of its own instead.
        for (int i = 0; i < 1000; i++) {
            pthread_testcancel();
            sched_yield();
        }
#else
        usleep(500);
#endif
    }
    return nullptr;
}

std::atomic<bool> ended_once{false};

// Camera 1 ends by itself at once on its first start (a camera that failed to
// initialise); every other start is a healthy camera.
void *ends_once_body(void *arg) {
    ++starts;
    auto *cnt = static_cast<context *>(arg);
    if (cnt->threadnr != 1 || ended_once.exchange(true)) return tavrik_loop(arg);
    tavrik_set_threadnr(cnt->threadnr);
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    pthread_mutex_unlock(&global_lock);
    cnt->running = 0;
    cnt->finish = 0;
    return nullptr;
}

void *counting_loop(void *arg) {
    ++starts;
    return tavrik_loop(arg);
}

template <typename F> bool wait_for(F cond, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

// A context list like the one the daemon builds, a short supervisor tick and
// standard error captured into a file.
class Supervisor : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_sup_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log_path = dir + "/stderr.log";
        fflush(stderr);
        saved_stderr = dup(STDERR_FILENO);
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, STDERR_FILENO);
        close(fd);

        starts = 0;
        ended_once = false;
        finish = 0;
        restart = 0;
        threads_running = 0;
        tavrik_tick_us = kTickUs;
        // As start-up does; shutdown in TearDown undoes it.
        vid_init();
        tavrik_tls_init();
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }

    void TearDown() override {
        if (supervisor.valid()) stop();
        tavrik_shutdown();
        tavrik_thread_body = tavrik_loop;
        tavrik_tick_us = 1000000;
        finish = 0;
        restart = 0;
        pthread_attr_destroy(&attr);
        fflush(stderr);
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Main context plus `cameras` camera contexts (none: the main context is
    // the only camera), built from records the way start-up builds them. set
    // changes options of single records first: record index, name, value.
    void make_list(int cameras,
                   const std::vector<std::tuple<int, const char *, std::string>> &set = {}) {
        config **records = conf_list_new(0, nullptr);
        conf_cmdparse(records, "framerate", "100");
        for (int i = 1; i <= cameras; i++) {
            records = static_cast<config **>(realloc(records, sizeof(config *) * (i + 2)));
            records[i] = conf_new();
            conf_merge(records[i], records[0]);
            records[i + 1] = nullptr;
        }
        for (const auto &[index, name, value] : set) {
            config *one[2] = {records[index], nullptr};
            conf_cmdparse(one, name, value.c_str());
        }
        cnt_list = cntlist_create(records);
        conf_list_free(records);
    }

    // An option of context i as published.
    static config_snapshot options(int i) { return context_options(cnt_list[i]); }

    void start() {
        tavrik_start_threads(&attr);
        supervisor = std::async(std::launch::async, [this] { tavrik_supervise(&attr); });
    }

    // SIGTERM as the daemon gets it; the supervisor must then return.
    void stop() {
        sig_handler(SIGTERM);
        if (supervisor.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "supervisor did not leave its loop after SIGTERM";
            // Stop the cameras for good so that the test can end.
            for (int i = 0; cnt_list[i]; i++) {
                cnt_list[i]->restart = 0;
                cnt_list[i]->finish = 1;
            }
        }
        supervisor.get();
        EXPECT_EQ(threads_running, 0);
        finish = 0;
    }

    std::string log() const {
        fflush(stderr);
        return read_text(log_path);
    }

    std::string dir;
    std::string log_path;
    int saved_stderr = -1;
    pthread_attr_t attr;
    std::future<void> supervisor;
};

TEST_F(Supervisor, StuckCameraIsAskedToEndThenCancelledAndRestarted) {
    make_list(0);
    tavrik_thread_body = stuck_once_body;
    start();

    ASSERT_TRUE(wait_for([] { return starts.load() >= 2; }));
    ASSERT_TRUE(wait_for([] { return cnt_list[0]->running != 0; }));
    std::string text = log();
    size_t graceful =
        text.find("[0] Thread 1 - Watchdog timeout, trying to do a graceful restart\n");
    size_t kill =
        text.find("[0] Thread 1 - Watchdog timeout, did NOT restart graceful,killing it!\n");
    size_t again = text.find("[0] Tavrik thread 1 restart\n");
    ASSERT_NE(graceful, std::string::npos);
    ASSERT_NE(kill, std::string::npos);
    ASSERT_NE(again, std::string::npos);
    EXPECT_LT(graceful, kill);
    EXPECT_LT(kill, again);

    // The cancelled thread gave back what it held, and only the new thread counts.
    EXPECT_EQ(pthread_mutex_trylock(&capture_lock), 0);
    pthread_mutex_unlock(&capture_lock);
    EXPECT_EQ(threads_running, 1) << text;
    EXPECT_EQ(starts.load(), 2);

    // The log still works, and no line was cut by the cancellation.
    tavrik_log(-1, 0, "log still usable");
    stop();
    text = log();
    EXPECT_NE(text.find("[0] log still usable\n"), std::string::npos);
    std::regex line_re(R"(\[[0-9]+\] [^\n]*)");
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_re)) << "broken log line: " << line;
        n++;
    }
    EXPECT_GT(n, 3);
    EXPECT_EQ(cnt_list[0]->running, 0);
}

// The camera of the list (entry 0, the lone camera) as the supervisor left it.
context *camera_now() {
    return __atomic_load_n(&cnt_list[0], __ATOMIC_ACQUIRE);
}

// The real camera loop on a simulated V4L2 device that, once the camera
// captures, never returns from a DQBUF: a driver stuck in uninterruptible
// sleep, which cancellation cannot end.
class StuckDriver : public Supervisor {
  protected:
    void SetUp() override {
        Supervisor::SetUp();
        sim::install_v4l2(kDevice, sim::v4l2_device{});
        make_list(0, {{0, "videodevice", kDevice}, {0, "width", "64"}, {0, "height", "48"}});
        first = cnt_list[0];
        tavrik_thread_body = tavrik_loop;
    }

    void TearDown() override {
        // Lets a thread still stuck go, so that nothing is left behind.
        sim::v4l2_unblock();
        if (supervisor.valid()) stop();
        EXPECT_TRUE(wait_for([] { return tavrik_given_up_threads() == 0; }));
        Supervisor::TearDown();
        sim::uninstall_v4l2();
    }

    // Starts the camera and blocks its capture once frames are coming.
    void start_and_block() {
        start();
        ASSERT_TRUE(wait_for([] { return sim::v4l2_requests(VIDIOC_DQBUF) >= 3; })) << log();
        sim::v4l2_block_next(VIDIOC_DQBUF);
        ASSERT_TRUE(wait_for([] { return sim::v4l2_blocked_calls() == 1; }));
    }

    static constexpr const char *kDevice = "/dev/video_stuck";
    context *first = nullptr;
};

TEST_F(StuckDriver, CameraIsStartedAgainOnAFreshContextAndTheStuckOneIsKept) {
    start_and_block();
    // Graceful request, cancellation, then a new thread on a new context.
    ASSERT_TRUE(wait_for([this] { return camera_now() != first && camera_now()->running; }, 30s))
        << log();
    std::string text = log();
    size_t graceful = text.find("[0] Thread 1 - Watchdog timeout, trying to do a graceful restart");
    size_t kill =
        text.find("[0] Thread 1 - Watchdog timeout, did NOT restart graceful,killing it!");
    size_t left = text.find("[0] Thread 1 did not end when cancelled: leaving it and its resources "
                            "alone, starting the camera again\n");
    size_t again = text.find("[0] Tavrik thread 1 restart\n", left);
    ASSERT_NE(graceful, std::string::npos) << text;
    ASSERT_NE(kill, std::string::npos) << text;
    ASSERT_NE(left, std::string::npos) << text;
    ASSERT_NE(again, std::string::npos) << text;
    EXPECT_LT(graceful, kill);
    EXPECT_LT(kill, left);
    // Only the new thread counts; the stuck one still has its context.
    EXPECT_EQ(threads_running, 1);
    EXPECT_EQ(first->threadnr, 1);
    EXPECT_EQ(camera_now()->threadnr, 1);
    EXPECT_EQ(tavrik_given_up_threads(), 1);

    // The driver call returns at last: the old thread ends at its next
    // cancellation point, and only then is its context released.
    sim::v4l2_unblock();
    ASSERT_TRUE(wait_for([this] {
        return log().find("[0] Thread 1, given up before, has ended\n") != std::string::npos;
    })) << log();
    EXPECT_TRUE(camera_now()->running);
    stop();
}

TEST_F(StuckDriver, StopEndsWhileACameraIsStuck) {
    start_and_block();
    // stop() fails the test when the supervisor does not return.
    stop();
    std::string text = log();
    EXPECT_NE(text.find("[0] Thread 1 did not end when asked to, cancelling it\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[0] Thread 1 did not end when cancelled: leaving it and its resources "
                        "alone\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(tavrik_given_up_threads(), 1);
    // Released by the shutdown while the thread is stuck, its context would
    // be used after release as soon as the call returns.
    tavrik_shutdown();
    EXPECT_NE(log().find("[0] Thread 1 has not ended: its context stays allocated\n"),
              std::string::npos);
    sim::v4l2_unblock();
    EXPECT_TRUE(wait_for([] { return tavrik_given_up_threads() == 0; }));
    EXPECT_EQ(first->threadnr, 1);
    vid_init();
}

TEST_F(Supervisor, CameraThatEndsByItselfIsRestarted) {
    make_list(2);
    tavrik_thread_body = ends_once_body;
    start();
    ASSERT_TRUE(wait_for(
        [this] { return log().find("[0] Tavrik thread 1 restart\n") != std::string::npos; }));
    ASSERT_TRUE(wait_for([] { return starts.load() == 3; }));
    EXPECT_EQ(threads_running, 2);
    // The main context runs no camera thread in a multi-camera setup.
    EXPECT_EQ(cnt_list[0]->threadnr, 0);
    EXPECT_EQ(cnt_list[0]->running, 0);
    EXPECT_EQ(cnt_list[1]->threadnr, 1);
    EXPECT_EQ(cnt_list[2]->threadnr, 2);
    // A started camera without target_dir writes to the working directory.
    EXPECT_STREQ(options(1)->filepath, ".");
    EXPECT_EQ(options(0)->filepath, nullptr);
    stop();
}

TEST_F(Supervisor, TerminateBeforeThreadsStartStillEnds) {
    make_list(1);
    tavrik_thread_body = counting_loop;
    // The signal comes after the list exists but before the threads start.
    sig_handler(SIGTERM);
    start();
    EXPECT_EQ(supervisor.wait_for(5s), std::future_status::ready);
    stop();
    EXPECT_EQ(cnt_list[1]->restart, 0);
}

struct PortCase {
    const char *what;
    int control_port;
    int cameras;
    int ports[2];
    int expected[2];
    const char *message; // NULL: none
};

const PortCase kPortCases[] = {
    {"shared port: first started gives it up",
     0,
     2,
     {8081, 8081},
     {0, 8081},
     "Webcam port number 8081 for thread 1 conflicts with thread 2"},
    {"same as control port",
     8080,
     2,
     {8080, 8082},
     {0, 8082},
     "Webcam port number 8080 for thread 1 conflicts with the control port"},
    {"lone camera on the control port",
     8080,
     0,
     {8080, 0},
     {0, 0},
     "Webcam port number 8080 for thread 1 conflicts with the control port"},
    {"distinct ports", 8080, 2, {8081, 8082}, {8081, 8082}, nullptr},
};

class SupervisorPorts : public Supervisor, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SupervisorPorts, ConflictingStreamIsDisabled) {
    const PortCase &c = GetParam();
    std::vector<std::tuple<int, const char *, std::string>> set;
    set.emplace_back(0, "control_port", std::to_string(c.control_port));
    if (c.cameras == 0) set.emplace_back(0, "webcam_port", std::to_string(c.ports[0]));
    for (int i = 0; i < c.cameras; i++)
        set.emplace_back(i + 1, "webcam_port", std::to_string(c.ports[i]));
    make_list(c.cameras, set);
    tavrik_thread_body = counting_loop;
    // No control server is started here; only the port checks matter.
    start();
    stop();

    if (c.cameras == 0) {
        EXPECT_EQ(options(0)->webcam_port, c.expected[0]);
    } else {
        for (int i = 0; i < c.cameras; i++)
            EXPECT_EQ(options(i + 1)->webcam_port, c.expected[i]) << "camera " << i + 1;
    }
    std::string text = log();
    if (c.message) {
        EXPECT_NE(text.find(std::string("[0] ") + c.message + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("[0] Webcam feature for thread 1 is disabled.\n"), std::string::npos);
    } else {
        EXPECT_EQ(text.find("conflicts"), std::string::npos);
    }
}

void PrintTo(const PortCase &c, std::ostream *os) {
    *os << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SupervisorPorts, ::testing::ValuesIn(kPortCases));

struct SignalCase {
    int signo;
    // Expected per context: makemovie, finish, restart, snapshot.
    unsigned short makemovie, finish_flag, restart_flag, snapshot_cam1, snapshot_cam2;
    unsigned short process_finish, process_restart;
};

const SignalCase kSignalCases[] = {
    {SIGTERM, 1, 1, 0, 0, 0, 1, 0}, {SIGINT, 1, 1, 0, 0, 0, 1, 0},  {SIGQUIT, 1, 1, 0, 0, 0, 1, 0},
    {SIGHUP, 1, 1, 0, 0, 0, 1, 1},  {SIGUSR1, 1, 0, 1, 0, 0, 0, 0}, {SIGALRM, 0, 0, 1, 1, 0, 0, 0},
};

class SupervisorSignals : public Supervisor, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SupervisorSignals, HandlerOnlySetsFlags) {
    const SignalCase &c = GetParam();
    make_list(2, {{1, "snapshot_interval", "60"}});
    for (int i = 0; cnt_list[i]; i++)
        cnt_list[i]->restart = 1;
    sig_handler(c.signo);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(cnt_list[i]->makemovie, c.makemovie) << i;
        EXPECT_EQ(cnt_list[i]->finish, c.finish_flag) << i;
        EXPECT_EQ(cnt_list[i]->restart, c.restart_flag) << i;
    }
    EXPECT_EQ(cnt_list[1]->snapshot, c.snapshot_cam1);
    EXPECT_EQ(cnt_list[2]->snapshot, c.snapshot_cam2);
    EXPECT_EQ(finish, c.process_finish);
    EXPECT_EQ(restart, c.process_restart);
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SupervisorSignals, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return std::string(sigabbrev_np(info.param.signo));
                         });

TEST_F(Supervisor, SignalWithoutListOnlySetsProcessFlags) {
    ASSERT_EQ(cnt_list, nullptr);
    sig_handler(SIGHUP);
    EXPECT_EQ(finish, 1);
    EXPECT_EQ(restart, 1);
}

pid_t failing_fork() {
    errno = EAGAIN;
    return -1;
}

TEST_F(Supervisor, FailedForkEndsWithoutClaimingDaemonMode) {
    std::string pid_path = dir + "/tavrik.pid";
    make_list(0, {{0, "daemon", "on"}, {0, "process_id_file", pid_path}});
    tavrik_fork = failing_fork;
    EXPECT_EXIT(
        become_daemon(), ::testing::ExitedWithCode(1),
        "\\[0\\] Could not fork into daemon mode, exiting: Resource temporarily unavailable");
    tavrik_fork = fork;
    struct stat st;
    EXPECT_NE(stat(pid_path.c_str(), &st), 0);
    EXPECT_EQ(log().find("going to daemon mode"), std::string::npos);
}

} // namespace
