/*
 * HTTP client of a network camera. netcam_setup_html builds the GET request once, connects by
 * trying each resolved address in turn, and then reads the response header. That header decides
 * between single pictures (image/jpeg) and a multipart stream, and also yields the boundary, the
 * Content-Length, chunked encoding and the keep-alive state; a 401 carrying a Digest challenge is
 * answered on a new connection. After that, get_image points at netcam_read_html_jpeg, which moves
 * one picture from the receive buffer into netcam->receiving; for a stream,
 * netcam_read_next_header first skips to the boundary and reads the part header. Each header or
 * picture read is bounded by an io_deadline set just before it, and with feed_data the parsers run
 * on a buffer without a socket.
 */
#include "capture/netcam_http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "capture/netcam_context.hpp"
#include "capture/netcam_wget.hpp"
#include "conf/config.hpp"

namespace {

// Request line templates: the first %s takes the request target and the second the Host value.
// netcam_build_request adds the Connection line, the optional Authorization line and the closing
// empty line.
const char connect_req_http10[] =
    "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Tavrik-netcam/3.2.12\r\n";
const char connect_req_http11[] =
    "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Tavrik-netcam/3.2.12\r\n";
// Which of these two Connection lines is sent follows connect_keepalive when the request is built.
const char connect_req_keepalive[] = "Connection: Keep-Alive\r\n";
const char connect_req_close[] = "Connection: close\r\n";
// The %s takes the base64 form of "user:password".
const char connect_auth_req[] = "Authorization: Basic %s\r\n";

// A multipart boundary longer than this is not a real camera's (RFC 2046
// allows 70 characters); it must also fit the receive buffer when split.
constexpr size_t MAX_BOUNDARY = 256;

// Sends all len bytes, looping over partial sends. EAGAIN or EINTR waits for writability until the
// deadline; any other failure returns -1. MSG_NOSIGNAL makes a peer that has closed show up as a
// failed send instead of raising SIGPIPE.
int send_all(netcam_context *netcam, const char *data, size_t len) {
    long long deadline = netcam_deadline(netcam, netcam_timing.recv_ms);
    // io_deadline 0 means none, so it can only shorten the wait, never lengthen it.
    if (netcam->io_deadline && netcam->io_deadline < deadline) deadline = netcam->io_deadline;
    while (len > 0) {
        ssize_t n = send(netcam->sock, data, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // Any wait result of 0 or less (time up, stop or error) ends the send with -1.
            if (netcam_wait_fd(netcam, netcam->sock, POLLOUT, deadline) <= 0) return -1;
            continue;
        }
        // A send of 0 bytes with data left is taken as failure so the loop cannot spin.
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Request text with the Authorization value hidden, for the debug log.
const char auth_prefix[] = "Authorization: Basic ";

// Returns a new buffer the caller frees. The five stars replace the credential value, so the text
// grows by at most five bytes (value empty), which the 8 spare bytes hold; snprintf is bounded to
// the allocation either way.
char *mask_request(const char *req) {
    size_t len = strlen(req);
    char *out = static_cast<char *>(mymalloc(len + 8));
    const char *a = strstr(req, auth_prefix);
    if (!a) {
        memcpy(out, req, len + 1);
        return out;
    }
    size_t head = static_cast<size_t>(a - req) + strlen(auth_prefix);
    memcpy(out, req, head);
    const char *end = strstr(a, "\r\n");
    // Without a following CRLF, everything after the prefix becomes just the stars.
    snprintf(out + head, len + 8 - head, "*****%s", end ? end : "");
    return out;
}

// After a failed header read: says so when the header took too long as a
// whole (a camera sending a byte now and then).
void header_timeout(const netcam_context *netcam, const char *what) {
    // Blames time only for a real socket, outside a stop, and once io_deadline has passed; other
    // failed reads are not reported as slowness.
    if (!netcam->feed_data && !netcam_stopping(netcam) && netcam->io_deadline &&
        netcam_now_ms() >= netcam->io_deadline)
        tavrik_log(LOG_ERR, 0, "%s header not complete within %d ms - dropping the connection",
                   what, netcam_timing.reply_ms);
}

// Result of header_process for the Content-Length field: callers treat nonzero as "this line was
// the length" and then read *value.
int content_length_value(const char *line, long *value) {
    return header_process(line, "Content-Length", header_extract_number, value);
}

// Says which content type the camera sent and which ones we read, so that an
// operator can tell a wrong camera URL from a camera set up for another client.
// The type comes from the camera: it is cut short and anything unprintable
// (a continuation line brings a line feed) becomes '?', so it cannot forge
// log lines.
void log_unrecognized_type(const char *header) {
    // shown holds 64 characters, "..." and the terminator. For example, a 100-character type is
    // logged as its first 64 characters followed by "...".
    constexpr size_t MAX_SHOWN = 64;
    char *type = nullptr;
    // type stays null when the line has no content type, and the loop below then shows an empty
    // string.
    header_process(header, "Content-type", http_process_type, &type);
    char shown[MAX_SHOWN + 4] = "";
    size_t n = 0;
    for (const char *p = type ? type : ""; *p && n < MAX_SHOWN; p++)
        shown[n++] = isprint(static_cast<unsigned char>(*p)) ? *p : '?';
    if (type && strlen(type) > MAX_SHOWN) {
        memcpy(shown + n, "...", 3);
        n += 3;
    }
    shown[n] = '\0';
    free(type);
    tavrik_log(LOG_ERR, 0,
               "Unrecognized content type \"%s\": the camera must send image/jpeg (single "
               "pictures) or multipart/x-mixed-replace or multipart/mixed (a stream)",
               shown);
}

} // namespace

// -1 when the line is not a Content-type header, 1 for image/jpeg, 2 for either multipart type, 0
// for any other type. The value is compared exactly as http_process_type returns it.
int netcam_check_content_type(const char *header) {
    char *content_type = nullptr;
    if (!header_process(header, "Content-type", http_process_type, &content_type)) return -1;
    int ret = 0;
    if (!strcmp(content_type, "image/jpeg"))
        ret = 1;
    else if (!strcmp(content_type, "multipart/x-mixed-replace") ||
             !strcmp(content_type, "multipart/mixed"))
        ret = 2;
    free(content_type);
    return ret;
}

// Safe to call again: sock -1 marks no connection, and several error paths rely on calling it more
// than once.
void netcam_disconnect(netcam_context *netcam) {
    if (netcam->sock >= 0) {
        if (close(netcam->sock) < 0) tavrik_log(LOG_ERR, 1, "netcam_disconnect");
        netcam->sock = -1;
    }
}

namespace {

// A new TCP socket for the address family, with SO_KEEPALIVE when the
// camera is kept alive; -1 (logged) on failure.
int new_socket(netcam_context *netcam, int family) {
    // Both branches create the socket the same way; the keep-alive one also turns SO_KEEPALIVE on.
    if (!netcam->connect_keepalive) {
        netcam->sock = socket(family, SOCK_STREAM, 0);
        if (netcam->sock < 0) {
            tavrik_log(LOG_ERR, 1,
                       "netcam_connect with no keepalive, attempt to create socket failed.");
            return -1;
        }
        if (debug_level > 5)
            tavrik_log(LOG_DEBUG, 0, "netcam_connect with no keepalive, new socket created fd %d",
                       netcam->sock);
        return 0;
    }
    netcam->sock = socket(family, SOCK_STREAM, 0);
    if (netcam->sock < 0) {
        tavrik_log(LOG_ERR, 1,
                   "netcam_connect with keepalive set, invalid socket.This could be the first "
                   "time. Creating a new one failed.");
        return -1;
    }
    if (debug_level > 5)
        tavrik_log(LOG_DEBUG, 0,
                   "netcam_connect with keepalive set, invalid socket.This could be first time, "
                   "created a new one with fd %d",
                   netcam->sock);
    // A new socket has seen no Keep-Alive header yet; read_first_header sets this when the camera
    // sends one.
    netcam->keepalive_thisconn = 0;
    int optval = 0;
    socklen_t optlen = sizeof(optval);
    // The old value is read only for the debug log, but a failure still closes the socket.
    if (getsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, &optlen) < 0) {
        tavrik_log(LOG_ERR, 1, "netcam_connect : getsockopt()");
        netcam_disconnect(netcam);
        return -1;
    }
    if (debug_level > 5)
        tavrik_log(LOG_DEBUG, 0, "netcam_connect: SO_KEEPALIVE is %s", optval ? "ON" : "OFF");
    optval = 1;
    if (setsockopt(netcam->sock, SOL_SOCKET, SO_KEEPALIVE, &optval, sizeof(optval)) < 0) {
        tavrik_log(LOG_ERR, 1, "netcam_connect : setsockopt()");
        netcam_disconnect(netcam);
        return -1;
    }
    if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "netcam_connect: SO_KEEPALIVE set on socket.");
    return 0;
}

// Connects the open socket to one address within the connect limit. 0, or
// -1 with the socket closed; *why says what failed (for the log).
int connect_to(netcam_context *netcam, const addrinfo *ai, int *why, int *err) {
    // Makes the socket non-blocking so that connect returns at once (EINPROGRESS) and the wait is
    // bounded by connect_ms; the socket stays non-blocking afterwards. *why is 0 for a local
    // failure, 4 when connect fails at once, 2 on timeout, -2 as passed on by the wait, and 3 for
    // an error reported after the wait.
    int flags = fcntl(netcam->sock, F_GETFL, 0);
    if (flags < 0) {
        tavrik_log(LOG_ERR, 1, "fcntl(1) on socket");
        netcam_disconnect(netcam);
        *why = 0;
        return -1;
    }
    if (fcntl(netcam->sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        tavrik_log(LOG_ERR, 1, "fcntl(2) on socket");
        netcam_disconnect(netcam);
        *why = 0;
        return -1;
    }
    int rc = connect(netcam->sock, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS) {
        *err = errno;
        *why = 4;
        netcam_disconnect(netcam);
        return -1;
    }
    int wrc = netcam_wait_fd(netcam, netcam->sock, POLLOUT,
                             netcam_deadline(netcam, netcam_timing.connect_ms));
    if (wrc <= 0) {
        *why = wrc == -2 ? -2 : 2;
        netcam_disconnect(netcam);
        return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // Once the socket is writable, SO_ERROR holds the connection's outcome: 0 means connected.
    if (getsockopt(netcam->sock, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) {
        tavrik_log(LOG_ERR, 1, "getsockopt after connect");
        netcam_disconnect(netcam);
        *why = 0;
        return -1;
    }
    if (so_error) {
        *err = so_error;
        *why = 3;
        netcam_disconnect(netcam);
        return -1;
    }
    return 0;
}

} // namespace

// A nonzero err_flag silences the error logs. Without keep-alive, any old socket is closed first;
// with it, a socket of the right family is kept. Returns 0 with a fresh receive buffer, or -1 with
// the last failure logged.
int netcam_connect(netcam_context *netcam, int err_flag) {
    if (!netcam->connect_keepalive) {
        if (debug_level > 5)
            tavrik_log(LOG_DEBUG, 0,
                       "netcam_connect, disconnecting netcam since keep-alive not set.");
        netcam_disconnect(netcam);
    } else if (netcam->sock != -1 && debug_level > 5) {
        tavrik_log(LOG_DEBUG, 0, "netcam_connect re-using socket %d since keepalive is set.",
                   netcam->sock);
    }

    addrinfo *res = nullptr;
    // On failure nothing is kept: any partial result is freed and the socket is closed.
    int rc = netcam_resolve(netcam->connect_host, netcam->connect_port, &res);
    if (rc != 0 || !res) {
        if (!err_flag)
            tavrik_log(LOG_ERR, 0, "getaddrinfo() failed (%s): %s", netcam->connect_host,
                       gai_strerror(rc));
        if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "netcam_connect disconnecting netcam (1)");
        if (res) freeaddrinfo(res);
        netcam_disconnect(netcam);
        return -1;
    }

    // Each address in turn (a name may have IPv6 and IPv4 ones, and the
    // camera listen on one of them only); the last failure is the one told.
    int why = 0, err = 0;
    int ret = -1;
    // The loop stops on success, on -2 or on a local failure (why 0); only connection failures (2,
    // 3, 4) move on. For example, a name that gives IPv6 then IPv4, with a camera listening on
    // IPv4 only: the IPv6 try fails with 3 or 4 and closes its socket, and the next pass makes an
    // IPv4 socket and connects.
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (netcam->sock != -1) {
            // A kept-alive socket of another family cannot reach this one.
            sockaddr_storage own{};
            socklen_t len = sizeof(own);
            // A failing getsockname counts as a mismatch, so the socket is dropped and a new one
            // is made below.
            if (getsockname(netcam->sock, reinterpret_cast<sockaddr *>(&own), &len) < 0 ||
                own.ss_family != ai->ai_family)
                netcam_disconnect(netcam);
        }
        if (netcam->sock == -1 && new_socket(netcam, ai->ai_family) < 0) {
            freeaddrinfo(res);
            return -1;
        }
        ret = connect_to(netcam, ai, &why, &err);
        if (ret == 0 || why == -2 || why == 0) break;
    }
    freeaddrinfo(res);
    if (ret == 0) {
        // A new connection starts with an empty receive buffer, so no bytes of an earlier
        // connection are parsed.
        rbuf_initialize(netcam);
        return 0;
    }
    if (why == 4) {
        if (!err_flag) {
            // The saved error is put back into errno before a log call given 1 as its second
            // argument, as after the failing system calls elsewhere in this file.
            errno = err;
            tavrik_log(LOG_ERR, 1, "connect() failed (%d)", err);
        }
        if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "netcam_connect disconnecting netcam (4)");
    } else if (why == 2 || why == -2) {
        if (!err_flag && why == 2) tavrik_log(LOG_ERR, 0, "timeout on connect()");
        if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "netcam_connect disconnecting netcam (2)");
    } else if (why == 3) {
        if (!err_flag) {
            errno = err;
            tavrik_log(LOG_ERR, 1, "connect returned error");
        }
        if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "netcam_connect disconnecting netcam (3)");
    }
    return -1;
}

