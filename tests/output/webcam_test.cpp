// The live stream server against real clients on loopback: raw sockets and
// curl. The camera side is driven by calling webcam_put as the camera loop
// would.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "stream_frames.hpp"
#include "output/webcam.hpp"

extern char **environ;

using namespace stream_test;

namespace {

const std::string kHttpHeader =
    "HTTP/1.0 200 OK\r\n"
    "Server: Tavrik/3.2.12\r\n"
    "Connection: close\r\n"
    "Max-Age: 0\r\n"
    "Expires: 0\r\n"
    "Cache-Control: no-cache, private\r\n"
    "Pragma: no-cache\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=--BoundaryString\r\n"
    "\r\n";

const std::string kPartStart = "--BoundaryString\r\nContent-type: image/jpeg\r\nContent-Length:";

std::string expected_part_header(long len) {
    char num[32];
    snprintf(num, sizeof(num), "%9ld", len);
    return kPartStart + "   " + num + "\r\n\r\n";
}

int connect_client(int port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(fd);
        return -1;
    }
    // The server never reads; send a request all the same, like a browser.
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_exact(int fd, size_t n, std::string *out) {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out->data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Everything already waiting on the socket, without blocking.
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// Splits a received stream into its parts, checking every byte of framing.
struct parsed_stream {
    std::vector<std::string> jpegs;
    size_t leftover = 0; // bytes of an unfinished part at the end
    std::string error;
};

parsed_stream parse_parts(const std::string &data, size_t pos = 0) {
    parsed_stream ps;
    while (pos < data.size()) {
        if (data.size() - pos < 75) {
            ps.leftover = data.size() - pos;
            break;
        }
        std::string head = data.substr(pos, 75);
        long len = strtol(head.substr(59, 12).c_str(), nullptr, 10);
        if (len <= 0 || head != expected_part_header(len)) {
            ps.error = "bad part header at " + std::to_string(pos);
            break;
        }
        if (data.size() - pos < 75 + static_cast<size_t>(len) + 2) {
            ps.leftover = data.size() - pos;
            break;
        }
        if (data.compare(pos + 75 + len, 2, "\r\n") != 0) {
            ps.error = "missing part trailer at " + std::to_string(pos);
            break;
        }
        ps.jpegs.push_back(data.substr(pos + 75, len));
        pos += 75 + len + 2;
    }
    return ps;
}

// Reads one part from a blocking client socket; its JPEG, or "" on error.
std::string read_part(int fd) {
    std::string head, body;
    if (!read_exact(fd, 75, &head)) return "";
    long len = strtol(head.substr(59, 12).c_str(), nullptr, 10);
    EXPECT_EQ(head, expected_part_header(len));
    if (len <= 0 || !read_exact(fd, static_cast<size_t>(len) + 2, &body)) return "";
    EXPECT_EQ(body.substr(len), "\r\n");
    return body.substr(0, len);
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class WebcamStream : public ::testing::Test {
  protected:
    void SetUp() override {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        set_frame(64, 48, 15, smooth_frame(64, 48, 15));
        cnt->conf.webcam_port = 0; // any free port; read back below
        cnt->conf.webcam_localhost = 1;
        cnt->conf.webcam_maxrate = 1000;
        cnt->conf.webcam_limit = 0;
        cnt->conf.webcam_quality = 80;
    }

    void TearDown() override {
        for (int fd : clients)
            if (fd >= 0) close(fd);
        webcam_stop(&cnt->output.stream, cnt->conf);
        conf_free_strings(cnt);
        free(cnt);
    }

    void set_frame(int w, int h, int type, std::vector<unsigned char> f) {
        cnt->imgs.width = w;
        cnt->imgs.height = h;
        cnt->imgs.type = type;
        cnt->imgs.size = static_cast<int>(f.size());
        frame = std::move(f);
    }

    void start() {
        ASSERT_GE(webcam_init(&cnt->output.stream, cnt->conf), 0);
        sockaddr_in sin{};
        socklen_t len = sizeof(sin);
        ASSERT_EQ(
            getsockname(cnt->output.stream.webcam.socket, reinterpret_cast<sockaddr *>(&sin), &len),
            0);
        port = ntohs(sin.sin_port);
    }

    int add_client(int rcvbuf = 0) {
        int fd = connect_client(port, rcvbuf);
        EXPECT_GE(fd, 0) << strerror(errno);
        clients.push_back(fd);
        return fd;
    }

    void put() { webcam_put(&cnt->output.stream, cnt->conf, frame_of(cnt->imgs, frame.data())); }

    context *cnt = nullptr;
    int port = 0;
    std::vector<unsigned char> frame;
    std::vector<int> clients;
};

TEST_F(WebcamStream, ClientGetsHeaderThenDecodableParts) {
    start();
    int fd = add_client();
    put();
    EXPECT_EQ(cnt->output.stream.stream_count, 1);

    std::string header;
    ASSERT_TRUE(read_exact(fd, 205, &header));
    EXPECT_EQ(header, kHttpHeader);

    for (int i = 0; i < 2; i++) {
        if (i) put();
        std::string jpeg = read_part(fd);
        ASSERT_FALSE(jpeg.empty()) << "part " << i;
        decoded d = decode_jpeg(jpeg);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 48);
        for (double e : mean_error(d, frame, 64, 48))
            EXPECT_LT(e, 6.0);
        pause_ms(3);
    }
}

TEST_F(WebcamStream, GreyCameraStreamsGreyJpegs) {
    set_frame(48, 32, 1, smooth_frame(48, 32, 1));
    start();
    int fd = add_client();
    put();
    std::string header;
    ASSERT_TRUE(read_exact(fd, 205, &header));
    decoded d = decode_jpeg(read_part(fd));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.components, 1);
    EXPECT_EQ(d.width, 48);
    EXPECT_EQ(d.height, 32);
}

TEST_F(WebcamStream, CurlGetsExactlyTheFrameLimit) {
    cnt->conf.webcam_limit = 3;
    start();

    char tmpl[] = "/tmp/webcam_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string out = dir + "/stream";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const char *argv[] = {"curl", "-s", "-i",        "--noproxy", "*",    "--max-time",
                          "30",   "-o", out.c_str(), url.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ), 0);

    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        put();
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        pause_ms(5);
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "curl never finished";
    }
    EXPECT_TRUE(WIFEXITED(status));
    // 0: the server closed the connection cleanly, with all data delivered.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cnt->output.stream.stream_count, 0);

    std::ifstream in(out, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(out.c_str());
    rmdir(dir.c_str());

    ASSERT_GE(data.size(), 205u);
    EXPECT_EQ(data.substr(0, 205), kHttpHeader);
    parsed_stream ps = parse_parts(data, 205);
    EXPECT_EQ(ps.error, "");
    EXPECT_EQ(ps.leftover, 0u);
    ASSERT_EQ(ps.jpegs.size(), 3u);
    for (const auto &j : ps.jpegs) {
        decoded d = decode_jpeg(j);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 48);
    }
}

