// The FFmpeg-based network camera against real peers on loopback: GStreamer's
// RTSP server (H.264, H.265, MJPEG; TCP and UDP; Digest login) and a Python
// HTTPS camera with a self-signed certificate.

extern "C" {
#include <libavutil/log.h>
}

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"
#include "capture/netcam_av.hpp"
#include "netcam_support.hpp"
#include "output/ffmpeg.hpp"
#include "output/movie_copy.hpp"
#include "support/movie_probe.hpp"
#include "support/test_util.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
const char PY[] = "/usr/bin/python3";

// Camera waits short enough for tests; the connect limit leaves GStreamer
// time to build its pipeline on the first request. url must outlive the
// parameters.
netcam_av_params params_for(const std::string &url) {
    netcam_av_params p;
    p.url = url.c_str();
    p.connect_timeout_ms = 15000;
    p.read_timeout_ms = 3000;
    p.reconnect_ms = 300;
    p.cleanup_ms = 5000;
    p.hwaccel = NETCAM_AV_HW_OFF;
    p.threadnr = 1;
    return p;
}

struct RtspServer {
    Peer peer;
    std::vector<std::string> args;
    bool start(std::vector<std::string> a, int port = 0) {
        args = a;
        std::vector<std::string> argv = {PY, script("rtsp_server.py"), "--port",
                                         std::to_string(port)};
        argv.insert(argv.end(), a.begin(), a.end());
        return peer.start(argv, true);
    }
    std::string url(const std::string &userinfo = "") const {
        return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") +
               "127.0.0.1:" + std::to_string(peer.port) + "/cam";
    }
};

// A started camera with a frame buffer of its size; cleaned up on the way out.
struct Camera {
    netcam_av *cam = nullptr;
    std::vector<unsigned char> buf;
    frame img;

    int start(const netcam_av_params &p) {
        int rc = netcam_av_start(&p, &cam);
        if (rc == 0) {
            netcam_av_size(cam, &img.width, &img.height);
            buf.assign(static_cast<size_t>(img.width) * img.height * 3 / 2, 0);
            img.data = buf.data();
        }
        return rc;
    }
    // Polls until a picture comes or timeout_ms pass; the last result.
    int next(int timeout_ms) {
        auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        int rc;
        do {
            rc = netcam_av_next(cam, &img);
            if (rc <= 0) return rc;
        } while (clock_type::now() < end);
        return rc;
    }
    netcam_av_stats stats() {
        netcam_av_stats s;
        netcam_av_get_stats(cam, &s);
        return s;
    }
    void stop() {
        netcam_av_cleanup(cam);
        cam = nullptr;
    }
    ~Camera() { stop(); }
};

// Pixels of the luminance plane that differ by more than 40.
size_t changed_pixels(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b,
                      size_t luma) {
    size_t n = 0;
    for (size_t i = 0; i < luma; i++)
        n += std::abs(a[i] - b[i]) > 40;
    return n;
}

// GStreamer's ball scene: a white ball on black.
void expect_ball_scene(const Camera &c) {
    size_t luma = static_cast<size_t>(c.img.width) * c.img.height;
    size_t dark = 0, bright = 0;
    for (size_t i = 0; i < luma; i++) {
        dark += c.buf[i] < 40;
        bright += c.buf[i] > 200;
    }
    EXPECT_GT(dark, luma / 2);
    EXPECT_GT(bright, 50u);
}

bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class NetcamAv : public ::testing::Test {
  protected:
    unsigned short saved_debug = debug_level;
    void TearDown() override { debug_level = saved_debug; }
};

