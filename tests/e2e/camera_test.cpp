// The real tavrik binary watching scripted scenes: a network camera whose
// picture is a JPEG file the test keeps rewriting (or an ffmpeg HTTP stream),
// and what the daemon makes of it: events, pictures, commands, SQL rows,
// snapshots, movies, the lost-camera banner and shutdown during an event.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/file_camera.hpp"
#include "support/mariadb.hpp"
#include "support/scene.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_of;
using e2e::file_camera;

constexpr int kThreshold = 1500; // the default threshold

// One line of the command log: the shell's pid (fork order), the kind of
// command and its arguments.
struct command_line {
    long pid = 0;
    std::string kind;
    std::vector<std::string> args;
};

// Lines written by the commands, in the order the daemon started them: each
// command is a process of its own, so appends may land out of order, but
// process ids grow with every fork.
std::vector<command_line> read_commands(const std::string &path) {
    std::vector<command_line> out;
    for (const std::string &line : e2e::split_lines(e2e::read_text(path))) {
        std::vector<std::string> w = e2e::split_words(line);
        if (w.size() < 2) continue;
        command_line c;
        c.pid = atol(w[0].c_str());
        c.kind = w[1];
        c.args.assign(w.begin() + 2, w.end());
        out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const command_line &a, const command_line &b) { return a.pid < b.pid; });
    return out;
}

