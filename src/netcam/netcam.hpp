#pragma once
// Network cameras (HTTP, FTP and file sources): what the capture front-end calls.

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
