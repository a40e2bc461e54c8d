/*
 * Simulates a capture driver with a pan/tilt mount by pointing the process-wide vid_ops at a copy
 * of dev_ops_system whose ioctl leads here. Constructing a sim_mount_driver installs it, and
 * destroying it restores the previous table. handle answers each request. Pwc mount requests read
 * or move pan and tilt within range; UVC pan/tilt controls add to unit counters. Every call is
 * recorded in calls_. in_flight_ and overlapping_, guarded by mutex_, count calls that arrive
 * while another one is still running.
 */
#include "track/driver_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <linux/videodev2.h>
#include <thread>

#include "track/track_uvc.hpp"

namespace {
// The static ioctl_entry has no object pointer, so it reaches the most recently constructed driver
// through this.
sim_mount_driver *installed = nullptr;
}

// Copying dev_ops_system leaves every other operation on the real system call; only ioctl is
// replaced.
sim_mount_driver::sim_mount_driver() : saved_(vid_ops), ops_(dev_ops_system) {
    ops_.ioctl = ioctl_entry;
    installed = this;
    vid_ops = &ops_;
}

sim_mount_driver::~sim_mount_driver() {
    vid_ops = saved_;
    installed = nullptr;
}

std::vector<driver_call> sim_mount_driver::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

int sim_mount_driver::ioctl_entry(int fd, unsigned long request, void *arg) {
    return installed->handle(fd, request, arg);
}

int sim_mount_driver::handle(int fd, unsigned long request, void *arg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Post-increment: a nonzero count before this call means another call is still inside.
        if (in_flight_++) overlapping_++;
    }
    // A real mount request takes a moment; overlapping callers would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    driver_call call{request, 0, 0, 0, 0, std::chrono::steady_clock::now()};
    int rc = 0;
    int err = 0;

    // Any descriptor other than FD is refused with EBADF before the request is looked at.
    if (fd != FD) {
        rc = -1;
        err = EBADF;
    } else if (std::find(failing_requests.begin(), failing_requests.end(), request) !=
               failing_requests.end()) {
        rc = -1;
        err = EIO;
    } else if (request == VIDIOCPWCMPTRESET) {
        call.a = *static_cast<int *>(arg);
        // A reset records its argument and moves the pwc mount back to 0, 0.
        pan = tilt = 0;
    } else if (request == VIDIOCPWCMPTGRANGE) {
        *static_cast<pwc_mpt_range *>(arg) = range;
    } else if (request == VIDIOCPWCMPTGANGLE) {
        auto *angles = static_cast<pwc_mpt_angles *>(arg);
        angles->absolute = 1;
        angles->pan = pan;
        angles->tilt = tilt;
    } else if (request == VIDIOCPWCMPTSANGLE) {
        auto *angles = static_cast<pwc_mpt_angles *>(arg);
        call.a = angles->absolute;
        call.b = angles->pan;
        call.c = angles->tilt;
        // Relative moves add to the current position: pan 1000 and a relative pan of 500 give
        // 1500.
        int new_pan = angles->absolute ? angles->pan : pan + angles->pan;
        int new_tilt = angles->absolute ? angles->tilt : tilt + angles->tilt;
        // The driver refuses positions the mount cannot reach.
        if (new_pan < range.pan_min || new_pan > range.pan_max || new_tilt < range.tilt_min ||
            new_tilt > range.tilt_max) {
            rc = -1;
            err = ERANGE;
        } else {
            pan = new_pan;
            tilt = new_tilt;
        }
    } else if (request == VIDIOC_QUERYCTRL) {
        auto *q = static_cast<v4l2_queryctrl *>(arg);
        call.id = q->id;
        if (q->id == V4L2_CID_PAN_RELATIVE || q->id == V4L2_CID_TILT_RELATIVE) {
            q->type = V4L2_CTRL_TYPE_INTEGER;
            // Both relative controls report the same range of -4480 to 4480 in steps of 64.
            q->minimum = -4480;
            q->maximum = 4480;
            q->step = 64;
        } else {
            rc = -1;
            err = EINVAL;
        }
    } else if (request == VIDIOC_S_CTRL) {
        auto *control = static_cast<v4l2_control *>(arg);
        call.id = control->id;
        call.a = control->value;
        if (std::find(failing_controls.begin(), failing_controls.end(), control->id) !=
            failing_controls.end()) {
            rc = -1;
            err = EIO;
        } else if (control->id == UVC_PANTILT_RESET) {
            // A reset clears both counters, whatever value it carries.
            uvc_pan_units = uvc_tilt_units = 0;
        } else if (control->id == V4L2_CID_PAN_RELATIVE) {
            // Relative values accumulate: 64 and then -128 leave -64.
            uvc_pan_units += control->value;
        } else if (control->id == V4L2_CID_TILT_RELATIVE) {
            uvc_tilt_units += control->value;
        } else {
            rc = -1;
            err = EINVAL;
        }
    } else {
        rc = -1;
        err = ENOTTY;
    }

    // Recording the call and dropping in_flight_ happen under one lock, so calls() never sees a
    // finished call still counted as running.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    in_flight_--;
    errno = err;
    return rc;
}
