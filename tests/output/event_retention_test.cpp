// The retention of recordings as a camera's outputs drive it, on a real small
// tmpfs mounted for each test: files announced through the event table join
// the index with their event, the once-a-second tick removes the oldest
// events when a limit is passed (never the event in progress nor lastsnap's
// target), nothing happens while every option is off, SQL rows stay unless
// retention_sql_query asks, and a full file system costs pictures and movies
// one log line a minute, never the camera, until there is room again.

#include "output/event_retention.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"
#include "output/event_ffmpeg.hpp"
#include "output/event_handlers.hpp"
#include "output/ffmpeg.hpp"
#include "output/retention.hpp"
#include "output/sql.hpp"
#include "output_test_util.hpp"
#include "support/capture_stderr.hpp"
#include "support/mariadb.hpp"

using namespace output_test;
namespace fs = std::filesystem;

namespace {

// A tmpfs of the given size with the camera's target_dir in it, and a camera
// whose outputs write there.
class EventRetentionTest : public ::testing::Test {
  protected:
    std::string mnt;
    std::string dir;
    bool mounted = false;
    std::unique_ptr<test_camera> cam;

    void mount_tmpfs(const char *size) {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the test needs root";
        char templ[] = "/tmp/tavrik-event-retention.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        mnt = templ;
        std::string opts = std::string("size=") + size + ",mode=0755";
        ASSERT_EQ(mount("tavrik-test", mnt.c_str(), "tmpfs", 0, opts.c_str()), 0)
            << strerror(errno);
        mounted = true;
        dir = mnt + "/rec";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        cam = std::make_unique<test_camera>(64, 48);
        cam->set(cam->cnt->conf.filepath, dir.c_str());
        tavrik_set_threadnr(1);
    }
    void SetUp() override { mount_tmpfs("2m"); }
    void TearDown() override {
        if (cam) {
            output_retention_close(&cam->cnt->output);
            sql_close(&cam->cnt->output.sql);
        }
        cam.reset();
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
        if (!mnt.empty()) rmdir(mnt.c_str());
        mounted = false;
        mnt.clear();
    }

    output_state &out() { return cam->cnt->output; }

    // The camera's once-a-second tick, and the clean-up it asked for.
    std::string tick(time_t now = time(nullptr)) {
        capture_stderr err;
        output_retention_tick(&out(), cam->cnt->conf, cam->values(), now);
        if (out().keep) retention_wait_idle(out().keep);
        return err.text();
    }

    std::string write_file(const std::string &name, size_t size) {
        std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream f(path, std::ios::binary);
        f << std::string(size, 'x');
        return path;
    }
    bool exists(const std::string &name) const { return fs::exists(dir + "/" + name); }

    // Writes a file and announces it as the writers do, through the table.
    void announce(const std::string &name, size_t size, int filetype) {
        std::string path = write_file(name, size);
        capture_stderr quiet;
        cam->raise(EV_FILE_NEW, event_file{path.c_str(), filetype});
    }
    // One whole event of the camera: its number, two pictures of 50 kB.
    void event_with_pictures(int nr, bool end = true) {
        cam->cnt->event_nr = nr;
        struct tm tm = make_tm(2024, 5, 6, 7, 8, 9);
        capture_stderr quiet;
        cam->raise(EV_EVENT_START, event_frame{cam->image(cam->out.data()), &tm});
        for (int i = 0; i < 2; i++)
            announce("ev" + std::to_string(nr) + "-" + std::to_string(i) + ".jpg", 50000,
                     FILETYPE_IMAGE);
        if (end) cam->raise(EV_EVENT_END, event_time{&tm});
    }

    uint64_t avail() const {
        struct statvfs v;
        statvfs(dir.c_str(), &v);
        return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    }
    // Fills the file system to the last byte.
    void fill() {
        int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        close(fd);
        ASSERT_EQ(avail(), 0u);
    }
    void unfill() { ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0); }
};

// Nothing is kept, written or removed while no retention option is set, even
// with the disk nearly full.
TEST_F(EventRetentionTest, NothingHappensWhileEveryOptionIsOff) {
    for (int nr = 1; nr <= 4; nr++)
        event_with_pictures(nr);
    announce("big.avi", 1500000, FILETYPE_MOVIE);
    EXPECT_EQ(tick(time(nullptr) + 400 * 86400), "");
    EXPECT_EQ(out().keep, nullptr);
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tavrik-recordings"), std::string::npos)
            << entry.path();
    for (int nr = 1; nr <= 4; nr++)
        EXPECT_TRUE(exists("ev" + std::to_string(nr) + "-0.jpg")) << nr;
}

