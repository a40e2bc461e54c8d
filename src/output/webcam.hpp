#pragma once
// Live MJPEG stream server of one camera. It has no thread of its own: the
// camera thread calls webcam_put for every frame it streams, which accepts
// new clients and pushes data over non-blocking sockets.

#include "output/webcam_types.hpp"

struct context;

// Most clients served at once; further connections wait in the listen queue.
constexpr int WEBCAM_MAX_CLIENTS = 10;
// Bytes of the HTTP response header and of the header of each part.
constexpr long WEBCAM_HTTP_HEADER_SIZE = 205;
constexpr long WEBCAM_PART_HEADER_SIZE = 75;

// A listening TCP socket on port, bound to 127.0.0.1 when local is non-zero,
// else to all addresses; -1 (logged) on failure.
int http_bindsock(int port, int local);

// Opens the listening socket on webcam_port and empties the client list.
// Returns the socket, or -1.
int webcam_init(context *cnt);

// Accepts at most one new client, then hands the frame (the camera's image
// layout and size) as a JPEG part to every client that is ready for it and
// due by webcam_maxrate, and sends what the sockets take without waiting.
void webcam_put(context *cnt, unsigned char *image);

// Closes the listening socket and every client; stream_count becomes 0.
void webcam_stop(context *cnt);
