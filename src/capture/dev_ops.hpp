#pragma once
// Every access to a capture device goes through one of these tables, so that
// tests can put a simulated driver behind the same calls.

#include <cstddef>
#include <sys/select.h>
#include <sys/types.h>

struct dev_ops {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*select)(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout);
    ssize_t (*read)(int fd, void *buf, size_t count);
    int (*close)(int fd);
};

// The real system calls.
extern const dev_ops dev_ops_system;
// What the capture code and the pan/tilt drivers use; dev_ops_system unless a
// test installs its own.
extern const dev_ops *vid_ops;
