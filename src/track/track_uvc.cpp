/*
 * Moves the UVC mount through V4L2 controls on the capture descriptor. These controls take only
 * relative moves, so the code counts the mount's angles itself in track->pan_angle and
 * track->tilt_angle. A reset through the private control, followed by uvc_reset_done, sets that
 * count to 0, 0 with fixed limits. uvc_center turns an absolute target into a move from the
 * counted angles; uvc_move takes a move as given or derives one from the dovidi centre, then cuts
 * it to the limits. Both end in uvc_apply, which sends the pan, then the tilt, and adds the moves
 * to the count.
 */
#include "track/track_uvc.hpp"

#include <algorithm>
#include <climits>

#include "base/log.hpp"
#include "track/track_common.hpp"
#include "capture/dev_ops.hpp"

namespace {

int uvc_set_control(int dev, unsigned int id, int value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return vid_ops->ioctl(dev, VIDIOC_S_CTRL, &control) < 0 ? -1 : 0;
}

int uvc_reset(int dev) {
    if (uvc_set_control(dev, UVC_PANTILT_RESET, UVC_PANTILT_RESET_VALUE) < 0) {
        tavrik_log(LOG_ERR, 1, "Failed to reset UVC camera to starting position! Reason");
        return -1;
    }
    tavrik_log(LOG_DEBUG, 0, "Reseting UVC camera to starting position");
    return 0;
}

// After a reset the mount stands at 0, 0 within fixed limits.
void uvc_reset_done(trackoptions *track, int dev) {
    track->panmin = UVC_PAN_MIN;
    track->panmax = UVC_PAN_MAX;
    track->tiltmin = UVC_TILT_MIN;
    track->tiltmax = UVC_TILT_MAX;
    track->pan_angle = 0;
    track->tilt_angle = 0;
    track->dev = dev;
    // minmaxfound = 1 is what uvc_move checks to avoid another reset.
    track->minmaxfound = 1;
}

// Moves are sent as UVC_UNITS_PER_DEGREE * degrees and must fit an int.
int limit_move(long long move, int current, int min, int max) {
    move = track_limit_move(move, current, min, max);
    // After the cut against the mount's reach, the move is also bounded to INT_MIN / 64 .. INT_MAX
    // / 64 degrees.
    return static_cast<int>(std::clamp<long long>(move, INT_MIN / 64, INT_MAX / 64));
}

// Makes the move, pan first; from_move selects uvc_move's log texts.
unsigned short uvc_apply(trackoptions *mount, int dev, int move_x, int move_y, bool from_move) {
    trackoptions &track = *mount;

    if (move_x) {
        // Example: move_x -5 degrees gives value 320, the sign flipped by UVC_UNITS_PER_DEGREE.
        int value = UVC_UNITS_PER_DEGREE * move_x;
        if (from_move)
            tavrik_log(LOG_DEBUG, 0, " dev %d,addr= %d, control_S= %d,Wert= %d,", dev,
                       V4L2_CID_PAN_RELATIVE, move_x, value);
        if (uvc_set_control(dev, V4L2_CID_PAN_RELATIVE, value) < 0) {
            tavrik_log(LOG_ERR, 1, "Failed to move UVC camera!");
            return 0;
        }
    }

    // Let the pan finish before the tilt starts.
    if (move_x && move_y) track_sleep(UVC_AXIS_WAIT);

    if (move_y) {
        int value = UVC_UNITS_PER_DEGREE * move_y;
        if (from_move)
            tavrik_log(LOG_DEBUG, 0, " dev %d,addr= %d, control_S= %d, Wert= %d, ", dev,
                       V4L2_CID_TILT_RELATIVE, move_y, value);
        if (uvc_set_control(dev, V4L2_CID_TILT_RELATIVE, value) < 0) {
            tavrik_log(LOG_ERR, 1, "Failed to move UVC camera!");
            // The pan did happen: keep the counted angle true to the mount.
            if (track.minmaxfound == 1) track.pan_angle += move_x;
            return 0;
        }
    }

    tavrik_log(LOG_DEBUG, 0, "Found MINMAX = %d", track.minmaxfound);

    // Counted angles change only after every control sent has succeeded; pan_angle 10 and move_x
    // -5 leave 5.
    if (track.minmaxfound == 1) {
        tavrik_log(LOG_DEBUG, 0,
                   from_move ? " Before_REL_Y_Angel : x= %d , Y= %d"
                             : " Before_ABS_Y_Angel : x= %d , Y= %d , ",
                   track.pan_angle, track.tilt_angle);
        track.pan_angle += move_x;
        track.tilt_angle += move_y;
        tavrik_log(LOG_DEBUG, 0,
                   from_move ? " After_REL_Y_Angel : x= %d , Y= %d"
                             : " After_ABS_Y_Angel : x= %d , Y= %d , ",
                   track.pan_angle, track.tilt_angle);
    }
    return track.move_wait;
}

} // namespace