std::vector<command_line> of_kind(const std::vector<command_line> &all, const std::string &kind) {
    std::vector<command_line> out;
    for (const auto &c : all)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs the daemon on a file camera in a folder of its own. The camera file
// lives in a folder whose name has no '-' (file camera URLs allow only
// letters, digits and "/_." in the path).
class CameraRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
        cmds = proc.path("commands.txt");
        url = "file://" + camdir + "/cam.jpg";
    }

    void TearDown() override {
        cam.reset();
        proc.stop(15);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
    }

    // Options every run uses: the file camera, two passes a second and one
    // frame taken a second, no text drawn into pictures, commands that log
    // with their pid. The file camera hands over a new picture at most every
    // half second, and a pass without a new picture repeats the last one,
    // which detection takes as a still scene: one frame a second leaves the
    // camera enough time for a new picture every time.
    std::string config(const std::string &extra) const {
        return "netcam_url " + url + "\n" + "framerate 2\n" + pacing + "target_dir " + out + "\n" +
               "text_right\n" + "quiet on\n" + "on_event_start echo $$ start %v >> " + cmds + "\n" +
               "on_event_end echo $$ end %v >> " + cmds + "\n" +
               "on_picture_save echo $$ picture %v %f %n >> " + cmds + "\n" + extra;
    }

    // Starts the camera with a still scene and the daemon with the options.
    void start(const std::string &extra, std::vector<std::string> args = {}) {
        // Debug level 6 logs every picture the file camera reads.
        args.insert(args.begin(), {"-n", "-d", "6", "-c", proc.path("tavrik.conf")});
        if (url.rfind("file://", 0) == 0) cam->start(scene_frame{});
        proc.write_file("tavrik.conf", config(extra));
        ASSERT_TRUE(proc.start(args));
        ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 15)) << proc.log();
    }

    // Ends the daemon with SIGTERM; true when it exited with status 0.
    bool terminate() {
        proc.signal(SIGTERM);
        int status = proc.wait(20);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Waits until detection is on: the first 8 frames after the thread
    // starts count no changes, and at one frame a second the camera has then
    // read about ten pictures (one at start, one for the reference, one per
    // frame). A scene shown after this is seen from its first frame.
    bool settle() const {
        for (double t = 0; t < 40; t += 0.1) {
            if (count_of(proc.log(), "processing new file image") >= 12) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    std::vector<command_line> commands() const { return read_commands(cmds); }

    bool wait_for_commands(const std::string &kind, size_t count, double seconds) const {
        for (double t = 0; t < seconds; t += 0.1) {
            if (of_kind(commands(), kind).size() >= count) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    tavrik_process proc;
    e2e::camera_dir folder{"tavrik_cam_"};
    const std::string &camdir = folder.path;
    std::string out, cmds, url;
    std::string pacing = "minimum_frame_time 1\n";
    std::unique_ptr<file_camera> cam;
};

TEST_F(CameraRun, StillSceneMakesNoEvent) {
    start("gap 1\n");
    ASSERT_TRUE(settle());
    sleep_seconds(5);
    EXPECT_TRUE(terminate());
    EXPECT_TRUE(e2e::list_files(out).empty());
    // Ending the daemon outside an event still closes one (an empty one),
    // but nothing was started or saved.
    EXPECT_TRUE(of_kind(commands(), "start").empty()) << e2e::read_text(cmds);
    EXPECT_TRUE(of_kind(commands(), "picture").empty()) << e2e::read_text(cmds);
    EXPECT_LE(of_kind(commands(), "end").size(), 1u) << e2e::read_text(cmds);
    EXPECT_GE(cam->writes(), 40);
}

// A saved picture: its name carries the frame's changed pixels (%D).
struct saved_picture {
    std::string path;
    std::string name;
    std::string stamp; // %Y%m%d%H%M%S of the frame
    int diffs = 0;
    int bright = -1; // pixels of the square seen in the picture
};

// Picture names "%v-%Y%m%d%H%M%S-%q-%D.jpg".
saved_picture describe(const std::string &path) {
    saved_picture p;
    p.path = path;
    p.name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dash; (dash = p.name.find('-', start)) != std::string::npos; start = dash + 1)
        parts.push_back(p.name.substr(start, dash - start));
    parts.push_back(p.name.substr(start));
    if (parts.size() == 4) {
        p.stamp = parts[1];
        p.diffs = atoi(parts[3].c_str());
    }
    e2e::luma_picture pic;
    if (e2e::read_jpeg_luma(path, &pic)) p.bright = e2e::bright_pixels(pic);
    return p;
}

std::string describe_all(const std::vector<saved_picture> &pics) {
    std::string s;
    for (const auto &p : pics)
        s += p.name + " bright=" + std::to_string(p.bright) + "\n";
    return s;
}

class CameraSql : public CameraRun {
  protected:
    void SetUp() override {
        CameraRun::SetUp();
        ASSERT_EQ(db.start(proc.dir()), 0) << db.error();
    }
    std::string sql_options() const {
        return "mysql_db " + db.database() + "\nmysql_host " + db.host() + "\nmysql_user " +
               db.user() + "\nmysql_password " + db.password() + "\n";
    }
    tavrik_test::mariadb_server db;
};

// pre_capture 2, minimum_dovidi_frames 2, post_capture 2: the event's
// pictures are the two still frames before the square appeared, every frame
// from the second one with the square on, and two still frames after it.
TEST_F(CameraSql, MovingSquareMakesOneEventWithPicturesCommandsAndRows) {
    const int pre = 2, minimum = 2, post = 2;
    start("gap 2\npre_capture 2\nminimum_dovidi_frames 2\npost_capture 2\n"
          "jpeg_filename %v-%Y%m%d%H%M%S-%q-%D\n" +
          sql_options());
    ASSERT_TRUE(settle());
    cam->moving(60);
    sleep_seconds(3);
    cam->still();
    ASSERT_TRUE(wait_for_commands("end", 1, 15)) << e2e::read_text(cmds);
    sleep_seconds(1);
    EXPECT_TRUE(terminate());

    std::vector<command_line> all = commands();
    std::vector<command_line> event1;
    for (const auto &c : all)
        if (!c.args.empty() && c.args[0] == "01") event1.push_back(c);
    ASSERT_GE(event1.size(), 2u) << e2e::read_text(cmds);
    EXPECT_EQ(event1.front().kind, "start");
    EXPECT_EQ(event1.back().kind, "end");
    EXPECT_EQ(of_kind(event1, "start").size(), 1u);
    EXPECT_EQ(of_kind(event1, "end").size(), 1u);
    // Nothing belongs to another event but the empty one closed at exit.
    for (const auto &c : all) {
        if (c.args.empty() || c.args[0] != "01") {
            EXPECT_EQ(c.kind, "end");
        }
    }

    std::vector<saved_picture> pics;
    std::set<std::string> announced;
    for (const auto &c : of_kind(event1, "picture")) {
        ASSERT_EQ(c.args.size(), 3u);
        EXPECT_EQ(c.args[2], "1"); // file type of a picture
        announced.insert(c.args[1]);
        pics.push_back(describe(c.args[1]));
    }
    std::set<std::string> on_disk;
    const std::regex pattern("01-[0-9]{14}-[0-9]{2}-[0-9]+\\.jpg"); // %v-%Y%m%d%H%M%S-%q-%D
    for (const auto &name : e2e::list_files(out)) {
        on_disk.insert(out + "/" + name);
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    }
    EXPECT_EQ(on_disk, announced);
    EXPECT_EQ(announced.size(), pics.size()) << "a picture announced twice";

    ASSERT_GE(pics.size(), static_cast<size_t>(pre + minimum + post)) << describe_all(pics);
    SCOPED_TRACE(describe_all(pics));
    for (int i = 0; i < pre; i++) {
        EXPECT_LT(pics[i].bright, 100) << i;
        EXPECT_LE(pics[i].diffs, kThreshold) << i;
    }
    for (size_t i = pre; i < pics.size() - post; i++) {
        EXPECT_GT(pics[i].bright, 2000) << i;
        EXPECT_GT(pics[i].diffs, kThreshold) << i;
    }
    for (size_t i = pics.size() - post; i < pics.size(); i++) {
        EXPECT_LT(pics[i].bright, 100) << i;
        EXPECT_LE(pics[i].diffs, kThreshold) << i;
    }

    std::vector<std::vector<std::string>> rows;
    ASSERT_EQ(db.query("select camera, filename, frame, file_type, event_time_stamp from security",
                       &rows),
              0)
        << db.error();
    std::set<std::string> logged;
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[0], "1");
        logged.insert(r[1]);
        EXPECT_EQ(r[3], "1");
        // The event text is the time of the frame that started the event.
        EXPECT_EQ(r[4], pics[pre + minimum - 1].stamp);
    }
    EXPECT_EQ(rows.size(), pics.size());
    EXPECT_EQ(logged, announced);
}

// The commands of one event number, in the order they were started.
std::vector<command_line> of_event(const std::vector<command_line> &all, const std::string &nr) {
    std::vector<command_line> out;
    for (const auto &c : all)
        if (!c.args.empty() && c.args[0] == nr) out.push_back(c);
    return out;
}

// "start 01", "picture 01" (once for a run of pictures), "end 01", ...
std::vector<std::string> outline(const std::vector<command_line> &all) {
    std::vector<std::string> out;
    for (const auto &c : all) {
        std::string item = c.kind + " " + (c.args.empty() ? "" : c.args[0]);
        if (out.empty() || out.back() != item || c.kind != "picture") out.push_back(item);
    }
    return out;
}

TEST_F(CameraRun, TwoBurstsFurtherApartThanTheGapMakeTwoEvents) {
    start("gap 2\n");
    ASSERT_TRUE(settle());
    cam->moving();
    sleep_seconds(2.5);
    cam->still();
    ASSERT_TRUE(wait_for_commands("end", 1, 10)) << e2e::read_text(cmds);
    sleep_seconds(1);
    cam->moving();
    sleep_seconds(2.5);
    cam->still();
    ASSERT_TRUE(wait_for_commands("end", 2, 10)) << e2e::read_text(cmds);
    EXPECT_TRUE(terminate());

    std::vector<command_line> all = commands();
    std::vector<std::string> expected = {"start 01", "picture 01", "end 01",
                                         "start 02", "picture 02", "end 02"};
    std::vector<std::string> got = outline(all);
    // Ending the daemon closes one more, empty, event.
    if (got.size() == expected.size() + 1 && got.back() == "end 03") got.pop_back();
    EXPECT_EQ(got, expected) << e2e::read_text(cmds);

    std::set<std::string> announced;
    for (const auto &c : of_kind(all, "picture"))
        announced.insert(base_name(c.args.at(1)));
    std::set<std::string> on_disk;
    const std::regex pattern("0[12]-[0-9]{14}-[0-9]{2}\\.jpg"); // the default name
    for (const auto &name : e2e::list_files(out)) {
        on_disk.insert(name);
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    }
    EXPECT_EQ(on_disk, announced);
}

// output_normal best: one picture per event, the frame with the most changed
// pixels (the square is largest in the middle of the burst).
TEST_F(CameraRun, BestModeWritesTheFrameWithTheMostChangesOnce) {
    start("gap 2\noutput_normal best\njpeg_filename %v-%Y%m%d%H%M%S-%q-%D\n");
    ASSERT_TRUE(settle());
    cam->moving(40);
    sleep_seconds(2.5);
    cam->moving(80);
    sleep_seconds(3.5);
    cam->moving(50);
    sleep_seconds(2.5);
    cam->still();
    ASSERT_TRUE(wait_for_commands("end", 1, 10)) << e2e::read_text(cmds);
    EXPECT_TRUE(terminate());

    std::vector<command_line> event1 = of_event(commands(), "01");
    EXPECT_EQ(outline(event1), (std::vector<std::string>{"start 01", "picture 01", "end 01"}));
    std::vector<command_line> pictures = of_kind(event1, "picture");
    ASSERT_EQ(pictures.size(), 1u) << e2e::read_text(cmds);
    EXPECT_EQ(e2e::list_files(out), std::vector<std::string>{base_name(pictures[0].args.at(1))});
    saved_picture best = describe(pictures[0].args.at(1));
    // 80 x 80 = 6400 pixels; the other sizes give 1600 and 2500.
    EXPECT_GT(best.bright, 5000) << best.name;
    EXPECT_GT(best.diffs, 5000) << best.name;
}

TEST_F(CameraRun, SnapshotsAtTheIntervalWithARelativeLastsnapLink) {
    start("snapshot_interval 2\n");
    sleep_seconds(7);
    EXPECT_TRUE(terminate());

    std::vector<std::string> snaps = e2e::list_files(out, ".jpg");
    ASSERT_GE(snaps.size(), 2u);
    // The default name. The pass that handles SIGTERM ends the (empty) event
    // first, so a snapshot taken in that same pass carries number 02.
    const std::regex pattern("0[12]-[0-9]{14}-snapshot\\.jpg");
    for (const auto &name : snaps)
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    std::set<std::string> announced;
    for (const auto &c : of_kind(commands(), "picture")) {
        EXPECT_EQ(c.args.at(2), "2"); // file type of a snapshot
        announced.insert(base_name(c.args.at(1)));
    }
    EXPECT_EQ(announced, std::set<std::string>(snaps.begin(), snaps.end()));

    std::string link = out + "/lastsnap.jpg";
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char target[4096] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target), snaps.back()); // relative: the name alone

    e2e::luma_picture pic;
    ASSERT_TRUE(e2e::read_jpeg_luma(link, &pic));
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);
    EXPECT_LT(e2e::bright_pixels(pic), 100); // the still scene
}

