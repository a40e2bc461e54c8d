// The control server: listener, poll loop over the clients, request reader,
// the checks on a request (protocol, method, origin, Basic authentication)
// and the reply writers with their fixed texts.
#include "control/webhttpd.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"

// Initialised once for the process: the supervisor also takes it while it
// puts a fresh context into the list, whether a server runs or not.
pthread_mutex_t httpd_mutex = PTHREAD_MUTEX_INITIALIZER;

// A client that stops sending or reading is given up after this long, so that
// it does not take a place among the connections for good.
int httpd_client_timeout = 10;

int httpd_finish_check_ms = 1000;

const char ok_response[] = HTTPD_OK_HEADERS "Content-type: text/html\r\n\r\n";

const char ok_response_raw[] = HTTPD_OK_HEADERS "Content-type: text/plain\r\n\r\n";

const char ini_template[] = "<html><head><title>Tavrik " TAVRIK_VERSION "</title></head>\n<body>\n";

const char set_template[] =
    "<html><head><script language='javascript'>function show(){top.location.href="
    "'set?'+document.n.onames.options[document.n.onames.selectedIndex].value+'='+document.s.valor."
    "value;}</script>\n<title>Tavrik " TAVRIK_VERSION "</title>\n</head><body>\n";

const char end_template[] = "</body>\n</html>\n";

const char bad_request_response[] =
    "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Bad "
    "Request</h1>\n<p>The server did not understand your request.</p>\n</body>\n</html>\n";

const char bad_request_response_raw[] =
    "HTTP/1.0 400 Bad Request\r\nContent-type: text/plain\r\n\r\nBad Request";

const char bad_method_response_template[] =
    "HTTP/1.0 501 Method Not Implemented\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>"
    "Method Not Implemented</h1>\n<p>The method is not implemented by this "
    "server.</p>\n</body>\n</html>\n";

const char bad_method_response_template_raw[] = "HTTP/1.0 501 Method Not Implemented\r\n"
                                                "Content-type: text/plain\r\n\r\n"
                                                "Method Not Implemented\n";

const char request_auth_response_template[] =
    "HTTP/1.0 401 Authorization Required\r\n"
    "WWW-Authenticate: Basic realm=\"Tavrik Security Access\"\r\n";

const char not_found_response_template[] =
    "HTTP/1.0 404 Not Found\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Not "
    "Found</h1>\n<p>The requested URL was not found on the server.</p>\n</body>\n</html>\n";

const char not_found_response_template_raw[] =
    "HTTP/1.0 404 Not Found\r\nContent-type: text/plain\r\n\r\nNot Found";

const char not_found_response_valid[] =
    "HTTP/1.0 404 Not Valid\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Not "
    "Valid</h1>\n<p>The requested URL is not valid.</p>\n</body>\n</html>\n";

const char not_found_response_valid_raw[] =
    "HTTP/1.0 404 Not Valid\r\nContent-type: text/plain\r\n\r\nThe requested URL is not valid.";

const char not_found_response_valid_command[] =
    "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Not "
    "Valid Command</h1>\n<p>The requested URL is not valid Command.</p>\n</body>\n</html>\n";

const char not_found_response_valid_command_raw[] =
    "HTTP/1.0 404 Not Valid Command\r\nContent-type: text/plain\n\nNot Valid Command\n";

const char not_valid_syntax[] = "HTTP/1.0 404 Not Valid Syntax\r\nContent-type: "
                                "text/html\r\n\r\n<html>\n<body>\n<h1>Not Valid "
                                "Syntax</h1>\n</body>\n</html>\n";

const char not_valid_syntax_raw[] =
    "HTTP/1.0 404 Not Valid Syntax\r\nContent-type: text/plain\r\n\r\nNot Valid Syntax\n";

const char not_track[] = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>"
                         "Tracking Not Enabled</h1>\n";

const char not_track_raw[] =
    "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTracking Not Enabled";

const char track_error[] =
    "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Track Error</h1>\n";

const char track_error_raw[] = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nTrack Error";

const char error_value[] =
    "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Value Error</h1>\n";

