// The real binary's control server: quit and restart of the whole daemon
// through it.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

#include "support/tavrik_process.hpp"
#include "control/webhttpd_fixture.hpp"

namespace {

using webhttpd_test::connect_to;
using webhttpd_test::read_all;
using webhttpd_test::send_all;

// Each test gets a control port found free at setup and a video device path that does not exist,
// so no real camera is involved.
class ControlDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        port = webhttpd_test::free_port();
        ASSERT_GT(port, 0);
        write_conf(1500);
    }

    // Rewrites the whole file; the restart test calls it again with another threshold, so the
    // value returned after the reload shows whether the file was read again.
    void write_conf(int threshold) {
        proc.write_file("tavrik.conf", "control_port " + std::to_string(port) +
                                           "\ncontrol_html_output off\nframerate 5\n"
                                           "videodevice " +
                                           proc.path("no_such_video0") + "\nthreshold " +
                                           std::to_string(threshold) + "\n");
    }

    bool start() {
        if (!proc.start({"-n", "-c", proc.path("tavrik.conf")})) return false;
        return wait_listening();
    }

    // Tries up to 300 times, 50 ms apart (about 15 s), and counts the server as ready once a TCP
    // connection succeeds; that socket is closed at once.
    bool wait_listening() {
        for (int i = 0; i < 300; i++) {
            int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            sleep_seconds(0.05);
        }
        return false;
    }

    std::string get(const std::string &path) { return webhttpd_test::get_body(port, path); }

    tavrik_process proc;
    int port = -1;
};

TEST_F(ControlDaemon, QuitEndsTheProcess) {
    ASSERT_TRUE(start()) << proc.log();
    EXPECT_EQ(get("/0/config/get?query=control_html_output"), "control_html_output = off\nDone\n");
    EXPECT_EQ(get("/0/action/quit"), "quit in progress ... bye\nDone\n");
    int status = proc.wait(20);
    // The message attached here shows that -1 from wait means the process had not ended within the
    // 20 seconds.
    ASSERT_NE(status, -1) << "still running after quit\n" << proc.log();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = proc.log();
    EXPECT_NE(log.find("httpd quit"), std::string::npos);
    EXPECT_NE(log.find("httpd Closing"), std::string::npos);
    EXPECT_NE(log.find("Tavrik terminating"), std::string::npos);
}

TEST_F(ControlDaemon, RestartReloadsTheConfigurationAndServesAgain) {
    ASSERT_TRUE(start()) << proc.log();
    EXPECT_EQ(get("/0/config/get?query=threshold"), "threshold = 1500\nDone\n");
    write_conf(2400);
    EXPECT_EQ(get("/0/action/restart"), "restart in progress ...\nDone\n");
    ASSERT_TRUE(proc.wait_for_log("tavrik restarted", 20)) << proc.log();
    // A new control server on the same port, with the re-read value.
    std::string value;
    // Retries because the new server may not listen yet when the restart line is logged; an empty
    // value after 300 tries (about 15 s) fails the check below.
    for (int i = 0; i < 300 && value.empty(); i++) {
        std::string reply = get("/0/config/get?query=threshold");
        if (reply == "threshold = 2400\nDone\n")
            value = reply;
        else
            sleep_seconds(0.05);
    }
    EXPECT_EQ(value, "threshold = 2400\nDone\n") << proc.log();
    EXPECT_TRUE(proc.signal(SIGTERM));
    int status = proc.wait(20);
    ASSERT_NE(status, -1) << proc.log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