TEST_F(WebcamStream, EleventhClientWaitsUntilOneLeaves) {
    start();
    for (int i = 0; i < 11; i++)
        add_client();
    for (int i = 0; i < 15; i++) {
        put();
        pause_ms(2);
    }
    EXPECT_EQ(cnt->output.stream.stream_count, 10);

    // Connections are accepted in arrival order, one per frame.
    std::string header;
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(read_exact(clients[i], 205, &header)) << "client " << i;
        EXPECT_EQ(header, kHttpHeader);
    }
    EXPECT_FALSE(readable(clients[10], 200)) << "the eleventh client was served";

    // One leaves; the server notices at its next write and takes the waiting one.
    close(clients[0]);
    clients[0] = -1;
    for (int i = 0; i < 50 && !readable(clients[10], 0); i++) {
        put();
        pause_ms(2);
    }
    ASSERT_TRUE(read_exact(clients[10], 205, &header));
    EXPECT_EQ(header, kHttpHeader);
    EXPECT_EQ(cnt->output.stream.stream_count, 10);
}

struct rate_case {
    int maxrate;
    int frames; // parts received from a quick burst of five frames
};

class WebcamRate : public WebcamStream, public ::testing::WithParamInterface<rate_case> {};

TEST_P(WebcamRate, BurstIsThinnedToTheRate) {
    cnt->conf.webcam_maxrate = GetParam().maxrate;
    start();
    int fd = add_client();
    for (int i = 0; i < 5; i++) {
        put();
        pause_ms(3);
    }
    std::string header;
    ASSERT_TRUE(read_exact(fd, 205, &header));
    int parts = 0;
    while (readable(fd, 200)) {
        if (read_part(fd).empty()) break;
        parts++;
    }
    EXPECT_EQ(parts, GetParam().frames);
}

