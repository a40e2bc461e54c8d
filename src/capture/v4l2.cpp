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
    V4L2_PIX_FMT_GREY,    // 9 'GREY'
    V4L2_PIX_FMT_NV12,    // 10 'NV12'
    V4L2_PIX_FMT_YVU420,  // 11 'YV12'
    V4L2_PIX_FMT_SGBRG8,  // 12 'GBRG'
    V4L2_PIX_FMT_SGRBG8,  // 13 'GRBG'
    V4L2_PIX_FMT_SRGGB8,  // 14 'RGGB'
};

// The planar 4:2:0 layouts first among the added ones, the Bayer orders
// next; grey last, as it loses a colour camera's colour.
const int palette_preference[V4L2_PALETTE_COUNT] = {8, 7,  6,  5,  4,  3,  2, 1,
                                                    0, 10, 11, 12, 13, 14, 9};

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

// Result of a step that found the device held by another program (it
// refused with EBUSY). Nothing is logged for it where it is found.
constexpr int V4L2_BUSY = 1;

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

bool multiplanar(const src_v4l2_t *s) {
    return s->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// A format as either interface gives it.
struct fmt_info {
    uint32_t pixelformat, width, height, bytesperline, colorspace, quantization, planes;
};

fmt_info fmt_of(const src_v4l2_t *s, const v4l2_format &f) {
    if (multiplanar(s)) {
        const v4l2_pix_format_mplane &p = f.fmt.pix_mp;
        return {p.pixelformat, p.width,        p.height,    p.plane_fmt[0].bytesperline,
                p.colorspace,  p.quantization, p.num_planes};
    }
    const v4l2_pix_format &p = f.fmt.pix;
    // The extended fields count only when the driver (or the kernel for it)
    // says they are filled in.
    uint32_t quantization = p.priv == V4L2_PIX_FMT_PRIV_MAGIC ? p.quantization : 0;
    return {p.pixelformat, p.width, p.height, p.bytesperline, p.colorspace, quantization, 1};
}

void fmt_request(const src_v4l2_t *s, v4l2_format &f, uint32_t pixelformat, int width, int height) {
    memset(&f, 0, sizeof(f));
    f.type = s->buf_type;
    if (multiplanar(s)) {
        f.fmt.pix_mp.width = static_cast<uint32_t>(width);
        f.fmt.pix_mp.height = static_cast<uint32_t>(height);
        f.fmt.pix_mp.pixelformat = pixelformat;
        f.fmt.pix_mp.field = V4L2_FIELD_ANY;
        f.fmt.pix_mp.num_planes = 1;
    } else {
        f.fmt.pix.width = static_cast<uint32_t>(width);
        f.fmt.pix.height = static_cast<uint32_t>(height);
        f.fmt.pix.pixelformat = pixelformat;
        f.fmt.pix.field = V4L2_FIELD_ANY;
    }
}

// The capture interface the device offers: what the opened node does
// (device_caps) where the driver tells it, else the whole device.
uint32_t capture_caps(const v4l2_capability &cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

int v4l2_get_capability(src_v4l2_t *s) {
    if (xioctl(s->fd, VIDIOC_QUERYCAP, &s->cap) < 0) {
        tavrik_log(LOG_ERR, 0, "Not a V4L2 device?");
        return -1;
    }
    uint32_t caps = capture_caps(s->cap);
    // Single-planar where the device has it; multi-planar only devices
    // (common among SoC capture drivers) with formats of one plane.
    s->buf_type = (caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
                      ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                      : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    return 0;
}

bool can_capture(const src_v4l2_t *s) {
    return capture_caps(s->cap) & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
}

// Another program streaming from the device owns its buffer queue: asking
// for no buffers is refused with EBUSY then, and is harmless otherwise.
bool held_by_another_program(src_v4l2_t *s) {
    v4l2_requestbuffers none;
    memset(&none, 0, sizeof(none));
    none.type = s->buf_type;
    none.memory = V4L2_MEMORY_MMAP;
    return xioctl(s->fd, VIDIOC_REQBUFS, &none) == -1 && errno == EBUSY;
}

void log_capability(const src_v4l2_t *s) {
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
        // This bit of the device's capabilities is the multi-planar
        // interface; the frame-rate capability of the same value belongs
        // to the streaming parameters and is reported with the frame rate.
        {V4L2_CAP_VIDEO_CAPTURE_MPLANE, "- VIDEO_CAPTURE_MPLANE"},
    };
    for (const auto &b : bits)
        if (s->cap.capabilities & b.bit) tavrik_log(LOG_INFO, 0, "%s", b.line);
    if (s->cap.capabilities & V4L2_CAP_DEVICE_CAPS)
        tavrik_log(LOG_INFO, 0, "cap.device_caps=0x%08X", s->cap.device_caps);
}

// 0, -1 (logged unless quiet, errno kept) or V4L2_BUSY when the device
// refuses to change inputs now (never logged).
int v4l2_select_input(src_v4l2_t *s, int in, int norm, unsigned long freq, int /*tuner_number*/,
                      bool quiet = false) {
    // 8 is how the configuration names the only input of a USB camera.
    if (in == 8) in = 0;

    v4l2_input input;
    memset(&input, 0, sizeof(input));
    input.index = static_cast<uint32_t>(in);
    if (in < 0 || xioctl(s->fd, VIDIOC_ENUMINPUT, &input) == -1) {
        if (in < 0) errno = EINVAL;
        if (!quiet) tavrik_log(LOG_ERR, 1, "Unable to query input %d VIDIOC_ENUMINPUT", in);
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
        if (errno == EBUSY) return V4L2_BUSY;
        if (!quiet) tavrik_log(LOG_ERR, 1, "Error selecting input %d VIDIOC_S_INPUT", in);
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

// What S_FMT settled on becomes the source's format: levels and layout.
void take_format(src_v4l2_t *s, const v4l2_format &f) {
    s->fmt = f;
    fmt_info got = fmt_of(s, f);
    s->limited = v4l2_limited_range(got.pixelformat, got.colorspace, got.quantization);
    if (s->limited)
        tavrik_log(LOG_INFO, 0,
                   "Palette %s carries limited-range levels (16-235); they are expanded to full "
                   "range",
                   fourcc(got.pixelformat).s);
    uint32_t line = v4l2_natural_line(got.pixelformat, got.width);
    if (line && got.bytesperline && got.bytesperline != line)
        tavrik_log(LOG_ERR, 0,
                   "Palette %s comes in lines of %u bytes where %u are expected; such padded "
                   "lines are not supported and the pictures will be garbled",
                   fourcc(got.pixelformat).s, got.bytesperline, line);
}

// 0, -1, or V4L2_BUSY when the device refuses to change formats now.
int v4l2_do_set_pix_format(uint32_t pixformat, src_v4l2_t *s, int *width, int *height) {
    v4l2_format f;
    fmt_request(s, f, pixformat, *width, *height);

    // A driver that substitutes another format does not support this one,
    // nor, on the multi-planar interface, one it splits into several planes.
    if (xioctl(s->fd, VIDIOC_TRY_FMT, &f) == -1) return -1;
    fmt_info tried = fmt_of(s, f);
    if (tried.pixelformat != pixformat || tried.planes != 1) return -1;

    fourcc_text name = fourcc(pixformat);
    tavrik_log(LOG_INFO, 0, "Test palette %s (%dx%d)", name.s, *width, *height);

    if (static_cast<int>(tried.width) != *width || static_cast<int>(tried.height) != *height) {
        tavrik_log(LOG_INFO, 0, "Adjusting resolution from %ix%i to %ix%i.", *width, *height,
                   tried.width, tried.height);
        *width = static_cast<int>(tried.width);
        *height = static_cast<int>(tried.height);
    }

    if (xioctl(s->fd, VIDIOC_S_FMT, &f) == -1) {
        if (errno == EBUSY) return V4L2_BUSY;
        tavrik_log(LOG_ERR, 1, "Error setting pixel format VIDIOC_S_FMT");
        return -1;
    }
    fmt_info set = fmt_of(s, f);
    if (set.pixelformat != pixformat || set.planes != 1) return -1;
    // What S_FMT settled on is what the frames will be.
    *width = static_cast<int>(set.width);
    *height = static_cast<int>(set.height);

    tavrik_log(
        LOG_INFO, 0, "Using palette %s (%dx%d) bytesperlines %d sizeimage %d colorspace %08x",
        name.s, *width, *height, set.bytesperline,
        multiplanar(s) ? f.fmt.pix_mp.plane_fmt[0].sizeimage : f.fmt.pix.sizeimage, set.colorspace);
    take_format(s, f);
    return 0;
}

int v4l2_set_pix_format(const config &conf, src_v4l2_t *s, int *width, int *height) {
    int index = conf.v4l2_palette;
    if (index < V4L2_PALETTE_COUNT) {
        int r = v4l2_do_set_pix_format(supported_formats[index], s, width, height);
        if (r != -1) return r;
        tavrik_log(LOG_INFO, 0, "Config palette index %d (%s) doesn't work.", index,
                   fourcc(supported_formats[index]).s);
    } else {
        // Not a palette at all: look for the best one the device has.
        tavrik_log(LOG_ERR, 0, "Config palette index %d is not a palette (0 to %d).", index,
                   V4L2_PALETTE_COUNT - 1);
    }
    tavrik_log(LOG_INFO, 0, "Supported palettes:");

    bool offered[V4L2_PALETTE_COUNT] = {};
    v4l2_fmtdesc fmtd;
    memset(&fmtd, 0, sizeof(fmtd));
    fmtd.type = s->buf_type;
    while (fmtd.index < ENUM_LIMIT && xioctl(s->fd, VIDIOC_ENUM_FMT, &fmtd) == 0) {
        fourcc_text name = fourcc(fmtd.pixelformat);
        tavrik_log(LOG_INFO, 0, "%i: %c%c%c%c (%.*s)", fmtd.index, name.s[0], name.s[1], name.s[2],
                   name.s[3], static_cast<int>(sizeof(fmtd.description)),
                   reinterpret_cast<const char *>(fmtd.description));
        for (int i = 0; i < V4L2_PALETTE_COUNT; i++)
            if (fmtd.pixelformat == supported_formats[i]) offered[i] = true;
        uint32_t next = fmtd.index + 1;
        memset(&fmtd, 0, sizeof(fmtd));
        fmtd.index = next;
        fmtd.type = s->buf_type;
    }

    int best = -1;
    for (int i : palette_preference)
        if (best < 0 && offered[i]) best = i;
    if (best >= 0) {
        fourcc_text name = fourcc(supported_formats[best]);
        tavrik_log(LOG_INFO, 0, "Selected palette %s", name.s);
        int r = v4l2_do_set_pix_format(supported_formats[best], s, width, height);
        if (r != -1) return r;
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

// "10", "12.5", "29.97": frames per second of a time per frame.
struct rate_text {
    char s[32];
};

rate_text rate_of(const v4l2_fract &tpf) {
    rate_text t;
    if (tpf.numerator && tpf.denominator)
        snprintf(t.s, sizeof(t.s), "%.4g", static_cast<double>(tpf.denominator) / tpf.numerator);
    else
        snprintf(t.s, sizeof(t.s), "an unknown number of");
    return t;
}

// Asks the device for the camera's frame rate where it lets programs
// choose, before streaming starts (some drivers refuse while streaming).
// Says what it granted at start (announce) and whenever that changes.
// 0, or V4L2_BUSY when another program holds the device.
int v4l2_set_frame_rate(src_v4l2_t *s, bool announce) {
    v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = s->buf_type;
    if (xioctl(s->fd, VIDIOC_G_PARM, &parm) == -1) {
        if (announce)
            tavrik_log(LOG_INFO, 0, "Frame rate: the device does not tell it; %u fps is not asked",
                       s->fps);
        return 0;
    }
    v4l2_fract &tpf = parm.parm.capture.timeperframe;
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
        if (announce)
            tavrik_log(LOG_INFO, 0,
                       "Frame rate: the device does not let programs choose it; it gives %s fps",
                       rate_of(tpf).s);
        return 0;
    }
    tpf.numerator = 1;
    tpf.denominator = s->fps;
    if (xioctl(s->fd, VIDIOC_S_PARM, &parm) == -1) {
        if (errno == EBUSY) return V4L2_BUSY;
        tavrik_log(LOG_ERR, 1, "Frame rate: asking for %u fps failed (VIDIOC_S_PARM)", s->fps);
        return 0;
    }
    // The driver answers with the time per frame it granted.
    if (announce || tpf.numerator != s->granted_num || tpf.denominator != s->granted_den)
        tavrik_log(LOG_INFO, 0, "Frame rate: asked for %u fps, the device gives %s fps", s->fps,
                   rate_of(tpf).s);
    s->granted_num = tpf.numerator;
    s->granted_den = tpf.denominator;
    return 0;
}

// Points a buffer record at the source's one plane (multi-planar interface).
void prepare_buffer(src_v4l2_t *s, v4l2_buffer &b, v4l2_plane &plane) {
    memset(&b, 0, sizeof(b));
    b.type = s->buf_type;
    b.memory = V4L2_MEMORY_MMAP;
    if (multiplanar(s)) {
        memset(&plane, 0, sizeof(plane));
        b.m.planes = &plane;
        b.length = 1;
    }
}

// Unmaps whatever buffers are mapped.
void release_buffers(src_v4l2_t *s) {
    if (s->buffers) {
        for (uint32_t i = 0; i < s->req.count; i++)
            if (s->buffers[i].ptr) vid_ops->munmap(s->buffers[i].ptr, s->buffers[i].size);
        free(s->buffers);
        s->buffers = nullptr;
    }
}

// Stops streaming and gives every buffer back to the driver, which then
// accepts changes of input and format again.
void stop_streaming(src_v4l2_t *s) {
    if (s->streaming) {
        int type = static_cast<int>(s->buf_type);
        xioctl(s->fd, VIDIOC_STREAMOFF, &type);
    }
    s->streaming = 0;
    s->held = 0;
    s->pframe = -1;
    release_buffers(s);
    if (s->req.count) {
        v4l2_requestbuffers none;
        memset(&none, 0, sizeof(none));
        none.type = s->buf_type;
        none.memory = V4L2_MEMORY_MMAP;
        xioctl(s->fd, VIDIOC_REQBUFS, &none);
        s->req.count = 0;
    }
}

// 0 streaming; -1 (logged) or V4L2_BUSY with what was acquired left for
// stop_streaming.
int v4l2_set_mmap(src_v4l2_t *s) {
    if (!(capture_caps(s->cap) & V4L2_CAP_STREAMING)) return -1;

    memset(&s->req, 0, sizeof(s->req));
    s->req.count = 4;
    s->req.type = s->buf_type;
    s->req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(s->fd, VIDIOC_REQBUFS, &s->req) == -1) {
        s->req.count = 0;
        if (errno == EBUSY) return V4L2_BUSY;
        tavrik_log(LOG_ERR, 1, "Error requesting buffers %d for memory map. VIDIOC_REQBUFS", 4);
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
        v4l2_plane plane;
        prepare_buffer(s, b, plane);
        b.index = i;
        if (xioctl(s->fd, VIDIOC_QUERYBUF, &b) == -1) {
            tavrik_log(LOG_ERR, 0, "Error querying buffer %d VIDIOC_QUERYBUF", i);
            return -1;
        }
        size_t length = multiplanar(s) ? plane.length : b.length;
        off_t offset = multiplanar(s) ? plane.m.mem_offset : b.m.offset;
        void *p = vid_ops->mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, offset);
        if (p == MAP_FAILED) {
            tavrik_log(LOG_ERR, 1, "Error mapping buffer %i mmap", i);
            return -1;
        }
        s->buffers[i].ptr = static_cast<unsigned char *>(p);
        s->buffers[i].size = length;
        tavrik_log(LOG_DEBUG, 0, "%i length=%d", i, static_cast<int>(length));
    }

    s->map = -1;

    for (uint32_t i = 0; i < s->req.count; i++) {
        prepare_buffer(s, s->buf, s->plane);
        s->buf.index = i;
        if (xioctl(s->fd, VIDIOC_QBUF, &s->buf) == -1) {
            tavrik_log(LOG_ERR, 1, "buffer index %d VIDIOC_QBUF", s->buf.index);
            return -1;
        }
    }

    int type = static_cast<int>(s->buf_type);
    if (xioctl(s->fd, VIDIOC_STREAMON, &type) == -1) {
        tavrik_log(LOG_ERR, 1, "Error starting stream VIDIOC_STREAMON");
        return -1;
    }
    s->streaming = 1;
    return 0;
}

// Frees the private record of a start that failed part way, leaving the
// descriptor open for the V4L1 attempt.
void v4l2_start_failed(video_dev *viddev, src_v4l2_t *s) {
    stop_streaming(s);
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
        if (multiplanar(s)) s->buf.m.planes = &s->plane;
        if (xioctl(s->fd, VIDIOC_QBUF, &s->buf) == -1) {
            tavrik_log(LOG_ERR, 1, "%s: VIDIOC_QBUF", "v4l2_next");
            return -1;
        }
        s->held = 0;
    }

    // A device that stops delivering must not hang the camera thread: the
    // camera loop counts the time without frames and closes the device in
    // the end.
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

    prepare_buffer(s, s->buf, s->plane);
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
    size_t bytesused = multiplanar(s) ? s->plane.bytesused : s->buf.bytesused;
    size_t offset = multiplanar(s) ? s->plane.data_offset : 0;
    // The frame starts data_offset bytes into the plane, whose byte count
    // includes those bytes.
    b->offset = std::min(offset, b->size);
    b->used = std::min(bytesused, b->size);
    b->used = b->used > b->offset ? b->used - b->offset : 0;
    // A frame the driver marks as damaged is a lost frame, like EIO above.
    if (s->buf.flags & V4L2_BUF_FLAG_ERROR) return 1;
    return 0;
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

// Switches a device that refuses input changes while streaming: stream off
// and buffers given back, input (standard, tuner) selected, the same format
// and size set again, the frame rate asked again, and streaming restarted.
// 0, -1 with errno (or logged by the buffer setup) or V4L2_BUSY.
int v4l2_restart_on_input(src_v4l2_t *s, const config &conf, int width, int height) {
    stop_streaming(s);
    int r = v4l2_select_input(s, conf.input, conf.norm, static_cast<unsigned long>(conf.frequency),
                              conf.tuner_number, true);
    if (r) return r;

    fmt_info was = fmt_of(s, s->fmt);
    v4l2_format f;
    fmt_request(s, f, was.pixelformat, width, height);
    if (xioctl(s->fd, VIDIOC_S_FMT, &f) == -1) return errno == EBUSY ? V4L2_BUSY : -1;
    // Another input may offer other sizes: frames of any other size or
    // format than the camera's would not fit its pictures.
    fmt_info now = fmt_of(s, f);
    if (now.pixelformat != was.pixelformat || static_cast<int>(now.width) != width ||
        static_cast<int>(now.height) != height || now.planes != 1) {
        errno = EINVAL;
        return -1;
    }
    // Levels may differ between inputs (a camera and an HDMI source).
    int limited = s->limited;
    s->fmt = f;
    s->limited = v4l2_limited_range(now.pixelformat, now.colorspace, now.quantization);
    if (s->limited != limited) take_format(s, f);
    if (v4l2_set_frame_rate(s, false) == V4L2_BUSY) return V4L2_BUSY;
    return v4l2_set_mmap(s);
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

void *v4l2_start(const config &conf, video_dev *viddev, int width, int height, int input, int norm,
                 unsigned long freq, int tuner_number) {
    auto *s = static_cast<src_v4l2_t *>(mymalloc(sizeof(src_v4l2_t)));
    memset(s, 0, sizeof(*s));
    viddev->v4l2_private = s;
    viddev->busy = 0;
    s->fd = viddev->fd;
    s->pframe = -1;
    s->failed_input = -1;
    // The camera loop runs at 2 frames a second or more.
    s->fps = static_cast<unsigned int>(std::max(conf.frame_limit, 2));

    int r = v4l2_get_capability(s);
    // A device another program streams from says nothing more than that.
    if (r == 0 && can_capture(s) && held_by_another_program(s)) r = V4L2_BUSY;
    if (r == 0) {
        log_capability(s);
        if (!can_capture(s)) {
            tavrik_log(LOG_ERR, 0, "Device does not support capturing.");
            r = -1;
        }
    }
    if (r == 0) r = v4l2_select_input(s, input, norm, freq, tuner_number);
    if (r == 0) r = v4l2_set_pix_format(conf, s, &width, &height);
    if (r == 0) r = v4l2_scan_controls(s);
    if (r == 0) r = v4l2_set_frame_rate(s, true);
    if (r == 0) r = v4l2_set_mmap(s);
    if (r != 0) {
        if (r == V4L2_BUSY) viddev->busy = 1;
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

    bool same = conf.input == viddev->input && width == viddev->width && height == viddev->height &&
                conf.frequency == viddev->freq && conf.tuner_number == viddev->tuner_number;
    if (same && s->streaming) {
        s->wrong_input = 0;
        v4l2_picture_controls(conf, last, viddev);
        return;
    }

    // Many drivers refuse to change inputs while streaming; those are
    // stopped and started again on the new input. A stream stopped by an
    // earlier failed switch is started again the same way.
    int r = V4L2_BUSY;
    if (s->streaming)
        r = v4l2_select_input(s, conf.input, conf.norm, static_cast<unsigned long>(conf.frequency),
                              conf.tuner_number, true);
    bool restarted = false;
    if (r == V4L2_BUSY) {
        r = v4l2_restart_on_input(s, conf, width, height);
        restarted = r == 0;
    }
    if (r != 0) {
        // The device shows another input (or nothing): none of its frames
        // is this camera's. Said once until a switch succeeds.
        s->wrong_input = 1;
        if (s->failed_input != conf.input) {
            s->failed_input = conf.input;
            if (r == V4L2_BUSY) errno = EBUSY;
            tavrik_log(LOG_ERR, 1,
                       "Cannot switch video device %s to input %d; the camera gets no frames "
                       "until it can",
                       viddev->video_device, conf.input);
        }
        return;
    }
    s->wrong_input = 0;
    s->failed_input = -1;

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

    // Frames already in the queue show the previous input; after a restart
    // the queue holds none.
    for (uint32_t i = 0; !restarted && i < s->req.count; i++) {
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
    // Not streaming, or on another camera's input: nothing of this camera's.
    if (!s->streaming || s->wrong_input) return 1;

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

    v4l2_mapped_buff *b = &s->buffers[s->pframe];
    return v4l2_convert(*b, fmt_of(s, s->fmt).pixelformat, s->limited, cap.scratch, image);
}

void v4l2_close(video_dev *viddev) {
    src_v4l2_t *s = private_of(viddev);
    if (!s || s->fd < 0) return;
    if (s->streaming) {
        int type = static_cast<int>(s->buf_type);
        xioctl(s->fd, VIDIOC_STREAMOFF, &type);
        s->streaming = 0;
    }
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
