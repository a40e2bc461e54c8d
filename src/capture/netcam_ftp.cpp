#include "capture/netcam_ftp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "capture/netcam_context.hpp"

namespace {

constexpr int FTP_BUF_SIZE = 1024;

void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A reply that did not come (whole) in time, told apart from other failures
// inside this file.
constexpr int FTP_TIMED_OUT = -2;

// Connects fd to addr within the connect timeout; 0 or -1 (errno set).
int connect_timed(ftp_context *ctxt, int fd, const sockaddr *addr, socklen_t addrlen) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = connect(fd, addr, addrlen);
    if (rc < 0 && errno != EINPROGRESS) return -1;
    if (rc < 0) {
        int wrc = netcam_wait_fd(ctxt->netcam, fd, POLLOUT,
                                 netcam_deadline(ctxt->netcam, netcam_timing.connect_ms));
        if (wrc <= 0) {
            errno = wrc == 0 ? ETIMEDOUT : wrc == -2 ? ECANCELED : errno;
            return -1;
        }
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) return -1;
        if (so_error) {
            errno = so_error;
            return -1;
        }
    }
    return 0;
}

socklen_t addr_len(const sockaddr_storage &a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr_storage *a, unsigned port) {
    if (a->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(static_cast<uint16_t>(port));
}

// Same host, whatever the ports.
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
}

