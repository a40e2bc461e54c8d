#include "track/track.hpp"

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <unistd.h>

#include "base/log.hpp"
#include "track/track_pwc.hpp"
#include "track/track_serial.hpp"
#include "track/track_uvc.hpp"

namespace {

// The camera thread and the control server both move a camera; one move at a
// time per mount. The mount record is plain and copyable and cannot hold a
// lock itself, so the locks are kept here, chosen by the record's address
// (two mounts sharing a lock only wait for each other).
constexpr unsigned int TRACK_LOCKS = 64;
pthread_mutex_t track_locks[TRACK_LOCKS] = {};

pthread_mutex_t *track_lock_of(const trackoptions *track) {
    auto addr = reinterpret_cast<uintptr_t>(track) / alignof(trackoptions);
    return &track_locks[(addr ^ (addr >> 6)) % TRACK_LOCKS];
}

class track_guard {
  public:
    explicit track_guard(const trackoptions *track) : lock_(track_lock_of(track)) {
        pthread_mutex_lock(lock_);
    }
    ~track_guard() { pthread_mutex_unlock(lock_); }
    track_guard(const track_guard &) = delete;
    track_guard &operator=(const track_guard &) = delete;

  private:
    pthread_mutex_t *lock_;
};

} // namespace

unsigned short track_center(trackoptions *track, int dev, unsigned short manual, int x, int y) {
    if (!manual && !track->active) return 0;

    track_guard guard(track);
    unsigned short type = track->type;

    switch (type) {
    case TRACK_TYPE_STEPPER: {
        unsigned short ret = stepper_center(track, x, y);
        if (!ret) tavrik_log(LOG_ERR, 0, "track_center: internal error (stepper_center)");
        return ret;
    }
    case TRACK_TYPE_IOMOJO:
        return iomojo_center(track, x, y);
    case TRACK_TYPE_PWC:
        return lqos_center(track, dev, x, y);
    case TRACK_TYPE_GENERIC:
        // Nothing to move; the dovidi centre reaches commands through the
        // conversion specifiers.
        return 10;
    case TRACK_TYPE_UVC:
        return uvc_center(track, dev, x, y);
    default:
        tavrik_log(LOG_ERR, 1, "track_center: internal error, %hu is not a known track-type", type);
        return 0;
    }
}

unsigned short track_move(trackoptions *track, int dev, const coord *cent, int width, int height,
                          unsigned short manual) {
    if (!manual && !track->active) return 0;

    track_guard guard(track);
    unsigned short type = track->type;

    switch (type) {
    case TRACK_TYPE_STEPPER:
        return stepper_move(track, cent, width, height);
    case TRACK_TYPE_IOMOJO:
        return iomojo_move(track, dev, cent, width, height);
    case TRACK_TYPE_PWC:
        return lqos_move(track, dev, cent, width, height, manual);
    case TRACK_TYPE_GENERIC:
        return track->move_wait;
    case TRACK_TYPE_UVC:
        return uvc_move(track, dev, cent, width, height, manual);
    default:
        tavrik_log(LOG_ERR, 1, "track_move: internal error, %hu is not a known track-type", type);
        return 0;
    }
}

void track_close(trackoptions *track) {
    track_guard guard(track);
    unsigned short type = track->type;
    if ((type == TRACK_TYPE_STEPPER || type == TRACK_TYPE_IOMOJO) && track->dev >= 0) {
        close(track->dev);
        track->dev = -1;
    }
}
