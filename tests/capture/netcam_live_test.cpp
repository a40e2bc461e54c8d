// The client against real peers on loopback: a file rewritten by the test,
// ffmpeg serving a multipart stream, our Python HTTP camera and proxy, and
// a pyftpdlib FTP server.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "process/tavrik.hpp"
#include "capture/netcam.hpp"
#include "netcam_support.hpp"

namespace {

const char PY[] = "/usr/bin/python3";

// What the capture front-end does around netcam_start.
int start_camera(context *cnt) {
    int rc = netcam_start(cnt->cap, cnt->conf);
    if (rc < 0) {
        netcam_cleanup(cnt->cap.netcam, 1);
        cnt->cap.netcam = nullptr;
    }
    return rc;
}

std::string http_get(int port, const std::string &path) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
        ssize_t rc = write(s, req.data(), req.size());
        (void)rc;
        char buf[4096];
        ssize_t n;
        while ((n = read(s, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return out;
}

int stat_of(int port, const std::string &name) {
    std::string s = http_get(port, "/stats");
    size_t p = s.find("\n" + name + " ");
    return p == std::string::npos ? -1 : atoi(s.c_str() + p + name.size() + 2);
}

// Luminance of a picture as the client should deliver it.
std::vector<unsigned char> luma_of(const std::string &jpeg, int rows) {
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(jpeg, &w, &h);
    std::vector<unsigned char> y(static_cast<size_t>(w) * rows);
    for (size_t i = 0; i < y.size(); i++)
        y[i] = ycc[3 * i];
    return y;
}

bool luma_equal(const std::vector<unsigned char> &frame, const std::vector<unsigned char> &luma) {
    return frame.size() >= luma.size() && std::equal(luma.begin(), luma.end(), frame.begin());
}

class NetcamLive : public ::testing::Test {
  protected:
    TempDir dir;
    std::vector<context *> cams;
    unsigned short saved_debug = debug_level;

    void SetUp() override { short_timeouts(); }
    void TearDown() override {
        for (context *c : cams)
            free_camera(c);
        // A receiving thread left to itself may still be reading it.
        if (debug_level != saved_debug) debug_level = saved_debug;
    }
    context *camera(const std::string &url) {
        cams.push_back(make_camera(url));
        return cams.back();
    }
    std::string jpeg_file(const std::string &name, const std::string &data) {
        std::string p = dir.path + "/" + name;
        write_file(p, data);
        return p;
    }
    Peer camera_peer(std::vector<std::string> extra) {
        std::vector<std::string> argv = {PY, script("fake_camera.py")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Peer p;
        EXPECT_TRUE(p.start(argv, true));
        return p;
    }
};

TEST_F(NetcamLive, FileRewrittenByAnotherProgram) {
    std::string path = dir.path + "/cam.jpg";
    std::string a = make_jpeg(64, 48, 1), b = make_jpeg(64, 48, 2);
    replace_file(path, a, 1000000);
    context *cnt = camera("file://" + path);
    ASSERT_EQ(start_camera(cnt), 0);
    EXPECT_EQ(cnt->cap.width, 64);
    EXPECT_EQ(cnt->cap.height, 48);
    EXPECT_EQ(image_size(cnt), static_cast<size_t>(64 * 48 * 3 / 2));
    EXPECT_EQ(cnt->cap.type, 15);

    // The first picture went into the frame size; nothing new is there yet.
    std::vector<unsigned char> frame(image_size(cnt));
    EXPECT_EQ(netcam_next(cnt->cap, camera_frame(cnt, frame.data())), 6);
    replace_file(path, b, 1000001);
    ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
    EXPECT_TRUE(luma_equal(frame, luma_of(b, 48)));

    // A file that stops changing makes the source give up and try again.
    {
        LogCapture cap;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_NE(cap.text().find("waiting new file image timeout"), std::string::npos);
    }
    replace_file(path, a, 1000002);
    ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
    EXPECT_TRUE(luma_equal(frame, luma_of(a, 48)));

    // A file that disappears is looked for again at the poll pace, not in
    // a loop that floods the log.
    {
        LogCapture cap;
        unlink(path.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string log = cap.text();
        size_t lines = 0;
        for (size_t p = log.find("stat("); p != std::string::npos; p = log.find("stat(", p + 1))
            lines++;
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 20u);
    }
    replace_file(path, b, 1000003);
    ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
    EXPECT_TRUE(luma_equal(frame, luma_of(b, 48)));
}

TEST_F(NetcamLive, FirstPictureSetsTheFrameSize) {
    struct Case {
        int w, h, rows;
    } cases[] = {{640, 480, 480}, {800, 600, 592}};
    for (const auto &c : cases) {
        std::string path = jpeg_file("size.jpg", make_jpeg(c.w, c.h, 0));
        context *cnt = camera("file://" + path);
        ASSERT_EQ(start_camera(cnt), 0);
        EXPECT_EQ(cnt->cap.height, c.rows);
        EXPECT_EQ(image_size(cnt), static_cast<size_t>(c.w * c.rows * 3 / 2));
    }
}

TEST_F(NetcamLive, StartRefusals) {
    std::string good = jpeg_file("g.jpg", make_jpeg(32, 32, 0));
    struct Case {
        const char *name;
        std::string url, proxy, message;
    } cases[] = {
        {"no host", "http:///x.jpg", "", "Invalid netcam_url"},
        {"service", "gopher://cam/x", "", "Invalid netcam_url"},
        {"proxy with password", "http://127.0.0.1:1/x", "http://u:p@127.0.0.1:2",
         "Username/password not allowed on a proxy URL"},
        {"bad proxy", "http://127.0.0.1:1/x", "http:///", "Invalid netcam_proxy"},
        {"missing file", "file://" + dir.path + "/none.jpg", "",
         "Failed trying to read first image"},
        {"not a picture", "file://" + jpeg_file("t.jpg", "plain text"), "",
         "libjpeg decompression failure on first frame"},
        {"odd size", "file://" + jpeg_file("o.jpg", make_jpeg(30, 32, 0)), "", "not usable"},
        {"nobody listening", "http://127.0.0.1:" + std::to_string(free_port()) + "/x", "",
         "Failed to open camera"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        context *cnt = camera(c.url);
        if (!c.proxy.empty()) set_option(cnt, &cnt->conf.netcam_proxy, c.proxy);
        LogCapture cap;
        EXPECT_EQ(start_camera(cnt), -1);
        EXPECT_EQ(cnt->cap.netcam, nullptr);
        EXPECT_NE(cap.text().find(c.message), std::string::npos);
    }
}

TEST_F(NetcamLive, SinglePictureModes) {
    std::string pic = make_jpeg(64, 48, 3);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic)});
    struct Case {
        const char *mode;
        bool reuses;
    } cases[] = {{"1.0", false}, {"keep_alive", true}, {"1.1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        int before = stat_of(cam.port, "connections");
        context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/single.jpg");
        set_option(cnt, &cnt->conf.netcam_http, c.mode);
        ASSERT_EQ(start_camera(cnt), 0);
        std::vector<unsigned char> frame;
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
            EXPECT_TRUE(luma_equal(frame, luma_of(pic, 48)));
        }
        // Each /stats query is a connection of its own.
        int used = stat_of(cam.port, "connections") - before - 1;
        if (c.reuses)
            EXPECT_LE(used, 2);
        else
            EXPECT_GE(used, 5);
    }
}

TEST_F(NetcamLive, KeepAliveEndedByTheCameraReconnects) {
    std::string pic = make_jpeg(32, 32, 0);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic), "--keepalive-max", "2"});
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/single.jpg");
    set_option(cnt, &cnt->conf.netcam_http, "keep_alive");
    LogCapture cap;
    ASSERT_EQ(start_camera(cnt), 0);
    std::vector<unsigned char> frame;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
    EXPECT_NE(cap.text().find("Keep-Alive has reached end of valid period"), std::string::npos);
    EXPECT_EQ(cnt->cap.netcam->connect_keepalive, 1);
}

