// The real tavrik binary on an FTP camera over IPv6: pyftpdlib on ::1 only,
// in passive mode (EPSV) and, when the server refuses it, active mode
// (EPRT). A picture that changes starts an event whose pictures are saved.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "e2e/file_camera.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_lines;
using e2e::source_file;

const char PY[] = "/usr/bin/python3";

// The port pyftpdlib announced in its log ("PORT <n>"), or 0.
int announced_port(const std::string &log_path, double seconds) {
    for (double t = 0; t < seconds; t += 0.1) {
        std::string log = e2e::read_text(log_path);
        size_t p = log.find("PORT ");
        if (p != std::string::npos && log.find('\n', p) != std::string::npos)
            return atoi(log.c_str() + p + 5);
        sleep_seconds(0.1);
    }
    return 0;
}

struct FtpCase {
    const char *name;
    bool passive;
    const char *data_command;
};

void PrintTo(const FtpCase &c, std::ostream *os) {
    *os << c.name;
}

class FtpCameraIpv6 : public ::testing::TestWithParam<FtpCase> {};

TEST_P(FtpCameraIpv6, EventPicturesSaved) {
    const FtpCase &c = GetParam();
    tavrik_process proc;
    std::string dir = proc.dir();
    std::string home = dir + "/ftp";
    scene_frame still, moved;
    moved.square_x = 100;
    moved.square_y = 60;
    moved.square_size = 60;
    proc.write_file("ftp/.keep", "");
    ASSERT_TRUE(scene_write_jpeg(home + "/now.jpg", still));

    std::vector<std::string> argv = {PY,
                                     source_file("capture/ftp_server.py"),
                                     "cam",
                                     "Ftp6-s3cret",
                                     home,
                                     "--host",
                                     "::1",
                                     "--commands",
                                     dir + "/commands.txt"};
    if (!c.passive) argv.push_back("--no-passive");
    e2e::child_process server;
    ASSERT_TRUE(server.start(argv, dir + "/server.log"));
    int port = announced_port(dir + "/server.log", 10);
    ASSERT_GT(port, 0) << e2e::read_text(dir + "/server.log");

    proc.write_file("tavrik.conf",
                    "netcam_url ftp://cam:Ftp6-s3cret@[::1]:" + std::to_string(port) +
                        "/now.jpg\nframerate 10\nthreshold 300\ngap 60\n"
                        "target_dir " +
                        dir + "/out\n");
    ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
    ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 15)) << proc.log();
    bool saved = false;
    for (int i = 0; i < 60 && !saved; i++) {
        ASSERT_TRUE(scene_write_jpeg(home + "/now.jpg", i % 2 ? still : moved));
        saved = proc.wait_for_log("File of type 1 saved to", 0.5);
    }
    EXPECT_TRUE(saved) << proc.log();
    proc.signal(SIGTERM);
    int status = proc.wait(30);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << proc.log();

    std::string log = proc.log();
    EXPECT_EQ(log.find("Could not fetch initial image"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error getting jpeg image"), std::string::npos) << log;
    EXPECT_EQ(log.find("Ftp6-s3cret"), std::string::npos) << log;
    std::string commands = e2e::read_text(dir + "/commands.txt");
    EXPECT_GE(count_lines(commands, c.data_command), 2) << commands;
    EXPECT_EQ(count_lines(commands, "PASS"), 1) << commands;
    EXPECT_EQ(count_lines(commands, "PASV") + count_lines(commands, "PORT"), 0) << commands;
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpCameraIpv6,
                         ::testing::Values(FtpCase{"Passive", true, "EPSV"},
                                           FtpCase{"Active", false, "EPRT"}),
                         [](const ::testing::TestParamInfo<FtpCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
