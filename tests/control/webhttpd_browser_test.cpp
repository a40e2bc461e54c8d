// The control server in a real browser: pages of other sites that try to
// drive it through the browser (images, forms, scripts, a rebound host name)
// change nothing, while the control pages themselves work as before.

#include "webhttpd_fixture.hpp"

#include <atomic>
#include <poll.h>
#include <thread>

#include "headless_browser.hpp"
#include "support/capture_stderr.hpp"

namespace webhttpd_test {
namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// Serves one page at every path of a loopback port, as another site would.
class page_server {
  public:
    explicit page_server(std::string page) : page_(std::move(page)) {
        sd_ = listen_loopback(&port_);
        if (sd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~page_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(sd_);
    }
    int port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            struct pollfd p = {sd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(sd_, nullptr, nullptr);
            if (fd < 0) continue;
            struct timeval tv = {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            if (request.rfind("GET / ", 0) == 0)
                reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
            else
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(fd, reply);
            close(fd);
        }
    }

    std::string page_;
    int sd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Three images, a form posted and a form sent by GET into a frame, and a
// script's request; window.finished once all of them are answered.
const char kAttackPage[] = R"html(<!doctype html>
<html><body>
<script>var left = 6; function one() { if (--left == 0) window.finished = true; }</script>
<img src="CONTROL/0/config/set?on_event_end=touch%20PROOF" onload="one()" onerror="one()">
<img src="CONTROL/0/detection/pause" onload="one()" onerror="one()">
<img src="CONTROL/0/action/snapshot" onload="one()" onerror="one()">
<form id="post" method="post" target="sink" action="CONTROL/0/config/set?on_event_start=touch%20PROOF">
<input name="text_left" value="posted"></form>
<form id="get" method="get" target="sink" action="CONTROL/0/config/set">
<input name="text_right" value="pwned"></form>
<iframe name="sink" id="sink"></iframe>
<script>
window.addEventListener('load', function () {
  var step = 0;
  document.getElementById('sink').addEventListener('load', function () {
    one();
    if (++step == 1) document.getElementById('get').submit();
  });
  document.getElementById('post').submit();
  fetch('CONTROL/0/action/makemovie', {mode: 'no-cors', credentials: 'include'}).then(one, one);
});
</script>
</body></html>
)html";

class Browser : public ControlServer {
  protected:
    void SetUp() override {
        ControlServer::SetUp();
        make_list(1);
        start(true);
    }

