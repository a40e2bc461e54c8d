#pragma once
// Live MJPEG stream server of one camera. It has no thread of its own: the
// camera thread calls webcam_put for every frame it streams, which accepts
// new clients and pushes data over non-blocking sockets.

#include "conf/config.hpp"
#include "frame/frame.hpp"
#include "output/webcam_types.hpp"

// Most clients served at once; further connections wait in the listen queue.
constexpr int WEBCAM_MAX_CLIENTS = 10;
// A client whose pending data has not moved for this long is closed: a
// reader that is gone or stuck must not hold one of the places for ever.
constexpr int WEBCAM_STALL_SECONDS = 5;
// Bytes of the HTTP response header and of the header of each part.
constexpr long WEBCAM_HTTP_HEADER_SIZE = 205;
constexpr long WEBCAM_PART_HEADER_SIZE = 75;

// A listening TCP socket on port, bound to 127.0.0.1 when local is non-zero,
// else to all addresses; -1 (logged) on failure.
int http_bindsock(int port, int local);

// Opens the listening socket on webcam_port (bound as webcam_localhost
// says) and empties the client list. Returns the socket, or -1.
int webcam_init(webcam_server *server, const config &conf);

// Accepts at most one new client, then hands the frame as a JPEG part (at
// webcam_quality) to every client that is ready for it and due by
// webcam_maxrate, and sends what the sockets take without waiting; a client
// is closed after webcam_limit frames, or when its pending data has not
// moved for WEBCAM_STALL_SECONDS.
//
// webcam_maxrate is kept on average: each client's frames follow a schedule
// of one slot per 1/webcam_maxrate seconds, and a frame goes out once its
// slot has come. A frame sent late keeps its slot unless it is more than half
// an interval late; then the schedule moves to half an interval before it.
// The schedule so trails the frames by up to half an interval, which absorbs
// the jitter between camera passes: a camera as fast as the rate streams
// every frame, a faster one never more than the rate on average, and no two
// frames go out less than half an interval apart.
void webcam_put(webcam_server *server, const config &conf, const frame &image);

// Closes the listening socket and every client; stream_count becomes 0.
void webcam_stop(webcam_server *server, const config &conf);
