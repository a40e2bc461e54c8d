#pragma once
// Headless Chromium driven through its DevTools pipe: opens pages in tabs and
// runs scripts in them, standing in for a user's clicks and typing.

#include <string>
#include <sys/types.h>
#include <vector>

class headless_browser {
  public:
    // extra: further switches, e.g. --host-resolver-rules=...
    explicit headless_browser(const std::vector<std::string> &extra = {});
    ~headless_browser();
    headless_browser(const headless_browser &) = delete;
    headless_browser &operator=(const headless_browser &) = delete;

    // False when Chromium could not be started or does not answer.
    bool running() const { return running_; }
    // What Chromium wrote to its standard error.
    std::string log() const;
    // Opens url in a new tab; the tab's session, or "" on failure.
    std::string open(const std::string &url);
    // Evaluates a JavaScript expression in the tab. Its value when it is a
    // string, "true"/"false" for a boolean, "" on failure (for example while
    // the tab moves to another page).
    std::string eval(const std::string &session, const std::string &expr);
    // Evaluates expr until it is true; false when seconds pass first.
    bool wait_for(const std::string &session, const std::string &expr, double seconds);

  private:
    // Sends one command and returns the whole answer, or "" after a time-out.
    std::string call(const std::string &method, const std::string &params,
                     const std::string &session = "");

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string dir_;
    std::string pending_;
    int next_id_ = 1;
    bool running_ = false;
};

// A JSON string literal holding text.
std::string json_quote(const std::string &text);
