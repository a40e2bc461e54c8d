// MySQL logging against a real MariaDB server: rows for new files, the file
// type mask, escaping of values, the password, the reconnect after the
// server went away, and the order of the new-file handlers.

#include "output/sql.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "output/event.hpp"
#include "output_test_util.hpp"
#include "support/mariadb.hpp"

using namespace output_test;
using tavrik_test::mariadb_server;

namespace {

class SqlTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new temp_dir;
        server = new mariadb_server;
        if (server->start(dir->path) < 0) start_error = server->error();
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
        server = nullptr;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(start_error.empty()) << start_error;
        if (!server->running()) {
            ASSERT_EQ(server->restart(), 0) << server->error();
        }
        ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
        cam = std::make_unique<test_camera>(32, 32);
        context *cnt = cam->cnt;
        cam->set(cnt->conf.mysql_db, server->database().c_str());
        cam->set(cnt->conf.mysql_host, server->host().c_str());
        cam->set(cnt->conf.mysql_user, server->user().c_str());
        cam->set(cnt->conf.mysql_password, server->password().c_str());
        sql_mask_update(&cnt->output.sql, cnt->conf);
        cam->current.shot = 3;
        cam->current.timestamp_tm = make_tm(2024, 5, 6, 7, 8, 9);
        tavrik_set_threadnr(2);
    }
    void TearDown() override {
        if (cam) sql_close(&cam->cnt->output.sql);
        cam.reset();
    }

    std::vector<std::vector<std::string>>
    rows(const std::string &sql = "SELECT camera, filename, frame, "
                                  "file_type, time_stamp, "
                                  "event_time_stamp FROM security") {
        std::vector<std::vector<std::string>> r;
        EXPECT_EQ(server->query(sql, &r), 0) << server->error();
        return r;
    }

    void new_file(const std::string &name, int filetype) {
        EXPECT_EQ(cam->raise(EV_FILE_NEW, event_file{name.c_str(), filetype}), EVENT_OK);
    }

    static temp_dir *dir;
    static mariadb_server *server;
    static std::string start_error;
    std::unique_ptr<test_camera> cam;
};

temp_dir *SqlTest::dir = nullptr;
mariadb_server *SqlTest::server = nullptr;
std::string SqlTest::start_error;

TEST_F(SqlTest, NewPictureWritesRowWithExpandedValues) {
    ASSERT_EQ(sql_open(&cam->cnt->output.sql, cam->cnt->conf), 0);
    strcpy(cam->cnt->text_event_string, "20240506070800");
    new_file("/var/cam/03-20240506070809-03.jpg", FILETYPE_IMAGE);

    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"2", "/var/cam/03-20240506070809-03.jpg", "3", "1",
                                              "2024-05-06 07:08:09", "20240506070800"}));
}

TEST_F(SqlTest, FileTypeMaskChoosesWhatIsLogged) {
    struct {
        int image, snapshot, mpeg, timelapse, filetype;
        bool logged;
    } cases[] = {
        {1, 0, 0, 0, FILETYPE_SNAPSHOT, false},  {1, 0, 0, 0, FILETYPE_IMAGEM, true},
        {1, 0, 0, 0, FILETYPE_IMAGE, true},      {0, 1, 0, 0, FILETYPE_IMAGE, false},
        {0, 1, 0, 0, FILETYPE_SNAPSHOT, true},   {0, 0, 1, 0, FILETYPE_MOVIEM, true},
        {0, 0, 1, 0, FILETYPE_TIMELAPSE, false}, {0, 0, 0, 1, FILETYPE_TIMELAPSE, true},
    };
    ASSERT_EQ(sql_open(&cam->cnt->output.sql, cam->cnt->conf), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.image << c.snapshot << c.mpeg << c.timelapse << " type " << c.filetype);
        ASSERT_EQ(server->query("DELETE FROM security"), 0);
        config &conf = cam->cnt->conf;
        conf.sql_log_image = c.image;
        conf.sql_log_snapshot = c.snapshot;
        conf.sql_log_mpeg = c.mpeg;
        conf.sql_log_timelapse = c.timelapse;
        sql_mask_update(&cam->cnt->output.sql, cam->cnt->conf);
        new_file("/x/file", c.filetype);
        EXPECT_EQ(rows().size(), c.logged ? 1u : 0u);
    }
}