TEST_F(NetcamLive, CameraGoesAwayAndComesBack) {
    std::string pic = make_jpeg(32, 32, 0);
    std::string file = jpeg_file("s.jpg", pic);
    Peer cam = camera_peer({"--jpeg", file});
    int port = cam.port;
    context *cnt = camera("http://127.0.0.1:" + std::to_string(port) + "/single.jpg");
    set_option(cnt, &cnt->conf.netcam_http, "keep_alive");
    ASSERT_EQ(start_camera(cnt), 0);
    std::vector<unsigned char> frame;
    ASSERT_EQ(next_frame(cnt, frame, 3000), 0);

    LogCapture cap;
    cam.stop();
    for (int i = 0; i < 3; i++)
        netcam_next(cnt->cap, camera_frame(cnt, frame.data()));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    Peer back = camera_peer({"--jpeg", file, "--port", std::to_string(port)});
    ASSERT_EQ(next_frame(cnt, frame, 4000), 0);
    std::string log = cap.text();
    size_t first = log.find("re-opening camera (non-streaming)");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("re-opening camera (non-streaming)", first + 1), std::string::npos);
    EXPECT_NE(log.find("camera re-connected"), std::string::npos);
}

TEST_F(NetcamLive, BasicAuthenticationNeverLogged) {
    std::string pic = make_jpeg(32, 32, 0);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic), "--auth", "viewer:Zq9-secret"});
    std::string base = "http://127.0.0.1:" + std::to_string(cam.port) + "/single.jpg";
    debug_level = 9;
    std::string log;
    {
        LogCapture cap;
        context *ok = camera("http://viewer:Zq9-secret@127.0.0.1:" + std::to_string(cam.port) +
                             "/single.jpg");
        set_option(ok, &ok->conf.netcam_http, "keep_alive");
        ASSERT_EQ(start_camera(ok), 0);
        std::vector<unsigned char> frame;
        ASSERT_EQ(next_frame(ok, frame, 3000), 0);

        context *opt = camera(base);
        set_option(opt, &opt->conf.netcam_userpass, "viewer:Zq9-secret");
        ASSERT_EQ(start_camera(opt), 0);

        // The option wins over the URL.
        context *wrong = camera("http://viewer:Zq9-secret@127.0.0.1:" + std::to_string(cam.port) +
                                "/single.jpg");
        set_option(wrong, &wrong->conf.netcam_userpass, "viewer:nope");
        EXPECT_EQ(start_camera(wrong), -1);
        context *none = camera(base);
        EXPECT_EQ(start_camera(none), -1);
        log = cap.text();
    }
    EXPECT_NE(log.find("401"), std::string::npos);
    EXPECT_GE(stat_of(cam.port, "unauthorized"), 2);
    EXPECT_NE(log.find("Authorization: Basic *****"), std::string::npos);
    for (const char *secret : {"Zq9-secret", "dmlld2VyOlpxOS1zZWNyZXQ=", "nope", "viewer:"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Digest login against our Python camera: MD5 and SHA-256 with qop=auth, a
// nonce that goes stale every few requests and is renewed on the way, and a
// wrong password refused with one clear line. Once the camera asked for
// Digest, the password travels only inside Digest answers: Basic credentials
// go with the first request alone.
TEST_F(NetcamLive, DigestLogin) {
    std::string pic = make_jpeg(32, 32, 0);
    std::string file = jpeg_file("s.jpg", pic);
    struct Case {
        const char *name;
        const char *algorithm;
        int nonce_uses;
        const char *mode; // netcam_http
        const char *userpass;
        bool ok;
    } cases[] = {
        {"MD5", "MD5", 0, "1.0", "viewer:Zq9-secret", true},
        {"SHA-256 kept alive", "SHA-256", 0, "keep_alive", "viewer:Zq9-secret", true},
        {"stale nonce", "MD5", 2, "1.0", "viewer:Zq9-secret", true},
        {"stale nonce kept alive", "SHA-256", 3, "1.1", "viewer:Zq9-secret", true},
        {"wrong password", "SHA-256", 0, "1.0", "viewer:nope-pw", false},
    };
    debug_level = 9;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer cam = camera_peer({"--jpeg", file, "--digest", "viewer:Zq9-secret", "--algorithm",
                                c.algorithm, "--nonce-uses", std::to_string(c.nonce_uses)});
        context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/single.jpg");
        set_option(cnt, &cnt->conf.netcam_http, c.mode);
        set_option(cnt, &cnt->conf.netcam_userpass, c.userpass);
        std::string log;
        {
            LogCapture cap;
            if (c.ok) {
                ASSERT_EQ(start_camera(cnt), 0);
                std::vector<unsigned char> frame;
                for (int i = 0; i < 8; i++) {
                    ASSERT_EQ(next_frame(cnt, frame, 3000), 0) << i;
                    EXPECT_TRUE(luma_equal(frame, luma_of(pic, 32)));
                }
            } else {
                EXPECT_EQ(start_camera(cnt), -1);
            }
            log = cap.text();
        }
        if (c.ok) {
            EXPECT_GE(stat_of(cam.port, "digest_ok"), 8);
            EXPECT_EQ(stat_of(cam.port, "nc_errors"), 0);
            if (c.nonce_uses) {
                EXPECT_GE(stat_of(cam.port, "stale"), 2);
            }
            EXPECT_EQ(log.find("refused the login"), std::string::npos) << log;
        } else {
            EXPECT_EQ(stat_of(cam.port, "digest_ok"), 0);
            const std::string line = "Camera 127.0.0.1 refused the login (401 Unauthorized)";
            size_t first = log.find(line);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find("refused the login", first + line.size()), std::string::npos) << log;
        }
        EXPECT_EQ(stat_of(cam.port, "basic_seen"), 1);
        for (const char *secret : {"Zq9-secret", "nope-pw"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// An IPv6 camera: a literal address in brackets, and a name that resolves
// to IPv6 as well as IPv4 (where the machine has one) while the camera
// listens on IPv6 only.
TEST_F(NetcamLive, Ipv6Camera) {
    std::string pic = make_jpeg(48, 32, 5);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic), "--host", "::1"});
    std::string port = std::to_string(cam.port);
    std::vector<std::string> urls = {"http://[::1]:" + port + "/single.jpg",
                                     "http://[::1]:" + port + "/stream"};
    for (const char *name : {"localhost", "ip6-localhost"}) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(name, nullptr, &hints, &res) == 0) {
            freeaddrinfo(res);
            urls.push_back("http://" + std::string(name) + ":" + port + "/single.jpg");
            break;
        }
    }
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        context *cnt = camera(url);
        ASSERT_EQ(start_camera(cnt), 0);
        std::vector<unsigned char> frame;
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
            EXPECT_TRUE(luma_equal(frame, luma_of(pic, 32)));
        }
    }
}

