#include "track/track.hpp"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

#include "base/log.hpp"
#include "track/track_pwc.hpp"
#include "track/track_serial.hpp"
#include "track/track_uvc.hpp"

namespace {

// The camera thread and the control server both move a camera; one move at a
// time per camera. The context is a plain copyable record and cannot hold a
// lock itself, so the locks are kept here, one per camera number.
constexpr unsigned int TRACK_LOCKS = 64;
pthread_mutex_t track_locks[TRACK_LOCKS] = {};

class track_guard {
  public:
    explicit track_guard(const context *cnt)
        : lock_(&track_locks[static_cast<unsigned int>(cnt->threadnr) % TRACK_LOCKS]) {
        pthread_mutex_lock(lock_);
    }
    ~track_guard() { pthread_mutex_unlock(lock_); }
    track_guard(const track_guard &) = delete;
    track_guard &operator=(const track_guard &) = delete;

  private:
    pthread_mutex_t *lock_;
};

} // namespace

unsigned short track_center(context *cnt, int dev, unsigned short manual, int x, int y) {
    if (!manual && !cnt->track.active) return 0;

    track_guard guard(cnt);
    unsigned short type = cnt->track.type;

    switch (type) {
    case TRACK_TYPE_STEPPER: {
        unsigned short ret = stepper_center(cnt, x, y);
        if (!ret) tavrik_log(LOG_ERR, 0, "track_center: internal error (stepper_center)");
        return ret;
    }
    case TRACK_TYPE_IOMOJO:
        return iomojo_center(cnt, x, y);
    case TRACK_TYPE_PWC:
        return lqos_center(cnt, dev, x, y);
    case TRACK_TYPE_GENERIC:
        // Nothing to move; the dovidi centre reaches commands through the
        // conversion specifiers.
        return 10;
    case TRACK_TYPE_UVC:
        return uvc_center(cnt, dev, x, y);
    default:
        tavrik_log(LOG_ERR, 1, "track_center: internal error, %hu is not a known track-type", type);
        return 0;
    }
}

unsigned short track_move(context *cnt, int dev, const coord *cent, const images *imgs,
                          unsigned short manual) {
    if (!manual && !cnt->track.active) return 0;

    track_guard guard(cnt);
    unsigned short type = cnt->track.type;

    switch (type) {
    case TRACK_TYPE_STEPPER:
        return stepper_move(cnt, cent, imgs);
    case TRACK_TYPE_IOMOJO:
        return iomojo_move(cnt, dev, cent, imgs);
    case TRACK_TYPE_PWC:
        return lqos_move(cnt, dev, cent, imgs, manual);
    case TRACK_TYPE_GENERIC:
        return cnt->track.move_wait;
    case TRACK_TYPE_UVC:
        return uvc_move(cnt, dev, cent, imgs, manual);
    default:
        tavrik_log(LOG_ERR, 1, "track_move: internal error, %hu is not a known track-type", type);
        return 0;
    }
}

void track_close(context *cnt) {
    track_guard guard(cnt);
    unsigned short type = cnt->track.type;
    if ((type == TRACK_TYPE_STEPPER || type == TRACK_TYPE_IOMOJO) && cnt->track.dev >= 0) {
        close(cnt->track.dev);
        cnt->track.dev = -1;
    }
}