// After one header line: counts its bytes against the header limit and
// recognises the empty line that ends the header. 1 at the end, 0 for a
// header line to look at, -1 past the limit (logged); the line is freed
// unless 0 is returned.
static int header_end(netcam_context *netcam, char *header, size_t *header_bytes,
                      const char *what) {
    *header_bytes += netcam->response->line_bytes;
    // The sum covers every line of one header, so many short lines are refused just as one long
    // line would be.
    if (*header_bytes > static_cast<size_t>(NETCAM_MAX_HEADER_BYTES)) {
        tavrik_log(LOG_ERR, 0, "%s header longer than %d bytes - dropping the connection", what,
                   NETCAM_MAX_HEADER_BYTES);
        free(header);
        return -1;
    }
    // header_get delivers the empty line that ends the header as an empty string.
    if (!*header) {
        free(header);
        return 1;
    }
    return 0;
}

namespace {

// Answers to Digest challenges in one exchange: the first challenge and a
// stale nonce, with room for one more; a server that asks on and on is
// refused.
constexpr int MAX_DIGEST_ROUNDS = 3;

// The request as sent: connect_request, with a fresh Digest answer (its own
// nonce count) once the camera asked for Digest.
std::string request_text(netcam_context *netcam) {
    // If the Digest answer cannot be built, the request goes out as connect_request stands, which
    // holds no Basic line once drop_basic has run.
    std::string req = netcam->connect_request;
    if (!netcam->digest_on) return req;
    std::string answer;
    if (http_digest_response(&netcam->digest, netcam->auth_user.c_str(),
                             netcam->auth_password.c_str(), "GET", netcam->request_target.c_str(),
                             &answer) < 0)
        return req;
    // Before the empty line that ends the request.
    req.insert(req.size() - 2, "Authorization: " + answer + "\r\n");
    return req;
}

// Takes the Basic credentials out of the request: a camera that asked for
// Digest gets the password only as a Digest answer.
void drop_basic(netcam_context *netcam) {
    // Removes the whole Authorization: Basic line and its CRLF. The line is zeroed first, then the
    // rest of the request is moved over it. For example, "Authorization: Basic xxxx\r\n" gives
    // gone = 21 + 4 + 2 = 27 bytes.
    if (!netcam->connect_request) return;
    char *a = strstr(netcam->connect_request, auth_prefix);
    if (!a) return;
    char *end = strstr(a, "\r\n");
    if (!end) return;
    end += 2;
    size_t gone = static_cast<size_t>(end - a);
    memset(a, 0, gone);
    memmove(a, end, strlen(end) + 1);
}

// The text differs by whether any user or password was configured: none at all, or a login that
// was rejected.
void log_refused(const netcam_context *netcam) {
    if (netcam->auth_user.empty() && netcam->auth_password.empty())
        tavrik_log(LOG_ERR, 0,
                   "Camera %s asks for a login (401 Unauthorized): set netcam_userpass or "
                   "user:password in netcam_url",
                   netcam->connect_host);
    else
        tavrik_log(LOG_ERR, 0,
                   "Camera %s refused the login (401 Unauthorized): check netcam_userpass or "
                   "the user:password in netcam_url",
                   netcam->connect_host);
}

// Declared ahead because answer_challenge and read_first_header call each other.
int read_first_header(netcam_context *netcam, int round);

// After a 401 whose header is read: sends the request again with a Digest
// answer when the camera offered a challenge we can answer and did not just
// refuse the same answer; else says the login failed and returns 401.
int answer_challenge(netcam_context *netcam, const std::vector<http_digest_challenge> &offered,
                     int round) {
    // An answer needs a chosen challenge, some credentials, http_digest_accept returning 1, and
    // round + 1 < 3. Round 0 (the first 401) and round 1 (for instance a stale nonce) are
    // answered; a 401 in round 2 is logged as refused and returns 401.
    int pick = http_digest_choose(offered);
    bool have_login = !netcam->auth_user.empty() || !netcam->auth_password.empty();
    if (pick >= 0 && have_login && round + 1 < MAX_DIGEST_ROUNDS &&
        http_digest_accept(&netcam->digest, offered[static_cast<size_t>(pick)]) == 1) {
        netcam->digest_on = 1;
        drop_basic(netcam);
        // With feed_data there is no socket to reconnect: Digest is switched on and the 401 is
        // returned.
        if (netcam->feed_data) return 401;
        // The refusal's body and the state of its connection are unknown: a
        // new connection for the answer.
        netcam_disconnect(netcam);
        // The recursion deepens by one round per answer, so MAX_DIGEST_ROUNDS bounds it.
        if (netcam_connect(netcam, 0) < 0) return -1;
        return read_first_header(netcam, round + 1);
    }
    log_refused(netcam);
    return 401;
}

// Returns 1 for single pictures, 2 for a stream, the HTTP status for a non-200 reply or a refused
// 401, and -1 on failure. If no usable content type came, ret stays -2, which callers treat as a
// failure.
int read_first_header(netcam_context *netcam, int round) {
    int ret = -2;
    int firstflag = 1;
    int aliveflag = 0;
    int closeflag = 0;
    size_t header_bytes = 0;

    // The whole response header, however slowly it comes.
    netcam->io_deadline = netcam_deadline(netcam, netcam_timing.reply_ms);
    // A length announced by an earlier response must not cut this picture.
    netcam->receiving->content_length = 0;
    netcam->caps.content_length = 0;
    int chunked = 0;
    netcam->chunked = 0;

    // With feed_data, the response is parsed from the buffer and nothing is sent.
    if (!netcam->feed_data) {
        std::string req = request_text(netcam);
        if (send_all(netcam, req.data(), req.size()) < 0) {
            tavrik_log(LOG_ERR, 1, "Error sending 'connect' request");
            return -1;
        }
    }
    // A 401: its challenges, read to the end of its header.
    bool unauthorized = false;
    std::vector<http_digest_challenge> offered;

    for (;;) {
        char *header = nullptr;
        if (header_get(netcam, &header, HG_NONE) != HG_OK) {
            header_timeout(netcam, "Camera response");
            if (debug_level > 5) tavrik_log(LOG_ERR, 0, "Error reading first header (%s)", header);
            free(header);
            return -1;
        }
        int end = header_end(netcam, header, &header_bytes, "Camera");
        if (end < 0) return -1;
        if (end) break;
        if (debug_level > 5) tavrik_log(LOG_DEBUG, 0, "Received first header ('%s')", header);

        // After a 401, only WWW-Authenticate lines (17 characters of field name) matter; the other
        // lines are read and freed so the header is consumed to its end. The basic flag is not
        // used.
        if (unauthorized) {
            if (!strncasecmp(header, "WWW-Authenticate:", 17)) {
                bool basic = false;
                const char *v = header + 17;
                http_digest_parse(v, strlen(v), &offered, &basic);
            }
            free(header);
            continue;
        }

        // The first line must be a status line; http_result_code below 0 means it was not one.
        if (firstflag) {
            firstflag = 0;
            long code = http_result_code(header);
            free(header);
            if (code < 0) return -1;
            if (code == 401) {
                if (debug_level > 5) tavrik_log(-1, 0, "HTTP Result code %ld", code);
                unauthorized = true;
                continue;
            }
            // Any other status, for example 404, turns keep-alive off and returns that code, and
            // setup then gives up.
            if (code != 200) {
                if (debug_level > 5) tavrik_log(-1, 0, "HTTP Result code %ld", code);
                if (netcam->connect_keepalive) {
                    netcam->connect_keepalive = 0;
                    tavrik_log(LOG_INFO, 0,
                               "Removed netcam Keep-Alive flagdue to apparent closed HTTP "
                               "connection.");
                }
                return static_cast<int>(code);
            }
            continue;
        }

        // -1 means the line is not a Content-type line, so the else-if chain below tries the other
        // fields.
        int type = netcam_check_content_type(header);
        long len = 0;
        int verbose = netcam->setup_mode || debug_level > 4;
        if (type == 1) {
            netcam->caps.streaming = 0;
            ret = 1;
            if (verbose)
                tavrik_log(LOG_DEBUG, 0,
                           netcam->connect_keepalive ? "Non-streaming camera (keep-alive set)"
                                                     : "Non-streaming camera (keep-alive not set)");
        } else if (type == 2) {
            netcam->caps.streaming = 1;
            ret = 2;
            if (verbose) tavrik_log(LOG_DEBUG, 0, "Streaming camera");
            // The boundary is the rest of the line after "boundary=", with one pair of matching
            // quotes removed. For example, boundary="abc" has blen 5 and becomes abc with blen 3.
            const char *b = strstr(header, "boundary=");
            if (b) {
                b += strlen("boundary=");
                size_t blen = strlen(b);
                if (blen >= 2 && (b[0] == '"' || b[0] == '\'') && b[blen - 1] == b[0]) {
                    b++;
                    blen -= 2;
                }
                // The MAX_BOUNDARY limit also bounds the partial boundary that
                // netcam_read_html_jpeg keeps at the start of the receive buffer.
                if (blen == 0 || blen > MAX_BOUNDARY) {
                    tavrik_log(LOG_ERR, 0, "Unusable multipart boundary (%zu characters)", blen);
                    free(header);
                    return -1;
                }
                free(netcam->boundary);
                netcam->boundary = strdupdelim(b, b + blen);
                netcam->boundary_length = blen;
                if (verbose) tavrik_log(LOG_DEBUG, 0, "Boundary string [%s]", netcam->boundary);
            }
        } else if (type == 0) {
            log_unrecognized_type(header);
            free(header);
            return -1;
        } else if (content_length_value(header, &len)) {
            // A picture too large is refused before any of its bytes are read.
            if (len > NETCAM_MAX_PICTURE) {
                tavrik_log(LOG_ERR, 0,
                           "Camera announced a picture of %ld bytes, above the limit of %d bytes",
                           len, NETCAM_MAX_PICTURE);
                free(header);
                return -1;
            }
            netcam->receiving->content_length = static_cast<int>(len);
            netcam->caps.content_length = 1;
            if (netcam->setup_mode || debug_level >= 5)
                tavrik_log(LOG_DEBUG, 0, "Content-length present");
        } else if (!strncasecmp(header, "Transfer-Encoding:", 18) &&
                   strcasestr(header + 18, "chunked")) {
            chunked = 1;
        } else if (!strncasecmp(header, "Keep-Alive:", 11)) {
            // A Keep-Alive field marks this connection as one the camera keeps open; it is used at
            // the end for single-picture cameras.
            netcam->keepalive_thisconn = 1;
            aliveflag = 1;
        } else if (!strncasecmp(header, "Connection:", 11)) {
            const char *v = header + 11;
            while (*v == ' ' || *v == '\t')
                v++;
            // Exact match after leading blanks, so "Close" or "close, x" does not count.
            if (!strcmp(v, "close")) {
                closeflag = 1;
                if (debug_level > 5)
                    tavrik_log(LOG_DEBUG, 0, "Found Conn:close header ('%s')", header);
            }
        }
        free(header);
    }

    // The header ended on its first line, so there was no status line.
    if (firstflag) return -1;
    if (unauthorized) return answer_challenge(netcam, offered, round);

    // A stream without a boundary parameter cannot be split into pictures.
    if (ret == 2 && !netcam->boundary) {
        tavrik_log(LOG_ERR, 0, "Multipart stream without a boundary");
        return -1;
    }

    // The bytes already received after the header are moved to the start and decoded in place;
    // buffer_left becomes the count of body bytes. chunked, chunk_state and chunk_left carry the
    // decoder's position for bytes that arrive later.
    if (chunked && ret > 0) {
        // What was received after the header is already chunked body.
        rbuf *rb = netcam->response;
        memmove(rb->buffer, rb->buffer_pos, rb->buffer_left);
        rb->buffer_pos = rb->buffer;
        netcam->chunked = 1;
        netcam->chunk_state = 0;
        netcam->chunk_left = 0;
        ssize_t body = netcam_dechunk(netcam, rb->buffer, rb->buffer_left);
        if (body < 0) return -1;
        rb->buffer_left = static_cast<size_t>(body);
    }

    // Keep-alive rules for single-picture cameras: both fields or neither leaves things unchanged,
    // and Keep-Alive alone is fine. "close" alone on a socket that an earlier response marked kept
    // alive (keepalive_thisconn) sets keepalive_timeup. "close" alone otherwise turns keep-alive
    // off for good.
    if (ret == 1 && netcam->connect_keepalive) {
        if (aliveflag && closeflag) {
            tavrik_log(LOG_INFO, 0,
                       "Info: Both 'Connection: Keep-Alive' and 'Connection: close' header "
                       "received. Tavrik continues unchanged.");
        } else if (aliveflag) {
            if (debug_level > 5)
                tavrik_log(LOG_INFO, 0,
                           "Info: Received a Keep-Alive field in this set of headers.");
        } else if (!closeflag) {
            tavrik_log(LOG_INFO, 0,
                       "Info: No 'Connection: Keep-Alive' nor 'Connection: close' header "
                       "received. Tavrik continues unchanged.");
        } else if (netcam->keepalive_thisconn) {
            netcam->keepalive_timeup = 1;
            tavrik_log(LOG_INFO, 0,
                       "Keep-Alive has reached end of valid period. Tavrik will close netcam, "
                       "then resume Keep-Alive with a new socket.");
        } else {
            netcam->connect_keepalive = 0;
            tavrik_log(LOG_INFO, 0,
                       "Removed netcam Keep-Alive flag because 'Connection: close' header "
                       "received. Netcam does not support Keep-Alive. Tavrik continues in "
                       "non-Keep-Alive.");
        }
    }
    return ret;
}

} // namespace

