// Event dispatch and its handlers: order and matching of the table, the
// configured commands, pictures of dovidi frames and snapshots with the
// lastsnap link.

#include "output/event.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/event_handlers.hpp"
#include "output_test_util.hpp"

using namespace output_test;

namespace {

// Only a process with no children at all, running or unreaped, gets -1 with ECHILD here; a running
// child would give 0 and a zombie its pid.
bool no_child_left() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Each hook gets its own harmless command whose text names the hook, so the log shows which
// handlers ran; quiet is off, so a dovidi event writes the bell character to standard output.
class DispatchTest : public ::testing::Test {
  protected:
    DispatchTest() : cam(16, 16) {
        context *cnt = cam.cnt;
        cnt->conf.setup_mode = 1;
        cnt->conf.quiet = 0;
        // %f and %n become the file's path and its file type number, so the expected commands
        // below also show the type, e.g. a snapshot gives "true save /x/f.jpg 2".
        cam.set(cnt->conf.on_picture_save, "true save %f %n");
        cam.set(cnt->conf.on_movie_start, "true movie_start %f %n");
        cam.set(cnt->conf.on_movie_end, "true movie_end %f %n");
        cam.set(cnt->conf.on_dovidi_detected, "true dovidi");
        cam.set(cnt->conf.on_event_start, "true start");
        cam.set(cnt->conf.on_event_end, "true end");
        cam.set(cnt->conf.on_area_detected, "true area");
        cam.set(cnt->conf.on_camera_lost, "true lost");
    }
    // Raises one event; returns what went to standard error and output,
    // after reaping the commands it started.
    std::pair<std::string, std::string> raise(int type, int filetype) {
        // Only the file member is filled; its path and type are what %f and %n expand to.
        event_payload payload;
        payload.file = {"/x/f.jpg", filetype};
        // Both streams are captured around the raise: the command log lines go to standard error,
        // the bell to standard output.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(cam.raise(type, payload), EVENT_OK);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // Each "Executing external command" line stands for one started child, so exactly that
        // many are reaped; otherwise a leftover child would fail no_child_left or be reaped by a
        // later case.
        for (int i = count_of(err, "Executing external command"); i > 0; i--)
            EXPECT_GT(reap_one_child(), 0);
        return {err, out};
    }
    test_camera cam;
};

// One raise with two bits: the save command, the file log line and the dovidi command must come
// out in that order, each handler once, with one bell.
TEST_F(DispatchTest, TwoBitsCallEveryHandlerOnceInTableOrder) {
    auto [err, out] = raise(EV_FILE_NEW | EV_DOVIDI, FILETYPE_IMAGE);
    size_t save = err.find("Executing external command 'true save /x/f.jpg 1'");
    size_t logged = err.find("File of type 1 saved to: /x/f.jpg");
    size_t dovidi = err.find("Executing external command 'true dovidi'");
    ASSERT_NE(save, std::string::npos) << err;
    ASSERT_NE(logged, std::string::npos) << err;
    ASSERT_NE(dovidi, std::string::npos) << err;
    EXPECT_LT(save, logged);
    EXPECT_LT(logged, dovidi);
    EXPECT_EQ(count_of(err, "Executing external command"), 2) << err;
    EXPECT_EQ(count_of(err, "File of type"), 1) << err;
    EXPECT_EQ(out, "\a");
    EXPECT_TRUE(no_child_left());
}

// A bit that no handler in the table matches: nothing is logged, printed or started.
TEST_F(DispatchTest, UnassignedBitCallsNothing) {
    auto [err, out] = raise(0x1000, FILETYPE_IMAGE);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(no_child_left());
}

// File type 0 is enough here; only the bell on standard output is checked.
TEST_F(DispatchTest, QuietSuppressesTheBeep) {
    cam.cnt->conf.quiet = 1;
    EXPECT_EQ(raise(EV_DOVIDI, 0).second, "");
}

// Snapshot, dovidi picture, movie and timelapse announcements run the save or movie_start command
// with their type number; closing a movie runs movie_end, while closing a picture runs none.
TEST_F(DispatchTest, EachCommandRunsOnItsEvent) {
    struct {
        int type, filetype;
        const char *command; // nullptr: no command runs
    } cases[] = {
        {EV_FILE_NEW, FILETYPE_SNAPSHOT, "true save /x/f.jpg 2"},
        {EV_FILE_NEW, FILETYPE_IMAGEM, "true save /x/f.jpg 4"},
        {EV_FILE_NEW, FILETYPE_MOVIE, "true movie_start /x/f.jpg 8"},
        {EV_FILE_NEW, FILETYPE_TIMELAPSE, "true movie_start /x/f.jpg 32"},
        {EV_FILE_CLOSED, FILETYPE_MOVIEM, "true movie_end /x/f.jpg 16"},
        {EV_FILE_CLOSED, FILETYPE_IMAGE, nullptr},
        {EV_DOVIDI, 0, "true dovidi"},
        {EV_EVENT_START, 0, "true start"},
        {EV_EVENT_END, 0, "true end"},
        {EV_AREA, 0, "true area"},
        {EV_CAMERA_LOST, 0, "true lost"},
    };
    // raise reaps its own children, so each case counts only the commands its own event started.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " file type " << c.filetype);
        std::string err = raise(c.type, c.filetype).first;
        if (c.command) {
            EXPECT_EQ(count_of(err, "Executing external command"), 1) << err;
            EXPECT_NE(err.find(std::string("Executing external command '") + c.command + "'"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(count_of(err, "Executing external command"), 0) << err;
        }
    }
}

// Shot 2 becomes "02" for %q, the test camera's event number gives "03" for %v, and the date and
// time specifiers read current.timestamp_tm.
TEST(CommandTest, ExpandsFileTypeEventNumberAndTime) {
    temp_dir dir;
    test_camera cam(16, 16);
    cam.current.shot = 2;
    cam.current.timestamp_tm = make_tm(2024, 5, 6, 7, 8, 9);
    std::string out = dir.path + "/out";
    std::string cmd = "echo %f %n %v %q %Y-%m-%d %H:%M:%S > " + out;

    // exec_command returns the child's pid, and the child is waited on directly, so its exit
    // status must be 0.
    pid_t pid = exec_command(cam.cnt->conf, cam.values(), cmd.c_str(), "/x/f.jpg", FILETYPE_IMAGEM);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(out), "/x/f.jpg 4 03 02 2024-05-06 07:08:09\n");
}

// The parent returns while the command still runs; the command has its own
// session and none of the daemon's descriptors; nothing is left to reap.
TEST(CommandTest, RunsDetachedInItsOwnSessionWithoutInheritedDescriptors) {
    temp_dir dir;
    test_camera cam(16, 16);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end now also sits at descriptor 50, which the command looks for under /proc to see
    // whether it was inherited.
    ASSERT_EQ(dup2(fds[0], 50), 50);
    std::string fifo = dir.path + "/fifo", out = dir.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The shell blocks reading the fifo, so it is still running when exec_command has returned;
    // field 6 of /proc/$$/stat is the shell's session id.
    std::string cmd = "if [ -e /proc/$$/fd/50 ]; then r=open; else r=closed; fi; read line < " +
                      fifo + "; echo $r $line $(cut -d' ' -f6 /proc/$$/stat) > " + out;

    pid_t pid = exec_command(cam.cnt->conf, cam.values(), cmd.c_str(), nullptr, 0);
    ASSERT_GT(pid, 0);
    // WNOHANG gives 0 while the child blocks on the fifo, which shows exec_command did not wait
    // for it.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0); // still waiting for the fifo

    // Opening the fifo for writing blocks until the command has opened it for reading, so the line
    // cannot be lost.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "go\n", 3), 3);
    close(w);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    // "closed" means descriptor 50 was not inherited, and a session id equal to the returned pid
    // means the child leads its own session.
    EXPECT_EQ(read_text(out), "closed go " + std::to_string(pid) + "\n");
    EXPECT_TRUE(no_child_left());
    close(50);
    close(fds[0]);
    close(fds[1]);
}

class PictureEventTest : public ::testing::Test {
  protected:
    // A fixed shot of 2 and a fixed time give the names 03-20240506070809-02 plus an extension.
    PictureEventTest() : cam(32, 32), img(gradient_image(32, 32, VIDEO_PALETTE_YUV420P)) {
        cam.set(cam.cnt->conf.filepath, dir.path.c_str());
        cam.current.shot = 2;
        tm = make_tm(2024, 5, 6, 7, 8, 9);
    }
    // Raises the event with the test picture and time; result keeps the
    // dispatcher's outcome.
    std::string raise(int type) {
        event_payload payload;
        // Both picture and moment are filled, so one helper serves picture, dovidi and snapshot
        // events alike.
        payload.picture = {cam.image(img.data()), &tm};
        payload.moment = {&tm};
        testing::internal::CaptureStderr();
        result = cam.raise(type, payload);
        return testing::internal::GetCapturedStderr();
    }
    temp_dir dir;
    test_camera cam;
    std::vector<unsigned char> img;
    struct tm tm;
    int result = -1;
};

TEST_F(PictureEventTest, DovidiFrameSavedOnlyWhenOutputNormalIsOn) {
    std::string log = raise(EV_IMAGE_SAVE);
    std::string path = dir.path + "/03-20240506070809-02.jpg";
    EXPECT_NE(log.find("File of type 1 saved to: " + path), std::string::npos) << log;
    decoded_jpeg d = decode_jpeg(read_bytes(path));
    ASSERT_TRUE(d.ok);
    // A mean luma difference below 3 between the decoded JPEG and the gradient shows the frame
    // itself was written.
    EXPECT_LT(luma_error(d, img), 3);

    std::filesystem::remove(path);
    // With PICMODE_FIRST the frame is not saved: there is no log line and no file.
    cam.cnt->new_img = PICMODE_FIRST;
    EXPECT_EQ(raise(EV_IMAGE_SAVE), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(PictureEventTest, DovidiImagePictureHoldsTheDovidiImage) {
    // The first 32*32 bytes are the luma plane of the YUV420P frame, set to 200; the chroma is set
    // neutral at 128.
    std::fill(cam.out.begin(), cam.out.begin() + 32 * 32, 200);
    std::fill(cam.out.begin() + 32 * 32, cam.out.end(), 128);
    EXPECT_EQ(raise(EV_IMAGEM_SAVE), ""); // output_dovidi is off by default

    cam.cnt->conf.dovidi_img = 1;
    std::string log = raise(EV_IMAGEM_SAVE);
    std::string path = dir.path + "/03-20240506070809-02m.jpg";
    EXPECT_NE(log.find("File of type 4 saved to: " + path), std::string::npos) << log;
    decoded_jpeg d = decode_jpeg(read_bytes(path));
    ASSERT_TRUE(d.ok);
    // The picture matches cam.out, the dovidi image, and not the camera frame img.
    EXPECT_LT(luma_error(d, cam.out), 2);
}

TEST_F(PictureEventTest, PpmPicturesGetTheirExtension) {
    cam.cnt->conf.ppm = 1;
    raise(EV_IMAGE_SAVE);
    auto bytes = read_bytes(dir.path + "/03-20240506070809-02.ppm");
    ASSERT_GE(bytes.size(), 3u);
    // A binary PPM begins with "P6" and a newline.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "P6\n");
}

// With snappath "lastsnap" the snapshot's own name is lastsnap.jpg: the old link is replaced by a
// regular file instead of writing through it into old.jpg.
TEST_F(PictureEventTest, LastsnapNameReplacesTheOldLinkWithoutTouchingItsTarget) {
    cam.set(cam.cnt->conf.snappath, "lastsnap");
    write_bytes(dir.path + "/old.jpg", "keep");
    ASSERT_EQ(symlink("old.jpg", (dir.path + "/lastsnap.jpg").c_str()), 0);

    std::string log = raise(EV_SNAPSHOT);
    EXPECT_NE(log.find("File of type 2 saved to: " + dir.path + "/lastsnap.jpg"), std::string::npos)
        << log;
    EXPECT_EQ(read_text(dir.path + "/old.jpg"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path + "/lastsnap.jpg"));
    EXPECT_TRUE(decode_jpeg(read_bytes(dir.path + "/lastsnap.jpg")).ok);
    EXPECT_EQ(result, EVENT_OK);
}

TEST_F(PictureEventTest, SnapshotLinkHoldsTheRelativeName) {
    struct {
        const char *snappath; // nullptr: unset
        const char *relative;
    } cases[] = {
        {"snaps/%Y", "snaps/2024.jpg"},
        {nullptr, "03-20240506070809-snapshot.jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relative);
        // A null snappath leaves the option unset, and the default name with "snapshot" is used.
        cam.set(cam.cnt->conf.snappath, c.snappath);
        raise(EV_SNAPSHOT);
        std::string link = dir.path + "/lastsnap.jpg";
        ASSERT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.relative);
        EXPECT_TRUE(decode_jpeg(read_bytes(link)).ok);
        EXPECT_EQ(result, EVENT_OK);
    }
}

TEST_F(PictureEventTest, FailedLinkIsLoggedAndKeepsTheSnapshot) {
    // A non-empty directory at the link's name cannot be replaced by a symbolic link, so creating
    // the link fails.
    std::filesystem::create_directories(dir.path + "/lastsnap.jpg/busy");
    std::string log = raise(EV_SNAPSHOT);
    EXPECT_NE(log.find("Could not create symbolic link [03-20240506070809-snapshot.jpg]"),
              std::string::npos)
        << log;
    EXPECT_TRUE(decode_jpeg(read_bytes(dir.path + "/03-20240506070809-snapshot.jpg")).ok);
    // Reported; the camera goes on (and does not take the snapshot again).
    EXPECT_EQ(result, EVENT_FAILED);
}

TEST_F(PictureEventTest, UnwrittenSnapshotKeepsTheLinkToTheLastGoodOne) {
    write_bytes(dir.path + "/old.jpg", "keep");
    ASSERT_EQ(symlink("old.jpg", (dir.path + "/lastsnap.jpg").c_str()), 0);
    // A directory where the snapshot file should go.
    std::filesystem::create_directories(dir.path + "/03-20240506070809-snapshot.jpg");
    std::string log = raise(EV_SNAPSHOT);
    EXPECT_NE(log.find("Can't write picture to file"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::read_symlink(dir.path + "/lastsnap.jpg").string(), "old.jpg");
    EXPECT_EQ(result, EVENT_FAILED);
}

// A picture the camera may not write is fatal for the camera: the outcome
// tells it to end for good, and nothing is announced. Root writes anywhere,
// so the saving runs in a child that is nobody.
TEST_F(PictureEventTest, PermissionDeniedEndsTheCameraForGood) {
    std::string locked = dir.path + "/locked";
    // The parent directory is made traversable while locked itself has no write permission.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    cam.set(cam.cnt->conf.filepath, locked.c_str());
    cam.set(cam.cnt->conf.on_picture_save, "touch %f.announced");

    // Buffered output is flushed first so the child does not write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As root the child switches group before user, since after setuid it could no longer
        // change its group; a failed switch exits with 100.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        raise(EV_IMAGE_SAVE);
        // _exit passes the dispatcher's outcome as the exit status and skips the child's exit
        // handlers.
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EVENT_END_CAMERA);
    // An empty locked directory shows that neither the picture nor the announcing command's file
    // was written.
    EXPECT_TRUE(std::filesystem::is_empty(locked));
    EXPECT_TRUE(no_child_left());
}

} // namespace
