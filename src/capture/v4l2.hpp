#pragma once
// Video4Linux2 capture source: checks the device, selects input, standard and
// tuner frequency, negotiates a pixel format, finds the picture controls and
// streams from a ring of memory-mapped kernel buffers. Every frame is
// converted straight from its mapped buffer into the camera's planar YUV 4:2:0
// image. Reached only through the capture front-end (video.hpp).

#include <cstdint>
#include <linux/videodev2.h>

#include <cstddef>

#include "frame/frame.hpp"

struct config;
struct video_dev;
struct vid_source;
struct vid_capture;

// One memory-mapped capture buffer.
struct v4l2_mapped_buff {
    unsigned char *ptr; // mapped address
    size_t size;        // mapped length
    size_t used;        // bytes of the last frame the driver put in it
};

// The source's own record, one per open device (video_dev::v4l2_private).
struct src_v4l2_t {
    int fd;           // copy of the record's descriptor; -1 after close
    char map;         // -1 once the capture buffers are mapped
    unsigned int fps; // the camera's framerate at start (not sent to the device)
    v4l2_capability cap;
    v4l2_format fmt;           // negotiated format; its fourcc picks the conversion
    v4l2_requestbuffers req;   // req.count = number of mapped buffers
    v4l2_buffer buf;           // buffer last dequeued, given back at the next capture
    v4l2_mapped_buff *buffers; // one per mapped buffer
    int pframe;                // index of the buffer last dequeued; -1 before the first
    unsigned int ctrl_flags;   // bit i: the device offers queried_ctrls[i]
    v4l2_queryctrl *controls;  // one per set bit of ctrl_flags, in bit order
    int held;                  // 1 while buf is ours (dequeued and not yet given back)
    int stalled;               // frame waits in a row that timed out
};

// Formats that can be negotiated, indexed by the v4l2_palette option. Later
// entries are preferred when the configured one fails.
enum { V4L2_PALETTE_COUNT = 9 };
extern const uint32_t supported_formats[V4L2_PALETTE_COUNT];
// Controls looked for at start, in ctrl_flags bit order; 0 ends the list.
extern const uint32_t queried_ctrls[];

// How long a capture waits for the device to fill a buffer before it counts
// as a missing frame.
extern const int v4l2_frame_timeout_ms;

// Sets the device on viddev->fd up and starts streaming. Non-null on success
// (the record's width/height then hold the negotiated size, v4l_fmt 15 and
// v4l_bufsize width x height x 3 / 2). On failure nothing acquired remains,
// v4l2_private is NULL, the record's v4l2 is 0 and the descriptor stays open.
void *v4l2_start(const config &conf, video_dev *viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number);
// Before each capture: applies the camera's input, norm, frequency, tuner and
// picture settings where they differ from the device's, dropping frames
// taken before an input switch (into image, at the capture size). last is
// the camera's last good frame, for the brightness regulator.
void v4l2_set_input(const vid_capture &cap, video_dev *viddev, const frame &last,
                    const frame &image, const config &conf);
// One frame into image (image.width x image.height) as planar YUV 4:2:0. 0
// frame; 1 no frame this time (device I/O error, no frame in time, unknown
// format); -1 device failed; for MJPEG/JPEG the decoder's result (2 damaged
// picture, -1 undecodable). Bayer frames pass through cap.scratch.
int v4l2_next(const vid_capture &cap, video_dev *viddev, const frame &image);
// Stops streaming and closes the descriptor.
void v4l2_close(video_dev *viddev);
// Unmaps the capture buffers and frees the private record.
void v4l2_cleanup(video_dev *viddev);

// Planar 4:2:2 ('422P': Y, then U and V of width/2 x height) of out's size
// to planar 4:2:0 into out; each pair of chroma rows is averaged,
// truncating, as for packed 4:2:2.
void conv_yuv422pto420p(const frame &out, const unsigned char *cap_map);

// The source table the front-end drives.
extern const vid_source v4l2_source;
