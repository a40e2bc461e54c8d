// The control server: listener, request reader, Basic authentication and the
// reply writers with their fixed texts.
#include "control/webhttpd.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"

pthread_mutex_t httpd_mutex = PTHREAD_MUTEX_INITIALIZER;

// A client that stops sending or reading must not hold the one server thread
// for good: it would no longer notice shutdown.
int httpd_client_timeout = 10;

const char ok_response[] = "HTTP/1.1 200 OK\r\n"
                           "Server: Tavrik-httpd/" TAVRIK_VERSION "\r\n"
                           "Connection: close\r\n"
                           "Max-Age: 0\r\n"
                           "Expires: 0\r\n"
                           "Cache-Control: no-cache\r\n"
                           "Cache-Control: private\r\n"
                           "Pragma: no-cache\r\n"
                           "Content-type: text/html\r\n\r\n";

const char ok_response_raw[] = "HTTP/1.1 200 OK\r\n"
                               "Server: Tavrik-httpd/" TAVRIK_VERSION "\r\n"
                               "Connection: close\r\n"
                               "Max-Age: 0\r\n"
                               "Expires: 0\r\n"
                               "Cache-Control: no-cache\r\n"
                               "Cache-Control: private\r\n"
                               "Pragma: no-cache\r\n"
                               "Content-type: text/plain\r\n\r\n";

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

