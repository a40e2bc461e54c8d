#pragma once
// Turning captured frames by 90, 180 or 270 degrees in place, for cameras
// mounted sideways or upside down. Grey and planar YUV 4:2:0 frames only.

#include "frame/frame.hpp"

struct config;

// Rotation state of one camera.
struct rotdata {
    unsigned char *temp_buf; // whole-frame work buffer, only for 90 and 270 degrees
    int degrees;             // 0, 90, 180 or 270; <= 0 means no rotation
    int cap_width;           // frame size as the source delivers it
    int cap_height;
};

// Reads the rotate option once per camera thread, after the source has
// started. `captured` gives the width, height and palette of the frames as
// the source delivers them (its data is not used): their size is recorded as
// the capture size and, for 90 and 270 degrees, the work buffer is
// allocated. Returns the layout of the frames after rotation. An angle that
// is not a multiple of 90 is logged and means no rotation; the option itself
// is left as it is.
frame rotate_init(rotdata &rd, const config &conf, const frame &captured);
// Rotates image in place: on entry it holds a cap_width x cap_height picture
// in image.palette, on return the turned one. 0, or -1 when the angle is none
// of 90, 180, 270 (the picture is left alone).
int rotate_map(rotdata &rd, const frame &image);
// The plain version that defines the result of rotate_map.
int rotate_map_scalar(rotdata &rd, const frame &image);
// Frees the work buffer.
void rotate_deinit(rotdata &rd);
