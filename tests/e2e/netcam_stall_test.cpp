// The real tavrik binary against network cameras and FTP servers that
// misbehave (bad_camera.py: a byte now and then, replies that never end, a
// transfer reply sent together with the preliminary one) or die (our HTTP
// camera and pyftpdlib, killed): a stop is never held up by them, a camera
// that stalls is dropped and reconnected, and a dead one is reported lost.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_lines;
using e2e::count_of;
using e2e::source_file;

const char PY[] = "/usr/bin/python3";

// The daemon on one network camera (the main context is the camera, thread 0
// of the control server), with the lost-camera command logged and the control
// server answering in plain text.
class NetcamRun {
  public:
    NetcamRun() {
        out = proc.path("out");
        cmds = proc.path("commands.txt");
        control_port = free_port();
    }
    ~NetcamRun() {
        if (proc.pid() > 0) {
            proc.signal(SIGKILL);
            proc.wait(10);
        }
    }

    bool start(const std::string &url, int framerate) {
        proc.write_file("tavrik.conf",
                        "netcam_url " + url + "\nframerate " + std::to_string(framerate) +
                            "\ntarget_dir " + out + "\noutput_normal off\nquiet on\n" +
                            "on_camera_lost echo lost >> " + cmds + "\ncontrol_port " +
                            std::to_string(control_port) + "\ncontrol_html_output off\n");
        return proc.start({"-n", "-c", proc.path("tavrik.conf")}) &&
               proc.wait_for_log("] Thread 1 started", 15);
    }

    // SIGTERM; true when the daemon ended with status 0 within seconds.
    bool terminate(double seconds) {
        proc.signal(SIGTERM);
        int status = proc.wait(seconds);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string connection() {
        int fd = webhttpd_test::connect_to(control_port);
        if (fd < 0) return "<no connection>";
        webhttpd_test::send_all(fd,
                                "GET /0/detection/connection HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string reply = webhttpd_test::read_all(fd);
        close(fd);
        return webhttpd_test::body_of(reply);
    }

    bool wait_for_connection(const std::string &state, double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            if (connection() == "Thread 0 " + state + "\n") return true;
            sleep_seconds(0.5);
        }
        return false;
    }

    int lost_commands() const { return count_lines(e2e::read_text(cmds), "lost"); }

    tavrik_process proc;
    std::string out, cmds;
    int control_port = 0;
};

// bad_camera.py in one of its modes, on a free port; what it saw goes to its
// events file.
class BadPeer {
  public:
    explicit BadPeer(const std::string &dir) : dir_(dir) {}

    bool start(const std::string &mode, int good) {
        port = free_port();
        std::string jpeg = dir_ + "/peer.jpg";
        if (!scene_write_jpeg(jpeg, scene_frame{})) return false;
        events_ = dir_ + "/events.txt";
        return peer_.start({PY, source_file("e2e/bad_camera.py"), mode, "--port",
                            std::to_string(port), "--jpeg", jpeg, "--events", events_, "--good",
                            std::to_string(good)},
                           dir_ + "/peer.log") &&
               wait_listening(port, 10);
    }

    int count(const std::string &event) const {
        return count_lines(e2e::read_text(events_), event);
    }

