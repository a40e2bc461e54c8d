// FTP login against a scripted server: which commands the client sends and
// how it reads the replies.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

// A passive-mode FTP server on loopback that serves one file to one client
// at a time, with the habits of real servers as knobs.
struct FakeFtp {
    std::string file;
    std::string greeting = "220 ready\r\n";
    int greeting_byte_ms = 0; // greeting one byte at a time
    int data_byte_ms = 0;     // the file one byte at a time
    bool one_write = false;   // "150" and "226" together, after the data
    std::atomic<int> logins{0};
    std::atomic<int> downloads{0};
    int port = 0;

    FakeFtp() { listen_fd = listener(&port); }
    void start() {
        th = std::thread([this] { serve(); });
    }
    ~FakeFtp() {
        stop = true;
        if (th.joinable()) th.join();
        close(listen_fd);
    }

  private:
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::thread th;

    static int listener(int *port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        *port = ntohs(a.sin_port);
        listen(fd, 4);
        return fd;
    }
    // Accepts on fd, giving up when the server stops.
    int accept_one(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return accept(fd, nullptr, nullptr);
        }
        return -1;
    }
    bool say(int fd, const std::string &text, int byte_ms = 0) {
        if (!byte_ms)
            return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        for (char c : text) {
            if (stop || write(fd, &c, 1) != 1) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(byte_ms));
        }
        return true;
    }
    // One command line, or "" when the client went or the server stops.
    std::string command(int fd) {
        std::string line;
        char c;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (read(fd, &c, 1) != 1) return "";
            line += c;
            if (c == '\n') return line;
        }
        return "";
    }
    void serve() {
        int c;
        while ((c = accept_one(listen_fd)) >= 0) {
            session(c);
            close(c);
        }
    }
    void session(int c) {
        if (!say(c, greeting, greeting_byte_ms)) return;
        int pasv = -1;
        for (std::string line; !(line = command(c)).empty();) {
            if (line.rfind("USER", 0) == 0) {
                say(c, "331 password please\r\n");
            } else if (line.rfind("PASS", 0) == 0) {
                logins++;
                say(c, "230 logged in\r\n");
            } else if (line.rfind("TYPE", 0) == 0) {
                say(c, "200 binary\r\n");
            } else if (line.rfind("PASV", 0) == 0) {
                if (pasv >= 0) close(pasv);
                int p = 0;
                pasv = listener(&p);
                say(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                           std::to_string(p % 256) + ")\r\n");
            } else if (line.rfind("RETR", 0) == 0 && pasv >= 0) {
                int d = accept_one(pasv);
                close(pasv);
                pasv = -1;
                if (d < 0) return;
                downloads++;
                if (!one_write) say(c, "150 here it comes\r\n");
                bool whole = say(d, file, data_byte_ms);
                close(d);
                if (!whole) return;
                say(c, one_write
                           ? "150 Opening BINARY mode data connection\r\n226 Transfer complete\r\n"
                           : "226 Transfer complete\r\n");
            } else {
                say(c, "502 not here\r\n");
            }
        }
        if (pasv >= 0) close(pasv);
    }
};

netcam_context *ftp_client(int port) {
    netcam_context *nc = netcam_new_context();
    nc->connect_host = strdup("127.0.0.1");
    nc->connect_port = port;
    nc->ftp = ftp_new_context();
    nc->ftp->user = strdup("cam");
    nc->ftp->passwd = strdup("pw");
    nc->ftp->path = strdup("/now.jpg");
    return nc;
}

// Fast servers in passive mode often send the "150" and the "226" in one
// segment: the transfer reply is then already buffered when the download
// ends, and the client must take it from there instead of waiting for more.
TEST(NetcamFtpTransfer, TransferReplyInTheSameSegmentAsThePreliminaryOne) {
    short_timeouts();
    netcam_timing.ftp_close_ms = 3000;
    FakeFtp srv;
    srv.file = "a picture's bytes";
    srv.one_write = true;
    srv.start();
    netcam_context *nc = ftp_client(srv.port);
    ASSERT_EQ(ftp_connect(nc), 0);
    ASSERT_EQ(ftp_send_type(nc->ftp, 'I'), 0);
    int control = nc->ftp->control_file_desc;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(netcam_read_ftp_jpeg(nc), 0);
        EXPECT_EQ(std::string(nc->latest->ptr, nc->latest->used), srv.file);
        // The login is kept for the next picture.
        EXPECT_EQ(nc->ftp->control_file_desc, control);
    }
    EXPECT_EQ(srv.logins, 1);
    EXPECT_EQ(srv.downloads, 3);
    netcam_free_context(nc);
}

// A server that answers a byte now and then is given up on once the whole
// reply or download has taken too long, though each byte comes well within
// the receive timeout.
TEST(NetcamFtpTransfer, SlowServersAreGivenUp) {
    short_timeouts();
    netcam_timing.recv_ms = 2000;
    netcam_timing.reply_ms = 600;
    netcam_timing.picture_ms = 600;
    struct Case {
        const char *name;
        int greeting_byte_ms, data_byte_ms;
        int login, picture; // ftp_connect, then netcam_read_ftp_jpeg
        const char *message;
    } cases[] = {
        {"greeting", 60, 0, -1, -100, "ftp server reply not complete within 600 ms"},
        {"download", 0, 60, 0, -1, "ftp picture not complete within 600 ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp srv;
        srv.file = "a picture's bytes, slowly";
        srv.greeting = "220 welcome to this rather slow server\r\n";
        srv.greeting_byte_ms = c.greeting_byte_ms;
        srv.data_byte_ms = c.data_byte_ms;
        srv.start();
        netcam_context *nc = ftp_client(srv.port);
        LogCapture cap;
        EXPECT_EQ(ftp_connect(nc), c.login);
        if (c.login == 0) {
            EXPECT_EQ(netcam_read_ftp_jpeg(nc), c.picture);
            // The server is mid-transfer: the client logs in afresh.
            EXPECT_EQ(nc->ftp->control_file_desc, -1);
            EXPECT_EQ(nc->ftp->data_file_desc, -1);
        }
        EXPECT_NE(cap.text().find(c.message), std::string::npos);
        netcam_free_context(nc);
    }
}

} // namespace
