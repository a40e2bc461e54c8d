#include "output/webcam.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "output/picture.hpp"

namespace {

constexpr char http_header[] = "HTTP/1.0 200 OK\r\n"
                               "Server: Tavrik/" TAVRIK_VERSION "\r\n"
                               "Connection: close\r\n"
                               "Max-Age: 0\r\n"
                               "Expires: 0\r\n"
                               "Cache-Control: no-cache, private\r\n"
                               "Pragma: no-cache\r\n"
                               "Content-Type: multipart/x-mixed-replace; "
                               "boundary=--BoundaryString\r\n"
                               "\r\n";
static_assert(sizeof(http_header) - 1 == WEBCAM_HTTP_HEADER_SIZE);

// The fixed start of every part; the length is written over the last 13 of
// the 16 blanks once the JPEG is known.
constexpr char part_header[] = "--BoundaryString\r\n"
                               "Content-type: image/jpeg\r\n"
                               "Content-Length:"
                               "                ";
static_assert(sizeof(part_header) - 1 == WEBCAM_PART_HEADER_SIZE);
constexpr size_t part_length_field = 13; // "%9ld\r\n\r\n"
constexpr size_t part_trailer_size = 2;  // "\r\n" after the JPEG

unsigned long now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000000UL +
           static_cast<unsigned long>(ts.tv_nsec) / 1000UL;
}

int http_acceptsock(int sl) {
    int sc = accept4(sl, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sc < 0) tavrik_log(LOG_ERR, 1, "accept()");
    return sc;
}

// A socket closed with unread input answers with a reset, which throws away
// what is still queued for the client (the last frame before the limit, say).
// The client's request is never read, so discard it first.
void webcam_close_socket(int sc) {
    char junk[4096];
    for (int i = 0; i < 16; i++) {
        ssize_t n = recv(sc, junk, sizeof(junk), MSG_DONTWAIT);
        if (n <= 0) break;
    }
    close(sc);
}

webcam_buffer *webcam_tmpbuffer(size_t size) {
    auto *b = static_cast<webcam_buffer *>(mymalloc(sizeof(webcam_buffer)));
    b->ptr = static_cast<unsigned char *>(mymalloc(size));
    b->ref = 0;
    b->size = 0;
    return b;
}

void webcam_buffer_release(webcam_buffer *b) {
    free(b->ptr);
    free(b);
}

// Drops one client's hold on its pending buffer.
void webcam_buffer_unref(webcam *client) {
    webcam_buffer *b = client->tmpbuffer;
    if (!b) return;
    if (--b->ref <= 0) webcam_buffer_release(b);
    client->tmpbuffer = nullptr;
}

void webcam_add_client(webcam *list, int sc) {
    auto *client = static_cast<webcam *>(mymalloc(sizeof(webcam)));
    memset(client, 0, sizeof(*client));
    client->socket = sc;

    // The response header is this client's alone.
    client->tmpbuffer = webcam_tmpbuffer(WEBCAM_HTTP_HEADER_SIZE);
    memcpy(client->tmpbuffer->ptr, http_header, WEBCAM_HTTP_HEADER_SIZE);
    client->tmpbuffer->size = WEBCAM_HTTP_HEADER_SIZE;
    client->tmpbuffer->ref = 1;

    client->prev = list;
    client->next = list->next;
    if (client->next) client->next->prev = client;
    list->next = client;
}

void webcam_remove_client(webcam *client, int *stream_count) {
    webcam_buffer_unref(client);
    webcam_close_socket(client->socket);
    client->prev->next = client->next;
    if (client->next) client->next->prev = client->prev;
    free(client);
    (*stream_count)--;
}

// Microseconds between two frames to one client. A rate below 1 has no
// sensible reading as "frames per second", so it counts as 1.
unsigned long webcam_interval(int maxrate) {
    return 1000000UL / static_cast<unsigned long>(maxrate < 1 ? 1 : maxrate);
}

bool webcam_client_due(const webcam *client, unsigned long now, unsigned long interval) {
    return client->tmpbuffer == nullptr && (client->last == 0 || now - client->last >= interval);
}

