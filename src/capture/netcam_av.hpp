#pragma once
// Network cameras read through FFmpeg's libraries: RTSP and RTSPS (H.264,
// H.265, MJPEG and whatever else libavcodec decodes) and HTTPS (a multipart
// JPEG stream or single pictures). The design's own client keeps http://,
// ftp:// and file://.
//
// One receiving thread per camera reads and decodes (libavcodec's frame
// threads, or VA-API), and keeps only the newest picture; the camera thread
// takes it with netcam_av_next, converted to planar YUV 4:2:0 at the size
// the first picture set. Lost cameras are re-opened every reconnect_ms, with
// "re-opening camera (streaming)" logged once and "camera re-connected" when
// it is back. Every blocking library call runs against a deadline and the
// stop flag, so a dead camera is noticed and clean-up never waits on the
// network. Credentials never reach the log: URLs are shown with "*****@".
//
// With copy_keep_ms set, the camera's own H.264/H.265 packets are kept for
// a while, so a movie can be written from them without decoding and
// encoding again (output/movie_copy).

#include <cstddef>
#include <cstdint>

#include "frame/frame.hpp"

struct AVCodecParameters;
struct netcam_av;
struct netcam_packet_batch;

enum : int {
    NETCAM_AV_TCP = 0, // RTP interleaved in the RTSP connection
    NETCAM_AV_UDP = 1,
};

enum : int {
    NETCAM_AV_HW_OFF = 0,  // libavcodec in software
    NETCAM_AV_HW_AUTO = 1, // VA-API when the machine has it, else software
};

// Results of netcam_av_next besides 0 (a picture was delivered).
enum : int {
    // No new picture within new_picture_ms, or none at all while the camera
    // is being re-opened (then at once, so the camera loop keeps its pace
    // and its count of missing frames).
    NETCAM_AV_NO_PICTURE = 6,
    // The picture could not be converted; the next one may be fine.
    NETCAM_AV_BAD_PICTURE = 10,
    // The camera came back with another picture size: the camera must be
    // started again (negative: the capture front-end closes the source and
    // its retry learns the new size).
    NETCAM_AV_RESIZED = -1,
    // No camera, or a frame buffer that is not of the camera's size.
    NETCAM_AV_NO_CAMERA = -2,
};

struct netcam_av_params {
    const char *url = nullptr;      // rtsp://, rtsps:// or https://
    const char *userpass = nullptr; // "user:password"; overrides one in the URL
    int transport = NETCAM_AV_TCP;  // RTSP only
    int tls_verify = 1;             // check the camera's certificate
    const char *ca_file = nullptr;  // certificates to trust; NULL: the system's
    int hwaccel = NETCAM_AV_HW_AUTO;
    int decode_threads = 0;         // frame threads; 0: as many as cores, at most 4
    int connect_timeout_ms = 10000; // opening, up to the first picture
    int read_timeout_ms = 5000;     // no data for this long: the camera is lost
    int reconnect_ms = 5000;        // pause between attempts on a lost camera
    int new_picture_ms = 500;       // longest wait in netcam_av_next
    int cleanup_ms = 8000;          // longest wait for the receiving thread to end
    int copy_keep_ms = 0;           // keep packets for stream copy this long; 0: none
    size_t copy_max_bytes = 64u << 20;
    int threadnr = 0; // camera number the receiving thread logs under
};

// True for the URLs this source reads (rtsp://, rtsps://, https://; any case).
bool netcam_av_handles(const char *url);

// Opens the camera and decodes its first picture, which sets the size: the
// height loses its rows beyond a multiple of 16 (600 becomes 592), the width
// must be a multiple of 8. Then starts the receiving thread. 0 with *out
// set; -1 after logging why (nothing is left behind).
int netcam_av_start(const netcam_av_params *params, netcam_av **out);
// The size of the pictures netcam_av_next delivers.
void netcam_av_size(const netcam_av *cam, int *width, int *height);

// Newest picture into img (img->data of img->size() bytes; img->width and
// img->height as netcam_av_size gave them): planar YUV 4:2:0, captured_us set
// to when its packet arrived. 0, or one of the results above. Waits at most
// new_picture_ms; allocates nothing once running.
int netcam_av_next(netcam_av *cam, frame *img);
// How long ago, in microseconds, the picture netcam_av_next took last was
// handed over by the receiving thread; -1 before the first and while the
// camera is lost.
long long netcam_av_picture_age_us(netcam_av *cam);

// Stops the receiving thread (a blocked network read is interrupted) and
// frees everything. Waits at most cleanup_ms; a thread still stuck then (in
// name resolution, say) frees its half when it ends.
void netcam_av_cleanup(netcam_av *cam);

// What has happened so far, for status pages and tests.
struct netcam_av_stats {
    int opens;          // successful opens, the first one included
    int open_failures;  // failed attempts while running
    int login_refusals; // of those, refused logins (one log line each)
    long long pictures; // pictures decoded
    long long damaged;  // pictures left out: the decoder had to conceal errors
    int hw_decoding;    // the current decoder uses VA-API
};
void netcam_av_get_stats(netcam_av *cam, netcam_av_stats *stats);

// Stream copy. A cursor follows one movie through the kept packets.
struct netcam_av_cursor {
    uint64_t next_seq = 0;
    int generation = 0; // the connection the movie's packets come from
};

// True when the camera's packets are kept for stream copy: copy_keep_ms is
// set and the current connection carries H.264 or H.265. The codec name
// (libavcodec's, "" before any connection) goes to codec when given.
bool netcam_av_copyable(netcam_av *cam, const char **codec = nullptr);

// Starts a movie at the last key frame at or before first_us (a picture's
// captured_us; the first key frame after it when none is kept from before).
// Copies the stream's parameters into par (allocated by the caller) and its
// time base into tb_num/tb_den. 0, or -1 when the camera's packets are not
// kept, its codec is neither H.264 nor H.265, or no key frame is kept yet.
int netcam_av_copy_begin(netcam_av *cam, int64_t first_us, AVCodecParameters *par, int *tb_num,
                         int *tb_den, netcam_av_cursor *cursor);
// New references to the packets after the cursor that arrived at or before
// until_us, in the order read, into batch (which the caller empties after
// writing them); the cursor moves past them. The count, or -1 when the
// camera was re-opened since netcam_av_copy_begin (the movie must end: the
// stream's timestamps and parameters start anew). Packets the ring already
// dropped are skipped up to the next key frame (logged).
int netcam_av_copy_take(netcam_av *cam, netcam_av_cursor *cursor, int64_t until_us,
                        netcam_packet_batch *batch);
