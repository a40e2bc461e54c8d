// The real tavrik binary on today's network cameras: GStreamer's RTSP server
// (H.264 and H.265, over TCP and UDP, with and without Digest login), a
// Python HTTPS camera with a self-signed certificate, and an IPv6 HTTP camera
// asking for Digest login. Events give pictures and movies (encoded, or
// copied from the camera's own packets), a killed camera is reported lost
// and found again, and no password ever reaches the log.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "e2e/file_camera.hpp"
#include "support/movie_probe.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_of;
using e2e::source_file;

const char PY[] = "/usr/bin/python3";

// True once something accepts connections on [::1]:port.
bool wait_listening6(int port, double seconds) {
    for (double t = 0; t < seconds; t += 0.1) {
        int s = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(s);
        if (ok) return true;
        sleep_seconds(0.1);
    }
    return false;
}

// GStreamer's RTSP camera (a ball moving over black) on a port of its own,
// which a restart keeps.
struct RtspCamera {
    e2e::child_process proc;
    int port = 0;
    std::vector<std::string> args;
    std::string log;

    bool start(const std::string &dir, std::vector<std::string> a) {
        args = std::move(a);
        port = free_port();
        log = dir + "/rtsp.log";
        return restart();
    }
    bool restart() {
        std::vector<std::string> argv = {PY, source_file("capture/rtsp_server.py"), "--port",
                                         std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc.start(argv, log) && wait_listening(port, 20);
    }
    std::string url(const std::string &userinfo = "") const {
        return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") +
               "127.0.0.1:" + std::to_string(port) + "/cam";
    }
};

// The daemon on one camera: every picture of an event saved, on_camera_lost
// and on_movie_end written to a file.
struct Daemon {
    tavrik_process proc;
    std::string out = proc.path("out");
    std::string cmds = proc.path("commands.txt");

    bool start(const std::string &camera_options, const std::vector<std::string> &extra = {}) {
        proc.write_file("tavrik.conf", camera_options + "\nframerate 10\nthreshold 300\ngap 60\n" +
                                           "target_dir " + out + "\n" +
                                           "on_camera_lost echo lost >> " + cmds + "\n" +
                                           "on_movie_end echo movie %f >> " + cmds + "\n");
        std::vector<std::string> args = {"-n", "-c", proc.path("tavrik.conf")};
        args.insert(args.end(), extra.begin(), extra.end());
        return proc.start(args) && proc.wait_for_log("] Thread 1 started", 15);
    }
    // SIGTERM closes the event and its movies; true when it ended well.
    bool stop() {
        proc.signal(SIGTERM);
        int status = proc.wait(30);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~Daemon() {
        if (proc.pid() > 0) {
            proc.signal(SIGKILL);
            proc.wait(10);
        }
    }
    int lost_commands() const {
        int n = 0;
        for (const std::string &l : e2e::split_lines(e2e::read_text(cmds)))
            n += l == "lost";
        return n;
    }
};

struct PayloadCase {
    const char *name;
    const char *codec;     // rtsp_server.py --codec
    const char *transport; // netcam_transport
    bool copy;             // netcam_stream_copy
    const char *movie;     // codec of the normal movie
    bool copied;           // the normal movie holds the camera's own packets
};

void PrintTo(const PayloadCase &c, std::ostream *os) {
    *os << c.name;
}

class RtspEvent : public ::testing::TestWithParam<PayloadCase> {};

// A ball that never stops: an event from the end of the start-up frames to
// SIGTERM. Its pictures are the camera's size (248 rows cut to 240), and its
// movie is either encoded (mp4 = H.264) or the camera's own H.264/H.265
// packets, starting at a key frame, alongside an encoded dovidi movie. An
// MJPEG camera's packets cannot go into MP4: its movie is encoded.
TEST_P(RtspEvent, PicturesAndMovieOfTheCamera) {
    const PayloadCase &c = GetParam();
    Daemon d;
    RtspCamera cam;
    ASSERT_TRUE(cam.start(d.proc.dir(),
                          {"--codec", c.codec, "--protocols", c.transport, "--height", "248"}));
    std::string conf = "netcam_url " + cam.url() + "\nnetcam_transport " + c.transport +
                       "\nnetcam_hwaccel off\npre_capture 5\nffmpeg_cap_new on\n"
                       "ffmpeg_cap_dovidi on\nffmpeg_video_codec mp4\n" +
                       "netcam_stream_copy " + (c.copy ? "on" : "off");
    ASSERT_TRUE(d.start(conf)) << d.proc.log();
    ASSERT_TRUE(d.proc.wait_for_log("Decoding the camera's", 20)) << d.proc.log();
    // Some seconds of event.
    sleep_seconds(8);
    ASSERT_TRUE(d.stop()) << d.proc.log();
    std::string log = d.proc.log();

    std::vector<std::string> jpegs = e2e::list_files(d.out, ".jpg");
    ASSERT_GE(jpegs.size(), 20u) << log;
    e2e::luma_picture pic;
    ASSERT_TRUE(e2e::read_jpeg_luma(d.out + "/" + jpegs[0], &pic));
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);

