#include "capture/v4l2.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "capture/dev_ops.hpp"
#include "capture/video_conv.hpp"
#include "capture/video_dev.hpp"
#include "conf/config.hpp"

const uint32_t supported_formats[V4L2_PALETTE_COUNT] = {
    V4L2_PIX_FMT_SN9C10X, // 0 'S910'
    V4L2_PIX_FMT_SBGGR8,  // 1 'BA81'
    V4L2_PIX_FMT_MJPEG,   // 2 'MJPG'
    V4L2_PIX_FMT_JPEG,    // 3 'JPEG'
    V4L2_PIX_FMT_RGB24,   // 4 'RGB3'
    V4L2_PIX_FMT_UYVY,    // 5 'UYVY'
    V4L2_PIX_FMT_YUYV,    // 6 'YUYV'
    V4L2_PIX_FMT_YUV422P, // 7 '422P'
    V4L2_PIX_FMT_YUV420,  // 8 'YU12'
};

const uint32_t queried_ctrls[] = {
    V4L2_CID_BRIGHTNESS,
    V4L2_CID_CONTRAST,
    V4L2_CID_SATURATION,
    V4L2_CID_HUE,
    V4L2_CID_RED_BALANCE,
    V4L2_CID_BLUE_BALANCE,
    V4L2_CID_GAMMA,
    V4L2_CID_EXPOSURE,
    V4L2_CID_AUTOGAIN,
    V4L2_CID_GAIN,
    V4L2_CID_PRIVATE_BASE,
    V4L2_CID_PRIVATE_BASE + 1,
    0,
};

const int v4l2_frame_timeout_ms = 1000;

