// Where a log line goes: the system log and standard error, the journal's
// stream under systemd (each line once, with its priority), a terminal (with
// the time in front).

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/capture_stderr.hpp"

// The system log as the daemon's code sees it: this program's own syslog()
// (and the fortified variant) takes the place of the C library's, so the test
// sees every line handed to it.
namespace {
std::vector<std::pair<int, std::string>> syslog_lines;

void record_syslog(int priority, const char *fmt, va_list ap) {
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, ap);
    syslog_lines.emplace_back(priority, text);
}
} // namespace

extern "C" void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record_syslog(priority, fmt, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record_syslog(priority, fmt, ap);
    va_end(ap);
}

namespace {

// "device:inode" of what file descriptor 2 is now.
std::string stderr_id() {
    struct stat st;
    EXPECT_EQ(fstat(STDERR_FILENO, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class env_var {
  public:
    env_var(const char *name, const std::string *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~env_var() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

} // namespace

// Lines written while another file is standard error (as after daemon mode
// points it at /dev/null) go the usual way even with JOURNAL_STREAM set.
TEST(TavrikLogDestination, JournalStreamGetsEachLineOnceWithItsPriority) {
    syslog_lines.clear();
    std::string journal_id;
    std::string journal_text;
    {
        capture_stderr cap;
        journal_id = stderr_id();
        env_var env("JOURNAL_STREAM", &journal_id);
        tavrik_log(LOG_ERR, 0, "camera %d lost", 1);
        tavrik_log(LOG_INFO, 0, "started");
        tavrik_log(LOG_DEBUG, 0, "detail");
        tavrik_log(-1, 0, "console only");
        errno = ENOENT;
        tavrik_log(LOG_WARNING, 1, "open");
        journal_text = cap.text();

        // Another stream on fd 2 while JOURNAL_STREAM still names the first.
        capture_stderr other;
        tavrik_log(LOG_ERR, 0, "not the journal");
        EXPECT_EQ(other.text(), "[0] not the journal\n");
    }
    EXPECT_EQ(journal_text, "<3>[0] camera 1 lost\n"
                            "<6>[0] started\n"
                            "<7>[0] detail\n"
                            "<6>[0] console only\n"
                            "<4>[0] open: No such file or directory\n");
    // Only the line written away from the journal reached the system log.
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].first, LOG_ERR);
    EXPECT_EQ(syslog_lines[0].second, "[0] not the journal");
}

TEST(TavrikLogDestination, OutsideTheJournalLinesGoToSystemLogAndStderrUnprefixed) {
    struct Case {
        const char *journal_stream; // nullptr: unset
    };
    const Case cases[] = {{nullptr}, {""}, {"garbage"}, {"1:2x"}, {"0:0"}};
    for (const Case &c : cases) {
        syslog_lines.clear();
        std::string value = c.journal_stream ? c.journal_stream : "";
        env_var env("JOURNAL_STREAM", c.journal_stream ? &value : nullptr);
        capture_stderr cap;
        tavrik_log(LOG_NOTICE, 0, "hello");
        tavrik_log(-1, 0, "console");
        SCOPED_TRACE(c.journal_stream ? c.journal_stream : "(unset)");
        EXPECT_EQ(cap.text(), "[0] hello\n[0] console\n");
        ASSERT_EQ(syslog_lines.size(), 1u);
        EXPECT_EQ(syslog_lines[0].first, LOG_NOTICE);
        EXPECT_EQ(syslog_lines[0].second, "[0] hello");
    }
}

TEST(TavrikLogDestination, TerminalLinesStartWithTheTime) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    cfmakeraw(&tio); // no newline translation: the bytes as written
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);

    syslog_lines.clear();
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    tavrik_log(LOG_INFO, 0, "on a terminal");
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    char buf[256];
    while (out.find('\n') == std::string::npos) {
        ssize_t n = read(master, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        out.append(buf, static_cast<size_t>(n));
    }
    close(slave);
    close(master);
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[0\] on a terminal\n)")))
        << out;
    // The system log keeps its own time stamp and gets the bare line.
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].second, "[0] on a terminal");
}
