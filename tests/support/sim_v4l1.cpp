/*
 * Simulates a Video4Linux version 1 capture device for tests by putting a private operations table
 * in vid_ops. install resets the one file-wide driver record and routes open, ioctl, mmap, munmap
 * and close to the sim_ functions. uninstall puts the saved table back and unmaps whatever is
 * still live. Every ioctl passes through sim_ioctl, which counts calls per request, forces EIO
 * once a fail_after limit is reached, and logs each call with whether it succeeded. VIDIOCMCAPTURE
 * arms a frame, and VIDIOCSYNC writes its picture into the first live mapping at frame *
 * frame_space().
 */
#include "support/sim_v4l1.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>

#include "capture/dev_ops.hpp"

namespace sim_v4l1 {

namespace {

// sim_open hands out only this descriptor, and the other entry points reject any other fd, so at
// most one open can be outstanding.
constexpr int kFd = 1017; // far from the descriptors the process really has

// A frame armed by VIDIOCMCAPTURE. seq is drv.next_seq at arming and selects the picture
// frame_content writes on sync; palette and size fix its byte count.
struct in_flight {
    bool busy = false;
    int seq = 0;
    int palette = 0;
    int width = 0;
    int height = 0;
};

struct driver {
    std::string path;
    driver_config cfg;
    std::vector<call> log;
    // Calls seen per request, failed ones included, compared with cfg.fail_after in sim_ioctl.
    std::map<unsigned long, int> calls_of;
    int open_count = 0;
    int close_count = 0;
    int channel = 0;
    int norm = 0;
    unsigned long freq = 0;
    // Starting settings, returned by VIDIOCGPICT until VIDIOCSPICT replaces them.
    video_picture pict{32768, 32768, 32768, 32768, 32768, 12, 15};
    int next_seq = 0;
    // Sized to cfg.frames by install and indexed by frame number.
    std::vector<in_flight> frames;
    std::vector<mapping> maps;
    // Every munmap attempt, including ones that matched no live mapping.
    std::vector<mapping> unmaps;
    std::vector<mapping> live; // mapped and not yet unmapped
};

driver drv;
dev_ops ops;
const dev_ops *saved_ops = nullptr;

// Byte count of one frame, computed in long so large sizes do not overflow int. For example,
// palette 15 at 640x480 gives 307200 * 3 / 2 = 460800. Unknown palettes give -1, which
// frame_content turns into an empty picture.
long bytes_of(int palette, int width, int height) {
    long pixels = static_cast<long>(width) * height;
    switch (palette) {
    case 15:
        return pixels * 3 / 2;
    case 7:
    case 8:
        return pixels * 2;
    case 4:
        return pixels * 3;
    case 1:
        return pixels;
    default:
        return -1;
    }
}

// The stride of each frame in the capture area. A configured 0 means max_width * max_height * 3,
// which is 640 * 480 * 3 = 921600 with the defaults.
int frame_space() {
    return drv.cfg.frame_space ? drv.cfg.frame_space : drv.cfg.max_width * drv.cfg.max_height * 3;
}

// Sets errno and returns -1, as a failing system call does.
int fail(int err) {
    errno = err;
    return -1;
}

// Only the installed path opens, and opening it again while it is open fails with EBUSY. The flags
// are ignored.
int sim_open(const char *path, int) {
    if (drv.path != path) return fail(ENOENT);
    if (drv.open_count - drv.close_count > 0) return fail(EBUSY);
    drv.open_count++;
    return kFd;
}

// Fails with EBADF unless fd is the one descriptor and an open is outstanding.
int sim_close(int fd) {
    if (fd != kFd || drv.open_count - drv.close_count <= 0) return fail(EBADF);
    drv.close_count++;
    return 0;
}

// Carries out one request against drv and fills the frame, palette and size fields of c that the
// log records. Returns 0, or -1 with errno set; unknown requests give ENOTTY.
int handle(unsigned long request, void *arg, call &c) {
    const driver_config &cfg = drv.cfg;
    switch (request) {
    case VIDIOCGCAP: {
        auto *cap = static_cast<video_capability *>(arg);
        *cap = video_capability{};
        snprintf(cap->name, sizeof(cap->name), "%s", "sim v4l1");
        cap->type = cfg.type;
        cap->channels = cfg.channels;
        cap->maxwidth = cfg.max_width;
        cap->maxheight = cfg.max_height;
        cap->minwidth = 32;
        cap->minheight = 24;
        return 0;
    }
    case VIDIOCGCHAN: {
        auto *ch = static_cast<video_channel *>(arg);
        if (ch->channel < 0 || ch->channel >= cfg.channels) return fail(EINVAL);
        int number = ch->channel;
        *ch = video_channel{};
        ch->channel = number;
        snprintf(ch->name, sizeof(ch->name), "input %d", number);
        // Only channel 0 reports the configured tuners.
        ch->tuners = number == 0 ? cfg.tuners : 0;
        ch->norm = static_cast<uint16_t>(drv.norm);
        return 0;
    }
    case VIDIOCSCHAN: {
        auto *ch = static_cast<video_channel *>(arg);
        if (ch->channel < 0 || ch->channel >= cfg.channels) return fail(EINVAL);
        drv.channel = ch->channel;
        drv.norm = ch->norm;
        return 0;
    }
    case VIDIOCGTUNER: {
        auto *t = static_cast<video_tuner *>(arg);
        if (t->tuner < 0 || t->tuner >= cfg.tuners) return fail(EINVAL);
        int number = t->tuner;
        *t = video_tuner{};
        t->tuner = number;
        t->flags = cfg.tuner_flags;
        t->rangehigh = 0xffffffffUL;
        return 0;
    }
    case VIDIOCSFREQ:
        drv.freq = *static_cast<unsigned long *>(arg);
        return 0;
    case VIDIOCGMBUF: {
        auto *mb = static_cast<video_mbuf *>(arg);
        *mb = video_mbuf{};
        mb->frames = cfg.frames;
        // With the defaults (2 frames of 921600 bytes) the size is 1843200 and the offsets are 0
        // and 921600. The loop also stops at VIDEO_MAX_FRAME, the bound of the offsets array.
        mb->size = cfg.frames * frame_space();
        for (int i = 0; i < cfg.frames && i < VIDEO_MAX_FRAME; i++)
            mb->offsets[i] = i * frame_space();
        return 0;
    }
    case VIDIOCGPICT:
        *static_cast<video_picture *>(arg) = drv.pict;
        return 0;
    case VIDIOCSPICT:
        drv.pict = *static_cast<video_picture *>(arg);
        return 0;
    case VIDIOCMCAPTURE: {
        auto *mm = static_cast<video_mmap *>(arg);
        // The request is recorded before it is checked, so the log shows what a rejected capture
        // asked for.
        c.frame = static_cast<int>(mm->frame);
        c.palette = static_cast<int>(mm->format);
        c.width = mm->width;
        c.height = mm->height;
        if (mm->frame >= static_cast<unsigned>(cfg.frames)) return fail(EINVAL);
        if (!cfg.palettes.count(c.palette)) return fail(EINVAL);
        if (mm->width < 1 || mm->width > cfg.max_width || mm->height < 1 ||
            mm->height > cfg.max_height)
            return fail(EINVAL);
        // With area_checked false an oversized frame is accepted, and the copy on sync is clipped
        // to the mapping instead.
        if (cfg.area_checked && bytes_of(c.palette, mm->width, mm->height) > frame_space())
            return fail(EINVAL);
        // Re-arming a frame still in flight just restarts it.
        drv.frames[mm->frame] = in_flight{true, drv.next_seq++, c.palette, mm->width, mm->height};
        return 0;
    }
    case VIDIOCSYNC: {
        int frame = *static_cast<int *>(arg);
        c.frame = frame;
        sigset_t now;
        // The signal mask is read before validation, so syncs that fail still record it.
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        c.sigterm_blocked = sigismember(&now, SIGTERM) == 1;
        // A sync needs a matching capture still in flight; syncing the same frame twice fails the
        // second time.
        if (frame < 0 || frame >= cfg.frames || !drv.frames[frame].busy) return fail(EINVAL);
        in_flight &f = drv.frames[frame];
        f.busy = false;
        // The frame is completed even when nothing is mapped.
        if (drv.live.empty()) return 0; // nobody to see the picture
        std::vector<unsigned char> pic = frame_content(f.seq, f.palette, f.width, f.height);
        size_t at = static_cast<size_t>(frame) * static_cast<size_t>(frame_space());
        // The copy is clipped to the first live mapping. For example, a 1000000-byte mapping
        // leaves 78400 bytes for frame 1 at offset 921600.
        size_t room = drv.live.front().length > at ? drv.live.front().length - at : 0;
        memcpy(static_cast<unsigned char *>(drv.live.front().addr) + at, pic.data(),
               std::min(room, pic.size()));
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int sim_ioctl(int fd, unsigned long request, void *arg) {
    // The descriptor is checked before logging, so calls on a wrong fd never reach the log.
    if (fd != kFd) return fail(EBADF);
    call c{request, -1, -1, 0, 0, false, false};
    // made counts the earlier calls, so fail_after 2 lets the first two calls through and fails
    // the third and every later one.
    int made = drv.calls_of[request]++;
    auto limit = drv.cfg.fail_after.find(request);
    int ret;
    if (limit != drv.cfg.fail_after.end() && made >= limit->second) {
        // Keep the frame numbers in the log for failed captures too.
        if (request == VIDIOCMCAPTURE) {
            auto *mm = static_cast<video_mmap *>(arg);
            c.frame = static_cast<int>(mm->frame);
            c.palette = static_cast<int>(mm->format);
        } else if (request == VIDIOCSYNC) {
            c.frame = *static_cast<int *>(arg);
        }
        ret = fail(EIO);
    } else {
        ret = handle(request, arg, c);
    }
    // errno is kept across the log append, so the caller sees the request's own error.
    int saved = errno;
    c.accepted = ret == 0;
    drv.log.push_back(c);
    errno = saved;
    return ret;
}

void *sim_mmap(void *, size_t length, int prot, int flags, int fd, off_t offset) {
    // The device can be mapped only shared, readable and at offset 0.
    if (fd != kFd || offset != 0 || !(flags & MAP_SHARED) || !(prot & PROT_READ)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (drv.cfg.fail_mmap || length == 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // Backed by private anonymous memory that VIDIOCSYNC writes into directly.
    void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    drv.maps.push_back({p, length});
    drv.live.push_back({p, length});
    return p;
}

// Only a live mapping with the same address and length is released. Any other attempt is still
// logged in unmaps and fails with EINVAL.
int sim_munmap(void *addr, size_t length) {
    for (auto it = drv.live.begin(); it != drv.live.end(); ++it) {
        if (it->addr == addr && it->length == length) {
            ::munmap(addr, length);
            drv.unmaps.push_back(*it);
            drv.live.erase(it);
            return 0;
        }
    }
    drv.unmaps.push_back({addr, length});
    return fail(EINVAL);
}

} // namespace

void install(const std::string &path, const driver_config &cfg) {
    // Uninstalling first means saved_ops ends up holding the table that was there before any
    // simulator, not this file's own ops.
    uninstall();
    drv = driver{};
    drv.path = path;
    drv.cfg = cfg;
    // A negative frame count gives no frames.
    drv.frames.resize(static_cast<size_t>(cfg.frames > 0 ? cfg.frames : 0));
    // Starting from the system table lets the entries not replaced here still reach the system.
    ops = dev_ops_system;
    ops.open = sim_open;
    ops.ioctl = sim_ioctl;
    ops.mmap = sim_mmap;
    ops.munmap = sim_munmap;
    ops.close = sim_close;
    saved_ops = vid_ops;
    vid_ops = &ops;
}

void uninstall() {
    // Does nothing unless install ran.
    if (!saved_ops) return;
    for (const mapping &m : drv.live)
        ::munmap(m.addr, m.length);
    drv.live.clear();
    vid_ops = saved_ops;
    saved_ops = nullptr;
}

std::vector<call> calls() {
    return drv.log;
}

// For example, accepted MCAPTURE 0, MCAPTURE 1 and SYNC 0 give "M0 M1 S0"; the trailing space is
// popped.
std::string capture_order() {
    std::string out;
    for (const call &c : drv.log) {
        if (!c.accepted) continue;
        if (c.request == VIDIOCMCAPTURE)
            out += "M" + std::to_string(c.frame) + " ";
        else if (c.request == VIDIOCSYNC)
            out += "S" + std::to_string(c.frame) + " ";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Counts failed calls as well as accepted ones.
int count(unsigned long request) {
    int n = 0;
    for (const call &c : drv.log)
        if (c.request == request) n++;
    return n;
}

int channel() {
    return drv.channel;
}
int norm() {
    return drv.norm;
}
unsigned long freq_units() {
    return drv.freq;
}
video_picture picture() {
    return drv.pict;
}
int open_descriptors() {
    return drv.open_count - drv.close_count;
}
int closes() {
    return drv.close_count;
}
std::vector<mapping> maps() {
    return drv.maps;
}
std::vector<mapping> unmaps() {
    return drv.unmaps;
}

// Bytes that depend on n and on position, so consecutive captures differ. VIDIOCSYNC writes the
// same bytes, which lets tests compare against them. An unknown palette gives an empty vector.
std::vector<unsigned char> frame_content(int n, int palette, int width, int height) {
    long bytes = bytes_of(palette, width, height);
    std::vector<unsigned char> pic(static_cast<size_t>(bytes > 0 ? bytes : 0));
    for (size_t i = 0; i < pic.size(); i++)
        pic[i] = static_cast<unsigned char>((n * 37 + i * 13 + (i / 7) * 3) & 0xff);
    return pic;
}

} // namespace sim_v4l1
