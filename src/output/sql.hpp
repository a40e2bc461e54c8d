#pragma once
// The camera's MySQL logging: the row written for every new file. Rows go
// through a small writer thread per camera, so a slow, frozen or stopped
// database never holds up capture; rows it could not write yet stay queued,
// in order, until the database answers again.

#include <cstddef>
#include <ctime>

#include "base/util.hpp"
#include "conf/config.hpp"

struct sql_writer;

// Time limits of the connection and bounds of the queue of rows waiting to be
// written.
struct sql_limits {
    int connect_timeout_s; // connecting, up to the server's greeting
    int io_timeout_s;      // each read and each write of a query
    int retry_interval_ms; // between reconnect attempts while the server is away
    int close_budget_ms;   // at camera end, time left to write what is queued
    size_t queue_rows;     // rows kept (the one being written included) ...
    size_t queue_bytes;    // ... and their statement text; beyond, the oldest go
};
extern const sql_limits sql_default_limits;

// One camera's database logging. Plain values, as the camera record is.
struct sql_state {
    int sql_mask;             // FILETYPE_* codes to log
    sql_writer *writer;       // the row writer and its connection, NULL when none runs
    const sql_limits *limits; // NULL: sql_default_limits
};

// Opens the camera's connection when mysql_db is set (the camera thread does
// this at start) and starts its row writer. Returns 0, also when no database
// is configured, or -1 after logging why the server refused the connection.
// A server that does not answer within the connect time limit is not a
// refusal: the writer starts without a connection and keeps the rows until
// it answers. The password is never logged.
int sql_open(sql_state *sql, const config &conf);
// Stops the writer: what is still queued gets a bounded time to be written,
// what is left after that is logged as lost. Closes the connection.
void sql_close(sql_state *sql);

// The file type codes to log: 1 and 4 for pictures, 2 for snapshots, 8 and 16
// for movies, 32 for timelapse movies, each by its sql_log_* option.
int sql_mask_compute(const config *conf);
// Stores sql_mask_compute() of the options in sql_mask.
void sql_mask_update(sql_state *sql, const config &conf);

// Expands the sql_query option for a new file into query (max bytes) with
// values (whose filename and filetype are the new file's) and tm. The file
// name and the event text are escaped for the connection, so neither can
// change the statement; the template itself is used as written.
void sql_expand_query(const sql_state &sql, const config &conf, const conversion_values &values,
                      const struct tm *tm, char *query, unsigned long max);

// Queues the row for the new file values.filename of type values.filetype
// when its type is in sql_mask; the writer sends it. Never waits for the
// database. A database configured while running gets its writer here.
void sql_log_file(sql_state *sql, const config &conf, const conversion_values &values,
                  const struct tm *tm);

// Queues the retention_sql_query statement for a removed recording
// values.filename, escaped as in sql_log_file, whatever sql_mask says.
// Nothing when retention_sql_query or mysql_db is not set.
void sql_log_removed(sql_state *sql, const config &conf, const conversion_values &values,
                     const struct tm *tm);

// Rows queued or being written, not yet in the database.
size_t sql_unwritten(const sql_state &sql);
