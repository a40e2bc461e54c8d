/*
 * Sends fd 2 into an unlinked temporary file while the object lives, then restores the saved
 * descriptor; text reads the file back with pread, so the shared write offset stays untouched.
 */
#include "support/capture_stderr.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

capture_stderr::capture_stderr() {
    fflush(stderr);
    char path[] = "/tmp/tavrik-stderr-XXXXXX";
    file_fd_ = mkstemp(path);
    // Unlinked at once, the file exists only through file_fd_ and disappears when it is closed.
    unlink(path);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

capture_stderr::~capture_stderr() {
    fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    close(file_fd_);
}

std::string capture_stderr::text() {
    fflush(stderr);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(file_fd_, buf, sizeof(buf), pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}
