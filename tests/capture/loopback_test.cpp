// Loopback output against a simulated loopback driver plugged in through the
// device operations table, and the search for a free device in a sysfs or
// /proc tree written by the test.

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture/dev_ops.hpp"
#include "capture/loopback.hpp"

namespace {

// What a loopback driver does with the four requests the output uses.
struct sim_loopback {
    std::map<std::string, int> devices; // paths that open, and their descriptor
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<unsigned long> requests;
    unsigned long fail_request = 0;
    video_picture picture{};
    video_window window{};
};

sim_loopback *sim = nullptr;

int sim_open(const char *path, int flags) {
    if ((flags & O_ACCMODE) != O_RDWR) {
        errno = EACCES;
        return -1;
    }
    auto it = sim->devices.find(path);
    if (it == sim->devices.end()) {
        errno = EBUSY;
        return -1;
    }
    sim->opened.push_back(path);
    return it->second;
}

int sim_ioctl(int, unsigned long request, void *arg) {
    sim->requests.push_back(request);
    if (request == sim->fail_request) {
        errno = EINVAL;
        return -1;
    }
    if (request == VIDIOCGPICT)
        *static_cast<video_picture *>(arg) = sim->picture;
    else if (request == VIDIOCSPICT)
        sim->picture = *static_cast<video_picture *>(arg);
    else if (request == VIDIOCGWIN)
        *static_cast<video_window *>(arg) = sim->window;
    else if (request == VIDIOCSWIN)
        sim->window = *static_cast<video_window *>(arg);
    else {
        errno = ENOTTY;
        return -1;
    }
    return 0;
}

int sim_close(int fd) {
    sim->closed.push_back(fd);
    return 0;
}

std::string release_text;

int sim_uname(struct utsname *buf) {
    if (release_text.empty()) {
        errno = EFAULT;
        return -1;
    }
    memset(buf, 0, sizeof(*buf));
    snprintf(buf->release, sizeof(buf->release), "%s", release_text.c_str());
    return 0;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Loopback : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = &state;
        ops = dev_ops_system;
        ops.open = sim_open;
        ops.ioctl = sim_ioctl;
        ops.close = sim_close;
        saved_ops = vid_ops;
        vid_ops = &ops;

        char tmpl[] = "/tmp/loopback_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        sysfs = root + "/sys/";
        proc = root + "/vloopbacks";
        dev = root + "/dev/";
        mkdir(sysfs.c_str(), 0755);
        env = {sysfs.c_str(), proc.c_str(), dev.c_str(), sim_uname};
        saved_paths = vidpipe_paths;
        vidpipe_paths = &env;
        release_text = "2.6.32";

        // A driver that starts in RGB24 at 320x240 with other settings that
        // must survive.
        state.picture.palette = 4;
        state.picture.brightness = 32768;
        state.window.width = 320;
        state.window.height = 240;
        state.window.x = 7;
    }

