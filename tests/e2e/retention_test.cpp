// The real binary writing its recordings to a small tmpfs mounted for the
// test, with scripted events from a file camera: under a size limit the
// oldest events go first, while the event in progress and lastsnap's target
// stay, one log line per clean-up; on a full file system without any
// retention option the camera keeps running, logs the failed writes once,
// and records again when space is freed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/webhttpd_fixture.hpp"
#include "e2e/file_camera.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_of;
using e2e::file_camera;

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

class RetentionRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the test needs root";
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
        cmds = proc.path("commands.txt");
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    }
    void TearDown() override {
        cam.reset();
        proc.stop(20);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
        if (mounted) umount2(out.c_str(), MNT_DETACH);
    }

    void mount_out(const char *size) {
        std::string opts = std::string("size=") + size + ",mode=0755";
        ASSERT_EQ(mount("tavrik-test", out.c_str(), "tmpfs", 0, opts.c_str()), 0)
            << strerror(errno);
        mounted = true;
    }

    // One frame a second from a file camera (as the camera tests run it),
    // events that end after a second without change, commands that log the
    // start and end of each event, and a control port.
    void start(const std::string &extra) {
        port = webhttpd_test::free_port();
        ASSERT_GT(port, 0);
        cam->start(scene_frame{});
        proc.write_file("tavrik.conf",
                        "netcam_url file://" + camdir +
                            "/cam.jpg\nframerate 2\n"
                            "minimum_frame_time 1\ngap 1\nquiet on\ntext_right\ntarget_dir " +
                            out + "\non_event_start echo start %v >> " + cmds +
                            "\non_event_end echo end %v >> " + cmds + "\ncontrol_port " +
                            std::to_string(port) + "\ncontrol_html_output off\n" + extra);
        ASSERT_TRUE(proc.start({"-n", "-d", "6", "-c", proc.path("tavrik.conf")}));
        ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 15)) << proc.log();
        // Detection is on once the start-up frames have passed.
        for (double t = 0; t < 40; t += 0.1) {
            if (count_of(proc.log(), "processing new file image") >= 12) return;
            sleep_seconds(0.1);
        }
        FAIL() << "the camera did not settle";
    }

    std::string get(const std::string &path) const { return webhttpd_test::get_body(port, path); }

    bool wait_for_command(const std::string &line, double seconds) const {
        for (double t = 0; t < seconds; t += 0.1) {
            for (const std::string &l : e2e::split_lines(e2e::read_text(cmds)))
                if (l == line) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    // An event: the square moves for a few seconds, then the scene is still
    // until the event has ended.
    void event(int nr) {
        char num[8];
        snprintf(num, sizeof(num), "%02d", nr);
        cam->moving(60);
        ASSERT_TRUE(wait_for_command(std::string("start ") + num, 20)) << e2e::read_text(cmds);
        sleep_seconds(3);
        cam->still();
        ASSERT_TRUE(wait_for_command(std::string("end ") + num, 20)) << e2e::read_text(cmds);
    }

    // Recordings of event nr (names start with its number), snapshots aside.
    std::vector<std::string> event_files(int nr) const {
        char prefix[8];
        snprintf(prefix, sizeof(prefix), "%02d-", nr);
        std::vector<std::string> files;
        for (const std::string &f : e2e::list_files(out))
            if (starts_with(f, prefix) && f.find("snapshot") == std::string::npos)
                files.push_back(f);
        return files;
    }
    long long size_of(const std::vector<std::string> &names) const {
        long long total = 0;
        struct stat st;
        for (const std::string &n : names)
            if (stat((out + "/" + n).c_str(), &st) == 0) total += st.st_size;
        return total;
    }
    // The recordings: regular files but the hidden index.
    std::vector<std::string> recordings() const {
        std::vector<std::string> files;
        for (const std::string &f : e2e::list_files(out))
            if (!starts_with(f, ".")) files.push_back(f);
        return files;
    }
    std::string listing() const {
        std::string s;
        for (const std::string &f : e2e::list_files(out))
            s += f + "\n";
        return s;
    }

    tavrik_process proc;
    e2e::camera_dir folder{"tavrik_keep_"};
    const std::string &camdir = folder.path;
    std::string out, cmds;
    std::unique_ptr<file_camera> cam;
    int port = 0;
    bool mounted = false;
};

TEST_F(RetentionRun, OldestEventsGoWhileTheRunningEventAndLastsnapStay) {
    mount_out("16m");
    // A limit that is set but never passed: the recordings are kept in the
    // index from the start.
    start("ffmpeg_cap_new on\nretention_max_age 3650\n");
    // The oldest recording of all is lastsnap's target.
    EXPECT_EQ(get("/0/action/snapshot"), "snapshot for thread 0\nDone\n");
    for (double t = 0; t < 10 && access((out + "/lastsnap.jpg").c_str(), F_OK) != 0; t += 0.1)
        sleep_seconds(0.1);
    char target[256] = {};
    ASSERT_GT(readlink((out + "/lastsnap.jpg").c_str(), target, sizeof(target) - 1), 0);

    for (int nr = 1; nr <= 3; nr++)
        event(nr);
    sleep_seconds(1.5); // the movie of event 3 closed and counted
    for (int nr = 1; nr <= 3; nr++)
        ASSERT_FALSE(event_files(nr).empty()) << nr << "\n" << listing();
    long long all = size_of(recordings());
    long long first = size_of(event_files(1));
    ASSERT_GT(first, 0);
    const size_t files_of_1_to_3 =
        event_files(1).size() + event_files(2).size() + event_files(3).size();

    // Room for everything but the first event.
    const std::string limit = std::to_string(all - first);
    EXPECT_NE(get("/0/config/set?retention_max_size=" + limit).find("Done"), std::string::npos);
    ASSERT_TRUE(proc.wait_for_log("old recording file", 10)) << listing();
    sleep_seconds(1.5);
    EXPECT_TRUE(event_files(1).empty()) << listing();
    EXPECT_FALSE(event_files(2).empty()) << listing();
    EXPECT_FALSE(event_files(3).empty()) << listing();
    EXPECT_EQ(access((out + "/" + target).c_str(), F_OK), 0) << target << "\n" << listing();
    EXPECT_LE(size_of(recordings()), all - first);
    EXPECT_EQ(count_of(proc.log(), "old recording file"), 1) << proc.log();

    // The next event's files pass the limit again, and during it the limit
    // drops to nothing: every earlier event goes, the running one and
    // lastsnap's target stay. Each removed file is reported once, in the
    // one line of the clean-up that removed it.
    cam->moving(60);
    ASSERT_TRUE(wait_for_command("start 04", 20)) << e2e::read_text(cmds);
    sleep_seconds(1.5);
    EXPECT_NE(get("/0/config/set?retention_max_size=1").find("Done"), std::string::npos);
    for (double t = 0; t < 10 && !event_files(3).empty(); t += 0.1)
        sleep_seconds(0.1);
    sleep_seconds(1.5);
    EXPECT_TRUE(event_files(2).empty()) << listing();
    EXPECT_TRUE(event_files(3).empty()) << listing();
    EXPECT_FALSE(event_files(4).empty()) << listing();
    EXPECT_EQ(access((out + "/" + target).c_str(), F_OK), 0) << target << "\n" << listing();
    size_t reported = 0;
    const std::string log = proc.log();
    for (size_t p = log.find("] Removed "); p != std::string::npos;
         p = log.find("] Removed ", p + 1))
        reported += strtoul(log.c_str() + p + 10, nullptr, 10);
    EXPECT_EQ(reported, files_of_1_to_3) << log;
    EXPECT_LE(count_of(log, "old recording file"), 3) << log;
    cam->still();
    EXPECT_EQ(count_of(proc.log(), "] Thread 1 started"), 1);
}

// Without any retention option a full disk costs pictures and movies, not
// the camera: it keeps running (no restart), says so once, and writes again
// as soon as there is room.
TEST_F(RetentionRun, FullDiskIsLoggedOnceAndRecordingResumesWhenSpaceReturns) {
    mount_out("2m");
    start("ffmpeg_cap_new on\n");
    // Fill the file system to the last byte.
    {
        int fd = open((out + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
        struct statvfs v;
        ASSERT_EQ(statvfs(out.c_str(), &v), 0);
        ASSERT_EQ(v.f_bavail, 0u);
    }
    event(1);
    event(2);
    std::string log = proc.log();
    EXPECT_EQ(count_of(log, "Can't write picture to file"), 1) << log;
    EXPECT_EQ(count_of(log, "ffopen_open error creating (new) file"), 1) << log;
    EXPECT_EQ(count_of(log, "Thread 1 started"), 1) << log;
    EXPECT_EQ(count_of(log, "Thread exiting"), 0) << log;
    EXPECT_TRUE(event_files(1).empty() && event_files(2).empty()) << listing();

    ASSERT_EQ(unlink((out + "/filler").c_str()), 0);
    event(3);
    sleep_seconds(1.5);
    std::vector<std::string> files = event_files(3);
    bool picture = false, movie = false;
    for (const std::string &f : files) {
        picture |= f.size() > 4 && f.compare(f.size() - 4, 4, ".jpg") == 0;
        movie |= f.size() > 4 && f.compare(f.size() - 4, 4, ".avi") == 0;
    }
    EXPECT_TRUE(picture && movie) << listing();
    log = proc.log();
    EXPECT_EQ(count_of(log, "Writing picture files works again"), 1) << log;
    EXPECT_EQ(count_of(log, "Writing movie files works again"), 1) << log;
    // Nothing of the retention while no option asks for it.
    for (const std::string &f : e2e::list_files(out))
        EXPECT_FALSE(starts_with(f, ".tavrik-recordings")) << f;
    EXPECT_EQ(count_of(log, "Thread 1 started"), 1) << log;
}

} // namespace
