/*
 * Fills the device call table with the real system calls, wrapping the variadic open and ioctl to
 * fit the table's fixed signatures; vid_ops starts there.
 */
#include "capture/dev_ops.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int sys_open(const char *path, int flags) {
    return ::open(path, flags);
}

int sys_ioctl(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

} // namespace

const dev_ops dev_ops_system = {
    sys_open, sys_ioctl, ::mmap, ::munmap, ::select, ::read, ::close,
};

const dev_ops *vid_ops = &dev_ops_system;
