#pragma once
// Capture front-end: the one door through which a camera thread gets frames.
// Devices named by several cameras are opened once and shared; the cameras
// take turns on them (round robin) under the device's capture lock.

#include <atomic>
#include <pthread.h>

struct context;
struct config;

// One open capture device, shared by every camera naming its path.
struct video_dev {
    video_dev *next;
    int usage_count;    // cameras started on it and not closed (vid_mutex)
    int fd;             // -1 once closed; key by which a camera finds it
    char *video_device; // device path (own copy)
    int input;          // as configured; 8 stored unchanged
    int width;          // size the device delivers now
    int height;
    int brightness; // picture settings last applied, 0 = never
    int contrast;
    int saturation;
    int hue;
    unsigned long freq; // kHz, 0 = none
    int tuner_number;
    int fps;
    pthread_mutex_t mutex; // round-robin capture lock
    pthread_mutexattr_t attr;
    std::atomic<int> owner; // threadnr holding mutex, or -1
    int frames;             // captures left in the owner's turn
    int v4l2;               // 1 = V4L2 source, 0 = V4L1 source
    void *v4l2_private;     // the V4L2 source's own record
    int size_map;           // V4L1: length of the mapped capture area
    int v4l_fmt;            // palette reaching the camera (1 or 15 in practice)
    unsigned char *v4l_buffers[2];
    int v4l_curbuffer;
    int v4l_maxbuffer;
    int v4l_bufsize;
};

// What the front-end needs of a device source (V4L2 or V4L1). A source is
// registered with vid_set_source; the front-end tries V4L2 first and falls
// back to V4L1 on the same open descriptor.
struct vid_source {
    const char *name; // "V4L2", "V4L1"
    // Sets the device up on viddev->fd. Non-null on success, having set the
    // record's width/height (the driver may adjust them), v4l_fmt and
    // v4l_bufsize. On failure nothing it acquired remains and the descriptor
    // stays open (the front-end closes it).
    void *(*start)(context *cnt, video_dev *viddev, int width, int height, int input, int norm,
                   unsigned long freq, int tuner_number);
    // Before each capture: switches the device to this camera's input, norm,
    // frequency and picture settings when they differ from the record's.
    void (*set_input)(context *cnt, video_dev *viddev, unsigned char *map, int width, int height);
    // One frame into map (planar YUV 4:2:0 or grey) at width x height:
    // 0 frame, negative device unusable, positive no good frame this time.
    int (*next)(context *cnt, video_dev *viddev, unsigned char *map, int width, int height);
    // Stops capture, releases everything start acquired and closes the
    // descriptor.
    void (*close)(video_dev *viddev);
};

enum : int {
    VID_SOURCE_V4L2 = 0,
    VID_SOURCE_V4L1 = 1,
};

// Installs (or with NULL removes) the source of a kind. Called before any
// camera starts.
void vid_set_source(int kind, const vid_source *source);

// Open devices, guarded by vid_mutex.
extern video_dev *viddevs;
extern pthread_mutex_t vid_mutex;

void vid_init();
void vid_cleanup();
// Starts the camera's source: the device descriptor (>= 0) or -1. On success
// the camera's imgs width, height, type, size and dovidisize are set.
int vid_start(context *cnt);
// Next frame into map (imgs.size bytes), rotated when rotation is on.
int vid_next(context *cnt, unsigned char *map);
// Ends the camera's use of its source; video_dev becomes -1.
void vid_close(context *cnt);
// One step of the brightness regulator; 1 when viddev->brightness changed.
int vid_do_autobright(context *cnt, video_dev *viddev);
