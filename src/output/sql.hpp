#pragma once
// The camera's MySQL connection and the row written for every new file.

struct context;
struct config;

// Opens the camera's connection when mysql_db is set (the camera thread does
// this at start). Returns 0, also when no database is configured, or -1 after
// logging why the connection failed. The password is never logged.
int sql_open(context *cnt);
// Closes the camera's connection, if any.
void sql_close(context *cnt);

// The file type codes to log: 1 and 4 for pictures, 2 for snapshots, 8 and 16
// for movies, 32 for timelapse movies, each by its sql_log_* option.
int sql_mask_compute(const config *conf);
// Stores sql_mask_compute() of the camera's options in its sql_mask.
void sql_mask_update(context *cnt);

// Expands the sql_query option for a new file into query (max bytes). The
// file name and the event text are escaped for the connection, so neither
// can change the statement; the template itself is used as written.
void sql_expand_query(context *cnt, char *query, unsigned long max, const char *filename,
                      int filetype);

// Writes the row for a new file when its type is in sql_mask, reconnecting
// once after a client-side failure.
void sql_log_file(context *cnt, const char *filename, int filetype);
