// Requests that other web pages can make a browser send: changes marked by
// the browser as coming from another site, and host names that reach a
// loopback server by DNS rebinding, over real connections.

#include "webhttpd_fixture.hpp"

#include <csignal>
#include <sys/stat.h>

#include "track/track.hpp"

namespace webhttpd_test {
namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

const char kPause[] = "/0/detection/pause";   // a change
const char kStatus[] = "/0/detection/status"; // a read
const char kJson[] = "/status.json";
const char kMetrics[] = "/metrics";

struct SiteCase {
    const char *what;
    int localhost; // control_localhost
    const char *path;
    std::string headers; // PORT stands for the server's port
    bool refused;
};

const std::string kFiller = "X-Filler: " + std::string(2000, 'f') + "\r\n";
const std::string kHugeFiller = "X-Filler: " + std::string(20000, 'f') + "\r\n";

const SiteCase kSiteCases[] = {
    // The Host a request names, while the server listens on loopback only.
    {"no Host (HTTP/1.0 client)", 1, kPause, "", false},
    {"Host 127.0.0.1", 1, kPause, "Host: 127.0.0.1:PORT\r\n", false},
    {"Host localhost", 1, kPause, "Host: localhost:PORT\r\n", false},
    {"Host LOCALHOST without port", 1, kPause, "Host: LOCALHOST\r\n", false},
    {"Host a name under localhost", 1, kPause, "Host: cam.localhost:PORT\r\n", false},
    {"Host other loopback address", 1, kPause, "Host: 127.0.0.2:PORT\r\n", false},
    {"Host IPv6 loopback", 1, kPause, "Host: [::1]:PORT\r\n", false},
    {"rebound name, read", 1, kStatus, "Host: attacker.example:PORT\r\n", true},
    {"rebound name, change", 1, kPause, "Host: attacker.example:PORT\r\n", true},
    {"rebound name without port", 1, kStatus, "Host: attacker.example\r\n", true},
    {"name that starts like an address", 1, kStatus, "Host: 127.0.0.1.attacker.example\r\n", true},
    {"name that starts with localhost", 1, kStatus, "Host: localhost.attacker.example\r\n", true},
    {"address that is not loopback", 1, kStatus, "Host: 10.0.0.1:PORT\r\n", true},
    {"IPv6 address that is not loopback", 1, kStatus, "Host: [::2]:PORT\r\n", true},
    {"empty Host", 1, kStatus, "Host:\r\n", true},
    {"broken port", 1, kStatus, "Host: 127.0.0.1:8x\r\n", true},
    {"second Host line", 1, kStatus, "Host: 127.0.0.1:PORT\r\nHost: attacker.example\r\n", true},
    {"any name while listening on all addresses", 0, kPause, "Host: camera.example:PORT\r\n",
     false},

    // Where the browser says a change comes from.
    {"Sec-Fetch-Site same-origin", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\n", false},
    {"Sec-Fetch-Site none (typed in)", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: none\r\n", false},
    {"Sec-Fetch-Site same-site (another port)", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-site\r\n", true},
    {"Sec-Fetch-Site cross-site", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nsec-fetch-site: Cross-Site\r\n", true},
    {"Sec-Fetch-Site cross-site, read", 1, kStatus,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n", false},
    {"cross-site on a server open to all addresses", 0, kPause,
     "Host: camera.example:PORT\r\nSec-Fetch-Site: cross-site\r\n", true},
    {"Origin of the server", 1, kPause, "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n",
     false},
    {"Origin on another port", 1, kPause, "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:1\r\n",
     true},
    {"Origin null", 1, kPause, "Host: 127.0.0.1:PORT\r\nOrigin: null\r\n", true},
    // Only host and port count: a TLS proxy on the same address and port.
    {"Origin https, same host and port", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nOrigin: https://127.0.0.1:PORT\r\n", false},
    {"Origin https on its default port", 1, kPause,
     "Host: 127.0.0.1\r\nOrigin: https://127.0.0.1\r\n", true},
    {"Origin ftp", 1, kPause, "Host: 127.0.0.1:PORT\r\nOrigin: ftp://127.0.0.1:PORT\r\n", true},
    {"Origin localhost, Host 127.0.0.1", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nOrigin: http://localhost:PORT\r\n", true},
    {"Origin without Host", 1, kPause, "Origin: http://127.0.0.1:PORT\r\n", true},
    {"Referer a page of the server", 1, kPause,
     "Host: localhost:PORT\r\nReferer: http://LocalHost:PORT/0/detection\r\n", false},
    {"Referer on the default port", 1, kPause,
     "Host: 127.0.0.1\r\nReferer: http://127.0.0.1/0/\r\n", false},
    {"Referer another site", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nReferer: http://attacker.example/page.html\r\n", true},
    {"Referer with the server's name as user", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nReferer: http://127.0.0.1:PORT@attacker.example/\r\n", true},
    {"same-origin, then a second marker of another site", 1, kPause,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://attacker.example\r\n",
     true},
    {"marker beyond the first 1023 bytes", 1, kPause,
     "Host: 127.0.0.1:PORT\r\n" + kFiller + "Sec-Fetch-Site: cross-site\r\n", true},
    {"change with a header too long to look at", 1, kPause,
     "Host: 127.0.0.1:PORT\r\n" + kHugeFiller, true},
    {"read with a header too long to look at", 1, kStatus, "Host: 127.0.0.1:PORT\r\n" + kHugeFiller,
     false},

    // The machine-readable pages change nothing: only the Host rule holds.
    {"status.json under a rebound name", 1, kJson, "Host: attacker.example:PORT\r\n", true},
    {"metrics under a rebound name", 1, kMetrics, "Host: attacker.example\r\n", true},
    {"status.json asked for by another site", 1, kJson,
     "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://attacker.example\r\n",
     false},
    {"metrics from a scraper by name, open to all addresses", 0, kMetrics,
     "Host: camera.example:PORT\r\n", false},
};

void PrintTo(const SiteCase &c, std::ostream *os) {
    *os << c.what;
}

class Site : public ControlServer, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(Site, RefusedOrServed) {
    const SiteCase &c = GetParam();
    make_list(1);
    set(0, "control_localhost", c.localhost ? "on" : "off");
    set(0, "control_html_output", "off");
    port = free_port();
    set(0, "control_port", std::to_string(port));
    context_take_options(list[0]);
    server = std::thread([this] { httpd_run(list); });
    ASSERT_TRUE(wait_listening(port, 5));

    std::string headers = replace_all(c.headers, "PORT", std::to_string(port));
    std::string reply = request(std::string("GET ") + c.path + " HTTP/1.1\r\n" + headers + "\r\n");
    bool change = std::string(c.path) == kPause;
    if (c.refused) {
        EXPECT_EQ(reply, forbidden_response_raw);
        EXPECT_EQ(list[0]->pause, 0);
    } else {
        const char *ok = c.path == kJson      ? ok_response_json
                         : c.path == kMetrics ? ok_response_metrics
                                              : ok_response_raw;
        EXPECT_EQ(reply.rfind(ok, 0), 0u) << reply;
        EXPECT_EQ(list[0]->pause, change ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, Site, ::testing::ValuesIn(kSiteCases), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

volatile sig_atomic_t signals_seen = 0;

// Every command that changes something, sent as a page of another site makes
// a browser send it: each is refused and nothing at all changes.
TEST_F(ControlServer, EveryChangeFromAnotherSiteIsRefused) {
    struct sigaction sa = {}, old_hup = {}, old_quit = {};
    sa.sa_handler = [](int) { signals_seen = signals_seen + 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, &old_hup);
    sigaction(SIGQUIT, &sa, &old_quit);

    make_list(1);
    list[1]->track.type = TRACK_TYPE_GENERIC;
    list[1]->running = 1;
    list[0]->pause = 1; // for start
    start(true, "admin:secret");

    const char *changes[] = {
        "/0/config/set?text_left=x", "/1/config/set?text_right=",
        "/0/config/write",           "/0/config/writeyes",
        "/1/config/writeyes",        "/0/action/makemovie",
        "/0/action/snapshot",        "/1/action/snapshot",
        "/1/action/restart",         "/1/action/quit",
        "/0/action/restart",         "/0/action/quit",
        "/00/action/quit",           "/0/detection/start",
        "/1/detection/pause",        "/1/track/auto?value=1",
        "/1/track/set?x=5&y=7",      "/1/track/set?pan=5",
    };
    // The browser adds the credentials it saved for the server.
    std::string headers = "Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:1/\r\n"
                          "Authorization: Basic YWRtaW46c2VjcmV0\r\n";
    for (const char *path : changes)
        EXPECT_EQ(get(path, headers), forbidden_response) << path;

    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    EXPECT_EQ(signals_seen, 0);
    EXPECT_EQ(options(0)->text_left, nullptr);
    ASSERT_NE(options(1)->text_right, nullptr);
    EXPECT_STREQ(options(1)->text_right, "%Y-%m-%d\\n%T");
    struct stat st;
    EXPECT_NE(stat(path("tavrik.conf").c_str(), &st), 0) << "a configuration file was written";
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(list[i]->makemovie, 0) << i;
        EXPECT_EQ(list[i]->snapshot, 0) << i;
        EXPECT_EQ(list[i]->restart, 0) << i;
        EXPECT_EQ(list[i]->finish, 0) << i;
    }
    EXPECT_EQ(list[0]->pause, 1);
    EXPECT_EQ(list[1]->pause, 0);
    EXPECT_EQ(list[1]->track.active, 0);
    EXPECT_EQ(list[1]->moved, 0);

    // The same requests from the server's own pages go through.
    EXPECT_EQ(get("/1/action/snapshot", "Sec-Fetch-Site: same-origin\r\nAuthorization: Basic "
                                        "YWRtaW46c2VjcmV0\r\n")
                  .rfind(ok_response, 0),
              0u);
    EXPECT_EQ(list[1]->snapshot, 1);
    // Pages that only show something open from anywhere, behind the password.
    EXPECT_EQ(get("/1/config/list", headers).rfind(ok_response, 0), 0u);
    EXPECT_EQ(get("/1/config/list", "Sec-Fetch-Site: cross-site\r\n"),
              request_auth_response_template);
}

TEST(SiteChecks, LoopbackHostNames) {
    const char *loopback[] = {"localhost", "LocalHost.",  "a.b.localhost",
                              "127.0.0.1", "127.255.0.9", "127.1",
                              "0x7f.1",    "[::1]",       "[::ffff:127.0.0.1]"};
    for (const char *host : loopback)
        EXPECT_TRUE(httpd_host_is_loopback(host)) << host;
    const char *other[] = {"",           "localhost.example",
                           "xlocalhost", "128.0.0.1",
                           "127.0.0.1x", "127.0.0.1.nip.io",
                           "[::2]",      "[::1",
                           "0.0.0.0",    "::1",
                           "1.2.3.4.5"};
    for (const char *host : other)
        EXPECT_FALSE(httpd_host_is_loopback(host)) << host;
}

} // namespace
} // namespace webhttpd_test
