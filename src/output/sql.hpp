#pragma once
// The camera's MySQL connection and the row written for every new file.

#include <ctime>

#include "base/util.hpp"
#include "conf/config.hpp"

struct st_mysql;

// One camera's database logging.
struct sql_state {
    int sql_mask;       // FILETYPE_* codes to log
    st_mysql *database; // the connection, NULL when none is open
};

// Opens the camera's connection when mysql_db is set (the camera thread does
// this at start). Returns 0, also when no database is configured, or -1 after
// logging why the connection failed. The password is never logged.
int sql_open(sql_state *sql, const config &conf);
// Closes the camera's connection, if any.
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

// Writes the row for the new file values.filename of type values.filetype
// when its type is in sql_mask, reconnecting once after a client-side
// failure.
void sql_log_file(sql_state *sql, const config &conf, const conversion_values &values,
                  const struct tm *tm);
