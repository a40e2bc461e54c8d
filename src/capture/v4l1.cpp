#include "capture/v4l1.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/log.hpp"
#include "capture/dev_ops.hpp"
#include "capture/v4l1_defs.hpp"
#include "capture/video_conv.hpp"
#include "capture/video_dev.hpp"
#include "conf/config.hpp"

namespace {

// Input value meaning: leave the device's own input selected.
constexpr int INPUT_KEEP = 8;

// Palettes tried after the first choice has been refused, in this order,
// with what is logged before each attempt.
struct palette_step {
    int palette;
    const char *message;
};

constexpr palette_step palette_fallback[] = {
    {VIDEO_PALETTE_YUV422, "Failed with YUV420P, trying YUV422 palette"},
    {VIDEO_PALETTE_YUYV, "Failed with YUV422, trying YUYV palette"},
    {VIDEO_PALETTE_RGB24, "Failed with YUYV, trying RGB24 palette"},
    {VIDEO_PALETTE_GREY, "Failed with RGB24, trying GREYSCALE palette"},
};

// Bytes of one width x height frame in a device palette; 0 for palettes we
// never ask for.
long frame_bytes(int palette, int width, int height) {
    long pixels = static_cast<long>(width) * height;
    switch (palette) {
    case VIDEO_PALETTE_YUV420P:
        return pixels * 3 / 2;
    case VIDEO_PALETTE_YUV422:
    case VIDEO_PALETTE_YUYV:
        return pixels * 2;
    case VIDEO_PALETTE_RGB24:
        return pixels * 3;
    case VIDEO_PALETTE_GREY:
        return pixels;
    default:
        return 0;
    }
}

// Bits per pixel of a palette, as the picture record states them.
int palette_depth(int palette) {
    switch (palette) {
    case VIDEO_PALETTE_YUV420P:
        return 12;
    case VIDEO_PALETTE_YUV422:
    case VIDEO_PALETTE_YUYV:
        return 16;
    case VIDEO_PALETTE_RGB24:
        return 24;
    default:
        return 8;
    }
}

const char *palette_in_use_message(int palette) {
    switch (palette) {
    case VIDEO_PALETTE_GREY:
        return "Using VIDEO_PALETTE_GREY palette";
    case VIDEO_PALETTE_RGB24:
        return "Using VIDEO_PALETTE_RGB24 palette";
    case VIDEO_PALETTE_YUV422:
        return "Using VIDEO_PALETTE_YUV422 palette";
    case VIDEO_PALETTE_YUYV:
        return "Using VIDEO_PALETTE_YUYV palette";
    default:
        return "Using VIDEO_PALETTE_YUV420P palette";
    }
}

// A frame of `bytes` starting `offset` bytes into the mapped area lies wholly
// inside it. Drivers size the area for their largest frame; anything else
// would have us read past the mapping.
bool frame_fits(long offset, long bytes, long size_map) {
    return offset >= 0 && bytes >= 0 && offset <= size_map - bytes;
}

// Tuner units: 1/16 kHz for a low-band tuner, else 1/16 MHz (62.5 kHz).
unsigned long tuner_units(unsigned long freq, const video_tuner &tuner) {
    if (tuner.flags & VIDEO_TUNER_LOW) return freq * 16;
    return freq * 10 / 625;
}

// Switches to channel input with norm. A channel that cannot be read is
// logged and left alone; -1 when the switch itself fails.
int select_channel(int dev, int input, int norm) {
    video_channel vid_chnl{};
    vid_chnl.channel = input;
    if (vid_ops->ioctl(dev, VIDIOCGCHAN, &vid_chnl) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCGCHAN)");
        return 0;
    }
    vid_chnl.channel = input;
    vid_chnl.norm = static_cast<uint16_t>(norm);
    if (vid_ops->ioctl(dev, VIDIOCSCHAN, &vid_chnl) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCSCHAN)");
        return -1;
    }
    return 0;
}

// Tunes tuner_number to freq kHz: 1 when tuned, 0 when the tuner cannot be
// read (logged), -1 when setting the frequency fails.
int tune(int dev, unsigned long freq, int tuner_number) {
    video_tuner vid_tuner{};
    vid_tuner.tuner = tuner_number;
    if (vid_ops->ioctl(dev, VIDIOCGTUNER, &vid_tuner) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCGTUNER)");
        return 0;
    }
    unsigned long freq_units = tuner_units(freq, vid_tuner);
    if (vid_ops->ioctl(dev, VIDIOCSFREQ, &freq_units) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCSFREQ)");
        return -1;
    }
    return 1;
}

int mcapture(int fd, unsigned int frame, int width, int height, int palette) {
    video_mmap vid_mmap{};
    vid_mmap.frame = frame;
    vid_mmap.width = width;
    vid_mmap.height = height;
    vid_mmap.format = static_cast<unsigned int>(palette);
    return vid_ops->ioctl(fd, VIDIOCMCAPTURE, &vid_mmap);
}

