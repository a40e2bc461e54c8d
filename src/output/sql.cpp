// MySQL logging: the query expansion with escaped values on the camera
// thread, and per camera a writer thread that owns the connection and sends
// the queued rows. The camera thread never waits for the server; the writer
// waits within time limits, and keeps the rows it could not write yet.

#include "output/sql.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "base/log.hpp"
#include "base/util.hpp"

// A few seconds for each step, so that a stopped or frozen server is noticed
// quickly and a camera stopping during an outage ends quickly. The queue
// holds several minutes of pictures at common rates.
const sql_limits sql_default_limits = {
    5,       // connect_timeout_s
    5,       // io_timeout_s
    3000,    // retry_interval_ms
    3000,    // close_budget_ms
    5000,    // queue_rows
    8 << 20, // queue_bytes
};

namespace {

using steady = std::chrono::steady_clock;

const char *text_or_empty(const char *s) {
    return s ? s : "";
}

// mysql_library_init is not thread-safe and camera threads connect in
// parallel, so the first connection initialises it once for the process.
void sql_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// An option string that remembers whether it was set.
struct param {
    bool set = false;
    std::string value;
    const char *c_str() const { return set ? value.c_str() : nullptr; }
    bool same(const char *s) const { return s ? set && value == s : !set; }
    void assign(const char *s) {
        set = s != nullptr;
        value = s ? s : "";
    }
};

// What a connection is made with, copied from the options on the camera
// thread: the writer never reads the options, which the control server may
// change meanwhile.
struct sql_params {
    param host, user, password, db;
    bool same(const config &conf) const {
        return host.same(conf.mysql_host) && user.same(conf.mysql_user) &&
               password.same(conf.mysql_password) && db.same(conf.mysql_db);
    }
    void assign(const config &conf) {
        host.assign(conf.mysql_host);
        user.assign(conf.mysql_user);
        password.assign(conf.mysql_password);
        db.assign(conf.mysql_db);
    }
};

// A statement waiting to be sent, and the escaping its values got: the
// server's sql_mode decides whether a backslash escapes.
struct queued_row {
    std::string text;
    bool no_backslash_escapes = false;
};

const sql_limits &limits_of(const sql_state &sql) {
    return sql.limits ? *sql.limits : sql_default_limits;
}

bool no_backslash_escapes(MYSQL *handle) {
    unsigned int status = 0;
    mariadb_get_infov(handle, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

// A host that vanished (crash, cut cable) sends nothing, not even a reset:
// keepalive probes notice it within half a minute. A frozen server's kernel
// still answers them, so its connection stays up. Fails harmlessly on a
// local socket.
void keep_alive(int fd) {
    const int on = 1, idle_s = 10, interval_s = 5, probes = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

// A new handle connected with the time limits, or NULL with the server's
// (or library's) error code and text.
MYSQL *sql_connect(const sql_params &p, const sql_limits &lim, unsigned int *code,
                   std::string *error) {
    MYSQL *handle = mysql_init(nullptr);
    if (!handle) {
        *code = 0;
        *error = "cannot allocate a connection";
        return nullptr;
    }
    unsigned int connect_timeout = static_cast<unsigned int>(lim.connect_timeout_s);
    unsigned int io_timeout = static_cast<unsigned int>(lim.io_timeout_s);
    // Rows are sent without blocking (see query_awaiting_answer);
    // connecting blocks, within its time limit.
    mysql_options(handle, MYSQL_OPT_NONBLOCK, 0);
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    if (!mysql_real_connect(handle, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                            p.db.c_str(), 0, nullptr, 0)) {
        *code = mysql_errno(handle);
        *error = mysql_error(handle);
        mysql_close(handle);
        return nullptr;
    }
    my_bool reconnect = 1;
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    keep_alive(mysql_get_socket(handle));
    return handle;
}

void free_result(MYSQL *handle) {
    MYSQL_RES *res = mysql_store_result(handle);
    if (res) mysql_free_result(res);
}

} // namespace

// One camera's row writer: a thread, its connection, and the queue between
// the camera thread and it.
struct sql_writer {
    // Set before the thread starts.
    sql_limits limits{};
    int threadnr = 0;
    bool start_unanswered = false; // the server did not answer at camera start (logged)

    // The camera thread's own: a handle that never connects, for escaping
    // with the character set the connection uses (the library's default,
    // as for the connection), and the options the parameters came from.
    MYSQL *escape_handle = nullptr;
    sql_params camera_params;
    // The escaping the last connection asked for, published by the writer.
    std::atomic<bool> no_backslash_escapes{false};

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock.
    std::deque<queued_row> queue; // oldest first
    size_t queue_bytes = 0;
    bool in_flight = false;    // the writer holds a row taken from the queue
    unsigned long dropped = 0; // rows dropped for the bound, not yet counted by the writer
    bool stop = false;
    steady::time_point stop_deadline;
    sql_params params; // for the next connection
    // stop, readable without the lock by a writer waiting for an answer;
    // stop_deadline is set before it.
    std::atomic<bool> stopping{false};

    // The writer thread's own once it runs.
    MYSQL *database = nullptr;
    pthread_t thread{};
};

namespace {

// What the writer thread keeps from one row to the next.
struct writer_run {
    sql_params params;
    bool ever_connected = false;
    bool outage = false; // the server went away; rows wait for it
    bool outage_logged = false;
    steady::time_point next_attempt{};
    unsigned long dropped = 0; // dropped in this overflow, not yet reported
    bool drop_announced = false;
    queued_row row;
    bool have_row = false;
    unsigned long unanswered = 0; // sent, never answered, given up at camera end
};

enum row_result {
    ROW_WRITTEN,
    ROW_RETRY,      // the server is away: the row waits for it
    ROW_REFUSED,    // the server refused the statement: not retried
    ROW_UNANSWERED, // sent, given up unanswered at camera end
};

size_t unwritten_locked(const sql_writer *w) {
    return w->queue.size() + (w->in_flight ? 1 : 0);
}

// Takes the oldest queued row, and the count of rows dropped meanwhile.
// Called with the lock held.
void take_locked(sql_writer *w, writer_run *run) {
    run->dropped += w->dropped;
    w->dropped = 0;
    if (!run->have_row && !w->queue.empty()) {
        run->row = std::move(w->queue.front());
        w->queue.pop_front();
        w->queue_bytes -= run->row.text.size();
        run->have_row = true;
        w->in_flight = true;
    }
}

void row_done(sql_writer *w, writer_run *run) {
    run->have_row = false;
    std::lock_guard<std::mutex> guard(w->lock);
    w->in_flight = false;
}

void close_database(sql_writer *w) {
    if (w->database) {
        mysql_close(w->database);
        w->database = nullptr;
    }
}

void log_outage(sql_writer *w, writer_run *run) {
    if (run->outage_logged) return;
    run->outage_logged = true;
    tavrik_log(LOG_INFO, 0, "Keeping the rows (at most %zu) until MySQL database %s answers",
               w->limits.queue_rows, text_or_empty(run->params.db.c_str()));
}

void log_answering(sql_writer *w, writer_run *run) {
    if (run->outage) {
        size_t waiting;
        {
            std::lock_guard<std::mutex> guard(w->lock);
            waiting = unwritten_locked(w);
        }
        tavrik_log(LOG_INFO, 0, "MySQL database %s on host %s answers again: writing %zu rows",
                   text_or_empty(run->params.db.c_str()), text_or_empty(run->params.host.c_str()),
                   waiting);
    }
    run->outage = false;
    run->outage_logged = false;
}

bool writer_connect(sql_writer *w, writer_run *run) {
    unsigned int code = 0;
    std::string error;
    MYSQL *handle = sql_connect(run->params, w->limits, &code, &error);
    const sql_params &p = run->params;
    if (!handle) {
        run->outage = true;
        run->next_attempt = steady::now() + std::chrono::milliseconds(w->limits.retry_interval_ms);
        if (!run->outage_logged) {
            tavrik_log(LOG_ERR, 0, "Cannot %s to MySQL database %s on host %s with user %s",
                       run->ever_connected ? "reconnect" : "connect", text_or_empty(p.db.c_str()),
                       text_or_empty(p.host.c_str()), text_or_empty(p.user.c_str()));
            tavrik_log(LOG_ERR, 0, "MySQL error was %s", error.c_str());
        }
        log_outage(w, run);
        return false;
    }
    w->database = handle;
    w->no_backslash_escapes.store(no_backslash_escapes(handle));
    log_answering(w, run);
    run->ever_connected = true;
    return true;
}

// Puts the session in the escaping the row was expanded for: the server's
// sql_mode may have changed while the row waited.
bool match_escaping(sql_writer *w, bool no_backslash) {
    const char *set =
        no_backslash ? "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')"
                     : "SET SESSION sql_mode = REPLACE(REPLACE(REPLACE(@@SESSION.sql_mode, "
                       "'NO_BACKSLASH_ESCAPES,', ''), ',NO_BACKSLASH_ESCAPES', ''), "
                       "'NO_BACKSLASH_ESCAPES', '')";
    if (mysql_query(w->database, set) != 0) return false;
    free_result(w->database);
    return true;
}

// A failure that says the server is away (a client-side error such as a lost
// connection, or the server shutting down or dropping us), not that it
// refused the statement.
bool server_away(unsigned int code) {
    return code >= CR_MIN_ERROR || code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED;
}

void report_dropped(sql_writer *w, writer_run *run, bool final) {
    if (!run->dropped) return;
    if (!run->drop_announced) {
        run->drop_announced = true;
        tavrik_log(LOG_ERR, 0,
                   "MySQL row queue full (%zu rows): dropping the oldest rows until the database "
                   "takes them again",
                   w->limits.queue_rows);
    }
    if (final) {
        tavrik_log(LOG_ERR, 0, "%lu MySQL rows were dropped: the queue was full", run->dropped);
        run->dropped = 0;
        run->drop_announced = false;
    }
}

// Sends text and waits for the server's answer. A server that does not
// answer within the time limit is logged as unavailable, but the answer is
// still awaited on the same connection: a frozen server carries the
// statement out once it runs again, so sending it anew would write the row
// twice. The wait ends with an answer, with a broken connection (keepalive
// notices a vanished host), or at camera end with the close deadline.
// Returns 0 for an answer (*ret: the result of mysql_real_query), -1 when
// given up.
int query_awaiting_answer(sql_writer *w, writer_run *run, const std::string &text, int *ret) {
    const steady::time_point sent = steady::now();
    int status = mysql_real_query_start(ret, w->database, text.c_str(), text.size());
    while (status) {
        pollfd p{mysql_get_socket(w->database), 0, 0};
        if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
        // Short slices, to notice the camera's end.
        int n = poll(&p, 1, 100);
        if (n > 0) {
            int ready = 0;
            // A hung-up or broken socket: the library reads the error.
            const short broken = POLLHUP | POLLERR | POLLNVAL;
            if (p.revents & (POLLIN | broken)) ready |= MYSQL_WAIT_READ;
            if (p.revents & (POLLOUT | broken)) ready |= MYSQL_WAIT_WRITE;
            if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
            status = mysql_real_query_cont(ret, w->database, ready & status);
            continue;
        }
        const steady::time_point now = steady::now();
        if (w->stopping.load(std::memory_order_acquire) && now >= w->stop_deadline) return -1;
        if (!run->drop_announced) {
            {
                std::lock_guard<std::mutex> guard(w->lock);
                run->dropped += w->dropped;
                w->dropped = 0;
            }
            report_dropped(w, run, false);
        }
        if (!run->outage && now - sent >= std::chrono::seconds(w->limits.io_timeout_s)) {
            run->outage = true;
            tavrik_log(LOG_ERR, 0, "MySQL database %s on host %s has not answered for %d seconds",
                       text_or_empty(run->params.db.c_str()),
                       text_or_empty(run->params.host.c_str()), w->limits.io_timeout_s);
            log_outage(w, run);
        }
    }
    return 0;
}

row_result writer_send(sql_writer *w, writer_run *run) {
    // The session's escaping as its last answer told it.
    bool sent = true;
    if (run->row.no_backslash_escapes != no_backslash_escapes(w->database))
        sent = match_escaping(w, run->row.no_backslash_escapes);
    int ret = 1;
    if (sent && query_awaiting_answer(w, run, run->row.text, &ret) < 0) {
        // The connection is in the middle of the statement: it goes too.
        close_database(w);
        return ROW_UNANSWERED;
    }
    if (sent && ret == 0) {
        free_result(w->database);
        log_answering(w, run);
        return ROW_WRITTEN;
    }
    const unsigned int code = mysql_errno(w->database);
    const bool away = server_away(code);
    // Once per outage, and for every statement the server refuses.
    if (!away || !run->outage)
        tavrik_log(LOG_ERR, 1, "Mysql query failed %s error code %u", mysql_error(w->database),
                   code);
    if (!away) {
        // It answered: refused statements are not retried, they would be
        // refused again.
        log_answering(w, run);
        return ROW_REFUSED;
    }
    close_database(w);
    run->outage = true;
    // The first reconnect at once (an idle connection the server closed
    // comes back at once), then paced.
    run->next_attempt = steady::now();
    return ROW_RETRY;
}

// After sending a row: the next one, the same again, or nothing.
void row_sent(sql_writer *w, writer_run *run, row_result r) {
    if (r == ROW_RETRY) return;
    if (r == ROW_UNANSWERED) run->unanswered++;
    row_done(w, run);
}

// At camera end: what is queued gets the close budget (each step bounded by
// the time limits, an unanswered row awaited up to the deadline), one
// connection attempt if there is no connection; the rest is lost and counted.
void writer_drain(sql_writer *w, writer_run *run) {
    bool tried_connect = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(w->lock);
            take_locked(w, run);
            if (!w->database) run->params = w->params;
        }
        if (!run->have_row || steady::now() >= w->stop_deadline) break;
        if (!w->database) {
            if (tried_connect) break;
            tried_connect = true;
            if (!writer_connect(w, run)) break;
        }
        row_sent(w, run, writer_send(w, run));
    }
    size_t lost;
    {
        std::lock_guard<std::mutex> guard(w->lock);
        run->dropped += w->dropped;
        w->dropped = 0;
        lost = w->queue.size() + (run->have_row ? 1 : 0);
        w->queue.clear();
        w->queue_bytes = 0;
        w->in_flight = false;
    }
    report_dropped(w, run, true);
    if (lost || run->unanswered)
        tavrik_log(LOG_ERR, 0,
                   "MySQL database %s unavailable at camera end: %zu rows not written, %lu sent "
                   "without an answer (the server may still write those)",
                   text_or_empty(run->params.db.c_str()), lost, run->unanswered);
    close_database(w);
}

void *writer_main(void *arg) {
    auto *w = static_cast<sql_writer *>(arg);
    mysql_thread_init();
    tavrik_set_threadnr(w->threadnr);

    writer_run run;
    run.ever_connected = w->database != nullptr;
    if (w->start_unanswered) {
        // Already logged; the next attempt comes paced.
        run.outage = run.outage_logged = true;
        run.next_attempt = steady::now() + std::chrono::milliseconds(w->limits.retry_interval_ms);
    }
    {
        std::lock_guard<std::mutex> guard(w->lock);
        run.params = w->params;
    }

    for (;;) {
        bool ready = false, final_drop_report = false;
        {
            std::unique_lock<std::mutex> guard(w->lock);
            for (;;) {
                take_locked(w, &run);
                ready = run.have_row && (w->database || steady::now() >= run.next_attempt);
                final_drop_report = !run.have_row && run.dropped;
                if (w->stop || ready || final_drop_report || (run.dropped && !run.drop_announced))
                    break;
                if (run.have_row)
                    w->wake.wait_until(guard, run.next_attempt);
                else
                    w->wake.wait(guard);
            }
            if (w->stop) break;
            if (!w->database) run.params = w->params;
        }
        report_dropped(w, &run, final_drop_report);
        if (!ready) continue;
        if (!w->database && !writer_connect(w, &run)) continue;
        row_sent(w, &run, writer_send(w, &run));
    }

    writer_drain(w, &run);
    mysql_thread_end();
    return nullptr;
}

// The signals the writer leaves to the other threads: all but those a fault
// raises in the thread itself.
sigset_t writer_blocked_signals() {
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&set, s);
    return set;
}

// Starts the writer of sql with database (connected, or NULL to connect in
// the background). not_answered: the server did not answer at camera start,
// which has been logged. Returns false, logged, when it cannot start.
bool writer_start(sql_state *sql, const sql_params &params, MYSQL *database, bool not_answered) {
    auto owned = std::make_unique<sql_writer>();
    sql_writer *w = owned.get();
    w->limits = limits_of(*sql);
    w->threadnr = tavrik_get_threadnr();
    w->escape_handle = mysql_init(nullptr);
    w->camera_params = params;
    w->params = params;
    w->database = database;
    if (database) w->no_backslash_escapes.store(no_backslash_escapes(database));
    w->start_unanswered = not_answered;

    int rc = ENOMEM;
    if (w->escape_handle) {
        // The process's signals are for the threads that act on them.
        sigset_t blocked = writer_blocked_signals(), old;
        pthread_sigmask(SIG_BLOCK, &blocked, &old);
        rc = pthread_create(&w->thread, nullptr, writer_main, w);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (rc != 0) {
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Cannot start the MySQL row writer");
        if (w->escape_handle) mysql_close(w->escape_handle);
        w->database = nullptr; // the caller's to close
        return false;
    }
    sql->writer = owned.release();
    return true;
}

// Escapes src for the server's sql_mode: with backslashes, or (when the
// server takes a backslash literally) by doubling the quotes. Returns the
// length written to out, which holds 2 * len + 1 bytes.
unsigned long escape(const sql_writer *w, bool no_backslash, char *out, const char *src,
                     size_t len) {
    if (no_backslash) {
        size_t n = 0;
        for (size_t i = 0; i < len; i++) {
            if (src[i] == '\'') out[n++] = '\'';
            out[n++] = src[i];
        }
        out[n] = '\0';
        return n;
    }
    if (w && w->escape_handle) return mysql_real_escape_string(w->escape_handle, out, src, len);
    return mysql_escape_string(out, src, len);
}

// Escapes a value and doubles its percent signs (the expanded query still
// passes through strftime). The result must fit in outsize bytes: the value
// is shortened before escaping rather than the escaped text cut, so an
// escape sequence is never split.
void sql_escape_value(const sql_writer *w, bool no_backslash, const char *src, char *out,
                      size_t outsize) {
    size_t n = strlen(src);
    std::string doubled;
    std::vector<char> escaped;
    for (;;) {
        doubled.clear();
        for (size_t i = 0; i < n; i++) {
            doubled += src[i];
            if (src[i] == '%') doubled += '%';
        }
        escaped.resize(doubled.size() * 2 + 1);
        unsigned long len = escape(w, no_backslash, escaped.data(), doubled.data(), doubled.size());
        if (len == static_cast<unsigned long>(-1)) {
            out[0] = '\0';
            return;
        }
        if (len < outsize) {
            memcpy(out, escaped.data(), len + 1);
            return;
        }
        // Each source byte yields at most two.
        size_t cut = (len - (outsize - 1) + 1) / 2;
        n = n > cut ? n - cut : 0;
    }
}

void expand_query(const sql_writer *w, bool no_backslash, const char *tmpl,
                  const conversion_values &values, const struct tm *tm, char *query,
                  unsigned long max) {
    // The values that come from outside the template go in escaped.
    conversion_values escaped = values;
    char escaped_name[PATH_MAX_TAVRIK];
    if (values.filename) {
        sql_escape_value(w, no_backslash, values.filename, escaped_name, sizeof(escaped_name));
        escaped.filename = escaped_name;
    }
    char escaped_event[PATH_MAX_TAVRIK];
    if (values.event_text && values.event_text[0]) {
        sql_escape_value(w, no_backslash, values.event_text, escaped_event, sizeof(escaped_event));
        escaped.event_text = escaped_event;
    }
    mystrftime(escaped, query, max, tmpl, tm);
}

} // namespace

int sql_open(sql_state *sql, const config &conf) {
    const char *db = conf.mysql_db;
    if (!db) return 0;
    sql_library_init();
    sql_close(sql);

    // Bounded by the connect time limit; a cancellation in the middle would
    // leak the handle.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

    sql_params params;
    params.assign(conf);
    const sql_limits &lim = limits_of(*sql);
    unsigned int code = 0;
    std::string error;
    const steady::time_point start = steady::now();
    MYSQL *handle = sql_connect(params, lim, &code, &error);
    const double waited = std::chrono::duration<double>(steady::now() - start).count();

    int rc = 0;
    bool not_answered = false;
    if (!handle) {
        tavrik_log(LOG_ERR, 0, "Cannot connect to MySQL database %s on host %s with user %s", db,
                   text_or_empty(conf.mysql_host), text_or_empty(conf.mysql_user));
        tavrik_log(LOG_ERR, 0, "MySQL error was %s", error.c_str());
        // A server that refuses (nothing listening, wrong password, unknown
        // database) fails the camera's start, which is retried. One that does
        // not answer in time (frozen, or the host unreachable) must not keep
        // the camera from recording: its rows wait for it.
        not_answered = code >= CR_MIN_ERROR && waited >= 0.9 * lim.connect_timeout_s;
        if (not_answered)
            tavrik_log(LOG_ERR, 0,
                       "No answer within %d seconds: the camera starts without the database "
                       "and keeps its rows (at most %zu) until it answers",
                       lim.connect_timeout_s, lim.queue_rows);
        else
            rc = -1;
    }
    if (rc == 0 && !writer_start(sql, params, handle, not_answered)) {
        if (handle) mysql_close(handle);
        rc = -1;
    }
    pthread_setcancelstate(cancel_state, nullptr);
    return rc;
}

void sql_close(sql_state *sql) {
    if (!sql->writer) return;
    std::unique_ptr<sql_writer> owned(sql->writer);
    sql_writer *w = owned.get();
    // Bounded by the close budget and the time limits; the writer must be
    // joined before its record goes.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    {
        std::lock_guard<std::mutex> guard(w->lock);
        w->stop = true;
        w->stop_deadline = steady::now() + std::chrono::milliseconds(w->limits.close_budget_ms);
        w->stopping.store(true, std::memory_order_release);
    }
    w->wake.notify_all();
    pthread_join(w->thread, nullptr);
    close_database(w);
    if (w->escape_handle) mysql_close(w->escape_handle);
    owned.reset();
    sql->writer = nullptr;
    pthread_setcancelstate(cancel_state, nullptr);
}