// Each limit, reached through the options and the table: the oldest whole
// events go first, in one clean-up with one log line; the event in progress
// and lastsnap's target stay, even when they are the oldest recordings.
TEST_F(EventRetentionTest, EachLimitRemovesTheOldestEventsFirst) {
    struct limit_case {
        const char *name;
        std::function<void(config &, EventRetentionTest &)> set;
        time_t tick_later; // seconds after now
        std::vector<int> gone, kept;
        const char *reason;
    };
    const limit_case cases[] = {
        // 5 events of 100 kB and a 100 kB snapshot: 600 kB over a limit of
        // 300 kB; the snapshot is lastsnap's, event 5 in progress.
        {"size",
         [](config &c, EventRetentionTest &) { c.retention_max_size = mystrdup("300k"); },
         0,
         {1, 2, 3},
         {4, 5},
         "total size above 307200 bytes"},
        {"free space",
         // Set for real once the recordings are there: room for them plus
         // two events' worth.
         [](config &c, EventRetentionTest &) { c.retention_min_free = mystrdup("1"); },
         0,
         {1, 2},
         {3, 4, 5},
         "free space below"},
        {"age",
         [](config &c, EventRetentionTest &) { c.retention_max_age = 2; },
         3 * 86400,
         {1, 2, 3, 4},
         {5},
         "older than 2 days"},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        mount_tmpfs("2m");
        config &conf = cam->cnt->conf;
        // The snapshot is the oldest recording, and lastsnap points at it.
        tick(); // nothing set yet: nothing opens
        EXPECT_EQ(out().keep, nullptr);
        c.set(conf, *this);
        tick(); // the bookkeeping starts
        ASSERT_NE(out().keep, nullptr);
        announce("snap-1.jpg", 100000, FILETYPE_SNAPSHOT);
        ASSERT_EQ(symlink("snap-1.jpg", (dir + "/lastsnap.jpg").c_str()), 0);
        for (int nr = 1; nr <= 4; nr++)
            event_with_pictures(nr);
        event_with_pictures(5, false); // still going on
        // The free-space case measures what is left now.
        if (!strcmp(c.name, "free space")) {
            free(conf.retention_min_free);
            conf.retention_min_free = mystrdup(std::to_string(avail() + 200000).c_str());
        }

        std::string log = tick(time(nullptr) + c.tick_later);
        for (int nr : c.gone)
            EXPECT_FALSE(exists("ev" + std::to_string(nr) + "-0.jpg") ||
                         exists("ev" + std::to_string(nr) + "-1.jpg"))
                << "event " << nr;
        for (int nr : c.kept)
            EXPECT_TRUE(exists("ev" + std::to_string(nr) + "-0.jpg") &&
                        exists("ev" + std::to_string(nr) + "-1.jpg"))
                << "event " << nr;
        EXPECT_TRUE(exists("snap-1.jpg"));
        EXPECT_EQ(count_of(log, "old recording file"), 1) << log;
        EXPECT_NE(log.find("Removed " + std::to_string(2 * c.gone.size()) +
                           " old recording files (" + std::to_string(c.gone.size()) + " events"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;

        // The event in progress ends: from then on it may go like any other.
        if (!strcmp(c.name, "age")) {
            struct tm tm = make_tm(2024, 5, 6, 7, 8, 9);
            cam->raise(EV_EVENT_END, event_time{&tm});
            log = tick(time(nullptr) + c.tick_later);
            EXPECT_FALSE(exists("ev5-0.jpg")) << log;
            EXPECT_TRUE(exists("snap-1.jpg"));
        }
    }
}

// A movie is kept while it is open, and its final size counts once closed.
TEST_F(EventRetentionTest, OpenMovieStaysAndCountsWhenClosed) {
    cam->set(cam->cnt->conf.retention_max_size, "150k");
    tick();
    ASSERT_NE(out().keep, nullptr);
    event_with_pictures(1);
    cam->cnt->event_nr = 2;
    std::string movie = write_file("ev2.avi", 10);
    {
        capture_stderr quiet;
        cam->raise(EV_FILE_NEW, event_file{movie.c_str(), FILETYPE_MOVIE});
    }
    // The open movie grows past the limit: the older event makes room.
    write_file("ev2.avi", 120000);
    std::string log = tick();
    EXPECT_FALSE(exists("ev1-0.jpg")) << log;
    EXPECT_TRUE(exists("ev2.avi"));
    // Alone over the limit, it still stays while it is written.
    write_file("ev2.avi", 200000);
    log = tick();
    EXPECT_TRUE(exists("ev2.avi")) << "still open: " << log;
    {
        capture_stderr quiet;
        cam->raise(EV_FILE_CLOSED, event_file{movie.c_str(), FILETYPE_MOVIE});
    }
    log = tick();
    EXPECT_FALSE(exists("ev2.avi")) << log;
}

// The limits in the options read the way the recordings' code reads them.
TEST(RetentionLimits, OptionsGiveTheLimits) {
    config conf = conf_template;
    retention_limits l;
    EXPECT_FALSE(retention_limits_of(conf, &l));
    char size[] = "2G", free_space[] = "10%", query[] = "delete", db[] = "db";
    conf.retention_max_size = size;
    conf.retention_min_free = free_space;
    conf.retention_max_age = 7;
    EXPECT_TRUE(retention_limits_of(conf, &l));
    EXPECT_EQ(l.max_size.bytes, 2ull << 30);
    EXPECT_EQ(l.min_free.percent, 10u);
    EXPECT_EQ(l.max_age_days, 7);
    EXPECT_FALSE(l.report_removed);
    conf.retention_sql_query = query;
    EXPECT_FALSE(retention_limits_of(conf, &l) && l.report_removed); // no database
    conf.mysql_db = db;
    EXPECT_TRUE(retention_limits_of(conf, &l) && l.report_removed);
}

// ---------------------------------------------------------------------------
// A full file system, without any retention option

class CameraFullDiskTest : public EventRetentionTest {
  protected:
    void SetUp() override { mount_tmpfs("512k"); }
};

// Every picture fails while the disk is full: one log line (not one per
// frame), the camera goes on (EVENT_FAILED, not an end of the camera), no
// half-written file stays; once there is room again pictures are written
// and that is said once.
TEST_F(CameraFullDiskTest, PicturesFailWithOneLineAMinuteAndRecover) {
    fill();
    auto img = gradient_image(64, 48, VIDEO_PALETTE_YUV420P);
    std::string log;
    {
        capture_stderr err;
        for (int i = 0; i < 20; i++) {
            std::string path = dir + "/pic-" + std::to_string(i) + ".jpg";
            EXPECT_EQ(put_picture(cam->env(), path.c_str(), cam->image(img.data()), FILETYPE_IMAGE),
                      EVENT_FAILED);
            EXPECT_FALSE(exists("pic-" + std::to_string(i) + ".jpg")) << i;
        }
        log = err.text();
    }
    EXPECT_EQ(count_of(log, "Can't write picture to file"), 1) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(log.find("JPEG compression failed"), std::string::npos) << log;

    unfill();
    {
        capture_stderr err;
        std::string path = dir + "/pic-ok.jpg";
        EXPECT_EQ(put_picture(cam->env(), path.c_str(), cam->image(img.data()), FILETYPE_IMAGE),
                  EVENT_OK);
        log = err.text();
    }
    EXPECT_TRUE(exists("pic-ok.jpg"));
    EXPECT_NE(log.find("Writing picture files works again, after 20 failed writes"),
              std::string::npos)
        << log;
}

// A movie that cannot be opened on a full disk does not end the camera: the
// event goes on without it (logged once a minute), no empty movie file stays,
// and the next event records again once there is room. Frames of a movie
// that loses its room are logged once a minute as well.
TEST_F(CameraFullDiskTest, MoviesFailWithoutEndingTheCameraAndRecover) {
    context *cnt = cam->cnt;
    cnt->conf.ffmpeg_cap_new = 1;
    cam->set(cnt->conf.ffmpeg_video_codec, "mpeg4");
    cnt->lastrate = 10;
    auto img = gradient_image(64, 48, VIDEO_PALETTE_YUV420P);
    struct tm tm = make_tm(2024, 5, 6, 7, 8, 9);

    fill();
    std::string log;
    {
        capture_stderr err;
        for (int i = 0; i < 5; i++) {
            tm.tm_sec = i;
            EXPECT_EQ(cam->raise(EV_EVENT_START, event_frame{cam->image(img.data()), &tm}),
                      EVENT_FAILED)
                << i;
            EXPECT_EQ(cnt->output.movie.ffmpeg_new, nullptr);
            cam->raise(EV_EVENT_END, event_time{&tm});
        }
        log = err.text();
    }
    EXPECT_EQ(count_of(log, "ffopen_open error creating (new) file"), 1) << log;
    EXPECT_EQ(count_of(log, "Error opening file"), 0) << log;
    EXPECT_EQ(count_of(log, "Invalid output format parameters"), 0) << log;
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.size() << " files, first " << left[0];

    unfill();
    {
        capture_stderr err;
        tm.tm_sec = 30;
        EXPECT_EQ(cam->raise(EV_EVENT_START, event_frame{cam->image(img.data()), &tm}), EVENT_OK);
        ASSERT_NE(cnt->output.movie.ffmpeg_new, nullptr);
        const std::string name = cnt->output.movie.newfilename;
        for (int i = 0; i < 5; i++)
            cam->raise(EV_IMAGE_SAVE, event_frame{cam->image(img.data()), &tm});
        // The disk fills while the movie is written; frames of noise keep
        // the encoder's output large enough to reach the disk often.
        fill();
        std::mt19937 noise(7);
        for (int i = 0; i < 200; i++) {
            for (auto &b : img)
                b = static_cast<unsigned char>(noise());
            cam->raise(EV_IMAGE_SAVE, event_frame{cam->image(img.data()), &tm});
        }
        cam->raise(EV_EVENT_END, event_time{&tm});
        log = err.text();
        EXPECT_EQ(count_of(log, "Error while writing video frame"), 1) << log;
        EXPECT_NE(log.find("works again"), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(name)) << name;
    }
}

// ---------------------------------------------------------------------------
// SQL rows of removed files

class RetentionSqlTest : public EventRetentionTest {
  protected:
    static inline tavrik_test::mariadb_server *server = nullptr;
    static inline temp_dir *db_dir = nullptr;
    static inline std::string start_error;

    static void SetUpTestSuite() {
        db_dir = new temp_dir;
        server = new tavrik_test::mariadb_server;
        if (server->start(db_dir->path) < 0) start_error = server->error();
    }
    static void TearDownTestSuite() {
        delete server;
        delete db_dir;
        server = nullptr;
        db_dir = nullptr;
    }
    void SetUp() override {
        EventRetentionTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(start_error.empty()) << start_error;
        ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
        config &conf = cam->cnt->conf;
        cam->set(conf.mysql_db, server->database().c_str());
        cam->set(conf.mysql_host, server->host().c_str());
        cam->set(conf.mysql_user, server->user().c_str());
        cam->set(conf.mysql_password, server->password().c_str());
        sql_mask_update(&out().sql, conf);
    }

    std::vector<std::string> filenames() {
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(server->query("SELECT filename FROM security ORDER BY filename", &rows), 0)
            << server->error();
        std::vector<std::string> names;
        for (auto &r : rows)
            names.push_back(r[0]);
        return names;
    }
    // Waits until the camera's writer has sent everything it queued.
    void settle() {
        for (int i = 0; i < 200 && sql_unwritten(out().sql) > 0; i++)
            usleep(50000);
        ASSERT_EQ(sql_unwritten(out().sql), 0u);
    }
};

// Without retention_sql_query the rows of removed files stay; with it, its
// statement runs for each removed file, the name escaped (a quote in a name
// cannot change the statement).
TEST_F(RetentionSqlTest, RowsStayUnlessTheQueryIsSet) {
    for (bool with_query : {false, true}) {
        SCOPED_TRACE(with_query ? "with retention_sql_query" : "without");
        if (with_query) {
            TearDown();
            SetUp();
            cam->set(cam->cnt->conf.retention_sql_query,
                     "delete from security where filename = '%f'");
        }
        cam->set(cam->cnt->conf.retention_max_size, "150k");
        tick();
        ASSERT_NE(out().keep, nullptr);
        cam->cnt->event_nr = 1;
        announce("ev1-it's.jpg", 60000, FILETYPE_IMAGE);
        announce("ev1-b.jpg", 60000, FILETYPE_IMAGE);
        cam->cnt->event_nr = 2;
        announce("ev2-a.jpg", 60000, FILETYPE_IMAGE);
        settle();
        ASSERT_EQ(filenames().size(), 3u);

        std::string log = tick();
        EXPECT_FALSE(exists("ev1-it's.jpg")) << log;
        // The tick after the clean-up hands its names over.
        tick();
        settle();
        std::vector<std::string> rows = filenames();
        if (with_query) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], dir + "/ev2-a.jpg");
        } else {
            EXPECT_EQ(rows.size(), 3u);
        }
    }
}

} // namespace
