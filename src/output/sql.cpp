// MySQL logging: the per-camera connection, the query expansion with
// escaped values, and the one reconnect after a client-side failure.

#include "output/sql.hpp"

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <mysql.h>

#include "base/log.hpp"
#include "base/util.hpp"

namespace {

const char *text_or_empty(const char *s) {
    return s ? s : "";
}

// mysql_library_init is not thread-safe and camera threads connect in
// parallel, so the first connection initialises it once for the process.
void sql_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Connects handle with the camera's options. Options are read once each,
// as the control server may replace them meanwhile.
bool sql_connect(MYSQL *handle, const config *conf) {
    const char *host = conf->mysql_host;
    const char *user = conf->mysql_user;
    const char *password = conf->mysql_password;
    const char *db = conf->mysql_db;
    if (!mysql_real_connect(handle, host, user, password, db, 0, nullptr, 0)) return false;
    my_bool reconnect = 1;
    mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
    return true;
}

// Escapes a value for the connection and doubles its percent signs (the
// expanded query still passes through strftime). The result must fit in
// outsize bytes: the value is shortened before escaping rather than the
// escaped text cut, so an escape sequence is never split.
void sql_escape_value(MYSQL *handle, const char *src, char *out, size_t outsize) {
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
        unsigned long len =
            handle
                ? mysql_real_escape_string(handle, escaped.data(), doubled.data(), doubled.size())
                : mysql_escape_string(escaped.data(), doubled.data(), doubled.size());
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

void free_result(MYSQL *handle) {
    MYSQL_RES *res = mysql_store_result(handle);
    if (res) mysql_free_result(res);
}

} // namespace

int sql_open(sql_state *sql, const config &conf) {
    const char *db = conf.mysql_db;
    if (!db) return 0;
    sql_library_init();
    sql_close(sql);

    MYSQL *handle = mysql_init(nullptr);
    if (!handle) {
        tavrik_log(LOG_ERR, 0, "Cannot allocate a MySQL connection");
        return -1;
    }
    if (!sql_connect(handle, &conf)) {
        tavrik_log(LOG_ERR, 0, "Cannot connect to MySQL database %s on host %s with user %s", db,
                   text_or_empty(conf.mysql_host), text_or_empty(conf.mysql_user));
        tavrik_log(LOG_ERR, 0, "MySQL error was %s", mysql_error(handle));
        mysql_close(handle);
        return -1;
    }
    sql->database = handle;
    return 0;
}

void sql_close(sql_state *sql) {
    if (sql->database) {
        mysql_close(sql->database);
        sql->database = nullptr;
    }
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
    // The values that come from outside the template go in escaped.
    conversion_values escaped = values;
    char escaped_name[PATH_MAX_TAVRIK];
    if (values.filename) {
        sql_escape_value(sql.database, values.filename, escaped_name, sizeof(escaped_name));
        escaped.filename = escaped_name;
    }
    char escaped_event[PATH_MAX_TAVRIK];
    if (values.event_text && values.event_text[0]) {
        sql_escape_value(sql.database, values.event_text, escaped_event, sizeof(escaped_event));
        escaped.event_text = escaped_event;
    }
    mystrftime(escaped, query, max, conf.sql_query, tm);
}

void sql_log_file(sql_state *sql, const config &conf, const conversion_values &values,
                  const struct tm *tm) {
    const char *db = conf.mysql_db;
    if (!db && !conf.pgsql_db) return;
    if (!(sql->sql_mask & values.filetype)) return;
    // Only MySQL is served.
    if (!db) return;

    sql_library_init();
    // Escaping needs a handle; one set up without a connection (the database
    // was configured while running) fails its query as a lost connection
    // and takes the reconnect path below.
    if (!sql->database) {
        sql->database = mysql_init(nullptr);
        if (!sql->database) {
            tavrik_log(LOG_ERR, 0, "Cannot allocate a MySQL connection");
            return;
        }
    }

    char query[4096];
    sql_expand_query(*sql, conf, values, tm, query, sizeof(query));

    if (mysql_query(sql->database, query) == 0) {
        free_result(sql->database);
        return;
    }

    const unsigned int error_code = mysql_errno(sql->database);
    tavrik_log(LOG_ERR, 1, "Mysql query failed %s error code %u", mysql_error(sql->database),
               error_code);
    if (error_code < 2000) return;

    // Client-side error (such as a lost server): one fresh connection, one
    // more try. The failed handle is released, not leaked.
    mysql_close(sql->database);
    sql->database = mysql_init(nullptr);
    if (!sql->database) {
        tavrik_log(LOG_ERR, 0, "Cannot allocate a MySQL connection");
        return;
    }
    if (!sql_connect(sql->database, &conf)) {
        tavrik_log(LOG_ERR, 0, "Cannot reconnect to MySQL database %s on host %s with user %s", db,
                   text_or_empty(conf.mysql_host), text_or_empty(conf.mysql_user));
        tavrik_log(LOG_ERR, 0, "MySQL error was %s", mysql_error(sql->database));
        return;
    }
    if (mysql_query(sql->database, query) == 0) free_result(sql->database);
}
