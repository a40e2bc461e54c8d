// MySQL logging against a real MariaDB server: rows for new files, the file
// type mask, escaping of values, the password, and what a stopped, frozen or
// killed server does to the rows: they wait in order and are written when it
// answers again, the queue's bound drops the oldest and says how many, and a
// camera stopping during an outage ends in bounded time and counts its loss.

#include "output/sql.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "output/event.hpp"
#include "output_test_util.hpp"
#include "support/capture_stderr.hpp"
#include "support/mariadb.hpp"

using namespace output_test;
using tavrik_test::mariadb_server;

namespace {

// Short limits, so that outages are noticed within a test; long enough that
// a loaded machine does not time out a healthy server.
const sql_limits kTestLimits = {
    2,       // connect_timeout_s
    2,       // io_timeout_s
    300,     // retry_interval_ms
    1500,    // close_budget_ms
    5000,    // queue_rows
    8 << 20, // queue_bytes
};

// Thaws a frozen server if the test has not disarmed it within a minute: a
// call that waits for a frozen server then fails the test instead of hanging
// it. Only the guard touches the server until it is disarmed.
class thaw_guard {
  public:
    explicit thaw_guard(mariadb_server *server) : server_(server) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cond_.wait_for(lock, std::chrono::seconds(60), [this] { return disarmed_; })) {
                fired_ = true;
                server_->thaw();
            }
        });
    }
    ~thaw_guard() { disarm(); }
    // True when it had to thaw the server.
    bool disarm() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        cond_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

  private:
    mariadb_server *server_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool disarmed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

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
        server->thaw();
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
        cnt->output.sql.limits = &kTestLimits;
        cam->current.shot = 3;
        cam->current.timestamp_tm = make_tm(2024, 5, 6, 7, 8, 9);
        tavrik_set_threadnr(2);
    }
    void TearDown() override {
        server->thaw();
        if (cam) sql_close(&cam->cnt->output.sql);
        cam.reset();
    }

    sql_state &sql() { return cam->cnt->output.sql; }

    std::vector<std::vector<std::string>>
    rows(const std::string &sql = "SELECT camera, filename, frame, "
                                  "file_type, time_stamp, "
                                  "event_time_stamp FROM security ORDER BY id") {
        std::vector<std::vector<std::string>> r;
        EXPECT_EQ(server->query(sql, &r), 0) << server->error();
        return r;
    }
    // The file names in the order the rows were written.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto &r : rows("SELECT filename FROM security ORDER BY id"))
            out.push_back(r[0]);
        return out;
    }

    // Waits until the writer has nothing left (written or refused).
    bool written(double seconds = 30) {
        for (double t = 0; t < seconds; t += 0.02) {
            if (sql_unwritten(sql()) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static bool wait_for(capture_stderr &log, const std::string &text, double seconds = 30) {
        for (double t = 0; t < seconds; t += 0.02) {
            if (log.text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void new_file(const std::string &name, int filetype = FILETYPE_IMAGE) {
        EXPECT_EQ(cam->raise(EV_FILE_NEW, event_file{name.c_str(), filetype}), EVENT_OK);
    }
    // /x/p01.jpg ... in the order they are announced.
    static std::vector<std::string> numbered(const std::string &prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; i++) {
            char name[64];
            snprintf(name, sizeof(name), "/x/%s%02d.jpg", prefix.c_str(), i);
            out.push_back(name);
        }
        return out;
    }
    void new_files(const std::vector<std::string> &list) {
        for (const auto &name : list)
            new_file(name);
    }

    static temp_dir *dir;
    static mariadb_server *server;
    static std::string start_error;
    std::unique_ptr<test_camera> cam;
};

temp_dir *SqlTest::dir = nullptr;
mariadb_server *SqlTest::server = nullptr;
std::string SqlTest::start_error;

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(SqlTest, NewPictureWritesRowWithExpandedValues) {
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    strcpy(cam->cnt->text_event_string, "20240506070800");
    new_file("/var/cam/03-20240506070809-03.jpg", FILETYPE_IMAGE);
    ASSERT_TRUE(written());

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
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.image << c.snapshot << c.mpeg << c.timelapse << " type " << c.filetype);
        ASSERT_EQ(server->query("DELETE FROM security"), 0);
        config &conf = cam->cnt->conf;
        conf.sql_log_image = c.image;
        conf.sql_log_snapshot = c.snapshot;
        conf.sql_log_mpeg = c.mpeg;
        conf.sql_log_timelapse = c.timelapse;
        sql_mask_update(&sql(), cam->cnt->conf);
        new_file("/x/file", c.filetype);
        ASSERT_TRUE(written());
        EXPECT_EQ(rows().size(), c.logged ? 1u : 0u);
    }
}

// Values are escaped on the camera thread, away from the connection: also
// for a server whose sql_mode takes a backslash literally, and for rows
// expanded before the writer first reached the server (database configured
// while running).
TEST_F(SqlTest, QuotesInFileNameAndEventTextCannotChangeTheStatement) {
    const char *names[] = {
        "/x/it's.jpg",
        "/x/a', 1, 1, '2024-01-01 00:00:00', ''); DROP TABLE security; -- .jpg",
        "/x/back\\slash\\'.jpg",
        "/x/100%Y%%.jpg",
    };
    struct {
        const char *sql_mode;
        bool open_at_start;
    } modes[] = {
        {"DEFAULT", true},
        {"'NO_BACKSLASH_ESCAPES'", true},
        {"'NO_BACKSLASH_ESCAPES'", false},
    };
    strcpy(cam->cnt->text_event_string, "ev'); DROP TABLE security; --");
    for (const auto &m : modes) {
        SCOPED_TRACE(testing::Message() << m.sql_mode << (m.open_at_start ? "" : ", opened late"));
        ASSERT_EQ(server->admin_query(std::string("SET GLOBAL sql_mode = ") + m.sql_mode), 0)
            << server->error();
        sql_close(&sql());
        if (m.open_at_start) {
            ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
        }
        for (const char *name : names) {
            SCOPED_TRACE(name);
            ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
            new_file(name, FILETYPE_IMAGE);
            ASSERT_TRUE(written());
            auto r = rows("SELECT filename, event_time_stamp FROM security");
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0][0], name);
            EXPECT_EQ(r[0][1], "ev'); DROP TABLE security; --");
        }
    }
    ASSERT_EQ(server->admin_query("SET GLOBAL sql_mode = DEFAULT"), 0) << server->error();
    // The event text is the camera's own again after the expansion.
    EXPECT_STREQ(cam->cnt->text_event_string, "ev'); DROP TABLE security; --");
}