namespace {

// Broken drivers may answer every index of an enumeration; stop somewhere.
constexpr unsigned ENUM_LIMIT = 256;

struct fourcc_text {
    char s[5];
};

fourcc_text fourcc(uint32_t f) {
    fourcc_text t;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        t.s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    t.s[4] = '\0';
    return t;
}

int xioctl(int fd, unsigned long request, void *arg) {
    int ret;
    do
        ret = vid_ops->ioctl(fd, request, arg);
    while (ret == -1 && errno == EINTR);
    return ret;
}

src_v4l2_t *private_of(video_dev *viddev) {
    return static_cast<src_v4l2_t *>(viddev->v4l2_private);
}

int v4l2_get_capability(src_v4l2_t *s) {
    if (xioctl(s->fd, VIDIOC_QUERYCAP, &s->cap) < 0) {
        tavrik_log(LOG_ERR, 0, "Not a V4L2 device?");
        return -1;
    }
    // The kernel's texts are fixed-size arrays; never read past them.
    tavrik_log(LOG_INFO, 0, "cap.driver: \"%.*s\"", static_cast<int>(sizeof(s->cap.driver)),
               reinterpret_cast<const char *>(s->cap.driver));
    tavrik_log(LOG_INFO, 0, "cap.card: \"%.*s\"", static_cast<int>(sizeof(s->cap.card)),
               reinterpret_cast<const char *>(s->cap.card));
    tavrik_log(LOG_INFO, 0, "cap.bus_info: \"%.*s\"", static_cast<int>(sizeof(s->cap.bus_info)),
               reinterpret_cast<const char *>(s->cap.bus_info));
    tavrik_log(LOG_INFO, 0, "cap.capabilities=0x%08X", s->cap.capabilities);

    static const struct {
        uint32_t bit;
        const char *line;
    } bits[] = {
        {V4L2_CAP_VIDEO_CAPTURE, "- VIDEO_CAPTURE"},
        {V4L2_CAP_VIDEO_OUTPUT, "- VIDEO_OUTPUT"},
        {V4L2_CAP_VIDEO_OVERLAY, "- VIDEO_OVERLAY"},
        {V4L2_CAP_VBI_CAPTURE, "- VBI_CAPTURE"},
        {V4L2_CAP_VBI_OUTPUT, "- VBI_OUTPUT"},
        {V4L2_CAP_RDS_CAPTURE, "- RDS_CAPTURE"},
        {V4L2_CAP_TUNER, "- TUNER"},
        {V4L2_CAP_AUDIO, "- AUDIO"},
        {V4L2_CAP_READWRITE, "- READWRITE"},
        {V4L2_CAP_ASYNCIO, "- ASYNCIO"},
        {V4L2_CAP_STREAMING, "- STREAMING"},
        {V4L2_CAP_TIMEPERFRAME, "- TIMEPERFRAME"},
    };
    for (const auto &b : bits)
        if (s->cap.capabilities & b.bit) tavrik_log(LOG_INFO, 0, "%s", b.line);

    if (!(s->cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        tavrik_log(LOG_ERR, 0, "Device does not support capturing.");
        return -1;
    }
    return 0;
}

int v4l2_select_input(src_v4l2_t *s, int in, int norm, unsigned long freq, int /*tuner_number*/) {
    // 8 is how the configuration names the only input of a USB camera.
    if (in == 8) in = 0;

    v4l2_input input;
    memset(&input, 0, sizeof(input));
    input.index = static_cast<uint32_t>(in);
    if (in < 0 || xioctl(s->fd, VIDIOC_ENUMINPUT, &input) == -1) {
        if (in < 0) errno = EINVAL;
        tavrik_log(LOG_ERR, 1, "Unable to query input %d VIDIOC_ENUMINPUT", in);
        return -1;
    }
    if (debug_level > 6) {
        tavrik_log(LOG_INFO, 0, "%s: name = \"%.*s\", type 0x%08X, status %08x", __func__,
                   static_cast<int>(sizeof(input.name)), reinterpret_cast<const char *>(input.name),
                   input.type, input.status);
        if (input.type & V4L2_INPUT_TYPE_TUNER) tavrik_log(LOG_INFO, 0, "- TUNER");
        if (input.type & V4L2_INPUT_TYPE_CAMERA) tavrik_log(LOG_INFO, 0, "- CAMERA");
    }

    if (xioctl(s->fd, VIDIOC_S_INPUT, &in) == -1) {
        tavrik_log(LOG_ERR, 1, "Error selecting input %d VIDIOC_S_INPUT", in);
        return -1;
    }

    v4l2_std_id std_id = 0;
    if (xioctl(s->fd, VIDIOC_G_STD, &std_id) == -1) {
        if (debug_level > 6) tavrik_log(LOG_INFO, 0, "Device doesn't support VIDIOC_G_STD");
    } else if (std_id) {
        v4l2_standard standard;
        memset(&standard, 0, sizeof(standard));
        while (standard.index < ENUM_LIMIT && xioctl(s->fd, VIDIOC_ENUMSTD, &standard) == 0) {
            if ((standard.id & std_id) && debug_level > 6)
                tavrik_log(LOG_INFO, 0, "- video standard %.*s",
                           static_cast<int>(sizeof(standard.name)),
                           reinterpret_cast<const char *>(standard.name));
            standard.index++;
        }
        switch (norm) {
        case 1:
            std_id = V4L2_STD_NTSC;
            break;
        case 2:
            std_id = V4L2_STD_SECAM;
            break;
        default:
            std_id = V4L2_STD_PAL;
            break;
        }
        if (xioctl(s->fd, VIDIOC_S_STD, &std_id) == -1)
            tavrik_log(LOG_ERR, 1, "Error selecting standard method %d VIDIOC_S_STD", norm);
    }

    // A frequency of 0 means the tuner is left where it is.
    if ((input.type & V4L2_INPUT_TYPE_TUNER) && freq > 0) {
        v4l2_tuner tuner;
        memset(&tuner, 0, sizeof(tuner));
        tuner.index = input.tuner;
        if (xioctl(s->fd, VIDIOC_G_TUNER, &tuner) == -1) {
            tavrik_log(LOG_ERR, 1, "tuner %d VIDIOC_G_TUNER", input.tuner);
            return 0;
        }
        v4l2_frequency f;
        memset(&f, 0, sizeof(f));
        f.tuner = input.tuner;
        f.type = V4L2_TUNER_ANALOG_TV;
        // Whole MHz in units of 62.5 kHz.
        f.frequency = static_cast<uint32_t>((freq / 1000) * 16);
        if (xioctl(s->fd, VIDIOC_S_FREQUENCY, &f) == -1)
            tavrik_log(LOG_ERR, 1, "freq %lu VIDIOC_S_FREQUENCY", freq);
    }
    return 0;
}

int v4l2_do_set_pix_format(uint32_t pixformat, src_v4l2_t *s, int *width, int *height) {
    memset(&s->fmt, 0, sizeof(s->fmt));
    s->fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s->fmt.fmt.pix.width = static_cast<uint32_t>(*width);
    s->fmt.fmt.pix.height = static_cast<uint32_t>(*height);
    s->fmt.fmt.pix.pixelformat = pixformat;
    s->fmt.fmt.pix.field = V4L2_FIELD_ANY;

    // A driver that substitutes another format does not support this one.
    if (xioctl(s->fd, VIDIOC_TRY_FMT, &s->fmt) == -1 || s->fmt.fmt.pix.pixelformat != pixformat)
        return -1;

    fourcc_text name = fourcc(pixformat);
    tavrik_log(LOG_INFO, 0, "Test palette %s (%dx%d)", name.s, *width, *height);

    if (static_cast<int>(s->fmt.fmt.pix.width) != *width ||
        static_cast<int>(s->fmt.fmt.pix.height) != *height) {
        tavrik_log(LOG_INFO, 0, "Adjusting resolution from %ix%i to %ix%i.", *width, *height,
                   s->fmt.fmt.pix.width, s->fmt.fmt.pix.height);
        *width = static_cast<int>(s->fmt.fmt.pix.width);
        *height = static_cast<int>(s->fmt.fmt.pix.height);
    }

    if (xioctl(s->fd, VIDIOC_S_FMT, &s->fmt) == -1) {
        tavrik_log(LOG_ERR, 1, "Error setting pixel format VIDIOC_S_FMT");
        return -1;
    }
    if (s->fmt.fmt.pix.pixelformat != pixformat) return -1;
    // What S_FMT settled on is what the frames will be.
    *width = static_cast<int>(s->fmt.fmt.pix.width);
    *height = static_cast<int>(s->fmt.fmt.pix.height);

    tavrik_log(LOG_INFO, 0,
               "Using palette %s (%dx%d) bytesperlines %d sizeimage %d colorspace %08x", name.s,
               *width, *height, s->fmt.fmt.pix.bytesperline, s->fmt.fmt.pix.sizeimage,
               s->fmt.fmt.pix.colorspace);
    return 0;
}

int v4l2_set_pix_format(const config &conf, src_v4l2_t *s, int *width, int *height) {
    int index = conf.v4l2_palette;
    if (index < V4L2_PALETTE_COUNT) {
        if (v4l2_do_set_pix_format(supported_formats[index], s, width, height) == 0) return 0;
        tavrik_log(LOG_INFO, 0, "Config palette index %d (%s) doesn't work.", index,
                   fourcc(supported_formats[index]).s);
    } else {
        // Not a palette at all: look for the best one the device has.
        tavrik_log(LOG_ERR, 0, "Config palette index %d is not a palette (0 to %d).", index,
                   V4L2_PALETTE_COUNT - 1);
    }
    tavrik_log(LOG_INFO, 0, "Supported palettes:");

    int best = -1;
    v4l2_fmtdesc fmtd;
    memset(&fmtd, 0, sizeof(fmtd));
    fmtd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    while (fmtd.index < ENUM_LIMIT && xioctl(s->fd, VIDIOC_ENUM_FMT, &fmtd) == 0) {
        fourcc_text name = fourcc(fmtd.pixelformat);
        tavrik_log(LOG_INFO, 0, "%i: %c%c%c%c (%.*s)", fmtd.index, name.s[0], name.s[1], name.s[2],
                   name.s[3], static_cast<int>(sizeof(fmtd.description)),
                   reinterpret_cast<const char *>(fmtd.description));
        for (int i = best + 1; i < V4L2_PALETTE_COUNT; i++)
            if (fmtd.pixelformat == supported_formats[i]) best = i;
        uint32_t next = fmtd.index + 1;
        memset(&fmtd, 0, sizeof(fmtd));
        fmtd.index = next;
        fmtd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    }

    if (best >= 0) {
        fourcc_text name = fourcc(supported_formats[best]);
        tavrik_log(LOG_INFO, 0, "Selected palette %s", name.s);
        if (v4l2_do_set_pix_format(supported_formats[best], s, width, height) == 0) return 0;
        tavrik_log(LOG_ERR, 1, "VIDIOC_TRY_FMT failed for format %s", name.s);
    }
    tavrik_log(LOG_ERR, 0, "Unable to find a compatible palette format.");
    return -1;
}

int v4l2_scan_controls(src_v4l2_t *s) {
    int count = 0;
    v4l2_queryctrl q;
    for (int i = 0; queried_ctrls[i]; i++) {
        memset(&q, 0, sizeof(q));
        q.id = queried_ctrls[i];
        if (xioctl(s->fd, VIDIOC_QUERYCTRL, &q) == 0) {
            s->ctrl_flags |= 1u << i;
            count++;
        }
    }
    if (!count) return 0;

    s->controls = static_cast<v4l2_queryctrl *>(mymalloc(count * sizeof(v4l2_queryctrl)));
    memset(s->controls, 0, count * sizeof(v4l2_queryctrl));
    int n = 0;
    for (int i = 0; queried_ctrls[i] && n < count; i++) {
        if (!(s->ctrl_flags & (1u << i))) continue;
        v4l2_queryctrl *c = &s->controls[n++];
        c->id = queried_ctrls[i];
        if (xioctl(s->fd, VIDIOC_QUERYCTRL, c) == -1) {
            // Gone between the two looks: keep the slot, never set it.
            c->id = queried_ctrls[i];
            c->flags |= V4L2_CTRL_FLAG_DISABLED;
            continue;
        }
        tavrik_log(LOG_INFO, 0, "found control 0x%08x, \"%.*s\", range %d,%d %s", c->id,
                   static_cast<int>(sizeof(c->name)), reinterpret_cast<const char *>(c->name),
                   c->minimum, c->maximum,
                   (c->flags & V4L2_CTRL_FLAG_DISABLED) ? "!DISABLED!" : "");
        v4l2_control ctrl;
        memset(&ctrl, 0, sizeof(ctrl));
        ctrl.id = c->id;
        if (xioctl(s->fd, VIDIOC_G_CTRL, &ctrl) == 0)
            tavrik_log(LOG_INFO, 0, "\t\"%.*s\", default %d, current %d",
                       static_cast<int>(sizeof(c->name)), reinterpret_cast<const char *>(c->name),
                       c->default_value, ctrl.value);
    }
    return 0;
}

// Unmaps whatever buffers are mapped and hands them back to the driver.
void release_buffers(src_v4l2_t *s) {
    if (s->buffers) {
        for (uint32_t i = 0; i < s->req.count; i++)
            if (s->buffers[i].ptr) vid_ops->munmap(s->buffers[i].ptr, s->buffers[i].size);
        free(s->buffers);
        s->buffers = nullptr;
    }
}

int v4l2_set_mmap(src_v4l2_t *s) {
    if (!(s->cap.capabilities & V4L2_CAP_STREAMING)) return -1;

    memset(&s->req, 0, sizeof(s->req));
    s->req.count = 4;
    s->req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s->req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(s->fd, VIDIOC_REQBUFS, &s->req) == -1) {
        tavrik_log(LOG_ERR, 1, "Error requesting buffers %d for memory map. VIDIOC_REQBUFS",
                   s->req.count);
        s->req.count = 0;
        return -1;
    }
    tavrik_log(LOG_DEBUG, 0, "mmap information:");
    tavrik_log(LOG_DEBUG, 0, "frames=%d", s->req.count);

    if (s->req.count < 2) {
        tavrik_log(LOG_ERR, 0, "Insufficient buffer memory.");
        return -1;
    }

    size_t bytes = s->req.count * sizeof(v4l2_mapped_buff);
    s->buffers = static_cast<v4l2_mapped_buff *>(mymalloc(bytes));
    memset(s->buffers, 0, bytes);

    for (uint32_t i = 0; i < s->req.count; i++) {
        v4l2_buffer b;
        memset(&b, 0, sizeof(b));
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(s->fd, VIDIOC_QUERYBUF, &b) == -1) {
            tavrik_log(LOG_ERR, 0, "Error querying buffer %d VIDIOC_QUERYBUF", i);
            return -1;
        }
        void *p =
            vid_ops->mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, b.m.offset);
        if (p == MAP_FAILED) {
            tavrik_log(LOG_ERR, 1, "Error mapping buffer %i mmap", i);
            return -1;
        }
        s->buffers[i].ptr = static_cast<unsigned char *>(p);
        s->buffers[i].size = b.length;
        tavrik_log(LOG_DEBUG, 0, "%i length=%d", i, b.length);
    }

    s->map = -1;

    for (uint32_t i = 0; i < s->req.count; i++) {
        memset(&s->buf, 0, sizeof(s->buf));
        s->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        s->buf.memory = V4L2_MEMORY_MMAP;
        s->buf.index = i;
        if (xioctl(s->fd, VIDIOC_QBUF, &s->buf) == -1) {
            tavrik_log(LOG_ERR, 1, "buffer index %d VIDIOC_QBUF", s->buf.index);
            return -1;
        }
    }

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(s->fd, VIDIOC_STREAMON, &type) == -1) {
        tavrik_log(LOG_ERR, 1, "Error starting stream VIDIOC_STREAMON");
        return -1;
    }
    return 0;
}

