// FTP login against a scripted server: which commands the client sends and
// how it reads the replies; and the client over IPv6 against pyftpdlib.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"
#include "camera/context.hpp"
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

// The port of an extended passive mode reply, and what a malformed one does:
// a clear line and the same failure as a bad PASV reply, nothing connected.
TEST(NetcamFtpIpv6, ExtendedPassiveReplies) {
    struct Case {
        const char *text; // after "229"
        int port;
    } cases[] = {
        {" Entering Extended Passive Mode (|||6446|)", 6446},
        {" Entering Extended Passive Mode (|||6446|).", 6446},
        {" (|||1|)", 1},
        {" (|||65535|)", 65535},
        {" (!!!2121!)", 2121},
        {" OK (v2) (|||6446|)", 6446},
        {"", -1},
        {" Entering Extended Passive Mode", -1},
        {" Entering Extended Passive Mode (", -1},
        {" (|", -1},
        {" (|||0|)", -1},
        {" (|||65536|)", -1},
        {" (|||000000006446|)", -1},
        {" (|||99999999999999999999999999|)", -1},
        {" (|||-1|)", -1},
        {" (||||)", -1},
        {" (|||6446)", -1},
        {" (|||6446|", -1},
        {" (|||6446!)", -1},
        {" (||6446|)", -1},
        {" (|||64 46|)", -1},
        {" (1116446|)", -1},
        {" (\x01\x01\x01"
         "6446\x01)",
         -1},
        {" (|2|::1|6446|)", -1},
        {" (|||6446|\r\n)", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string line(c.text);
        EXPECT_EQ(ftp_epsv_port(line.data(), line.size()), c.port);

        std::string reply = "229" + line + "\r\n";
        ftp_context *ctx = ftp_new_context();
        ctx->ftp_address.ss_family = AF_INET6;
        ctx->path = strdup("/now.jpg");
        ctx->feed_data = reinterpret_cast<const unsigned char *>(reply.data());
        ctx->feed_left = reply.size();
        LogCapture cap;
        EXPECT_LE(ftp_get_socket(ctx), 0);
        EXPECT_EQ(ctx->data_file_desc, -1);
        bool logged = cap.text().find("Invalid extended passive mode reply from ftp server") !=
                      std::string::npos;
        EXPECT_EQ(logged, c.port < 0);
        ftp_free_context(ctx);
    }
    // Bounded: a reply line of nothing but openings.
    std::string many(1000, '(');
    EXPECT_EQ(ftp_epsv_port(many.data(), many.size()), -1);
}

// The IPv6 client against pyftpdlib listening on ::1 only.
struct Ftp6Server {
    Peer peer;
    TempDir dir;
    std::string commands_file = dir.path + "/commands.txt";
    std::string picture = make_jpeg(64, 48, 11);

    bool start(const std::string &host, bool passive) {
        write_file(dir.path + "/now.jpg", picture);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         script("ftp_server.py"),
                                         "cam",
                                         "Pw-6ftp",
                                         dir.path,
                                         "--host",
                                         host,
                                         "--commands",
                                         commands_file};
        if (!passive) argv.push_back("--no-passive");
        return peer.start(argv, true);
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::ifstream f(commands_file);
        for (std::string l; std::getline(f, l);)
            out.push_back(l);
        return out;
    }
    int count(const std::string &cmd) const {
        int n = 0;
        for (const auto &c : commands())
            n += c == cmd;
        return n;
    }
};

// What the capture front-end does around netcam_start.
int start_camera(context *cnt) {
    int rc = netcam_start(cnt->cap, cnt->conf);
    if (rc < 0) {
        netcam_cleanup(cnt->cap.netcam, 1);
        cnt->cap.netcam = nullptr;
    }
    return rc;
}