constexpr const char *kMovieCommands = "on_movie_start echo $$ movie %v %f %n >> COMMANDS\n"
                                       "on_movie_end echo $$ movieend %v %f %n >> COMMANDS\n";

std::string movie_commands(const std::string &cmds) {
    std::string text = kMovieCommands;
    for (size_t p; (p = text.find("COMMANDS")) != std::string::npos;)
        text.replace(p, 8, cmds);
    return text;
}

TEST_F(CameraRun, EventMovieIsReadable) {
    start("gap 2\nffmpeg_cap_new on\n" + movie_commands(cmds));
    ASSERT_TRUE(settle());
    cam->moving();
    sleep_seconds(3);
    cam->still();
    ASSERT_TRUE(wait_for_commands("movieend", 1, 12)) << e2e::read_text(cmds);
    EXPECT_TRUE(terminate());

    std::vector<command_line> event1 = of_event(commands(), "01");
    // The start command runs before the movie opens, the end command
    // before it closes.
    EXPECT_EQ(outline(event1), (std::vector<std::string>{"start 01", "movie 01", "picture 01",
                                                         "end 01", "movieend 01"}))
        << e2e::read_text(cmds);
    std::vector<command_line> opened = of_kind(event1, "movie");
    std::vector<command_line> closed = of_kind(event1, "movieend");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(opened[0].args.at(1), closed[0].args.at(1));
    EXPECT_EQ(opened[0].args.at(2), "8"); // file type of a movie
    EXPECT_EQ(base_name(opened[0].args.at(1)).rfind("01-", 0), 0u);

    e2e::movie_info movie = e2e::probe_movie(opened[0].args.at(1));
    ASSERT_TRUE(movie.ok) << movie.text;
    EXPECT_EQ(movie.codec, "mpeg4");
    // One movie frame per saved picture.
    EXPECT_EQ(movie.frames, static_cast<long>(of_kind(event1, "picture").size())) << movie.text;
}

