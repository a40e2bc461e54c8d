// ./scripts/demo in a fresh copy of the source tree, as a new user runs it:
// it builds the daemon, records an event with pictures and a movie from its
// demo camera, serves the stream and the control pages on loopback, and on
// SIGINT stops everything it started.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/movie_probe.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> ppid;
    DIR *d = opendir("/proc");
    if (!d) return ppid;
    while (dirent *e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = read_text("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        ppid[pid] = parent;
    }
    closedir(d);
    return ppid;
}

// Every process below this one.
std::set<pid_t> descendants() {
    std::map<pid_t, pid_t> ppid = parents();
    std::set<pid_t> found{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : ppid)
            if (found.count(parent) && found.insert(pid).second) grew = true;
    }
    found.erase(getpid());
    return found;
}

void reap_children() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// TCP ports listening on this machine: port -> local addresses.
std::multimap<int, std::string> listening() {
    std::multimap<int, std::string> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_text(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream is(line);
            std::string sl, local, remote, state;
            is >> sl >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            ports.emplace(std::stoi(local.substr(colon + 1), nullptr, 16), local.substr(0, colon));
        }
    }
    return ports;
}

// The demo runs below the test; every process it starts is reparented here
// when its parent ends, so TearDown can find and end whatever is left even
// when the test fails half-way.
class Demo : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        char tmpl[] = "/tmp/tavrik-demo-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        clone = dir / "tavrik";
        log_path = dir / "demo.log";
    }

    void TearDown() override {
        for (int round = 0; round < 50; round++) {
            reap_children();
            std::set<pid_t> left = descendants();
            if (left.empty()) break;
            for (pid_t pid : left)
                kill(pid, SIGKILL);
            std::this_thread::sleep_for(100ms);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The files a clone of the source tree holds: tracked and new files,
    // nothing ignored (no build trees, no earlier demo output).
    void copy_sources() {
        fs::create_directories(clone);
        std::string src = movie_test::quoted(TAVRIK_SOURCE_DIR);
        std::string cmd = "cd " + src + " && if git rev-parse --git-dir > /dev/null 2>&1; then " +
                          "git ls-files -z --cached --others --exclude-standard | " +
                          "tar --null --ignore-failed-read -T - -cf - 2>/dev/null; else " +
                          "tar --exclude=./build --exclude=./demo-output -cf - .; fi | tar -C " +
                          movie_test::quoted(clone.string()) + " -xf -";
        int rc = 0;
        run_command(cmd, &rc);
        ASSERT_EQ(rc, 0) << cmd;
        ASSERT_TRUE(fs::exists(clone / "scripts/demo"));
        ASSERT_FALSE(fs::exists(clone / "build"));
    }

    void start_demo() {
        pid_t parent = getpid();
        demo = fork();
        ASSERT_GE(demo, 0);
        if (demo == 0) {
            // If the test process dies (a time limit), the demo cleans up
            // after itself as it does for any SIGTERM.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            // The script traps SIGINT: it must not start with it ignored.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            if (chdir(clone.c_str()) != 0) _exit(127);
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = open("/dev/null", O_RDONLY);
            if (fd < 0 || null < 0) _exit(127);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("./scripts/demo", "./scripts/demo", static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    // Waits until the log matches re, the demo ends or the deadline passes;
    // the match (empty when there is none).
    std::smatch wait_log(const std::regex &re, clock_type::time_point deadline) {
        std::smatch m;
        while (true) {
            log = read_text(log_path);
            if (std::regex_search(log, m, re)) return m;
            if (waitpid(demo, &demo_status, WNOHANG) == demo) {
                demo_ended = true;
                return m;
            }
            if (clock_type::now() > deadline) return m;
            std::this_thread::sleep_for(200ms);
        }
    }

    fs::path dir, clone, log_path;
    pid_t demo = -1;
    int demo_status = 0;
    bool demo_ended = false;
    std::string log;
};

TEST_F(Demo, FreshCloneRecordsAnEventAndStopsCleanlyOnSigint) {
    ASSERT_NO_FATAL_FAILURE(copy_sources());
    auto start = clock_type::now();
    ASSERT_NO_FATAL_FAILURE(start_demo());

    // Building takes most of the time; the first pass of the demo camera's
    // box starts about 10 seconds after tavrik connects and the event ends
    // 10 seconds after it.
    std::smatch m = wait_log(std::regex(R"(live stream: +http://127\.0\.0\.1:(\d+)/\n +)"
                                        R"(control server: +http://127\.0\.0\.1:(\d+)/\n +)"
                                        R"(pictures, snapshots and movies go to (\S+)\n)"),
                             start + 170s);
    ASSERT_FALSE(m.empty()) << "no banner; demo ended: " << demo_ended << "\n" << log;
    int stream_port = std::stoi(m[1]);
    int control_port = std::stoi(m[2]);
    fs::path output = m[3].str();
    EXPECT_EQ(fs::weakly_canonical(output), fs::weakly_canonical(clone / "demo-output"));
    // The built-in defaults would open /dev/video0: the demo must say where
    // its camera is.
    std::string conf = read_text(clone / "build/demo/tavrik-demo.conf");
    std::smatch cm;
    ASSERT_TRUE(std::regex_search(conf, cm, std::regex(R"(netcam_url http://127\.0\.0\.1:(\d+)/)")))
        << conf;
    int camera_port = std::stoi(cm[1]);

    auto banner = clock_type::now();
    m = wait_log(std::regex(R"(demo: movie written: (\S+)\n)"), banner + 120s);
    ASSERT_FALSE(m.empty()) << "no movie; demo ended: " << demo_ended << "\n" << log;
    fs::path movie = m[1].str();
    EXPECT_EQ(fs::weakly_canonical(movie.parent_path()), fs::weakly_canonical(output));
    EXPECT_NE(log.find("demo: event 01 started"), std::string::npos);

    // The event's pictures and its finished movie of the camera's frames.
    int pictures = 0;
    for (const auto &e : fs::directory_iterator(output))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(\d\d-\d{14}-\d\d\.jpg)")))
            pictures++;
    EXPECT_GE(pictures, 5);
    auto probe = movie_test::probe(movie.string());
    EXPECT_EQ(probe["width"], "640") << probe["error"];
    EXPECT_EQ(probe["height"], "480");
    EXPECT_GE(atoi(probe["nb_read_frames"].c_str()), 20);

    // The live stream and the control server answer, on loopback only.
    std::string stream = run_command(
        "curl -s -i -m 3 http://127.0.0.1:" + std::to_string(stream_port) + "/ 2>/dev/null");
    EXPECT_NE(stream.find("multipart/x-mixed-replace"), std::string::npos);
    EXPECT_NE(stream.find("--BoundaryString"), std::string::npos);
    EXPECT_NE(stream.find("\xff\xd8"), std::string::npos);
    std::string control = run_command(
        "curl -s -m 3 http://127.0.0.1:" + std::to_string(control_port) + "/ 2>/dev/null");
    EXPECT_NE(control.find("Running [1] Threads"), std::string::npos) << control;
    auto ports = listening();
    for (int port : {stream_port, control_port}) {
        auto [from, to] = ports.equal_range(port);
        ASSERT_NE(from, to) << port;
        for (auto it = from; it != to; ++it)
            EXPECT_EQ(it->second, "0100007F") << port;
    }

    // A periodic snapshot within its 30 seconds.
    bool snapshot = false;
    for (auto until = clock_type::now() + 35s; !snapshot && clock_type::now() < until;) {
        for (const auto &e : fs::directory_iterator(output))
            snapshot |= e.path().filename().string().find("-snapshot.jpg") != std::string::npos;
        if (!snapshot) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(snapshot);

    // Ctrl-C: the script stops tavrik and the camera and leaves nothing.
    ASSERT_EQ(kill(demo, SIGINT), 0);
    bool ended = false;
    for (auto until = clock_type::now() + 45s; !ended && clock_type::now() < until;) {
        ended = waitpid(demo, &demo_status, WNOHANG) == demo;
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << read_text(log_path);
    demo = -1;
    EXPECT_TRUE(WIFEXITED(demo_status) && WEXITSTATUS(demo_status) == 130) << demo_status;
    log = read_text(log_path);
    EXPECT_NE(log.find("Tavrik terminating"), std::string::npos) << log;
    EXPECT_NE(log.find("demo: stopped"), std::string::npos);

    reap_children();
    std::set<pid_t> left = descendants();
    EXPECT_TRUE(left.empty()) << "left running: " << left.size() << " processes, first "
                              << (left.empty() ? 0 : *left.begin());
    ports = listening();
    for (int port : {stream_port, control_port, camera_port})
        EXPECT_EQ(ports.count(port), 0u) << port;
}

} // namespace
