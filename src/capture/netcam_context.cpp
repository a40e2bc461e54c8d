/*
 * Holds the client's default waits and the primitives its receiving code shares: a monotonic
 * clock, stop checks, deadline-bound waits and sleeps, chunk removal, receives and the hand-over
 * of a finished picture. Every wait is cut at the start deadline and looks at the stop flags at
 * least every 100 ms. netcam_recv reads from a test feed or the socket and strips chunk framing
 * when the body is chunked. netcam_image_read_complete then swaps the receiving and latest buffers
 * under the mutex and signals pic_ready.
 */
#include "capture/netcam_context.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/log.hpp"
#include "base/runtime.hpp"

netcam_timeouts netcam_timing = {
    .recv_ms = 5000,
    .connect_ms = 10000,
    .reconnect_ms = 5000,
    .cleanup_ms = 8000,
    .file_poll_ms = 500,
    .file_polls = 11,
    .ftp_close_ms = 15000,
    .new_picture_ms = 500,
    .reply_ms = 10000,
    .picture_ms = 10000,
    // Under the camera thread's watchdog (30 s), with room for the wait for
    // the reference picture that follows the start.
    .start_ms = 15000,
};

namespace {
// Longest single sleep of a wait: how late a stop may be noticed.
constexpr int STOP_CHECK_MS = 100;
} // namespace

int (*netcam_getaddrinfo)(const char *, const char *, const addrinfo *, addrinfo **) = getaddrinfo;

// getaddrinfo takes an IPv6 address without brackets, so "[::1]" becomes "::1"; "[]" is too short
// and passes unchanged. AI_NUMERICSERV because the service is always a decimal port.
int netcam_resolve(const char *host, int port, addrinfo **res) {
    std::string name = host ? host : "";
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    *res = nullptr;
    return netcam_getaddrinfo(name.c_str(), service, &hints, res);
}

// Monotonic, so a change of the wall clock never moves a deadline.
long long netcam_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool netcam_stopping(const netcam_context *netcam) {
    // The process-wide flag: while a camera thread is still inside
    // netcam_start nobody has the client to set its own flag yet.
    if (::finish) return true;
    return netcam && netcam->finish;
}

// Example: now 1000, ms 5000, start_deadline 3000 gives 3000; a start_deadline of 0 means none.
long long netcam_deadline(const netcam_context *netcam, int ms) {
    long long d = netcam_now_ms() + ms;
    if (netcam && netcam->start_deadline && netcam->start_deadline < d) d = netcam->start_deadline;
    return d;
}

// Any revents, error or hang-up included, counts as ready (1); the following recv reports the
// failure. EINTR polls again with the time left worked out anew.
int netcam_wait_fd(const netcam_context *netcam, int fd, short events, long long deadline) {
    for (;;) {
        if (netcam_stopping(netcam)) return -2;
        long long left = deadline - netcam_now_ms();
        if (left <= 0) return 0;
        pollfd pfd{fd, events, 0};
        int rc = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, STOP_CHECK_MS)));
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return -1;
    }
}