namespace {

// Control server threads started and not yet ended.
std::atomic<int> httpd_threads{0};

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

bool html_output(context **cnt) {
    return cnt && cnt[0] && cnt[0]->conf.control_html_output;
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

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

} // namespace

// ---- Reply writers ----

void send_template_ini_client(int client_socket, const char *template_text) {
    size_t want = strlen(ok_response) + strlen(template_text);
    size_t n = write_all(client_socket, ok_response, strlen(ok_response));
    n += write_all(client_socket, template_text, strlen(template_text));
    if (n != want) tavrik_log(LOG_ERR, 1, "httpd send_template_ini_client");
}

void send_template_ini_client_raw(int client_socket) {
    size_t want = strlen(ok_response_raw);
    if (write_all(client_socket, ok_response_raw, want) != want)
        tavrik_log(LOG_ERR, 1, "httpd send_template_ini_client_raw");
}

void send_template(int client_socket, const char *res) {
    size_t want = strlen(res);
    if (write_all(client_socket, res, want) != want)
        tavrik_log(LOG_ERR, 1, "httpd send_template failure write");
}

void send_template_raw(int client_socket, const char *res) {
    write_all(client_socket, res, strlen(res));
}

void send_template_end_client(int client_socket) {
    write_all(client_socket, end_template, strlen(end_template));
}

void response_client(int client_socket, const char *template_text, const char *back) {
    write_all(client_socket, template_text, strlen(template_text));
    if (back) {
        send_template(client_socket, back);
        send_template_end_client(client_socket);
    }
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

httpd_verdict httpd_check_request(const char *buf, const httpd_request *req, const char *auth) {
    if (strcmp(req->protocol, "HTTP/1.0") != 0 && strcmp(req->protocol, "HTTP/1.1") != 0)
        return HTTPD_BAD_REQUEST;
    if (strcmp(req->method, "GET") != 0) return HTTPD_BAD_METHOD;
    if (auth && !httpd_credential_matches(buf, auth)) return HTTPD_UNAUTHORIZED;
    return HTTPD_SERVE;
}

// ---- Server ----

unsigned short read_client(int client_socket, void *userdata, const char *auth) {
    auto **cnt = static_cast<context **>(userdata);
    pthread_mutex_lock(&httpd_mutex);

    char buffer[HTTPD_RECV_BUFFER];
    memset(buffer, 0, sizeof(buffer));
    const size_t room = sizeof(buffer) - 1;

    ssize_t nread = read(client_socket, buffer, room);
    if (nread <= 0) {
        tavrik_log(LOG_ERR, 1, "httpd First read");
        pthread_mutex_unlock(&httpd_mutex);
        return 1;
    }
    size_t have = static_cast<size_t>(nread);

    httpd_request req;
    httpd_parse_request_line(buffer, &req);

    while (!strstr(buffer, "\r\n\r\n")) {
        if (have >= room) {
            tavrik_log(LOG_ERR, 1, "httpd End buffer reached waiting for buffer ending");
            break;
        }
        nread = read(client_socket, buffer + have, room - have);
        if (nread < 0 && errno == EINTR) continue;
        if (nread < 0) {
            tavrik_log(LOG_ERR, 1, "httpd READ");
            pthread_mutex_unlock(&httpd_mutex);
            return 1;
        }
        if (nread == 0) break;
        have += static_cast<size_t>(nread);
    }

    unsigned short keep = 1;
    switch (httpd_check_request(buffer, &req, auth)) {
    case HTTPD_BAD_REQUEST:
        send_template_raw(client_socket,
                          html_output(cnt) ? bad_request_response : bad_request_response_raw);
        break;
    case HTTPD_BAD_METHOD:
        send_template_raw(client_socket, html_output(cnt) ? bad_method_response_template
                                                          : bad_method_response_template_raw);
        break;
    case HTTPD_UNAUTHORIZED:
        send_template_raw(client_socket, request_auth_response_template);
        break;
    case HTTPD_SERVE:
        keep = handle_get(client_socket, req.url, cnt);
        break;
    }
    // The request may have carried a credential.
    explicit_bzero(buffer, sizeof(buffer));
    pthread_mutex_unlock(&httpd_mutex);
    return keep;
}

int acceptnonblocking(int serverfd, int timeout) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(serverfd, &fds);
    struct timeval tv = {timeout, 0};
    if (select(serverfd + 1, &fds, nullptr, nullptr, &tv) > 0) {
        struct sockaddr_in client;
        socklen_t len = sizeof(client);
        return accept(serverfd, reinterpret_cast<struct sockaddr *>(&client), &len);
    }
    return -1;
}

void httpd_run(context **cnt) {
    pthread_mutex_init(&httpd_mutex, nullptr);

    // A write to a client that has gone away must fail, not end the daemon.
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    if (!cnt || !cnt[0]) {
        pthread_mutex_destroy(&httpd_mutex);
        return;
    }
    int port = cnt[0]->conf.control_port;
    int localhost = cnt[0]->conf.control_localhost;

    int sd = socket(AF_INET, SOCK_STREAM, 0);
    if (sd < 0) {
        tavrik_log(LOG_ERR, 1, "httpd socket");
        pthread_mutex_destroy(&httpd_mutex);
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
        pthread_mutex_destroy(&httpd_mutex);
        return;
    }
    if (listen(sd, 5) < 0) {
        tavrik_log(LOG_ERR, 1, "httpd listen()");
        close(sd);
        pthread_mutex_destroy(&httpd_mutex);
        return;
    }

    tavrik_log(LOG_DEBUG, 0, "tavrik-httpd/" TAVRIK_VERSION " running, accepting connections");
    tavrik_log(LOG_DEBUG, 0, "tavrik-httpd: waiting for data on port TCP %d", port);

    std::vector<char> authentication;
    const char *userpass = cnt[0]->conf.control_authentication;
    if (userpass) {
        size_t len = strlen(userpass);
        authentication.assign((len + 2) / 3 * 4 + 1, '\0');
        base64_encode(userpass, authentication.data(), static_cast<int>(len));
    }
    const char *auth = authentication.empty() ? nullptr : authentication.data();

    unsigned short closehttpd = 1;
    while (closehttpd) {
        int client = acceptnonblocking(sd, 1);
        if (client > 0) {
            struct timeval tv = {httpd_client_timeout, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            closehttpd = read_client(client, cnt, auth);
            tavrik_log(-1, 0, "httpd - Read from client");
            close(client);
        } else if (!cnt[0] || cnt[0]->finish) {
            tavrik_log(-1, 0, "httpd - Finishing");
            break;
        }
    }

    if (!authentication.empty()) explicit_bzero(authentication.data(), authentication.size());
    close(sd);
    tavrik_log(LOG_DEBUG, 0, "httpd Closing");
    pthread_mutex_destroy(&httpd_mutex);
}

void *tavrik_web_control(void *arg) {
    httpd_run(static_cast<context **>(arg));
    tavrik_log(LOG_DEBUG, 0, "httpd thread exit");
    httpd_threads.fetch_sub(1);
    return nullptr;
}

int tavrik_web_control_start(context **list, pthread_attr_t *attr) {
    pthread_t id;
    // Counted before the thread runs, so that a wait right after the start
    // already sees it.
    httpd_threads.fetch_add(1);
    int rc = pthread_create(&id, attr, tavrik_web_control, list);
    if (rc != 0) {
        httpd_threads.fetch_sub(1);
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Could not create the control server thread");
    }
    return rc;
}

int tavrik_web_control_wait(int seconds) {
    for (long waited = 0; httpd_threads.load() > 0; waited += 10) {
        if (waited >= seconds * 1000L) {
            tavrik_log(LOG_ERR, 0, "The control server did not end within %d seconds", seconds);
            return -1;
        }
        sleep_ms(10);
    }
    return 0;
}
