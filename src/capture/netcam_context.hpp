#pragma once
// The client record of one network camera, shared by its receiving thread,
// the HTTP and FTP protocol code and the picture decoding, with the limits
// and waits they all keep and the receive and hand-over steps they share.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <sys/types.h>

#include "capture/http_digest.hpp"
#include "capture/jpeg_decode.hpp"
#include "capture/netcam_buff.hpp"

struct addrinfo;
struct vid_capture;

// Results of netcam_next and of the picture decoding behind it, in the
// capture convention: 0 a picture, negative unusable, positive no good
// picture this time.
enum : int {
    NETCAM_PICTURE = 0,
    // No client: there is nothing to take pictures from.
    NETCAM_NO_CLIENT = -2,
    // libjpeg warned while reading the picture's header (the tolerant check
    // is off): the picture was not decoded.
    NETCAM_HEADER_WARNING = JPEG_HEADER_WARNING,
    // No picture yet, or no new one arrived within the wait.
    NETCAM_NO_NEW_PICTURE = 6,
    // The picture cannot be decoded or has another size than the first one.
    NETCAM_BAD_PICTURE = JPEG_UNDECODABLE,
};

// A picture no real camera reaches; anything larger is refused so a broken
// or hostile peer cannot make us grow without bound.
constexpr int NETCAM_MAX_PICTURE = 32 * 1024 * 1024;
// Largest accepted picture side, in pixels.
constexpr int NETCAM_MAX_SIDE = JPEG_DECODE_MAX_SIDE;
// Bounds on one HTTP response header: total bytes and single line length.
constexpr int NETCAM_MAX_HEADER_BYTES = 64 * 1024;
constexpr int NETCAM_MAX_HEADER_LINE = 8192;

// Waits of the client, in milliseconds. Tests shorten them.
struct netcam_timeouts {
    int recv_ms;        // one receive from the camera
    int connect_ms;     // TCP connect
    int reconnect_ms;   // pause before trying a lost camera again
    int cleanup_ms;     // how long clean-up waits for the receiving thread
    int file_poll_ms;   // pause between looks at a file source
    int file_polls;     // looks at an unchanged file before giving up
    int ftp_close_ms;   // the whole transfer reply after a download
    int new_picture_ms; // how long the camera thread waits for a new picture
    // A peer that sends a byte now and then never trips recv_ms: these bound
    // the whole of one exchange.
    int reply_ms;   // an HTTP response or part header, an FTP reply
    int picture_ms; // one picture (HTTP body or stream part, FTP download)
    int start_ms;   // all of netcam_start, first picture included
};
extern netcam_timeouts netcam_timing;

// Bounds on one FTP reply (a greeting that never ends, say).
constexpr int NETCAM_FTP_MAX_REPLY_BYTES = 16 * 1024;
constexpr int NETCAM_FTP_MAX_REPLY_LINES = 100;

struct url_t {
    char *service;
    char *userpass;
    char *host;
    int port;
    char *path;
};

struct file_context {
    char *path;
    int control_file_desc;
    time_t last_st_mtime;
};
using tfile_context = file_context;

struct netcam_caps {
    // Written by the receiving thread at every header exchange, read by the
    // camera thread when it asks for a picture.
    std::atomic<unsigned char> streaming;
    unsigned char content_length;
};

struct rbuf;
struct ftp_context;

struct netcam_context {
    // The capture record that owns this client (its netcam member points
    // back here); only the camera thread follows it.
    vid_capture *cap;
    std::atomic<int> finish;
    int threadnr;
    pthread_t thread_id;
    pthread_mutex_t mutex;
    pthread_cond_t exiting;
    pthread_cond_t cap_cond;
    pthread_cond_t pic_ready;
    int start_capture;
    char *connect_host;
    int connect_port;
    int connect_http_10;
    int connect_http_11;
    int connect_keepalive;
    int keepalive_thisconn;
    int keepalive_timeup;
    char *connect_request;
    int sock;
    struct timeval timeout;
    rbuf *response;
    ftp_context *ftp;
    file_context *file;
    int (*get_image)(netcam_context *netcam);
    netcam_caps caps;
    char *boundary;
    size_t boundary_length;
    netcam_buff_ptr latest;
    netcam_buff_ptr receiving;
    netcam_buff_ptr jpegbuf;
    int imgcnt;
    int imgcnt_last;
    int error_count;
    unsigned int width;
    unsigned int height;
    int JFIF_marker;
    unsigned int netcam_tolerant_check;
    struct timeval last_image;
    float av_frame_time;

    // Not on the wire: the camera's number and setup mode, for the receiving
    // thread's log.
    int cam_threadnr;
    int setup_mode;
    // The receiving thread exists (thread_id is valid).
    int handler_running;
    // Clean-up gave up waiting for the receiving thread: the thread frees
    // the client itself when it finally ends.
    int abandoned;
    // Bytes to parse instead of the socket (parsers run on a buffer).
    const unsigned char *feed_data;
    size_t feed_left;
    // The response body arrives in chunks (Transfer-Encoding: chunked, as
    // ffmpeg and some HTTP/1.1 cameras send it): receives strip the framing.
    int chunked;
    int chunk_state;
    long chunk_left;
    // Monotonic milliseconds (netcam_now_ms) by which the current exchange
    // (header, picture) must be done, 0 for none; and, while netcam_start
    // runs, by which the whole start must be done. Every wait ends at the
    // earlier of the two.
    long long io_deadline;
    long long start_deadline;
    // Login. The user and password (from netcam_userpass or the URL) stay
    // for Digest answers, which are computed for every request; the request
    // target is the URI they name. Once the camera asked for Digest, requests
    // carry a Digest answer and no Basic credentials any more.
    std::string auth_user;
    std::string auth_password;
    std::string request_target;
    http_digest_state digest;
    int digest_on;
};

// Resolves a camera's host (a name, an IPv4 address or an IPv6 one in
// brackets) and port for a TCP connection, IPv6 and IPv4 addresses alike:
// getaddrinfo's result; on 0, *res holds the addresses to try in turn
// (freed with freeaddrinfo).
int netcam_resolve(const char *host, int port, addrinfo **res);
// The resolver netcam_resolve uses (getaddrinfo). Tests put one of their own
// here to give a name addresses of both families.
extern int (*netcam_getaddrinfo)(const char *node, const char *service, const addrinfo *hints,
                                 addrinfo **res);

// Monotonic clock in milliseconds.
long long netcam_now_ms();
// True when the client (may be NULL) or the whole process is stopping:
// every wait of a client gives up then.
bool netcam_stopping(const netcam_context *netcam);
// now + ms, but never after the start deadline while the client starts.
long long netcam_deadline(const netcam_context *netcam, int ms);
// Waits until fd has one of events, in short steps so that a stop is
// noticed. 1 ready, 0 the deadline (monotonic ms) passed, -1 error, -2 the
// client or process is stopping.
int netcam_wait_fd(const netcam_context *netcam, int fd, short events, long long deadline);
// Sleeps ms (cut at the start deadline); false when stopping.
bool netcam_nap(const netcam_context *netcam, int ms);

// Removes chunk framing from the n bytes at buf in place; the bytes of body
// left, or -1 when the framing is broken.
ssize_t netcam_dechunk(netcam_context *netcam, char *buf, size_t n);
// Waits up to the receive timeout (and never past io_deadline), then one
// recv; -1 on timeout, error or stop.
ssize_t netcam_recv(netcam_context *netcam, void *buffptr, size_t buffsize);
// End of every picture reader that succeeded: timestamp and swap under mutex.
void netcam_image_read_complete(netcam_context *netcam);
