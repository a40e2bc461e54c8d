#pragma once
// Video loopback output: the camera's images written to the input side of a
// video loopback device, which other programs then read as a camera.

#include <sys/utsname.h>

#include "capture/v4l1_defs.hpp"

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
