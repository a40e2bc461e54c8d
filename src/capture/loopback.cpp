/*
 * Opens the input side of a video loopback device, sets its palette and size through V4L1 ioctls,
 * and writes images to it. For the device name "-", the kernel release chooses between two
 * searches. One scans sysfs for the lowest-numbered openable "Video loopback N input". The other
 * reads the vloopback table in /proc for the first row whose input status starts with '-'. All
 * opens, closes and ioctls go through vid_ops, and paths and uname come through vidpipe_paths, so
 * tests can replace both. vid_putpipe writes to the descriptor vid_startpipe returns.
 */
#include "capture/loopback.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.hpp"
#include "capture/dev_ops.hpp"
#include "capture/v4l1_defs.hpp"

namespace {

// Default for vidpipe_env::get_uname, so tests can give another release.
int system_uname(struct utsname *buf) {
    return ::uname(buf);
}

// The number in a sysfs name of the form "Video loopback <n> input", or -1.
int loopback_input_number(char *name) {
    char *save = nullptr;
    const char *w1 = strtok_r(name, " ", &save);
    const char *w2 = strtok_r(nullptr, " ", &save);
    const char *w3 = strtok_r(nullptr, " ", &save);
    const char *w4 = strtok_r(nullptr, " \n", &save);
    if (!w1 || !w2 || !w3 || !w4 || strcmp(w1, "Video") || strcmp(w2, "loopback") ||
        strcmp(w4, "input"))
        return -1;
    // Digits only and at most nine of them, so atoi stays within int.
    if (!*w3 || strspn(w3, "0123456789") != strlen(w3) || strlen(w3) > 9) return -1;
    return atoi(w3);
}

int open_vidpipe_sysfs(const vidpipe_env *env) {
    DIR *dir = opendir(env->sysfs_dir);
    if (!dir) {
        tavrik_log(LOG_ERR, 1, "Failed to open '%s'", env->sysfs_dir);
        return -1;
    }

    // Starts high so that any smaller number wins. Because directory order is not fixed, every
    // entry is compared.
    int best = 9999;
    int pipe_fd = -1;
    char best_path[PATH_MAX] = "";

    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "video", 5) != 0) continue;

        char path[PATH_MAX];
        if (snprintf(path, sizeof(path), "%s%s/name", env->sysfs_dir, entry->d_name) >=
            static_cast<int>(sizeof(path)))
            continue;
        FILE *fp = fopen(path, "r");
        if (!fp) continue;
        char name[255];
        // At most 254 bytes are read, leaving room for the terminator.
        size_t n = fread(name, 1, sizeof(name) - 1, fp);
        fclose(fp);
        name[n] = '\0';

        int number = loopback_input_number(name);
        // Only numbers below the best so far are tried. Returns the lowest-numbered input that
        // opened.
        if (number < 0 || number >= best) continue;

        char dev[PATH_MAX];
        if (snprintf(dev, sizeof(dev), "%s%s", env->dev_dir, entry->d_name) >=
            static_cast<int>(sizeof(dev)))
            continue;
        int fd = vid_ops->open(dev, O_RDWR);
        if (fd < 0) continue;
        // A better device replaces the one held, which is closed so only one descriptor stays
        // open.
        if (pipe_fd >= 0) vid_ops->close(pipe_fd);
        pipe_fd = fd;
        best = number;
        snprintf(best_path, sizeof(best_path), "%s", dev);
    }
    closedir(dir);

    if (pipe_fd >= 0) tavrik_log(-1, 0, "Opened input of %s", best_path);
    return pipe_fd;
}

// Drops the line end, if any.
void chomp(char *line) {
    size_t len = strlen(line);
    if (len && line[len - 1] == '\n') line[len - 1] = '\0';
}