const char error_value_raw[] = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nValue Error";

const char forbidden_response[] =
    "HTTP/1.0 403 Forbidden\r\nContent-type: text/html\r\n\r\n<html>\n<body>\n<h1>Forbidden</h1>\n"
    "<p>This request is not accepted from another site or host name.</p>\n</body>\n</html>\n";

const char forbidden_response_raw[] =
    "HTTP/1.0 403 Forbidden\r\nContent-type: text/plain\r\n\r\nForbidden\n";

namespace {

// Control server threads started and not yet ended.
std::atomic<int> httpd_threads{0};
// Set by tavrik_web_control_stop: the server ends whatever the main
// context's finish flag says (a camera thread on the main context clears it
// when it ends).
std::atomic<bool> httpd_stop{false};
// The running server's thread, joined before its context list may go.
pthread_t httpd_thread;
bool httpd_joinable = false; // main thread only

// How long a connection is kept open after its reply, to take in what the
// client may still be sending: closing with unread bytes resets the
// connection, and the client can lose the reply.
constexpr long long kLingerMs = 2000;
// A pause before accepting again when descriptors or memory run out.
constexpr long long kAcceptPauseMs = 100;

// Written to wake the server's wait; one for the process, made on first use.
int wake_fd() {
    static const int fd = [] {
        int e = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (e < 0) tavrik_log(LOG_ERR, 1, "httpd eventfd");
        return e;
    }();
    return fd;
}

void drain_wake(int fd) {
    uint64_t count;
    while (fd >= 0 && read(fd, &count, sizeof(count)) > 0) {
    }
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes the whole text; returns the number of bytes written.
size_t write_all(int fd, const char *text, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// While the server dispatches a request, the reply writers collect its reply
// here; the server then sends it as the client takes it, never waiting on one
// client while others are ready.
struct reply_capture {
    int fd;
    std::string *out;
};
thread_local reply_capture *capturing = nullptr;

size_t put_reply(int fd, const char *text, size_t len) {
    if (capturing && capturing->fd == fd) {
        capturing->out->append(text, len);
        return len;
    }
    return write_all(fd, text, len);
}

bool html_output(context **cnt) {
    return cnt && cnt[0] && context_options(cnt[0])->control_html_output;
}

// The value of the request's Authorization header after its "Basic" scheme
// word, up to the end of the line; false when there is none.
bool find_credential(const char *buf, const char **token, size_t *len) {
    static const char field[] = "authorization:";
    const size_t field_len = sizeof(field) - 1;
    // Header lines start after the request line.
    const char *line = strstr(buf, "\r\n");
    while (line) {
        line += 2;
        if (line[0] == '\r' && line[1] == '\n') return false; // end of the header
        if (!strncasecmp(line, field, field_len)) {
            const char *p = line + field_len;
            p += strspn(p, " \t");
            if (strncasecmp(p, "Basic", 5) != 0 || (p[5] != ' ' && p[5] != '\t')) return false;
            p += 6;
            p += strspn(p, " \t");
            const char *end = strstr(p, "\r\n");
            if (!end) return false;
            while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            *token = p;
            *len = static_cast<size_t>(end - p);
            return true;
        }
        line = strstr(line, "\r\n");
    }
    return false;
}

// ---- One connection ----

// What the server knows for every request, fixed when it starts.
struct httpd_settings {
    context **cnt;
    const char *auth;   // expected credential, or NULL
    bool loopback_only; // listening on 127.0.0.1 only
};

struct httpd_conn {
    enum phase_t { READING, SENDING, LINGERING, DONE };
    int fd = -1;
    phase_t phase = READING;
    std::string head; // the request as received, up to HTTPD_HEADER_MAX bytes
    bool got_first = false;
    bool cut_logged = false;
    httpd_request req = {};
    std::string out; // the reply
    size_t sent = 0;
    long long deadline = 0; // for the current phase, in now_ms() time
    unsigned short keep = 1;
};

void forget_request(httpd_conn &c) {
    // The request may have carried a credential.
    explicit_bzero(c.head.data(), c.head.size());
    c.head.clear();
    c.head.shrink_to_fit();
}

// The URL as it can go into the log: bytes that are not printable ASCII
// become "?".
std::string printable(const char *url) {
    std::string out(url);
    for (char &ch : out)
        if (ch < 0x21 || ch > 0x7e) ch = '?';
    return out;
}

void reply_fixed(httpd_conn &c, const httpd_settings &s, httpd_verdict v, httpd_site why) {
    bool html = html_output(s.cnt);
    switch (v) {
    case HTTPD_BAD_REQUEST:
        c.out = html ? bad_request_response : bad_request_response_raw;
        break;
    case HTTPD_BAD_METHOD:
        c.out = html ? bad_method_response_template : bad_method_response_template_raw;
        break;
    case HTTPD_FORBIDDEN:
        tavrik_log(LOG_WARNING, 0, "%s: %s", httpd_site_text(why), printable(c.req.url).c_str());
        c.out = html ? forbidden_response : forbidden_response_raw;
        break;
    case HTTPD_UNAUTHORIZED:
        c.out = request_auth_response_template;
        break;
    case HTTPD_SERVE:
        break;
    }
    forget_request(c);
    c.phase = httpd_conn::SENDING;
}

// The list may get a fresh context (the supervisor holds httpd_mutex then).
void reply_fixed_locked(httpd_conn &c, const httpd_settings &s, httpd_verdict v) {
    pthread_mutex_lock(&httpd_mutex);
    reply_fixed(c, s, v, HTTPD_SITE_OK);
    pthread_mutex_unlock(&httpd_mutex);
}

// The whole request is in (or all of it that will be looked at): decide and
// build the reply.
void answer(httpd_conn &c, const httpd_settings &s, bool seen_all) {
    pthread_mutex_lock(&httpd_mutex);
    std::string buf = c.head.substr(0, HTTPD_RECV_BUFFER - 1);
    httpd_received in = {buf.c_str(), c.head, seen_all};
    httpd_site why = HTTPD_SITE_OK;
    httpd_verdict v = httpd_check_request(in, &c.req, s.auth, s.loopback_only, &why);
    explicit_bzero(buf.data(), buf.size());
    if (v == HTTPD_SERVE) {
        forget_request(c);
        reply_capture cap = {c.fd, &c.out};
        capturing = &cap;
        c.keep = handle_get(c.fd, c.req.url, s.cnt);
        capturing = nullptr;
        c.phase = httpd_conn::SENDING;
    } else {
        reply_fixed(c, s, v, why);
    }
    pthread_mutex_unlock(&httpd_mutex);
}

// Takes in what the client sent and answers once the request is complete.
// False: drop the connection without a reply.
bool conn_read(httpd_conn &c, const httpd_settings &s) {
    char chunk[4096];
    // The request line is taken from the first read, as large as the
    // receive buffer.
    size_t room = c.got_first ? std::min(sizeof(chunk), HTTPD_HEADER_MAX - c.head.size())
                              : HTTPD_RECV_BUFFER - 1;
    errno = 0;
    ssize_t n = read(c.fd, chunk, room);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        tavrik_log(LOG_ERR, 1, c.got_first ? "httpd READ" : "httpd First read");
        return false;
    }
    if (n == 0) {
        if (!c.got_first) {
            tavrik_log(LOG_ERR, 1, "httpd First read");
            return false;
        }
        // The client is done sending: all it sent is here.
        answer(c, s, true);
        return true;
    }
    size_t had = c.head.size();
    c.head.append(chunk, static_cast<size_t>(n));
    if (!c.got_first) {
        c.got_first = true;
        std::string first(chunk, static_cast<size_t>(n));
        httpd_parse_request_line(first.c_str(), &c.req);
        // A request line that cannot be served is answered at once: an
        // HTTP/0.9 client ("GET /") sends no header and waits.
        httpd_verdict v = httpd_check_request_line(&c.req);
        if (v != HTTPD_SERVE) {
            reply_fixed_locked(c, s, v);
            return true;
        }
    }
    if (memchr(chunk, '\0', static_cast<size_t>(n))) {
        reply_fixed_locked(c, s, HTTPD_BAD_REQUEST);
        return true;
    }
    if (c.head.find("\r\n\r\n", had >= 3 ? had - 3 : 0) != std::string::npos) {
        answer(c, s, true);
        return true;
    }
    if (!c.cut_logged && c.head.size() >= HTTPD_RECV_BUFFER - 1) {
        c.cut_logged = true;
        tavrik_log(LOG_ERR, 1, "httpd End buffer reached waiting for buffer ending");
    }
    if (c.head.size() >= HTTPD_HEADER_MAX) answer(c, s, false);
    return true;
}

// Sends what the client takes now. False when the write failed.
bool conn_send(httpd_conn &c) {
    while (c.sent < c.out.size()) {
        ssize_t n =
            send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            tavrik_log(LOG_ERR, 1, "httpd send_template failure write");
            return false;
        }
        c.sent += static_cast<size_t>(n);
    }
    return true;
}

bool sent_all(const httpd_conn &c) {
    return c.sent >= c.out.size();
}

// The reply is out: close our side and take in what is still coming.
void start_lingering(httpd_conn &c, long long now) {
    if (c.out.empty()) {
        c.phase = httpd_conn::DONE; // no reply for this request
        return;
    }
    c.out.clear();
    c.out.shrink_to_fit();
    shutdown(c.fd, SHUT_WR);
    c.phase = httpd_conn::LINGERING;
    c.deadline = now + kLingerMs;
}

// False once the client has closed its side.
bool conn_linger(httpd_conn &c) {
    char sink[4096];
    for (int i = 0; i < 16; i++) {
        ssize_t n = read(c.fd, sink, sizeof(sink));
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

void set_phase_deadline(httpd_conn &c, long long now) {
    c.deadline = now + static_cast<long long>(httpd_client_timeout) * 1000;
}

// Moves a connection on after poll reported events on it.
void conn_step(httpd_conn &c, short revents, const httpd_settings &s, long long now) {
    if (c.phase == httpd_conn::READING) {
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
        if (!conn_read(c, s)) {
            c.phase = httpd_conn::DONE;
            return;
        }
        if (c.phase != httpd_conn::SENDING) return;
        set_phase_deadline(c, now);
        // Most replies go out at once.
        revents = POLLOUT;
    }
    if (c.phase == httpd_conn::SENDING) {
        if (!(revents & (POLLOUT | POLLHUP | POLLERR))) return;
        if (!conn_send(c))
            c.phase = httpd_conn::DONE;
        else if (sent_all(c))
            start_lingering(c, now);
        return;
    }
    if (c.phase == httpd_conn::LINGERING && revents && !conn_linger(c)) c.phase = httpd_conn::DONE;
}

void conn_timed_out(httpd_conn &c) {
    errno = ETIMEDOUT;
    if (c.phase == httpd_conn::READING)
        tavrik_log(LOG_ERR, 1, c.got_first ? "httpd READ" : "httpd First read");
    else if (c.phase == httpd_conn::SENDING)
        tavrik_log(LOG_ERR, 1, "httpd send_template failure write");
    forget_request(c);
    c.phase = httpd_conn::DONE;
}

void conn_close(httpd_conn &c) {
    forget_request(c);
    close(c.fd);
    c.fd = -1;
    tavrik_log(-1, 0, "httpd - Read from client");
}

// Waits until fd is ready for events or the deadline passes. False on
// time-out.
bool wait_fd(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true; // let the read or write report it
    }
}

// The poll loop: accepts clients up to HTTPD_MAX_CLIENTS and moves each on
// as it is ready; a client is given httpd_client_timeout seconds for its
// request and as long again for the reply.
void serve(int sd, const httpd_settings &s) {
    context **cnt = s.cnt;
    std::vector<std::unique_ptr<httpd_conn>> conns;
    std::vector<struct pollfd> pfds;
    const int wake = wake_fd();
    drain_wake(wake);
    unsigned short closehttpd = 1;
    long long accept_paused_until = 0;

    for (;;) {
        // After a wake the finish flag is seen at once; the time-out below
        // covers a flag set without one (a signal).
        // Read without httpd_mutex: the supervisor may swap the entry.
        context *main_cnt = __atomic_load_n(&cnt[0], __ATOMIC_ACQUIRE);
        // A lone camera runs on the main context: its finish flag, while
        // its thread runs, only asks the camera to end (the watchdog, a
        // stream port in use); the server stops with the process.
        if (httpd_stop.load() || finish.load() || !main_cnt ||
            (main_cnt->finish && !main_cnt->running)) {
            tavrik_log(-1, 0, "httpd - Finishing");
            // Replies already made go out as far as the clients take them now.
            for (auto &c : conns)
                if (c->phase == httpd_conn::SENDING) conn_send(*c);
            break;
        }
        if (!closehttpd) {
            // A handler asked to stop: finish the replies, take no more.
            bool sending = false;
            for (auto &c : conns) {
                if (c->phase == httpd_conn::SENDING)
                    sending = true;
                else
                    c->phase = httpd_conn::DONE;
            }
            if (!sending) break;
        }

        long long now = now_ms();
        long long timeout = std::max(1, httpd_finish_check_ms);
        pfds.clear();
        pfds.push_back({wake, POLLIN, 0});
        bool accepting = closehttpd && conns.size() < HTTPD_MAX_CLIENTS;
        if (accepting && now < accept_paused_until) {
            accepting = false;
            timeout = std::min(timeout, accept_paused_until - now);
        }
        pfds.push_back({accepting ? sd : -1, POLLIN, 0});
        for (auto &c : conns) {
            short events = c->phase == httpd_conn::SENDING ? POLLOUT : POLLIN;
            pfds.push_back({c->phase == httpd_conn::DONE ? -1 : c->fd, events, 0});
            timeout = std::min(timeout, std::max(0LL, c->deadline - now));
        }

        int ready = poll(pfds.data(), pfds.size(), static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR) tavrik_log(LOG_ERR, 1, "httpd poll");
        now = now_ms();
        if (ready > 0 && pfds[0].revents) drain_wake(wake);

        for (size_t i = 0; i < conns.size(); i++) {
            httpd_conn &c = *conns[i];
            if (ready > 0 && pfds[i + 2].revents) conn_step(c, pfds[i + 2].revents, s, now);
            if (c.phase != httpd_conn::DONE && now >= c.deadline) {
                if (c.phase == httpd_conn::LINGERING)
                    c.phase = httpd_conn::DONE;
                else
                    conn_timed_out(c);
            }
            if (c.keep == 0) closehttpd = 0;
        }
        for (size_t i = 0; i < conns.size();) {
            if (conns[i]->phase == httpd_conn::DONE) {
                conn_close(*conns[i]);
                conns[i] = std::move(conns.back());
                conns.pop_back();
            } else {
                i++;
            }
        }

        if (ready > 0 && accepting && pfds[1].revents) {
            while (conns.size() < HTTPD_MAX_CLIENTS) {
                int fd = acceptnonblocking(sd, 0);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    tavrik_log(LOG_ERR, 1, "httpd accept()");
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        accept_paused_until = now + kAcceptPauseMs;
                        break;
                    }
                    continue;
                }
                auto c = std::make_unique<httpd_conn>();
                c->fd = fd;
                set_phase_deadline(*c, now);
                conns.push_back(std::move(c));
            }
        }
    }