// Starts the exchange at Digest round 0.
int netcam_read_first_header(netcam_context *netcam) {
    return read_first_header(netcam, 0);
}

// For a stream, it first skips lines until one contains the boundary. It then reads the part
// header up to its empty line, which must describe a JPEG, and records any Content-Length above 0.
// Returns 0 or -1.
int netcam_read_next_header(netcam_context *netcam) {
    if (netcam->sock == -1 && !netcam->feed_data) return -1;
    // The boundary and the part header together, however slowly they come.
    netcam->io_deadline = netcam_deadline(netcam, netcam_timing.reply_ms);
    netcam->caps.content_length = 0;
    netcam->receiving->content_length = 0;

    if (netcam->caps.streaming) {
        if (!netcam->boundary) return -1;
        // Bytes skipped while looking for the boundary; a camera that never
        // sends one is dropped and reconnected.
        size_t skipped = 0;
        for (;;) {
            char *header = nullptr;
            if (header_get(netcam, &header, HG_NONE) != HG_OK) {
                header_timeout(netcam, "Picture");
                if (debug_level > 5) {
                    if (*header)
                        tavrik_log(LOG_ERR, 0,
                                   "Error reading image header, streaming mode (1). Unknown "
                                   "header '%s'",
                                   header);
                    else
                        tavrik_log(LOG_DEBUG, 0,
                                   "Error reading image header, streaming mode (1). Null header.");
                }
                free(header);
                return -1;
            }
            // The boundary may appear anywhere in the line, so a "--boundary" line matches too.
            bool found = strstr(header, netcam->boundary) != nullptr;
            free(header);
            if (found) break;
            // Counts the raw bytes of each skipped line, so the limit holds however the skipped
            // data is cut into lines.
            skipped += netcam->response->line_bytes;
            if (skipped > static_cast<size_t>(NETCAM_MAX_PICTURE)) {
                tavrik_log(LOG_ERR, 0, "No multipart boundary within %d bytes - reconnecting",
                           NETCAM_MAX_PICTURE);
                return -1;
            }
        }
    }

    size_t header_bytes = 0;
    for (;;) {
        char *header = nullptr;
        if (header_get(netcam, &header, HG_NONE) != HG_OK) {
            header_timeout(netcam, "Picture");
            tavrik_log(LOG_ERR, 0, "Error reading image header (2)");
            free(header);
            return -1;
        }
        int end = header_end(netcam, header, &header_bytes, "Picture");
        if (end < 0) return -1;
        if (end) break;
        int type = netcam_check_content_type(header);
        long len = 0;
        // Unknown types (0) and multipart (2) are both refused for a part; -1 lines are not
        // Content-type lines at all.
        if (type >= 0 && type != 1) {
            tavrik_log(LOG_ERR, 0, "Header not JPEG");
            free(header);
            return -1;
        }
        // A length of 0 leaves content_length at 0, so the picture read falls back to the
        // boundary.
        if (type < 0 && content_length_value(header, &len) && len > 0) {
            if (len > NETCAM_MAX_PICTURE) {
                tavrik_log(LOG_ERR, 0,
                           "Camera announced a picture of %ld bytes, above the limit of %d bytes",
                           len, NETCAM_MAX_PICTURE);
                free(header);
                return -1;
            }
            netcam->caps.content_length = 1;
            netcam->receiving->content_length = static_cast<int>(len);
        }
        free(header);
    }
    if (debug_level > 5) tavrik_log(-1, 0, "Found image header record");
    return 0;
}