void convert_frame(int palette, unsigned char *map, const unsigned char *cap_map, int width,
                   int height) {
    switch (palette) {
    case VIDEO_PALETTE_YUV422:
    case VIDEO_PALETTE_YUYV:
        conv_yuv422to420p(map, cap_map, width, height);
        break;
    case VIDEO_PALETTE_RGB24:
        conv_rgb24toyuv420p(map, cap_map, width, height);
        break;
    default:
        memcpy(map, cap_map, static_cast<size_t>(frame_bytes(palette, width, height)));
        break;
    }
}

void *source_start(const config &conf, video_dev *viddev, int width, int height, int input,
                   int norm, unsigned long freq, int tuner_number) {
    return v4l_start(conf, viddev, width, height, input, norm, freq, tuner_number);
}

void source_set_input(const vid_capture &, const config &conf, video_dev *viddev, const frame &last,
                      const frame &image) {
    v4l_set_input(conf, viddev, last, image, conf.input, conf.norm, conf.roundrobin_skip,
                  static_cast<unsigned long>(conf.frequency), conf.tuner_number);
}

int source_next(const vid_capture &, video_dev *viddev, const frame &image) {
    return v4l_next(viddev, image);
}

} // namespace

const vid_source v4l_source = {"V4L1", source_start, source_set_input, source_next, v4l_close};

unsigned char *v4l_start(const config &conf, video_dev *viddev, int width, int height, int input,
                         int norm, unsigned long freq, int tuner_number) {
    int dev = viddev->fd;

    video_capability vid_caps{};
    if (vid_ops->ioctl(dev, VIDIOCGCAP, &vid_caps) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCGCAP)");
        return nullptr;
    }
    int palette =
        (vid_caps.type & VID_TYPE_MONOCHROME) ? VIDEO_PALETTE_GREY : VIDEO_PALETTE_YUV420P;

    if (input != INPUT_KEEP && select_channel(dev, input, norm) < 0) return nullptr;

    if (freq) {
        int tuned = tune(dev, freq, tuner_number);
        if (tuned < 0) return nullptr;
        if (tuned > 0 && conf.setup_mode) tavrik_log(-1, 0, "Frequency set");
    }

    video_mbuf vid_buf{};
    if (vid_ops->ioctl(dev, VIDIOCGMBUF, &vid_buf) == -1) {
        tavrik_log(LOG_ERR, 0, "ioctl(VIDIOCGMBUF) - Error device does not support memory map");
        tavrik_log(LOG_ERR, 0, "V4L capturing using read is deprecated!");
        tavrik_log(LOG_ERR, 0, "Tavrik only supports mmap.");
        return nullptr;
    }

    void *area = MAP_FAILED;
    if (vid_buf.size > 0)
        area = vid_ops->mmap(nullptr, static_cast<size_t>(vid_buf.size), PROT_READ | PROT_WRITE,
                             MAP_SHARED, dev, 0);
    else
        errno = EINVAL;
    if (area == MAP_FAILED) {
        tavrik_log(LOG_ERR, 1, "MAP_FAILED");
        return nullptr;
    }
    auto *map = static_cast<unsigned char *>(area);
    viddev->size_map = vid_buf.size;
    long offset1 = 0;
    if (vid_buf.frames >= 2) {
        viddev->v4l_maxbuffer = 2;
        offset1 = vid_buf.offsets[1];
    } else {
        viddev->v4l_maxbuffer = 1;
    }

    // Prime the first capture; the palette the device takes is the one used.
    viddev->v4l_curbuffer = 0;
    if (mcapture(dev, 0, width, height, palette) == -1) {
        bool taken = false;
        for (const palette_step &step : palette_fallback) {
            tavrik_log(LOG_DEBUG, 1, "%s", step.message);
            palette = step.palette;
            if (mcapture(dev, 0, width, height, palette) != -1) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            tavrik_log(LOG_ERR, 1, "Failed with all supported palettes - giving up");
            vid_ops->munmap(map, static_cast<size_t>(viddev->size_map));
            viddev->size_map = 0;
            return nullptr;
        }
    }

    viddev->v4l_fmt = palette;
    viddev->v4l_bufsize = static_cast<int>(frame_bytes(palette, width, height));
    tavrik_log(LOG_DEBUG, 0, "%s", palette_in_use_message(palette));

    if (!frame_fits(0, viddev->v4l_bufsize, viddev->size_map) ||
        (viddev->v4l_maxbuffer == 2 &&
         !frame_fits(offset1, viddev->v4l_bufsize, viddev->size_map))) {
        tavrik_log(LOG_ERR, 0,
                   "Capture area of %d bytes cannot hold %d frame(s) of %dx%d (%d bytes each)",
                   viddev->size_map, viddev->v4l_maxbuffer, width, height, viddev->v4l_bufsize);
        vid_ops->munmap(map, static_cast<size_t>(viddev->size_map));
        viddev->size_map = 0;
        return nullptr;
    }

    viddev->v4l_buffers[0] = map;
    viddev->v4l_buffers[1] = viddev->v4l_maxbuffer == 2 ? map + offset1 : nullptr;
    return map;
}

