// The control server over real connections: request reading, protocol and
// method checks, Basic authentication, output modes and shutdown.

#include "webhttpd_fixture.hpp"

#include <chrono>

#include "base/util.hpp"

namespace webhttpd_test {
namespace {

std::string base64(const std::string &text) {
    std::string out((text.size() + 2) / 3 * 4 + 1, '\0');
    base64_encode(text.data(), out.data(), static_cast<int>(text.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

struct RejectCase {
    const char *what;
    const char *request;
    bool html;
    const char *reply;
};

const RejectCase kRejectCases[] = {
    {"old protocol", "GET / HTTP/0.9\r\n\r\n", true, bad_request_response},
    {"no protocol word", "GET /\r\n\r\n", false, bad_request_response_raw},
    {"garbage", "\x01\x02\xff garbage\r\n\r\n", true, bad_request_response},
    {"POST", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, bad_method_response_template},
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
    EXPECT_EQ(request(c.request), c.reply);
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

TEST_F(ControlServer, ClientThatStaysSilentIsDroppedAfterTheTimeout) {
    httpd_client_timeout = 1;
    start(false);
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // Served once the silent client has been given up.
    EXPECT_EQ(get("/0/detection/status"), raw_page("Thread 0 Detection status NOT RUNNING\n"));
    EXPECT_EQ(read_all(silent), "");
    close(silent);
    httpd_client_timeout = 10;
}

struct BindCase {
    int localhost;
    bool reachable_on_other_loopback_address;
};

void PrintTo(const BindCase &c, std::ostream *os) {
    *os << "control_localhost " << (c.localhost ? "on" : "off");
}

class Bind : public ControlServer, public ::testing::WithParamInterface<BindCase> {};

TEST_P(Bind, LocalhostOptionChoosesTheAddress) {
    make_list(0);
    set(0, "control_localhost", GetParam().localhost ? "on" : "off");
    port = free_port();
    set(0, "control_port", std::to_string(port));
    set(0, "control_html_output", "off");
    context_take_options(list[0]);
    server = std::thread([this] { httpd_run(list); });
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
        fd = connect_to(port);
        if (fd < 0) usleep(10000);
    }
    ASSERT_GE(fd, 0);
    close(fd);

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

INSTANTIATE_TEST_SUITE_P(Modes, Bind, ::testing::Values(BindCase{1, false}, BindCase{0, true}));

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

TEST_F(ControlServer, FinishEndsTheIdleServerWithinAboutASecond) {
    start(false);
    auto begin = std::chrono::steady_clock::now();
    list[0]->finish = 1;
    server.join();
    auto took = std::chrono::steady_clock::now() - begin;
    // Generous bound: only that the flag is noticed at all, not how fast.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(connect_to(port), 0);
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