TEST_F(CameraRun, TerminatingDuringAnEventClosesItsMovieAndRunsTheEndCommand) {
    start("gap 60\nffmpeg_cap_new on\n" + movie_commands(cmds));
    ASSERT_TRUE(settle());
    cam->moving();
    ASSERT_TRUE(wait_for_commands("picture", 3, 12)) << e2e::read_text(cmds);
    EXPECT_TRUE(terminate());
    // The commands run in processes of their own: give them a moment.
    EXPECT_TRUE(wait_for_commands("movieend", 1, 5));

    std::vector<command_line> all = commands();
    std::vector<std::string> got = outline(all);
    EXPECT_EQ(got, (std::vector<std::string>{"start 01", "movie 01", "picture 01", "end 01",
                                             "movieend 01"}))
        << e2e::read_text(cmds);
    std::vector<command_line> opened = of_kind(all, "movie");
    ASSERT_EQ(opened.size(), 1u);
    e2e::movie_info movie = e2e::probe_movie(opened[0].args.at(1));
    ASSERT_TRUE(movie.ok) << movie.text;
    EXPECT_EQ(movie.frames, static_cast<long>(of_kind(all, "picture").size())) << movie.text;
}

// Share of pixels within a few levels of grey 128, and pixels clearly off
// grey in the banner's place at the top left.
void grey_and_banner(const e2e::luma_picture &p, double *grey_share, int *banner_pixels) {
    long grey = 0;
    for (unsigned char v : p.y)
        grey += v >= 124 && v <= 132;
    *grey_share = p.y.empty() ? 0 : static_cast<double>(grey) / static_cast<double>(p.y.size());
    *banner_pixels = 0;
    for (int r = 10; r < 50 && r < p.height; r++)
        for (int c = 0; c < 240 && c < p.width; c++) {
            unsigned char v = p.y[static_cast<size_t>(r) * p.width + c];
            *banner_pixels += v < 100 || v > 160;
        }
}

