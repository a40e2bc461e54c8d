#pragma once
// Network cameras (HTTP, FTP and file sources): what the capture front-end
// calls, the URL parts, the file source and the making and freeing of the
// client record (netcam_context.hpp).

#include "capture/netcam_context.hpp"
#include "frame/frame.hpp"

struct config;
struct vid_capture;

// Creates and starts the client of the camera into cap.netcam; 0 on
// success (cap's width, height and type then describe the pictures), -1 on
// failure.
int netcam_start(vid_capture &cap, const config &conf);
// Newest picture as planar YUV 4:2:0 into image (the client's width and
// height, the first picture's). NETCAM_PICTURE, NETCAM_NO_CLIENT,
// NETCAM_NO_NEW_PICTURE, NETCAM_HEADER_WARNING or NETCAM_BAD_PICTURE.
int netcam_next(vid_capture &cap, const frame &image);
// How long ago, in microseconds, the picture netcam_next took last arrived;
// -1 before the first.
long long netcam_picture_age_us(const netcam_context *netcam);
// Stops the receiving thread and frees the client. init_retry_flag is 1 after
// a failed netcam_start (no receiving thread exists yet).
void netcam_cleanup(netcam_context *netcam, int init_retry_flag);

// Parts of a URL.
void netcam_url_parse(url_t *parse_url, const char *text_url);
void netcam_url_free(url_t *parse_url);
// Copy of url with the password of a user:password@ part replaced by "*****"
// (for logging). Caller frees.
char *netcam_mask_url(const char *url);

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