// Frees the private record of a start that failed part way, leaving the
// descriptor open for the V4L1 attempt.
void v4l2_start_failed(video_dev *viddev, src_v4l2_t *s) {
    if (s->req.count) {
        release_buffers(s);
        // Give the buffers back so that nothing holds the device's queue.
        v4l2_requestbuffers none;
        memset(&none, 0, sizeof(none));
        none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        none.memory = V4L2_MEMORY_MMAP;
        xioctl(s->fd, VIDIOC_REQBUFS, &none);
    }
    free(s->controls);
    free(s);
    viddev->v4l2_private = nullptr;
    viddev->v4l2 = 0;
}

int v4l2_set_control(src_v4l2_t *s, uint32_t cid, int value) {
    if (!s->controls) return -1;
    int pos = 0;
    int i = 0;
    for (; queried_ctrls[i]; i++) {
        if (queried_ctrls[i] == cid) break;
        if (s->ctrl_flags & (1u << i)) pos++;
    }
    if (!queried_ctrls[i] || !(s->ctrl_flags & (1u << i))) return -1;

    const v4l2_queryctrl *q = &s->controls[pos];
    int device_value;
    switch (q->type) {
    case V4L2_CTRL_TYPE_INTEGER:
        // Wide arithmetic: a full 32-bit range must not overflow the product.
        device_value = static_cast<int>(
            q->minimum + static_cast<long long>(value) *
                             (static_cast<long long>(q->maximum) - q->minimum) / 256);
        break;
    case V4L2_CTRL_TYPE_BOOLEAN:
        device_value = value != 0 ? 1 : 0;
        break;
    default:
        tavrik_log(LOG_ERR, 0, "%s: control type not supported yet", __func__);
        return -1;
    }

    v4l2_control ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.id = cid;
    ctrl.value = device_value;
    int ret = xioctl(s->fd, VIDIOC_S_CTRL, &ctrl);
    if (debug_level > 6)
        tavrik_log(LOG_INFO, 0, "setting control \"%.*s\" to %d (ret %d %s) %s",
                   static_cast<int>(sizeof(q->name)), reinterpret_cast<const char *>(q->name),
                   device_value, ret, ret == -1 ? strerror(errno) : "",
                   (q->flags & V4L2_CTRL_FLAG_DISABLED) ? "Control is DISABLED!" : "");
    return 0;
}

