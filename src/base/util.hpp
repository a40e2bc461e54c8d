#pragma once
// Small services every part uses: allocation that never returns NULL,
// directory creation, files opened with missing directories created,
// conversion specifiers and Base64.

#include <cstddef>
#include <cstdio>
#include <ctime>

// Size of path, file name, command and text buffers.
enum { PATH_MAX_TAVRIK = 4096 };

// Never return on failure: log, remove the pid file and exit(1).
void *mymalloc(size_t nbytes);
// size 0 frees the block, warns and returns NULL.
void *myrealloc(void *ptr, size_t size, const char *desc);

// Creates every directory of path but the last component (mode 0755).
int create_path(const char *path);
// fopen that creates missing directories for the file.
FILE *myfopen(const char *path, const char *mode);

// What the program's own conversion specifiers expand to: the camera's
// numbers and those of the picture a name, text, command or row is about.
// %t is not here: it is always the calling thread's camera number.
struct conversion_values {
    int event_nr = 0;     // %v
    int shot = 0;         // %q: frame number within its second
    int diffs = 0;        // %D: changed pixels
    int noise = 0;        // %N
    int area_width = 0;   // %i: width of the dovidi area
    int area_height = 0;  // %J
    int area_x = 0;       // %K: centre of the dovidi area
    int area_y = 0;       // %L
    int threshold = 0;    // %o
    int total_labels = 0; // %Q
    // %C, %f and %n have no value when NULL, empty (%C) or 0 (%n).
    const char *event_text = nullptr; // %C
    const char *filename = nullptr;   // %f
    int filetype = 0;                 // %n
};

// Expands the program's conversion specifiers in userformat with values,
// then strftime with tm. Returns the number of characters in s, or 0 when it
// did not fit or userformat is NULL.
size_t mystrftime(const conversion_values &values, char *s, size_t max, const char *userformat,
                  const struct tm *tm);

// Standard Base64 of length bytes into store, which holds
// ((length + 2) / 3) * 4 + 1 bytes; NUL-terminated.
void base64_encode(const char *s, char *store, int length);
