// URL parsing, HTTP header reading, the multipart scanner and the request,
// all on buffers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "base/log.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_ftp.hpp"
#include "capture/netcam_http.hpp"
#include "capture/netcam_wget.hpp"
#include "netcam_support.hpp"

namespace {

struct UrlCase {
    const char *url;
    const char *service, *userpass, *host;
    int port;
    const char *path;
};

const char *nz(const char *s) {
    return s ? s : "(null)";
}

TEST(NetcamUrl, PartsOfTheUrl) {
    const UrlCase cases[] = {
        {"http://user:secret@cam.example:8080/img/snap.jpg", "http", "user:secret", "cam.example",
         8080, "/img/snap.jpg"},
        {"http://cam", "http", nullptr, "cam", 80, ""},
        {"HTTP://Cam.Local/a", "HTTP", nullptr, "Cam.Local", 80, "/a"},
        {"ftp://10.0.0.2/pics/now.jpg", "ftp", nullptr, "10.0.0.2", 21, "/pics/now.jpg"},
        {"ftp://u:p@h:2121/x", "ftp", "u:p", "h", 2121, "/x"},
        {"file:///tmp/cam/last.jpg", "file", nullptr, "", 0, "/tmp/cam/last.jpg"},
        {"file:///srv/cam-1/last_snap.jpg", "file", nullptr, "", 0, "/srv/cam-1/last_snap.jpg"},
        {"http:///nohost.jpg", nullptr, nullptr, nullptr, 0, nullptr},
        {"gopher://cam/x", nullptr, nullptr, nullptr, 0, nullptr},
        {"http://cam:99999/x", "http", nullptr, "cam", -1, "/x"},
        // IPv6 literals keep their brackets: the Host header needs them.
        {"http://[::1]:8080/snap.jpg", "http", nullptr, "[::1]", 8080, "/snap.jpg"},
        {"http://u:p@[fd00::2]/x", "http", "u:p", "[fd00::2]", 80, "/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        url_t u;
        netcam_url_parse(&u, c.url);
        EXPECT_STREQ(nz(u.service), nz(c.service));
        EXPECT_STREQ(nz(u.userpass), nz(c.userpass));
        EXPECT_STREQ(nz(u.host), nz(c.host));
        EXPECT_EQ(u.port, c.port);
        EXPECT_STREQ(nz(u.path), nz(c.path));
        netcam_url_free(&u);
        EXPECT_EQ(u.host, nullptr);
    }
}

TEST(NetcamUrl, MaskHidesThePassword) {
    char *m = netcam_mask_url("http://admin:hunter2@cam:81/a@b");
    EXPECT_STREQ(m, "http://*****@cam:81/a@b");
    free(m);
    m = netcam_mask_url("http://cam/x");
    EXPECT_STREQ(m, "http://cam/x");
    free(m);
}

TEST(NetcamUrl, DebugLogNeverShowsCredentials) {
    unsigned short saved = debug_level;
    debug_level = 9;
    std::string log;
    {
        LogCapture cap;
        url_t u;
        netcam_url_parse(&u, "http://admin:hunter2@cam:81/snap.jpg");
        netcam_url_free(&u);
        log = cap.text();
    }
    debug_level = saved;
    EXPECT_NE(log.find("Parse case"), std::string::npos);
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("admin"), std::string::npos) << log;
}

// A client that reads its replies from a buffer.
struct Fed {
    netcam_context *nc;
    std::string data;
    explicit Fed(std::string d) : data(std::move(d)) {
        nc = netcam_new_context();
        nc->response = static_cast<rbuf *>(calloc(1, sizeof(rbuf)));
        rbuf_initialize(nc);
        nc->feed_data = reinterpret_cast<const unsigned char *>(data.data());
        nc->feed_left = data.size();
    }
    ~Fed() { netcam_free_context(nc); }
    std::string picture() const { return std::string(nc->latest->ptr, nc->latest->used); }
};

struct HeaderCase {
    const char *name;
    std::string reply;
    int result;
};

TEST(NetcamHeader, FirstHeaderResults) {
    const HeaderCase cases[] = {
        {"jpeg", "HTTP/1.0 200 OK\r\ncontent-TYPE: image/jpeg\r\n\r\n", 1},
        {"capitals", "HTTP/1.0 200 OK\r\nContent-Type: image/JPEG\r\n\r\n", -1},
        {"stream", "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=x\r\n\r\n",
         2},
        {"mixed", "HTTP/1.0 200 OK\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n", 2},
        {"stream without boundary", "HTTP/1.0 200 OK\r\nContent-Type: multipart/mixed\r\n\r\n", -1},
        {"unauthorized", "HTTP/1.0 401 Unauthorized\r\nContent-Type: image/jpeg\r\n\r\n", 401},
        {"not http", "ICY 200 OK\r\nContent-Type: image/jpeg\r\n\r\n", -1},
        {"no type", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", -2},
        {"closed early", "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n", -1},
        {"huge length",
         "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 99999999999\r\n\r\n", -1},
        {"endless header",
         "HTTP/1.0 200 OK\r\n" + std::string(70000, 'a') + "\r\n" +
             [] {
                 std::string s;
                 for (int i = 0; i < 1000; i++)
                     s += "X-Fill: " + std::string(100, 'b') + "\r\n";
                 return s;
             }() +
             "\r\n",
         -1},
        {"binary junk", std::string("\x00\xff\xfe\r\n\r\n", 7), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fed f(c.reply);
        EXPECT_EQ(netcam_read_first_header(f.nc), c.result);
    }
}

TEST(NetcamHeader, LengthAndBoundaryAreTaken) {
    std::string body(1234, 'j');
    Fed f("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n\r\n" + body +
          "NEXT");
    ASSERT_EQ(netcam_read_first_header(f.nc), 1);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), body);
    // What follows the picture stays for the next reader.
    EXPECT_EQ(std::string(f.nc->response->buffer_pos, f.nc->response->buffer_left), "NEXT");

    Fed s("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=\"--myb\"\r\n\r\n");
    ASSERT_EQ(netcam_read_first_header(s.nc), 2);
    EXPECT_STREQ(s.nc->boundary, "--myb");
    EXPECT_EQ(s.nc->boundary_length, 5u);
}

TEST(NetcamHeader, ContinuationLineIsJoined) {
    Fed f("X-Long: part one\r\n  part two\r\nNext: 1\r\n");
    char *line = nullptr;
    ASSERT_EQ(header_get(f.nc, &line, HG_NONE), HG_OK);
    EXPECT_STREQ(line, "X-Long: part one\r\n  part two");
    free(line);
}

TEST(NetcamHeader, OverlongLinesAreBounded) {
    Fed f("X: " + std::string(20000, 'q') + "\r\nY: 2\r\nZ: " + std::string(100000, 'r') + "\r\n");
    char *line = nullptr;
    EXPECT_EQ(header_get(f.nc, &line, HG_NONE), HG_OK);
    EXPECT_EQ(strlen(line), static_cast<size_t>(NETCAM_MAX_HEADER_LINE));
    free(line);
    EXPECT_EQ(header_get(f.nc, &line, HG_NONE), HG_OK);
    EXPECT_STREQ(line, "Y: 2");
    free(line);
    // A line without end is given up on instead of read forever.
    EXPECT_EQ(header_get(f.nc, &line, HG_NONE), HG_ERROR);
    free(line);
}

struct KeepAliveCase {
    const char *name;
    const char *headers;
    int thisconn_before;
    int keepalive_after, timeup_after;
};

TEST(NetcamHeader, KeepAliveRules) {
    const KeepAliveCase cases[] = {
        {"both", "Keep-Alive: timeout=5\r\nConnection: close\r\n", 0, 1, 0},
        {"keep-alive only", "Keep-Alive: timeout=5\r\n", 0, 1, 0},
        {"neither", "", 0, 1, 0},
        {"close after keep-alive", "Connection: close\r\n", 1, 1, 1},
        {"close, never keep-alive", "Connection: close\r\n", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fed f(std::string("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n") + c.headers + "\r\n");
        f.nc->connect_keepalive = 1;
        f.nc->keepalive_thisconn = c.thisconn_before;
        ASSERT_EQ(netcam_read_first_header(f.nc), 1);
        EXPECT_EQ(f.nc->connect_keepalive, c.keepalive_after);
        EXPECT_EQ(f.nc->keepalive_timeup, c.timeup_after);
    }
}

TEST(NetcamMultipart, PictureEndsBeforeASplitBoundary) {
    // The boundary straddles two 4096-byte receives.
    std::string head = "--camframe\r\nContent-Type: image/jpeg\r\n\r\n";
    std::string pic(8192 - 3 - head.size() - 4, 'p');
    std::string stream = head + pic + "\r\n--camframe\r\nContent-Type: image/jpeg\r\n\r\nrest";
    ASSERT_EQ(stream.find("camframe", 20), 8192u - 3);
    Fed f(stream);
    f.nc->caps.streaming = 1;
    f.nc->boundary = strdup("camframe");
    f.nc->boundary_length = 8;
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), pic + "\r\n--");
    // The next part is found and read whole.
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), "rest");
}

