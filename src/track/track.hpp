#pragma once
// Pan/tilt tracking: turns a motorised mount towards the moving area, or to
// a fixed position, for every kind of mount track_type names.
//
// Every operation returns the number of frames the camera loop lets pass
// before it detects again (the picture moves while the mount turns); 0 when
// nothing moved or a step failed.

#include "frame/frame.hpp"
#include "track/track_types.hpp"

// Values of track_type.
enum : unsigned short {
    TRACK_TYPE_NONE = 0,
    TRACK_TYPE_STEPPER = 1,
    TRACK_TYPE_IOMOJO = 2,
    TRACK_TYPE_PWC = 3,
    TRACK_TYPE_GENERIC = 4,
    TRACK_TYPE_UVC = 5,
};

// The mount's settings and state are *track; width and height are the
// camera picture's, in pixels.
//
// Moves towards cent. manual 0: cent is a dovidi centre in pixels of the picture and
// nothing happens unless track_auto is on. manual non-zero: cent's x and y
// are a relative pan and tilt in degrees, moved whatever track_auto says.
// dev is the capture descriptor (used by the pwc and UVC mounts).
unsigned short track_move(trackoptions *track, int dev, const coord *cent, int width, int height,
                          unsigned short manual);

// Moves to the absolute position (x, y), or with 0, 0 to the centre. With
// manual 0 nothing happens unless track_auto is on. An axis value far out of
// range (the control interface passes 1000) leaves that axis of the pwc and
// UVC mounts where it is.
unsigned short track_center(trackoptions *track, int dev, unsigned short manual, int x, int y);

// Closes the serial line a stepper or iomojo mount opened (when the camera
// goes away, e.g. on a restart). The pwc and UVC mounts keep the capture
// descriptor there, which belongs to the capture front-end and stays open.
void track_close(trackoptions *track);