void v4l2_picture_controls(const config &conf, const frame &last, video_dev *viddev) {
    src_v4l2_t *s = private_of(viddev);

    if (conf.contrast && conf.contrast != viddev->contrast) {
        viddev->contrast = conf.contrast;
        v4l2_set_control(s, V4L2_CID_CONTRAST, viddev->contrast);
    }
    if (conf.saturation && conf.saturation != viddev->saturation) {
        viddev->saturation = conf.saturation;
        v4l2_set_control(s, V4L2_CID_SATURATION, viddev->saturation);
    }
    if (conf.hue && conf.hue != viddev->hue) {
        viddev->hue = conf.hue;
        v4l2_set_control(s, V4L2_CID_HUE, viddev->hue);
    }

    bool set_brightness = false;
    if (conf.autobright) {
        // The regulator reads the last frame as captured; none yet, nothing to regulate.
        if (last.data && vid_do_autobright(conf, last, viddev)) set_brightness = true;
    } else if (conf.brightness && conf.brightness != viddev->brightness) {
        viddev->brightness = conf.brightness;
        set_brightness = true;
    }
    // Devices without a brightness control usually offer gain instead.
    if (set_brightness && v4l2_set_control(s, V4L2_CID_BRIGHTNESS, viddev->brightness) == -1)
        v4l2_set_control(s, V4L2_CID_GAIN, viddev->brightness);
}