    for (auto &c : conns) {
        if (c->phase == httpd_conn::SENDING && sent_all(*c)) shutdown(c->fd, SHUT_WR);
        conn_close(*c);
    }
}

} // namespace

// ---- Reply writers ----

void send_template_ini_client(int client_socket, const char *template_text) {
    size_t want = strlen(ok_response) + strlen(template_text);
    size_t n = put_reply(client_socket, ok_response, strlen(ok_response));
    n += put_reply(client_socket, template_text, strlen(template_text));
    if (n != want) tavrik_log(LOG_ERR, 1, "httpd send_template_ini_client");
}

void send_template_ini_client_raw(int client_socket) {
    size_t want = strlen(ok_response_raw);
    if (put_reply(client_socket, ok_response_raw, want) != want)
        tavrik_log(LOG_ERR, 1, "httpd send_template_ini_client_raw");
}

void send_template(int client_socket, const char *res) {
    size_t want = strlen(res);
    if (put_reply(client_socket, res, want) != want)
        tavrik_log(LOG_ERR, 1, "httpd send_template failure write");
}

void send_template_raw(int client_socket, const char *res) {
    put_reply(client_socket, res, strlen(res));
}

void send_template_end_client(int client_socket) {
    put_reply(client_socket, end_template, strlen(end_template));
}

