/*
 * Wraps allocation, directory creation, file opening and Base64 for the rest of the program.
 * mymalloc and myrealloc never hand back a failed block: they log, remove the pid file through
 * tavrik_remove_pid and exit(1). myfopen retries once, after create_path has made the missing
 * parent directories.
 */
#include "base/util.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/runtime.hpp"

void *mymalloc(size_t nbytes) {
    void *p = malloc(nbytes);
    // malloc(0) may legitimately return NULL, so only a failed non-zero request ends the process.
    if (!p && nbytes) {
        tavrik_log(LOG_EMERG, 1, "Could not allocate %llu bytes of memory!",
                   static_cast<unsigned long long>(nbytes));
        tavrik_remove_pid();
        exit(1);
    }
    return p;
}

void *myrealloc(void *ptr, size_t size, const char *desc) {
    // A zero size frees the block and returns NULL here rather than passing 0 to realloc, whose
    // result for 0 is implementation-defined.
    if (size == 0) {
        tavrik_log(LOG_WARNING, 0,
                   "Warning! Function %s tries to resize memoryblock at %p to 0 bytes!", desc, ptr);
        free(ptr);
        return nullptr;
    }
    void *p = realloc(ptr, size);
    if (!p) {
        tavrik_log(LOG_EMERG, 0,
                   "Could not resize memory-block at offset %p to %llu bytes (function %s)!", ptr,
                   static_cast<unsigned long long>(size), desc);
        tavrik_remove_pid();
        exit(1);
    }
    return p;
}

int create_path(const char *path) {
    std::string p(path);
    // Each slash ends a prefix to create. For "/var/log/x.jpg" the prefixes are "/var" and
    // "/var/log"; the last component has no slash after it and is never made a directory.
    size_t start = (!p.empty() && p[0] == '/') ? 1 : 0;
    for (size_t pos = p.find('/', start); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        std::string prefix = p.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/')
            continue; // "a//b": the doubled slash names no new directory
        // EEXIST counts as success, so directories that already exist are passed over.
        if (mkdir(prefix.c_str(), 0755) == -1 && errno != EEXIST) {
            tavrik_log(LOG_ERR, 1, "Problem creating directory %s", prefix.c_str());
            return -1;
        }
    }
    return 0;
}

FILE *myfopen(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (f) return f;
    // Only a missing component (ENOENT) leads to creating directories and one more fopen; any
    // other error is logged at once.
    if (errno == ENOENT) {
        if (create_path(path) == -1) return nullptr;
        f = fopen(path, mode);
        if (f) return f;
    }
    tavrik_log(LOG_ERR, 1, "Error opening file %s with mode %s", path, mode);
    return nullptr;
}

void base64_encode(const char *s, char *store, int length) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = reinterpret_cast<const unsigned char *>(s);
    char *p = store;
    int i = 0;
    // Each full group of three input bytes becomes four output characters.
    for (; i + 2 < length; i += 3) {
        *p++ = tbl[in[i] >> 2];
        *p++ = tbl[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *p++ = tbl[((in[i + 1] & 0xf) << 2) | (in[i + 2] >> 6)];
        *p++ = tbl[in[i + 2] & 0x3f];
    }
    // A remainder of one byte gives two characters plus "==", and a remainder of two bytes gives
    // three characters plus "=".
    if (i < length) {
        unsigned b0 = in[i];
        unsigned b1 = (i + 1 < length) ? in[i + 1] : 0;
        *p++ = tbl[b0 >> 2];
        *p++ = tbl[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = (i + 1 < length) ? tbl[(b1 & 0xf) << 2] : '=';
        *p++ = '=';
    }
    *p = '\0';
}