int sql_mask_compute(const config *conf) {
    return 5 * !!conf->sql_log_image + 2 * !!conf->sql_log_snapshot + 24 * !!conf->sql_log_mpeg +
           32 * !!conf->sql_log_timelapse;
}

void sql_mask_update(sql_state *sql, const config &conf) {
    sql->sql_mask = sql_mask_compute(&conf);
}

void sql_expand_query(const sql_state &sql, const config &conf, const conversion_values &values,
                      const struct tm *tm, char *query, unsigned long max) {
    const sql_writer *w = sql.writer;
    expand_query(w, w && w->no_backslash_escapes.load(), conf.sql_query, values, tm, query, max);
}

namespace {

// Queues the statement of template tmpl for values; the writer sends it.
void queue_statement(sql_state *sql, const config &conf, const char *tmpl,
                     const conversion_values &values, const struct tm *tm) {
    if (!sql->writer) {
        // The database was configured while the camera runs: the writer
        // connects in the background.
        sql_library_init();
        sql_params params;
        params.assign(conf);
        if (!writer_start(sql, params, nullptr, false)) return;
    }
    sql_writer *w = sql->writer;
    // Changed connection options apply from the next connection, as they
    // would have for a reconnect.
    if (!w->camera_params.same(conf)) {
        w->camera_params.assign(conf);
        std::lock_guard<std::mutex> guard(w->lock);
        w->params = w->camera_params;
    }

    queued_row row;
    row.no_backslash_escapes = w->no_backslash_escapes.load();
    char query[4096];
    expand_query(w, row.no_backslash_escapes, tmpl, values, tm, query, sizeof(query));
    row.text = query;

    {
        std::lock_guard<std::mutex> guard(w->lock);
        // Full: the oldest waiting rows make room; the newest are the ones
        // an operator looks for after an outage.
        const size_t len = row.text.size();
        while (!w->queue.empty() && (unwritten_locked(w) >= w->limits.queue_rows ||
                                     w->queue_bytes + len > w->limits.queue_bytes)) {
            w->queue_bytes -= w->queue.front().text.size();
            w->queue.pop_front();
            w->dropped++;
        }
        w->queue_bytes += len;
        w->queue.push_back(std::move(row));
    }
    w->wake.notify_one();
}

} // namespace

void sql_log_file(sql_state *sql, const config &conf, const conversion_values &values,
                  const struct tm *tm) {
    const char *db = conf.mysql_db;
    if (!db && !conf.pgsql_db) return;
    if (!(sql->sql_mask & values.filetype)) return;
    // Only MySQL is served.
    if (!db) return;
    queue_statement(sql, conf, conf.sql_query, values, tm);
}

void sql_log_removed(sql_state *sql, const config &conf, const conversion_values &values,
                     const struct tm *tm) {
    if (!conf.mysql_db || !conf.retention_sql_query || !values.filename) return;
    queue_statement(sql, conf, conf.retention_sql_query, values, tm);
}

size_t sql_unwritten(const sql_state &sql) {
    sql_writer *w = sql.writer;
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(w->lock);
    return unwritten_locked(w);
}
