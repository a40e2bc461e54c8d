#pragma once
// The records of the capture front-end: what one camera keeps of its capture
// (vid_capture), the open device several cameras may share (video_dev), and
// the table of functions through which the front-end drives a device source.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "capture/rotate.hpp"
#include "frame/frame.hpp"

struct config;
struct netcam_av;
struct netcam_context;

// One camera's capture: its source, the size the source delivers, the
// rotation, and what the camera lends the sources. The camera record embeds
// it; the camera thread is the only one that uses it.
struct vid_capture {
    // The camera's number: the owner of a shared device's turn, and the
    // number the network camera's receiving thread logs with.
    int threadnr;
    // Descriptor of the open device (>= 0, also the key of its video_dev
    // record), or of a running network camera (0); -1 when there is none.
    int video_dev;
    // The network camera's client, or NULL.
    netcam_context *netcam;
    // The FFmpeg-based network camera (rtsp://, rtsps://, https://), or NULL.
    netcam_av *av_cam;
    // When the frame vid_next delivered last was captured, microseconds
    // since the epoch; 0 when the source does not say.
    int64_t captured_us;
    // Width, height and palette (grey or planar YUV 4:2:0) of the frames as
    // the source delivers them, before rotation; set by vid_start.
    int width;
    int height;
    int type;
    rotdata rotate_data;
    // Lent by the camera once its buffers exist. last: the last good frame,
    // laid out as the frames vid_next fills (what the brightness regulator
    // measures). scratch: width x height x 3 bytes of work space for the
    // Bayer conversions.
    unsigned char *last;
    unsigned char *scratch;
};

// One open capture device, shared by every camera naming its path.
struct video_dev {
    video_dev *next;
    int usage_count; // cameras started on it and not closed (vid_mutex)
    // Set while the camera that opens the device is still opening and
    // starting it (vid_mutex). Until it is cleared the rest of the record
    // belongs to that camera alone; cameras naming the same device wait for
    // it until open_deadline (CLOCK_MONOTONIC), then give up for now.
    int starting;
    timespec open_deadline;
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
    // The owner's thread holds a cancellation hook that releases the turn
    // (none when all its hooks were taken); only the owner reads or writes it.
    bool turn_hooked;
    int v4l2; // 1 = V4L2 source, 0 = V4L1 source
    // Set by a source whose start failed because another program holds the
    // device: no other source is tried, and one line says so.
    int busy;
    void *v4l2_private; // the V4L2 source's own record
    int size_map;       // V4L1: length of the mapped capture area
    int v4l_fmt;        // palette reaching the camera (1 or 15 in practice)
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
    // stays open (the front-end closes it); busy set means another program
    // holds the device.
    void *(*start)(const config &conf, video_dev *viddev, int width, int height, int input,
                   int norm, unsigned long freq, int tuner_number);
    // Before each capture: switches the device to this camera's input, norm,
    // frequency and picture settings when they differ from the record's.
    // last is the camera's last good frame (for the brightness regulator);
    // image is where frames dropped after a switch go, at the capture size.
    void (*set_input)(const vid_capture &cap, const config &conf, video_dev *viddev,
                      const frame &last, const frame &image);
    // One frame into image (planar YUV 4:2:0 or grey) at image.width x
    // image.height: 0 frame, negative device unusable, positive no good frame
    // this time.
    int (*next)(const vid_capture &cap, video_dev *viddev, const frame &image);
    // Stops capture, releases everything start acquired and closes the
    // descriptor.
    void (*close)(video_dev *viddev);
};

// One step of the brightness regulator on the device's brightness, from the
// mean luminance of last (every 101st byte); 1 when viddev->brightness
// changed (the source then sends it), else 0.
int vid_do_autobright(const config &conf, const frame &last, video_dev *viddev);