unsigned short uvc_center(trackoptions *mount, int dev, int x, int y) {
    trackoptions &track = *mount;

    if (track.dev == -1) {
        if (uvc_reset(dev) < 0) return 0;
        // Waits UVC_RESET_WAIT (8 s) for the mount to reach its starting position before anything
        // else is sent.
        track_sleep(UVC_RESET_WAIT);

        v4l2_queryctrl queryctrl{};
        queryctrl.id = V4L2_CID_PAN_RELATIVE;
        // A failing query of the pan control stops the first centring with track->dev still -1, so
        // the next call resets again.
        if (vid_ops->ioctl(dev, VIDIOC_QUERYCTRL, &queryctrl) < 0) {
            tavrik_log(LOG_ERR, 1, "ioctl querycontrol");
            return 0;
        }
        tavrik_log(LOG_DEBUG, 0, "Getting camera range");
        uvc_reset_done(mount, dev);
    }

    tavrik_log(LOG_DEBUG, 0, "INPUT_PARAM_ABS pan_min %d,pan_max %d,tilt_min %d,tilt_max %d ",
               track.panmin, track.panmax, track.tiltmin, track.tiltmax);
    tavrik_log(LOG_DEBUG, 0, "INPUT_PARAM_ABS X_Angel %d, Y_Angel %d ", x, y);

    int move_x = 0, move_y = 0;
    // Limits are inclusive here. Example: pan_angle 20 and x -30 give move_x -50; x 100 lies
    // outside -70..70 and leaves the pan alone.
    if (x >= track.panmin && x <= track.panmax) move_x = x - track.pan_angle;
    if (y >= track.tiltmin && y <= track.tiltmax) move_y = y - track.tilt_angle;

    tavrik_log(LOG_DEBUG, 0, "For_SET_ABS move_X %d,move_Y %d", move_x, move_y);
    return uvc_apply(mount, dev, move_x, move_y, false);
}

unsigned short uvc_move(trackoptions *mount, int dev, const coord *cent, int width, int height,
                        unsigned short manual) {
    trackoptions &track = *mount;
    int req_x = cent->x;
    int req_y = cent->y;

    // Resets when no reset has been counted yet or when x equals UVC_RESET_REQUEST (7777), whether
    // the request is manual or a dovidi centre.
    if (track.minmaxfound != 1 || req_x == UVC_RESET_REQUEST) {
        if (uvc_reset(dev) < 0) return 0;
        // A hand-made request only asked for the reset. A dovidi centre is
        // still a position in the picture and keeps its meaning.
        if (manual) req_x = 0;
        track_sleep(UVC_RESET_WAIT);
        uvc_reset_done(mount, dev);
    }

    long long move_x, move_y;
    // Manual values are degrees: the request (7777, 10) resets the mount, then tilts it by 10.
    if (manual) {
        move_x = req_x;
        move_y = req_y;
    } else {
        int half_w = width / 2;
        int half_h = height / 2;
        if (half_w <= 0 || half_h <= 0) {
            tavrik_log(LOG_ERR, 0, "uvc_move: picture size %dx%d unknown, not moving", width,
                       height);
            return 0;
        }
        bool still_x = track_in_dead_zone(req_x, width);
        bool still_y = track_in_dead_zone(req_y, height);
        if (still_x && still_y) return 0;
        long long dx = static_cast<long long>(req_x) - half_w;
        long long dy = static_cast<long long>(req_y) - half_h;
        // Example: width 640, x 480 and step_angle_x 10 give dx 160, half_w 320 and move_x
        // 10*160/320 = 5 degrees; an axis in the dead zone moves 0.
        move_x = still_x ? 0 : track.step_angle_x * dx / half_w;
        // Dovidi below the middle tilts the camera down.
        move_y = still_y ? 0 : track.step_angle_y * -dy / half_h;
    }

    if (track.minmaxfound == 1) {
        tavrik_log(LOG_DEBUG, 0, "For_SET_REL pan_min %d,pan_max %d,tilt_min %d,tilt_max %d ",
                   track.panmin, track.panmax, track.tiltmin, track.tiltmax);
        // Cut from the counted angle: pan_angle 68, panmax 70 and move_x 5 give 2.
        move_x = limit_move(move_x, track.pan_angle, track.panmin, track.panmax);
        move_y = limit_move(move_y, track.tilt_angle, track.tiltmin, track.tiltmax);
    }
    tavrik_log(LOG_DEBUG, 0, "For_SET_REL track_pan_Angel %d, track_tilt_Angel %d ",
               track.pan_angle, track.tilt_angle);
    tavrik_log(LOG_DEBUG, 0, "For_SET_REL move_X %d,move_Y %d", static_cast<int>(move_x),
               static_cast<int>(move_y));

    return uvc_apply(mount, dev, static_cast<int>(move_x), static_cast<int>(move_y), true);
}
