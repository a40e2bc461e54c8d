/*
 * Simulates a Video4Linux version 2 capture device, single- or multi-planar, behind vid_ops for
 * tests. install_v4l2 rebuilds the file-wide driver record from a v4l2_device description, and
 * every entry point takes the one mutex, so a test thread and the code under test can call in
 * concurrently. REQBUFS places all buffers in one memfd, which the driver maps for itself and the
 * program maps through sim_mmap. QBUF appends to the queued deque; DQBUF or v4l2_fill_queued fill
 * the oldest queued buffer, and DQBUF hands out the first done one. The v4l2_ functions inject
 * faults (stalls, planned errors, blocked calls, damaged frames) and read state back.
 */
#include "support/sim_v4l2.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "capture/dev_ops.hpp"

namespace sim {
namespace {

// B_USER means the program holds the buffer, B_QUEUED means it waits for a frame, and B_DONE means
// it is filled and waits to be dequeued.
enum buf_state { B_USER, B_QUEUED, B_DONE };

struct sim_buffer {
    buf_state state = B_USER;
    // info is the record handed to the program. frame keeps a copy of the filled bytes for
    // v4l2_last_dequeued.
    v4l2_buffer info{};
    v4l2_frame frame;
};

struct driver {
    std::string path;
    v4l2_device dev;
    // The open flags are kept so DQBUF can tell blocking descriptors from O_NONBLOCK ones.
    std::map<int, int> fds; // fd -> open flags
    int next_fd = 300;

    int input = 0;
    uint64_t std_id = V4L2_STD_PAL_B;
    uint32_t frequency = 0;
    v4l2_pix_format pix{};
    // Control values that were set; a missing id means the control still has its default.
    std::map<uint32_t, int> values;
    // Every S_CTRL attempt in order, refused ones included.
    std::vector<std::pair<uint32_t, int>> set_log;

    // Buffers: one memfd holding them all at page-aligned offsets.
    std::vector<sim_buffer> bufs;
    // Bytes per buffer in the memfd, rounded up to whole pages.
    size_t stride = 0;
    int memfd = -1;
    // The driver's own mapping of the memfd, which fill_one writes into.
    unsigned char *drv_map = nullptr;
    std::deque<int> queued; // driver-owned, in queue order (queued and done)
    bool streaming = false;
    // The program's live mappings, by address and length.
    std::map<void *, size_t> maps;

