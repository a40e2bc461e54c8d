#pragma once
// A capture driver with a pan/tilt mount behind the device operations
// table: the pwc driver's mount requests and the UVC pan/tilt controls.
// Installing it replaces vid_ops until it goes out of scope.

#include <chrono>
#include <mutex>
#include <vector>

#include "track/track_pwc.hpp"
#include "capture/dev_ops.hpp"

struct driver_call {
    unsigned long request;
    unsigned int id; // control id (UVC), 0 for pwc requests
    int a, b, c;     // pwc: absolute, pan, tilt / reset value; UVC: value in a
    std::chrono::steady_clock::time_point when;
};

class sim_mount_driver {
  public:
    static constexpr int FD = 42;

    // pwc mount: range and position in 1/100 degree.
    pwc_mpt_range range{-7000, 7000, -3000, 2500};
    int pan = 0;
    int tilt = 0;
    // UVC mount: position in control units, counted by the driver.
    long uvc_pan_units = 0;
    long uvc_tilt_units = 0;

    // Requests (or UVC control ids) that fail with EIO.
    std::vector<unsigned long> failing_requests;
    std::vector<unsigned int> failing_controls;

    sim_mount_driver();
    ~sim_mount_driver();
    sim_mount_driver(const sim_mount_driver &) = delete;
    sim_mount_driver &operator=(const sim_mount_driver &) = delete;

    std::vector<driver_call> calls();
    // Calls that overlapped another call in progress.
    int overlapping() const { return overlapping_; }

  private:
    static int ioctl_entry(int fd, unsigned long request, void *arg);
    int handle(int fd, unsigned long request, void *arg);

    const dev_ops *saved_;
    dev_ops ops_;
    std::mutex mutex_;
    std::vector<driver_call> calls_;
    int in_flight_ = 0;
    int overlapping_ = 0;
};