// The slot of the frame a client is given now: the one after its last,
// unless that lies more than half an interval back (the client was busy, or
// no frame came); then the schedule starts again half an interval back.
unsigned long webcam_next_slot(const webcam *client, unsigned long now, unsigned long interval) {
    unsigned long late_limit = now > interval / 2 ? now - interval / 2 : 1;
    if (client->last == 0) return late_limit;
    unsigned long slot = client->last + interval;
    return slot > late_limit ? slot : late_limit;
}

// Is any client ready for a frame now? Only then is the frame encoded.
bool webcam_check_write(const webcam *list, unsigned long now, unsigned long interval) {
    for (const webcam *client = list->next; client; client = client->next)
        if (webcam_client_due(client, now, interval)) return true;
    return false;
}

void webcam_add_write(webcam *list, webcam_buffer *buffer, unsigned long now,
                      unsigned long interval) {
    for (webcam *client = list->next; client; client = client->next) {
        if (!webcam_client_due(client, now, interval)) continue;
        client->last = webcam_next_slot(client, now, interval);
        client->tmpbuffer = buffer;
        client->filepos = 0;
        buffer->ref++;
    }
    if (buffer->ref <= 0) webcam_buffer_release(buffer);
}

// Has data waited for the client for WEBCAM_STALL_SECONDS without any of it
// being taken? Taken means acknowledged by the client's side, so a client
// that has stopped reading is found however much the socket buffers hold,
// while a slow reader keeps moving. The clock runs from the last byte taken
// or the moment data began to wait, so a camera pass that took long is not
// held against a client that read meanwhile.
bool webcam_stalled(webcam *client, unsigned long now) {
    int queued = 0; // in the socket, not yet acknowledged
    if (ioctl(client->socket, SIOCOUTQ, &queued) < 0 || queued < 0) queued = 0;
    unsigned long long taken = client->sent - static_cast<unsigned long long>(queued);
    if (queued == 0 && !client->tmpbuffer) {
        client->taken = taken;
        client->stalled = 0;
        return false;
    }
    if (client->stalled == 0 || taken != client->taken) {
        client->taken = taken;
        client->stalled = now ? now : 1;
        return false;
    }
    return now - client->stalled >= static_cast<unsigned long>(WEBCAM_STALL_SECONDS) * 1000000UL;
}

// Sends what the sockets take without waiting, for as long as data moves.
// With a limit above 0 a client is closed once it has had that many frames
// (the HTTP header counts as one buffer, hence nr > limit).
void webcam_flush(webcam *list, int *stream_count, int limit) {
    bool written;
    do {
        written = false;
        webcam *client = list->next;
        while (client) {
            webcam *next = client->next;
            bool failed = false;
            webcam_buffer *b = client->tmpbuffer;
            if (b) {
                if (client->filepos < b->size) {
                    ssize_t n = send(client->socket, b->ptr + client->filepos,
                                     b->size - client->filepos, MSG_NOSIGNAL);
                    if (n > 0) {
                        client->filepos += n;
                        client->sent += static_cast<unsigned long long>(n);
                        written = true;
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        failed = true;
                    }
                }
                if (failed || client->filepos >= b->size) {
                    webcam_buffer_unref(client);
                    client->nr++;
                }
            }
            if (failed || (limit > 0 && !client->tmpbuffer && client->nr > limit))
                webcam_remove_client(client, stream_count);
            client = next;
        }
    } while (written);
}