TEST(NetcamAvUrl, WhichUrlsAreItsOwn) {
    struct {
        const char *url;
        bool handled;
    } cases[] = {
        {"rtsp://cam/stream", true},  {"RTSP://cam/stream", true}, {"rtsps://cam:322/s", true},
        {"https://cam/mjpg", true},   {"http://cam/mjpg", false},  {"ftp://cam/pic.jpg", false},
        {"file:///tmp/x.jpg", false}, {"rtsp:/cam", false},        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(netcam_av_handles(c.url), c.handled) << c.url;
    EXPECT_FALSE(netcam_av_handles(nullptr));
}

TEST_F(NetcamAv, RefusedUrlsSayWhyWithoutTheCredentials) {
    struct {
        const char *url;
        const char *message;
    } cases[] = {
        {"rtsp://", "Invalid netcam_url (rtsp://)"},
        {"rtsp://bob:hunter2@/cam", "Invalid netcam_url (rtsp://*****@/cam)"},
        {"rtsp://bob:hunter2@cam/a b", "Invalid netcam_url (rtsp://*****@cam/a b)"},
        {"rtsp://bob:hunter2@cam/a\r\nX: y", "Invalid netcam_url (rtsp://*****@cam/a"},
        {"http://bob:hunter2@cam/", "Invalid netcam_url (http://*****@cam/)"},
        // libavformat's RTSP client cannot check the certificate: refused
        // while verification is asked for.
        {"rtsps://bob:hunter2@127.0.0.1:1/cam",
         "Camera rtsps://*****@127.0.0.1:1/cam: the certificates of rtsps:// cameras cannot be "
         "verified"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        netcam_av *cam = nullptr;
        std::string url = c.url;
        netcam_av_params p = params_for(url);
        EXPECT_EQ(netcam_av_start(&p, &cam), -1) << c.url;
        EXPECT_EQ(cam, nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
}

TEST_F(NetcamAv, CameraThatNeverAnswersFailsAtTheConnectLimit) {
    // Accepts connections (the kernel does) but never says a word.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cam";

    LogCapture log;
    Camera c;
    netcam_av_params p = params_for(url);
    p.connect_timeout_ms = 1000;
    EXPECT_EQ(c.start(p), -1);
    EXPECT_NE(log.text().find("Cannot open camera " + url + ": no answer within 1.0 s"),
              std::string::npos)
        << log.text();
    close(s);
}

// Every payload over both transports, the server accepting only the one
// asked for; 248 rows become 240. The decoder choice is logged.
TEST_F(NetcamAv, DecodesEveryPayloadOverTcpAndUdp) {
    struct {
        const char *codec;
        const char *transport;
    } cases[] = {{"h264", "tcp"}, {"h264", "udp"},  {"h265", "tcp"},
                 {"h265", "udp"}, {"mjpeg", "tcp"}, {"mjpeg", "udp"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.codec) + " over " + k.transport);
        RtspServer srv;
        ASSERT_TRUE(srv.start({"--codec", k.codec, "--protocols", k.transport, "--height", "248"}));
        LogCapture log;
        Camera c;
        std::string url = srv.url();
        netcam_av_params p = params_for(url);
        p.transport = strcmp(k.transport, "udp") == 0 ? NETCAM_AV_UDP : NETCAM_AV_TCP;
        p.hwaccel = NETCAM_AV_HW_AUTO;
        ASSERT_EQ(c.start(p), 0) << log.text();
        EXPECT_EQ(c.img.width, 320);
        EXPECT_EQ(c.img.height, 240);

        ASSERT_EQ(c.next(5000), 0);
        expect_ball_scene(c);
        int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        EXPECT_LE(c.img.captured_us, now);
        EXPECT_GT(c.img.captured_us, now - 5000000);
        std::vector<unsigned char> first = c.buf;
        int64_t first_us = c.img.captured_us;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_EQ(c.next(5000), 0);
        EXPECT_GT(c.img.captured_us, first_us);
        // The ball moved.
        EXPECT_GT(changed_pixels(first, c.buf, 320 * 240), 20u);

        // Which decoder runs is said once: VA-API, or software with the
        // reason (no device on machines without one).
        std::string text = log.text();
        std::string codec = strcmp(k.codec, "h265") == 0 ? "hevc" : k.codec;
        bool hw = text.find("Decoding the camera's " + codec + " stream with VA-API") !=
                  std::string::npos;
        bool sw = text.find("Decoding the camera's " + codec + " stream in software") !=
                  std::string::npos;
        EXPECT_TRUE(hw != sw) << text;
        if (sw && codec != "mjpeg") {
            EXPECT_NE(text.find("no VA-API device"), std::string::npos);
        }
        EXPECT_EQ(count_of(text, "Decoding the camera's"), 1) << text;
    }
}

// Key frames that libavformat's parser splits (parameter sets repeated
// between their slices) are decoded whole: half pictures, and the pictures
// that refer to them, would look like motion all over.
TEST_F(NetcamAv, SplitKeyFramesAreDecodedWhole) {
    RtspServer srv;
    ASSERT_TRUE(srv.start({"--slices", "4"}));
    Camera c;
    std::string url = srv.url();
    ASSERT_EQ(c.start(params_for(url)), 0);
    ASSERT_EQ(c.next(5000), 0);
    std::vector<unsigned char> prev = c.buf;
    // Three seconds: three key frames.
    for (int i = 0; i < 45; i++) {
        ASSERT_EQ(c.next(5000), 0);
        expect_ball_scene(c);
        // The ball moves a little from one picture to the next.
        EXPECT_LT(changed_pixels(prev, c.buf, 320 * 240), 320u * 240 / 10) << i;
        prev = c.buf;
    }
    EXPECT_EQ(c.stats().damaged, 0);
}

TEST_F(NetcamAv, TransportIsTheOneAskedFor) {
    RtspServer srv;
    ASSERT_TRUE(srv.start({"--protocols", "udp"}));
    LogCapture log;
    Camera c;
    std::string url = srv.url();
    netcam_av_params p = params_for(url);
    p.transport = NETCAM_AV_TCP;
    EXPECT_EQ(c.start(p), -1);
    EXPECT_NE(log.text().find("Cannot open camera " + url), std::string::npos) << log.text();
}

// Digest login with a password full of URL characters, given either way;
// a wrong one gives one clear line, and no password ever reaches the log,
// not even from the libraries at a high debug level.
TEST_F(NetcamAv, DigestLoginAndCredentialsNeverLogged) {
    const std::string pass = "pa:ss@w%rd";
    RtspServer srv;
    ASSERT_TRUE(srv.start({"--user", "alice", "--password", pass}));
    std::string where = "127.0.0.1:" + std::to_string(srv.peer.port) + "/cam";

    av_log_set_callback(ffmpeg_avcodec_log);
    debug_level = 9;
    struct {
        std::string url;
        const char *userpass;
        bool ok;
    } cases[] = {
        {"rtsp://" + where, "alice:pa:ss@w%rd", true},
        {"rtsp://alice:pa%3Ass%40w%25rd@" + where, nullptr, true},
        {"rtsp://alice:pa:ss@w%rd@" + where, nullptr, true},
        // netcam_userpass wins over the URL's.
        {"rtsp://alice:wrong@" + where, "alice:pa:ss@w%rd", true},
        {"rtsp://" + where, "alice:pa:ss@w%rdX", false},
        {"rtsp://" + where, nullptr, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.url + (k.userpass ? std::string(" userpass ") + k.userpass : ""));
        LogCapture log;
        {
            Camera c;
            netcam_av_params p = params_for(k.url);
            p.userpass = k.userpass;
            EXPECT_EQ(c.start(p), k.ok ? 0 : -1);
            if (k.ok) {
                EXPECT_EQ(c.next(5000), 0);
            }
        }
        std::string text = log.text();
        EXPECT_EQ(count_of(text, "refused the login"), k.ok ? 0 : 1) << text;
        if (!k.ok) {
            std::string shown = k.userpass ? "rtsp://*****@" + where : k.url;
            EXPECT_NE(text.find("Camera " + shown + " refused the login (401 Unauthorized)"),
                      std::string::npos)
                << text;
        }
        for (const char *secret : {"pa:ss", "pa%3Ass", "ss@w", "wrong"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    av_log_set_callback(av_log_default_callback);
}

// A dead camera: no pictures, the loss said once, every attempt to get it
// back a few hundred milliseconds apart, and once it is back "camera
// re-connected" once and pictures again.
TEST_F(NetcamAv, KilledServerIsReopenedWhenItReturns) {
    RtspServer srv;
    ASSERT_TRUE(srv.start({}));
    int port = srv.peer.port;
    Camera c;
    std::string url = srv.url();
    ASSERT_EQ(c.start(params_for(url)), 0);
    EXPECT_EQ(netcam_av_picture_age_us(c.cam), -1); // none taken yet
    ASSERT_EQ(c.next(5000), 0);
    EXPECT_GE(netcam_av_picture_age_us(c.cam), 0);
    EXPECT_LT(netcam_av_picture_age_us(c.cam), 5000000);

    LogCapture log;
    srv.peer.stop();
    ASSERT_TRUE(wait_for([&] { return c.stats().open_failures >= 3; }, 10000));
    // Lost: no picture to go on to, the pause paces the camera.
    EXPECT_EQ(netcam_av_picture_age_us(c.cam), -1);
    // Only old pictures are left, and nothing new comes.
    while (netcam_av_next(c.cam, &c.img) == 0) {
    }
    EXPECT_EQ(netcam_av_next(c.cam, &c.img), NETCAM_AV_NO_PICTURE);
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "re-opening camera (streaming)"), 1) << text;
    EXPECT_EQ(count_of(text, "Cannot open camera " + url), 1) << text;
    EXPECT_EQ(count_of(text, "camera re-connected"), 0) << text;

    ASSERT_TRUE(srv.start({}, port));
    EXPECT_EQ(c.next(15000), 0);
    expect_ball_scene(c);
    text = log.text();
    EXPECT_EQ(count_of(text, "re-opening camera (streaming)"), 1) << text;
    EXPECT_EQ(count_of(text, "camera re-connected"), 1) << text;
    EXPECT_EQ(c.stats().opens, 2);
}

// The camera comes back with another password: each attempt says so once.
TEST_F(NetcamAv, WrongPasswordOnReturnIsOneLinePerAttempt) {
    RtspServer srv;
    ASSERT_TRUE(srv.start({"--user", "alice", "--password", "one"}));
    int port = srv.peer.port;
    Camera c;
    std::string url = srv.url("alice:one");
    netcam_av_params p = params_for(url);
    p.reconnect_ms = 1000;
    ASSERT_EQ(c.start(p), 0);

    LogCapture log;
    srv.peer.stop();
    ASSERT_TRUE(srv.start({"--user", "alice", "--password", "two"}, port));
    ASSERT_TRUE(wait_for([&] { return c.stats().login_refusals >= 3; }, 20000));
    // Between two attempts (a second apart), the lines match the attempts.
    int seen = c.stats().login_refusals;
    ASSERT_TRUE(wait_for([&] { return c.stats().login_refusals > seen; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int refusals = c.stats().login_refusals;
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "refused the login (401 Unauthorized)"), refusals) << text;
    EXPECT_EQ(count_of(text, "re-opening camera (streaming)"), 1) << text;
    EXPECT_EQ(text.find("one@"), std::string::npos);
}

TEST_F(NetcamAv, CleanupInterruptsABlockedRead) {
    RtspServer srv;
    ASSERT_TRUE(srv.start({}));
    Camera c;
    std::string url = srv.url();
    netcam_av_params p = params_for(url);
    p.read_timeout_ms = 60000;
    p.cleanup_ms = 60000;
    ASSERT_EQ(c.start(p), 0);
    ASSERT_EQ(c.next(5000), 0);
    // The server stops answering: the receiving thread waits in a read.
    kill(srv.peer.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = clock_type::now();
    c.stop();
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t0);
    kill(srv.peer.pid, SIGCONT);
    // Not the read limit, nor the clean-up limit: the read was cut short.
    EXPECT_LT(waited.count(), 30);
}

struct HttpsCamera {
    TempDir dir;
    Peer peer;
    std::string cert, key;
    std::vector<std::string> jpegs;
    bool start() {
        cert = dir.path + "/cert.pem";
        key = dir.path + "/key.pem";
        int rc = 0;
        run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                        key + " -out " + cert + " 2>&1",
                    &rc);
        if (rc != 0) return false;
        for (int i = 0; i < 4; i++) {
            // Full chroma: the decoder's 4:4:4 goes through the conversion.
            jpegs.push_back(make_jpeg(160, 120, i, true, 90));
            write_file(dir.path + "/p" + std::to_string(i) + ".jpg", jpegs.back());
        }
        return peer.start(
            {PY, script("https_camera.py"), "--cert", cert, "--key", key, "--dir", dir.path}, true);
    }
    std::string url(const char *path) const {
        return "https://127.0.0.1:" + std::to_string(peer.port) + path;
    }
};

// Average distance of the delivered luminance to libjpeg's decoding of one
// of the pictures (rows beyond the frame height left out).
double luma_distance(const Camera &c, const std::string &jpeg) {
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(jpeg, &w, &h);
    double sum = 0;
    size_t n = static_cast<size_t>(c.img.width) * c.img.height;
    for (size_t i = 0; i < n; i++)
        sum += std::abs(c.buf[i] - ycc[3 * i]);
    return sum / static_cast<double>(n);
}

TEST_F(NetcamAv, HttpsCertificateIsVerifiedUnlessTurnedOff) {
    HttpsCamera cam;
    ASSERT_TRUE(cam.start());
    std::string stream = cam.url("/stream");

    {
        SCOPED_TRACE("verification on, the system's certificates");
        LogCapture log;
        Camera c;
        EXPECT_EQ(c.start(params_for(stream)), -1);
        std::string text = log.text();
        EXPECT_NE(text.find("Cannot open camera " + stream), std::string::npos) << text;
        EXPECT_NE(text.find("TLS certificate may not be trusted"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("verification on, trusting the camera's certificate");
        Camera c;
        netcam_av_params p = params_for(stream);
        p.ca_file = cam.cert.c_str();
        ASSERT_EQ(c.start(p), 0);
        EXPECT_EQ(c.next(5000), 0);
    }
    {
        SCOPED_TRACE("verification off");
        LogCapture log;
        Camera c;
        netcam_av_params p = params_for(stream);
        p.tls_verify = 0;
        ASSERT_EQ(c.start(p), 0);
        // 120 rows become 112.
        EXPECT_EQ(c.img.width, 160);
        EXPECT_EQ(c.img.height, 112);
        std::vector<double> best;
        for (int i = 0; i < 6; i++) {
            ASSERT_EQ(c.next(5000), 0);
            double d = 1e9;
            for (const std::string &j : cam.jpegs)
                d = std::min(d, luma_distance(c, j));
            best.push_back(d);
        }
        // Each picture is one of the camera's, up to the decoders' rounding.
        for (double d : best)
            EXPECT_LT(d, 2.0);
        EXPECT_EQ(count_of(log.text(), "its TLS certificate is not verified"), 1) << log.text();
    }
}

TEST_F(NetcamAv, HttpsSinglePicturesAreFetchedOnRequest) {
    HttpsCamera cam;
    ASSERT_TRUE(cam.start());
    std::string snap = cam.url("/snap.jpg");
    Camera c;
    netcam_av_params p = params_for(snap);
    p.tls_verify = 0;
    ASSERT_EQ(c.start(p), 0);
    std::vector<std::vector<unsigned char>> got;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(c.next(5000), 0);
        got.push_back(c.buf);
    }
    // Every request brings the camera's next picture.
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_GE(c.stats().opens, 3);
}

// Stream copy: a movie from the camera's own packets, from the key frame
// before the first picture to the last one asked for, with the camera's
// size, codec and timing.
TEST_F(NetcamAv, StreamCopyMovieStartsAtAKeyFrame) {
    for (const char *codec : {"h264", "h265"}) {
        SCOPED_TRACE(codec);
        RtspServer srv;
        ASSERT_TRUE(srv.start({"--codec", codec, "--height", "248"}));
        Camera c;
        std::string url = srv.url();
        netcam_av_params p = params_for(url);
        p.copy_keep_ms = 10000;
        ASSERT_EQ(c.start(p), 0);
        std::vector<int64_t> times;
        while (times.size() < 40) {
            ASSERT_EQ(c.next(5000), 0);
            times.push_back(c.img.captured_us);
        }
        // Key frames come every 15 pictures: this one is past the first.
        int64_t first_us = times[20], until_us = times[35];

        movie_test::scratch_dir dir;
        char name[512];
        snprintf(name, sizeof(name), "%s/event/copy", dir.path.c_str());
        movie_copy *m = movie_copy_start(c.cam, name, first_us);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(movie_copy_feed(m, c.cam, until_us), 0);
        int frames = movie_copy_frames(m);
        ASSERT_EQ(movie_copy_close(m), 0);
        EXPECT_EQ(std::string(name), dir.path + "/event/copy.mp4");

        // Every picture from the first to the last, and at most a group of
        // pictures before.
        EXPECT_GE(frames, 16);
        EXPECT_LE(frames, 16 + 15);
        auto info = movie_test::probe(name);
        EXPECT_EQ(info["codec_name"], strcmp(codec, "h265") == 0 ? "hevc" : "h264");
        EXPECT_EQ(info["width"], "320");
        EXPECT_EQ(info["height"], "248");
        EXPECT_EQ(info["nb_read_frames"], std::to_string(frames));
        EXPECT_EQ(info["r_frame_rate"], "15/1");
        EXPECT_EQ(movie_test::decode_errors(name), "");
        std::string first =
            run_command("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                        "frame=key_frame -of csv=p=0 " +
                        movie_test::quoted(name));
        EXPECT_EQ(first.substr(0, 1), "1") << first;
    }
}

} // namespace