int open_vidpipe_proc(const vidpipe_env *env) {
    FILE *vloopbacks = fopen(env->proc_file, "r");
    if (!vloopbacks) {
        tavrik_log(LOG_ERR, 1, "Failed to open '%s'", env->proc_file);
        return -1;
    }

    char buffer[1024];
    // The first line is logged, and the second is read only to skip it.
    if (!fgets(buffer, sizeof(buffer), vloopbacks)) {
        tavrik_log(LOG_ERR, 1, "Unable to read vloopback version");
        fclose(vloopbacks);
        return -1;
    }
    chomp(buffer);
    tavrik_log(-1, 0, "\t%s", buffer);

    if (!fgets(buffer, sizeof(buffer), vloopbacks)) {
        tavrik_log(LOG_ERR, 1, "Unable to read vloopback explanation line");
        fclose(vloopbacks);
        return -1;
    }

    int fd = -1;
    // Stops at the first row whose device opens.
    while (fd < 0 && fgets(buffer, sizeof(buffer), vloopbacks)) {
        // Each line: number, input device, input status, output device,
        // output status, separated by tabs.
        size_t len = strlen(buffer);
        if (len < 2) continue;
        buffer[len - 1] = '\0';

        char *save = nullptr;
        char *fields[5] = {};
        char *p = buffer;
        int nfields = 0;
        for (; nfields < 5; nfields++) {
            fields[nfields] = strtok_r(p, "\t", &save);
            p = nullptr;
            if (!fields[nfields]) break;
        }
        // Only complete rows whose input status begins with '-' are tried.
        if (nfields < 5 || fields[2][0] != '-') continue;

        char input[PATH_MAX];
        if (snprintf(input, sizeof(input), "%s%s", env->dev_dir, fields[1]) >=
            static_cast<int>(sizeof(input)))
            continue;
        fd = vid_ops->open(input, O_RDWR);
        if (fd >= 0) {
            tavrik_log(-1, 0, "\tInput:  %s", input);
            tavrik_log(-1, 0, "\tOutput: %s%s", env->dev_dir, fields[3]);
        }
    }
    fclose(vloopbacks);
    return fd;
}

int v4l_open_vidpipe() {
    const vidpipe_env *env = vidpipe_paths;
    struct utsname uts;

    if (env->get_uname(&uts) < 0) {
        tavrik_log(LOG_ERR, 1, "Unable to execute uname");
        return -1;
    }

    // The vloopback driver announces itself in sysfs from kernel 2.5 on and
    // in /proc before that; it does not exist for later kernel series.
    char release[sizeof(uts.release) + 1];
    // Copied, because strtok_r writes into its argument.
    snprintf(release, sizeof(release), "%s", uts.release);
    char *save = nullptr;
    const char *major = strtok_r(release, ".", &save);
    const char *minor = strtok_r(nullptr, ".", &save);
    // Only releases with major number 2 are handled.
    if (!major || strcmp(major, "2") != 0 || !minor) {
        tavrik_log(LOG_ERR, 0, "Unable to decipher OS version");
        return -1;
    }

    // A string comparison of the minor number: "5" and "6" use sysfs, and "4" uses /proc.
    if (strcmp(minor, "5") >= 0) return open_vidpipe_sysfs(env);
    return open_vidpipe_proc(env);
}

} // namespace

const vidpipe_env vidpipe_env_system = {
    "/sys/class/video4linux/",
    "/proc/video/vloopback/vloopbacks",
    "/dev/",
    system_uname,
};

// Points at the system paths by default; tests reassign it.
const vidpipe_env *vidpipe_paths = &vidpipe_env_system;

int vid_startpipe(const char *dev_name, int width, int height, int type) {
    int dev;

    if (!dev_name) return -1;
    if (strcmp(dev_name, "-") == 0) {
        dev = v4l_open_vidpipe();
    } else {
        dev = vid_ops->open(dev_name, O_RDWR);
        if (dev < 0) tavrik_log(LOG_ERR, 1, "Failed to open '%s'", dev_name);
    }
    if (dev < 0) return -1;

    struct video_picture vid_pic;
    struct video_window vid_win;
    // Zeroed so that any field the get ioctls leave unset holds 0 when set back.
    memset(&vid_pic, 0, sizeof(vid_pic));
    memset(&vid_win, 0, sizeof(vid_win));

    const char *failed = nullptr;
    // Each set follows a get, so everything but the palette and size keeps the driver's values.
    // The first failure stops the sequence.
    if (vid_ops->ioctl(dev, VIDIOCGPICT, &vid_pic) == -1) {
        failed = "ioctl (VIDIOCGPICT)";
    } else {
        vid_pic.palette = static_cast<uint16_t>(type);
        if (vid_ops->ioctl(dev, VIDIOCSPICT, &vid_pic) == -1) {
            failed = "ioctl (VIDIOCSPICT)";
        } else if (vid_ops->ioctl(dev, VIDIOCGWIN, &vid_win) == -1) {
            failed = "ioctl (VIDIOCGWIN)";
        } else {
            vid_win.height = static_cast<uint32_t>(height);
            vid_win.width = static_cast<uint32_t>(width);
            if (vid_ops->ioctl(dev, VIDIOCSWIN, &vid_win) == -1) failed = "ioctl (VIDIOCSWIN)";
        }
    }
    if (failed) {
        tavrik_log(LOG_ERR, 1, "%s", failed);
        // The caller only sees -1; do not leave the device open behind it.
        vid_ops->close(dev);
        return -1;
    }
    return dev;
}

int vid_putpipe(int dev, unsigned char *image, int size) {
    if (dev < 0 || !image || size < 0) return -1;
    // One write with no retry. A short write is returned as its byte count.
    ssize_t n = write(dev, image, static_cast<size_t>(size));
    return n < 0 ? -1 : static_cast<int>(n);
}
