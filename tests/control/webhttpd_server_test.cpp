// The control server over real connections: request reading, protocol and
// method checks, Basic authentication, output modes and shutdown.

#include "webhttpd_fixture.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>

#include "base/util.hpp"
#include "support/capture_stderr.hpp"

namespace webhttpd_test {
namespace {

std::string base64(const std::string &text) {
    std::string out((text.size() + 2) / 3 * 4 + 1, '\0');
    base64_encode(text.data(), out.data(), static_cast<int>(text.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

using namespace std::string_literals;

// Requests without the blank line that ends a header are answered too: the
// client sends nothing more and waits for the reply.
struct RejectCase {
    const char *what;
    std::string request;
    bool html;
    const char *reply;
};

const RejectCase kRejectCases[] = {
    {"old protocol", "GET / HTTP/0.9\r\n\r\n", true, bad_request_response},
    {"no protocol word", "GET /\r\n\r\n", false, bad_request_response_raw},
    {"HTTP/0.9 request", "GET /\r\n", true, bad_request_response},
    {"NUL in the request line", "GET /\0 HTTP/1.1\r\n"s, false, bad_request_response_raw},
    {"NUL in a header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\0x\r\n"s, true,
     bad_request_response},
    {"garbage", "\x01\x02\xff garbage\r\n\r\n", true, bad_request_response},
    {"POST", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, bad_method_response_template},
    {"POST with a body still coming",
     "POST /0/detection/pause HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", false,
     bad_method_response_template_raw},
    {"lower-case get", "get / HTTP/1.1\r\n\r\n", false, bad_method_response_template_raw},
    {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", false, bad_method_response_template_raw},
};

void PrintTo(const RejectCase &c, std::ostream *os) {
    *os << c.what;
}

class Reject : public ControlServer, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(Reject, GetsTheFixedErrorReplyAndTheServerGoesOn) {
    const RejectCase &c = GetParam();
    start(c.html);
    // The client keeps its side open: the reply must not wait for more.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    EXPECT_EQ(read_all(fd), c.reply);
    close(fd);
    EXPECT_EQ(list[0]->pause, 0);
    // Still serving.
    std::string next = get("/");
    EXPECT_EQ(next.rfind(c.html ? ok_response : ok_response_raw, 0), 0u) << next;
}

INSTANTIATE_TEST_SUITE_P(Requests, Reject, ::testing::ValuesIn(kRejectCases), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

TEST_F(ControlServer, OverlongUrlIsABadRequest) {
    start(false);
    std::string url = "/0/config/set?text_left=" + std::string(600, 'a');
    EXPECT_EQ(get(url), bad_request_response_raw);
    // Nothing was set from the cut URL.
    EXPECT_EQ(options(0)->text_left, nullptr);
}

TEST_F(ControlServer, HeaderLongerThanTheBufferIsCutAndTheRequestServed) {
    start(false);
    std::string headers = "X-Filler: " + std::string(3000, 'f') + "\r\n";
    EXPECT_EQ(get("/0/detection/status", headers),
              raw_page("Thread 0 Detection status NOT RUNNING\n"));
}

TEST_F(ControlServer, HeaderEndingInALaterReadIsReadToItsEnd) {
    start(false);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /0/detection/pause HTTP/1.1\r\n");
    usleep(200000);
    // Not answered before the header is complete.
    EXPECT_EQ(list[0]->pause, 0);
    send_all(fd, "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(read_all(fd), raw_page("Thread 0 Detection paused\nDone\n"));
    close(fd);
    EXPECT_EQ(list[0]->pause, 1);
}

TEST_F(ControlServer, ClientThatSendsNothingDoesNotStopTheServer) {
    start(false);
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    close(silent);
    EXPECT_EQ(get("/"), raw_page("Tavrik " TAVRIK_VERSION " Running [3] Threads\n0\n1\n2\n"));
}

// A shorter time limit for clients, put back once the server has ended.
class ShortLimit : public ControlServer {
  protected:
    void TearDown() override {
        ControlServer::TearDown();
        httpd_client_timeout = 10;
    }
};

TEST_F(ShortLimit, ClientThatStaysSilentIsDroppedAfterTheTimeout) {
    httpd_client_timeout = 1;
    start(false);
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // Served once the silent client has been given up.
    EXPECT_EQ(get("/0/detection/status"), raw_page("Thread 0 Detection status NOT RUNNING\n"));
    EXPECT_EQ(read_all(silent), "");
    close(silent);
}

struct BindCase {
    int localhost;
    const char *userpass;
    bool reachable_on_other_loopback_address;
    bool warns; // open to every address without a password
};

void PrintTo(const BindCase &c, std::ostream *os) {
    *os << "control_localhost " << (c.localhost ? "on" : "off") << ", control_authentication "
        << (c.userpass ? c.userpass : "not set");
}

class Bind : public ControlServer, public ::testing::WithParamInterface<BindCase> {};

TEST_P(Bind, LocalhostOptionChoosesTheAddress) {
    make_list(0);
    set(0, "control_localhost", GetParam().localhost ? "on" : "off");
    if (GetParam().userpass) set(0, "control_authentication", GetParam().userpass);
    port = free_port();
    set(0, "control_port", std::to_string(port));
    set(0, "control_html_output", "off");
    context_take_options(list[0]);
    capture_stderr err;
    server = std::thread([this] { httpd_run(list); });
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
        fd = connect_to(port);
        if (fd < 0) usleep(10000);
    }
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string warning = "listens on all addresses without control_authentication";
    std::string log = err.text();
    EXPECT_EQ(log.find(warning) != std::string::npos, GetParam().warns) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned more than once";

    // Another address of the loopback network stands for "another host".
    int other = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = inet_addr("127.0.0.2");
    bool reached = connect(other, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(other);
    EXPECT_EQ(reached, GetParam().reachable_on_other_loopback_address);
}

INSTANTIATE_TEST_SUITE_P(Modes, Bind,
                         ::testing::Values(BindCase{1, nullptr, false, false},
                                           BindCase{0, nullptr, true, true},
                                           BindCase{0, "admin:secret", true, false}));

TEST_F(ControlServer, OutputModeFollowsTheOptionAtEachReply) {
    start(true);
    EXPECT_EQ(get("/"),
              html_page("<b>Tavrik " TAVRIK_VERSION
                        " Running [3] Threads</b><br>\n<a href='/0/'>All</a><br>\n"
                        "<a href='/1/'>Thread 1</a><br>\n<a href='/2/'>Thread 2</a><br>\n"));
    // Switched off through the server itself: the next reply is plain text.
    std::string reply = get("/0/config/set?control_html_output=off");
    EXPECT_NE(reply.find("control_html_output"), std::string::npos);
    EXPECT_EQ(get("/"), raw_page("Tavrik " TAVRIK_VERSION " Running [3] Threads\n0\n1\n2\n"));
}

TEST_F(ControlServer, CurlGetsPlainAndHtmlReplies) {
    start(false);
    std::string text = run_curl({"-s", "-i", "--max-time", "10", url("/1/config")});
    EXPECT_EQ(text, raw_page("Thread 1\nlist\nwrite\nset\nget\n"));
    set(0, "control_html_output", "on");
    text = run_curl({"-s", "--max-time", "10", url("/1/detection/start")});
    EXPECT_EQ(text, std::string(ini_template) +
                        "<a href=/1/detection>&lt;&ndash; back</a><br><br>\n<b>Thread 1</b> "
                        "Detection resumed\n" +
                        end_template);
}

// Joins the server thread, waiting at most seconds; false when it is still
// running then (it is joined anyway, so the test can end).
bool joined_within(std::thread &server, double seconds) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread joiner([&server, done] {
        server.join();
        *done = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!*done && std::chrono::steady_clock::now() < until)
        usleep(10000);
    bool in_time = *done;
    joiner.join();
    return in_time;
}

struct StopCase {
    const char *what;
    bool wake;
    int finish_check_ms; // how often the server looks at finish on its own
    bool busy;           // clients connected, one of them half-way through a request
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.what;
}

class Stop : public ControlServer, public ::testing::WithParamInterface<StopCase> {
  protected:
    void TearDown() override {
        ControlServer::TearDown();
        httpd_finish_check_ms = 1000;
    }
};

// finish ends the server. A wake ends it at once: with the server's own look
// at the flag set a minute apart, only the wake can end it within the bound.
TEST_P(Stop, FinishEndsTheServer) {
    const StopCase &c = GetParam();
    httpd_finish_check_ms = c.finish_check_ms;
    start(false);
    std::vector<int> clients;
    if (c.busy) {
        for (int i = 0; i < 5; i++)
            clients.push_back(connect_to(port));
        send_all(clients[0], "GET /0/detection/pause HTTP/1.1\r\n");
        usleep(100000);
    }
    list[0]->finish = 1;
    if (c.wake) tavrik_web_control_wake();
    EXPECT_TRUE(joined_within(server, 20));
    EXPECT_LT(connect_to(port), 0);
    // Clients still reading their request were closed without a reply.
    for (int fd : clients) {
        EXPECT_EQ(read_all(fd), "");
        close(fd);
    }
    EXPECT_EQ(list[0]->pause, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Stop,
                         ::testing::Values(StopCase{"wake", true, 60000, false},
                                           StopCase{"wake with clients", true, 60000, true},
                                           StopCase{"flag alone", false, 1000, false}),
                         [](const auto &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(ControlServer, RestartOfAllThreadsIsAnsweredBeforeTheServerEnds) {
    // The daemon's handler sets finish on every context; here the signal
    // only marks that it came.
    static volatile sig_atomic_t hups = 0;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) { hups = hups + 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, &old);
    start(false);
    int idle = connect_to(port);
    EXPECT_EQ(get("/0/action/restart"), raw_page("restart in progress ...\nDone\n"));
    EXPECT_TRUE(joined_within(server, 20));
    sigaction(SIGHUP, &old, nullptr);
    EXPECT_EQ(hups, 1);
    EXPECT_EQ(read_all(idle), "");
    close(idle);
}

// ---- Many clients at once ----

// True once the server has closed its side of fd.
bool closed_by_server(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(ControlServer, SilentAndSlowClientsDelayNobody) {
    start(false);
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
    }
    // A client that sends its request line, then its header a byte a second.
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    send_all(slow, "GET /0/detection/pause HTTP/1.1\r\n");
    std::atomic<bool> stop_slow{false};
    std::thread trickle([&] {
        for (int i = 0; i < 60 && !stop_slow; i++) {
            send(slow, "x", 1, MSG_NOSIGNAL);
            for (int t = 0; t < 100 && !stop_slow; t++)
                usleep(10000);
        }
    });
    usleep(300000);

    // The fastest of a few requests, so that one slow moment of a loaded
    // machine does not count; a server held up by the others takes seconds.
    double best = 1e9;
    for (int i = 0; i < 5; i++) {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/0/detection/status"), raw_page("Thread 0 Detection status NOT RUNNING\n"));
        best = std::min(best, seconds_since(begin));
    }
    EXPECT_LT(best, 0.1);
    // Answered while every other client was still being waited for.
    int closed = 0;
    for (int fd : idle)
        closed += closed_by_server(fd);
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(closed_by_server(slow));
    EXPECT_EQ(list[0]->pause, 0);

    stop_slow = true;
    trickle.join();
    // Reset, not closed: a client that ends its side has sent its request.
    struct linger reset = {1, 0};
    setsockopt(slow, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(slow);
    for (int fd : idle)
        close(fd);
}

// The time limit holds for the whole request, not for each read.
TEST_F(ShortLimit, ClientSendingAByteASecondIsGivenUpAfterTheTimeLimit) {
    httpd_client_timeout = 2;
    start(false, "admin:secret");
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    send_all(slow, "GET /0/detection/pause HTTP/1.1\r\n");
    int sent = 0;
    bool closed = false;
    while (sent < 30 && !closed) {
        if (send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
        sent++;
        struct pollfd p = {slow, POLLIN, 0};
        closed = poll(&p, 1, 1000) > 0;
    }
    EXPECT_LT(sent, 30) << "the server kept taking bytes";
    EXPECT_EQ(read_all(slow), "");
    close(slow);
    EXPECT_EQ(list[0]->pause, 0);
}

TEST_F(ControlServer, EveryOneOfManySimultaneousClientsIsAnswered) {
    start(false);
    const int n = 400;
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        fds.push_back(connect_to(port));
        ASSERT_GE(fds.back(), 0) << "connection " << i;
    }
    for (int fd : fds)
        send_all(fd, "GET /0/detection/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int answered = 0;
    for (int fd : fds) {
        answered += read_all(fd) == raw_page("Thread 0 Detection status NOT RUNNING\n");
        close(fd);
    }
    EXPECT_EQ(answered, n);
}

class Authentication : public ControlServer {
  protected:
    void SetUp() override {
        ControlServer::SetUp();
        start(false, "admin:pa55:word");
    }
};

TEST_F(Authentication, MissingOrWrongCredentialGetsExactly401) {
    const std::string wrong_headers[] = {
        "",
        "Authorization: Basic " + base64("admin:wrong") + "\r\n",
        "Authorization: Basic " + base64("admin:pa55:wor") + "\r\n",
        "Authorization: Basic " + base64("admin:pa55:word") + "x\r\n",
        "Authorization: Basic\r\n",
        "Authorization: Digest " + base64("admin:pa55:word") + "\r\n",
        // The right token elsewhere than in the Authorization header.
        "X-Note: Basic " + base64("admin:pa55:word") + "\r\n",
    };
    for (const auto &h : wrong_headers) {
        EXPECT_EQ(get("/", h), "HTTP/1.0 401 Authorization Required\r\nWWW-Authenticate: Basic "
                               "realm=\"Tavrik Security Access\"\r\n")
            << h;
    }
    EXPECT_EQ(get("/0/detection/pause"), request_auth_response_template);
    EXPECT_EQ(list[0]->pause, 0) << "an unauthenticated request changed something";
}

TEST_F(Authentication, RightCredentialIsServed) {
    std::string headers = "Authorization: Basic " + base64("admin:pa55:word") + "\r\n";
    EXPECT_EQ(get("/0/detection/status", headers),
              raw_page("Thread 0 Detection status NOT RUNNING\n"));
    // "Basic" inside the URL does not confuse the search for the credential.
    EXPECT_EQ(get("/0/config/set?text_left=Basic", headers), raw_page("text_left = Basic\nDone\n"));
}

TEST_F(Authentication, CurlWithAndWithoutCredentials) {
    std::string denied =
        run_curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url("/")});
    EXPECT_EQ(denied, "401");
    denied = run_curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-u",
                       "admin:nope", url("/")});
    EXPECT_EQ(denied, "401");
    std::string served =
        run_curl({"-s", "--max-time", "10", "-u", "admin:pa55:word", url("/0/detection/status")});
    EXPECT_EQ(served, "Thread 0 Detection status NOT RUNNING\n");
}

TEST(TokenEqual, ComparesLengthAndEveryByte) {
    EXPECT_TRUE(httpd_token_equal("abcd", 4, "abcd", 4));
    EXPECT_FALSE(httpd_token_equal("abcd", 4, "abce", 4));
    EXPECT_FALSE(httpd_token_equal("abcd", 4, "abc", 3));
    EXPECT_FALSE(httpd_token_equal("abc", 3, "abcd", 4));
    EXPECT_FALSE(httpd_token_equal("abcd", 4, "", 0));
}

TEST(RequestLine, WordsAreCutAndMissingOnesEmpty) {
    httpd_request req;
    httpd_parse_request_line("GETTINGLONGER /x", &req);
    EXPECT_STREQ(req.method, "GETTINGLO");
    EXPECT_STREQ(req.url, "NGER");
    EXPECT_STREQ(req.protocol, "/x");
    httpd_parse_request_line("GET", &req);
    EXPECT_STREQ(req.method, "GET");
    EXPECT_STREQ(req.url, "");
    EXPECT_STREQ(req.protocol, "");
}

} // namespace
} // namespace webhttpd_test