namespace {

// Room for n more bytes in the picture being received.
void reserve(netcam_buff_ptr buff, size_t n) {
    // Repeats until at least n bytes are free after used.
    while (buff->size - buff->used < n)
        netcam_check_buffsize(buff, n);
}

void append(netcam_buff_ptr buff, const char *src, size_t n) {
    reserve(buff, n);
    memcpy(buff->ptr + buff->used, src, n);
    buff->used += n;
}

} // namespace

// Picture loop: when the receive buffer is empty it is refilled, and the known boundary is
// searched for; a full match cuts remaining at the boundary, and a partial match at the buffer end
// is completed with another receive. Then up to remaining bytes are copied. The picture ends when
// remaining reaches 0 or the camera closes or goes silent.
int netcam_read_html_jpeg(netcam_context *netcam) {
    netcam_buff_ptr buffer = netcam->receiving;
    rbuf *rb = netcam->response;
    buffer->used = 0;
    // Without a Content-Length, at most 999999 bytes are taken, or fewer when a boundary ends the
    // picture.
    long remaining = buffer->content_length ? buffer->content_length : 999999;
    // The whole picture, however slowly it comes: a camera that sends a byte
    // now and then is dropped and reconnected rather than waited for.
    netcam->io_deadline = netcam_deadline(netcam, netcam_timing.picture_ms);

    while (remaining > 0) {
        // With an empty buffer and nothing read: a stop or a passed deadline drops the picture,
        // and anything else keeps what came.
        if (!rb->buffer_left && rbuf_read_bufferful(netcam) <= 0) {
            if (netcam_stopping(netcam)) return -1;
            if (netcam_now_ms() >= netcam->io_deadline) {
                tavrik_log(LOG_ERR, 0, "Picture not complete within %d ms - dropping it",
                           netcam_timing.picture_ms);
                return -1;
            }
            // Closed or silent: the picture ends here (the decoder judges it).
            break;
        }

        // The search runs only while the boundary still fits in the bytes wanted.
        if (netcam->boundary && static_cast<long>(netcam->boundary_length) <= remaining) {
            bool again = false;
            // avail is capped at remaining, so the search never looks past the announced length.
            size_t avail = std::min<size_t>(rb->buffer_left, static_cast<size_t>(remaining));
            const char *b = netcam->boundary;
            size_t blen = netcam->boundary_length;
            for (size_t pos = 0; pos < avail; pos++) {
                if (rb->buffer_pos[pos] != b[0]) continue;
                // n is the part of the boundary lying in the buffer from pos; it is shorter than
                // blen only near the buffer's end.
                size_t n = std::min(blen, rb->buffer_left - pos);
                if (memcmp(rb->buffer_pos + pos, b, n) != 0) continue;
                // For example, a 10-byte boundary found whole at pos 300: remaining becomes
                // min(remaining, 300), the copy below takes those 300 bytes, and the boundary
                // stays in the buffer for netcam_read_next_header.
                if (n == blen) {
                    remaining = std::min<long>(remaining, static_cast<long>(pos));
                    break;
                }
                // The boundary may continue in the next receive: keep its
                // start and join the next bytes to it.
                append(buffer, rb->buffer_pos, pos);
                remaining -= static_cast<long>(pos);
                if (debug_level > 5)
                    tavrik_log(-1, 0,
                               "Potential split boundary - %zu chars flushed, %zu re-positioned",
                               pos, n);
                memmove(rb->buffer, rb->buffer_pos + pos, n);
                rb->buffer_pos = rb->buffer;
                rb->buffer_left = n;
                // n is below blen, which is at most MAX_BOUNDARY, so the receive always has room
                // after the kept bytes.
                ssize_t got = netcam_recv(netcam, rb->buffer + n, sizeof(rb->buffer) - n);
                if (got <= 0) {
                    if (netcam_stopping(netcam)) return -1;
                    tavrik_log(LOG_ERR, 1, "recv() fail after boundary string");
                    return -1;
                }
                rb->buffer_left += static_cast<size_t>(got);
                again = true;
                break;
            }
            // The search starts again from the buffer start, now with the joined bytes.
            if (again) continue;
        }
        // Reached with 0 when the boundary sits at pos 0: nothing of this picture is left in the
        // buffer.
        if (remaining <= 0) break;

        size_t n = std::min<size_t>(rb->buffer_left, static_cast<size_t>(remaining));
        reserve(buffer, n);
        // Copies n bytes from the receive buffer into the picture, after reserve made room for
        // them.
        rbuf_flush(netcam, buffer->ptr + buffer->used, n);
        buffer->used += n;
        remaining -= static_cast<long>(n);
    }

    netcam_image_read_complete(netcam);

    // A stream keeps its connection for the next part; a single-picture camera is closed unless
    // keep-alive is on.
    if (!netcam->caps.streaming) {
        if (!netcam->connect_keepalive) {
            if (debug_level > 5)
                tavrik_log(LOG_DEBUG, 0,
                           "netcam_read_html_jpeg disconnecting netcam since keep-alive not set.");
            netcam_disconnect(netcam);
        } else if (debug_level > 5) {
            tavrik_log(LOG_DEBUG, 0, "netcam_read_html_jpeg leaving netcam connected.");
        }
    }
    return 0;
}