    void TearDown() override {
        vid_ops = saved_ops;
        vidpipe_paths = saved_paths;
        sim = nullptr;
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void sysfs_entry(const std::string &entry, const std::string &name) {
        mkdir((sysfs + entry).c_str(), 0755);
        write_file(sysfs + entry + "/name", name);
    }

    sim_loopback state;
    dev_ops ops{};
    const dev_ops *saved_ops = nullptr;
    const vidpipe_env *saved_paths = nullptr;
    vidpipe_env env{};
    std::string root, sysfs, proc, dev;
};

struct start_case {
    int type;
    int width;
    int height;
};

class LoopbackStart : public Loopback, public ::testing::WithParamInterface<start_case> {};

TEST_P(LoopbackStart, SetsPaletteAndWindowToTheCamera) {
    const auto c = GetParam();
    state.devices["/dev/video7"] = 42;
    EXPECT_EQ(vid_startpipe("/dev/video7", c.width, c.height, c.type), 42);

    EXPECT_EQ(state.picture.palette, c.type);
    EXPECT_EQ(state.picture.brightness, 32768) << "settings read from the device were lost";
    EXPECT_EQ(state.window.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(state.window.height, static_cast<uint32_t>(c.height));
    EXPECT_EQ(state.window.x, 7u);
    EXPECT_EQ(state.requests,
              (std::vector<unsigned long>{VIDIOCGPICT, VIDIOCSPICT, VIDIOCGWIN, VIDIOCSWIN}));
    EXPECT_TRUE(state.closed.empty());
}

INSTANTIATE_TEST_SUITE_P(Types, LoopbackStart,
                         ::testing::Values(start_case{15, 640, 480}, start_case{1, 352, 288}),
                         [](const ::testing::TestParamInfo<start_case> &info) {
                             return info.param.type == 15 ? std::string("yuv420p")
                                                          : std::string("grey");
                         });

TEST_F(Loopback, RequestTheDeviceRefusesFailsAndClosesIt) {
    struct {
        unsigned long request;
        const char *message;
        size_t requests_made;
    } cases[] = {
        {VIDIOCGPICT, "ioctl (VIDIOCGPICT)", 1},
        {VIDIOCSPICT, "ioctl (VIDIOCSPICT)", 2},
        {VIDIOCGWIN, "ioctl (VIDIOCGWIN)", 3},
        {VIDIOCSWIN, "ioctl (VIDIOCSWIN)", 4},
    };
    for (const auto &c : cases) {
        state.devices["/dev/video1"] = 9;
        state.requests.clear();
        state.closed.clear();
        state.fail_request = c.request;

        testing::internal::CaptureStderr();
        EXPECT_EQ(vid_startpipe("/dev/video1", 320, 240, 15), -1) << c.message;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(state.requests.size(), c.requests_made) << c.message;
        EXPECT_EQ(state.closed, std::vector<int>{9}) << c.message;
    }
}

TEST_F(Loopback, DeviceThatDoesNotOpenGivesMinusOne) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vid_startpipe("/dev/video3", 320, 240, 15), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.requests.empty());
}