void response_client(int client_socket, const char *template_text, const char *back) {
    put_reply(client_socket, template_text, strlen(template_text));
    if (back) {
        send_template(client_socket, back);
        send_template_end_client(client_socket);
    }
}

void send_bytes(int client_socket, const char *data, size_t len) {
    if (put_reply(client_socket, data, len) != len)
        tavrik_log(LOG_ERR, 1, "httpd send_template failure write");
}

// ---- Request parsing ----

void httpd_parse_request_line(const char *buf, httpd_request *req) {
    req->method[0] = '\0';
    req->url[0] = '\0';
    req->protocol[0] = '\0';
    sscanf(buf, "%9s %511s %9s", req->method, req->url, req->protocol);
}

bool httpd_token_equal(const char *a, size_t alen, const char *b, size_t blen) {
    // Walks the expected token whole whatever the received one holds.
    volatile unsigned char diff = alen == blen ? 0 : 1;
    for (size_t i = 0; i < alen; i++) {
        unsigned char other = i < blen ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ other));
    }
    return diff == 0;
}

bool httpd_credential_matches(const char *buf, const char *auth) {
    const char *token = nullptr;
    size_t len = 0;
    if (!find_credential(buf, &token, &len)) return false;
    return httpd_token_equal(auth, strlen(auth), token, len);
}