// Gives the held buffer back, waits for the next filled one and takes it.
// 0 frame taken; 1 no frame this time; -1 the device failed.
int v4l2_capture(src_v4l2_t *s) {
    if (s->held) {
        if (xioctl(s->fd, VIDIOC_QBUF, &s->buf) == -1) {
            tavrik_log(LOG_ERR, 1, "%s: VIDIOC_QBUF", "v4l2_next");
            return -1;
        }
        s->held = 0;
    }

    // A device that stops delivering must not hang the camera thread: the
    // camera loop counts missing frames and closes the device in the end.
    if (s->fd < FD_SETSIZE) {
        for (;;) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(s->fd, &fds);
            timeval tv;
            tv.tv_sec = v4l2_frame_timeout_ms / 1000;
            tv.tv_usec = (v4l2_frame_timeout_ms % 1000) * 1000;
            int r = vid_ops->select(s->fd + 1, &fds, nullptr, nullptr, &tv);
            if (r > 0) break;
            if (r == -1 && errno == EINTR) continue;
            if (r == -1) {
                tavrik_log(LOG_ERR, 1, "%s: select", "v4l2_next");
                return -1;
            }
            if (s->stalled++ == 0)
                tavrik_log(LOG_ERR, 0, "%s: no frame from the device within %d ms", "v4l2_next",
                           v4l2_frame_timeout_ms);
            return 1;
        }
    }

    memset(&s->buf, 0, sizeof(s->buf));
    s->buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s->buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(s->fd, VIDIOC_DQBUF, &s->buf) == -1) {
        if (errno == EIO) {
            // The driver dequeued a buffer it could not fill; buffers come
            // back in ring order, so it is the one after the last, and it is
            // given back at the next capture.
            s->pframe = s->req.count ? (s->pframe + 1) % static_cast<int>(s->req.count) : 0;
            s->buf.index = static_cast<uint32_t>(s->pframe);
            s->held = 1;
            tavrik_log(LOG_ERR, 1, "%s: VIDIOC_DQBUF: EIO (s->pframe %d)", "v4l2_next", s->pframe);
            return 1;
        }
        if (errno == EAGAIN) return 1;
        tavrik_log(LOG_ERR, 1, "%s: VIDIOC_DQBUF", "v4l2_next");
        return -1;
    }
    if (s->buf.index >= s->req.count) {
        tavrik_log(LOG_ERR, 0, "%s: VIDIOC_DQBUF returned buffer %u of %u", "v4l2_next",
                   s->buf.index, s->req.count);
        return -1;
    }
    s->held = 1;
    s->stalled = 0;
    s->pframe = static_cast<int>(s->buf.index);
    v4l2_mapped_buff *b = &s->buffers[s->pframe];
    b->used = std::min<size_t>(s->buf.bytesused, b->size);
    // A frame the driver marks as damaged is a lost frame, like EIO above.
    if (s->buf.flags & V4L2_BUF_FLAG_ERROR) return 1;
    return 0;
}

