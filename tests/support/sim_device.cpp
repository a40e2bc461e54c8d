/*
 * Swaps the device operations table for an in-memory fake and supplies a fake capture source, both
 * recording what the capture code does for tests to query. The fake open hands out numbered
 * descriptors for registered paths and close counts them, while ioctl, mmap and read always fail.
 * The fake source fills frames with a pattern and logs which camera captured. One mutex guards the
 * shared state, and install_device and reset_source clear it between tests.
 */
#include "support/sim_device.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "capture/dev_ops.hpp"
#include "capture/video.hpp"
#include "conf/config.hpp"

namespace sim {
namespace {

// Guards nodes, fds, next_fd and the source counters; every accessor below takes it.
std::mutex lock;
struct node {
    int opens = 0;
    int closes = 0;
};
std::map<std::string, node> nodes;
std::map<int, std::string> fds;
// Starts at 100 and is never reset, so descriptors are not reused, even across installs.
int next_fd = 100;

// Open flags are ignored; only registered paths succeed.
int sim_open(const char *path, int) {
    std::lock_guard<std::mutex> g(lock);
    auto it = nodes.find(path);
    if (it == nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    it->second.opens++;
    int fd = next_fd++;
    fds[fd] = path;
    return fd;
}

int sim_close(int fd) {
    std::lock_guard<std::mutex> g(lock);
    auto it = fds.find(fd);
    if (it == fds.end()) {
        errno = EBADF;
        return -1;
    }
    // The close is counted against the path the descriptor was opened for.
    nodes[it->second].closes++;
    fds.erase(it);
    return 0;
}

int sim_ioctl(int, unsigned long, void *) {
    errno = ENOTTY;
    return -1;
}

// Returns MAP_FAILED (-1) with errno ENODEV.
void *sim_mmap(void *, size_t, int, int, int, off_t) {
    errno = ENODEV;
    return reinterpret_cast<void *>(-1);
}

int sim_munmap(void *, size_t) {
    return 0;
}

int sim_select(int, fd_set *, fd_set *, fd_set *, struct timeval *) {
    // Always reports one descriptor ready, so waits never block.
    return 1;
}

ssize_t sim_read(int, void *, size_t) {
    errno = EIO;
    return -1;
}

const dev_ops sim_ops = {sim_open,   sim_ioctl, sim_mmap, sim_munmap,
                         sim_select, sim_read,  sim_close};

// Simulated source state.
source_config cfg;
std::vector<int> log;
int unlocked = 0;
int switches = 0;
int last_w = 0, last_h = 0;

void *src_start(const config &, video_dev *viddev, int width, int height, int, int, unsigned long,
                int) {
    if (cfg.fail_start) return nullptr;
    viddev->width = cfg.width ? cfg.width : width;
    viddev->height = cfg.height ? cfg.height : height;
    viddev->v4l_fmt = cfg.v4l_fmt;
    // 1.5 bytes per pixel; a 320 x 240 size gives 115200. The device itself is returned as the
    // handle, and null means refused.
    viddev->v4l_bufsize = viddev->width * viddev->height * 3 / 2;
    return viddev;
}

void src_set_input(const vid_capture &, const config &conf, video_dev *viddev, const frame &,
                   const frame &) {
    std::lock_guard<std::mutex> g(lock);
    if (viddev->input != conf.input) {
        viddev->input = conf.input;
        switches++;
    }
}

int src_next(const vid_capture &cap, video_dev *viddev, const frame &image) {
    int width = image.width;
    int height = image.height;
    // Format 1 is filled at one byte per pixel, any other at the 4:2:0 size of 1.5 bytes per
    // pixel.
    int size = viddev->v4l_fmt == 1 ? width * height : width * height * 3 / 2;
    // First byte the camera's number, then a ramp, so rotation shows.
    for (int i = 0; i < size; i++)
        image.data[i] = static_cast<unsigned char>(cap.threadnr + 3 * i);
    std::lock_guard<std::mutex> g(lock);
    last_w = width;
    last_h = height;
    // A capture counts as unlocked when the device's owner is not the capturing camera's threadnr.
    if (viddev->owner.load() != cap.threadnr) unlocked++;
    log.push_back(cap.threadnr);
    return cfg.result;
}

void src_close(video_dev *viddev) {
    // Closes through vid_ops, so with the fake installed the close is counted.
    vid_ops->close(viddev->fd);
}

const vid_source sim_src = {"simulated", src_start, src_set_input, src_next, src_close};

} // namespace

void install_device(const std::vector<std::string> &paths) {
    std::lock_guard<std::mutex> g(lock);
    nodes.clear();
    fds.clear();
    for (const auto &p : paths)
        nodes[p] = node{};
    vid_ops = &sim_ops;
}

void uninstall_device() {
    vid_ops = &dev_ops_system;
}

int opens(const std::string &path) {
    std::lock_guard<std::mutex> g(lock);
    // operator[] adds an entry for an unknown path and reports 0.
    return nodes[path].opens;
}

int closes(const std::string &path) {
    std::lock_guard<std::mutex> g(lock);
    return nodes[path].closes;
}

int open_descriptors() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(fds.size());
}

const vid_source *source() {
    return &sim_src;
}

void reset_source(const source_config &c) {
    std::lock_guard<std::mutex> g(lock);
    cfg = c;
    log.clear();
    unlocked = 0;
    switches = 0;
}

std::vector<int> captures() {
    std::lock_guard<std::mutex> g(lock);
    return log;
}

int unlocked_captures() {
    std::lock_guard<std::mutex> g(lock);
    return unlocked;
}

std::pair<int, int> last_capture_size() {
    std::lock_guard<std::mutex> g(lock);
    return {last_w, last_h};
}

int input_switches() {
    std::lock_guard<std::mutex> g(lock);
    return switches;
}

} // namespace sim
