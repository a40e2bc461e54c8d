#include "capture/video.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <time.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "capture/dev_ops.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_av.hpp"
#include "capture/rotate.hpp"
#include "capture/v4l1.hpp"
#include "capture/v4l2.hpp"
#include "conf/config.hpp"

video_dev *viddevs = nullptr;
// Lives as long as the process: a camera thread given up while stuck in a
// device call may come back after a reload or a shutdown and close its
// device, so the lock is never destroyed or made anew under it.
pthread_mutex_t vid_mutex = PTHREAD_MUTEX_INITIALIZER;
int vid_open_wait_ms = 20000;

namespace {

// Devices left to a camera thread stuck in a call on them (vid_abandon):
// no camera starts on them any more; they are closed when that thread's
// camera closes them. Guarded by vid_mutex.
video_dev *abandoned_devs = nullptr;

// Signalled (under vid_mutex) whenever a device that was being opened is
// ready or given up. Lives as long as the process, like vid_mutex.
pthread_cond_t vid_opened = PTHREAD_COND_INITIALIZER;

const vid_source *sources[2] = {nullptr, nullptr};

const vid_source *source_of(const video_dev *viddev) {
    return sources[viddev->v4l2 ? VID_SOURCE_V4L2 : VID_SOURCE_V4L1];
}

// The camera's frames follow the palette the device delivers: grey stays
// grey, everything else reaches the camera as planar YUV 4:2:0.
int image_type_of(int v4l_fmt) {
    return v4l_fmt == VIDEO_PALETTE_GREY ? VIDEO_PALETTE_GREY : VIDEO_PALETTE_YUV420P;
}

void viddev_free(video_dev *viddev) {
    pthread_mutexattr_destroy(&viddev->attr);
    pthread_mutex_destroy(&viddev->mutex);
    free(viddev->video_device);
    delete viddev;
}

// Ends the turn of the camera holding the capture lock. Only the holder calls it.
void release_turn(video_dev *viddev) {
    viddev->frames = 0;
    viddev->turn_hooked = false;
    viddev->owner.store(-1);
    pthread_mutex_unlock(&viddev->mutex);
}

// Releases the turn of a camera thread cancelled while holding it, so the
// other cameras on the device are not locked out for good.
void release_turn_cancelled(void *arg) {
    release_turn(static_cast<video_dev *>(arg));
}

void give_back_turn(video_dev *viddev) {
    // Without a hook of our own, popping would take away another one.
    if (viddev->turn_hooked) tavrik_cancel_pop(0);
    release_turn(viddev);
}

video_dev *find_in(video_dev *head, int fd, video_dev **prev) {
    video_dev *before = nullptr;
    for (video_dev *d = head; d; before = d, d = d->next) {
        // A record still being opened belongs to its opener; its fd is not
        // settled yet.
        if (!d->starting && d->fd == fd) {
            if (prev) *prev = before;
            return d;
        }
    }
    return nullptr;
}

video_dev *find_by_fd(int fd, video_dev **prev) {
    return find_in(viddevs, fd, prev);
}

video_dev *find_by_path(const char *path) {
    for (video_dev *d = viddevs; d; d = d->next)
        if (d->video_device && strcmp(d->video_device, path) == 0) return d;
    return nullptr;
}

// Takes viddev (found after prev) off the list whose head is *head.
void unlink_dev(video_dev **head, video_dev *prev, video_dev *viddev) {
    if (prev)
        prev->next = viddev->next;
    else
        *head = viddev->next;
    viddev->next = nullptr;
}

timespec deadline_in_ms(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long ns = t.tv_nsec + static_cast<long long>(std::max(ms, 0)) * 1000000;
    t.tv_sec += static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

bool passed(const timespec &deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void unlock_vid_mutex(void *) {
    pthread_mutex_unlock(&vid_mutex);
}

// The opener of a device gives its record up: off the list, the cameras
// waiting for it woken (they try the device themselves), the descriptor
// closed. Waiters never keep a pointer to a record across their wait, so
// the record can go at once.
void drop_opening(video_dev *viddev) {
    pthread_mutex_lock(&vid_mutex);
    video_dev *prev = nullptr;
    for (video_dev *d = viddevs; d; prev = d, d = d->next) {
        if (d == viddev) {
            unlink_dev(&viddevs, prev, d);
            break;
        }
    }
    pthread_cond_broadcast(&vid_opened);
    pthread_mutex_unlock(&vid_mutex);
    if (viddev->fd >= 0) vid_ops->close(viddev->fd);
    viddev_free(viddev);
}

// A camera thread cancelled while opening a device (open() is a
// cancellation point) must not leave the device marked as being opened for
// ever.
void opening_cancelled(void *arg) {
    drop_opening(static_cast<video_dev *>(arg));
}

// With vid_mutex held: the record of the device at path once no camera is
// opening it any more (NULL: none), waiting for the camera that is. Past the
// opening's deadline *gave_up is set instead. The wait is a cancellation
// point, so a waiting camera thread ends when the watchdog cancels it.
video_dev *wait_for_opening(const char *path, bool *gave_up) {
    video_dev *d;
    while ((d = find_by_path(path)) && d->starting) {
        timespec deadline = d->open_deadline;
        if (passed(deadline)) {
            *gave_up = true;
            return nullptr;
        }
        pthread_cleanup_push(unlock_vid_mutex, nullptr);
        pthread_cond_clockwait(&vid_opened, &vid_mutex, CLOCK_MONOTONIC, &deadline);
        pthread_cleanup_pop(0);
    }
    return d;
}

// Opens and starts the device of a new record that only this thread sees
// the inside of. 0 on success, -1 (logged) on failure.
int open_and_start(vid_capture &cap, const config &conf, video_dev *viddev) {
    const char *path = viddev->video_device;
    int width = viddev->width;
    int height = viddev->height;
    int input = conf.input;
    int norm = conf.norm;
    int tuner_number = conf.tuner_number;
    unsigned long freq = static_cast<unsigned long>(conf.frequency);

    viddev->fd = vid_ops->open(path, O_RDWR);
    if (viddev->fd < 0) {
        tavrik_log(LOG_ERR, 1, "Failed to open video device %s", path);
        return -1;
    }

    void *started = nullptr;
    if (sources[VID_SOURCE_V4L2])
        started = sources[VID_SOURCE_V4L2]->start(conf, viddev, width, height, input, norm, freq,
                                                  tuner_number);
    if (started) {
        tavrik_log(-1, 0, "Using V4L2");
    } else if (viddev->busy) {
        // Another program streams from it: V4L1 could not have it either,
        // and the camera loop tries again in ten seconds.
        tavrik_log(LOG_ERR, 0, "Video device %s is busy: another program is using it", path);
        return -1;
    } else {
        viddev->v4l2 = 0;
        viddev->width = width;
        viddev->height = height;
        if (sources[VID_SOURCE_V4L1])
            started = sources[VID_SOURCE_V4L1]->start(conf, viddev, width, height, input, norm,
                                                      freq, tuner_number);
        if (!started) {
            tavrik_log(LOG_ERR, 0, "No capture source accepts video device %s", path);
            return -1;
        }
        tavrik_log(-1, 0, "Using V4L1");
    }
    cap.width = viddev->width;
    cap.height = viddev->height;
    cap.type = image_type_of(viddev->v4l_fmt);
    return 0;
}

int vid_v4lx_start(vid_capture &cap, const config &conf) {
    int width = conf.width;
    int height = conf.height;
    const char *path = conf.video_device;

    if (!path) {
        tavrik_log(LOG_ERR, 0, "No video device configured");
        return -1;
    }
    cap.width = width;
    cap.height = height;

    // A camera naming a device that another camera is still opening waits
    // for that camera: then it shares the device, or, if the opening failed,
    // tries itself.
    pthread_mutex_lock(&vid_mutex);
    bool gave_up = false;
    video_dev *d = wait_for_opening(path, &gave_up);
    if (gave_up) {
        pthread_mutex_unlock(&vid_mutex);
        tavrik_log(LOG_ERR, 0,
                   "Video device %s is still being opened by another camera; trying again later",
                   path);
        return -1;
    }

    if (d) {
        d->usage_count++;
        // The shared device keeps delivering the size it was opened with:
        // converting its frames at any other size would read past them.
        int dev_width = d->width;
        int dev_height = d->height;
        cap.type = image_type_of(d->v4l_fmt);
        int fd = d->fd;
        pthread_mutex_unlock(&vid_mutex);
        if (dev_width != width || dev_height != height) {
            tavrik_log(LOG_ERR, 0,
                       "Video device %s is shared and delivers %dx%d; this camera uses that "
                       "size instead of its configured %dx%d",
                       path, dev_width, dev_height, width, height);
            cap.width = dev_width;
            cap.height = dev_height;
        }
        return fd;
    }

    if (!sources[VID_SOURCE_V4L2] && !sources[VID_SOURCE_V4L1]) {
        pthread_mutex_unlock(&vid_mutex);
        tavrik_log(LOG_ERR, 0,
                   "Cannot capture from video device %s: this build has no V4L2 or V4L1 support",
                   path);
        return -1;
    }

    // This camera opens the device. The record goes on the list at once,
    // marked as starting, so that cameras naming the same device wait for
    // it; the device itself is opened and started without vid_mutex.
    video_dev *viddev = new video_dev{};
    // Own copy: the opening camera's option text may be replaced or freed
    // while other cameras still use the device.
    viddev->video_device = static_cast<char *>(mymalloc(strlen(path) + 1));
    strcpy(viddev->video_device, path);
    viddev->fd = -1;
    pthread_mutexattr_init(&viddev->attr);
    pthread_mutex_init(&viddev->mutex, &viddev->attr);
    viddev->usage_count = 1;
    viddev->width = width;
    viddev->height = height;
    viddev->input = conf.input;
    viddev->tuner_number = conf.tuner_number;
    viddev->freq = static_cast<unsigned long>(conf.frequency);
    viddev->owner.store(-1);
    viddev->v4l_fmt = VIDEO_PALETTE_YUV420P;
    viddev->fps = 0;
    viddev->v4l2 = 1;
    viddev->starting = 1;
    viddev->open_deadline = deadline_in_ms(vid_open_wait_ms);
    viddev->next = viddevs;
    viddevs = viddev;
    pthread_mutex_unlock(&vid_mutex);

    bool hooked = tavrik_cancel_push(opening_cancelled, viddev) == 0;
    int ret = open_and_start(cap, conf, viddev);
    if (hooked) tavrik_cancel_pop(0);
    if (ret < 0) {
        drop_opening(viddev);
        return -1;
    }

    pthread_mutex_lock(&vid_mutex);
    viddev->starting = 0;
    int fd = viddev->fd;
    pthread_cond_broadcast(&vid_opened);
    pthread_mutex_unlock(&vid_mutex);
    return fd;
}

int word_is(const char *value, const char *word) {
    return value && strcasecmp(value, word) == 0;
}

// rtsp://, rtsps:// and https:// cameras, read through FFmpeg.
int vid_netcam_av_start(vid_capture &cap, const config &conf) {
    netcam_av_params p;
    p.url = conf.netcam_url;
    p.userpass = conf.netcam_userpass;
    p.transport = word_is(conf.netcam_transport, "udp") ? NETCAM_AV_UDP : NETCAM_AV_TCP;
    p.tls_verify = conf.netcam_tls_verify ? 1 : 0;
    p.hwaccel = word_is(conf.netcam_hwaccel, "off") ? NETCAM_AV_HW_OFF : NETCAM_AV_HW_AUTO;
    p.threadnr = cap.threadnr;
    if (conf.netcam_stream_copy && conf.ffmpeg_cap_new) {
        // The camera's packets reach as far back as the oldest frame an event
        // may start with (pre_capture and the trigger frames at one frame a
        // second at worst), plus the key frame before it.
        int frames = std::max(conf.pre_capture, 0) + std::max(conf.minimum_dovidi_frames, 1);
        p.copy_keep_ms = 10000 + std::min(frames, 1000) * 1000;
    }
    if (conf.setup_mode || debug_level > 4) tavrik_log(LOG_INFO, 0, "Camera thread starting...");
    netcam_av *cam = nullptr;
    if (netcam_av_start(&p, &cam) < 0) return -1;
    cap.av_cam = cam;
    netcam_av_size(cam, &cap.width, &cap.height);
    cap.type = VIDEO_PALETTE_YUV420P;
    return 0;
}

} // namespace

void vid_set_source(int kind, const vid_source *source) {
    if (kind == VID_SOURCE_V4L2 || kind == VID_SOURCE_V4L1) sources[kind] = source;
}

void vid_init() {
    vid_set_source(VID_SOURCE_V4L2, &v4l2_source);
    vid_set_source(VID_SOURCE_V4L1, &v4l_source);
}

void vid_cleanup() {
    // Nothing to release: vid_mutex outlives every camera thread.
}

int vid_start(vid_capture &cap, const config &conf) {
    if (conf.netcam_url && netcam_av_handles(conf.netcam_url))
        return vid_netcam_av_start(cap, conf);
    if (conf.netcam_url) {
        int ret = netcam_start(cap, conf);
        if (ret < 0) {
            netcam_cleanup(cap.netcam, 1);
            cap.netcam = nullptr;
        }
        return ret;
    }
    return vid_v4lx_start(cap, conf);
}

int vid_next(vid_capture &cap, const config &conf, const frame &image) {
    // The source fills the frame at the size it captures; rotation then
    // turns it into the camera's frame.
    frame captured = image;
    if (cap.rotate_data.cap_width > 0 && cap.rotate_data.cap_height > 0) {
        captured.width = cap.rotate_data.cap_width;
        captured.height = cap.rotate_data.cap_height;
    }

    cap.captured_us = 0;
    if (cap.av_cam) {
        if (cap.video_dev == -1) return VID_NO_NETCAM;
        int ret = netcam_av_next(cap.av_cam, &captured);
        if (ret == 0) {
            cap.captured_us = captured.captured_us;
            if (cap.rotate_data.degrees > 0) rotate_map(cap.rotate_data, image);
        }
        return ret;
    }
    if (conf.netcam_url) {
        if (cap.video_dev == -1) return VID_NO_NETCAM;
        int ret = netcam_next(cap, captured);
        if (ret == NETCAM_PICTURE && cap.rotate_data.degrees > 0)
            rotate_map(cap.rotate_data, image);
        return ret;
    }

    pthread_mutex_lock(&vid_mutex);
    video_dev *viddev = find_by_fd(cap.video_dev, nullptr);
    pthread_mutex_unlock(&vid_mutex);
    if (!viddev) return -1;

    if (viddev->owner.load() != cap.threadnr) {
        pthread_mutex_lock(&viddev->mutex);
        viddev->turn_hooked = tavrik_cancel_push(release_turn_cancelled, viddev) == 0;
        viddev->owner.store(cap.threadnr);
        viddev->frames = conf.roundrobin_frames;
    }

    const vid_source *src = source_of(viddev);
    int ret = -1;
    if (src) {
        frame last = image;
        last.data = cap.last;
        src->set_input(cap, conf, viddev, last, captured);
        ret = src->next(cap, viddev, captured);
    }

    if (--viddev->frames <= 0) give_back_turn(viddev);

    if (cap.rotate_data.degrees > 0) rotate_map(cap.rotate_data, image);

    return ret;
}

void vid_close(vid_capture &cap) {
    if (cap.av_cam) {
        tavrik_log(LOG_DEBUG, 0, "vid_close: calling netcam_av_cleanup");
        netcam_av_cleanup(cap.av_cam);
        cap.av_cam = nullptr;
        cap.video_dev = -1;
        return;
    }
    if (cap.netcam) {
        tavrik_log(LOG_DEBUG, 0, "vid_close: calling netcam_cleanup");
        netcam_cleanup(cap.netcam, 0);
        cap.netcam = nullptr;
        // Without this the camera loop would never retry the camera.
        cap.video_dev = -1;
        return;
    }

    pthread_mutex_lock(&vid_mutex);
    video_dev *prev = nullptr;
    video_dev **head = &viddevs;
    video_dev *viddev = find_by_fd(cap.video_dev, &prev);
    if (!viddev) {
        head = &abandoned_devs;
        viddev = find_in(abandoned_devs, cap.video_dev, &prev);
    }
    if (!viddev) {
        pthread_mutex_unlock(&vid_mutex);
        cap.video_dev = -1;
        tavrik_log(LOG_ERR, 0, "vid_close: Unable to find video device");
        return;
    }

    cap.video_dev = -1;
    // A camera closing in its turn hands the device on. Done while the record
    // is certainly alive: once vid_mutex is released the last other user may
    // close and free it.
    if (viddev->owner.load() == cap.threadnr) give_back_turn(viddev);
    if (--viddev->usage_count > 0) {
        int left = viddev->usage_count;
        // Logged after unlocking (a stalled log must not hold up the other
        // cameras), from a copy: the last other user may free the record.
        std::string name = viddev->video_device;
        pthread_mutex_unlock(&vid_mutex);
        tavrik_log(LOG_INFO, 0, "Still %d users of video device %s, so we don't close it now", left,
                   name.c_str());
        return;
    }

    unlink_dev(head, prev, viddev);
    pthread_mutex_unlock(&vid_mutex);

    tavrik_log(LOG_INFO, 0, "Closing video device %s", viddev->video_device);

    const vid_source *src = source_of(viddev);
    if (src)
        src->close(viddev);
    else
        vid_ops->close(viddev->fd);
    viddev->fd = -1;
    viddev_free(viddev);
}

void vid_abandon(const vid_capture &cap) {
    if (cap.netcam || cap.video_dev < 0) return;
    pthread_mutex_lock(&vid_mutex);
    video_dev *prev = nullptr;
    video_dev *viddev = find_by_fd(cap.video_dev, &prev);
    if (!viddev) {
        pthread_mutex_unlock(&vid_mutex);
        return;
    }
    unlink_dev(&viddevs, prev, viddev);
    viddev->next = abandoned_devs;
    abandoned_devs = viddev;
    std::string name = viddev->video_device;
    pthread_mutex_unlock(&vid_mutex);
    tavrik_log(LOG_ERR, 0, "Video device %s is left to a camera thread that does not return",
               name.c_str());
}