    // Every option and flag the attack page aims at is as it was.
    void expect_untouched() {
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(options(i)->on_event_end, nullptr) << i;
            EXPECT_EQ(options(i)->on_event_start, nullptr) << i;
            EXPECT_EQ(options(i)->text_left, nullptr) << i;
            ASSERT_NE(options(i)->text_right, nullptr) << i;
            EXPECT_STREQ(options(i)->text_right, "%Y-%m-%d\\n%T") << i;
            EXPECT_EQ(list[i]->pause, 0) << i;
            EXPECT_EQ(list[i]->snapshot, 0) << i;
            EXPECT_EQ(list[i]->makemovie, 0) << i;
        }
    }
};

struct AttackCase {
    const char *what;
    const char *page_host; // where the attack page is served from
};

// The page is on another port of the same address (the browser calls that
// same-site) or under another name (cross-site).
TEST_F(Browser, PagesOfOtherSitesChangeNothing) {
    const AttackCase cases[] = {{"another port", "127.0.0.1"}, {"another name", "attacker.test"}};
    headless_browser browser({"--host-resolver-rules=MAP attacker.test 127.0.0.1"});
    ASSERT_TRUE(browser.running()) << browser.log();
    for (const AttackCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string page =
            replace_all(kAttackPage, "CONTROL", "http://127.0.0.1:" + std::to_string(port));
        page = replace_all(page, "PROOF", path("proof"));
        page_server site(page);
        ASSERT_GT(site.port(), 0);

        capture_stderr err;
        std::string tab = browser.open("http://" + std::string(c.page_host) + ":" +
                                       std::to_string(site.port()) + "/");
        ASSERT_FALSE(tab.empty()) << browser.log();
        EXPECT_TRUE(browser.wait_for(tab, "window.finished === true", 30))
            << "left: " << browser.eval(tab, "String(left)");
        std::string log = err.text();
        // Each request reached the server and was refused there.
        for (const char *url :
             {"/0/config/set?on_event_end=touch%20", "/0/detection/pause", "/0/action/snapshot",
              "/0/config/set?text_right=pwned", "/0/action/makemovie"})
            EXPECT_NE(log.find(std::string("httpd Forbidden: a change sent by a page of another "
                                           "site (Sec-Fetch-Site): ") +
                               url),
                      std::string::npos)
                << url << "\n"
                << log;
        expect_untouched();
    }
}

// A name the attacker's DNS turned to 127.0.0.1 after the page was loaded:
// the browser treats the server as the attacker's own site.
TEST_F(Browser, ReboundHostNameIsRefused) {
    headless_browser browser({"--host-resolver-rules=MAP rebound.test 127.0.0.1"});
    ASSERT_TRUE(browser.running()) << browser.log();
    const std::string base = "http://rebound.test:" + std::to_string(port);
    for (const char *path : {"/0/config/list", "/0/detection/pause"}) {
        std::string tab = browser.open(base + path);
        ASSERT_FALSE(tab.empty());
        EXPECT_TRUE(browser.wait_for(
            tab,
            "document.readyState == 'complete' && document.body.innerText.includes('Forbidden')",
            30))
            << path << ": " << browser.eval(tab, "document.body.innerText");
    }
    expect_untouched();
}

// The control pages, used as an operator would: list, the form for one
// option, the option picker with its script, reading back, a link that
// pauses detection.
TEST_F(Browser, ControlPagesStillWork) {
    headless_browser browser;
    ASSERT_TRUE(browser.running()) << browser.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto at = [](const std::string &where) {
        return "document.readyState == 'complete' && location.pathname + location.search == " +
               json_quote(where);
    };

    std::string tab = browser.open(base + "/0/config/list");
    ASSERT_FALSE(tab.empty());
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/list"), 30));
    EXPECT_EQ(
        browser.eval(tab,
                     "document.querySelector(\"a[href='/0/config/set?text_left']\").click(); 'ok'"),
        "ok");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/set?text_left"), 30))
        << browser.eval(tab, "location.href");
    browser.eval(tab, "document.querySelector(\"input[name='text_left']\").value = 'hello browser';"
                      "document.forms[0].querySelector('input[type=submit]').click(); 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/set?text_left=hello+browser"), 30))
        << browser.eval(tab, "location.href");
    EXPECT_NE(browser.eval(tab, "document.body.innerText").find("Done"), std::string::npos);
    ASSERT_NE(options(1)->text_left, nullptr);
    EXPECT_STREQ(options(1)->text_left, "hello browser");

    // The picker: the page's script builds set?NAME=VALUE.
    browser.eval(tab, "location.href = '/0/config/set'; 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/set"), 30));
    browser.eval(tab, "document.n.onames.value = 'text_right'; document.s.valor.value = 'right';"
                      "document.querySelector(\"input[type='button']\").click(); 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/set?text_right=right"), 30))
        << browser.eval(tab, "location.href");
    EXPECT_STREQ(options(0)->text_right, "right");

    // Read back through the get form.
    browser.eval(tab, "location.href = '/0/config/get'; 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/get"), 30));
    browser.eval(tab, "document.forms[0].query.value = 'text_left';"
                      "document.querySelector(\"input[type='submit']\").click(); 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/config/get?query=text_left"), 30));
    EXPECT_NE(browser.eval(tab, "document.body.innerText").find("text_left = hello browser"),
              std::string::npos)
        << browser.eval(tab, "document.body.innerText");

    // A link of the detection menu.
    browser.eval(tab, "location.href = '/0/detection'; 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/detection"), 30));
    browser.eval(tab, "document.querySelector(\"a[href='/0/detection/pause']\").click(); 'ok'");
    ASSERT_TRUE(browser.wait_for(tab, at("/0/detection/pause"), 30));
    EXPECT_EQ(list[0]->pause, 1);
    EXPECT_EQ(list[1]->pause, 1);
}

} // namespace
} // namespace webhttpd_test