int v4l_next(video_dev *viddev, const frame &image) {
    unsigned char *map = image.data;
    int width = image.width;
    int height = image.height;
    int dev = viddev->fd;
    int frame = viddev->v4l_curbuffer;
    unsigned char *cap_map = viddev->v4l_buffers[frame];

    // A camera asking for a bigger frame than the buffers were set up for
    // would have us read past the mapping.
    if (!cap_map || !frame_fits(cap_map - viddev->v4l_buffers[0],
                                frame_bytes(viddev->v4l_fmt, width, height), viddev->size_map)) {
        tavrik_log(LOG_ERR, 0, "Capture buffer too small for a %dx%d frame", width, height);
        return -1;
    }

    // Signals arriving while we wait for the device would break the wait.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    // Start the next capture before waiting for the current one, so the
    // device fills one buffer while we convert the other.
    viddev->v4l_curbuffer++;
    if (viddev->v4l_curbuffer >= viddev->v4l_maxbuffer) viddev->v4l_curbuffer = 0;

    if (mcapture(dev, static_cast<unsigned int>(viddev->v4l_curbuffer), width, height,
                 viddev->v4l_fmt) == -1) {
        tavrik_log(LOG_ERR, 1, "mcapture error in proc %d", static_cast<int>(getpid()));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }

    int sync_frame = frame;
    if (vid_ops->ioctl(dev, VIDIOCSYNC, &sync_frame) == -1) {
        tavrik_log(LOG_ERR, 1, "sync error in proc %d", static_cast<int>(getpid()));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // The buffer may be half written or hold an old frame: no frame this
        // time, so the camera repeats its last good one and a device that
        // never completes a frame is noticed as lost.
        return 1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    convert_frame(viddev->v4l_fmt, map, cap_map, width, height);
    return 0;
}

void v4l_set_input(const config &conf, video_dev *viddev, const frame &last, const frame &image,
                   int input, int norm, int skip, unsigned long freq, int tuner_number) {
    int dev = viddev->fd;
    int width = image.width;
    int height = image.height;

    if (input == viddev->input && width == viddev->width && height == viddev->height &&
        freq == viddev->freq && tuner_number == viddev->tuner_number) {
        v4l_picture_controls(conf, last, viddev);
        return;
    }

    if (freq && tune(dev, freq, tuner_number) < 0) return;

    // Input 8 means the device's own input, here as at start.
    if (input != INPUT_KEEP && select_channel(dev, input, norm) < 0) return;

    v4l_picture_controls(conf, last, viddev);
    viddev->input = input;
    viddev->width = width;
    viddev->height = height;
    viddev->freq = freq;
    viddev->tuner_number = tuner_number;

    // The first frames after a switch still show the old input.
    for (int i = 0; i < skip; i++)
        if (v4l_next(viddev, image) < 0) break;
}

void v4l_picture_controls(const config &conf, const frame &last, video_dev *viddev) {
    int dev = viddev->fd;
    video_picture vid_pic{};
    bool have_picture = false;
    bool changed = false;

    auto read_picture = [&]() {
        if (have_picture) return;
        have_picture = true;
        if (vid_ops->ioctl(dev, VIDIOCGPICT, &vid_pic) == -1) {
            tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCGPICT)");
            // Whatever we send back must not change the capture format.
            vid_pic = video_picture{};
            vid_pic.palette = static_cast<uint16_t>(viddev->v4l_fmt);
            vid_pic.depth = static_cast<uint16_t>(palette_depth(viddev->v4l_fmt));
        }
    };
    // Options run 0..255; the device takes 16-bit values.
    auto scaled = [](int v) { return static_cast<uint16_t>(v * 256); };

    if (conf.contrast && conf.contrast != viddev->contrast) {
        read_picture();
        viddev->contrast = conf.contrast;
        vid_pic.contrast = scaled(conf.contrast);
        changed = true;
    }
    if (conf.saturation && conf.saturation != viddev->saturation) {
        read_picture();
        viddev->saturation = conf.saturation;
        vid_pic.colour = scaled(conf.saturation);
        changed = true;
    }
    if (conf.hue && conf.hue != viddev->hue) {
        read_picture();
        viddev->hue = conf.hue;
        vid_pic.hue = scaled(conf.hue);
        changed = true;
    }

    if (conf.autobright) {
        if (vid_do_autobright(conf, last, viddev)) {
            read_picture();
            vid_pic.brightness = scaled(viddev->brightness);
            changed = true;
        }
    } else if (conf.brightness && conf.brightness != viddev->brightness) {
        read_picture();
        viddev->brightness = conf.brightness;
        vid_pic.brightness = scaled(conf.brightness);
        changed = true;
    }

    if (changed && vid_ops->ioctl(dev, VIDIOCSPICT, &vid_pic) == -1)
        tavrik_log(LOG_ERR, 1, "ioctl (VIDIOCSPICT)");
}

void v4l_close(video_dev *viddev) {
    vid_ops->close(viddev->fd);
    if (viddev->v4l_buffers[0])
        vid_ops->munmap(viddev->v4l_buffers[0], static_cast<size_t>(viddev->size_map));
    viddev->v4l_buffers[0] = nullptr;
    viddev->v4l_buffers[1] = nullptr;
    viddev->size_map = 0;
}
