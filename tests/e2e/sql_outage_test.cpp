// The real tavrik binary saving a picture of every frame, with a row per
// picture in a real MariaDB server that is frozen (SIGSTOP), stopped and
// killed under it: capture goes on at its rate, the camera thread is never
// restarted, no row is lost or written twice, and a camera stopping during
// an outage ends in bounded time and says what it could not write.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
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

class SqlOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
        ASSERT_EQ(db.start(proc.dir()), 0) << db.error();
    }

    void TearDown() override {
        db.thaw();
        cam.reset();
        proc.stop(30);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
    }

    // output_all: every frame is saved, each with its row.
    // Picture names sort in the order they were saved.
    void start() {
        cam->start(scene_frame{});
        proc.write_file(
            "tavrik.conf",
            "netcam_url file://" + camdir + "/cam.jpg\n" + "framerate 4\n" + "output_all on\n" +
                "target_dir " + out + "\n" + "jpeg_filename %v-%Y%m%d%H%M%S-%q\n" + "text_right\n" +
                "quiet on\n" + "mysql_db " + db.database() + "\nmysql_host " + db.host() +
                "\nmysql_user " + db.user() + "\nmysql_password " + db.password() + "\n");
        ASSERT_TRUE(proc.start({"-n", "-c", proc.path("tavrik.conf")}));
        ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 30)) << proc.log();
    }

    // Ends the daemon with SIGTERM; true when it exited with status 0 within
    // seconds.
    bool terminate(double seconds = 60) {
        proc.signal(SIGTERM);
        int status = proc.wait(seconds);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::vector<std::string> files() const { return e2e::list_files(out, ".jpg"); }

    // The picture names of the rows, in the order they were written.
    std::vector<std::string> rows() {
        std::vector<std::vector<std::string>> r;
        EXPECT_EQ(db.query("SELECT filename FROM security ORDER BY id", &r), 0) << db.error();
        std::vector<std::string> names;
        for (const auto &row : r)
            names.push_back(row[0].substr(row[0].rfind('/') + 1));
        return names;
    }

    bool wait_for_files(size_t count, double seconds) const {
        for (double t = 0; t < seconds; t += 0.2) {
            if (files().size() >= count) return true;
            sleep_seconds(0.2);
        }
        return false;
    }

    // Waits until every saved picture has its row.
    bool wait_for_rows(double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            if (rows().size() >= files().size()) return true;
            sleep_seconds(0.5);
        }
        return false;
    }

    // Pictures saved in seconds.
    size_t saved_during(double seconds) const {
        size_t before = files().size();
        sleep_seconds(seconds);
        return files().size() - before;
    }

    tavrik_process proc;
    tavrik_test::mariadb_server db;
    e2e::camera_dir folder{"tavrik_sql_"};
    const std::string &camdir = folder.path;
    std::string out;
    std::unique_ptr<file_camera> cam;
};

// Frozen for longer than the watchdog gives a camera thread (30 s).
TEST_F(SqlOutage, FrozenDatabaseNeitherStopsRecordingNorLosesRows) {
    start();
    ASSERT_TRUE(wait_for_files(8, 60)) << proc.log();
    const size_t normal = saved_during(10);
    ASSERT_GT(normal, 0u);

    ASSERT_EQ(db.freeze(), 0) << db.error();
    const size_t frozen = saved_during(40);
    EXPECT_GE(frozen, normal * 4 / 2)
        << "pictures in 40 s frozen, against " << normal << " in 10 s before";
    std::string log = proc.log();
    EXPECT_EQ(log.find("Watchdog timeout"), std::string::npos);
    EXPECT_EQ(count_of(log, "has not answered for"), 1);

    ASSERT_EQ(db.thaw(), 0);
    EXPECT_TRUE(wait_for_rows(60))
        << rows().size() << " rows for " << files().size() << " pictures";
    ASSERT_TRUE(terminate());

    log = proc.log();
    EXPECT_EQ(count_of(log, "] Thread 1 started"), 1);
    EXPECT_EQ(log.find("rows not written"), std::string::npos);
    EXPECT_EQ(count_of(log, "on host 127.0.0.1 answers again: writing"), 1);
    EXPECT_EQ(rows(), files());
}

// A 10-second stop, then a 10-second kill (as a crash would).
TEST_F(SqlOutage, StoppedOrKilledDatabaseLosesNoRows) {
    start();
    ASSERT_TRUE(wait_for_files(8, 60)) << proc.log();

    ASSERT_EQ(db.stop(), 0);
    sleep_seconds(10);
    ASSERT_EQ(db.restart(), 0) << db.error();
    sleep_seconds(4);
    ASSERT_EQ(db.kill_hard(), 0);
    sleep_seconds(10);
    ASSERT_EQ(db.restart(), 0) << db.error();

    EXPECT_TRUE(wait_for_rows(60))
        << rows().size() << " rows for " << files().size() << " pictures";
    ASSERT_TRUE(terminate());
    std::string log = proc.log();
    EXPECT_EQ(log.find("Watchdog timeout"), std::string::npos);
    EXPECT_EQ(log.find("rows not written"), std::string::npos);
    EXPECT_EQ(rows(), files());
}

// A camera (re)started while the database is frozen does not wait for it.
TEST_F(SqlOutage, FrozenDatabaseAtStartDoesNotHoldUpTheCamera) {
    ASSERT_EQ(db.freeze(), 0) << db.error();
    start();
    EXPECT_TRUE(wait_for_files(12, 60)) << "no pictures while the database is frozen";
    EXPECT_TRUE(proc.wait_for_log("No answer within 5 seconds: the camera starts", 1));

    ASSERT_EQ(db.thaw(), 0);
    EXPECT_TRUE(wait_for_rows(60))
        << rows().size() << " rows for " << files().size() << " pictures";
    ASSERT_TRUE(terminate());
    EXPECT_EQ(rows(), files());
}

// Ending the daemon while the database is frozen: the camera gives its rows a
// few seconds, then ends and counts what it could not write. The row the
// frozen server holds is written when it runs again.
TEST_F(SqlOutage, StoppingDuringAnOutageEndsAndCountsTheRowsNotWritten) {
    start();
    ASSERT_TRUE(wait_for_files(8, 60)) << proc.log();
    ASSERT_EQ(db.freeze(), 0) << db.error();
    sleep_seconds(8);

    // Well above what the time limits allow, well below the watchdog.
    EXPECT_TRUE(terminate(30)) << "did not end while the database was frozen";
    std::string log = proc.log();
    size_t at = log.find("unavailable at camera end: ");
    ASSERT_NE(at, std::string::npos) << log;
    long not_written = atol(log.c_str() + at + strlen("unavailable at camera end: "));
    EXPECT_GT(not_written, 0);

    ASSERT_EQ(db.thaw(), 0);
    sleep_seconds(2);
    std::vector<std::string> saved = files(), written = rows();
    EXPECT_EQ(written.size() + static_cast<size_t>(not_written), saved.size());
    // The rows written are the oldest pictures, in order.
    ASSERT_LE(written.size(), saved.size());
    EXPECT_EQ(written, std::vector<std::string>(saved.begin(), saved.begin() + written.size()));
}

} // namespace
