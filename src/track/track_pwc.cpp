/*
 * Drives the pwc mount through driver requests on the capture descriptor, with angles in 1/100
 * degree. lqos_center makes an absolute move and, while track->dev is -1, first resets the mount,
 * waits and reads its range. lqos_move makes a relative move, either as given or derived from the
 * dovidi centre and the step angles, reads the range if it is not known yet and cuts the move to
 * what the mount can reach. Both return track->move_wait, or 0 when a request fails or the move is
 * skipped.
 */
#include "track/track_pwc.hpp"

#include <algorithm>
#include <climits>

#include "base/log.hpp"
#include "track/track_common.hpp"
#include "capture/dev_ops.hpp"

namespace {

int pwc_read_range(trackoptions *track, int dev) {
    pwc_mpt_range range{};
    if (vid_ops->ioctl(dev, VIDIOCPWCMPTGRANGE, &range) == -1) {
        tavrik_log(LOG_ERR, 1, "failed VIDIOCPWCMPTGRANGE");
        return -1;
    }
    track->panmin = range.pan_min;
    track->panmax = range.pan_max;
    track->tiltmin = range.tilt_min;
    track->tiltmax = range.tilt_max;
    // Marks the range as read so lqos_move does not ask for it again.
    track->minmaxfound = 1;
    return 0;
}

// The current angles; on failure the move goes ahead from 0, 0.
pwc_mpt_angles pwc_read_angles(int dev) {
    pwc_mpt_angles angles{};
    if (vid_ops->ioctl(dev, VIDIOCPWCMPTGANGLE, &angles) == -1) {
        tavrik_log(LOG_ERR, 1, "ioctl VIDIOCPWCMPTGANGLE");
        angles = pwc_mpt_angles{};
    }
    return angles;
}

int to_int(long long v) {
    // Clamped to the int range before the cast, so an oversized move keeps its sign.
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

} // namespace

unsigned short lqos_center(trackoptions *track, int dev, int x, int y) {
    if (track->dev == -1) {
        int reset = 3;
        if (vid_ops->ioctl(dev, VIDIOCPWCMPTRESET, &reset) == -1) {
            tavrik_log(LOG_ERR, 1, "Failed to reset pwc camera to starting position! Reason");
            return 0;
        }
        track_sleep(PWC_RESET_WAIT);
        if (pwc_read_range(track, dev) < 0) return 0;
        // track->dev is set only after the reset and the range read succeed, so a failed start is
        // retried in full on the next call.
        track->dev = dev;
    }

    pwc_mpt_angles pma = pwc_read_angles(dev);
    pma.absolute = 1;

    long long pan = 100LL * x;
    long long tilt = 100LL * y;
    // Degrees to 1/100 degree: x = 30 gives 3000. Outside the open range (panmin, panmax), pma.pan
    // keeps the angle just read, so that axis stays where it is.
    if (pan > track->panmin && pan < track->panmax) pma.pan = static_cast<int>(pan);
    if (tilt > track->tiltmin && tilt < track->tiltmax) pma.tilt = static_cast<int>(tilt);

    if (vid_ops->ioctl(dev, VIDIOCPWCMPTSANGLE, &pma) == -1) {
        tavrik_log(LOG_ERR, 1, "Failed to pan/tilt pwc camera! Reason");
        return 0;
    }

    tavrik_log(LOG_INFO, 0, "lqos_center succeed");
    return track->move_wait;
}

unsigned short lqos_move(trackoptions *track, int dev, const coord *cent, int width, int height,
                         unsigned short manual) {
    long long pan, tilt;

    if (manual) {
        pan = 100LL * cent->x;
        tilt = 100LL * cent->y;
    } else {
        int half_w = width / 2;
        int half_h = height / 2;
        if (half_w <= 0 || half_h <= 0) {
            tavrik_log(LOG_ERR, 0, "lqos_move: picture size %dx%d unknown, not moving", width,
                       height);
            return 0;
        }
        bool still_x = track_in_dead_zone(cent->x, width);
        bool still_y = track_in_dead_zone(cent->y, height);
        if (still_x && still_y) return 0;
        long long dx = static_cast<long long>(cent->x) - half_w;
        long long dy = static_cast<long long>(cent->y) - half_h;
        // Example: width 640, x 480 and step_angle_x 10 give dx 160, half_w 320 and pan
        // 10*100*160/320 = 500, i.e. 5 degrees; an axis in the dead zone gets 0.
        pan = still_x ? 0 : track->step_angle_x * 100LL * dx / half_w;
        // Dovidi below the middle tilts the camera down.
        tilt = still_y ? 0 : track->step_angle_y * 100LL * -dy / half_h;
    }

    if (track->minmaxfound == 0 && pwc_read_range(track, dev) < 0) return 0;

    pwc_mpt_angles current = pwc_read_angles(dev);

    // Never ask for more than the mount can reach from where it is.
    pwc_mpt_angles pma{};
    pma.absolute = 0;
    // Example: current.pan 6500, panmax 7000 and pan 1000 give a move of 500.
    pma.pan = to_int(track_limit_move(pan, current.pan, track->panmin, track->panmax));
    pma.tilt = to_int(track_limit_move(tilt, current.tilt, track->tiltmin, track->tiltmax));

    if (vid_ops->ioctl(dev, VIDIOCPWCMPTSANGLE, &pma) == -1) {
        tavrik_log(LOG_ERR, 1, "Failed to pan/tilt pwc camera! Reason");
        return 0;
    }
    return track->move_wait;
}