// Builds connect_request from the request line, Host, User-Agent, the Connection line, a Basic
// Authorization line unless digest_on, and the closing empty line. It also sets request_target and
// splits userpass into auth_user and auth_password for Digest.
void netcam_build_request(netcam_context *netcam, const url_t *url, int proxy_set,
                          const char *userpass) {
    char *auth = nullptr;
    if (userpass && *userpass) {
        size_t len = strlen(userpass);
        // Base64 size: for example, a 10-byte userpass gives (12 / 3) * 4 = 16 characters plus the
        // terminator, 17 bytes.
        char *encoded = static_cast<char *>(mymalloc((len + 2) / 3 * 4 + 1));
        base64_encode(userpass, encoded, static_cast<int>(len));
        size_t alen = strlen(connect_auth_req) + strlen(encoded) + 1;
        auth = static_cast<char *>(mymalloc(alen));
        snprintf(auth, alen, connect_auth_req, encoded);
        // The encoded form is as good as the password itself.
        memset(encoded, 0, strlen(encoded));
        free(encoded);
    }

    const char *path = url->path ? url->path : "";
    char *target;
    if (proxy_set) {
        // The proxy must reach the camera on the camera's own port.
        size_t tlen = strlen(url->host) + strlen(path) + 32;
        target = static_cast<char *>(mymalloc(tlen));
        // Port 80 is left out, as it is HTTP's default.
        if (url->port != 80)
            snprintf(target, tlen, "http://%s:%d%s", url->host, url->port, path);
        else
            snprintf(target, tlen, "http://%s%s", url->host, path);
        // A request through a proxy always goes out with "Connection: close".
        if (netcam->connect_keepalive) {
            netcam->connect_keepalive = 0;
            if (debug_level > 5)
                tavrik_log(LOG_DEBUG, 0,
                           "Removed netcam_keepalive flag due to proxy set.Proxy is incompatible "
                           "with Keep-Alive.");
        }
    } else {
        // An empty path still needs a request target.
        target = strdupdelim(path, path + strlen(path));
        if (!*target) {
            free(target);
            static const char root[] = "/";
            target = strdupdelim(root, root + 1);
        }
    }

    // The Digest answer signs request_target, so it must be the same target as in the request
    // line.
    netcam->request_target = target;
    netcam->auth_user.clear();
    // The old password's bytes are zeroed before clear, so they do not stay in the string's
    // storage.
    std::fill(netcam->auth_password.begin(), netcam->auth_password.end(), '\0');
    netcam->auth_password.clear();
    if (userpass && *userpass) {
        // Split at the first colon. For example, "admin:a:b" gives user "admin" and password
        // "a:b"; without a colon, the whole text is the user and the password is empty.
        const char *colon = strchr(userpass, ':');
        netcam->auth_user.assign(userpass,
                                 colon ? static_cast<size_t>(colon - userpass) : strlen(userpass));
        if (colon) netcam->auth_password = colon + 1;
    }
    if (netcam->digest_on) {
        // The camera asked for Digest before: no Basic credentials.
        if (auth) memset(auth, 0, strlen(auth));
        free(auth);
        auth = nullptr;
    }

    const char *connect_req = netcam->connect_http_11 ? connect_req_http11 : connect_req_http10;
    const char *conn = netcam->connect_keepalive ? connect_req_keepalive : connect_req_close;
    // The template's two %s markers (4 bytes) are spare, and the +3 covers the closing CRLF and
    // the terminator.
    size_t rlen = strlen(connect_req) + strlen(target) + strlen(netcam->connect_host) +
                  strlen(conn) + (auth ? strlen(auth) : 0) + 3;
    free(netcam->connect_request);
    netcam->connect_request = static_cast<char *>(mymalloc(rlen));
    // n is the length of the first part; the second snprintf appends the Connection line, the
    // optional Authorization line and the final CRLF right after it.
    int n = snprintf(netcam->connect_request, rlen, connect_req, target, netcam->connect_host);
    snprintf(netcam->connect_request + n, rlen - static_cast<size_t>(n), "%s%s\r\n", conn,
             auth ? auth : "");
    free(target);
    if (auth) {
        memset(auth, 0, strlen(auth));
        free(auth);
    }
}

