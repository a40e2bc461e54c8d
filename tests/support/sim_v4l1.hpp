#pragma once
// A simulated Video4Linux version 1 capture driver behind the device
// operations table: capabilities, channels, a tuner, picture settings and a
// memory-mapped capture area whose frames are filled when a capture is
// waited for.

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/v4l1_defs.hpp"

namespace sim_v4l1 {

struct driver_config {
    int type = 0;                              // capability type bits
    std::set<int> palettes = {15, 7, 8, 4, 1}; // palettes capture accepts
    int channels = 4;
    int tuners = 1;
    uint32_t tuner_flags = 0;
    int frames = 2;      // frames in the capture area
    int frame_space = 0; // bytes per frame in the area; 0 = enough for max size
    int max_width = 640;
    int max_height = 480;
    bool fail_mmap = false;
    // false: captures are taken even when a frame does not fit its space in
    // the area (a driver misreporting its area).
    bool area_checked = true;
    // Request -> number of calls that succeed before every further one fails
    // with EIO (0: it always fails).
    std::map<unsigned long, int> fail_after;
};

// One call the driver saw.
struct call {
    unsigned long request;
    int frame;   // VIDIOCMCAPTURE / VIDIOCSYNC: the frame
    int palette; // VIDIOCMCAPTURE: the palette asked for
    int width;
    int height;
    bool accepted; // the driver returned success
    // VIDIOCSYNC: whether SIGTERM was blocked in the calling thread.
    bool sigterm_blocked;
};

// Makes path the only device file and replaces vid_ops; forgets earlier state.
void install(const std::string &path, const driver_config &cfg = driver_config());
// Puts the earlier operations table back; unmaps anything still mapped.
void uninstall();

std::vector<call> calls();
// The MCAPTURE/SYNC calls only, as "M0", "S1", ... (accepted ones only).
std::string capture_order();
int count(unsigned long request);

// Driver state.
int channel();
int norm();
unsigned long freq_units();
video_picture picture();
int open_descriptors();
int closes();
// Mappings made and released: address and length.
struct mapping {
    void *addr;
    size_t length;
};
std::vector<mapping> maps();
std::vector<mapping> unmaps();

// What the driver writes into a frame completed as the n-th capture (from
// 0): a picture in the given palette that differs from one capture to the
// next.
std::vector<unsigned char> frame_content(int n, int palette, int width, int height);

} // namespace sim_v4l1