// Bytes a frame of the format needs in its buffer at width x height; 0 for
// compressed formats, which carry their own length.
size_t frame_bytes(uint32_t pixelformat, size_t pixels) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_SBGGR8:
        return pixels;
    case V4L2_PIX_FMT_RGB24:
        return pixels * 3;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV422P:
        return pixels * 2;
    case V4L2_PIX_FMT_YUV420:
        return pixels * 3 / 2;
    default:
        return 0;
    }
}

int v4l2_convert(unsigned char *scratch, src_v4l2_t *s, const frame &image) {
    unsigned char *map = image.data;
    int width = image.width;
    int height = image.height;
    v4l2_mapped_buff *b = &s->buffers[s->pframe];
    const unsigned char *src = b->ptr;
    uint32_t pixelformat = s->fmt.fmt.pix.pixelformat;
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);

    // The conversions read a whole frame at the camera's size: never past the mapping.
    size_t need = frame_bytes(pixelformat, pixels);
    if (need > b->size) {
        tavrik_log(LOG_ERR, 0, "Capture buffer of %zu bytes cannot hold a %dx%d %s frame", b->size,
                   width, height, fourcc(pixelformat).s);
        return -1;
    }

    switch (pixelformat) {
    case V4L2_PIX_FMT_SN9C10X:
    case V4L2_PIX_FMT_SBGGR8: {
        if (!scratch) {
            tavrik_log(LOG_ERR, 0, "%s: no scratch buffer for Bayer frames", "v4l2_next");
            return -1;
        }
        const unsigned char *bayer = src;
        if (pixelformat == V4L2_PIX_FMT_SN9C10X) {
            // The decoder may look one byte past width x height bytes of codes.
            const unsigned char *codes = src;
            if (b->size < pixels + 1) {
                memset(scratch, 0, pixels + 1);
                memcpy(scratch, src, b->size);
                codes = scratch;
            }
            sonix_decompress(map, codes, width, height);
            bayer = map;
        }
        bayer2rgb24(scratch, bayer, width, height);
        conv_rgb24toyuv420p(map, scratch, width, height);
        return 0;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return mjpegtoyuv420p(map, src, width, height, static_cast<unsigned int>(b->used));
    case V4L2_PIX_FMT_RGB24:
        conv_rgb3toyuv420p(map, src, width, height);
        return 0;
    case V4L2_PIX_FMT_UYVY:
        conv_uyvyto420p(map, src, static_cast<unsigned>(width), static_cast<unsigned>(height));
        return 0;
    case V4L2_PIX_FMT_YUYV:
        conv_yuv422to420p(map, src, width, height);
        return 0;
    case V4L2_PIX_FMT_YUV422P:
        conv_yuv422pto420p(image, src);
        return 0;
    case V4L2_PIX_FMT_YUV420:
        memcpy(map, src, pixels * 3 / 2);
        return 0;
    default:
        return 1;
    }
}

