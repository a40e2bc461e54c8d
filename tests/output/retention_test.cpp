// Retention of recordings on a real, small tmpfs mounted for each test: the
// limits hold after a clean-up, the oldest events go first, the event in
// progress, open movies and lastsnap's target survive, other cameras' and
// foreign files are never touched, nothing outside target_dir is reached
// through a link, the index survives a restart (also a torn last line), and
// a full file system costs one log line a minute and recovers.

#include "output/retention.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "output/write_failures.hpp"
#include "support/capture_stderr.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kImage = 1, kSnapshot = 2, kImagem = 4, kMovie = 8, kTimelapse = 32;
constexpr time_t kDay = 86400;
constexpr time_t kNow = 1700000000; // the clock every scripted scene uses

// A tmpfs of the given size mounted on a fresh folder; the recordings go to
// its "rec" folder, so the tmpfs root can hold what lies outside target_dir.
class RetentionTest : public ::testing::Test {
  protected:
    std::string mnt;
    std::string dir;
    bool mounted = false;

    void mount_tmpfs(const char *size) {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the test needs root";
        char templ[] = "/tmp/tavrik-retention.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        mnt = templ;
        std::string opts = std::string("size=") + size + ",mode=0755";
        ASSERT_EQ(mount("tavrik-test", mnt.c_str(), "tmpfs", 0, opts.c_str()), 0)
            << strerror(errno);
        mounted = true;
        dir = mnt + "/rec";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    void SetUp() override { mount_tmpfs("4m"); }
    void TearDown() override {
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
        if (!mnt.empty()) rmdir(mnt.c_str());
    }

    // Writes size bytes under target_dir; returns the full path, as the
    // picture and movie writers announce it.
    std::string write_file(const std::string &name, size_t size) {
        std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream f(path, std::ios::binary);
        std::string block(size, 'x');
        f << block;
        return path;
    }
    bool exists(const std::string &name) const {
        struct stat st;
        return lstat((dir + "/" + name).c_str(), &st) == 0;
    }
    uint64_t avail() const {
        struct statvfs v;
        statvfs(dir.c_str(), &v);
        return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    }

    // Writes and announces one file.
    void record(retention *r, const std::string &name, size_t size, int type, int event,
                time_t when) {
        std::string path = write_file(name, size);
        retention_file_new(r, path.c_str(), type, event, when);
    }

    retention *open_camera(const char *key = "1") {
        retention *r = retention_open(dir.c_str(), key, 1);
        EXPECT_NE(r, nullptr);
        retention_wait_idle(r);
        return r;
    }

    // One tick and the clean-up it asks for.
    std::string clean(retention *r, const retention_limits &limits, time_t now = kNow,
                      std::vector<std::string> *removed = nullptr) {
        capture_stderr err;
        retention_tick(r, &limits, now, removed);
        retention_wait_idle(r);
        if (removed) retention_tick(r, &limits, now, removed);
        return err.text();
    }
};

retention_limits size_limit(const char *text) {
    retention_limits l{};
    EXPECT_EQ(retention_parse_size(text, &l.max_size), 0) << text;
    return l;
}

// ---------------------------------------------------------------------------
// Limits as an operator writes them

struct size_case {
    const char *text;
    int result;
    uint64_t bytes;
    unsigned percent;
};

TEST(RetentionSize, ReadsBytesSuffixesAndPercentages) {
    const size_case cases[] = {
        {nullptr, 0, 0, 0},
        {"", 0, 0, 0},
        {"0", 0, 0, 0},
        {"0%", 0, 0, 0},
        {"1048576", 0, 1048576, 0},
        {"500k", 0, 500 * 1024, 0},
        {"700M", 0, 700ull << 20, 0},
        {"2G", 0, 2ull << 30, 0},
        {"2gb", 0, 2ull << 30, 0},
        {"1T", 0, 1ull << 40, 0},
        {" 20% ", 0, 0, 20},
        {"100%", 0, 0, 100},
        {"101%", -1, 0, 0},
        {"-5", -1, 0, 0},
        {"5 M", -1, 0, 0},
        {"1.5G", -1, 0, 0},
        {"10X", -1, 0, 0},
        {"G", -1, 0, 0},
        {"99999999999999999999", -1, 0, 0},
        {"20000000T", -1, 0, 0},
    };
    for (const size_case &c : cases) {
        retention_size s{77, 77};
        EXPECT_EQ(retention_parse_size(c.text, &s), c.result) << (c.text ? c.text : "NULL");
        if (c.result == 0) {
            EXPECT_EQ(s.bytes, c.bytes) << c.text;
            EXPECT_EQ(s.percent, c.percent) << c.text;
        } else {
            EXPECT_EQ(s.bytes, 77u) << c.text; // untouched
        }
    }
    EXPECT_EQ(retention_size_bytes({0, 25}, 4000), 1000u);
    // No overflow on a file system near the top of the range.
    EXPECT_EQ(retention_size_bytes({0, 50}, UINT64_MAX - 1), (UINT64_MAX - 1) / 2);
    EXPECT_EQ(retention_size_bytes({0, 0}, 4000), 0u);
}

// ---------------------------------------------------------------------------
// The index file as read after a crash or a hand edit

TEST(RetentionIndex, ReadsAnnouncedClosedAndRemovedFiles) {
    const std::string data = "tavrik-recordings 1\n"
                             "A 3 1 1 100 10 01-a.jpg\n"
                             "A 3 1 8 101 0 01-movie.avi\n"
                             "A 3 0 2 150 20 snap%25 one%0Ax.jpg\n"
                             "C 160 5000 01-movie.avi\n"
                             "A 4 1 1 200 30 01-b.jpg\n"
                             "D 01-a.jpg\n"
                             "A 4 2 1 300 40 01-b.jpg\n"
                             "A 4 2 1 300 4";
    retention_index_content c;
    ASSERT_EQ(retention_index_parse(data.data(), data.size(), &c), 0);
    EXPECT_EQ(c.version, 1);
    EXPECT_TRUE(c.torn_tail);
    EXPECT_EQ(c.bad_lines, 0u);
    EXPECT_EQ(c.max_run, 4u);
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].name, "01-movie.avi");
    EXPECT_EQ(c.entries[0].closed, 160);
    EXPECT_EQ(c.entries[0].size, 5000u);
    EXPECT_EQ(c.entries[1].name, "snap% one\nx.jpg");
    EXPECT_EQ(c.entries[1].filetype, kSnapshot);
    // Announced again: the later place and values count.
    EXPECT_EQ(c.entries[2].name, "01-b.jpg");
    EXPECT_EQ(c.entries[2].run, 4u);
    EXPECT_EQ(c.entries[2].event_nr, 2);
    EXPECT_EQ(c.entries[2].time, 300);
}