TEST_F(NetcamLive, ThroughAProxy) {
    std::string pic = make_jpeg(48, 32, 4);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic)});
    Peer proxy = camera_peer({"--proxy"});
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/single.jpg");
    set_option(cnt, &cnt->conf.netcam_proxy, "http://127.0.0.1:" + std::to_string(proxy.port));
    set_option(cnt, &cnt->conf.netcam_http, "keep_alive");
    ASSERT_EQ(start_camera(cnt), 0);
    EXPECT_EQ(cnt->cap.netcam->connect_keepalive, 0);
    std::vector<unsigned char> frame;
    ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
    EXPECT_TRUE(luma_equal(frame, luma_of(pic, 32)));
    EXPECT_GE(stat_of(proxy.port, "proxied"), 2);
}

TEST_F(NetcamLive, FfmpegMultipartStreamAndReconnection) {
    int port = free_port();
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-loglevel",
                                     "error",
                                     "-re",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=320x240:rate=10",
                                     "-f",
                                     "mpjpeg",
                                     "-content_type",
                                     "multipart/x-mixed-replace;boundary=ffmpeg",
                                     "-listen",
                                     "1",
                                     "http://127.0.0.1:" + std::to_string(port) + "/stream"};
    Peer ff;
    ASSERT_TRUE(ff.start(argv, false));
    ASSERT_TRUE(wait_listening(port, 10));
    context *cnt = camera("http://127.0.0.1:" + std::to_string(port) + "/stream");
    ASSERT_EQ(start_camera(cnt), 0);
    EXPECT_EQ(cnt->cap.netcam->caps.streaming.load(), 1);
    EXPECT_EQ(cnt->cap.width, 320);
    EXPECT_EQ(cnt->cap.height, 240);
    std::vector<unsigned char> f1, f2;
    ASSERT_EQ(next_frame(cnt, f1, 3000), 0);
    ASSERT_EQ(next_frame(cnt, f2, 3000), 0);
    EXPECT_NE(f1, f2); // the test source moves

    LogCapture cap;
    ff.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The client, retrying, may be ffmpeg's one connection before we could
    // see it listen: wait for pictures only.
    Peer again;
    ASSERT_TRUE(again.start(argv, false));
    ASSERT_EQ(next_frame(cnt, f1, 10000), 0);
    std::string log = cap.text();
    EXPECT_NE(log.find("re-opening camera (streaming)"), std::string::npos);
    EXPECT_NE(log.find("camera re-connected"), std::string::npos);
}