// Closes the clients that have stopped taking their data.
void webcam_drop_stalled(webcam *list, int *stream_count, unsigned long now) {
    webcam *client = list->next;
    while (client) {
        webcam *next = client->next;
        if (webcam_stalled(client, now)) {
            tavrik_log(LOG_INFO, 0, "Closing stream client that has taken no data for %d seconds",
                       WEBCAM_STALL_SECONDS);
            // Reset rather than close: the kernel would otherwise keep the
            // queued data for a reader that is gone.
            struct linger abort_now = {1, 0};
            setsockopt(client->socket, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
            webcam_remove_client(client, stream_count);
        }
        client = next;
    }
}

// One part: header with the length, the JPEG (of at most the raw frame's
// size), the trailer. NULL when the frame could not be encoded.
webcam_buffer *webcam_make_part(const frame &image, int quality) {
    const size_t raw = image.size();
    if (raw == 0 || raw > 999999999) return nullptr;
    size_t cap = WEBCAM_PART_HEADER_SIZE + raw + part_trailer_size;
    webcam_buffer *b = webcam_tmpbuffer(cap);
    memcpy(b->ptr, part_header, WEBCAM_PART_HEADER_SIZE);

    int jpeg =
        put_picture_memory(b->ptr + WEBCAM_PART_HEADER_SIZE, static_cast<int>(raw), image, quality);
    if (jpeg <= 0 || jpeg > 999999999) {
        webcam_buffer_release(b);
        return nullptr;
    }
    size_t len = static_cast<size_t>(jpeg);

    char field[part_length_field + 1];
    snprintf(field, sizeof(field), "%9ld\r\n\r\n", static_cast<long>(len));
    memcpy(b->ptr + WEBCAM_PART_HEADER_SIZE - part_length_field, field, part_length_field);

    size_t total = WEBCAM_PART_HEADER_SIZE + len + part_trailer_size;
    memcpy(b->ptr + WEBCAM_PART_HEADER_SIZE + len, "\r\n", part_trailer_size);
    b->size = static_cast<long>(total);
    return b;
}

} // namespace

int http_bindsock(int port, int local) {
    int sl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sl < 0) {
        tavrik_log(LOG_ERR, 1, "socket()");
        return -1;
    }

    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(local ? INADDR_LOOPBACK : INADDR_ANY);

    int optval = 1;
    setsockopt(sl, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof(optval));

    if (bind(sl, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
        tavrik_log(LOG_ERR, 1, "bind()");
        close(sl);
        return -1;
    }
    if (listen(sl, WEBCAM_MAX_CLIENTS) < 0) {
        tavrik_log(LOG_ERR, 1, "listen()");
        close(sl);
        return -1;
    }
    // A connection that vanishes between poll and accept must not stall the
    // camera thread in accept.
    fcntl(sl, F_SETFL, fcntl(sl, F_GETFL, 0) | O_NONBLOCK);
    return sl;
}

int webcam_init(webcam_server *server, const config &conf) {
    server->webcam.socket = http_bindsock(conf.webcam_port, conf.webcam_localhost);
    server->webcam.next = nullptr;
    server->webcam.prev = nullptr;
    return server->webcam.socket;
}

void webcam_put(webcam_server *server, const config &conf, const frame &image) {
    webcam *list = &server->webcam;
    if (list->socket < 0) return;

    if (server->stream_count < WEBCAM_MAX_CLIENTS) {
        struct pollfd pfd = {list->socket, POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
            int sc = http_acceptsock(list->socket);
            if (sc >= 0) {
                webcam_add_client(list, sc);
                server->stream_count++;
            }
        }
    }

    const int limit = conf.webcam_limit;
    webcam_flush(list, &server->stream_count, limit);

    const unsigned long now = now_usec();
    const unsigned long interval = webcam_interval(conf.webcam_maxrate);
    if (image.data && webcam_check_write(list, now, interval)) {
        webcam_buffer *part = webcam_make_part(image, conf.webcam_quality);
        if (part) webcam_add_write(list, part, now, interval);
    }

    webcam_flush(list, &server->stream_count, limit);
    webcam_drop_stalled(list, &server->stream_count, now);
}

void webcam_stop(webcam_server *server, const config &conf) {
    webcam *list = &server->webcam;

    if (conf.setup_mode) tavrik_log(-1, 0, "Closing webcam listen socket");
    if (list->socket >= 0) close(list->socket);
    list->socket = -1;

    if (conf.setup_mode) tavrik_log(LOG_INFO, 0, "Closing active webcam sockets");
    webcam *client = list->next;
    while (client) {
        webcam *next = client->next;
        webcam_buffer_unref(client);
        webcam_close_socket(client->socket);
        free(client);
        client = next;
    }
    list->next = nullptr;
    server->stream_count = 0;
}