// A rate below 1 is taken as one frame a second rather than divided by.
INSTANTIATE_TEST_SUITE_P(Rates, WebcamRate,
                         ::testing::Values(rate_case{1000, 5}, rate_case{2, 1}, rate_case{1, 1},
                                           rate_case{0, 1}, rate_case{-3, 1}),
                         [](const ::testing::TestParamInfo<rate_case> &info) {
                             int r = info.param.maxrate;
                             return (r < 0 ? "minus" + std::to_string(-r) : std::to_string(r)) +
                                    "_per_second";
                         });

TEST_F(WebcamStream, NextFrameFollowsOnceTheIntervalHasPassed) {
    cnt->conf.webcam_maxrate = 2; // one frame per 500 ms
    start();
    int fd = add_client();
    put();
    pause_ms(550);
    put();
    put(); // too soon after the second
    std::string header;
    ASSERT_TRUE(read_exact(fd, 205, &header));
    int parts = 0;
    while (readable(fd, 200) && !read_part(fd).empty())
        parts++;
    EXPECT_EQ(parts, 2);
}

// Ten clients that connect and never read must not keep the places for
// ever: once their sockets have taken nothing for a while they are closed
// and a waiting client is served.
TEST_F(WebcamStream, ClientsThatNeverReadMakeRoomForOneThatDoes) {
    // Noise at this size makes each JPEG far larger than what a stalled
    // connection with small buffers holds.
    set_frame(160, 120, 15, noise_frame(160 * 120 * 3 / 2));
    start();
    int sndbuf = 4096;
    ASSERT_EQ(setsockopt(cnt->output.stream.webcam.socket, SOL_SOCKET, SO_SNDBUF, &sndbuf,
                         sizeof(sndbuf)),
              0);
    for (int i = 0; i < WEBCAM_MAX_CLIENTS; i++)
        add_client(4096);
    int reader = add_client();

    std::string got;
    auto start_time = std::chrono::steady_clock::now();
    auto deadline = start_time + std::chrono::seconds(WEBCAM_STALL_SECONDS + 20);
    while (std::chrono::steady_clock::now() < deadline) {
        put();
        pause_ms(20);
        got += drain(reader);
        if (got.size() > 205 && !parse_parts(got, 205).jpegs.empty()) break;
    }
    ASSERT_GE(got.size(), 205u) << "the waiting client was never served";
    EXPECT_EQ(got.substr(0, 205), kHttpHeader);
    parsed_stream ps = parse_parts(got, 205);
    EXPECT_EQ(ps.error, "");
    ASSERT_FALSE(ps.jpegs.empty());
    EXPECT_TRUE(decode_jpeg(ps.jpegs[0]).ok);
    // They were given their time first.
    EXPECT_GE(std::chrono::steady_clock::now() - start_time,
              std::chrono::seconds(WEBCAM_STALL_SECONDS));

    // All ten are gone, the reader stays.
    for (int i = 0; i < 20; i++) {
        put();
        pause_ms(20);
        got += drain(reader);
    }
    EXPECT_EQ(cnt->output.stream.stream_count, 1);
    for (int i = 0; i < WEBCAM_MAX_CLIENTS; i++) {
        char buf[65536];
        ssize_t r;
        while ((r = recv(clients[i], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
        }
        EXPECT_TRUE(r == 0 || (r < 0 && errno == ECONNRESET)) << "client " << i << " still open";
    }
}

struct camera_rate_case {
    int fps;     // passes of the simulated camera per second
    int maxrate; // webcam_maxrate
};

void PrintTo(const camera_rate_case &k, std::ostream *os) {
    *os << k.fps << " fps, webcam_maxrate " << k.maxrate;
}

class WebcamCameraRate : public WebcamStream,
                         public ::testing::WithParamInterface<camera_rate_case> {};

// A camera streaming at a steady rate whose passes jitter by a few
// milliseconds either way, as the camera loop's do. At a webcam_maxrate equal
// to the camera's rate (or above it) nearly every frame goes out; below it the
// client never gets more than the rate allows over the whole run.
TEST_P(WebcamCameraRate, KeepsTheRateOnAverage) {
    const camera_rate_case k = GetParam();
    cnt->conf.webcam_maxrate = k.maxrate;
    start();
    int fd = add_client();
    std::string data;
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (r > 0) data.append(buf, static_cast<size_t>(r));
        }
    });

    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / k.fps);
    const int passes = 4 * k.fps;
    const auto first = clock::now();
    for (int i = 0; i < passes; i++) {
        auto jitter = std::chrono::milliseconds(i == 0 ? 0 : i % 2 ? 4 : -4);
        std::this_thread::sleep_until(first + i * period + jitter);
        put();
    }
    const double seconds = std::chrono::duration<double>(clock::now() - first).count();
    webcam_stop(&cnt->output.stream, cnt->conf); // ends the reader with end of file
    reader.join();

    ASSERT_GE(data.size(), 205u);
    parsed_stream ps = parse_parts(data, 205);
    EXPECT_EQ(ps.error, "");
    const double parts = static_cast<double>(ps.jpegs.size());
    if (k.maxrate >= k.fps) {
        EXPECT_GE(parts, 0.9 * passes) << "of " << passes << " frames";
    }
    EXPECT_LE(parts, k.maxrate * seconds + 2) << "in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Cameras, WebcamCameraRate,
                         ::testing::Values(camera_rate_case{15, 15}, camera_rate_case{10, 10},
                                           camera_rate_case{15, 5}, camera_rate_case{25, 10}),
                         [](const ::testing::TestParamInfo<camera_rate_case> &info) {
                             return std::to_string(info.param.fps) + "_fps_at_" +
                                    std::to_string(info.param.maxrate);
                         });

