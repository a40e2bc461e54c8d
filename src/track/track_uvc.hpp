#pragma once
// UVC webcams with a built-in pan/tilt mount, moved through V4L2 controls on
// the capture descriptor. The mount reports no position: the program counts
// the angles itself from the last reset on.

#include <linux/videodev2.h>

#include "frame/frame.hpp"
#include "track/track_types.hpp"

// Driver-private control that sends the mount to its starting position.
constexpr unsigned int UVC_PANTILT_RESET = V4L2_CID_PRIVATE_BASE + 9;
constexpr int UVC_PANTILT_RESET_VALUE = 3;
static_assert(UVC_PANTILT_RESET == 0x08000009);
static_assert(V4L2_CID_PAN_RELATIVE == 0x009A0904);
static_assert(V4L2_CID_TILT_RELATIVE == 0x009A0905);

// Control units per degree of a relative move (the sign turns the mount the
// way the picture's axes run).
constexpr int UVC_UNITS_PER_DEGREE = -64;

// Seconds the mount needs after a reset, and between a pan and a tilt.
constexpr unsigned int UVC_RESET_WAIT = 8;
constexpr unsigned int UVC_AXIS_WAIT = 1;

// Limits of the mount in degrees (the driver does not report them).
enum : int {
    UVC_PAN_MIN = -70,
    UVC_PAN_MAX = 70,
    UVC_TILT_MIN = -30,
    UVC_TILT_MAX = 30,
};

// Manual request value of x that resets the mount.
constexpr int UVC_RESET_REQUEST = 7777;

// Absolute move to (x, y) degrees; an axis outside the limits stays.
unsigned short uvc_center(trackoptions *track, int dev, int x, int y);
// Relative move: by cent's x/y degrees (manual) or towards the dovidi centre.
unsigned short uvc_move(trackoptions *track, int dev, const coord *cent, int width, int height,
                        unsigned short manual);