TEST(NetcamMultipart, StaleLengthDoesNotCutTheNextPart) {
    std::string stream = "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nabc\r\n"
                         "--b\r\nContent-Type: image/jpeg\r\n\r\n0123456789\r\n--b\r\n";
    Fed f(stream);
    f.nc->caps.streaming = 1;
    f.nc->boundary = strdup("--b");
    f.nc->boundary_length = 3;
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), "abc");
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), "0123456789\r\n");
}

TEST(NetcamMultipart, ChunkedStream) {
    // Chunk sizes fall inside part headers and pictures, as ffmpeg sends them.
    std::string body = "--ff\r\nContent-type: image/jpeg\r\nContent-length: 10\r\n\r\n"
                       "0123456789\r\n--ff\r\nContent-type: image/jpeg\r\n\r\nabcdef\r\n--ff\r\n";
    std::string chunked;
    const size_t cuts[] = {7, 30, 9, 3, 1000};
    size_t at = 0;
    for (size_t c : cuts) {
        std::string piece = body.substr(at, c);
        if (piece.empty()) break;
        char hex[32];
        snprintf(hex, sizeof(hex), "%zx;ext=1\r\n", piece.size());
        chunked += hex + piece + "\r\n";
        at += piece.size();
    }
    chunked += "0\r\n\r\n";
    Fed f("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=ff\r\n"
          "Transfer-Encoding: chunked\r\n\r\n" +
          chunked);
    ASSERT_EQ(netcam_read_first_header(f.nc), 2);
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), "0123456789");
    ASSERT_EQ(netcam_read_next_header(f.nc), 0);
    ASSERT_EQ(netcam_read_html_jpeg(f.nc), 0);
    EXPECT_EQ(f.picture(), "abcdef\r\n--");
    EXPECT_EQ(netcam_read_next_header(f.nc), -1);
}

