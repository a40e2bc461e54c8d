/*
 * Runs the tavrik binary as a child of the test. The constructor makes a temporary directory and
 * the log path inside it; start forks and execs the binary with that directory as its working
 * directory, and wait polls with WNOHANG, so a test never hangs on a process that will not exit.
 * stop sends SIGTERM and then waits. The destructor kills and reaps whatever is still running
 * before it removes the directory, unless TAVRIK_KEEP_TEST_DIRS is set. pid_ is -1 once the child
 * has been reaped; signal, stop and wait check it first.
 */
#include "support/tavrik_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TAVRIK_BINARY_DIR
#define TAVRIK_BINARY_DIR "."
#endif

void sleep_seconds(double seconds)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // Only the fractional part goes into nanoseconds: 1.25 gives tv_sec 1 and tv_nsec 250000000.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // On EINTR nanosleep writes the time still left back into ts, so the loop sleeps only the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

tavrik_process::tavrik_process()
{
    char tmpl[] = "/tmp/tavrik-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_ = dir_ + "/tavrik.log";
}

tavrik_process::~tavrik_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaping after SIGKILL leaves no zombie, and the child has ended before its directory is
        // removed.
        waitpid(pid_, nullptr, 0);
    }
    if (!getenv("TAVRIK_KEEP_TEST_DIRS")) {
        [[maybe_unused]] int rc = system(("rm -rf '" + dir_ + "'").c_str());
    }
}

void tavrik_process::write_file(const std::string &name, const std::string &text) const
{
    std::string full = path(name);
    // The search starts past dir_ and its slash, so only directories below dir_ are made,
    // outermost first: "a/b/c.conf" makes dir/a, then dir/a/b. mkdir on one that already exists
    // just fails.
    for (size_t pos = full.find('/', dir_.size() + 1); pos != std::string::npos; pos = full.find('/', pos + 1))
        mkdir(full.substr(0, pos).c_str(), 0755);
    std::ofstream(full) << text;
}

bool tavrik_process::start(const std::vector<std::string> &args)
{
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) != 0)
            _exit(127);
        // Standard output and error both append to the log; standard input reads /dev/null.
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(fd, 1);
        std::vector<char *> argv;
        std::string exe = TAVRIK_BINARY_DIR "/tavrik";
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails; 127 then shows up in the wait status.
        _exit(127);
    }
    return true;
}

bool tavrik_process::signal(int sig) const
{
    return pid_ > 0 && kill(pid_, sig) == 0;
}

void tavrik_process::stop(double seconds) {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    wait(seconds);
}

int tavrik_process::wait(double seconds)
{
    if (pid_ <= 0)
        return -1;
    // waited counts sleeps, not clock time, so the real wait can run longer; seconds of 0 still
    // checks once.
    for (double waited = 0; waited <= seconds; waited += 0.05) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Forgetting the reaped pid keeps signal and the destructor from hitting a process
            // that reuses it.
            pid_ = -1;
            return status;
        }
        sleep_seconds(0.05);
    }
    return -1;
}

std::string tavrik_process::log() const
{
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool tavrik_process::wait_for_log(const std::string &text, double seconds) const
{
    // The whole log is read again on each try.
    for (double waited = 0; waited <= seconds; waited += 0.1) {
        if (log().find(text) != std::string::npos)
            return true;
        sleep_seconds(0.1);
    }
    return false;
}