int ftp_send(ftp_context *ctxt, const char *text) {
    if (ctxt->feed_data) return static_cast<int>(strlen(text));
    size_t len = strlen(text);
    size_t done = 0;
    long long deadline = netcam_deadline(ctxt->netcam, netcam_timing.recv_ms);
    while (done < len) {
        ssize_t n = send(ctxt->control_file_desc, text + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (netcam_wait_fd(ctxt->netcam, ctxt->control_file_desc, POLLOUT, deadline) <= 0)
                return -1;
            continue;
        }
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

// Receives more control text, waiting no longer than one receive time and
// never past deadline; bytes received, 0 when the buffer is full or the
// server closed, -1 on failure or FTP_TIMED_OUT (the control connection is
// closed then).
int ftp_get_more(ftp_context *ctxt, long long deadline) {
    if (ctxt->control_buffer_index < 0 || ctxt->control_buffer_index > FTP_BUF_SIZE ||
        ctxt->control_buffer_used < 0 || ctxt->control_buffer_used > FTP_BUF_SIZE ||
        ctxt->control_buffer_index > ctxt->control_buffer_used)
        return -1;

    if (ctxt->control_buffer_index) {
        memmove(ctxt->control_buffer, ctxt->control_buffer + ctxt->control_buffer_index,
                static_cast<size_t>(ctxt->control_buffer_used - ctxt->control_buffer_index));
        ctxt->control_buffer_used -= ctxt->control_buffer_index;
        ctxt->control_buffer_index = 0;
    }
    int size = FTP_BUF_SIZE - ctxt->control_buffer_used;
    if (size == 0) return 0;

    ssize_t len;
    char *dest = ctxt->control_buffer + ctxt->control_buffer_used;
    if (ctxt->feed_data) {
        len = static_cast<ssize_t>(std::min<size_t>(ctxt->feed_left, static_cast<size_t>(size)));
        memcpy(dest, ctxt->feed_data, static_cast<size_t>(len));
        ctxt->feed_data += len;
        ctxt->feed_left -= static_cast<size_t>(len);
    } else {
        long long one = netcam_deadline(ctxt->netcam, netcam_timing.recv_ms);
        for (;;) {
            int rc = netcam_wait_fd(ctxt->netcam, ctxt->control_file_desc, POLLIN,
                                    std::min(one, deadline));
            if (rc <= 0) {
                close_fd(&ctxt->control_file_desc);
                return rc == 0 ? FTP_TIMED_OUT : -1;
            }
            len = recv(ctxt->control_file_desc, dest, static_cast<size_t>(size), 0);
            // Readiness that came to nothing: wait again rather than spin.
            if (len < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            break;
        }
        if (len < 0) {
            tavrik_log(LOG_ERR, 1, "recv failed in ftp_get_more");
            close_fd(&ctxt->control_file_desc);
            return -1;
        }
    }
    ctxt->control_buffer_used += static_cast<int>(len);
    ctxt->control_buffer[ctxt->control_buffer_used] = '\0';
    return static_cast<int>(len);
}

// The class of the next reply, looking at what is buffered before waiting;
// the whole reply must come within timeout_ms. -1 on failure, FTP_TIMED_OUT
// when the time ran out.
int get_response_within(ftp_context *ctxt, int timeout_ms) {
    if (ctxt->control_file_desc < 0 && !ctxt->feed_data) return -1;
    long long deadline = netcam_deadline(ctxt->netcam, timeout_ms);
    // What this reply has cost so far: a server that keeps talking without
    // ever ending its reply is dropped.
    long received = 0;
    int lines = 0;

    for (;;) {
        if (ctxt->control_buffer_index < 0 || ctxt->control_buffer_used > FTP_BUF_SIZE ||
            ctxt->control_buffer_index > ctxt->control_buffer_used)
            return -1;

        // Look at what is buffered first: the server may have sent several
        // replies in one segment.
        char *ptr = ctxt->control_buffer + ctxt->control_buffer_index;
        char *end = ctxt->control_buffer + ctxt->control_buffer_used;
        while (ptr < end) {
            char *nl = static_cast<char *>(memchr(ptr, '\n', static_cast<size_t>(end - ptr)));
            if (!nl) break;
            if (nl - ptr >= 3 && isdigit(static_cast<unsigned char>(ptr[0])) &&
                isdigit(static_cast<unsigned char>(ptr[1])) &&
                isdigit(static_cast<unsigned char>(ptr[2])) && ptr[3] != '-') {
                int code = (ptr[0] - '0') * 100 + (ptr[1] - '0') * 10 + (ptr[2] - '0');
                if (code != 0) {
                    ctxt->control_buffer_answer = static_cast<int>(ptr + 3 - ctxt->control_buffer);
                    ctxt->control_buffer_index = static_cast<int>(nl + 1 - ctxt->control_buffer);
                    return code / 100;
                }
            }
            ptr = nl + 1;
            ctxt->control_buffer_index = static_cast<int>(ptr - ctxt->control_buffer);
            lines++;
        }
        // A line filling the whole buffer is not a reply line: drop it.
        if (ctxt->control_buffer_index == 0 && ctxt->control_buffer_used == FTP_BUF_SIZE)
            ctxt->control_buffer_index = ctxt->control_buffer_used;

        if (received > NETCAM_FTP_MAX_REPLY_BYTES || lines > NETCAM_FTP_MAX_REPLY_LINES) {
            tavrik_log(LOG_ERR, 0,
                       "ftp server reply longer than %d bytes or %d lines - dropping the "
                       "connection",
                       NETCAM_FTP_MAX_REPLY_BYTES, NETCAM_FTP_MAX_REPLY_LINES);
            close_fd(&ctxt->control_file_desc);
            ctxt->feed_left = 0;
            return -1;
        }

        int len = ftp_get_more(ctxt, deadline);
        if (len == FTP_TIMED_OUT) {
            if (netcam_now_ms() >= deadline)
                tavrik_log(LOG_ERR, 0, "ftp server reply not complete within %d ms", timeout_ms);
            else
                tavrik_log(LOG_ERR, 0, "No reply from the ftp server");
            return FTP_TIMED_OUT;
        }
        if (len <= 0) return -1;
        received += len;
    }
}

// Text of the last reply after its code, up to the end of its line.
const char *answer_text(ftp_context *ctxt) {
    return ctxt->control_buffer + ctxt->control_buffer_answer;
}

int send_command(ftp_context *ctxt, const char *fmt, const char *arg, const char *failmsg) {
    char buf[200];
    snprintf(buf, sizeof(buf), fmt, arg);
    int res = ftp_send(ctxt, buf);
    memset(buf, 0, sizeof(buf));
    if (res < 0) {
        tavrik_log(LOG_ERR, 1, "%s", failmsg);
        return res;
    }
    return 0;
}

} // namespace

int ftp_epsv_port(const char *text, size_t len) {
    // "(<d><d><d><port><d>)": the protocol and address fields stay empty
    // (the data connection goes to the control connection's peer).
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '(') continue;
        size_t k = i + 1;
        if (len - k < 6) return -1;
        char d = text[k];
        if (d < 33 || d > 126 || isdigit(static_cast<unsigned char>(d)) || d == '(' ||
            text[k + 1] != d || text[k + 2] != d)
            continue;
        k += 3;
        long port = 0;
        size_t digits = 0;
        while (k < len && digits < 6 && isdigit(static_cast<unsigned char>(text[k]))) {
            port = port * 10 + (text[k] - '0');
            k++;
            digits++;
        }
        if (digits == 0 || digits > 5 || port < 1 || port > 65535) return -1;
        if (len - k < 2 || text[k] != d || text[k + 1] != ')') return -1;
        return static_cast<int>(port);
    }
    return -1;
}