// The camera's file disappears: after 30 x framerate passes without a
// picture the frame turns into a grey banner and on_camera_lost runs once;
// when the file is back the camera recovers.
TEST_F(CameraRun, LostCameraShowsTheBannerAndRecovers) {
    pacing = ""; // a missing frame is counted on every pass
    start("snapshot_interval 1\noutput_normal off\non_camera_lost echo $$ lost %v >> " + cmds +
          "\n");
    sleep_seconds(2);
    cam->remove();
    ASSERT_TRUE(proc.wait_for_log("Video signal lost - Adding grey image", 45));
    EXPECT_TRUE(wait_for_commands("lost", 1, 5));
    sleep_seconds(1.5); // a snapshot of the lost camera
    e2e::luma_picture lost;
    ASSERT_TRUE(e2e::read_jpeg_luma(out + "/lastsnap.jpg", &lost));
    cam->resume();
    EXPECT_TRUE(proc.wait_for_log("Video signal re-acquired", 15));
    sleep_seconds(1.5);
    e2e::luma_picture back;
    ASSERT_TRUE(e2e::read_jpeg_luma(out + "/lastsnap.jpg", &back));
    EXPECT_TRUE(terminate());

    double grey_share = 0;
    int banner = 0;
    grey_and_banner(lost, &grey_share, &banner);
    EXPECT_GT(grey_share, 0.85);
    EXPECT_GT(banner, 200); // the text
    grey_and_banner(back, &grey_share, &banner);
    EXPECT_LT(grey_share, 0.5); // the scene again

    EXPECT_EQ(of_kind(commands(), "lost").size(), 1u) << e2e::read_text(cmds);
    std::string log = proc.log();
    EXPECT_EQ(count_of(log, "Video signal lost - Adding grey image"), 1);
    EXPECT_EQ(count_of(log, "Video signal re-acquired"), 1);
}