    std::vector<std::string> movies = e2e::list_files(d.out, ".mp4");
    ASSERT_EQ(movies.size(), 2u) << log;
    // The dovidi movie's name ends in "m".
    std::string normal =
        d.out + "/" + (movies[0].find("m.mp4") == std::string::npos ? movies[0] : movies[1]);
    std::string dovidi = d.out + "/" + (normal == d.out + "/" + movies[0] ? movies[1] : movies[0]);
    auto info = movie_test::probe(normal);
    EXPECT_EQ(info["codec_name"], c.movie) << normal;
    EXPECT_EQ(info["width"], "320");
    EXPECT_EQ(info["height"], c.copied ? "248" : "240");
    EXPECT_EQ(movie_test::decode_errors(normal), "") << normal;
    EXPECT_EQ(movie_test::probe(dovidi)["codec_name"], "h264");
    long frames = atol(info["nb_read_frames"].c_str());
    if (c.copied) {
        // Every picture the camera sent (15 a second) from the key frame
        // before the first pre-captured one: more than the event saved at 10
        // a second.
        EXPECT_GT(frames, static_cast<long>(jpegs.size())) << log;
        EXPECT_EQ(info["r_frame_rate"], "15/1");
        std::string first =
            run_command("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries "
                        "frame=key_frame -of csv=p=0 " +
                        movie_test::quoted(normal));
        EXPECT_EQ(first.substr(0, 1), "1") << first;
        EXPECT_EQ(log.find("are encoded instead"), std::string::npos) << log;
    } else {
        EXPECT_GE(frames, static_cast<long>(jpegs.size()) - 1) << log;
        // Asked for and not possible: said once.
        EXPECT_EQ(count_of(log, "are encoded instead"), c.copy ? 1 : 0) << log;
    }
    // Closing the copied movie ran on_movie_end like any other.
    EXPECT_NE(e2e::read_text(d.cmds).find("movie " + normal), std::string::npos)
        << e2e::read_text(d.cmds);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RtspEvent,
    ::testing::Values(PayloadCase{"H264OverTcpEncoded", "h264", "tcp", false, "h264", false},
                      PayloadCase{"H264OverUdpCopied", "h264", "udp", true, "h264", true},
                      PayloadCase{"H265OverTcpCopied", "h265", "tcp", true, "hevc", true},
                      PayloadCase{"H265OverUdpEncoded", "h265", "udp", false, "h264", false},
                      PayloadCase{"MjpegCannotBeCopied", "mjpeg", "tcp", true, "h264", false}),
    [](const ::testing::TestParamInfo<PayloadCase> &i) { return std::string(i.param.name); });

// A camera asking for Digest login, with the password in the URL and the
// debug level high: the password never reaches the log. Killed, the camera
// is reported lost (banner, on_camera_lost once) about 30 seconds later;
// back, it is re-acquired.
TEST(RtspCamera, DigestLoginLostAndReacquired) {
    const std::string secret = "s3cr3t-pw";
    Daemon d;
    RtspCamera cam;
    ASSERT_TRUE(cam.start(d.proc.dir(), {"--user", "alice", "--password", secret}));
    ASSERT_TRUE(d.start("netcam_url " + cam.url("alice:" + secret) +
                            "\nnetcam_hwaccel off\noutput_normal off",
                        {"-d", "9"}))
        << d.proc.log();
    ASSERT_TRUE(d.proc.wait_for_log("Decoding the camera's h264 stream", 20)) << d.proc.log();
    EXPECT_EQ(d.proc.log().find("Could not fetch initial image"), std::string::npos)
        << d.proc.log();

    cam.proc.stop();
    ASSERT_TRUE(d.proc.wait_for_log("Video signal lost - Adding grey image", 45)) << d.proc.log();
    sleep_seconds(1);
    EXPECT_EQ(d.lost_commands(), 1);
    ASSERT_TRUE(cam.restart());
    ASSERT_TRUE(d.proc.wait_for_log("Video signal re-acquired", 30)) << d.proc.log();
    ASSERT_TRUE(d.stop());

    std::string log = d.proc.log();
    EXPECT_EQ(count_of(log, "Video signal lost"), 1) << log;
    EXPECT_EQ(count_of(log, "re-opening camera (streaming)"), 1) << log;
    EXPECT_EQ(count_of(log, "camera re-connected"), 1) << log;
    EXPECT_EQ(d.lost_commands(), 1);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A wrong password: one line per attempt that says so, the URL shown
// without its credentials.
TEST(RtspCamera, WrongPasswordSaysSoWithoutTheCredentials) {
    Daemon d;
    RtspCamera cam;
    ASSERT_TRUE(cam.start(d.proc.dir(), {"--user", "alice", "--password", "right"}));
    ASSERT_TRUE(
        d.start("netcam_url " + cam.url("alice:wr0ng-pw") + "\nnetcam_hwaccel off", {"-d", "9"}))
        << d.proc.log();
    // The start and the first retry ten seconds later.
    std::string line = "Camera rtsp://*****@127.0.0.1:" + std::to_string(cam.port) +
                       "/cam refused the login (401 Unauthorized)";
    for (int i = 0; i < 60 && count_of(d.proc.log(), line) < 2; i++)
        sleep_seconds(0.5);
    std::string log = d.proc.log();
    EXPECT_GE(count_of(log, line), 2) << log;
    EXPECT_EQ(count_of(log, "refused the login"),
              count_of(log, "Could not fetch initial image from camera") +
                  count_of(log, "Retrying until successful connection with camera"))
        << log;
    EXPECT_EQ(log.find("wr0ng"), std::string::npos) << log;
    EXPECT_TRUE(d.stop());
}

// The HTTPS camera's self-signed certificate: refused while it is checked,
// pictures with netcam_tls_verify off (said once).
TEST(HttpsCamera, SelfSignedRefusedUnlessVerificationIsOff) {
    tavrik_process scratch;
    std::string dir = scratch.dir();
    int rc = 0;
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem 2>&1",
                &rc);
    ASSERT_EQ(rc, 0);
    scene_frame f;
    ASSERT_TRUE(scene_write_jpeg(dir + "/a.jpg", f));
    f.square_x = 100;
    f.square_y = 60;
    f.square_size = 60;
    ASSERT_TRUE(scene_write_jpeg(dir + "/b.jpg", f));
    int port = free_port();
    e2e::child_process cam;
    ASSERT_TRUE(
        cam.start({PY, source_file("capture/https_camera.py"), "--cert", dir + "/cert.pem", "--key",
                   dir + "/key.pem", "--dir", dir, "--port", std::to_string(port), "--fps", "5"},
                  dir + "/https.log"));
    ASSERT_TRUE(wait_listening(port, 10));
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/stream";

    {
        SCOPED_TRACE("verification on");
        Daemon d;
        ASSERT_TRUE(d.start("netcam_url " + url)) << d.proc.log();
        ASSERT_TRUE(d.proc.wait_for_log("Could not fetch initial image from camera", 20))
            << d.proc.log();
        std::string log = d.proc.log();
        EXPECT_NE(log.find("Cannot open camera " + url), std::string::npos) << log;
        EXPECT_NE(log.find("TLS certificate may not be trusted"), std::string::npos) << log;
        EXPECT_TRUE(d.stop());
    }
    {
        SCOPED_TRACE("verification off");
        Daemon d;
        ASSERT_TRUE(d.start("netcam_url " + url + "\nnetcam_tls_verify off")) << d.proc.log();
        // The square comes and goes five times a second: an event.
        ASSERT_TRUE(d.proc.wait_for_log("File of type 1 saved to", 30)) << d.proc.log();
        ASSERT_TRUE(d.stop());
        std::string log = d.proc.log();
        EXPECT_EQ(count_of(log, "its TLS certificate is not verified"), 1) << log;
        EXPECT_EQ(log.find("Could not fetch initial image"), std::string::npos) << log;
    }
}

// tavrik's own HTTP client on an IPv6 camera that asks for Digest login:
// pictures of an event, and the password nowhere in the log.
TEST(HttpCamera, Ipv6AndDigestLogin) {
    tavrik_process scratch;
    std::string dir = scratch.dir();
    scene_frame f;
    ASSERT_TRUE(scene_write_jpeg(dir + "/a.jpg", f));
    f.square_x = 100;
    f.square_y = 60;
    f.square_size = 60;
    ASSERT_TRUE(scene_write_jpeg(dir + "/b.jpg", f));
    e2e::child_process cam;
    int port = free_port();
    ASSERT_TRUE(
        cam.start({PY, source_file("capture/fake_camera.py"), "--host", "::1", "--port",
                   std::to_string(port), "--jpeg", dir + "/a.jpg", "--jpeg2", dir + "/b.jpg",
                   "--switch", "3", "--digest", "viewer:Dg-s3cret", "--algorithm", "SHA-256"},
                  dir + "/camera.log"));
    ASSERT_TRUE(wait_listening6(port, 10));
    Daemon d;
    ASSERT_TRUE(d.start("netcam_url http://viewer:Dg-s3cret@[::1]:" + std::to_string(port) +
                            "/single.jpg\nnetcam_http 1.1",
                        {"-d", "9"}))
        << d.proc.log() << e2e::read_text(dir + "/camera.log");
    ASSERT_TRUE(d.proc.wait_for_log("File of type 1 saved to", 30)) << d.proc.log();
    ASSERT_TRUE(d.stop());
    std::string log = d.proc.log();
    EXPECT_EQ(log.find("Could not fetch initial image"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dg-s3cret"), std::string::npos) << log;
}

} // namespace