TEST(NetcamMultipart, BrokenChunkFraming) {
    Fed f("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n"
          "zz\r\nabc");
    EXPECT_EQ(netcam_read_first_header(f.nc), -1);
}

TEST(NetcamMultipart, PartThatIsNotJpegIsRefused) {
    Fed f("--b\r\nContent-Type: text/html\r\n\r\n<html>");
    f.nc->caps.streaming = 1;
    f.nc->boundary = strdup("--b");
    f.nc->boundary_length = 3;
    EXPECT_EQ(netcam_read_next_header(f.nc), -1);
}

TEST(NetcamRequest, RequestLines) {
    netcam_context *nc = netcam_new_context();
    nc->connect_host = strdup("proxy.lan");
    nc->connect_keepalive = 1;
    nc->connect_http_11 = 1;
    url_t u;
    netcam_url_parse(&u, "http://cam:8080/snap.jpg");
    netcam_build_request(nc, &u, 1, "us\xe9r:p\xffss\x80");
    EXPECT_STREQ(nc->connect_request, "GET http://cam:8080/snap.jpg HTTP/1.1\r\nHost: proxy.lan\r\n"
                                      "User-Agent: Tavrik-netcam/3.2.12\r\nConnection: close\r\n"
                                      "Authorization: Basic dXPpcjpw/3NzgA==\r\n\r\n");
    EXPECT_EQ(nc->connect_keepalive, 0);

    nc->connect_keepalive = 1;
    nc->connect_http_11 = 0;
    netcam_build_request(nc, &u, 0, nullptr);
    EXPECT_STREQ(nc->connect_request, "GET /snap.jpg HTTP/1.0\r\nHost: proxy.lan\r\n"
                                      "User-Agent: Tavrik-netcam/3.2.12\r\n"
                                      "Connection: Keep-Alive\r\n\r\n");
    netcam_url_free(&u);
    netcam_free_context(nc);
}

// FTP replies read from a buffer.
struct FtpFed {
    ftp_context *ctx;
    std::string data;
    explicit FtpFed(std::string d) : data(std::move(d)) {
        ctx = ftp_new_context();
        ctx->feed_data = reinterpret_cast<const unsigned char *>(data.data());
        ctx->feed_left = data.size();
    }
    ~FtpFed() { ftp_free_context(ctx); }
};

TEST(NetcamFtpReply, ClassesOfReplies) {
    FtpFed f("220-Welcome\r\n220-to the server\r\n220 ready\r\n331 password please\r\n"
             "150 Opening\r\n226 Done\r\n5xx broken\r\n550 No such file\r\n");
    EXPECT_EQ(ftp_get_response(f.ctx), 2);
    EXPECT_EQ(ftp_get_response(f.ctx), 3);
    EXPECT_EQ(ftp_get_response(f.ctx), 1);
    EXPECT_EQ(ftp_get_response(f.ctx), 2);
    EXPECT_EQ(ftp_get_response(f.ctx), 5);
    EXPECT_EQ(ftp_get_response(f.ctx), -1);
}

TEST(NetcamFtpReply, LongLinesAndEndOfInput) {
    FtpFed f(std::string(5000, 'x') + "\r\n230 ok\r\n220 partial");
    EXPECT_EQ(ftp_get_response(f.ctx), 2);
    EXPECT_EQ(ftp_get_response(f.ctx), -1);
}

// A reply that never ends is dropped once it has cost more than a real
// server's longest banner, even when a final line would come after all.
TEST(NetcamFtpReply, RepliesThatNeverEndAreRefused) {
    std::string banner;
    for (int i = 0; i < 400; i++)
        banner += "220-still welcoming you\r\n";
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"endless continuation lines", banner + "220 ready\r\n"},
        {"one endless line", "220 Welcome" + std::string(40000, 'x') + "\r\n220 ready\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FtpFed f(c.text);
        EXPECT_EQ(ftp_get_response(f.ctx), -1);
    }
    // A long but finite banner of a real server still passes.
    std::string lines;
    for (int i = 0; i < 40; i++)
        lines += "220-This server is monitored. Unauthorised access is prohibited.\r\n";
    FtpFed ok(lines + "220 ready\r\n");
    EXPECT_EQ(ftp_get_response(ok.ctx), 2);
}

} // namespace