TEST_F(SqlTest, QuotesInFileNameAndEventTextCannotChangeTheStatement) {
    const char *names[] = {
        "/x/it's.jpg",
        "/x/a', 1, 1, '2024-01-01 00:00:00', ''); DROP TABLE security; -- .jpg",
        "/x/back\\slash\\'.jpg",
        "/x/100%Y%%.jpg",
    };
    ASSERT_EQ(sql_open(&cam->cnt->output.sql, cam->cnt->conf), 0);
    strcpy(cam->cnt->text_event_string, "ev'); DROP TABLE security; --");
    for (const char *name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
        new_file(name, FILETYPE_IMAGE);
        auto r = rows("SELECT filename, event_time_stamp FROM security");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0], name);
        EXPECT_EQ(r[0][1], "ev'); DROP TABLE security; --");
    }
    // The event text is the camera's own again after the expansion.
    EXPECT_STREQ(cam->cnt->text_event_string, "ev'); DROP TABLE security; --");
}

TEST_F(SqlTest, WrongPasswordFailsAndIsNeverLogged) {
    const std::string wrong = "Wr0ngSecret" + server->password().substr(0, 4);
    cam->set(cam->cnt->conf.mysql_password, wrong.c_str());

    testing::internal::CaptureStderr();
    int rc = sql_open(&cam->cnt->output.sql, cam->cnt->conf);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(cam->cnt->output.sql.database, nullptr);
    EXPECT_NE(
        log.find("Cannot connect to MySQL database tavrik_test on host 127.0.0.1 with user tavrik"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("MySQL error was "), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos);
    EXPECT_EQ(log.find(server->password()), std::string::npos);
}

TEST_F(SqlTest, ReconnectsAfterTheServerWentAway) {
    ASSERT_EQ(sql_open(&cam->cnt->output.sql, cam->cnt->conf), 0);
    new_file("/x/before.jpg", FILETYPE_IMAGE);

    ASSERT_EQ(server->stop(), 0);
    testing::internal::CaptureStderr();
    new_file("/x/during.jpg", FILETYPE_IMAGE);
    std::string log = testing::internal::GetCapturedStderr();

    // A client-side error code (2000 and up), then one reconnect attempt.
    size_t failed = log.find("Mysql query failed ");
    ASSERT_NE(failed, std::string::npos) << log;
    size_t code = log.find("error code ", failed);
    ASSERT_NE(code, std::string::npos) << log;
    EXPECT_GE(atoi(log.c_str() + code + strlen("error code ")), 2000) << log;
    EXPECT_EQ(
        count_of(
            log,
            "Cannot reconnect to MySQL database tavrik_test on host 127.0.0.1 with user tavrik"),
        1)
        << log;
    EXPECT_NE(log.find("MySQL error was "), std::string::npos) << log;
    EXPECT_EQ(log.find(server->password()), std::string::npos);

    ASSERT_EQ(server->restart(), 0) << server->error();
    testing::internal::CaptureStderr();
    new_file("/x/after.jpg", FILETYPE_IMAGE);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Cannot reconnect"), std::string::npos) << log;

    auto r = rows("SELECT filename FROM security ORDER BY filename");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0][0], "/x/after.jpg");
    EXPECT_EQ(r[1][0], "/x/before.jpg");
}

TEST_F(SqlTest, DatabaseSetWhileRunningConnectsAtTheFirstFile) {
    ASSERT_EQ(cam->cnt->output.sql.database, nullptr);
    new_file("/x/late.jpg", FILETYPE_IMAGE);
    auto r = rows("SELECT filename FROM security");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], "/x/late.jpg");
}

// A server-side error is logged and not retried; and for a new file the SQL
// handler runs before the command and the new-file log line.
TEST_F(SqlTest, ServerErrorIsNotRetriedAndRowComesBeforeCommand) {
    ASSERT_EQ(sql_open(&cam->cnt->output.sql, cam->cnt->conf), 0);
    cam->set(cam->cnt->conf.sql_query, "insert into no_such_table values('%f')");
    cam->set(cam->cnt->conf.on_picture_save, "true %f");
    cam->cnt->conf.setup_mode = 1;

    testing::internal::CaptureStderr();
    new_file("/x/p.jpg", FILETYPE_IMAGE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(reap_one_child(), 0);

    size_t sql = log.find("Mysql query failed ");
    size_t cmd = log.find("Executing external command 'true /x/p.jpg'");
    size_t file = log.find("File of type 1 saved to: /x/p.jpg");
    ASSERT_NE(sql, std::string::npos) << log;
    ASSERT_NE(cmd, std::string::npos) << log;
    ASSERT_NE(file, std::string::npos) << log;
    EXPECT_LT(sql, cmd);
    EXPECT_LT(cmd, file);
    EXPECT_NE(log.find("error code 1146"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot reconnect"), std::string::npos) << log;
}

} // namespace