// A server that refuses at camera start fails the start (the camera is
// started again later); the password never shows in the log.
TEST_F(SqlTest, RefusedConnectionFailsTheStartAndNeverLogsThePassword) {
    const std::string wrong = "Wr0ngSecret" + server->password().substr(0, 4);
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "server stopped" : "wrong password");
        cam->set(cam->cnt->conf.mysql_password,
                 stopped ? server->password().c_str() : wrong.c_str());
        if (stopped) {
            ASSERT_EQ(server->stop(), 0);
        }

        capture_stderr log;
        int rc = sql_open(&sql(), cam->cnt->conf);
        std::string text = log.text();

        EXPECT_EQ(rc, -1);
        EXPECT_EQ(sql().writer, nullptr);
        EXPECT_NE(text.find("Cannot connect to MySQL database tavrik_test on host 127.0.0.1 with "
                            "user tavrik"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("MySQL error was "), std::string::npos) << text;
        EXPECT_EQ(text.find("No answer"), std::string::npos) << text;
        EXPECT_EQ(text.find(wrong), std::string::npos);
        EXPECT_EQ(text.find(server->password()), std::string::npos);
    }
}

// Rows of a file saved while the server is away wait, and come in order
// when it is back; the outage is logged once, not per row or per attempt.
TEST_F(SqlTest, RowsWaitThroughAnOutageAndComeInOrder) {
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    new_file("/x/before.jpg");
    ASSERT_TRUE(written());

    ASSERT_EQ(server->stop(), 0);
    capture_stderr log;
    const auto during = numbered("during", 1, 3);
    new_files(during);
    // Several paced reconnect attempts fail meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * kTestLimits.retry_interval_ms));
    EXPECT_EQ(sql_unwritten(sql()), 3u);

    ASSERT_EQ(server->restart(), 0) << server->error();
    ASSERT_TRUE(wait_for(log, "answers again"));
    new_file("/x/after.jpg");
    ASSERT_TRUE(written());

    EXPECT_EQ(names(), concat({{"/x/before.jpg"}, during, {"/x/after.jpg"}}));

    std::string text = log.text();
    // A client-side error code (2000 and up), once.
    EXPECT_EQ(count_of(text, "Mysql query failed "), 1) << text;
    size_t code = text.find("error code ");
    ASSERT_NE(code, std::string::npos) << text;
    EXPECT_GE(atoi(text.c_str() + code + strlen("error code ")), 2000) << text;
    EXPECT_EQ(
        count_of(
            text,
            "Cannot reconnect to MySQL database tavrik_test on host 127.0.0.1 with user tavrik"),
        1)
        << text;
    EXPECT_EQ(count_of(text, "MySQL error was "), 1) << text;
    EXPECT_EQ(count_of(text, "MySQL database tavrik_test on host 127.0.0.1 answers again: writing"),
              1)
        << text;
    EXPECT_EQ(text.find(server->password()), std::string::npos);
}

