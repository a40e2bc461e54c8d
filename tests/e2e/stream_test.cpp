// The real binary's live stream against clients on loopback that connect and
// never read: they must not keep the stream's ten places from a client that
// comes after them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/file_camera.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::camera_dir;
using e2e::file_camera;

// A client of the stream; rcvbuf > 0 makes its receive buffer that small, so
// that a client that never reads is full after a few frames.
int connect_client(int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 ||
        send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives on fd until the response header and one whole part are
// in, or seconds have passed; the number of complete parts seen.
int read_first_part(int fd, double seconds, std::string *data) {
    for (double t = 0; t < seconds; t += 0.1) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[65536];
            ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r == 0) return 0;
            if (r > 0) data->append(buf, static_cast<size_t>(r));
        }
        const size_t header = 205, part_header = 75;
        if (data->size() >= header + part_header) {
            long len = strtol(data->substr(header + 59, 12).c_str(), nullptr, 10);
            if (len > 0 && data->size() >= header + part_header + static_cast<size_t>(len) + 2)
                return 1;
        }
    }
    return 0;
}

TEST(StreamDaemon, ClientsThatNeverReadMakeRoomForOneThatDoes) {
    camera_dir dir("tavrik_stream_");
    ASSERT_FALSE(dir.path.empty());
    const std::string &camdir = dir.path;
    auto cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
    cam->start(scene_frame{});
    tavrik_process proc;
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    proc.write_file("tavrik.conf", "netcam_url file://" + camdir + "/cam.jpg\nframerate 10\n" +
                                       "target_dir " + proc.path("out") + "\nwebcam_port " +
                                       std::to_string(port) +
                                       "\nwebcam_maxrate 10\nwebcam_quality 95\n");
    ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
    ASSERT_TRUE(e2e::wait_listening(port, 20)) << proc.log();

    std::vector<int> dead;
    for (int i = 0; i < 10; i++) {
        int fd = connect_client(port, 4096);
        ASSERT_GE(fd, 0);
        dead.push_back(fd);
    }
    // They are all taken in before the next one comes.
    sleep_seconds(2);
    int live = connect_client(port, 0);
    ASSERT_GE(live, 0);
    std::string data;
    EXPECT_EQ(read_first_part(live, 60, &data), 1)
        << data.size() << " bytes reached the eleventh client";
    EXPECT_EQ(data.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0);

    for (int fd : dead)
        close(fd);
    close(live);
    cam.reset();
    proc.signal(SIGTERM);
    int status = proc.wait(20);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << proc.log();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
}

} // namespace
