#pragma once
// Video4Linux version 1: the records, requests and palette codes we use, laid
// out as the kernel's old interface defined them. No system header carries
// them any more.

#include <cstdint>
#include <sys/ioctl.h>

// Capability type bit: the device only delivers grey pictures.
constexpr int VID_TYPE_MONOCHROME = 256;

// Tuner flag: frequencies in units of 1/16 kHz instead of 1/16 MHz.
constexpr uint32_t VIDEO_TUNER_LOW = 8;

// Palettes. VIDEO_PALETTE_GREY and VIDEO_PALETTE_YUV420P are the camera image
// types and live with the camera context.
enum : int {
    VIDEO_PALETTE_RGB24 = 4,
    VIDEO_PALETTE_YUV422 = 7,
    VIDEO_PALETTE_YUYV = 8,
};

constexpr int VIDEO_MAX_FRAME = 32;

struct video_capability {
    char name[32];
    int type;
    int channels;
    int audios;
    int maxwidth;
    int maxheight;
    int minwidth;
    int minheight;
};

struct video_channel {
    int channel;
    char name[32];
    int tuners;
    uint32_t flags;
    uint16_t type;
    uint16_t norm;
};

struct video_tuner {
    int tuner;
    char name[32];
    unsigned long rangelow;
    unsigned long rangehigh;
    uint32_t flags;
    uint16_t mode;
    uint16_t signal;
};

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

// The driver's capture area: its total length and where each frame starts.
struct video_mbuf {
    int size;
    int frames;
    int offsets[VIDEO_MAX_FRAME];
};

// One memory-mapped capture request.
struct video_mmap {
    unsigned int frame;
    int height;
    int width;
    unsigned int format;
};

constexpr unsigned long VIDIOCGCAP = _IOR('v', 1, struct video_capability);
constexpr unsigned long VIDIOCGCHAN = _IOWR('v', 2, struct video_channel);
constexpr unsigned long VIDIOCSCHAN = _IOW('v', 3, struct video_channel);
constexpr unsigned long VIDIOCGTUNER = _IOWR('v', 4, struct video_tuner);
constexpr unsigned long VIDIOCSTUNER = _IOW('v', 5, struct video_tuner);
constexpr unsigned long VIDIOCGPICT = _IOR('v', 6, struct video_picture);
constexpr unsigned long VIDIOCSPICT = _IOW('v', 7, struct video_picture);
constexpr unsigned long VIDIOCGWIN = _IOR('v', 9, struct video_window);
constexpr unsigned long VIDIOCSWIN = _IOW('v', 10, struct video_window);
constexpr unsigned long VIDIOCGFREQ = _IOR('v', 14, unsigned long);
constexpr unsigned long VIDIOCSFREQ = _IOW('v', 15, unsigned long);
constexpr unsigned long VIDIOCSYNC = _IOW('v', 18, int);
constexpr unsigned long VIDIOCMCAPTURE = _IOW('v', 19, struct video_mmap);
constexpr unsigned long VIDIOCGMBUF = _IOR('v', 20, struct video_mbuf);

// The request numbers encode these sizes; a layout slip would give requests
// no driver knows.
static_assert(sizeof(video_capability) == 60);
static_assert(sizeof(video_channel) == 48);
static_assert(sizeof(video_picture) == 14);
static_assert(sizeof(video_mbuf) == 136);
static_assert(sizeof(video_mmap) == 16);