TEST_F(Loopback, PutpipeWritesTheImageInOneWrite) {
    // In packet mode each write stays a separate packet and one read returns
    // at most one, so a split write would show as a short read.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
    std::vector<unsigned char> image(32 * 16 * 3 / 2);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<unsigned char>(i * 7);

    EXPECT_EQ(vid_putpipe(fds[1], image.data(), static_cast<int>(image.size())),
              static_cast<int>(image.size()));
    std::vector<unsigned char> got(image.size() * 2);
    ssize_t n = read(fds[0], got.data(), got.size());
    ASSERT_EQ(n, static_cast<ssize_t>(image.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, image);

    // Writing to a descriptor that does not take it reports -1.
    EXPECT_EQ(vid_putpipe(fds[0], image.data(), static_cast<int>(image.size())), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Loopback, DashTakesTheLowestFreeInputFromSysfs) {
    sysfs_entry("video0", "UVC Camera (046d:0825)\n");
    sysfs_entry("video1", "Video loopback 1 output\n");
    sysfs_entry("video2", "Video loopback 2 input\n");     // in use: does not open
    sysfs_entry("video9", "Video loopback 10000 input\n"); // number out of range
    sysfs_entry("video8", "Video loopback x input\n");
    sysfs_entry("radio3", "Video loopback 0 input\n"); // not a video entry
    for (const char *e : {"video0", "video1", "video8", "video9", "radio3"})
        state.devices[dev + e] = 100 + static_cast<int>(state.devices.size());

    // Free inputs numbered so that, in the order the directory lists them,
    // two lower ones replace the one held before, and two higher ones follow
    // that must not be opened.
    const char *free_inputs[] = {"video10", "video11", "video12", "video13", "video14"};
    for (const char *e : free_inputs)
        mkdir((sysfs + e).c_str(), 0755);
    std::vector<std::string> order;
    DIR *d = opendir(sysfs.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, "video1", 6) == 0 && strlen(e->d_name) == 7)
            order.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(order.size(), 5u);
    const int numbers[] = {14, 13, 11, 12, 15};
    for (size_t i = 0; i < order.size(); i++) {
        write_file(sysfs + order[i] + "/name",
                   "Video loopback " + std::to_string(numbers[i]) + " input\n");
        state.devices[dev + order[i]] = 200 + static_cast<int>(i);
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(vid_startpipe("-", 640, 480, 15), 202);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Opened input of " + dev + order[2]), std::string::npos) << log;
    EXPECT_EQ(state.picture.palette, 15);
    EXPECT_EQ(state.window.width, 640u);

    // Only inputs lower than the one held were opened, and all but the one
    // kept were closed.
    std::vector<std::string> expected_opened;
    for (size_t i = 0; i < 3; i++)
        expected_opened.push_back(dev + order[i]);
    EXPECT_EQ(state.opened, expected_opened);
    EXPECT_EQ(state.closed, (std::vector<int>{200, 201}));
}

TEST_F(Loopback, DashTakesTheFirstFreeInputFromProc) {
    release_text = "2.4.20";
    write_file(proc, "Video loopback 0.97 \n"
                     "Loopback\tInput\tIstatus\tOutput\tOstatus\n"
                     "0\tvideo0\t1234\tvideo1\t-\n" // input in use
                     "\n"
                     "1\tvideo2\t-\tvideo3\t-\n" // free, but does not open
                     "2\tvideo4\t-\tvideo5\t-\n"
                     "3\tvideo6\t-\tvideo7\t-\n");
    state.devices[dev + "video0"] = 50;
    state.devices[dev + "video4"] = 54;
    state.devices[dev + "video6"] = 56;

    testing::internal::CaptureStderr();
    EXPECT_EQ(vid_startpipe("-", 320, 240, 1), 54);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("\tVideo loopback 0.97"), std::string::npos) << log;
    EXPECT_NE(log.find("\tInput:  " + dev + "video4"), std::string::npos) << log;
    EXPECT_NE(log.find("\tOutput: " + dev + "video5"), std::string::npos) << log;
    EXPECT_EQ(state.opened, std::vector<std::string>{dev + "video4"});
    EXPECT_EQ(state.picture.palette, 1);
}

TEST_F(Loopback, DashFailsWithAMessage) {
    struct {
        const char *release;
        const char *proc_text; // nullptr: no file
        bool remove_sysfs;
        const char *message;
    } cases[] = {
        {"", nullptr, false, "Unable to execute uname"},
        {"3.10.0", nullptr, false, "Unable to decipher OS version"},
        {"6.1.0-13-amd64", nullptr, false, "Unable to decipher OS version"},
        {"2", nullptr, false, "Unable to decipher OS version"},
        {"2.6.32", nullptr, true, "Failed to open '"},
        {"2.6.32", nullptr, false, ""}, // empty sysfs: nothing found, quietly
        {"2.4.20", nullptr, false, "Failed to open '"},
        {"2.4.20", "", false, "Unable to read vloopback version"},
        {"2.4.20", "Video loopback 0.97\n", false, "Unable to read vloopback explanation line"},
        {"2.4.20", "v\nheading\n0\tvideo0\t1\tvideo1\t-\n1\tvideo2\n", false, ""},
    };
    state.devices[dev + "video0"] = 60;
    state.devices[dev + "video2"] = 62;
    for (const auto &c : cases) {
        release_text = c.release;
        unlink(proc.c_str());
        if (c.proc_text) write_file(proc, c.proc_text);
        if (c.remove_sysfs)
            rmdir(sysfs.c_str());
        else
            mkdir(sysfs.c_str(), 0755);

        testing::internal::CaptureStderr();
        EXPECT_EQ(vid_startpipe("-", 320, 240, 15), -1) << c.release << " " << c.message;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_TRUE(state.opened.empty());
    }
}

} // namespace