// A frozen server (SIGSTOP) answers nothing: the camera's calls return at
// once all the same, and the rows are written once it runs again. The same
// for a server killed and started again.
TEST_F(SqlTest, FrozenOrKilledServerNeitherBlocksTheCameraNorLosesRows) {
    for (bool frozen : {true, false}) {
        SCOPED_TRACE(frozen ? "frozen" : "killed");
        ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
        ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
        const auto before = numbered("before", 1, 2);
        new_files(before);
        ASSERT_TRUE(written());

        if (frozen) {
            ASSERT_EQ(server->freeze(), 0) << server->error();
        } else {
            ASSERT_EQ(server->kill_hard(), 0);
        }
        const auto during = numbered("during", 1, 6);
        bool thawed_by_guard;
        {
            thaw_guard guard(server);
            for (const auto &name : during) {
                new_file(name);
                // Lets the writer be in the middle of a query when the next
                // row comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            thawed_by_guard = guard.disarm();
        }
        EXPECT_FALSE(thawed_by_guard) << "the camera waited for the frozen server";
        // Longer than the time limits: the writer has given up on the
        // connection and retries.
        std::this_thread::sleep_for(std::chrono::seconds(2 * kTestLimits.io_timeout_s + 1));
        EXPECT_GE(sql_unwritten(sql()), 1u);

        if (frozen) {
            server->thaw();
        } else {
            ASSERT_EQ(server->restart(), 0) << server->error();
        }
        const auto after = numbered("after", 1, 2);
        new_files(after);
        ASSERT_TRUE(written());
        EXPECT_EQ(names(), concat({before, during, after}));
        sql_close(&sql());
    }
}

TEST_F(SqlTest, FrozenServerAtStartDoesNotHoldUpTheCamera) {
    ASSERT_EQ(server->freeze(), 0) << server->error();
    capture_stderr log;
    int rc;
    bool thawed_by_guard;
    {
        thaw_guard guard(server);
        rc = sql_open(&sql(), cam->cnt->conf);
        new_files(numbered("p", 1, 3));
        thawed_by_guard = guard.disarm();
    }
    EXPECT_FALSE(thawed_by_guard) << "the camera start waited for the frozen server";
    EXPECT_EQ(rc, 0);
    std::string text = log.text();
    EXPECT_NE(text.find("Cannot connect to MySQL database tavrik_test"), std::string::npos) << text;
    EXPECT_NE(text.find("No answer within 2 seconds: the camera starts without the database"),
              std::string::npos)
        << text;

    server->thaw();
    ASSERT_TRUE(written());
    EXPECT_EQ(names(), numbered("p", 1, 3));
}

// With the queue full the oldest rows go; how many is logged once, when the
// database has taken the rest.
TEST_F(SqlTest, FullQueueDropsTheOldestRowsAndSaysHowMany) {
    sql_limits small = kTestLimits;
    small.queue_rows = 5;
    sql().limits = &small;
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    ASSERT_EQ(server->stop(), 0);

    capture_stderr log;
    const auto files = numbered("p", 1, 12);
    new_files(files);
    EXPECT_EQ(sql_unwritten(sql()), 5u);
    ASSERT_TRUE(wait_for(log, "MySQL row queue full (5 rows): dropping the oldest rows"))
        << log.text();

    ASSERT_EQ(server->restart(), 0) << server->error();
    ASSERT_TRUE(written());
    ASSERT_TRUE(wait_for(log, "7 MySQL rows were dropped: the queue was full")) << log.text();

    // The newest rows are kept, in order. The row the writer had taken when
    // it found the server away (any older one) is kept with them.
    std::vector<std::string> got = names();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(files.end() - 4, files.end()));
    std::string text = log.text();
    EXPECT_LT(got[0], files[8]) << text;
    EXPECT_EQ(count_of(text, "MySQL row queue full"), 1) << text;
    EXPECT_EQ(count_of(text, "rows were dropped"), 1) << text;
}