httpd_verdict httpd_check_request_line(const httpd_request *req) {
    if (strcmp(req->protocol, "HTTP/1.0") != 0 && strcmp(req->protocol, "HTTP/1.1") != 0)
        return HTTPD_BAD_REQUEST;
    if (strcmp(req->method, "GET") != 0) return HTTPD_BAD_METHOD;
    return HTTPD_SERVE;
}

httpd_verdict httpd_check_request(const httpd_received &in, const httpd_request *req,
                                  const char *auth, bool loopback_only, httpd_site *why) {
    if (why) *why = HTTPD_SITE_OK;
    httpd_verdict v = httpd_check_request_line(req);
    if (v != HTTPD_SERVE) return v;
    // Text after a NUL would be invisible to the checks below.
    if (in.header.find('\0') != std::string_view::npos) return HTTPD_BAD_REQUEST;
    // Before the credential: a browser adds saved credentials to a request
    // that another site's page makes.
    httpd_site site = httpd_check_site(in.header, in.seen_all, req->url, loopback_only);
    if (why) *why = site;
    if (site != HTTPD_SITE_OK) return HTTPD_FORBIDDEN;
    if (auth && !httpd_credential_matches(in.buf, auth)) return HTTPD_UNAUTHORIZED;
    return HTTPD_SERVE;
}

