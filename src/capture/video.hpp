#pragma once
// Capture front-end: the one door through which a camera thread gets frames.
// Devices named by several cameras are opened once and shared; the cameras
// take turns on them (round robin) under the device's capture lock.

#include <pthread.h>

#include "capture/video_dev.hpp"
#include "frame/frame.hpp"

struct config;

enum : int {
    VID_SOURCE_V4L2 = 0,
    VID_SOURCE_V4L1 = 1,
};

// What vid_next gives back (besides the codes of the sources and of
// netcam_next): 0 a frame, negative the source is unusable, positive no good
// frame this time.
enum : int {
    VID_FRAME = 0,
    // A network camera that is not running (its descriptor field is -1).
    VID_NO_NETCAM = 2,
};

// Installs (or with NULL removes) the source of a kind. Called before any
// camera starts.
void vid_set_source(int kind, const vid_source *source);

// Open devices, and devices a camera is still opening (marked starting),
// guarded by vid_mutex. vid_mutex is held only around the list, never across
// a call into a device, so a device that hangs holds up only the cameras
// naming it.
extern video_dev *viddevs;
extern pthread_mutex_t vid_mutex;

// How long a camera waits, at most, for another camera still opening the
// same device (a wedged driver can take for ever). Past that vid_start fails
// at once until the opener is done, and the camera loop retries later.
extern int vid_open_wait_ms;

void vid_init();
void vid_cleanup();
// Starts the camera's source: the device descriptor (>= 0) or -1 (for a
// network camera netcam_start's result). On success cap's width, height and
// type hold the frames the source delivers.
int vid_start(vid_capture &cap, const config &conf);
// Next frame into image (the camera's frame: its size after rotation and its
// palette), rotated when rotation is on.
int vid_next(vid_capture &cap, const config &conf, const frame &image);
// Ends the camera's use of its source; cap.video_dev becomes -1.
void vid_close(vid_capture &cap);
// The camera thread using cap is stuck in a call on its device and is given
// up: the device record stays as it is for that thread (vid_close still
// closes it), but no camera starts on it any more, so the camera's next
// thread opens the device afresh. Called from another thread.
void vid_abandon(const vid_capture &cap);