// An interrupted nanosleep goes on with the remainder it returned; true also when the start
// deadline cut the nap short.
bool netcam_nap(const netcam_context *netcam, int ms) {
    long long end = netcam_deadline(netcam, ms);
    for (;;) {
        if (netcam_stopping(netcam)) return false;
        long long left = end - netcam_now_ms();
        if (left <= 0) return true;
        int slice = static_cast<int>(std::min<long long>(left, STOP_CHECK_MS));
        timespec ts{0, slice * 1000000L};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
}

namespace {
// The parser state lives in the client, so a size line or chunk split across two receives is
// carried on by the next call.
enum { CH_SIZE, CH_EXT, CH_DATA, CH_CRLF, CH_END };
}

// out never passes i, so the body moves toward the front of the same buffer. Example:
// "5\r\nhello\r\n0\r\n\r\n" yields "hello", returns 5 and leaves CH_END.
ssize_t netcam_dechunk(netcam_context *netcam, char *buf, size_t n) {
    size_t out = 0;
    size_t i = 0;
    while (i < n) {
        char c = buf[i];
        switch (netcam->chunk_state) {
        case CH_SIZE:
        case CH_EXT:
            if (c == '\n') {
                // A size line of 0 ends the body; its trailers are dropped.
                netcam->chunk_state = netcam->chunk_left ? CH_DATA : CH_END;
            } else if (netcam->chunk_state == CH_EXT || c == '\r' || c == ' ' || c == '\t') {
                // extensions and white space are ignored
            } else if (c == ';') {
                netcam->chunk_state = CH_EXT;
            } else if (isxdigit(static_cast<unsigned char>(c))) {
                int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
                netcam->chunk_left = netcam->chunk_left * 16 + v;
                // Checked after every digit, so chunk_left is refused long before a long run of
                // hex digits could overflow it.
                if (netcam->chunk_left > NETCAM_MAX_PICTURE) {
                    tavrik_log(LOG_ERR, 0, "Chunk of more than %d bytes from camera",
                               NETCAM_MAX_PICTURE);
                    return -1;
                }
            } else {
                tavrik_log(LOG_ERR, 0, "Broken chunk framing from camera");
                return -1;
            }
            i++;
            break;
        case CH_DATA: {
            // A chunk may span receives: only what this buffer holds is taken, the rest on the
            // next call.
            size_t k = std::min(static_cast<size_t>(netcam->chunk_left), n - i);
            memmove(buf + out, buf + i, k);
            out += k;
            i += k;
            netcam->chunk_left -= static_cast<long>(k);
            if (!netcam->chunk_left) netcam->chunk_state = CH_CRLF;
            break;
        }
        case CH_CRLF:
            if (c == '\n') {
                netcam->chunk_state = CH_SIZE;
                netcam->chunk_left = 0;
            } else if (c != '\r') {
                tavrik_log(LOG_ERR, 0, "Broken chunk framing from camera");
                return -1;
            }
            i++;
            break;
        default:
            // Past the last chunk: trailers, dropped.
            i = n;
            break;
        }
    }
    return static_cast<ssize_t>(out);
}

namespace {
ssize_t recv_raw(netcam_context *netcam, void *buffptr, size_t buffsize);
}

// A receive holding only framing dechunks to 0 bytes; reading again keeps callers from taking that
// 0 for a closed connection. After the last chunk, 0 stands for the end of the body.
ssize_t netcam_recv(netcam_context *netcam, void *buffptr, size_t buffsize) {
    if (!netcam->chunked) return recv_raw(netcam, buffptr, buffsize);
    for (;;) {
        if (netcam->chunk_state == CH_END) return 0;
        ssize_t n = recv_raw(netcam, buffptr, buffsize);
        if (n <= 0) return n;
        ssize_t body = netcam_dechunk(netcam, static_cast<char *>(buffptr), static_cast<size_t>(n));
        if (body != 0) return body;
    }
}

namespace {

// A test feed is used before the socket; once empty it returns 0, like a closed peer. The wait is
// the client's receive timeout, cut at the start deadline and at io_deadline.
ssize_t recv_raw(netcam_context *netcam, void *buffptr, size_t buffsize) {
    if (netcam->feed_data) {
        size_t n = std::min(buffsize, netcam->feed_left);
        memcpy(buffptr, netcam->feed_data, n);
        netcam->feed_data += n;
        netcam->feed_left -= n;
        return static_cast<ssize_t>(n);
    }
    if (netcam->sock < 0) return -1;
    int ms = static_cast<int>(netcam->timeout.tv_sec * 1000 + netcam->timeout.tv_usec / 1000);
    long long deadline = netcam_deadline(netcam, ms);
    if (netcam->io_deadline && netcam->io_deadline < deadline) deadline = netcam->io_deadline;
    for (;;) {
        if (netcam_wait_fd(netcam, netcam->sock, POLLIN, deadline) <= 0) return -1;
        ssize_t n = recv(netcam->sock, buffptr, buffsize, 0);
        // The socket is non-blocking: a readiness that came to nothing means
        // waiting again, not a busy retry.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n;
    }
}

} // namespace

void netcam_image_read_complete(netcam_context *netcam) {
    timeval curtime;
    netcam_buff_ptr xchg;

    if (gettimeofday(&curtime, nullptr) < 0)
        tavrik_log(LOG_ERR, 1, "gettimeofday in netcam_read_jpeg");
    netcam->receiving->image_time = curtime;

    // Frame time is a running average giving each new interval one tenth: 100000 us before and a
    // 200000 us gap give 110000. The first picture only sets last_image.
    if (netcam->last_image.tv_sec) {
        long long delta = (curtime.tv_sec - netcam->last_image.tv_sec) * 1000000LL +
                          (curtime.tv_usec - netcam->last_image.tv_usec);
        netcam->av_frame_time =
            static_cast<float>((9.0 * netcam->av_frame_time + static_cast<double>(delta)) / 10.0);
        if (debug_level > 5)
            tavrik_log(-1, 0, "Calculated frame time %f",
                       static_cast<double>(netcam->av_frame_time));
    }
    netcam->last_image = curtime;

    // The filled buffer becomes latest and the old latest is reused for the next receive; imgcnt
    // lets the camera thread tell a new picture from one it already took.
    pthread_mutex_lock(&netcam->mutex);
    netcam->imgcnt++;
    xchg = netcam->latest;
    netcam->latest = netcam->receiving;
    netcam->receiving = xchg;
    pthread_cond_signal(&netcam->pic_ready);
    pthread_mutex_unlock(&netcam->mutex);
}