// Pictures of the server's file through a camera on url: the first one at
// start, then two more.
void expect_pictures(const std::string &url, const std::string &jpeg) {
    context *cnt = make_camera(url);
    ASSERT_EQ(start_camera(cnt), 0);
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(jpeg, &w, &h);
    std::vector<unsigned char> frame;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
        for (size_t p = 0; p < static_cast<size_t>(w * h); p++)
            ASSERT_EQ(frame[p], ycc[3 * p]) << p;
    }
    free_camera(cnt);
}

TEST(NetcamFtpIpv6, PassiveAndActiveOverLoopback) {
    short_timeouts();
    struct Case {
        const char *name;
        bool passive;
        const char *used, *refused; // data connection commands
    } cases[] = {{"passive", true, "EPSV", nullptr}, {"active", false, "EPRT", "EPSV"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ftp6Server srv;
        ASSERT_TRUE(srv.start("::1", c.passive));
        LogCapture cap;
        expect_pictures("ftp://cam:Pw-6ftp@[::1]:" + std::to_string(srv.peer.port) + "/now.jpg",
                        srv.picture);
        // One login, a data connection per picture, never the IPv4-only
        // commands (which cannot name an IPv6 address).
        EXPECT_EQ(srv.count("PASS"), 1);
        EXPECT_GE(srv.count(c.used), 2);
        EXPECT_GE(srv.count("RETR"), 2);
        // Passive mode is asked for first, every time.
        if (c.refused) {
            EXPECT_GE(srv.count(c.refused), srv.count(c.used));
        }
        EXPECT_EQ(srv.count("PASV") + srv.count("PORT"), 0);
        EXPECT_EQ(cap.text().find("Pw-6ftp"), std::string::npos);
    }
}

// A name with an address of each family, in the order given.
std::vector<std::string> dual_addresses;

int dual_resolver(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    if (strcmp(node, "dual.camera.test") != 0) return getaddrinfo(node, service, hints, res);
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    addrinfo *head = nullptr, **tail = &head;
    for (const std::string &a : dual_addresses) {
        addrinfo *one = nullptr;
        int rc = getaddrinfo(a.c_str(), service, &h, &one);
        if (rc != 0) {
            if (head) freeaddrinfo(head);
            return rc;
        }
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    *res = head;
    return 0;
}

// The server's port on the other family, bound but not listening: a connect
// there is refused at once, whatever else runs on the machine.
int block_port(int family, int port) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a6);
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(*a4);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0) << strerror(errno);
    return fd;
}

// A host name that resolves to both ::1 and 127.0.0.1 while the server
// listens on one of them only: the client goes on to the next address, and
// speaks the data commands of the family it reached.
TEST(NetcamFtpIpv6, NameWithBothFamilies) {
    short_timeouts();
    struct Case {
        const char *name;
        std::vector<std::string> order;
        const char *listen;
        int other_family;
        const char *passive_cmd;
    } cases[] = {
        {"server on IPv4, IPv6 first", {"::1", "127.0.0.1"}, "127.0.0.1", AF_INET6, "PASV"},
        {"server on IPv6, IPv4 first", {"127.0.0.1", "::1"}, "::1", AF_INET, "EPSV"},
    };
    struct ResolverSwap {
        decltype(netcam_getaddrinfo) saved = netcam_getaddrinfo;
        ResolverSwap() { netcam_getaddrinfo = dual_resolver; }
        ~ResolverSwap() { netcam_getaddrinfo = saved; }
    } swap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dual_addresses = c.order;
        Ftp6Server srv;
        ASSERT_TRUE(srv.start(c.listen, true));
        int blocked = block_port(c.other_family, srv.peer.port);
        expect_pictures("ftp://cam:Pw-6ftp@dual.camera.test:" + std::to_string(srv.peer.port) +
                            "/now.jpg",
                        srv.picture);
        close(blocked);
        EXPECT_EQ(srv.count("PASS"), 1);
        EXPECT_GE(srv.count(c.passive_cmd), 2);
    }
}

} // namespace
