#pragma once
// Small services every part uses: allocation that never returns NULL,
// directory creation, files opened with missing directories created,
// conversion specifiers and Base64.

#include <cstddef>
#include <cstdio>
#include <ctime>

struct context;

// Never return on failure: log, remove the pid file and exit(1).
void *mymalloc(size_t nbytes);
// size 0 frees the block, warns and returns NULL.
void *myrealloc(void *ptr, size_t size, const char *desc);

// Creates every directory of path but the last component (mode 0755).
int create_path(const char *path);
// fopen that creates missing directories for the file.
FILE *myfopen(const char *path, const char *mode);

// Expands the program's conversion specifiers in userformat, then strftime.
// Returns the number of characters in s, or 0 when it did not fit or
// userformat is NULL.
size_t mystrftime(const context *cnt, char *s, size_t max, const char *userformat,
                  const struct tm *tm, const char *filename, int sqltype);

// Standard Base64 of length bytes into store, which holds
// ((length + 2) / 3) * 4 + 1 bytes; NUL-terminated.
void base64_encode(const char *s, char *store, int length);
