#pragma once
// Video4Linux version 1 capture source: devices that do not speak V4L2. The
// front-end falls back to it on the same open descriptor. Frames are captured
// into two memory-mapped buffers in alternation, so the device fills one while
// the other is converted.

#include "frame/frame.hpp"

struct config;
struct video_dev;
struct vid_source;

// The source table the front-end drives (installed as VID_SOURCE_V4L1).
extern const vid_source v4l_source;

// Sets the device up (channel, norm, tuner, capture area, palette) and starts
// the first capture into buffer 0. Returns the start of the mapped area, or
// NULL with nothing mapped.
unsigned char *v4l_start(const config &conf, video_dev *viddev, int width, int height, int input,
                         int norm, unsigned long freq, int tuner_number);

// Before each capture: switches input, norm and frequency when this camera's
// differ from the device's (then captures and drops skip frames into image,
// at the capture size), and applies the picture settings (the brightness
// regulator measures last, the camera's last good frame).
void v4l_set_input(const config &conf, video_dev *viddev, const frame &last, const frame &image,
                   int input, int norm, int skip, unsigned long freq, int tuner_number);

// Starts the next capture, waits for the one in flight and converts it into
// image (planar YUV 4:2:0, or grey for a grey device, at image.width x
// image.height). 0 a frame, -1 the device cannot capture any more, 1 the
// frame in flight was not completed (image is left alone).
int v4l_next(video_dev *viddev, const frame &image);

// Unmaps the capture area and closes the descriptor.
void v4l_close(video_dev *viddev);

// Sends the camera's contrast, saturation, hue and brightness (or the
// regulator's brightness, measured on last) to the device when they changed.
void v4l_picture_controls(const config &conf, const frame &last, video_dev *viddev);