TEST_F(WebcamStream, StalledClientNeverHoldsUpTheCamera) {
    // Small frames would sit in the socket buffers for ever; noise at this
    // size makes each JPEG far larger than what a stalled connection holds.
    set_frame(160, 120, 15, noise_frame(160 * 120 * 3 / 2));
    start();
    // Accepted sockets inherit this; it also stops the kernel from growing
    // the send buffer to swallow whole frames.
    int sndbuf = 4096;
    ASSERT_EQ(setsockopt(cnt->output.stream.webcam.socket, SOL_SOCKET, SO_SNDBUF, &sndbuf,
                         sizeof(sndbuf)),
              0);

    // A blocking write would hang the camera loop; end the test instead.
    alarm(120);

    int stalled = add_client(4096);
    put(); // accepts the stalled client first
    int reader = add_client();
    std::string reader_data;
    std::thread reader_thread([&] {
        char buf[65536];
        for (;;) {
            ssize_t r = recv(reader, buf, sizeof(buf), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (r > 0) reader_data.append(buf, static_cast<size_t>(r));
        }
    });

    const int frames = 20;
    for (int i = 0; i < frames; i++) {
        put();
        pause_ms(10);
    }
    EXPECT_EQ(cnt->output.stream.stream_count, 2);

    // The stalled client holds one unfinished frame and no newer one.
    std::string early = drain(stalled);
    ASSERT_GE(early.size(), 205u);
    EXPECT_EQ(early.substr(0, 205), kHttpHeader);
    parsed_stream ps = parse_parts(early, 205);
    EXPECT_EQ(ps.error, "");
    EXPECT_TRUE(ps.jpegs.empty());
    EXPECT_GT(ps.leftover, 0u);

    // Once it reads again it gets the rest of that frame intact, then new ones.
    std::string later = early;
    for (int i = 0; i < 200; i++) {
        put();
        pause_ms(5);
        later += drain(stalled);
        if (parse_parts(later, 205).jpegs.size() >= 2) break;
    }
    ps = parse_parts(later, 205);
    EXPECT_EQ(ps.error, "");
    ASSERT_GE(ps.jpegs.size(), 2u);
    for (const auto &j : ps.jpegs)
        EXPECT_TRUE(decode_jpeg(j).ok);

    webcam_stop(&cnt->output.stream, cnt->conf); // ends the reader with end of file
    reader_thread.join();
    alarm(0);

    ASSERT_GE(reader_data.size(), 205u);
    ps = parse_parts(reader_data, 205);
    EXPECT_EQ(ps.error, "");
    // The reading client kept streaming while the other was stuck.
    EXPECT_GE(ps.jpegs.size(), static_cast<size_t>(frames));
    for (const auto &j : ps.jpegs) {
        decoded d = decode_jpeg(j);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.width, 160);
    }
}