// Allocates a zeroed receive buffer, builds the request, and makes up to five tries of connecting
// and reading the first header, closing between tries. A connect failure ends setup at once, since
// netcam_connect has already tried every address. Then the reply must be 1 or 2; a stream's first
// part header is read so that the first picture read starts at picture bytes.
int netcam_setup_html(netcam_context *netcam, url_t *url, const config &conf) {
    netcam->response = static_cast<rbuf *>(mymalloc(sizeof(rbuf)));
    memset(netcam->response, 0, sizeof(rbuf));
    rbuf_initialize(netcam);

    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0,
                   "netcam_setup_html: Netcam has flags: HTTP1.0: %s HTTP1.1: %s Keep-Alive %s.",
                   netcam->connect_http_10 ? "1" : "0", netcam->connect_http_11 ? "1" : "0",
                   netcam->connect_keepalive ? "ON" : "OFF");

    const char *userpass = conf.netcam_userpass;
    // The configured userpass wins; the URL's is used only when the config's is unset or empty.
    if (!userpass || !*userpass) userpass = url->userpass;
    const char *proxy = conf.netcam_proxy;
    netcam_build_request(netcam, url, proxy && *proxy, userpass);

    if (debug_level > 5) {
        char *masked = mask_request(netcam->connect_request);
        tavrik_log(-1, 0, "Camera connect string is ''%s''", masked);
        tavrik_log(-1, 0, "End of camera connect string.");
        free(masked);
    }

    int ret = -1;
    for (int ix = 0; ix < 5; ix++) {
        // No new try once the start is stopped or out of time.
        if (ix > 0 && (netcam_stopping(netcam) ||
                       (netcam->start_deadline && netcam_now_ms() >= netcam->start_deadline)))
            break;
        if (debug_level > 5)
            tavrik_log(-1, 0, "netcam_setup_html: about to try to connect, time #%d", ix);
        if (netcam_connect(netcam, 0) < 0) {
            tavrik_log(LOG_ERR, 0,
                       "Failed to open camera - check your config and that netcamera is online");
            tavrik_log(LOG_ERR, 0, "Failed to read first camera header - giving up for now");
            return -1;
        }
        ret = netcam_read_first_header(netcam);
        // An HTTP status counts as an answer and is not retried; -1 and -2 are.
        if (ret >= 0) break;
        tavrik_log(LOG_ERR, 0, "Error reading first header - re-trying");
        // The connection is in an unknown state after a failed exchange.
        netcam_disconnect(netcam);
    }
    if (ret < 0) {
        tavrik_log(LOG_ERR, 0, "Failed to read first camera header - giving up for now");
        return -1;
    }
    if (ret != 1 && ret != 2) {
        // A 401, 404 and the like: nothing to read pictures from.
        tavrik_log(LOG_ERR, 0, "Camera answered with HTTP status %d - giving up for now", ret);
        return -1;
    }

    // A stream is positioned past the first boundary and part header before any picture is read.
    if (netcam->caps.streaming && netcam_read_next_header(netcam) < 0) {
        tavrik_log(LOG_ERR, 0, "Failed to read first stream header - giving up for now");
        return -1;
    }

    if (debug_level > 5) tavrik_log(-1, 0, "netcam_setup_html: connected, going on to read image.");
    // Later pictures are read through get_image, which calls netcam_read_html_jpeg.
    netcam->get_image = netcam_read_html_jpeg;
    return 0;
}
