#pragma once
// A simulated capture device behind the device operations table, and a
// simulated capture source driving it, for testing the capture front-end
// without hardware.

#include <string>
#include <utility>
#include <vector>

struct vid_source;

namespace sim {

// Device files the simulated driver knows. open() of any other path fails
// with ENOENT. Installing replaces vid_ops and forgets earlier state.
void install_device(const std::vector<std::string> &paths);
// Puts the real system calls back.
void uninstall_device();
// How often a path was opened / its descriptor closed.
int opens(const std::string &path);
int closes(const std::string &path);
// Descriptors open right now.
int open_descriptors();

// Behaviour of the simulated source.
struct source_config {
    bool fail_start = false; // start() refuses the device
    int width = 0;           // size the "driver" settles on; 0 = as requested
    int height = 0;
    int v4l_fmt = 15; // palette reported to the front-end
    int result = 0;   // what next() returns
};

// The source table; its settings and capture log are reset by reset_source().
const vid_source *source();
void reset_source(const source_config &cfg = source_config());

// Every capture in order: the threadnr of the capturing camera.
std::vector<int> captures();
// Captures made by a camera that did not hold the device's capture lock.
int unlocked_captures();
// Width and height asked of the last capture.
std::pair<int, int> last_capture_size();
// Device input switches made by set_input.
int input_switches();

} // namespace sim
