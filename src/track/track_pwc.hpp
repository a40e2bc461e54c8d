#pragma once
// Philips webcams (pwc driver) with a built-in pan/tilt mount, moved through
// the driver's own requests on the capture descriptor. Angles are in 1/100
// degree. No system header carries these requests any more.

#include <sys/ioctl.h>

#include "frame/frame.hpp"
#include "track/track_types.hpp"

struct pwc_mpt_range {
    int pan_min;
    int pan_max;
    int tilt_min;
    int tilt_max;
};

struct pwc_mpt_angles {
    int absolute; // 1: move to pan/tilt; 0: move by pan/tilt
    int pan;
    int tilt;
};

// Reset the mount; the int argument 3 resets both axes.
constexpr unsigned long VIDIOCPWCMPTRESET = 0x400476D3;
constexpr unsigned long VIDIOCPWCMPTGRANGE = 0x801076D3;
constexpr unsigned long VIDIOCPWCMPTSANGLE = 0x400C76D4;
constexpr unsigned long VIDIOCPWCMPTGANGLE = 0x800C76D4;

static_assert(VIDIOCPWCMPTRESET == _IOW('v', 211, int));
static_assert(VIDIOCPWCMPTGRANGE == _IOR('v', 211, pwc_mpt_range));
static_assert(VIDIOCPWCMPTSANGLE == _IOW('v', 212, pwc_mpt_angles));
static_assert(VIDIOCPWCMPTGANGLE == _IOR('v', 212, pwc_mpt_angles));

// Seconds the mount needs to reach its starting position after a reset.
constexpr unsigned int PWC_RESET_WAIT = 6;

// Absolute move to (x, y) degrees; an axis outside the mount's range stays.
// The first call resets the mount and reads its range.
unsigned short lqos_center(trackoptions *track, int dev, int x, int y);
// Relative move: by cent's x/y degrees (manual) or towards the dovidi centre.
unsigned short lqos_move(trackoptions *track, int dev, const coord *cent, int width, int height,
                         unsigned short manual);
