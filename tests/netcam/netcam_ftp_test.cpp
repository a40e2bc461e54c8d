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

#include "netcam/netcam.hpp"
#include "netcam/netcam_ftp.hpp"
#include "netcam_support.hpp"

namespace {

// Sends the greeting, then answers each command line with the next reply,
// recording the commands it got.
struct ScriptedFtp {
    int listen_fd = -1;
    int port = 0;
    std::thread th;
    std::vector<std::string> got;

    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back.
    // listen runs before the constructor returns, so the client's connect is queued even before
    // the thread reaches accept.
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
        // Reads byte by byte and answers each complete line, so exactly one reply goes out per
        // command. It stops once the replies run out and closes the connection. The
        // unfriendly-greeting case has no replies, so it only sends the greeting.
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
    // shutdown on the listening socket makes an accept still waiting fail, so the thread returns
    // and the join does not hang when the client never connected.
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
            // Success must leave an open control socket, and failure must leave -1.
            if (rc == 0)
                EXPECT_GE(nc->ftp->control_file_desc, 0);
            else
                EXPECT_EQ(nc->ftp->control_file_desc, -1);
            netcam_free_context(nc);
            // The server thread is joined before got is copied, so the recorded commands are
            // complete and no longer being written.
            srv.th.join();
            got = srv.got;
        }
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(got, c.commands);
    }
}

} // namespace