ftp_context *ftp_new_context() {
    auto *ctxt = static_cast<ftp_context *>(mymalloc(sizeof(ftp_context)));
    memset(ctxt, 0, sizeof(*ctxt));
    ctxt->control_file_desc = -1;
    ctxt->data_file_desc = -1;
    return ctxt;
}

void ftp_free_context(ftp_context *ctxt) {
    if (!ctxt) return;
    free(ctxt->path);
    free(ctxt->user);
    if (ctxt->passwd) {
        memset(ctxt->passwd, 0, strlen(ctxt->passwd));
        free(ctxt->passwd);
    }
    close_fd(&ctxt->data_file_desc);
    close_fd(&ctxt->control_file_desc);
    free(ctxt);
}

int ftp_get_response(ftp_context *ctxt) {
    int res = get_response_within(ctxt, netcam_timing.reply_ms);
    return res == FTP_TIMED_OUT ? -1 : res;
}

int ftp_connect(netcam_context *netcam) {
    ftp_context *ctxt = netcam->ftp;
    if (!ctxt) return -1;
    ctxt->netcam = netcam;
    memset(&ctxt->ftp_address, 0, sizeof(ctxt->ftp_address));
    close_fd(&ctxt->control_file_desc);
    ctxt->control_buffer_index = ctxt->control_buffer_used = ctxt->control_buffer_answer = 0;

    addrinfo *res = nullptr;
    int rc = netcam_resolve(netcam->connect_host, netcam->connect_port ? netcam->connect_port : 21,
                            &res);
    if (rc != 0 || !res) {
        if (res) freeaddrinfo(res);
        tavrik_log(LOG_ERR, 0, "gethostbyname failed in ftp_connect: %s",
                   rc ? gai_strerror(rc) : "no address");
        return -1;
    }

    // Each address in turn: a name may have IPv6 and IPv4 addresses and the
    // server listen on one family only. The last failure is the one told.
    int err = 0;
    bool have_socket = false;
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(ctxt->ftp_address))
            continue;
        int fd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (fd < 0) {
            if (!have_socket) err = errno;
            continue;
        }
        have_socket = true;
        if (connect_timed(ctxt, fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            memcpy(&ctxt->ftp_address, ai->ai_addr, ai->ai_addrlen);
            ctxt->control_file_desc = fd;
            break;
        }
        err = errno;
        close(fd);
        if (err == ECANCELED) break; // stopping: no other address either
    }
    freeaddrinfo(res);
    if (ctxt->control_file_desc < 0) {
        errno = err;
        tavrik_log(LOG_ERR, 1, have_socket ? "Failed to create a connection" : "socket failed");
        return -1;
    }

    if (ftp_get_response(ctxt) != 2) {
        close_fd(&ctxt->control_file_desc);
        return -1;
    }

    if (send_command(ctxt, "USER %s\r\n", ctxt->user ? ctxt->user : "anonymous",
                     "send failed in ftp_send_user") < 0) {
        close_fd(&ctxt->control_file_desc);
        return -1;
    }
    int reply = ftp_get_response(ctxt);
    if (reply == 2) return 0;
    if (reply != 3) {
        close_fd(&ctxt->control_file_desc);
        return -1;
    }
    if (send_command(ctxt, "PASS %s\r\n", ctxt->passwd ? ctxt->passwd : "guestuser@",
                     "send failed in ftp_send_passwd") < 0) {
        close_fd(&ctxt->control_file_desc);
        return -1;
    }
    reply = ftp_get_response(ctxt);
    if (reply == 2) return 0;
    if (reply == 3)
        tavrik_log(LOG_ERR, 0, "FTP server asking for ACCT on anonymous");
    else
        tavrik_log(LOG_ERR, 0, "FTP login refused");
    close_fd(&ctxt->control_file_desc);
    return -1;
}

