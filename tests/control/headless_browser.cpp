/*
 * Starts a Chromium child process that speaks the DevTools protocol over a pair of pipes, and
 * exchanges JSON messages ended by a NUL byte with it. The constructor makes a temporary profile
 * directory, forks the browser with the pipes on descriptors 3 and 4, and checks that it answers a
 * Browser.getVersion call. The destructor asks the browser to close, then reaps or kills its
 * process group and removes the directory. Every command goes through call, which numbers requests
 * from next_id_ and keeps bytes not yet handled in pending_ between calls; open and eval build on
 * call, and wait_for repeats eval. A small reader pulls out only the string fields that callers
 * need.
 */
#include "headless_browser.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_util.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Messages on the pipe are JSON texts ended by a NUL byte.
constexpr double kCallSeconds = 30;

// The text of a JSON string literal starting at the quote at pos.
std::string json_string_at(const std::string &json, size_t pos) {
    std::string out;
    // Starts just after the opening quote at pos and stops at the first unescaped quote, or at the
    // end of the text when no quote follows.
    for (size_t i = pos + 1; i < json.size(); i++) {
        char ch = json[i];
        if (ch == '"') break;
        // A backslash that is the last character of the text is kept as it is.
        if (ch != '\\' || i + 1 >= json.size()) {
            out += ch;
            continue;
        }
        char e = json[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'u': {
            unsigned code =
                static_cast<unsigned>(strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16));
            // Skips the four hex digits; the loop's own increment then moves past the last one.
            i += 4;
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xc0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3f));
            } else {
                out += static_cast<char>(0xe0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (code & 0x3f));
            }
            break;
        }
        default:
            out += e;
        }
    }
    return out;
}

// The string value of "key" in a JSON text, or "".
std::string json_field(const std::string &json, const std::string &key) {
    // Matches only a key that is followed directly by a string value, with no blanks around the
    // colon. The first match anywhere in the text wins, including matches inside nested objects.
    std::string pattern = "\"" + key + "\":\"";
    size_t pos = json.find(pattern);
    if (pos == std::string::npos) return "";
    // pos + pattern.size() - 1 is the opening quote of the value.
    return json_string_at(json, pos + pattern.size() - 1);
}

} // namespace

// Escapes only the quote, the backslash and control bytes below 0x20. Bytes of 0x80 and above pass
// through unchanged, so UTF-8 text stays as it is.
std::string json_quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

