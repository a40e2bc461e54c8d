// The real daemon asked to write its configuration back where that cannot
// be done: the files stay as they were, byte for byte, and the control
// server says what failed instead of "Done".

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "support/tavrik_process.hpp"
#include "support/test_util.hpp"

namespace {

using webhttpd_test::get_body;
using webhttpd_test::read_file;

// How the daemon is held back from writing.
enum class obstacle {
    none,
    size_limit, // every file it writes stops at 4 KB (a full disk, as it sees it)
    read_only,  // the configuration directory takes no new file
};

// The daemon run for one case: its standard error goes through a pipe, so
// that the size limit on its files does not cut its log.
class daemon_run {
  public:
    ~daemon_run() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    bool start(const std::string &dir, const std::string &conf, obstacle how, uid_t uid,
               gid_t gid) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::string exe = TAVRIK_EXE;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 2);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            if (chdir(dir.c_str()) != 0) _exit(126);
            if (how == obstacle::size_limit) {
                // Ignored signals stay ignored across exec: writes past the
                // limit fail with EFBIG instead of killing the daemon.
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit lim = {4096, 4096};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            if (uid != getuid() &&
                (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(125);
            execl(exe.c_str(), exe.c_str(), "-n", "-c", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                log_.append(buf, static_cast<size_t>(n));
            }
            close(fd);
        });
        return true;
    }

    std::string log() {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }

    bool wait_for_log(const std::string &text, double seconds) {
        for (double t = 0; t < seconds; t += 0.05) {
            if (log().find(text) != std::string::npos) return true;
            sleep_seconds(0.05);
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string log_;
};

// Everyone may reach path (each directory searchable, the file readable
// and executable): the daemon can then run as another user.
bool others_may_run(const std::string &path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        struct stat st;
        if (stat(path.substr(0, pos).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) && (st.st_mode & S_IROTH);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    std::string out = run_command("ls -A '" + dir + "'");
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        names.push_back(out.substr(start, nl - start));
    return names;
}

struct WriteCase {
    const char *what;
    obstacle how;
    bool html;
    const char *reason; // in the reply and the log; nullptr: the write succeeds
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.what;
}

class ConfWriteDaemon : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ConfWriteDaemon, ReplySaysWhetherTheFilesWereWritten) {
    const WriteCase &c = GetParam();
    tavrik_process scratch; // its folder; the daemon is run here
    const std::string etc = scratch.path("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);

    // As root, an unwritable directory needs a daemon that is not root.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (c.how == obstacle::read_only && uid == 0) {
        struct passwd *nobody = getpwnam("nobody");
        if (!nobody || !others_may_run(TAVRIK_EXE))
            GTEST_SKIP() << "running as root, and the daemon cannot run as nobody here";
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }

    int port = free_port();
    ASSERT_GT(port, 0);
    const std::string main_file = etc + "/tavrik.conf";
    const std::string cam_file = etc + "/cam1.conf";
    // The operator's own files: comments the write-back would drop, and a
    // camera file with long commands, the kind that was cut off.
    const std::string main_text = "# the lobby camera, see the wiki\ncontrol_port " +
                                  std::to_string(port) + "\ncontrol_html_output " +
                                  (c.html ? "on" : "off") + "\nframerate 5\nvideodevice " +
                                  scratch.path("no_such_video0") + "\nthread " + cam_file + "\n";
    const std::string cam_text = "# second camera\nvideodevice " + scratch.path("no_such_video1") +
                                 "\non_event_start " + std::string(3000, 'e') + "\nsql_query " +
                                 std::string(3000, 'q') + "\n";
    scratch.write_file("etc/tavrik.conf", main_text);
    scratch.write_file("etc/cam1.conf", cam_text);
    if (uid != getuid()) {
        // The files are the daemon's to write, the directory is not.
        ASSERT_EQ(chmod(scratch.dir().c_str(), 0755), 0);
        ASSERT_EQ(chown(main_file.c_str(), uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chown(cam_file.c_str(), uid, static_cast<gid_t>(-1)), 0);
    }
    // Made writable again however the test ends, so that it can be removed.
    struct writable_again {
        std::string dir;
        ~writable_again() { chmod(dir.c_str(), 0755); }
    } restore{etc};
    if (c.how == obstacle::read_only) {
        ASSERT_EQ(chmod(etc.c_str(), 0555), 0);
    }

    daemon_run daemon;
    ASSERT_TRUE(daemon.start(scratch.dir(), main_file, c.how, uid, gid));
    ASSERT_TRUE(wait_listening(port, 30)) << daemon.log();

    std::string reply = get_body(port, "/0/config/writeyes");
    if (!c.reason) {
        EXPECT_EQ(reply.find("Failed"), std::string::npos) << reply;
        EXPECT_NE(reply.find(c.html ? "write done !" : "Thread 0 write\nDone\n"), std::string::npos)
            << reply;
        EXPECT_NE(read_file(main_file).find("\nframerate 5\n"), std::string::npos);
        EXPECT_NE(read_file(main_file), main_text);
        EXPECT_NE(read_file(cam_file).find("\non_event_start " + std::string(3000, 'e') + "\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(reply.find("Done"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("done"), std::string::npos) << reply;
        EXPECT_NE(reply.find(c.html ? "write failed: " : "Thread 0 write\nFailed: "),
                  std::string::npos)
            << reply;
        for (const std::string &text : {main_file, cam_file, std::string(c.reason)})
            EXPECT_NE(reply.find(text), std::string::npos) << text << "\n" << reply;
        EXPECT_EQ(read_file(main_file), main_text);
        EXPECT_EQ(read_file(cam_file), cam_text);
        EXPECT_TRUE(daemon.wait_for_log("Writing config file " + cam_file + " failed", 10))
            << daemon.log();
    }
    // Nothing half-written is left beside them.
    EXPECT_EQ(names_in(etc), (std::vector<std::string>{"cam1.conf", "tavrik.conf"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfWriteDaemon,
    ::testing::Values(WriteCase{"written", obstacle::none, false, nullptr},
                      WriteCase{"written_html", obstacle::none, true, nullptr},
                      WriteCase{"disk_full", obstacle::size_limit, false, "File too large"},
                      WriteCase{"disk_full_html", obstacle::size_limit, true, "File too large"},
                      WriteCase{"directory_read_only", obstacle::read_only, false,
                                "Permission denied"}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.what); });

} // namespace