int ftp_send_type(ftp_context *ctxt, char /*type*/) {
    int res = ftp_send(ctxt, "TYPE I\r\n");
    if (res < 0) {
        tavrik_log(LOG_ERR, 1, "send failed in ftp_get_socket");
        close_fd(&ctxt->data_file_desc);
        return res;
    }
    res = ftp_get_response(ctxt);
    if (res != 2) {
        close_fd(&ctxt->data_file_desc);
        return -res;
    }
    return 0;
}

namespace {

bool over_ipv6(const ftp_context *ctxt) {
    return ctxt->ftp_address.ss_family == AF_INET6;
}

// The data port of a passive mode reply: PASV's "h1,h2,h3,h4,p1,p2" over
// IPv4, EPSV's "(|||port|)" over IPv6 (PASV cannot name an IPv6 address).
// -1 for a reply without one (logged).
int passive_port(ftp_context *ctxt) {
    const char *p = answer_text(ctxt);
    const char *end = ctxt->control_buffer + ctxt->control_buffer_used;
    if (over_ipv6(ctxt)) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        int port = ftp_epsv_port(p, static_cast<size_t>((nl ? nl : end) - p));
        if (port < 0) tavrik_log(LOG_ERR, 0, "Invalid extended passive mode reply from ftp server");
        return port;
    }
    while (*p && *p != '\n' && !isdigit(static_cast<unsigned char>(*p)))
        p++;
    unsigned a[6];
    if (sscanf(p, "%u,%u,%u,%u,%u,%u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6 ||
        a[4] > 255 || a[5] > 255) {
        tavrik_log(LOG_ERR, 0, "Invalid passive mode reply from ftp server");
        return -1;
    }
    return static_cast<int>(a[4] * 256 + a[5]);
}

// Passive data connection (PASV, or EPSV over IPv6): 0 connected, 1 the
// server refused passive mode, -1 failure.
int open_passive(ftp_context *ctxt) {
    if (ftp_send(ctxt, over_ipv6(ctxt) ? "EPSV\r\n" : "PASV\r\n") < 0) {
        tavrik_log(LOG_ERR, 1, "send failed in ftp_get_connection");
        return -1;
    }
    int res = ftp_get_response(ctxt);
    if (res == 5 || res == 4) return 1;
    if (res != 2) return -1;
    int port = passive_port(ctxt);
    if (port < 0) return -1;
    if (ctxt->feed_data) return -1;

    // The data connection goes to the host we are logged in to, whatever
    // address the reply names, so a server cannot point us elsewhere.
    sockaddr_storage data_addr{};
    socklen_t alen = sizeof(data_addr);
    if (getpeername(ctxt->control_file_desc, reinterpret_cast<sockaddr *>(&data_addr), &alen) < 0) {
        tavrik_log(LOG_ERR, 1, "getpeername failed in ftp_get_socket");
        return -1;
    }
    set_port(&data_addr, static_cast<unsigned>(port));

    ctxt->data_file_desc = socket(data_addr.ss_family, SOCK_STREAM, 0);
    if (ctxt->data_file_desc < 0) {
        tavrik_log(LOG_ERR, 1, "socket failed");
        return -1;
    }
    if (connect_timed(ctxt, ctxt->data_file_desc, reinterpret_cast<sockaddr *>(&data_addr),
                      addr_len(data_addr)) < 0) {
        tavrik_log(LOG_ERR, 1, "Failed to create a data connection");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    return 0;
}

// Active mode for servers without passive mode: a listening socket on the
// address of our end of the control connection, announced with PORT (EPRT
// over IPv6).
int open_active(ftp_context *ctxt) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(ctxt->control_file_desc, reinterpret_cast<sockaddr *>(&local), &len) < 0) {
        tavrik_log(LOG_ERR, 1, "getsockname failed in ftp_get_socket");
        return -1;
    }
    ctxt->data_file_desc = socket(local.ss_family, SOCK_STREAM, 0);
    if (ctxt->data_file_desc < 0) {
        tavrik_log(LOG_ERR, 1, "socket failed");
        return -1;
    }
    int on = 1;
    if (setsockopt(ctxt->data_file_desc, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        tavrik_log(LOG_ERR, 1, "setting socket option SO_REUSEADDR");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    set_port(&local, 0);
    if (bind(ctxt->data_file_desc, reinterpret_cast<sockaddr *>(&local), addr_len(local)) < 0) {
        tavrik_log(LOG_ERR, 1, "bind failed");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    len = sizeof(local);
    getsockname(ctxt->data_file_desc, reinterpret_cast<sockaddr *>(&local), &len);
    if (listen(ctxt->data_file_desc, 1) < 0) {
        tavrik_log(LOG_ERR, 1, "listen failed");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    char buf[200];
    if (local.ss_family == AF_INET6) {
        const auto &l6 = reinterpret_cast<const sockaddr_in6 &>(local);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &l6.sin6_addr, text, sizeof(text));
        snprintf(buf, sizeof(buf), "EPRT |2|%s|%u|\r\n", text, ntohs(l6.sin6_port));
    } else {
        const auto &l4 = reinterpret_cast<const sockaddr_in &>(local);
        auto *ad = reinterpret_cast<const unsigned char *>(&l4.sin_addr);
        auto *ap = reinterpret_cast<const unsigned char *>(&l4.sin_port);
        snprintf(buf, sizeof(buf), "PORT %d,%d,%d,%d,%d,%d\r\n", ad[0], ad[1], ad[2], ad[3], ap[0],
                 ap[1]);
    }
    if (ftp_send(ctxt, buf) < 0) {
        tavrik_log(LOG_ERR, 1, "send failed in ftp_get_connection");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    if (ftp_get_response(ctxt) != 2) {
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    return 0;
}

// The server's data connection to our listening socket; only the server we
// are logged in to may deliver the picture.
int accept_active(ftp_context *ctxt) {
    if (netcam_wait_fd(ctxt->netcam, ctxt->data_file_desc, POLLIN,
                       netcam_deadline(ctxt->netcam, netcam_timing.connect_ms)) <= 0) {
        tavrik_log(LOG_ERR, 0, "accept in ftp_get_socket: no connection from the server");
        close_fd(&ctxt->data_file_desc);
        return -1;
    }
    sockaddr_storage peer{}, server{};
    socklen_t plen = sizeof(peer), slen = sizeof(server);
    int fd = accept(ctxt->data_file_desc, reinterpret_cast<sockaddr *>(&peer), &plen);
    close_fd(&ctxt->data_file_desc);
    if (fd < 0) {
        tavrik_log(LOG_ERR, 1, "accept in ftp_get_socket");
        return -1;
    }
    if (getpeername(ctxt->control_file_desc, reinterpret_cast<sockaddr *>(&server), &slen) < 0 ||
        !same_host(peer, server)) {
        tavrik_log(LOG_ERR, 0, "ftp data connection from an unexpected address refused");
        close(fd);
        return -1;
    }
    ctxt->data_file_desc = fd;
    return 0;
}

} // namespace

int ftp_get_socket(ftp_context *ctxt) {
    if (!ctxt || !ctxt->path) return -1;
    close_fd(&ctxt->data_file_desc);

    // Passive mode first: we connect to the server, so no port of ours is
    // left open and no firewall has to let the server in.
    int res = open_passive(ctxt);
    ctxt->passive = res == 0;
    if (res == 1 && !ctxt->feed_data) res = open_active(ctxt);
    if (res != 0) return -1;

    char buf[200];
    snprintf(buf, sizeof(buf), "RETR %s\r\n", ctxt->path);
    res = ftp_send(ctxt, buf);
    if (res < 0) {
        tavrik_log(LOG_ERR, 1, "send failed in ftp_get_socket");
        close_fd(&ctxt->data_file_desc);
        return res;
    }
    res = ftp_get_response(ctxt);
    if (res != 1) {
        tavrik_log(LOG_ERR, 0, "ftp server refused to send %s", ctxt->path);
        close_fd(&ctxt->data_file_desc);
        return res > 0 ? -res : -1;
    }
    if (!ctxt->passive && accept_active(ctxt) < 0) return -1;
    return ctxt->data_file_desc;
}

int ftp_close_connection(ftp_context *ctxt) {
    if (!ctxt || ctxt->control_file_desc < 0) return -1;
    close_fd(&ctxt->data_file_desc);

    // The transfer reply may already be buffered: fast servers send the
    // "150" and the "226" in one segment. Waiting for the socket to become
    // readable first would wait for a reply that has long arrived.
    int res = get_response_within(ctxt, netcam_timing.ftp_close_ms);
    if (res == 2) return 0;
    close_fd(&ctxt->control_file_desc);
    return res == FTP_TIMED_OUT ? 0 : -1;
}

namespace {

// Ends a download cut short: the server is mid-transfer, so its next reply
// is not the one we would wait for. Both connections go; the caller logs in
// again.
void ftp_abort_transfer(ftp_context *ctxt) {
    close_fd(&ctxt->data_file_desc);
    close_fd(&ctxt->control_file_desc);
}

} // namespace

int ftp_read(ftp_context *ctxt, void *dest, int len) {
    if (!ctxt || !dest) return -1;
    if (ctxt->data_file_desc < 0 || len <= 0) return 0;

    long long deadline = netcam_deadline(ctxt->netcam, netcam_timing.recv_ms);
    bool whole = ctxt->data_deadline && ctxt->data_deadline < deadline;
    if (whole) deadline = ctxt->data_deadline;
    ssize_t got;
    for (;;) {
        int rc = netcam_wait_fd(ctxt->netcam, ctxt->data_file_desc, POLLIN, deadline);
        if (rc <= 0) {
            if (rc == 0 && whole)
                tavrik_log(LOG_ERR, 0, "ftp picture not complete within %d ms - transfer dropped",
                           netcam_timing.picture_ms);
            else if (rc == 0)
                tavrik_log(LOG_ERR, 0, "Timeout reading from the ftp data connection");
            else if (rc == -1)
                tavrik_log(LOG_ERR, 1, "recv failed in ftp_read");
            ftp_abort_transfer(ctxt);
            return -1;
        }
        got = recv(ctxt->data_file_desc, dest, static_cast<size_t>(len), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;
    }
    if (got < 0) {
        tavrik_log(LOG_ERR, 1, "recv failed in ftp_read");
        ftp_abort_transfer(ctxt);
        return -1;
    }
    if (got == 0) ftp_close_connection(ctxt);
    return static_cast<int>(got);
}

int ftp_close(ftp_context *ctxt) {
    if (!ctxt) return -1;
    close_fd(&ctxt->data_file_desc);
    if (ctxt->control_file_desc >= 0) {
        if (ftp_send(ctxt, "QUIT\r\n") < 0) tavrik_log(LOG_ERR, 1, "send failed in ftp_quit");
        close_fd(&ctxt->control_file_desc);
    }
    ftp_free_context(ctxt);
    return 0;
}
