#pragma once
// A simulated Video4Linux2 driver behind the device operations table: one
// device file with formats and frame sizes, inputs, standards, a tuner,
// controls and a ring of memory-mapped capture buffers (real shared mappings
// of a memfd, so a use after munmap faults). Requests follow the kernel's
// rules: EINVAL for what the device lacks, EBUSY for changes while buffers
// exist, buffers queued and dequeued in order, EAGAIN when nothing is ready.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <linux/videodev2.h>

namespace sim {

struct v4l2_format_spec {
    uint32_t fourcc;
    std::vector<std::pair<int, int>> sizes; // empty: any even size 16..1920
};

struct v4l2_control_spec {
    uint32_t id;
    std::string name;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    int minimum = 0;
    int maximum = 255;
    int default_value = 128;
    uint32_t flags = 0;
};

struct v4l2_device {
    bool v4l2 = true; // false: not a V4L2 device, every request ENOTTY
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // In enumeration order; the first is what the driver substitutes for a
    // format it lacks.
    std::vector<v4l2_format_spec> formats = {{V4L2_PIX_FMT_YUYV, {}}};
    bool refuse_unknown_format = false; // TRY/S_FMT EINVAL instead of substituting
    int s_fmt_errno = 0;                // S_FMT fails with this (e.g. EBUSY)
    int inputs = 2;
    int tuner_input = -1; // index of the input with a tuner, -1 none
    bool has_std = true;  // false: no video standards (ENOTTY)
    unsigned max_buffers = 4;
    std::vector<v4l2_control_spec> controls;
    bool wall_clock_timestamps = false; // old drivers; else monotonic
    // Like many current drivers (vivid among them): VIDIOC_S_INPUT to
    // another input fails with EBUSY while buffers are allocated.
    bool input_busy_with_buffers = false;
    // Frame rates the device offers (VIDIOC_S_PARM grants the nearest, and
    // refuses with EBUSY while streaming, as uvcvideo does); empty: the
    // device does not let programs choose (no V4L2_CAP_TIMEPERFRAME).
    std::vector<int> frame_rates = {5, 10, 15, 25, 30};
    // Only the multi-planar capture interface, formats of one plane, whose
    // data starts data_offset bytes into the plane.
    bool multiplanar = false;
    uint32_t data_offset = 0;
    // The quantization field of the format (0: the driver's default).
    uint32_t quantization = V4L2_QUANTIZATION_DEFAULT;
};

// Installs the driver for one device path (replacing vid_ops) and forgets
// any earlier state.
void install_v4l2(const std::string &path, const v4l2_device &dev);
// Puts the real system calls back; every mapping must be gone by then.
void uninstall_v4l2();

// --- driving the device
// A stalled device fills no buffer: select times out, DQBUF would wait.
void v4l2_stall(bool stalled);
// The next call of request fails with err. A DQBUF failing with EIO has
// dequeued the oldest queued buffer unfilled (the program's to queue again).
void v4l2_fail_next(unsigned long request, int err);
// Fills up to n queued buffers now, stamped age_us in the past.
void v4l2_fill_queued(int n, long age_us);
// Every frame carries these bytes instead of the generated pattern (for
// compressed formats); empty: back to the pattern.
void v4l2_set_payload(const std::vector<uint8_t> &bytes);
// Marks the next filled frame as damaged (V4L2_BUF_FLAG_ERROR).
void v4l2_damage_next_frame();
// Another program streams from the device (true) or lets go of it: it owns
// the buffer queue, so REQBUFS, S_FMT and S_INPUT to another input fail
// with EBUSY.
void v4l2_hold_by_another_program(bool held);
// The next call of request blocks the calling thread the way a driver stuck
// in uninterruptible sleep does: neither cancellation nor signals end it,
// only v4l2_unblock (after which it is carried out). Other calls go on.
void v4l2_block_next(unsigned long request);
void v4l2_unblock();
// Calls that v4l2_block_next has blocked so far.
int v4l2_blocked_calls();

// --- observing it
struct v4l2_frame {
    std::vector<uint8_t> bytes; // bytesused bytes as delivered
    int seq = -1;
    int input = -1;
};
// The frame in the buffer most recently dequeued.
v4l2_frame v4l2_last_dequeued();
int v4l2_open_descriptors();
int v4l2_mappings(); // mappings made by the program and not unmapped
int v4l2_queued();   // buffers owned by the driver (queued or filled)
bool v4l2_streaming();
int v4l2_buffers();                       // buffers allocated
int v4l2_requests(unsigned long request); // how often a request was made
int drv_input();
uint64_t drv_std();
uint32_t drv_frequency(); // units of 62.5 kHz
uint32_t drv_fourcc();
std::pair<int, int> drv_size();
int drv_control(uint32_t id);
// Frames per second the device was set to (0: never set).
int drv_frame_rate();
// Every S_CTRL in order: id and value.
std::vector<std::pair<uint32_t, int>> v4l2_set_controls();
// Waits that would have blocked forever: select without a timeout or a
// blocking DQBUF on a device with nothing to deliver.
int v4l2_unbounded_waits();
// The timeout of the last select, in microseconds (-1 none given).
long v4l2_last_select_timeout_us();

} // namespace sim