headless_browser::headless_browser(const std::vector<std::string> &extra) {
    char tmpl[] = "/tmp/tavrik_chromium_XXXXXX";
    // mkdtemp replaces the six X's. If it fails, the object is left with running_ false and no
    // directory to remove.
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;

    int to[2], from[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the browser; the child makes its own copies
    // below that survive execv.
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return;
    }
    // The profile lives inside the temporary directory, so the destructor removes it together with
    // the log.
    std::vector<std::string> args = chromium_command("/usr/bin/chromium", dir_ + "/profile");
    // With this switch Chromium reads commands from descriptor 3 and writes its replies to
    // descriptor 4.
    args.push_back("--remote-debugging-pipe");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("about:blank");
    // argv points into the strings held by args, so args must outlive the execv call.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log_path = dir_ + "/chromium.log";

    pid_ = fork();
    if (pid_ == 0) {
        // Its own process group, so that the renderers go with it.
        setpgid(0, 0);
        // The browser is killed when the test process dies, so a crashed test leaves no Chromium
        // behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Copying the ends to descriptors 10 or above first keeps dup2 onto 3 and 4 from
        // overwriting a pipe end that already sits on 3 or 4. dup2 clears close-on-exec on its
        // targets, so 3 and 4 survive execv while the originals are closed.
        int in = fcntl(to[0], F_DUPFD, 10);
        int out = fcntl(from[1], F_DUPFD, 10);
        dup2(in, 3);
        dup2(out, 4);
        close(in);
        close(out);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    // The parent closes the child's ends, so a read sees end of file once the browser exits.
    close(to[0]);
    close(from[1]);
    to_browser_ = to[1];
    from_browser_ = from[0];
    // fork failed: the descriptors stay for the destructor to close, and running_ stays false.
    if (pid_ < 0) return;
    // An empty reply means a pipe error or no answer within kCallSeconds.
    running_ = !call("Browser.getVersion", "{}").empty();
}

headless_browser::~headless_browser() {
    if (pid_ > 0) {
        // After Browser.close, up to 500 checks 10 ms apart (about 5 seconds) wait for the browser
        // to exit.
        if (running_) call("Browser.close", "{}");
        bool ended = false;
        for (int i = 0; i < 500 && !ended; i++) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) usleep(10000);
        }
        if (!ended) {
            // The negative pid signals the whole process group set up by setpgid in the child,
            // before the process is reaped.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (to_browser_ >= 0) close(to_browser_);
    if (from_browser_ >= 0) close(from_browser_);
    if (!dir_.empty()) {
        [[maybe_unused]] int rc = system(("rm -rf '" + dir_ + "'").c_str());
    }
}

// Returns "" when the file cannot be opened.
std::string headless_browser::log() const {
    std::ifstream in(dir_ + "/chromium.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string headless_browser::call(const std::string &method, const std::string &params,
                                   const std::string &session) {
    if (to_browser_ < 0) return "";
    // Ids start at 1 and grow by one per command, so each reply can be matched to its request.
    int id = next_id_++;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    // Commands for a tab carry the session returned by open; browser-wide commands carry none.
    if (!session.empty()) message += ",\"sessionId\":" + json_quote(session);
    message += "}";
    message.push_back('\0');
    size_t done = 0;
    // Loops over partial writes and retries on EINTR; any other failure returns "".
    while (done < message.size()) {
        ssize_t n = write(to_browser_, message.data() + done, message.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        done += static_cast<size_t>(n);
    }

    // The trailing comma keeps the prefix for id 1 from also matching id 12.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto until = clock_type::now() + std::chrono::duration<double>(kCallSeconds);
    for (;;) {
        size_t end;
        // Takes each complete message out of pending_. Events and replies to other ids are
        // dropped, and a partial message stays until the next read completes it.
        while ((end = pending_.find('\0')) != std::string::npos) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (reply.rfind(prefix, 0) == 0) return reply;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        // The deadline counts from when the message was sent, across every poll and read.
        if (left.count() <= 0) return "";
        struct pollfd p = {from_browser_, POLLIN, 0};
        // A poll time-out or an interruption goes back to check the deadline.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = read(from_browser_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // End of file means the browser closed its end of the pipe.
        if (n <= 0) return "";
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string headless_browser::open(const std::string &url) {
    // Creates the tab first, then attaches to it with flatten true, so later commands reach the
    // tab through this same pipe by sessionId.
    std::string target =
        json_field(call("Target.createTarget", "{\"url\":" + json_quote(url) + "}"), "targetId");
    if (target.empty()) return "";
    return json_field(
        call("Target.attachToTarget", "{\"targetId\":" + json_quote(target) + ",\"flatten\":true}"),
        "sessionId");
}

std::string headless_browser::eval(const std::string &session, const std::string &expr) {
    std::string reply =
        call("Runtime.evaluate", "{\"expression\":" + json_quote(expr) + ",\"returnByValue\":true}",
             session);
    // A thrown script error gives "", the same as any other failure.
    if (reply.find("\"exceptionDetails\"") != std::string::npos) return "";
    // Results are matched by their text as written, so numbers, objects and undefined all give "".
    if (reply.find("\"type\":\"boolean\",\"value\":true") != std::string::npos) return "true";
    if (reply.find("\"type\":\"boolean\",\"value\":false") != std::string::npos) return "false";
    if (reply.find("\"type\":\"string\"") != std::string::npos) return json_field(reply, "value");
    return "";
}

bool headless_browser::wait_for(const std::string &session, const std::string &expr,
                                double seconds) {
    // Checks every 50 ms. Each eval may itself wait up to kCallSeconds, so the deadline can be
    // overrun by that much.
    auto until = clock_type::now() + std::chrono::duration<double>(seconds);
    // With seconds at 0 or below, expr is never evaluated and the result is false.
    while (clock_type::now() < until) {
        if (eval(session, expr) == "true") return true;
        usleep(50000);
    }
    return false;
}
