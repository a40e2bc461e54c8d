#pragma once
// Network cameras (HTTP, FTP and file sources): what the capture front-end
// calls, and the client record shared by the receiving thread, the HTTP and
// FTP protocol code and the JPEG decoder.

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>

#include <jpeglib.h>

struct context;
struct netcam_context;

// Creates and starts the client of camera cnt; 0 on success, -1 on failure.
int netcam_start(context *cnt);
// Newest picture as planar YUV 4:2:0 into image (imgs.size bytes).
// 0 delivered; -2 no client; 6 no (new) picture yet; 10 undecodable or resized.
int netcam_next(context *cnt, unsigned char *image);
// Stops the receiving thread and frees the client. init_retry_flag is 1 after
// a failed netcam_start (no receiving thread exists yet).
void netcam_cleanup(netcam_context *netcam, int init_retry_flag);

// A picture no real camera reaches; anything larger is refused so a broken
// or hostile peer cannot make us grow without bound.
constexpr int NETCAM_MAX_PICTURE = 32 * 1024 * 1024;
// Largest accepted picture side, in pixels.
constexpr int NETCAM_MAX_SIDE = 8192;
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
    int ftp_close_ms;   // wait for the transfer reply after a download
    int new_picture_ms; // how long the camera thread waits for a new picture
};
extern netcam_timeouts netcam_timing;

struct netcam_image_buff {
    char *ptr;
    int content_length;
    size_t size;
    size_t used;
    struct timeval image_time;
};
using netcam_buff = netcam_image_buff;
using netcam_buff_ptr = netcam_buff *;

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
    unsigned char streaming;
    unsigned char content_length;
};

struct rbuf;
struct ftp_context;

struct netcam_context {
    context *cnt;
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
    struct jpeg_error_mgr jerr;
    jmp_buf setjmp_buffer;
    int jpeg_error;

    // Not on the wire: the camera's rotation, copied at start so the decoder
    // never reads the camera context from another thread.
    int rotate_degrees;
    // The camera's number and setup mode, for the receiving thread's log.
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
};

// Removes chunk framing from the n bytes at buf in place; the bytes of body
// left, or -1 when the framing is broken.
ssize_t netcam_dechunk(netcam_context *netcam, char *buf, size_t n);

// Parts of a URL.
void netcam_url_parse(url_t *parse_url, const char *text_url);
void netcam_url_free(url_t *parse_url);
// Copy of url with the password of a user:password@ part replaced by "*****"
// (for logging). Caller frees.
char *netcam_mask_url(const char *url);

// Grows buff by one 4096-byte step when fewer than numbytes bytes are free.
void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes);
// Waits up to the receive timeout, then one recv; -1 on timeout or error.
ssize_t netcam_recv(netcam_context *netcam, void *buffptr, size_t buffsize);
// End of every picture reader that succeeded: timestamp and swap under mutex.
void netcam_image_read_complete(netcam_context *netcam);

file_context *file_new_context();
void file_free_context(file_context *ctxt);
int netcam_read_file_jpeg(netcam_context *netcam);
int netcam_read_ftp_jpeg(netcam_context *netcam);

// Allocates a zeroed client with its three buffers, mutex and conditions
// (what netcam_start and the parser entry points need).
netcam_context *netcam_new_context();
// Frees a client made by netcam_new_context whose receiving thread is not
// running.
void netcam_free_context(netcam_context *netcam);