    // While true no frame is ever produced for queued buffers.
    bool stalled = false;
    std::map<unsigned long, int> fail_next; // request -> errno of its next call
    bool damage_next = false;
    // When non-empty, copied into frames in place of the generated pattern.
    std::vector<uint8_t> payload;
    int seq = 0;
    int last_dq = -1;
    std::map<unsigned long, int> requests;
    // Counts waits with no time limit: blocking DQBUF on a stalled device, and select without a
    // timeout.
    int unbounded = 0;
    // -2 until select runs out, and -1 when the select that ran out had no timeout.
    long last_timeout_us = -2;
    bool held_by_other = false;
    // 0 until S_PARM picks one of the device's rates.
    int frame_rate = 0;
};

// Guards drv and block_request; block_word is atomic and is waited on outside it.
std::mutex lock;
driver drv;

// A call stuck in the driver: the request whose next call blocks (0 none),
// and the word the blocked call waits on (0 while it must stay blocked).
unsigned long block_request = 0;
// 1 lets calls through; v4l2_block_next sets it to 0 and v4l2_unblock sets it back to 1.
std::atomic<int> block_word{1};
std::atomic<int> blocked_calls{0};

// Waits like a driver in uninterruptible sleep: a bare futex wait is no
// cancellation point, and a signal only makes it wait again.
void wait_uninterruptibly() {
    // The word is rechecked after every wake-up, because the futex call also returns on signals
    // and spurious wakes. It returns at once if the word is no longer 0.
    while (block_word.load() == 0)
        syscall(SYS_futex, reinterpret_cast<int *>(&block_word), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
}

// Indexed directly by VIDIOC_ENUMSTD.
const struct {
    uint64_t id;
    const char *name;
} standards[] = {{V4L2_STD_PAL, "PAL"}, {V4L2_STD_NTSC, "NTSC"}, {V4L2_STD_SECAM, "SECAM"}};

bool compressed(uint32_t f) {
    return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG || f == V4L2_PIX_FMT_SN9C10X;
}

bool rgb_or_bayer(uint32_t f) {
    return f == V4L2_PIX_FMT_RGB24 || f == V4L2_PIX_FMT_SBGGR8 || f == V4L2_PIX_FMT_SGBRG8 ||
           f == V4L2_PIX_FMT_SGRBG8 || f == V4L2_PIX_FMT_SRGGB8;
}

// Fills stride, size and colour fields for the format. For example, YUYV at 640x480 gives 1280
// bytes per line and 614400 bytes, and YUV420 gives 460800.
void fill_layout(v4l2_pix_format &p) {
    uint32_t w = p.width, h = p.height;
    switch (p.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        p.bytesperline = w * 2;
        p.sizeimage = w * h * 2;
        break;
    case V4L2_PIX_FMT_YUV422P:
        p.bytesperline = w;
        p.sizeimage = w * h * 2;
        break;
    case V4L2_PIX_FMT_RGB24:
        p.bytesperline = w * 3;
        p.sizeimage = w * h * 3;
        break;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
        p.bytesperline = w;
        p.sizeimage = w * h * 3 / 2;
        break;
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
    case V4L2_PIX_FMT_GREY:
        p.bytesperline = w;
        p.sizeimage = w * h;
        break;
    case V4L2_PIX_FMT_SN9C10X:
        p.bytesperline = 0;
        p.sizeimage = w * h; // codes are at most 8 bits a pixel
        break;
    default: // MJPEG, JPEG
        p.bytesperline = 0;
        p.sizeimage = w * h * 2;
        break;
    }
    p.field = V4L2_FIELD_NONE;
    p.colorspace = compressed(p.pixelformat)     ? V4L2_COLORSPACE_JPEG
                   : rgb_or_bayer(p.pixelformat) ? V4L2_COLORSPACE_SRGB
                                                 : V4L2_COLORSPACE_SMPTE170M;
    // The kernel marks the extended fields of every answer as filled in.
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    p.quantization = drv.dev.quantization;
}

// The driver's answer to a format request; -1 with errno when refused.
int negotiate(v4l2_pix_format &p) {
    const v4l2_format_spec *format = nullptr;
    // If the list repeats a fourcc, the later entry wins.
    for (const auto &f : drv.dev.formats)
        if (f.fourcc == p.pixelformat) format = &f;
    if (!format) {
        // An unknown fourcc falls back to the first format unless the device refuses unknown ones
        // or has no formats.
        if (drv.dev.refuse_unknown_format || drv.dev.formats.empty()) {
            errno = EINVAL;
            return -1;
        }
        format = &drv.dev.formats[0];
    }
    int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    if (format->sizes.empty()) {
        // Without a size list the size is clamped to 16..1920 and rounded down to even, so 641x10
        // becomes 640x16.
        w = std::clamp(w, 16, 1920) & ~1;
        h = std::clamp(h, 16, 1920) & ~1;
    } else {
        // The largest size that fits the request, else the smallest offered.
        const std::pair<int, int> *pick = nullptr;
        // With sizes 320x240 and 640x480, a request of 800x600 gets 640x480, and 100x100 fits
        // neither and gets the smaller, 320x240.
        for (const auto &s : format->sizes)
            if (s.first <= w && s.second <= h &&
                (!pick || s.first * s.second > pick->first * pick->second))
                pick = &s;
        if (!pick)
            for (const auto &s : format->sizes)
                if (!pick || s.first * s.second < pick->first * pick->second) pick = &s;
        w = pick->first;
        h = pick->second;
    }
    // The answer is cleared, so only what negotiation and fill_layout set is returned.
    p = v4l2_pix_format{};
    p.pixelformat = format->fourcc;
    p.width = static_cast<uint32_t>(w);
    p.height = static_cast<uint32_t>(h);
    fill_layout(p);
    return 0;
}

const v4l2_control_spec *find_control(uint32_t id) {
    for (const auto &c : drv.dev.controls)
        if (c.id == id) return &c;
    return nullptr;
}

// Called on REQBUFS, on the last close and on install and uninstall. drv.maps is left alone.
void free_buffers() {
    if (drv.drv_map) munmap(drv.drv_map, drv.stride * drv.bufs.size());
    drv.drv_map = nullptr;
    // Mappings the program still holds keep the memory, as with the kernel.
    if (drv.memfd >= 0) close(drv.memfd);
    drv.memfd = -1;
    drv.bufs.clear();
    drv.queued.clear();
    drv.streaming = false;
}

int alloc_buffers(unsigned count) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = drv.pix.sizeimage + drv.dev.data_offset;
    // For example, 460800 bytes with 4096-byte pages round up to 113 pages, 462848 bytes. Offset i
    // * stride is what sim_mmap matches against.
    drv.stride = (length + page - 1) / page * page;
    drv.memfd = memfd_create("sim_v4l2", 0);
    if (drv.memfd < 0 || ftruncate(drv.memfd, static_cast<off_t>(drv.stride * count)) != 0) {
        errno = ENOMEM;
        return -1;
    }
    drv.drv_map = static_cast<unsigned char *>(
        mmap(nullptr, drv.stride * count, PROT_READ | PROT_WRITE, MAP_SHARED, drv.memfd, 0));
    drv.bufs.assign(count, sim_buffer{});
    for (unsigned i = 0; i < count; i++) {
        v4l2_buffer &b = drv.bufs[i].info;
        b.index = i;
        b.type =
            drv.dev.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.length = static_cast<uint32_t>(length);
        b.m.offset = static_cast<uint32_t>(i * drv.stride);
    }
    return 0;
}

// The driver captures a frame into the oldest queued buffer.
bool fill_one(long age_us) {
    // Done buffers are skipped. Returns false when no buffer waits for a frame.
    for (int idx : drv.queued) {
        sim_buffer &b = drv.bufs[idx];
        if (b.state != B_QUEUED) continue;
        unsigned char *mem =
            drv.drv_map + static_cast<size_t>(idx) * drv.stride + drv.dev.data_offset;
        size_t n = drv.pix.sizeimage;
        if (!drv.payload.empty()) {
            // A shorter payload lowers bytesused; a longer one is cut to sizeimage.
            n = std::min(n, drv.payload.size());
            memcpy(mem, drv.payload.data(), n);
        } else {
            for (size_t i = 0; i < n; i++)
                mem[i] = static_cast<unsigned char>(drv.seq * 13 + drv.input * 71 + i * 7 +
                                                    (i / 61) * 5);
        }
        timespec ts;
        clock_gettime(drv.dev.wall_clock_timestamps ? CLOCK_REALTIME : CLOCK_MONOTONIC, &ts);
        // The timestamp is backdated by age_us on the clock the device reports, and flagged
        // monotonic unless wall-clock timestamps are configured.
        long long us = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 - age_us;
        b.info.timestamp.tv_sec = static_cast<time_t>(us / 1000000);
        b.info.timestamp.tv_usec = static_cast<suseconds_t>(us % 1000000);
        b.info.flags = drv.dev.wall_clock_timestamps ? 0 : V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        if (drv.damage_next) b.info.flags |= V4L2_BUF_FLAG_ERROR;
        // A damage request marks only one frame.
        drv.damage_next = false;
        b.info.bytesused = static_cast<uint32_t>(n);
        b.info.sequence = static_cast<uint32_t>(drv.seq);
        b.frame.bytes.assign(mem, mem + n);
        b.frame.seq = drv.seq;
        b.frame.input = drv.input;
        drv.seq++;
        b.state = B_DONE;
        return true;
    }
    return false;
}

bool has_state(buf_state s) {
    for (int idx : drv.queued)
        if (drv.bufs[idx].state == s) return true;
    return false;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Only the capture buffer type matching the device's planarity is accepted.
bool capture_type(uint32_t type) {
    return type ==
           (drv.dev.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE);
}

// The single-planar view of a format request, and the answer in the
// interface the device speaks.
v4l2_pix_format pix_of(const v4l2_format &f) {
    if (!drv.dev.multiplanar) return f.fmt.pix;
    // Only size and format are taken from a multi-planar request.
    v4l2_pix_format p{};
    p.width = f.fmt.pix_mp.width;
    p.height = f.fmt.pix_mp.height;
    p.pixelformat = f.fmt.pix_mp.pixelformat;
    return p;
}

void put_pix(v4l2_format &f, const v4l2_pix_format &p) {
    if (!drv.dev.multiplanar) {
        f.fmt.pix = p;
        return;
    }
    v4l2_pix_format_mplane &mp = f.fmt.pix_mp;
    memset(&mp, 0, sizeof(mp));
    mp.width = p.width;
    mp.height = p.height;
    mp.pixelformat = p.pixelformat;
    mp.field = p.field;
    mp.colorspace = p.colorspace;
    mp.quantization = static_cast<uint8_t>(p.quantization);
    mp.num_planes = 1;
    mp.plane_fmt[0].bytesperline = p.bytesperline;
    // The plane size includes data_offset, matching the buffer length alloc_buffers reports.
    mp.plane_fmt[0].sizeimage = p.sizeimage + drv.dev.data_offset;
}

// A buffer record of the program's: on the multi-planar interface it must
// bring a planes array of at least one entry.
bool planes_ok(const v4l2_buffer *b) {
    return !drv.dev.multiplanar || (b->m.planes && b->length >= 1);
}

// Copies the driver's record of a buffer out to the program's.
void buffer_out(v4l2_buffer *b, const v4l2_buffer &info, uint32_t bytesused) {
    if (!drv.dev.multiplanar) {
        *b = info;
        b->bytesused = bytesused;
        return;
    }
    // The planes pointer is saved because copying info overwrites the m union.
    v4l2_plane *planes = b->m.planes;
    *b = info;
    b->m.planes = planes;
    b->length = 1;
    memset(&planes[0], 0, sizeof(planes[0]));
    planes[0].length = info.length;
    planes[0].m.mem_offset = info.m.offset;
    // data_offset is added only when data is present. For example, 614400 with an offset of 64
    // becomes 614464, while 0 stays 0.
    planes[0].bytesused = bytesused + (bytesused ? drv.dev.data_offset : 0);
    planes[0].data_offset = drv.dev.data_offset;
}

// Runs with lock held. Requests are counted before any check, so calls refused with ENOTTY or a
// planned error are counted too.
int do_ioctl(int fd, unsigned long request, void *arg) {
    auto it = drv.fds.find(fd);
    if (it == drv.fds.end()) return fail(EBADF);
    drv.requests[request]++;
    if (!drv.dev.v4l2) return fail(ENOTTY);

    auto planned = drv.fail_next.find(request);
    // A planned error is used once and takes precedence over the request itself.
    if (planned != drv.fail_next.end()) {
        int err = planned->second;
        drv.fail_next.erase(planned);
        // Old drivers report a buffer they could not fill by dequeuing it with EIO.
        if (request == VIDIOC_DQBUF && err == EIO && drv.streaming && !drv.queued.empty()) {
            int idx = drv.queued.front();
            drv.queued.pop_front();
            drv.bufs[idx].state = B_USER;
        }
        return fail(err);
    }

    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *c = static_cast<v4l2_capability *>(arg);
        memset(c, 0, sizeof(*c));
        strncpy(reinterpret_cast<char *>(c->driver), "simcam", sizeof(c->driver));
        strncpy(reinterpret_cast<char *>(c->card), "Simulated camera", sizeof(c->card));
        strncpy(reinterpret_cast<char *>(c->bus_info), "sim:0", sizeof(c->bus_info));
        c->version = 0x050a00;
        uint32_t caps = drv.dev.capabilities;
        // A multi-planar device reports the MPLANE capture bit in place of the single-planar one.
        if (drv.dev.multiplanar && (caps & V4L2_CAP_VIDEO_CAPTURE))
            caps = (caps & ~V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
        c->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = caps;
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto *in = static_cast<v4l2_input *>(arg);
        uint32_t index = in->index;
        if (index >= static_cast<uint32_t>(drv.dev.inputs)) return fail(EINVAL);
        memset(in, 0, sizeof(*in));
        in->index = index;
        bool tuner = static_cast<int>(index) == drv.dev.tuner_input;
        snprintf(reinterpret_cast<char *>(in->name), sizeof(in->name), "%s %u",
                 tuner ? "Television" : "Composite", index);
        in->type = tuner ? V4L2_INPUT_TYPE_TUNER : V4L2_INPUT_TYPE_CAMERA;
        in->tuner = 0;
        in->std = drv.dev.has_std ? V4L2_STD_ALL : 0;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int *>(arg) = drv.input;
        return 0;
    case VIDIOC_S_INPUT: {
        int in = *static_cast<int *>(arg);
        if (in < 0 || in >= drv.dev.inputs) return fail(EINVAL);
        // Reselecting the current input always succeeds. Switching fails with EBUSY while another
        // program holds the device, or while buffers exist on a device configured to refuse that.
        if (in != drv.input &&
            (drv.held_by_other || (drv.dev.input_busy_with_buffers && !drv.bufs.empty())))
            return fail(EBUSY);
        drv.input = in;
        return 0;
    }
    case VIDIOC_G_STD:
        if (!drv.dev.has_std) return fail(ENOTTY);
        *static_cast<v4l2_std_id *>(arg) = drv.std_id;
        return 0;
    case VIDIOC_ENUMSTD: {
        if (!drv.dev.has_std) return fail(ENOTTY);
        auto *st = static_cast<v4l2_standard *>(arg);
        uint32_t index = st->index;
        if (index >= std::size(standards)) return fail(EINVAL);
        memset(st, 0, sizeof(*st));
        st->index = index;
        st->id = standards[index].id;
        strncpy(reinterpret_cast<char *>(st->name), standards[index].name, sizeof(st->name));
        return 0;
    }
    case VIDIOC_S_STD: {
        if (!drv.dev.has_std) return fail(ENOTTY);
        v4l2_std_id id = *static_cast<v4l2_std_id *>(arg);
        // The id must share at least one bit with V4L2_STD_ALL.
        if (!(id & V4L2_STD_ALL)) return fail(EINVAL);
        drv.std_id = id;
        return 0;
    }
    case VIDIOC_G_TUNER: {
        auto *t = static_cast<v4l2_tuner *>(arg);
        if (drv.dev.tuner_input < 0 || t->index != 0) return fail(EINVAL);
        memset(t, 0, sizeof(*t));
        strncpy(reinterpret_cast<char *>(t->name), "Tuner", sizeof(t->name));
        t->type = V4L2_TUNER_ANALOG_TV;
        // The range is in the V4L2 tuner unit of 62.5 kHz, that is 44 to 958 MHz.
        t->rangelow = 44 * 16;
        t->rangehigh = 958 * 16;
        return 0;
    }
    case VIDIOC_S_FREQUENCY: {
        auto *f = static_cast<v4l2_frequency *>(arg);
        if (drv.dev.tuner_input < 0 || f->tuner != 0 || f->type != V4L2_TUNER_ANALOG_TV)
            return fail(EINVAL);
        drv.frequency = f->frequency;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        if (!capture_type(d->type) || d->index >= drv.dev.formats.size()) return fail(EINVAL);
        uint32_t index = d->index;
        memset(d, 0, sizeof(*d));
        d->index = index;
        // The answer's type is always single-planar capture, whatever the request asked for.
        d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        d->pixelformat = drv.dev.formats[index].fourcc;
        if (compressed(d->pixelformat)) d->flags = V4L2_FMT_FLAG_COMPRESSED;
        // The description spells the fourcc byte by byte, lowest byte first.
        snprintf(reinterpret_cast<char *>(d->description), sizeof(d->description),
                 "Format %c%c%c%c", d->pixelformat & 0xFF, (d->pixelformat >> 8) & 0xFF,
                 (d->pixelformat >> 16) & 0xFF, (d->pixelformat >> 24) & 0xFF);
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (!capture_type(f->type)) return fail(EINVAL);
        put_pix(*f, drv.pix);
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        if (!capture_type(f->type)) return fail(EINVAL);
        // Only S_FMT can be made to fail or be refused as busy; TRY_FMT always negotiates.
        if (request == VIDIOC_S_FMT) {
            if (drv.dev.s_fmt_errno) return fail(drv.dev.s_fmt_errno);
            if (!drv.bufs.empty() || drv.held_by_other) return fail(EBUSY);
        }
        v4l2_pix_format p = pix_of(*f);
        if (negotiate(p) < 0) return -1;
        put_pix(*f, p);
        if (request == VIDIOC_S_FMT) drv.pix = p;
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto *q = static_cast<v4l2_queryctrl *>(arg);
        const v4l2_control_spec *c = find_control(q->id);
        if (!c) return fail(EINVAL);
        memset(q, 0, sizeof(*q));
        q->id = c->id;
        q->type = c->type;
        // One byte is left free, so the name stays terminated by the zero from memset.
        strncpy(reinterpret_cast<char *>(q->name), c->name.c_str(), sizeof(q->name) - 1);
        q->minimum = c->minimum;
        q->maximum = c->maximum;
        q->step = 1;
        q->default_value = c->default_value;
        q->flags = c->flags;
        return 0;
    }
    case VIDIOC_G_CTRL: {
        auto *v = static_cast<v4l2_control *>(arg);
        const v4l2_control_spec *c = find_control(v->id);
        if (!c) return fail(EINVAL);
        auto cur = drv.values.find(c->id);
        v->value = cur == drv.values.end() ? c->default_value : cur->second;
        return 0;
    }
    case VIDIOC_S_CTRL: {
        auto *v = static_cast<v4l2_control *>(arg);
        const v4l2_control_spec *c = find_control(v->id);
        // The attempt is logged before the checks, so refused values appear in v4l2_set_controls.
        drv.set_log.emplace_back(v->id, v->value);
        if (!c || (c->flags & V4L2_CTRL_FLAG_DISABLED)) return fail(EINVAL);
        if (v->value < c->minimum || v->value > c->maximum) return fail(ERANGE);
        drv.values[c->id] = v->value;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        if (!capture_type(r->type) || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        // Refused while streaming, while the program still holds mappings, or while another
        // program holds the device.
        if (drv.streaming || !drv.maps.empty() || drv.held_by_other) return fail(EBUSY);
        // Old buffers are freed first, so a count of 0, or a max_buffers of 0, just releases them.
        free_buffers();
        if (r->count == 0) return 0;
        // The granted count is written back to the caller.
        r->count = std::min(r->count, drv.dev.max_buffers);
        if (r->count == 0) return 0;
        return alloc_buffers(r->count);
    }
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!capture_type(b->type) || b->index >= drv.bufs.size() || !planes_ok(b))
            return fail(EINVAL);
        buffer_out(b, drv.bufs[b->index].info, 0);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!capture_type(b->type) || b->memory != V4L2_MEMORY_MMAP ||
            b->index >= drv.bufs.size() || !planes_ok(b))
            return fail(EINVAL);
        sim_buffer &sb = drv.bufs[b->index];
        if (sb.state != B_USER) return fail(EINVAL); // queued twice
        sb.state = B_QUEUED;
        drv.queued.push_back(static_cast<int>(b->index));
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (!capture_type(b->type) || b->memory != V4L2_MEMORY_MMAP || !planes_ok(b))
            return fail(EINVAL);
        if (!drv.streaming) return fail(EINVAL);
        // If nothing is done: an empty queue fails, a stalled device fails with EAGAIN (counted as
        // an unbounded wait on a blocking descriptor), and otherwise the oldest queued buffer is
        // filled at once, so a dequeue never sleeps.
        if (!has_state(B_DONE)) {
            if (drv.queued.empty()) return fail(EINVAL);
            if (drv.stalled) {
                if (!(it->second & O_NONBLOCK)) drv.unbounded++;
                return fail(EAGAIN);
            }
            fill_one(0);
        }
        // The first done buffer in queue order is handed out and leaves the queue.
        for (auto q = drv.queued.begin(); q != drv.queued.end(); ++q) {
            sim_buffer &sb = drv.bufs[*q];
            if (sb.state != B_DONE) continue;
            sb.state = B_USER;
            buffer_out(b, sb.info, sb.info.bytesused);
            drv.last_dq = *q;
            drv.queued.erase(q);
            return 0;
        }
        return fail(EAGAIN);
    }
    case VIDIOC_STREAMON: {
        int type = *static_cast<int *>(arg);
        // Streaming needs buffers from REQBUFS.
        if (!capture_type(static_cast<uint32_t>(type)) || drv.bufs.empty()) return fail(EINVAL);
        drv.streaming = true;
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        int type = *static_cast<int *>(arg);
        if (!capture_type(static_cast<uint32_t>(type))) return fail(EINVAL);
        // Every buffer goes back to the program and the queue empties; the buffers themselves stay
        // allocated.
        drv.streaming = false;
        for (auto &sb : drv.bufs)
            sb.state = B_USER;
        drv.queued.clear();
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto *parm = static_cast<v4l2_streamparm *>(arg);
        if (!capture_type(parm->type)) return fail(EINVAL);
        // Picks the configured rate nearest to the requested one, with ties keeping the earlier
        // entry. For example, rates 5, 15, 30 and a timeperframe of 1/25 give 30. A numerator of 0
        // asks for the last listed rate.
        if (request == VIDIOC_S_PARM && !drv.dev.frame_rates.empty()) {
            if (drv.streaming) return fail(EBUSY);
            const v4l2_fract &want = parm->parm.capture.timeperframe;
            double fps = want.numerator ? static_cast<double>(want.denominator) / want.numerator
                                        : drv.dev.frame_rates.back();
            int best = drv.dev.frame_rates.front();
            for (int r : drv.dev.frame_rates)
                if (std::abs(r - fps) < std::abs(best - fps)) best = r;
            drv.frame_rate = best;
        }
        memset(&parm->parm, 0, sizeof(parm->parm));
        v4l2_captureparm &c = parm->parm.capture;
        c.capability = drv.dev.frame_rates.empty() ? 0 : V4L2_CAP_TIMEPERFRAME;
        c.timeperframe.numerator = 1;
        // Reports 1/frame_rate, or 1/5 before any rate was chosen. G_PARM never changes the rate.
        c.timeperframe.denominator = static_cast<uint32_t>(drv.frame_rate ? drv.frame_rate : 5);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int sim_open(const char *path, int flags) {
    std::lock_guard<std::mutex> g(lock);
    if (drv.path != path) return fail(ENOENT);
    // Any number of opens may be outstanding, each with a new number from 300 up.
    int fd = drv.next_fd++;
    drv.fds[fd] = flags;
    return fd;
}

int sim_close(int fd) {
    std::lock_guard<std::mutex> g(lock);
    if (!drv.fds.erase(fd)) return fail(EBADF);
    // The last close frees the buffers, while program mappings keep their memory.
    if (drv.fds.empty()) free_buffers();
    return 0;
}

int sim_ioctl(int fd, unsigned long request, void *arg) {
    {
        std::lock_guard<std::mutex> g(lock);
        // Only the first call of block_request after v4l2_block_next blocks, because clearing
        // block_request here lets later calls through.
        if (request != block_request || block_request == 0) return do_ioctl(fd, request, arg);
        block_request = 0;
        blocked_calls++;
    }
    // Other calls on the driver go on meanwhile.
    wait_uninterruptibly();
    // The request runs under the lock only once the wait ends, so it sees any state the test
    // changed meanwhile.
    std::lock_guard<std::mutex> g(lock);
    return do_ioctl(fd, request, arg);
}

void *sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard<std::mutex> g(lock);
    if (!drv.fds.count(fd)) {
        errno = EBADF;
        return MAP_FAILED;
    }
    bool known = false;
    // The offset and length must match a buffer exactly as QUERYBUF reported them.
    for (const auto &b : drv.bufs)
        if (b.info.m.offset == static_cast<uint32_t>(offset) && b.info.length == length)
            known = true;
    if (!known || !(flags & MAP_SHARED) || drv.memfd < 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // A shared mapping of the memfd, so the program sees what fill_one writes through drv_map.
    void *p = mmap(addr, length, prot, MAP_SHARED, drv.memfd, offset);
    if (p != MAP_FAILED) drv.maps[p] = length;
    return p;
}

int sim_munmap(void *addr, size_t length) {
    std::lock_guard<std::mutex> g(lock);
    auto it = drv.maps.find(addr);
    // Only a mapping made through sim_mmap, with its exact length, can be released.
    if (it == drv.maps.end() || it->second != length) return fail(EINVAL);
    drv.maps.erase(it);
    return munmap(addr, length);
}

int sim_select(int nfds, fd_set *readfds, fd_set *, fd_set *, struct timeval *timeout) {
    std::lock_guard<std::mutex> g(lock);
    int fd = -1;
    // Only readfds is consulted; the highest-numbered simulated fd below nfds is used.
    for (const auto &f : drv.fds)
        if (f.first < nfds && readfds && FD_ISSET(f.first, readfds)) fd = f.first;
    if (fd < 0) return fail(EBADF);
    // Ready when streaming and a dequeue would return at once: a planned DQBUF error, a done
    // buffer, or a queued buffer on a device that is not stalled.
    bool ready = drv.streaming && (drv.fail_next.count(VIDIOC_DQBUF) || has_state(B_DONE) ||
                                   (!drv.stalled && has_state(B_QUEUED)));
    if (ready) return 1;
    // Nothing will come: the wait runs out (at once, to keep tests quick).
    drv.last_timeout_us = timeout ? timeout->tv_sec * 1000000L + timeout->tv_usec : -1;
    if (!timeout) drv.unbounded++;
    FD_ZERO(readfds);
    return 0;
}

ssize_t sim_read(int, void *, size_t) {
    errno = EINVAL;
    return -1;
}

// Positional initializer, so the entries must follow the field order of dev_ops.
const dev_ops sim_ops = {sim_open,   sim_ioctl, sim_mmap, sim_munmap,
                         sim_select, sim_read,  sim_close};

} // namespace

void v4l2_block_next(unsigned long request) {
    std::lock_guard<std::mutex> g(lock);
    // Both are set under the lock that sim_ioctl checks block_request with, so the call that takes
    // the block always finds the word at 0.
    block_word.store(0);
    block_request = request;
}

void v4l2_unblock() {
    // Sets the word before waking every waiter, so a call that has not reached its wait yet passes
    // straight through.
    block_word.store(1);
    syscall(SYS_futex, reinterpret_cast<int *>(&block_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

int v4l2_blocked_calls() {
    return blocked_calls.load();
}

void install_v4l2(const std::string &path, const v4l2_device &dev) {
    std::lock_guard<std::mutex> g(lock);
    // Frees buffers and unmaps mappings left from an earlier install before the record is
    // replaced.
    free_buffers();
    for (auto &m : drv.maps)
        munmap(m.first, m.second);
    drv = driver{};
    block_request = 0;
    blocked_calls.store(0);
    drv.path = path;
    drv.dev = dev;
    // The starting format is the first one negotiated from 640x480.
    if (!dev.formats.empty()) {
        drv.pix.pixelformat = dev.formats[0].fourcc;
        drv.pix.width = 640;
        drv.pix.height = 480;
        negotiate(drv.pix);
    }
    vid_ops = &sim_ops;
}

void uninstall_v4l2() {
    std::lock_guard<std::mutex> g(lock);
    // Sets the system table directly, not whatever vid_ops held before install_v4l2.
    vid_ops = &dev_ops_system;
    free_buffers();
    for (auto &m : drv.maps)
        munmap(m.first, m.second);
    drv.maps.clear();
}

void v4l2_stall(bool stalled) {
    std::lock_guard<std::mutex> g(lock);
    drv.stalled = stalled;
}

void v4l2_fail_next(unsigned long request, int err) {
    std::lock_guard<std::mutex> g(lock);
    drv.fail_next[request] = err;
}

void v4l2_fill_queued(int n, long age_us) {
    std::lock_guard<std::mutex> g(lock);
    // Stops early once no queued buffer waits for a frame.
    for (int i = 0; i < n; i++)
        if (!fill_one(age_us)) break;
}

void v4l2_set_payload(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> g(lock);
    drv.payload = bytes;
}

void v4l2_hold_by_another_program(bool held) {
    std::lock_guard<std::mutex> g(lock);
    drv.held_by_other = held;
}

int drv_frame_rate() {
    std::lock_guard<std::mutex> g(lock);
    return drv.frame_rate;
}

void v4l2_damage_next_frame() {
    std::lock_guard<std::mutex> g(lock);
    drv.damage_next = true;
}

v4l2_frame v4l2_last_dequeued() {
    std::lock_guard<std::mutex> g(lock);
    // Returns an empty frame if nothing was dequeued or the buffers have since been freed.
    if (drv.last_dq < 0 || drv.last_dq >= static_cast<int>(drv.bufs.size())) return {};
    return drv.bufs[drv.last_dq].frame;
}

int v4l2_open_descriptors() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(drv.fds.size());
}

int v4l2_mappings() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(drv.maps.size());
}

int v4l2_queued() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(drv.queued.size());
}

bool v4l2_streaming() {
    std::lock_guard<std::mutex> g(lock);
    return drv.streaming;
}

int v4l2_buffers() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(drv.bufs.size());
}

int v4l2_requests(unsigned long request) {
    std::lock_guard<std::mutex> g(lock);
    auto it = drv.requests.find(request);
    return it == drv.requests.end() ? 0 : it->second;
}

int drv_input() {
    std::lock_guard<std::mutex> g(lock);
    return drv.input;
}

uint64_t drv_std() {
    std::lock_guard<std::mutex> g(lock);
    return drv.std_id;
}

uint32_t drv_frequency() {
    std::lock_guard<std::mutex> g(lock);
    return drv.frequency;
}

uint32_t drv_fourcc() {
    std::lock_guard<std::mutex> g(lock);
    return drv.pix.pixelformat;
}

std::pair<int, int> drv_size() {
    std::lock_guard<std::mutex> g(lock);
    return {static_cast<int>(drv.pix.width), static_cast<int>(drv.pix.height)};
}

int drv_control(uint32_t id) {
    std::lock_guard<std::mutex> g(lock);
    auto it = drv.values.find(id);
    // Falls back to the control's default, then to -1 for an unknown id.
    if (it != drv.values.end()) return it->second;
    const v4l2_control_spec *c = find_control(id);
    return c ? c->default_value : -1;
}

std::vector<std::pair<uint32_t, int>> v4l2_set_controls() {
    std::lock_guard<std::mutex> g(lock);
    return drv.set_log;
}

int v4l2_unbounded_waits() {
    std::lock_guard<std::mutex> g(lock);
    return drv.unbounded;
}

long v4l2_last_select_timeout_us() {
    std::lock_guard<std::mutex> g(lock);
    return drv.last_timeout_us;
}

} // namespace sim
