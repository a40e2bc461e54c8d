// FTP login against a scripted server: which commands the client sends and
// how it reads the replies.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/netcam.hpp"
#include "capture/netcam_ftp.hpp"
#include "netcam_support.hpp"

namespace {

// Sends the greeting, then answers each command line with the next reply,
// recording the commands it got.
struct ScriptedFtp {
    int listen_fd = -1;
    int port = 0;
    std::thread th;
    std::vector<std::string> got;

    ScriptedFtp(std::string greeting, std::vector<std::string> replies) {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listen_fd, 1);
        th = std::thread([this, greeting, replies] {
            int c = accept(listen_fd, nullptr, nullptr);
            if (c < 0) return;
            ssize_t rc = write(c, greeting.data(), greeting.size());
            std::string line;
            char ch;
            size_t next = 0;
            while (next < replies.size() && read(c, &ch, 1) == 1) {
                line += ch;
                if (ch != '\n') continue;
                got.push_back(line);
                line.clear();
                rc = write(c, replies[next].data(), replies[next].size());
                next++;
            }
            (void)rc;
            close(c);
        });
    }
    ~ScriptedFtp() {
        shutdown(listen_fd, SHUT_RDWR);
        close(listen_fd);
        if (th.joinable()) th.join();
    }
};

struct LoginCase {
    const char *name;
    const char *user, *passwd;
    std::string greeting;
    std::vector<std::string> replies;
    int result;
    std::vector<std::string> commands;
};

TEST(NetcamFtpLogin, Logins) {
    short_timeouts();
    const LoginCase cases[] = {
        {"user and password",
         "cam",
         "pw",
         "220-Hello\r\n220-there\r\n220 ready\r\n",
         {"331 password\r\n", "230 in\r\n"},
         0,
         {"USER cam\r\n", "PASS pw\r\n"}},
        {"no password needed", "cam", "pw", "220 ready\r\n", {"230 in\r\n"}, 0, {"USER cam\r\n"}},
        {"anonymous",
         nullptr,
         nullptr,
         "220 ready\r\n",
         {"331 pw\r\n", "230 in\r\n"},
         0,
         {"USER anonymous\r\n", "PASS guestuser@\r\n"}},
        {"account wanted",
         "cam",
         "pw",
         "220 ready\r\n",
         {"331 pw\r\n", "332 acct\r\n"},
         -1,
         {"USER cam\r\n", "PASS pw\r\n"}},
        {"refused",
         "cam",
         "bad",
         "220 ready\r\n",
         {"331 pw\r\n", "530 no\r\n"},
         -1,
         {"USER cam\r\n", "PASS bad\r\n"}},
        {"unfriendly greeting", "cam", "pw", "421 busy\r\n", {}, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        int rc;
        {
            ScriptedFtp srv(c.greeting, c.replies);
            netcam_context *nc = netcam_new_context();
            nc->connect_host = strdup("127.0.0.1");
            nc->connect_port = srv.port;
            nc->ftp = ftp_new_context();
            nc->ftp->user = c.user ? strdup(c.user) : nullptr;
            nc->ftp->passwd = c.passwd ? strdup(c.passwd) : nullptr;
            rc = ftp_connect(nc);
            if (rc == 0)
                EXPECT_GE(nc->ftp->control_file_desc, 0);
            else
                EXPECT_EQ(nc->ftp->control_file_desc, -1);
            netcam_free_context(nc);
            srv.th.join();
            got = srv.got;
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(got, c.commands);
    }
}

// A server without passive mode: it refuses PASV, connects to the PORT
// address and sends the file.
TEST(NetcamFtpLogin, ActiveModeWhenPassiveIsRefused) {
    short_timeouts();
    const std::string file = "picture bytes";
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    listen(lfd, 1);
    std::vector<std::string> got;
    std::thread srv([&] {
        int c = accept(lfd, nullptr, nullptr);
        auto say = [c](const std::string &t) {
            ssize_t rc = write(c, t.data(), t.size());
            (void)rc;
        };
        say("220 ready\r\n");
        std::string line;
        char ch;
        int data = -1;
        while (read(c, &ch, 1) == 1) {
            line += ch;
            if (ch != '\n') continue;
            got.push_back(line);
            if (line.rfind("USER", 0) == 0) {
                say("230 in\r\n");
            } else if (line.rfind("PASV", 0) == 0) {
                say("502 not here\r\n");
            } else if (line.rfind("PORT", 0) == 0) {
                unsigned h[6];
                sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4],
                       &h[5]);
                sockaddr_in d{};
                d.sin_family = AF_INET;
                d.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
                d.sin_port = htons(static_cast<uint16_t>(h[4] * 256 + h[5]));
                data = socket(AF_INET, SOCK_STREAM, 0);
                connect(data, reinterpret_cast<sockaddr *>(&d), sizeof(d));
                say("200 ok\r\n");
            } else if (line.rfind("RETR", 0) == 0) {
                say("150 here\r\n");
                ssize_t rc = write(data, file.data(), file.size());
                (void)rc;
                close(data);
                say("226 done\r\n");
                break;
            }
            line.clear();
        }
        close(c);
    });

    netcam_context *nc = netcam_new_context();
    nc->connect_host = strdup("127.0.0.1");
    nc->connect_port = ntohs(a.sin_port);
    nc->ftp = ftp_new_context();
    nc->ftp->user = strdup("cam");
    nc->ftp->path = strdup("/now.jpg");
    ASSERT_EQ(ftp_connect(nc), 0);
    ASSERT_EQ(netcam_read_ftp_jpeg(nc), 0);
    EXPECT_EQ(std::string(nc->latest->ptr, nc->latest->used), file);
    EXPECT_EQ(nc->ftp->passive, 0);
    srv.join();
    netcam_free_context(nc);
    close(lfd);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[1], "PASV\r\n");
    EXPECT_EQ(got[2].rfind("PORT 127,0,0,1,", 0), 0u);
    EXPECT_EQ(got[3], "RETR /now.jpg\r\n");
}

} // namespace