TEST_F(WebcamStream, StopClosesEverythingAndAllowsARestart) {
    start();
    for (int i = 0; i < 3; i++)
        add_client();
    for (int i = 0; i < 4; i++) {
        put();
        pause_ms(2);
    }
    ASSERT_EQ(cnt->output.stream.stream_count, 3);

    webcam_stop(&cnt->output.stream, cnt->conf);
    EXPECT_EQ(cnt->output.stream.stream_count, 0);
    EXPECT_EQ(cnt->output.stream.webcam.socket, -1);
    EXPECT_EQ(cnt->output.stream.webcam.next, nullptr);
    put(); // nothing to do on a stopped server

    // Each client sees a clean end of stream after what it was sent.
    for (int fd : clients) {
        char buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof(buf), 0)) > 0) {
        }
        EXPECT_EQ(r, 0) << strerror(errno);
    }
    EXPECT_LT(connect_client(port), 0);

    // A restarted camera thread binds the same port again and serves anew.
    cnt->conf.webcam_port = port;
    ASSERT_GE(webcam_init(&cnt->output.stream, cnt->conf), 0);
    int fd = add_client();
    put();
    std::string header;
    ASSERT_TRUE(read_exact(fd, 205, &header));
    EXPECT_EQ(header, kHttpHeader);
    EXPECT_EQ(cnt->output.stream.stream_count, 1);
}

TEST(WebcamFreshContext, StopBeforeInitClosesNoDescriptor) {
    // The camera clean-up may stop a server that never started.
    int saved = dup(0);
    bool had_stdin = saved >= 0;
    if (!had_stdin) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    context *cnt = context_new();
    EXPECT_EQ(cnt->output.stream.webcam.socket, -1);
    webcam_stop(&cnt->output.stream, cnt->conf);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    free(cnt);
    if (had_stdin) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
}

TEST(HttpBindsock, BindsWhereAskedAndRefusesABusyPort) {
    struct {
        int local;
        uint32_t addr;
    } cases[] = {{1, INADDR_LOOPBACK}, {0, INADDR_ANY}};
    for (const auto &c : cases) {
        int sl = http_bindsock(0, c.local);
        ASSERT_GE(sl, 0);
        sockaddr_in sin{};
        socklen_t len = sizeof(sin);
        ASSERT_EQ(getsockname(sl, reinterpret_cast<sockaddr *>(&sin), &len), 0);
        EXPECT_EQ(ntohl(sin.sin_addr.s_addr), c.addr) << "local " << c.local;

        // A second server on a port in use fails instead of sharing it.
        EXPECT_EQ(http_bindsock(ntohs(sin.sin_port), c.local), -1);
        close(sl);
    }
}

} // namespace
