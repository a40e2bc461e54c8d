// The real tavrik binary: usage text, the configuration search path, camera
// files, daemon mode with its pid file, and the signals.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Signal 0 only checks that the pid exists and can be signalled; a child that has ended but has
// not been reaped still counts as alive.
bool alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

// Polls every 20 ms until cond holds or limit passes, then checks once more, so a condition that
// became true during the last sleep is not missed.
template <typename F> bool wait_for(F cond, std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// True when some line of text starts with prefix, after position from.
bool has_line_starting(const std::string &text, const std::string &prefix, size_t from = 0) {
    // The first line has no newline before it, so it is tested directly, and only when the search
    // starts at 0.
    if (from == 0 && text.compare(0, prefix.size(), prefix) == 0) return true;
    // Starting one character before from lets a newline at from-1 match, so a line that begins
    // exactly at from counts; e.g. with from 10 and "\n[1] " at 9, it matches.
    return text.find('\n' + prefix, from == 0 ? 0 : from - 1) != std::string::npos;
}

// Runs the binary in a temporary folder (its working directory and HOME),
// with standard output and error in files there. Every process started is
// killed at the end of the test.
class DaemonProcess : public ::testing::Test {
  protected:
    // Each test gets its own folder from mkdtemp, so tests never share configuration or output
    // files.
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out_path = dir + "/stdout.txt";
        err_path = dir + "/stderr.txt";
    }

    // Kills every recorded process that is still alive, including a daemon whose pid a test added
    // by hand. Clearing the subreaper flag keeps it from carrying over to later tests in the same
    // process.
    void TearDown() override {
        for (pid_t pid : pids) {
            if (alive(pid)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // argv is built before the fork, so the child only calls chdir, setenv, open, dup2 and execv.
    // O_APPEND lets a daemon and the process that started it write the same files without
    // overwriting each other. Exit code 127 marks a failure before exec.
    pid_t run(const std::vector<std::string> &args) {
        std::vector<std::string> all = {TAVRIK_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            setenv("HOME", dir.c_str(), 1);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || err < 0) _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        return pid;
    }

    // Exit status of a child, or -1 when it did not end in time (it is then killed).
    int wait_exit(pid_t pid, std::chrono::milliseconds limit = 15000ms) {
        int status = 0;
        // WNOHANG keeps the loop polling; waitpid returns pid only once the child has ended, and
        // that call reaps it.
        bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        // Follows the shell's convention: a death by signal gives 128 plus the signal number, e.g.
        // SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Still running after a while (it has not exited by itself).
    bool still_running(pid_t pid, std::chrono::milliseconds after = 300ms) {
        std::this_thread::sleep_for(after);
        // WNOHANG returns 0 while the child runs; a child that has exited is reaped by this call
        // and its status is lost.
        return waitpid(pid, nullptr, WNOHANG) == 0;
    }

    std::string err() const { return read_text(err_path); }
    std::string path(const char *name) const { return dir + "/" + name; }

    // err() rereads the whole standard error file on every poll, so from must be an offset into
    // that file, such as one returned by find on err().
    bool wait_log(const std::string &needle, size_t from = 0) {
        return wait_for([&] { return err().find(needle, from) != std::string::npos; });
    }
    bool wait_line_prefix(const std::string &prefix, size_t from = 0) {
        return wait_for([&] { return has_line_starting(err(), prefix, from); });
    }

    std::string dir, out_path, err_path;
    std::vector<pid_t> pids;
};

TEST_F(DaemonProcess, HelpPrintsUsageAndExitsWithOne) {
    pid_t pid = run({"-h"});
    // -h prints the usage to standard output and exits with 1, not 0.
    EXPECT_EQ(wait_exit(pid), 1);
    EXPECT_EQ(read_text(out_path),
              "tavrik Version 3.2.12\n"
              "\nusage:\ttavrik [options]\n"
              "\n\n"
              "Possible options:\n\n"
              "-n\t\t\tRun in non-daemon mode.\n"
              "-s\t\t\tRun in setup mode.\n"
              "-c config\t\tFull path and filename of config file.\n"
              "-d level\t\tDebug mode.\n"
              "-p process_id_file\tFull path and filename of process id file (pid file).\n"
              "-h\t\t\tShow this screen.\n"
              "\n"
              "Tavrik is configured using a config file only. If none is supplied,\n"
              "it will read tavrik.conf from current directory, ~/.tavrik or /usr/local/etc.\n\n"
              "\n");
}

TEST_F(DaemonProcess, UnknownSwitchPrintsUsageAndExitsWithOne) {
    pid_t pid = run({"-n", "-q"});
    EXPECT_EQ(wait_exit(pid), 1);
    // rfind at position 0 only checks that the output starts with this text.
    EXPECT_EQ(read_text(out_path).rfind("tavrik Version 3.2.12\n", 0), 0u);
}

TEST_F(DaemonProcess, MissingConfigFileFallsBackToSearchPath) {
    // The fallback finds tavrik.conf in the working directory, which run sets to dir.
    write_text(path("tavrik.conf"), "framerate 5\nvideodevice " + path("no_such_video0") + "\n");
    pid_t pid = run({"-n", "-c", path("missing.conf")});
    // Waiting for a line from thread 1 means startup is past reading the configuration before the
    // log is checked.
    ASSERT_TRUE(wait_line_prefix("[1] ")) << err();
    std::string text = err();
    EXPECT_NE(text.find("[0] Configfile " + path("missing.conf") + " not found - trying defaults."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[0] Processing thread 0 - config file " + path("tavrik.conf") + "\n"),
              std::string::npos)
        << text;
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << err();
    EXPECT_NE(err().find("[0] Tavrik terminating\n"), std::string::npos);
}

TEST_F(DaemonProcess, OneCameraThreadPerCameraFile) {
    write_text(path("cam1.conf"), "videodevice " + path("no_such_video1") + "\n");
    write_text(path("cam2.conf"), "videodevice " + path("no_such_video2") + "\n");
    write_text(path("tavrik.conf"),
               "framerate 5\nthread " + path("cam1.conf") + "\nthread " + path("cam2.conf") + "\n");
    pid_t pid = run({"-n"});
    ASSERT_TRUE(wait_line_prefix("[1] ")) << err();
    ASSERT_TRUE(wait_line_prefix("[2] ")) << err();
    std::string text = err();
    EXPECT_NE(text.find("[0] Thread 1 is from " + path("cam1.conf") + "\n"), std::string::npos);
    EXPECT_NE(text.find("[0] Thread 2 is from " + path("cam2.conf") + "\n"), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << err();
    // Two camera files give exactly two threads: no line comes from a third.
    EXPECT_FALSE(has_line_starting(err(), "[3] "));
}

TEST_F(DaemonProcess, DaemonModeWritesPidFileKeepsItOnReloadAndRemovesItOnTerm) {
    // Become the reaper of the detached daemon so that its exit status is ours to read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // -p (relative to the starting directory) wins over the file's
    // process_id_file, and the daemon changes to "/" after writing it.
    std::string pid_file = path("tavrik.pid");
    write_text(path("tavrik.conf"), "daemon on\nprocess_id_file " + path("from_file.pid") +
                                        "\nframerate 5\nvideodevice " + path("no_such_video0") +
                                        "\n");
    // The process started here forks and exits with 0, and the detached daemon writes its own pid.
    pid_t parent = run({"-c", path("tavrik.conf"), "-p", "tavrik.pid"});
    EXPECT_EQ(wait_exit(parent), 0) << err();
    EXPECT_NE(err().find("[0] Tavrik going to daemon mode\n"), std::string::npos) << err();

    // Waiting for the newline means the pid file is complete before stol reads it.
    ASSERT_TRUE(wait_for([&] { return read_text(pid_file).find('\n') != std::string::npos; }));
    pid_t daemon = static_cast<pid_t>(std::stol(read_text(pid_file)));
    // Recorded so that TearDown kills the daemon if a later assertion stops the test.
    pids.push_back(daemon);
    ASSERT_NE(daemon, parent);
    EXPECT_TRUE(still_running(daemon));
    EXPECT_FALSE(exists(path("from_file.pid")));

    // A reload keeps the daemon and its pid file.
    kill(daemon, SIGHUP);
    // The 9 s sleep spans the reload before the daemon and its pid file are checked again.
    std::this_thread::sleep_for(9s);
    EXPECT_TRUE(still_running(daemon, 0ms));
    EXPECT_EQ(read_text(pid_file), std::to_string(daemon) + "\n");

    kill(daemon, SIGTERM);
    // wait_exit can reap the daemon only because the subreaper flag made it this process's child
    // once its parent exited.
    EXPECT_EQ(wait_exit(daemon), 0);
    EXPECT_FALSE(exists(pid_file));
    // Standard error of the daemon is /dev/null: nothing after detaching.
    EXPECT_EQ(err().find("Tavrik running as daemon process"), std::string::npos);
}

// -n, and setup mode, keep the process in the foreground although the file
// says daemon on.
class DaemonForeground : public DaemonProcess,
                         public ::testing::WithParamInterface<const char *> {};

TEST_P(DaemonForeground, StaysInForegroundAndUsr1StopsNothing) {
    std::string pid_file = path("tavrik.pid");
    write_text(path("tavrik.conf"), "daemon on\nprocess_id_file " + pid_file +
                                        "\nframerate 5\nvideodevice " + path("no_such_video0") +
                                        "\n");
    // The parameter is "-n" or "-s"; without -c the configuration is found in the working
    // directory.
    pid_t pid = run({GetParam()});
    ASSERT_TRUE(wait_line_prefix("[1] ")) << err();
    EXPECT_TRUE(still_running(pid));
    EXPECT_FALSE(exists(pid_file));
    EXPECT_EQ(err().find("going to daemon mode"), std::string::npos);

    // SIGUSR1 must neither end the process nor make its camera thread exit.
    kill(pid, SIGUSR1);
    EXPECT_TRUE(still_running(pid, 500ms));
    EXPECT_EQ(err().find("Thread exiting"), std::string::npos);

    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << err();
}

INSTANTIATE_TEST_SUITE_P(Switches, DaemonForeground, ::testing::Values("-n", "-s"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names are the switch without its dash: "n" and "s".
                             return std::string(info.param + 1);
                         });

TEST_F(DaemonProcess, HangupReloadsConfigurationAndStartsCamerasAgain) {
    write_text(path("tavrik.conf"), "framerate 5\nvideodevice " + path("no_such_video0") + "\n");
    pid_t pid = run({"-n"});
    ASSERT_TRUE(wait_line_prefix("[1] ")) << err();
    // The file changes before the reload; the new camera file must be read.
    write_text(path("cam1.conf"), "videodevice " + path("no_such_video1") + "\n");
    // cam1.conf is written first, so the main file never names a camera file that does not exist
    // yet.
    write_text(path("tavrik.conf"), "framerate 5\nthread " + path("cam1.conf") + "\n");
    kill(pid, SIGHUP);
    ASSERT_TRUE(wait_log("[0] tavrik restarted\n")) << err();
    // Later searches start at the restart line, so messages from the first start are not taken for
    // the reload's.
    size_t at = err().find("[0] tavrik restarted\n");
    ASSERT_TRUE(wait_log("[0] Thread 1 is from " + path("cam1.conf") + "\n", at)) << err();
    // A line from thread 1 after the new "Thread 1 is from" message shows the reloaded camera
    // actually started.
    ASSERT_TRUE(wait_line_prefix("[1] ", err().find("Thread 1 is from " + path("cam1.conf"))));
    EXPECT_TRUE(still_running(pid, 0ms));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << err();
}

} // namespace