TEST(RetentionIndex, SkipsLinesThatDoNotReadCleanly) {
    const char *bad[] = {
        "A 1 1 1 100 10 ../outside.jpg",  // leaves target_dir
        "A 1 1 1 100 10 a/../../b.jpg",   // so does this
        "A 1 1 1 100 10 %2E%2E/x.jpg",    // and this, once decoded
        "A 1 1 1 100 10 /etc/passwd",     // absolute
        "A 1 1 1 100 10 a%00b.jpg",       // NUL inside
        "A 1 1 1 100 10 a%zzb.jpg",       // bad escape
        "A 1 1 3 100 10 two-types.jpg",   // not one file type
        "A 1 1 64 100 10 no-type.jpg",    // unknown file type
        "A 1 1 1 100 -10 neg.jpg",        // negative size
        "A 1 1 1 100 10 ",                // no name
        "A 1 1 1 100 10",                 // nothing after the size
        "A 4294967295 1 1 100 10 r.jpg",  // run out of range
        "A 1 99999999999 1 100 10 e.jpg", // event out of range
        "A 1 1 1 99999999999999999999 10 t.jpg",
        "X 1 1 1 100 10 x.jpg",
        "A1 1 1 100 10 x.jpg",
        "",
    };
    std::string data = "tavrik-recordings 1\nA 1 1 1 100 10 good.jpg\n";
    for (const char *line : bad)
        data += std::string(line) + "\n";
    data += std::string("A 1 1 1 100 10 ctl\x01.jpg\n");
    retention_index_content c;
    ASSERT_EQ(retention_index_parse(data.data(), data.size(), &c), 0);
    EXPECT_EQ(c.bad_lines, std::size(bad) + 1);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].name, "good.jpg");
    EXPECT_FALSE(c.torn_tail);
}

