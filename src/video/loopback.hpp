#pragma once
// Video loopback output: the camera's images written to the input side of a
// video loopback device, which other programs then read as a camera.

#include <cstdint>
#include <sys/ioctl.h>
#include <sys/utsname.h>

// The two Video4Linux (version 1) requests the loopback driver needs. No
// system header carries them any more.
struct video_picture {
    uint16_t brightness;
    uint16_t hue;
    uint16_t colour;
    uint16_t contrast;
    uint16_t whiteness;
    uint16_t depth;
    uint16_t palette;
};

struct video_clip;

struct video_window {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t chromakey;
    uint32_t flags;
    struct video_clip *clips;
    int clipcount;
};

constexpr unsigned long VIDIOCGPICT = _IOR('v', 6, struct video_picture);
constexpr unsigned long VIDIOCSPICT = _IOW('v', 7, struct video_picture);
constexpr unsigned long VIDIOCGWIN = _IOR('v', 9, struct video_window);
constexpr unsigned long VIDIOCSWIN = _IOW('v', 10, struct video_window);

// Where a free loopback device is looked for when the device is "-". Tests
// point these at a tree of their own.
struct vidpipe_env {
    const char *sysfs_dir; // "/sys/class/video4linux/", with the trailing slash
    const char *proc_file; // "/proc/video/vloopback/vloopbacks"
    const char *dev_dir;   // "/dev/", with the trailing slash
    int (*get_uname)(struct utsname *buf);
};

extern const vidpipe_env vidpipe_env_system;
extern const vidpipe_env *vidpipe_paths;

// Opens the loopback device dev_name ("-": the first free one) and sets its
// palette to type (1 grey, 15 YUV 4:2:0) and its size to width x height.
// Returns the descriptor, or -1.
int vid_startpipe(const char *dev_name, int width, int height, int type);

// Writes one image of size bytes in one write. Returns the bytes written, or
// -1.
int vid_putpipe(int dev, unsigned char *image, int size);
