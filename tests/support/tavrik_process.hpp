#pragma once
// Runs the real tavrik binary for end-to-end tests: a temporary working
// directory, a configuration written by the test, standard error captured to
// a file, and the process always stopped at the end.

#include <string>
#include <sys/types.h>
#include <vector>

class tavrik_process {
public:
    // Makes a fresh temporary directory to run in.
    tavrik_process();
    ~tavrik_process();
    tavrik_process(const tavrik_process &) = delete;
    tavrik_process &operator=(const tavrik_process &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Writes a file below dir() (directories created as needed).
    void write_file(const std::string &name, const std::string &text) const;

    // Starts tavrik with args (the binary path is added); stderr goes to a log file.
    bool start(const std::vector<std::string> &args);
    // Sends sig; returns true when delivered.
    bool signal(int sig) const;
    // Waits up to seconds for the process to end; returns its wait status or -1.
    int wait(double seconds);
    // Asks a running daemon to end (SIGTERM) and waits up to seconds for it.
    void stop(double seconds);
    // Waits until the log contains text or time runs out.
    bool wait_for_log(const std::string &text, double seconds) const;
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string log_path_;
    pid_t pid_ = -1;
};

// Sleeps for seconds (fractions allowed).
void sleep_seconds(double seconds);