// What a newcomer tries first: ffmpeg serving its multipart stream without
// being told the content type, so it sends its default type.
TEST_F(NetcamLive, FfmpegStreamWithoutItsContentTypeIsNamedInTheRefusal) {
    int port = free_port();
    Peer ff;
    ASSERT_TRUE(ff.start({"/usr/bin/ffmpeg", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc2=size=320x240:rate=10", "-f", "mpjpeg", "-listen", "1",
                          "http://127.0.0.1:" + std::to_string(port) + "/stream"},
                         false));
    ASSERT_TRUE(wait_listening(port, 10));
    context *cnt = camera("http://127.0.0.1:" + std::to_string(port) + "/stream");
    LogCapture cap;
    EXPECT_EQ(start_camera(cnt), -1);
    EXPECT_NE(cap.text().find("Unrecognized content type \"application/octet-stream\": the "
                              "camera must send image/jpeg (single pictures) or "
                              "multipart/x-mixed-replace or multipart/mixed (a stream)"),
              std::string::npos)
        << cap.text();
}

TEST_F(NetcamLive, PictureSizeChangesInAStream) {
    Peer cam = camera_peer({"--jpeg", jpeg_file("a.jpg", make_jpeg(64, 48, 0)), "--jpeg2",
                            jpeg_file("b.jpg", make_jpeg(96, 48, 0)), "--switch", "3"});
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/stream");
    ASSERT_EQ(start_camera(cnt), 0);
    std::vector<unsigned char> frame(image_size(cnt));
    LogCapture cap;
    int good = 0, resized = 0;
    for (int i = 0; i < 60 && (good < 2 || resized < 1); i++) {
        int rc = netcam_next(cnt->cap, camera_frame(cnt, frame.data()));
        good += rc == 0;
        resized += rc == 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GE(good, 2);
    EXPECT_GE(resized, 1);
    EXPECT_NE(cap.text().find("JPEG image size 64x48, JPEG was 96x48"), std::string::npos);
}

TEST_F(NetcamLive, MisbehavingCameras) {
    std::string pic = make_jpeg(64, 48, 5);
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", pic)});
    netcam_timing.recv_ms = 400;
    struct Case {
        const char *path;
        int start; // netcam_start result
        int frame; // then netcam_next, or -100 for none
        const char *message;
    } cases[] = {
        {"/nolength.jpg", 0, 0, ""},
        {"/longlength.jpg", 0, 0, ""},
        {"/truncated.jpg", 0, 10, ""},
        {"/hugelength.jpg", -1, -100, "above the limit"},
        {"/garbage", -1, -100, "Failed to read first camera header"},
        {"/endless", -1, -100, "Camera header longer than"},
        {"/longline", -1, -100, "longer than"},
        {"/silent", -1, -100, "Failed to read first camera header"},
        {"/nothere.jpg", -1, -100, "HTTP status 404"},
        {"/wrongtype", -1, -100,
         "Unrecognized content type \"text/html?? [0] forged line\": the camera must send "
         "image/jpeg (single pictures) or multipart/x-mixed-replace or multipart/mixed (a "
         "stream)"},
        {"/noboundary", 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + c.path);
        LogCapture cap;
        ASSERT_EQ(start_camera(cnt), c.start);
        if (c.frame != -100) {
            std::vector<unsigned char> frame;
            EXPECT_EQ(next_frame(cnt, frame, 2000), c.frame);
            // Whatever it sends next, the camera thread is never held up long.
            for (int i = 0; i < 3; i++) {
                int rc = netcam_next(cnt->cap, camera_frame(cnt, frame.data()));
                EXPECT_TRUE(rc == 0 || rc == 6 || rc == 10) << rc;
            }
        }
        EXPECT_NE(cap.text().find(c.message), std::string::npos);
    }
}

TEST_F(NetcamLive, StalledStreamIsReconnected) {
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", make_jpeg(64, 48, 5))});
    netcam_timing.recv_ms = 300;
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/stall");
    ASSERT_EQ(start_camera(cnt), 0);
    int before = stat_of(cam.port, "requests");
    // Each connection gives two pictures and then falls silent.
    std::vector<unsigned char> frame;
    int frames = 0;
    for (int i = 0; i < 40 && frames < 3; i++)
        frames += next_frame(cnt, frame, 200) == 0;
    EXPECT_GE(frames, 3);
    EXPECT_GE(stat_of(cam.port, "requests") - before, 2);
}

TEST_F(NetcamLive, CleanupThatGivesUpWaitingLeavesTheClientToItsThread) {
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", make_jpeg(64, 48, 5))});
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/stall");
    ASSERT_EQ(start_camera(cnt), 0);
    int running = threads_running;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    netcam_timing.cleanup_ms = 1;
    {
        LogCapture cap;
        netcam_cleanup(cnt->cap.netcam, 0);
        EXPECT_EQ(cnt->cap.netcam, nullptr);
        EXPECT_NE(cap.text().find("No response from camera handler"), std::string::npos);
    }
    EXPECT_EQ(threads_running, running - 1);
    // The receiving thread notices, frees the client and does not count
    // itself out a second time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(threads_running, running - 1);
}

TEST_F(NetcamLive, TruncatedPicturesPassTheTolerantCheck) {
    Peer cam = camera_peer({"--jpeg", jpeg_file("s.jpg", make_jpeg(64, 48, 5))});
    context *cnt = camera("http://127.0.0.1:" + std::to_string(cam.port) + "/truncated.jpg");
    cnt->conf.netcam_tolerant_check = 1;
    ASSERT_EQ(start_camera(cnt), 0);
    std::vector<unsigned char> frame;
    EXPECT_EQ(next_frame(cnt, frame, 2000), 0);
}

TEST_F(NetcamLive, FtpFileThatChanges) {
    std::string a = make_jpeg(64, 48, 6), b = make_jpeg(64, 48, 7);
    write_file(dir.path + "/now.jpg", a);
    Peer ftp;
    ASSERT_TRUE(ftp.start({PY, script("ftp_server.py"), "camup", "Pw-4ftp", dir.path}, true));
    std::string host = "127.0.0.1:" + std::to_string(ftp.port);
    debug_level = 9;
    std::string log;
    {
        LogCapture cap;
        context *cnt = camera("ftp://camup:Pw-4ftp@" + host + "/now.jpg");
        ASSERT_EQ(start_camera(cnt), 0);
        std::vector<unsigned char> frame;
        ASSERT_EQ(next_frame(cnt, frame, 3000), 0);
        EXPECT_TRUE(luma_equal(frame, luma_of(a, 48)));
        replace_file(dir.path + "/now.jpg", b, time(nullptr));
        bool changed = false;
        for (int i = 0; i < 10 && !changed; i++)
            changed = next_frame(cnt, frame, 3000) == 0 && luma_equal(frame, luma_of(b, 48));
        EXPECT_TRUE(changed);

        // The file disappears: pictures fail, the client logs in again and
        // goes on once the file is back.
        unlink((dir.path + "/now.jpg").c_str());
        for (int i = 0; i < 3; i++)
            netcam_next(cnt->cap, camera_frame(cnt, frame.data()));
        write_file(dir.path + "/now.jpg", a);
        changed = false;
        for (int i = 0; i < 10 && !changed; i++)
            changed = next_frame(cnt, frame, 3000) == 0 && luma_equal(frame, luma_of(a, 48));
        EXPECT_TRUE(changed);

        context *opt = camera("ftp://" + host + "/now.jpg");
        set_option(opt, &opt->conf.netcam_userpass, "camup:wrong-pw");
        EXPECT_EQ(start_camera(opt), -1);
        context *missing = camera("ftp://camup:Pw-4ftp@" + host + "/gone.jpg");
        EXPECT_EQ(start_camera(missing), -1);
        log = cap.text();
    }
    EXPECT_NE(log.find("Error getting jpeg image"), std::string::npos);
    EXPECT_EQ(log.find("Pw-4ftp"), std::string::npos);
    EXPECT_EQ(log.find("wrong-pw"), std::string::npos);
}

} // namespace