TEST(RetentionIndex, RefusesAnUnknownVersionAndToleratesAMissingHeader) {
    const std::string future = "tavrik-recordings 7\nA 1 1 1 100 10 a.jpg\n";
    retention_index_content c;
    EXPECT_EQ(retention_index_parse(future.data(), future.size(), &c), -1);
    EXPECT_EQ(c.version, 7);
    EXPECT_TRUE(c.entries.empty());

    const std::string headless = "A 1 1 1 100 10 a.jpg\n";
    ASSERT_EQ(retention_index_parse(headless.data(), headless.size(), &c), 0);
    EXPECT_EQ(c.version, 0);
    EXPECT_EQ(c.entries.size(), 1u);
}

TEST(RetentionIndex, SafeNames) {
    EXPECT_TRUE(retention_name_is_safe("a.jpg"));
    EXPECT_TRUE(retention_name_is_safe("snaps/2024/a.jpg"));
    EXPECT_TRUE(retention_name_is_safe("./a..b.jpg"));
    EXPECT_FALSE(retention_name_is_safe(""));
    EXPECT_FALSE(retention_name_is_safe("."));
    EXPECT_FALSE(retention_name_is_safe("a/.."));
    EXPECT_FALSE(retention_name_is_safe("/a.jpg"));
    EXPECT_FALSE(retention_name_is_safe(std::string(4096, 'a')));
}

// ---------------------------------------------------------------------------
// Clean-ups on a real file system

// Three events of three 100 KiB pictures, a snapshot between the first two;
// 1000 KiB in all against a 500 KiB limit.
TEST_F(RetentionTest, OldestEventsGoFirstUntilTheSizeLimitHolds) {
    retention *r = open_camera();
    const size_t K = 1024;
    for (int i = 0; i < 3; i++)
        record(r, "01-a" + std::to_string(i) + ".jpg", 100 * K, kImage, 1, 100 + i);
    record(r, "snap-150.jpg", 100 * K, kSnapshot, 1, 150);
    for (int i = 0; i < 2; i++)
        record(r, "02-b" + std::to_string(i) + ".jpg", 100 * K, kImage, 2, 200 + i);
    record(r, "02-bm.jpg", 100 * K, kImagem, 2, 203);
    for (int i = 0; i < 3; i++)
        record(r, "03-c" + std::to_string(i) + ".jpg", 100 * K, kImage, 3, 300 + i);
    EXPECT_EQ(retention_get_stats(r).total_bytes, 1000 * K);
    EXPECT_EQ(retention_get_stats(r).items, 4u);

    std::vector<std::string> removed;
    retention_limits l = size_limit("500k");
    l.report_removed = true;
    const std::string log = clean(r, l, kNow, &removed);

    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(exists("01-a" + std::to_string(i) + ".jpg"));
        EXPECT_TRUE(exists("03-c" + std::to_string(i) + ".jpg"));
    }
    EXPECT_FALSE(exists("02-b0.jpg"));
    EXPECT_FALSE(exists("02-b1.jpg"));
    EXPECT_FALSE(exists("snap-150.jpg"));
    EXPECT_FALSE(exists("02-bm.jpg"));
    EXPECT_EQ(retention_get_stats(r).total_bytes, 300 * K);
    EXPECT_EQ(count_of(log, "Removed"), 1) << log;
    EXPECT_NE(log.find("[1] Removed 7 old recording files (2 events, 1 other recording) from " +
                       dir + ", 716800 bytes freed: total size above 512000 bytes"),
              std::string::npos)
        << log;
    // The names as announced, for the caller's SQL rows.
    ASSERT_EQ(removed.size(), 7u);
    EXPECT_EQ(removed[0], dir + "/01-a0.jpg");
    EXPECT_NE(std::find(removed.begin(), removed.end(), dir + "/02-bm.jpg"), removed.end());

    // Within the limit: nothing more, no log line.
    EXPECT_EQ(clean(r, l), "");
    retention_close(r);
}