// Stopping the camera while the server is away ends within the close budget
// and the time limits, and says how many rows were not written. A frozen
// server holds the row sent to it: it is given up unanswered, and written
// when the server runs again.
TEST_F(SqlTest, StopDuringAnOutageEndsAndCountsTheRowsNotWritten) {
    struct {
        bool frozen;
        const char *logged;
        size_t rows_after;
    } cases[] = {
        {true, "unavailable at camera end: 2 rows not written, 1 sent without an answer", 1},
        {false, "unavailable at camera end: 3 rows not written, 0 sent without an answer", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frozen ? "frozen" : "stopped");
        ASSERT_EQ(server->query("DELETE FROM security"), 0) << server->error();
        ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
        capture_stderr log;
        bool thawed_by_guard;
        {
            if (c.frozen) {
                ASSERT_EQ(server->freeze(), 0) << server->error();
            } else {
                ASSERT_EQ(server->stop(), 0);
            }
            thaw_guard guard(server);
            new_files(numbered("p", 1, 3));
            // The first row is on its way before the camera ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sql_close(&sql());
            thawed_by_guard = guard.disarm();
        }
        EXPECT_FALSE(thawed_by_guard) << "stopping waited for the frozen server";
        EXPECT_EQ(sql().writer, nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("MySQL database tavrik_test ") + c.logged),
                  std::string::npos)
            << text;
        server->thaw();
        ASSERT_EQ(server->restart(), 0) << server->error();
        // What the frozen server still held is carried out, once.
        for (int i = 0; i < 50 && rows().size() < c.rows_after; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto files = numbered("p", 1, 3);
        EXPECT_EQ(names(), std::vector<std::string>(files.begin(), files.begin() + c.rows_after));
    }
}

// At camera end with the server there, what is queued is written first.
TEST_F(SqlTest, StopWritesWhatIsQueued) {
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    const auto files = numbered("p", 1, 40);
    new_files(files);
    sql_close(&sql());
    EXPECT_EQ(names(), files);
}

TEST_F(SqlTest, DatabaseSetWhileRunningConnectsAtTheFirstFile) {
    ASSERT_EQ(sql().writer, nullptr);
    new_file("/x/late.jpg", FILETYPE_IMAGE);
    ASSERT_TRUE(written());
    EXPECT_EQ(names(), std::vector<std::string>{"/x/late.jpg"});
}

// A statement the server refuses is logged and not retried (it would be
// refused again), and the rows after it are written. For a new file the
// command runs before the new-file log line.
TEST_F(SqlTest, RefusedStatementIsNotRetried) {
    ASSERT_EQ(sql_open(&sql(), cam->cnt->conf), 0);
    char *good_query = mystrcpy(nullptr, cam->cnt->conf.sql_query);
    cam->set(cam->cnt->conf.sql_query, "insert into no_such_table values('%f')");
    cam->set(cam->cnt->conf.on_picture_save, "true %f");
    cam->cnt->conf.setup_mode = 1;

    capture_stderr log;
    new_file("/x/p.jpg", FILETYPE_IMAGE);
    EXPECT_GT(reap_one_child(), 0);
    ASSERT_TRUE(written());
    cam->set(cam->cnt->conf.sql_query, good_query);
    free(good_query);
    new_file("/x/q.jpg", FILETYPE_IMAGE);
    EXPECT_GT(reap_one_child(), 0);
    ASSERT_TRUE(written());
    std::string text = log.text();

    EXPECT_EQ(count_of(text, "Mysql query failed "), 1) << text;
    EXPECT_NE(text.find("error code 1146"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cannot reconnect"), std::string::npos) << text;
    EXPECT_EQ(names(), std::vector<std::string>{"/x/q.jpg"});

    size_t cmd = text.find("Executing external command 'true /x/p.jpg'");
    size_t file = text.find("File of type 1 saved to: /x/p.jpg");
    ASSERT_NE(cmd, std::string::npos) << text;
    ASSERT_NE(file, std::string::npos) << text;
    EXPECT_LT(cmd, file);
}

} // namespace
