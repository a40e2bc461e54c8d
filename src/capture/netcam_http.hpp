#pragma once
// HTTP cameras: single pictures per request or a multipart JPEG stream.

struct config;
struct netcam_context;
struct url_t;

int netcam_connect(netcam_context *netcam, int err_flag);
void netcam_disconnect(netcam_context *netcam);
// 1 single JPEG, 2 multipart stream, the status when not 200, -1 failure,
// -2 no content type.
int netcam_read_first_header(netcam_context *netcam);
// 0 a part header (stream) was read, -1 failure.
int netcam_read_next_header(netcam_context *netcam);
// -1 not a Content-type line, 1 image/jpeg, 2 multipart, 0 other.
int netcam_check_content_type(const char *header);
int netcam_read_html_jpeg(netcam_context *netcam);
// Builds the request (into netcam->connect_request) for the camera url and,
// when proxy_set, the absolute form; userpass may be NULL.
void netcam_build_request(netcam_context *netcam, const url_t *url, int proxy_set,
                          const char *userpass);
// The "http" branch of start-up; 0 or -1.
int netcam_setup_html(netcam_context *netcam, url_t *url, const config &conf);