bool taken_after(const v4l2_buffer &buf, const timeval &wall, const timespec &mono) {
    // Most drivers stamp frames with the monotonic clock, older ones with
    // the wall clock; compare with the switch time on the same clock.
    long sec, usec;
    if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        sec = mono.tv_sec;
        usec = mono.tv_nsec / 1000;
    } else {
        sec = wall.tv_sec;
        usec = wall.tv_usec;
    }
    if (buf.timestamp.tv_sec != sec) return buf.timestamp.tv_sec > sec;
    return buf.timestamp.tv_usec > usec;
}

void src_set_input(const vid_capture &cap, const config &conf, video_dev *viddev, const frame &last,
                   const frame &image) {
    v4l2_set_input(cap, viddev, last, image, conf);
}

void src_close(video_dev *viddev) {
    if (!viddev->v4l2_private) {
        vid_ops->close(viddev->fd);
        return;
    }
    v4l2_close(viddev);
    v4l2_cleanup(viddev);
}

} // namespace

void conv_yuv422pto420p(const frame &out_frame, const unsigned char *cap_map) {
    unsigned char *map = out_frame.data;
    int width = out_frame.width;
    int height = out_frame.height;
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    memcpy(map, cap_map, pixels);
    int cw = width / 2;
    for (int plane = 0; plane < 2; plane++) {
        const unsigned char *in = cap_map + pixels + plane * (pixels / 2);
        unsigned char *out = map + pixels + plane * (pixels / 4);
        for (int r = 0; r < height / 2; r++) {
            const unsigned char *a = in + static_cast<size_t>(2 * r) * cw;
            const unsigned char *b = a + cw;
            unsigned char *o = out + static_cast<size_t>(r) * cw;
            for (int j = 0; j < cw; j++)
                o[j] = static_cast<unsigned char>((a[j] + b[j]) >> 1);
        }
    }
}