// The camera is ffmpeg serving a multipart JPEG stream over HTTP, looping
// over a scripted scene: still, a moving square, still again.
TEST_F(CameraRun, HttpMultipartStreamFromFfmpegMakesAnEvent) {
    std::string frames = camdir + "/frames";
    ASSERT_EQ(mkdir(frames.c_str(), 0755), 0);
    const int still_before = 30, moving_frames = 15, still_after = 15; // at 5 pictures a second
    for (int i = 0; i < still_before + moving_frames + still_after; i++) {
        scene_frame f;
        if (i >= still_before && i < still_before + moving_frames) {
            f.square_size = 60;
            f.square_x = 10 + (i - still_before) * 15;
            f.square_y = 40 + (i - still_before) * 5;
        }
        char name[64];
        snprintf(name, sizeof(name), "/f%03d.jpg", i);
        ASSERT_TRUE(scene_write_jpeg(frames + name, f));
    }
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    e2e::child_process ffmpeg;
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg",
                              "-loglevel",
                              "error",
                              "-re",
                              "-f",
                              "image2",
                              "-loop",
                              "1",
                              "-framerate",
                              "5",
                              "-i",
                              frames + "/f%03d.jpg",
                              "-c:v",
                              "mjpeg",
                              "-q:v",
                              "3",
                              "-pix_fmt",
                              "yuvj420p",
                              "-f",
                              "mpjpeg",
                              "-content_type",
                              "multipart/x-mixed-replace;boundary=ffmpeg",
                              "-listen",
                              "1",
                              "http://127.0.0.1:" + std::to_string(port) + "/stream"},
                             camdir + "/ffmpeg.log"));
    ASSERT_TRUE(e2e::wait_listening(port, 10)) << e2e::read_text(camdir + "/ffmpeg.log");

    url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    pacing = ""; // the stream always has a new picture
    start("gap 2\njpeg_filename %v-%Y%m%d%H%M%S-%q-%D\n");
    // The first pass of the loop may fall into the start-up frames; the
    // second one is seen.
    ASSERT_TRUE(wait_for_commands("end", 1, 35))
        << e2e::read_text(cmds) << e2e::read_text(camdir + "/ffmpeg.log");
    EXPECT_TRUE(terminate());

    std::vector<command_line> event1 = of_event(commands(), "01");
    EXPECT_EQ(outline(event1), (std::vector<std::string>{"start 01", "picture 01", "end 01"}));
    int with_square = 0;
    for (const auto &c : of_kind(event1, "picture")) {
        saved_picture p = describe(c.args.at(1));
        with_square += p.bright > 2000 && p.diffs > kThreshold;
    }
    EXPECT_GT(with_square, 0);
}

// The file camera takes the size of the file from before its half-second
// pause and the bytes from the file it opens after it.
TEST_F(CameraRun, FileCameraReadsWholePicturesWhileTheFileIsRewritten) {
    cam->pad(false); // every version of the file has another size
    start("gap 2\n", {"-d", "8"});
    cam->moving();
    sleep_seconds(8);
    EXPECT_TRUE(terminate());
    std::string log = proc.log();
    int read = count_of(log, "processing new file image");
    int broken = count_of(log, "vid_return_code 10");
    EXPECT_GT(read, 3);
    // A picture replaced between the look and the read is still read whole.
    EXPECT_EQ(broken, 0);
}

// A camera file in a folder whose name has a '-' in it.
TEST_F(CameraRun, FileCameraPathMayContainADash) {
    std::string dashed = camdir + "/with-dash";
    ASSERT_EQ(mkdir(dashed.c_str(), 0755), 0);
    cam = std::make_unique<file_camera>(dashed + "/cam.jpg");
    url = "file://" + dashed + "/cam.jpg";
    start("");
    bool reading = false;
    for (double t = 0; t < 8 && !reading; t += 0.1) {
        reading = count_of(proc.log(), "processing new file image") >= 2;
        sleep_seconds(0.1);
    }
    EXPECT_TRUE(terminate());
    EXPECT_TRUE(reading);
}

} // namespace