// ---- Server ----

unsigned short read_client(int client_socket, void *userdata, const char *auth) {
    auto **cnt = static_cast<context **>(userdata);
    httpd_settings s = {cnt, auth, cnt && cnt[0] && context_options(cnt[0])->control_localhost};
    httpd_conn c;
    c.fd = client_socket;
    set_phase_deadline(c, now_ms());
    while (c.phase == httpd_conn::READING) {
        if (!wait_fd(c.fd, POLLIN, c.deadline)) {
            conn_timed_out(c);
            return 1;
        }
        if (!conn_read(c, s)) return 1;
    }
    set_phase_deadline(c, now_ms());
    while (!sent_all(c)) {
        if (!conn_send(c)) break;
        if (!sent_all(c) && !wait_fd(c.fd, POLLOUT, c.deadline)) {
            conn_timed_out(c);
            break;
        }
    }
    return c.keep;
}

int acceptnonblocking(int serverfd, int timeout) {
    struct pollfd p = {serverfd, POLLIN, 0};
    int n = poll(&p, 1, timeout * 1000);
    if (n > 0) return accept4(serverfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (n == 0) errno = EAGAIN;
    return -1;
}

void httpd_run(context **cnt) {

    // A write to a client that has gone away must fail, not end the daemon.
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    if (!cnt || !cnt[0]) {
        return;
    }
    // The server keeps the address, port and password it started with.
    const config_snapshot options = context_options(cnt[0]);
    int port = options->control_port;
    int localhost = options->control_localhost;

    int sd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sd < 0) {
        tavrik_log(LOG_ERR, 1, "httpd socket");
        return;
    }
    int one = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(localhost ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(sd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        tavrik_log(LOG_ERR, 1, "httpd bind()");
        close(sd);
        return;
    }
    // Said before listening, so that whoever can connect finds it logged.
    if (!localhost && !(options->control_authentication && *options->control_authentication))
        tavrik_log(LOG_WARNING, 0,
                   "httpd: control port %d listens on all addresses without "
                   "control_authentication: anyone who reaches it can change options and "
                   "run commands",
                   port);
    // Connections beyond HTTPD_MAX_CLIENTS wait here until one is done.
    if (listen(sd, SOMAXCONN) < 0) {
        tavrik_log(LOG_ERR, 1, "httpd listen()");
        close(sd);
        return;
    }

    tavrik_log(LOG_DEBUG, 0, "tavrik-httpd/" TAVRIK_VERSION " running, accepting connections");
    tavrik_log(LOG_DEBUG, 0, "tavrik-httpd: waiting for data on port TCP %d", port);

    std::vector<char> authentication;
    const char *userpass = options->control_authentication;
    if (userpass) {
        size_t len = strlen(userpass);
        authentication.assign((len + 2) / 3 * 4 + 1, '\0');
        base64_encode(userpass, authentication.data(), static_cast<int>(len));
    }
    const char *auth = authentication.empty() ? nullptr : authentication.data();

    serve(sd, httpd_settings{cnt, auth, localhost != 0});

    if (!authentication.empty()) explicit_bzero(authentication.data(), authentication.size());
    close(sd);
    tavrik_log(LOG_DEBUG, 0, "httpd Closing");
}

void *tavrik_web_control(void *arg) {
    httpd_run(static_cast<context **>(arg));
    tavrik_log(LOG_DEBUG, 0, "httpd thread exit");
    httpd_threads.fetch_sub(1);
    return nullptr;
}

int tavrik_web_control_start(context **list) {
    // A server that ended by itself (restart or quit of all threads) is
    // joined before the next one starts.
    if (httpd_joinable && httpd_threads.load() == 0) {
        pthread_join(httpd_thread, nullptr);
        httpd_joinable = false;
    }
    httpd_stop.store(false);
    // Made before the thread runs, so that a wake right after the start is
    // not lost.
    wake_fd();
    // Counted before the thread runs, so that a wait right after the start
    // already sees it.
    httpd_threads.fetch_add(1);
    // Signals are for the main thread: the server gets them blocked, so that
    // no handler runs on it while the main thread replaces the context list.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_t id;
    int rc = pthread_create(&id, nullptr, tavrik_web_control, list);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        httpd_threads.fetch_sub(1);
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Could not create the control server thread");
        return rc;
    }
    httpd_thread = id;
    httpd_joinable = true;
    return 0;
}

void tavrik_web_control_wake() {
    int fd = wake_fd();
    uint64_t one = 1;
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
    }
}

int tavrik_web_control_stop(int seconds) {
    httpd_stop.store(true);
    tavrik_web_control_wake();
    if (!httpd_joinable) return 0;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    int rc;
    while ((rc = pthread_timedjoin_np(httpd_thread, nullptr, &until)) == EINTR) {
    }
    if (rc != 0) {
        // Stuck inside a request: it keeps what it uses, and the caller
        // must not release the context list.
        tavrik_log(LOG_ERR, 0, "The control server did not end within %d seconds", seconds);
        return -1;
    }
    httpd_joinable = false;
    return 0;
}