TEST_F(RetentionTest, EventInProgressOpenMoviesAndLastsnapSurvive) {
    retention *r = open_camera();
    record(r, "snap-old.jpg", 50000, kSnapshot, 0, 50);
    ASSERT_EQ(symlink("snap-old.jpg", (dir + "/lastsnap.jpg").c_str()), 0);
    record(r, "timelapse.mpg", 50000, kTimelapse, 0, 60); // still being written
    record(r, "01-a.jpg", 50000, kImage, 1, 100);
    record(r, "02-movie.avi", 50000, kMovie, 2, 200);
    retention_file_closed(r, (dir + "/02-movie.avi").c_str(), 250);
    record(r, "02-open.avi", 50000, kMovie, 2, 260); // an ended event's movie still open
    record(r, "03-snap.jpg", 50000, kSnapshot, 0, 290);
    retention_event_start(r, 3);
    record(r, "03-a.jpg", 50000, kImage, 3, 300);
    record(r, "03-b.jpg", 50000, kImage, 3, 301);
    record(r, "04-a.jpg", 50000, kImage, 4, 400); // a later event number, not running

    const std::string log = clean(r, size_limit("1"));
    EXPECT_FALSE(exists("01-a.jpg"));
    EXPECT_FALSE(exists("03-snap.jpg"));
    EXPECT_FALSE(exists("04-a.jpg"));
    EXPECT_TRUE(exists("snap-old.jpg"));
    EXPECT_TRUE(exists("lastsnap.jpg"));
    EXPECT_TRUE(exists("timelapse.mpg"));
    EXPECT_TRUE(exists("02-movie.avi")); // its event has a movie still open
    EXPECT_TRUE(exists("02-open.avi"));
    EXPECT_TRUE(exists("03-a.jpg"));
    EXPECT_TRUE(exists("03-b.jpg"));
    EXPECT_NE(log.find("Removed 3 old recording files (2 events, 1 other recording)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("only the event in progress, open movies and lastsnap are left"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "\n"), 1) << "one line per clean-up: " << log;

    // Once the event has ended and the movies are closed, they may go;
    // lastsnap's target still stays.
    retention_event_end(r);
    retention_file_closed(r, (dir + "/02-open.avi").c_str(), 320);
    retention_file_closed(r, (dir + "/timelapse.mpg").c_str(), 330);
    clean(r, size_limit("1"));
    EXPECT_FALSE(exists("02-movie.avi"));
    EXPECT_FALSE(exists("02-open.avi"));
    EXPECT_FALSE(exists("03-a.jpg"));
    EXPECT_FALSE(exists("timelapse.mpg"));
    EXPECT_TRUE(exists("snap-old.jpg"));
    EXPECT_EQ(retention_get_stats(r).files, 1u);
    retention_close(r);
}

// snapshot_filename "lastsnap" rewrites one file: it is one recording, and
// never removed.
TEST_F(RetentionTest, LastsnapFileIsCountedOnceAndKept) {
    retention *r = open_camera();
    for (int i = 0; i < 5; i++)
        record(r, "lastsnap.jpg", 10000, kSnapshot, 0, 100 + i);
    EXPECT_EQ(retention_get_stats(r).files, 1u);
    EXPECT_EQ(retention_get_stats(r).total_bytes, 10000u);
    clean(r, size_limit("1"));
    EXPECT_TRUE(exists("lastsnap.jpg"));
    retention_close(r);
}

TEST_F(RetentionTest, MinimumFreeSpaceHolds) {
    retention *r = open_camera();
    // 4 MiB tmpfs: 30 events of 100 KiB leave about 1 MiB free.
    for (int e = 1; e <= 30; e++)
        record(r, "ev" + std::to_string(e) + ".jpg", 100 * 1024, kImage, e, 100 * e);
    retention_limits l{};
    ASSERT_EQ(retention_parse_size("2M", &l.min_free), 0);
    ASSERT_LT(avail(), 2u << 20);
    const std::string log = clean(r, l);
    EXPECT_GE(avail(), 2u << 20);
    EXPECT_LT(avail(), (2u << 20) + 2 * 100 * 1024); // no more than needed
    EXPECT_FALSE(exists("ev1.jpg"));
    EXPECT_TRUE(exists("ev30.jpg"));
    EXPECT_NE(log.find("free space below 2097152 bytes"), std::string::npos) << log;
    retention_close(r);
}

TEST_F(RetentionTest, PercentOfTheFileSystem) {
    retention *r = open_camera();
    for (int e = 1; e <= 10; e++)
        record(r, "ev" + std::to_string(e) + ".jpg", 200 * 1024, kImage, e, 100 * e);
    // A quarter of 4 MiB.
    clean(r, size_limit("25%"));
    EXPECT_LE(retention_get_stats(r).total_bytes, 1u << 20);
    EXPECT_GT(retention_get_stats(r).total_bytes, (1u << 20) - 200 * 1024);
    EXPECT_TRUE(exists("ev10.jpg"));
    EXPECT_FALSE(exists("ev5.jpg"));
    retention_close(r);
}

// One of a kind reads as one: "1 old recording file (1 event, ...)".
TEST_F(RetentionTest, LogLineCountsOneInTheSingular) {
    retention *r = open_camera();
    record(r, "old-event.jpg", 1, kImage, 1, kNow - 10 * kDay);
    record(r, "new-event.jpg", 1000, kImage, 2, kNow - kDay);
    retention_limits l{};
    l.max_age_days = 7;
    const std::string log = clean(r, l);
    EXPECT_FALSE(exists("old-event.jpg"));
    EXPECT_NE(log.find("Removed 1 old recording file (1 event, 0 other recordings) from " + dir +
                       ", 1 byte freed: older than 7 days"),
              std::string::npos)
        << log;
    retention_close(r);
}

TEST_F(RetentionTest, LargestAgeCountsFromTheNewestFileOfEachRecording) {
    retention *r = open_camera();
    record(r, "old-event-a.jpg", 1000, kImage, 1, kNow - 10 * kDay);
    record(r, "old-event-b.jpg", 1000, kImage, 1, kNow - 9 * kDay);
    // A movie announced long ago but closed yesterday is young.
    record(r, "long.avi", 1000, kMovie, 2, kNow - 9 * kDay);
    retention_file_closed(r, (dir + "/long.avi").c_str(), kNow - kDay);
    record(r, "old-snap.jpg", 1000, kSnapshot, 0, kNow - 8 * kDay);
    record(r, "new.jpg", 1000, kImage, 3, kNow - kDay);

    retention_limits l{};
    l.max_age_days = 7;
    const std::string log = clean(r, l);
    EXPECT_FALSE(exists("old-event-a.jpg"));
    EXPECT_FALSE(exists("old-event-b.jpg"));
    EXPECT_FALSE(exists("old-snap.jpg"));
    EXPECT_TRUE(exists("long.avi"));
    EXPECT_TRUE(exists("new.jpg"));
    EXPECT_NE(log.find("Removed 3 old recording files (1 event, 1 other recording)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("older than 7 days"), std::string::npos) << log;
    retention_close(r);
}

// Folders made by a name pattern such as %Y/%m go when emptied; target_dir
// and folders still holding other files stay.
TEST_F(RetentionTest, EmptiedFoldersGo) {
    retention *r = open_camera();
    record(r, "2023/12/a.jpg", 1000, kImage, 1, 100);
    record(r, "2024/01/b.jpg", 1000, kImage, 2, 200);
    write_file("2024/01/operator-notes.txt", 10);
    record(r, "2024/02/c.jpg", 1000, kImage, 3, 300);
    clean(r, size_limit("1500"));
    EXPECT_FALSE(exists("2023"));
    EXPECT_TRUE(exists("2024/01/operator-notes.txt"));
    EXPECT_FALSE(exists("2024/01/b.jpg"));
    EXPECT_TRUE(exists("2024/02/c.jpg"));
    EXPECT_TRUE(fs::is_directory(dir));
    retention_close(r);
}

// The key becomes part of a file name in target_dir: nothing that could
// name another place is taken.
TEST_F(RetentionTest, KeysThatCouldNameAnotherFileAreRefused) {
    const std::string long_key(65, 'k');
    for (const char *key : {"", "../1", "a/b", "cam 1", long_key.c_str()}) {
        capture_stderr err;
        EXPECT_EQ(retention_open(dir.c_str(), key, 1), nullptr) << key;
        EXPECT_NE(err.text().find("bad camera key"), std::string::npos) << key;
    }
    EXPECT_EQ(retention_open(dir.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(retention_open("", "1", 1), nullptr);
    retention *r = open_camera("cam-1.a_B");
    EXPECT_TRUE(exists(".tavrik-recordings-cam-1.a_B"));
    retention_close(r);
}

// ---------------------------------------------------------------------------
// Whose files

TEST_F(RetentionTest, NeverTouchesAnotherCamerasOrForeignFiles) {
    retention *a = open_camera("1");
    retention *b = open_camera("2");
    write_file("operator.jpg", 100000); // nobody announced it
    record(b, "cam2-old.jpg", 100000, kImage, 1, 10);
    record(a, "cam1-a.jpg", 100000, kImage, 1, 100);
    record(a, "cam1-b.jpg", 100000, kImage, 2, 200);

    clean(a, size_limit("1"));
    EXPECT_FALSE(exists("cam1-a.jpg"));
    EXPECT_FALSE(exists("cam1-b.jpg"));
    EXPECT_TRUE(exists("cam2-old.jpg"));
    EXPECT_TRUE(exists("operator.jpg"));
    EXPECT_EQ(retention_get_stats(b).files, 1u);

    // A second camera given the same key does not share its index.
    capture_stderr err;
    retention *again = retention_open(dir.c_str(), "1", 3);
    retention_wait_idle(again);
    EXPECT_FALSE(retention_get_stats(again).usable);
    EXPECT_NE(err.text().find("is in use by another camera"), std::string::npos) << err.text();
    retention_close(again);
    retention_close(a);
    retention_close(b);
}

TEST_F(RetentionTest, NothingOutsideTargetDirIsRemoved) {
    retention *r = open_camera();
    // Announced paths outside target_dir are not kept.
    const std::string outside = mnt + "/outside.jpg";
    {
        std::ofstream(outside) << "keep";
        capture_stderr err;
        retention_file_new(r, outside.c_str(), kImage, 1, 10);
        retention_file_new(r, (dir + "/../outside.jpg").c_str(), kImage, 1, 10);
        EXPECT_EQ(count_of(err.text(), "is not kept among the recordings"), 2) << err.text();
    }
    EXPECT_EQ(retention_get_stats(r).files, 0u);

    // A folder replaced by a link to elsewhere, and a file replaced by a link:
    // neither the link's target nor anything behind it is removed.
    record(r, "sub/a.jpg", 1000, kImage, 1, 20);
    record(r, "b.jpg", 1000, kImage, 2, 30);
    fs::create_directories(mnt + "/elsewhere");
    std::ofstream(mnt + "/elsewhere/a.jpg") << "keep";
    fs::remove_all(dir + "/sub");
    ASSERT_EQ(symlink((mnt + "/elsewhere").c_str(), (dir + "/sub").c_str()), 0);
    unlink((dir + "/b.jpg").c_str());
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/b.jpg").c_str()), 0);

    clean(r, size_limit("1"));
    EXPECT_TRUE(fs::exists(mnt + "/elsewhere/a.jpg"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(dir + "/b.jpg"));
    retention_close(r);

    // An index edited to name files outside target_dir: those lines are
    // dropped when it is read.
    {
        std::ofstream idx(dir + "/.tavrik-recordings-1", std::ios::app);
        idx << "A 1 1 1 5 4 ../outside.jpg\nA 1 1 1 5 4 sub/../../outside.jpg\n";
    }
    r = open_camera();
    clean(r, size_limit("1"));
    EXPECT_TRUE(fs::exists(outside));
    retention_close(r);
}

// ---------------------------------------------------------------------------
// Restarts

TEST_F(RetentionTest, IndexSurvivesARestartAndATornLine) {
    retention *r = open_camera();
    record(r, "run1-ev1-a.jpg", 1000, kImage, 1, 100);
    record(r, "run1-ev1-b.jpg", 1000, kImage, 1, 101);
    record(r, "run1-movie.avi", 1000, kMovie, 1, 101); // never closed: a crash
    record(r, "run1-ev2.jpg", 1000, kImage, 2, 200);
    record(r, "gone.jpg", 1000, kImage, 2, 201);
    retention_close(r);

    unlink((dir + "/gone.jpg").c_str()); // removed by hand
    {
        std::ofstream idx(dir + "/.tavrik-recordings-1", std::ios::app);
        idx << "A 1 3 1 300 10 half-writ"; // the crash came mid-line
    }

    // The next start numbers events from 1 again: its event 1 is not the
    // old event 1.
    r = open_camera();
    EXPECT_EQ(retention_get_stats(r).files, 4u);
    EXPECT_EQ(retention_get_stats(r).total_bytes, 4000u);
    record(r, "run2-ev1.jpg", 1000, kImage, 1, 400);
    clean(r, size_limit("3000"));
    EXPECT_FALSE(exists("run1-ev1-a.jpg"));
    EXPECT_FALSE(exists("run1-ev1-b.jpg"));
    EXPECT_FALSE(exists("run1-movie.avi"));
    EXPECT_TRUE(exists("run1-ev2.jpg"));
    EXPECT_TRUE(exists("run2-ev1.jpg"));
    retention_close(r);

    // The rewritten index reads cleanly and holds exactly what is left.
    std::ifstream idx(dir + "/.tavrik-recordings-1");
    std::string text((std::istreambuf_iterator<char>(idx)), std::istreambuf_iterator<char>());
    retention_index_content c;
    ASSERT_EQ(retention_index_parse(text.data(), text.size(), &c), 0);
    EXPECT_EQ(c.bad_lines, 0u);
    EXPECT_FALSE(c.torn_tail);
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0].name, "run1-ev2.jpg");
    EXPECT_EQ(c.entries[1].name, "run2-ev1.jpg");
    EXPECT_GT(c.entries[1].run, c.entries[0].run);
}

// The camera keeps announcing while the worker removes and rewrites the
// index: afterwards memory, disk and the index agree, and no file of the
// event in progress was lost.
TEST_F(RetentionTest, CameraAndWorkerAtTheSameTime) {
    retention *r = open_camera();
    const retention_limits l = size_limit("40k");
    std::set<std::string> announced;
    int event = 0;
    for (int i = 0; i < 3000; i++) {
        if (i % 10 == 0) {
            retention_event_end(r);
            retention_event_start(r, ++event);
        }
        const std::string name = "d" + std::to_string(i % 7) + "/" + std::to_string(i) + ".jpg";
        record(r, name, 1000, kImage, event, 100 + i);
        announced.insert(name);
        if (i % 3 == 0) retention_tick(r, &l, kNow, nullptr);
        if (i % 10 == 9) {
            // Every file of the event in progress is still there.
            for (int k = i - 9; k <= i; k++)
                ASSERT_TRUE(exists("d" + std::to_string(k % 7) + "/" + std::to_string(k) + ".jpg"))
                    << k;
        }
    }
    retention_event_end(r);
    retention_tick(r, &l, kNow, nullptr);
    retention_wait_idle(r);
    retention_tick(r, &l, kNow, nullptr);
    retention_wait_idle(r);

    size_t present = 0;
    for (const std::string &name : announced)
        present += exists(name);
    const retention_stats st = retention_get_stats(r);
    EXPECT_EQ(st.files, present);
    EXPECT_EQ(st.total_bytes, present * 1000);
    EXPECT_LE(st.total_bytes, 40u * 1024);
    EXPECT_GT(st.total_bytes, 40u * 1024 - 10 * 1000);
    EXPECT_TRUE(exists("d3/2999.jpg")); // the newest event
    retention_close(r);
    r = open_camera();
    EXPECT_EQ(retention_get_stats(r).files, present);
    retention_close(r);
}

// Files announced before target_dir exists (the daemon makes it with the
// first file) are kept and written once it does.
TEST_F(RetentionTest, TargetDirMadeAfterTheStart) {
    fs::remove(dir);
    retention *r = open_camera();
    EXPECT_TRUE(retention_get_stats(r).usable);
    record(r, "first.jpg", 1000, kImage, 1, 100);
    retention_wait_idle(r);
    record(r, "second.jpg", 1000, kImage, 1, 101);
    retention_close(r);
    r = open_camera();
    EXPECT_EQ(retention_get_stats(r).files, 2u);
    retention_close(r);
}

// ---------------------------------------------------------------------------
// A full file system

class FullDiskTest : public RetentionTest {
  protected:
    void SetUp() override { mount_tmpfs("256k"); }

    // Writes one frame the way a picture writer does; 0 or an errno value.
    int write_frame(const std::string &name) {
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        if (!f) return errno;
        std::string frame(16 * 1024, 'y');
        size_t n = fwrite(frame.data(), 1, frame.size(), f);
        int err = n == frame.size() ? 0 : errno;
        if (fclose(f) != 0 && !err) err = errno;
        if (err) unlink((dir + "/" + name).c_str());
        return err;
    }
};

TEST_F(FullDiskTest, FailedWritesAreLoggedOnceAMinuteAndRecoveryOnce) {
    write_failures wf;
    write_failures_init(&wf);
    int frame = 0;
    while (write_frame("fill" + std::to_string(frame)) == 0)
        frame++;
    ASSERT_GT(frame, 0);

    capture_stderr err;
    int logged = 0, failed = 0;
    // 130 seconds at 10 frames a second, every one failing.
    for (time_t t = kNow; t < kNow + 130; t++)
        for (int i = 0; i < 10; i++) {
            const std::string name = "frame" + std::to_string(t) + "-" + std::to_string(i);
            const int e = write_frame(name);
            ASSERT_NE(e, 0);
            failed++;
            logged += write_failure(&wf, "picture", e, t, "Can't write picture to file %s",
                                    (dir + "/" + name).c_str());
        }
    EXPECT_EQ(failed, 1300);
    EXPECT_EQ(logged, 3); // at 0, 60 and 120 seconds
    std::string log = err.text();
    EXPECT_EQ(count_of(log, "Can't write picture to file"), 3) << log;
    EXPECT_EQ(count_of(log, ": No space left on device"), 3) << log;
    EXPECT_EQ(count_of(log, "(599 further failures since "), 2) << log;

    // A different kind of write has its own minute.
    EXPECT_EQ(write_failure(&wf, "movie", ENOSPC, kNow + 130, "Error while writing video frame"),
              1);

    // Space returns: the next frame is written, and that is said once.
    for (int i = 0; i < 4; i++)
        unlink((dir + "/fill" + std::to_string(i)).c_str());
    ASSERT_EQ(write_frame("after"), 0);
    write_success(&wf, "picture", kNow + 131);
    write_success(&wf, "picture", kNow + 132);
    log = err.text();
    EXPECT_EQ(count_of(log, "Writing picture files works again, after 1300 failed writes since"), 1)
        << log;
    // The next failure run starts afresh and is logged at once.
    EXPECT_EQ(write_failure(&wf, "picture", ENOSPC, kNow + 133, "Can't write picture"), 1);
}

// A camera that filled the disk records again once its minimum free space
// has been made by removing its oldest events; its index, which could not be
// written while the disk was full, is complete again afterwards.
TEST_F(FullDiskTest, RetentionMakesRoomAndTheIndexCatchesUp) {
    retention *r = open_camera();
    int frame = 0;
    for (;; frame++) {
        const std::string name = "ev" + std::to_string(frame) + ".jpg";
        if (write_frame(name) != 0) break;
        retention_file_new(r, (dir + "/" + name).c_str(), kImage, frame, 100 + frame);
    }
    ASSERT_GT(frame, 4);
    ASSERT_NE(write_frame("next.jpg"), 0);
    // Empty files still fit (they take no block), but their index lines do
    // not: the index misses them for now.
    capture_stderr err;
    const std::string long_name(150, 'n');
    for (int i = 0; i < 100; i++) {
        const std::string path = dir + "/" + long_name + std::to_string(i);
        ASSERT_TRUE(std::ofstream(path).good());
        retention_file_new(r, path.c_str(), kImage, frame + i, 1000 + i);
    }
    EXPECT_EQ(count_of(err.text(), "Can't write recordings index"), 1) << err.text();

    retention_limits l{};
    ASSERT_EQ(retention_parse_size("64k", &l.min_free), 0);
    retention_tick(r, &l, kNow, nullptr);
    retention_wait_idle(r);
    EXPECT_GE(avail(), 64u * 1024);
    EXPECT_EQ(write_frame("next.jpg"), 0);
    EXPECT_FALSE(exists("ev0.jpg"));
    EXPECT_TRUE(exists("ev" + std::to_string(frame - 1) + ".jpg"));
    // After a minute the index is rewritten from memory.
    retention_tick(r, &l, kNow + 61, nullptr);
    retention_wait_idle(r);
    const size_t files = retention_get_stats(r).files;
    EXPECT_GT(files, 100u);
    retention_close(r);
    r = open_camera();
    EXPECT_EQ(retention_get_stats(r).files, files);
    retention_close(r);
}

} // namespace