void *v4l2_start(const config &conf, video_dev *viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number) {
    auto *s = static_cast<src_v4l2_t *>(mymalloc(sizeof(src_v4l2_t)));
    memset(s, 0, sizeof(*s));
    viddev->v4l2_private = s;
    s->fd = viddev->fd;
    s->pframe = -1;
    s->fps = static_cast<unsigned int>(conf.frame_limit);

    if (v4l2_get_capability(s) || v4l2_select_input(s, input, norm, freq, tuner_number) ||
        v4l2_set_pix_format(conf, s, &width, &height) || v4l2_scan_controls(s) ||
        v4l2_set_mmap(s)) {
        v4l2_start_failed(viddev, s);
        return nullptr;
    }

    viddev->width = width;
    viddev->height = height;
    viddev->v4l_fmt = VIDEO_PALETTE_YUV420P;
    viddev->v4l_bufsize = width * height * 3 / 2;
    viddev->size_map = 0;
    viddev->v4l_maxbuffer = 1;
    viddev->v4l_curbuffer = 0;
    viddev->v4l_buffers[0] = viddev->v4l_buffers[1] = nullptr;
    return s;
}

void v4l2_set_input(const vid_capture &cap, video_dev *viddev, const frame &last,
                    const frame &image, const config &conf) {
    src_v4l2_t *s = private_of(viddev);
    if (!s) return;
    int width = image.width;
    int height = image.height;

    if (conf.input == viddev->input && width == viddev->width && height == viddev->height &&
        conf.frequency == viddev->freq && conf.tuner_number == viddev->tuner_number) {
        v4l2_picture_controls(conf, last, viddev);
        return;
    }

    v4l2_select_input(s, conf.input, conf.norm, static_cast<unsigned long>(conf.frequency),
                      conf.tuner_number);
    timeval switch_time;
    gettimeofday(&switch_time, nullptr);
    timespec switch_mono;
    clock_gettime(CLOCK_MONOTONIC, &switch_mono);

    v4l2_picture_controls(conf, last, viddev);
    viddev->input = conf.input;
    viddev->width = width;
    viddev->height = height;
    viddev->freq = static_cast<unsigned long>(conf.frequency);
    viddev->tuner_number = conf.tuner_number;
    if (debug_level > 6)
        tavrik_log(LOG_DEBUG, 0, "set_input_skip_frame switch_time=%ld:%ld",
                   static_cast<long>(switch_time.tv_sec), static_cast<long>(switch_time.tv_usec));

    // Frames already in the queue show the previous input.
    for (uint32_t i = 0; i < s->req.count; i++) {
        if (v4l2_next(cap, viddev, image) != 0) break;
        if (taken_after(s->buf, switch_time, switch_mono)) break;
        if (debug_level > 6)
            tavrik_log(LOG_DEBUG, 0, "got frame before switch timestamp=%ld:%ld",
                       static_cast<long>(s->buf.timestamp.tv_sec),
                       static_cast<long>(s->buf.timestamp.tv_usec));
    }
    for (int i = 1; i < conf.roundrobin_skip; i++)
        v4l2_next(cap, viddev, image);
}

int v4l2_next(const vid_capture &cap, video_dev *viddev, const frame &image) {
    src_v4l2_t *s = private_of(viddev);
    if (viddev->v4l_fmt != VIDEO_PALETTE_YUV420P || !s) return -1;

    // The process-wide signals must not cut the wait for a frame short.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int ret = v4l2_capture(s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (ret != 0) return ret;

    return v4l2_convert(cap.scratch, s, image);
}

void v4l2_close(video_dev *viddev) {
    src_v4l2_t *s = private_of(viddev);
    if (!s || s->fd < 0) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(s->fd, VIDIOC_STREAMOFF, &type);
    vid_ops->close(s->fd);
    s->fd = -1;
}

void v4l2_cleanup(video_dev *viddev) {
    src_v4l2_t *s = private_of(viddev);
    if (!s) return;
    release_buffers(s);
    free(s->controls);
    free(s);
    viddev->v4l2_private = nullptr;
}

const vid_source v4l2_source = {"V4L2", v4l2_start, src_set_input, v4l2_next, src_close};
