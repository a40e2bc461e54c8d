#pragma once
// Video4Linux2 capture source: checks the device, selects input, standard and
// tuner frequency, negotiates a pixel format and the frame rate, finds the
// picture controls and streams from a ring of memory-mapped kernel buffers,
// through the single-planar or (for devices that only have it) the
// multi-planar interface. Every frame is converted straight from its mapped
// buffer into the camera's planar YUV 4:2:0 image, in full-range levels.
// Reached only through the capture front-end (video.hpp).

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
    size_t used;        // bytes of the last frame the driver put in it, from offset
    size_t offset;      // where the frame starts (a plane's data_offset)
};

// The source's own record, one per open device (video_dev::v4l2_private).
struct src_v4l2_t {
    int fd;           // copy of the record's descriptor; -1 after close
    char map;         // -1 once the capture buffers are mapped
    unsigned int fps; // the frame rate asked of the device
    v4l2_capability cap;
    // V4L2_BUF_TYPE_VIDEO_CAPTURE, or _MPLANE for a device that only has
    // the multi-planar interface (formats of one plane only).
    uint32_t buf_type;
    v4l2_format fmt;           // negotiated format; its fourcc picks the conversion
    v4l2_requestbuffers req;   // req.count = number of mapped buffers
    v4l2_buffer buf;           // buffer last dequeued, given back at the next capture
    v4l2_plane plane;          // buf's one plane on a multi-planar device
    v4l2_mapped_buff *buffers; // one per mapped buffer
    int pframe;                // index of the buffer last dequeued; -1 before the first
    unsigned int ctrl_flags;   // bit i: the device offers queried_ctrls[i]
    v4l2_queryctrl *controls;  // one per set bit of ctrl_flags, in bit order
    int held;                  // 1 while buf is ours (dequeued and not yet given back)
    int stalled;               // frame waits in a row that timed out
    int streaming;             // buffers mapped and queued, stream on
    // The device is not on the capturing camera's input (a switch failed):
    // its frames belong to another camera, so none is delivered.
    int wrong_input;
    int failed_input;     // input whose failed switch was logged, -1 none
    int limited;          // the frames' Y'CbCr is limited range (expanded as converted)
    uint32_t granted_num; // time per frame the device granted last, 0/0 unknown
    uint32_t granted_den;
};

// Formats that can be negotiated, indexed by the v4l2_palette option:
// 0 S910, 1 BA81, 2 MJPG, 3 JPEG, 4 RGB3, 5 UYVY, 6 YUYV, 7 422P, 8 YU12,
// 9 GREY, 10 NV12, 11 YV12, 12 GBRG, 13 GRBG, 14 RGGB.
enum { V4L2_PALETTE_COUNT = 15 };
extern const uint32_t supported_formats[V4L2_PALETTE_COUNT];
// When the configured palette fails: the indexes in the order they are
// preferred. Entries 8 down to 0 first (the later the better), then the
// ones added after them.
extern const int palette_preference[V4L2_PALETTE_COUNT];
// Controls looked for at start, in ctrl_flags bit order; 0 ends the list.
extern const uint32_t queried_ctrls[];

// How long a capture waits for the device to fill a buffer before it counts
// as a missing frame.
extern const int v4l2_frame_timeout_ms;

// Sets the device on viddev->fd up and starts streaming. Non-null on success
// (the record's width/height then hold the negotiated size, v4l_fmt 15 and
// v4l_bufsize width x height x 3 / 2). On failure nothing acquired remains,
// v4l2_private is NULL, the record's v4l2 is 0 and the descriptor stays open;
// the record's busy is set when another program holds the device (then
// nothing was logged: the front-end says so in one line).
void *v4l2_start(const config &conf, video_dev *viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number);
// Before each capture: applies the camera's input, norm, frequency, tuner and
// picture settings where they differ from the device's, dropping frames
// taken before an input switch (into image, at the capture size). A device
// that refuses to switch while streaming is stopped, switched and started
// again; when the switch fails all the same, no frame is delivered until it
// succeeds. last is the camera's last good frame, for the brightness
// regulator.
void v4l2_set_input(const vid_capture &cap, video_dev *viddev, const frame &last,
                    const frame &image, const config &conf);
// One frame into image (image.width x image.height) as planar YUV 4:2:0. 0
// frame; 1 no frame this time (device I/O error, no frame in time, unknown
// format, device not on this camera's input); -1 device failed; for
// MJPEG/JPEG the decoder's result (2 damaged picture, -1 undecodable).
// Bayer frames pass through cap.scratch.
int v4l2_next(const vid_capture &cap, video_dev *viddev, const frame &image);
// Stops streaming and closes the descriptor.
void v4l2_close(video_dev *viddev);
// Unmaps the capture buffers and frees the private record.
void v4l2_cleanup(video_dev *viddev);

// Planar 4:2:2 ('422P': Y, then U and V of width/2 x height) of out's size
// to planar 4:2:0 into out; each pair of chroma rows is averaged,
// truncating, as for packed 4:2:2.
void conv_yuv422pto420p(const frame &out, const unsigned char *cap_map);

// One frame of the format in buffer (from its offset on) into image, at
// image's size, in full-range levels (limited: the device's samples are
// limited range). 0, 1 for a format without conversion, or the JPEG
// decoder's result; -1 when the buffer cannot hold such a frame. Bayer
// frames pass through scratch (width x height x 3 bytes).
int v4l2_convert(const v4l2_mapped_buff &buffer, uint32_t pixelformat, bool limited,
                 unsigned char *scratch, const frame &image);
// Bytes of one line of a format as the conversions read it; 0 for
// compressed formats.
uint32_t v4l2_natural_line(uint32_t pixelformat, uint32_t width);

// Whether frames of a format are limited-range Y'CbCr, by the format's
// quantization field and, where that says "default", by the rule the V4L2
// API gives drivers: full range for RGB, Bayer, luma-only and JPEG-coded
// formats and for the JPEG colourspace, limited range for other Y'CbCr.
bool v4l2_limited_range(uint32_t pixelformat, uint32_t colorspace, uint32_t quantization);

// The source table the front-end drives.
extern const vid_source v4l2_source;