    bool wait_for(const std::string &event, int n, double seconds) const {
        for (double t = 0; t < seconds; t += 0.1) {
            if (count(event) >= n) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    int port = 0;

  private:
    std::string dir_, events_;
    e2e::child_process peer_;
};

std::string url_of(const std::string &mode, int port) {
    std::string host = "cam:pw@127.0.0.1:" + std::to_string(port);
    if (mode.rfind("ftp", 0) == 0) return "ftp://" + host + "/now.jpg";
    return "http://" + host + (mode == "stream-trickle" ? "/stream" : "/now.jpg");
}

struct StallCase {
    const char *name;
    const char *mode;
    int good;          // good answers before the peer misbehaves
    const char *phase; // peer event that shows the misbehaviour under way
    const char *message;
};

void PrintTo(const StallCase &c, std::ostream *os) {
    *os << c.name;
}

class NetcamStall : public ::testing::TestWithParam<StallCase> {};

// A stop comes while the camera is misbehaving, at start (the camera thread
// is inside netcam_start) or later (the receiving thread is): the daemon
// ends at once, as with a camera that behaves.
TEST_P(NetcamStall, SignalEndsTheDaemonPromptly) {
    const StallCase &c = GetParam();
    NetcamRun run;
    BadPeer peer(run.proc.dir());
    ASSERT_TRUE(peer.start(c.mode, c.good));
    ASSERT_TRUE(run.start(url_of(c.mode, peer.port), 5)) << run.proc.log();
    ASSERT_TRUE(peer.wait_for(c.phase, 1, 40)) << run.proc.log();
    sleep_seconds(2);
    EXPECT_TRUE(run.terminate(20)) << run.proc.log();
    EXPECT_NE(run.proc.log().find(c.message), std::string::npos) << run.proc.log();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, NetcamStall,
    ::testing::Values(StallCase{"HttpPictureAtStart", "http-trickle", 0, "trickle",
                                "Network camera start stopped"},
                      StallCase{"HttpStreamAtStart", "stream-trickle", 0, "trickle",
                                "Network camera start stopped"},
                      StallCase{"FtpEndlessGreeting", "ftp-greeting", 0, "connect",
                                "ftp server reply longer than"},
                      StallCase{"FtpEndlessLine", "ftp-line", 0, "connect",
                                "ftp server reply longer than"},
                      StallCase{"FtpDownloadAtStart", "ftp-slow-data", 0, "trickle",
                                "Network camera start stopped"},
                      StallCase{"HttpPictureRunning", "http-trickle", 3, "trickle", ""},
                      StallCase{"HttpStreamRunning", "stream-trickle", 5, "trickle", ""},
                      StallCase{"FtpDownloadRunning", "ftp-slow-data", 3, "trickle", ""}),
    [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

// SIGHUP while the camera thread is stuck in a start that trickles: the
// reload is not held up, and the camera is started afresh after it.
TEST(NetcamReload, ReloadDuringAStartThatTrickles) {
    NetcamRun run;
    BadPeer peer(run.proc.dir());
    ASSERT_TRUE(peer.start("http-trickle", 0));
    ASSERT_TRUE(run.start(url_of("http-trickle", peer.port), 5)) << run.proc.log();
    ASSERT_TRUE(peer.wait_for("trickle", 1, 40)) << run.proc.log();
    sleep_seconds(2);
    run.proc.signal(SIGHUP);
    EXPECT_TRUE(run.proc.wait_for_log("tavrik restarted", 20)) << run.proc.log();
    EXPECT_TRUE(peer.wait_for("trickle", 2, 30)) << run.proc.log();
    EXPECT_TRUE(run.terminate(20)) << run.proc.log();
}

class NetcamTrickle : public ::testing::TestWithParam<StallCase> {};

// After some good pictures the camera sends a byte now and then: the client
// drops the connection when a header or picture has taken too long and
// connects again, while the camera loop, which gets no new picture, reports
// the camera lost.
TEST_P(NetcamTrickle, CameraThatTricklesIsReconnectedAndReportedLost) {
    const StallCase &c = GetParam();
    NetcamRun run;
    BadPeer peer(run.proc.dir());
    ASSERT_TRUE(peer.start(c.mode, c.good));
    ASSERT_TRUE(run.start(url_of(c.mode, peer.port), 2)) << run.proc.log();
    ASSERT_TRUE(peer.wait_for("trickle", 1, 40)) << run.proc.log();
    // The client may have connected once more before the trickle began.
    int connects = peer.count(c.phase);
    EXPECT_TRUE(peer.wait_for(c.phase, connects + 2, 60)) << run.proc.log();
    EXPECT_TRUE(run.proc.wait_for_log("Video signal lost - Adding grey image", 45))
        << run.proc.log();
    EXPECT_TRUE(run.wait_for_connection("Lost connection", 5)) << run.connection();
    EXPECT_TRUE(run.terminate(20)) << run.proc.log();
    EXPECT_EQ(run.lost_commands(), 1);
    EXPECT_NE(run.proc.log().find(c.message), std::string::npos) << run.proc.log();
}

INSTANTIATE_TEST_SUITE_P(Peers, NetcamTrickle,
                         ::testing::Values(StallCase{"HttpPicture", "http-trickle", 3, "connect",
                                                     "Camera response header not complete within"},
                                           StallCase{"HttpStream", "stream-trickle", 5, "connect",
                                                     "Picture header not complete within"},
                                           StallCase{"FtpDownload", "ftp-slow-data", 3, "login",
                                                     "ftp picture not complete within"}),
                         [](const ::testing::TestParamInfo<StallCase> &i) {
                             return std::string(i.param.name);
                         });

// A fast FTP server sends the "150" and the "226" of a download in one
// segment. Every picture comes at the camera's pace on one login: nothing
// waits for a reply that has already arrived.
TEST(NetcamFtp, TransferReplyInOneSegmentWithThePreliminaryOne) {
    NetcamRun run;
    BadPeer peer(run.proc.dir());
    ASSERT_TRUE(peer.start("ftp-one-write", 0));
    ASSERT_TRUE(run.start(url_of("ftp-one-write", peer.port), 5)) << run.proc.log();
    EXPECT_TRUE(peer.wait_for("retr", 20, 40)) << run.proc.log();
    EXPECT_TRUE(run.terminate(20)) << run.proc.log();
    std::string log = run.proc.log();
    EXPECT_EQ(peer.count("login"), 1) << log;
    EXPECT_EQ(log.find("Error getting jpeg image"), std::string::npos) << log;
    EXPECT_EQ(log.find("ftp server reply"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not fetch initial image"), std::string::npos) << log;
}

// A camera whose server is killed: the camera loop, which gets no new
// picture, reports it lost (log, on_camera_lost, the control server's
// connection answer); when the server is back, so is the camera.
struct DeadCase {
    const char *name;
    const char *kind; // "single", "stream", "ftp"
};

void PrintTo(const DeadCase &c, std::ostream *os) {
    *os << c.name;
}

class NetcamDead : public ::testing::TestWithParam<DeadCase> {};

TEST_P(NetcamDead, KilledCameraIsReportedLostAndFoundAgain) {
    const DeadCase &c = GetParam();
    NetcamRun run;
    std::string dir = run.proc.dir();
    ASSERT_TRUE(scene_write_jpeg(dir + "/now.jpg", scene_frame{}));
    int port = free_port();
    std::string kind = c.kind;
    std::vector<std::string> argv;
    std::string url;
    if (kind == "ftp") {
        argv = {
            PY, source_file("capture/ftp_server.py"), "cam", "Pw-4ftp", dir, std::to_string(port)};
        url = "ftp://cam:Pw-4ftp@127.0.0.1:" + std::to_string(port) + "/now.jpg";
    } else {
        argv = {PY,       source_file("capture/fake_camera.py"),
                "--jpeg", dir + "/now.jpg",
                "--port", std::to_string(port)};
        url = "http://127.0.0.1:" + std::to_string(port) +
              (kind == "stream" ? "/stream" : "/single.jpg");
    }
    auto peer = std::make_unique<e2e::child_process>();
    ASSERT_TRUE(peer->start(argv, dir + "/peer.log"));
    ASSERT_TRUE(wait_listening(port, 10));
    ASSERT_TRUE(run.start(url, 2)) << run.proc.log();
    ASSERT_TRUE(run.wait_for_connection("Connection OK", 20)) << run.connection();
    sleep_seconds(3);

    peer->stop(); // SIGKILL: the camera dies without a word
    ASSERT_TRUE(run.proc.wait_for_log("Video signal lost - Adding grey image", 45))
        << run.proc.log();
    EXPECT_TRUE(run.wait_for_connection("Lost connection", 5)) << run.connection();
    for (double t = 0; t < 5 && run.lost_commands() < 1; t += 0.1)
        sleep_seconds(0.1);
    EXPECT_EQ(run.lost_commands(), 1);

    peer = std::make_unique<e2e::child_process>();
    ASSERT_TRUE(peer->start(argv, dir + "/peer2.log"));
    EXPECT_TRUE(run.proc.wait_for_log("Video signal re-acquired", 30)) << run.proc.log();
    EXPECT_TRUE(run.wait_for_connection("Connection OK", 5)) << run.connection();
    EXPECT_TRUE(run.terminate(20)) << run.proc.log();
    EXPECT_EQ(count_of(run.proc.log(), "Video signal lost - Adding grey image"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cameras, NetcamDead,
                         ::testing::Values(DeadCase{"HttpPicture", "single"},
                                           DeadCase{"HttpStream", "stream"},
                                           DeadCase{"Ftp", "ftp"}),
                         [](const ::testing::TestParamInfo<DeadCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
