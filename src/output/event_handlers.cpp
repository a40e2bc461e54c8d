// The event handlers: pictures, snapshots, commands, SQL rows, the beep and
// the new-file log line.

#include "output/event_handlers.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "output/event.hpp"
#include "output/picture.hpp"
#include "output/sql.hpp"

namespace {

int filetype_of(void *eventdata) {
    return static_cast<int>(reinterpret_cast<intptr_t>(eventdata));
}

const char *target_dir(context *cnt) {
    const char *dir = cnt->conf.filepath;
    return dir ? dir : ".";
}

// Closes every descriptor above 2 in the command child.
void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    for (int fd = getdtablesize() - 1; fd > 2; fd--)
        close(fd);
}

void run_option_command(context *cnt, const char *command, const char *filename, int filetype) {
    if (command) exec_command(cnt, command, filename, filetype);
}

} // namespace

const char *imageext(context *cnt) {
    return cnt->conf.ppm ? "ppm" : "jpg";
}

int event_path(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, PATH_MAX_TAVRIK, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= PATH_MAX_TAVRIK) {
        tavrik_log(LOG_ERR, 0, "File name too long, not written: %.200s...", buf);
        return -1;
    }
    return 0;
}

int exec_command(context *cnt, const char *command, const char *filename, int filetype) {
    char stamp[PATH_MAX_TAVRIK];
    struct tm now_tm;
    const struct tm *tm;
    if (cnt->current_image) {
        tm = &cnt->current_image->timestamp_tm;
    } else {
        time_t now = time(nullptr);
        tm = localtime_r(&now, &now_tm);
    }
    mystrftime(cnt, stamp, sizeof(stamp), command, tm, filename, filetype);

    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, so the command outlives a camera restart and
        // never receives the daemon's terminal signals.
        setsid();
        close_inherited_descriptors();
        execl("/bin/sh", "sh", "-c", stamp, static_cast<char *>(nullptr));
        tavrik_log(LOG_ERR, 1, "Unable to start external command '%s'", stamp);
        _exit(1);
    }
    if (pid < 0) return -1;

    if (cnt->conf.setup_mode) tavrik_log(-1, 0, "Executing external command '%s'", stamp);
    return pid;
}

void event_sqlnewfile(context *cnt, int, unsigned char *, char *filename, void *eventdata,
                      struct tm *) {
    sql_log_file(cnt, filename, filetype_of(eventdata));
}

void on_picture_save_command(context *cnt, int, unsigned char *, char *filename, void *eventdata,
                             struct tm *) {
    const int filetype = filetype_of(eventdata);
    if (filetype & FILETYPE_PICTURES)
        run_option_command(cnt, cnt->conf.on_picture_save, filename, filetype);
    if (filetype & FILETYPE_MOVIES)
        run_option_command(cnt, cnt->conf.on_movie_start, filename, filetype);
}

void event_newfile(context *, int, unsigned char *, char *filename, void *eventdata, struct tm *) {
    tavrik_log(-1, 0, "File of type %ld saved to: %s", static_cast<long>(filetype_of(eventdata)),
               filename ? filename : "");
}

void event_beep(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    if (!cnt->conf.quiet) {
        fputc('\a', stdout);
        fflush(stdout);
    }
}

void on_dovidi_detected_command(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    run_option_command(cnt, cnt->conf.on_dovidi_detected, nullptr, 0);
}

void on_area_command(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    run_option_command(cnt, cnt->conf.on_area_detected, nullptr, 0);
}

void on_event_start_command(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    run_option_command(cnt, cnt->conf.on_event_start, nullptr, 0);
}

void on_event_end_command(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    run_option_command(cnt, cnt->conf.on_event_end, nullptr, 0);
}

void on_movie_end_command(context *cnt, int, unsigned char *, char *filename, void *eventdata,
                          struct tm *) {
    const int filetype = filetype_of(eventdata);
    if (filetype & FILETYPE_MOVIES)
        run_option_command(cnt, cnt->conf.on_movie_end, filename, filetype);
}

void event_camera_lost(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    run_option_command(cnt, cnt->conf.on_camera_lost, nullptr, 0);
}

void event_image_detect(context *cnt, int, unsigned char *image, char *, void *, struct tm *tm) {
    if (!(cnt->new_img & PICMODE_ON)) return;
    char filename[PATH_MAX_TAVRIK];
    char fullfilename[PATH_MAX_TAVRIK];
    mystrftime(cnt, filename, sizeof(filename), cnt->conf.jpegpath, tm, nullptr, 0);
    if (event_path(fullfilename, "%s/%s.%s", target_dir(cnt), filename, imageext(cnt)) == 0)
        put_picture(cnt, fullfilename, image, FILETYPE_IMAGE);
}

void event_imagem_detect(context *cnt, int, unsigned char *, char *, void *, struct tm *tm) {
    if (!cnt->conf.dovidi_img) return;
    char filename[PATH_MAX_TAVRIK];
    char filenamem[PATH_MAX_TAVRIK];
    char fullfilenamem[PATH_MAX_TAVRIK];
    mystrftime(cnt, filename, sizeof(filename), cnt->conf.jpegpath, tm, nullptr, 0);
    if (event_path(filenamem, "%sm", filename) == 0 &&
        event_path(fullfilenamem, "%s/%s.%s", target_dir(cnt), filenamem, imageext(cnt)) == 0)
        put_picture(cnt, fullfilenamem, cnt->alg.out, FILETYPE_IMAGEM);
}

void event_image_snapshot(context *cnt, int, unsigned char *image, char *, void *, struct tm *tm) {
    const char *snappath = cnt->conf.snappath;
    const char *dir = target_dir(cnt);
    char linkpath[PATH_MAX_TAVRIK];

    if (snappath && strcmp(snappath, "lastsnap") == 0) {
        // Remove first: writing through an old lastsnap link would overwrite
        // the snapshot it points to.
        if (event_path(linkpath, "%s/lastsnap.%s", dir, imageext(cnt)) == 0) {
            unlink(linkpath);
            put_picture(cnt, linkpath, image, FILETYPE_SNAPSHOT);
        }
    } else {
        char filename[PATH_MAX_TAVRIK];
        char filepath[PATH_MAX_TAVRIK];
        char fullfilename[PATH_MAX_TAVRIK];
        mystrftime(cnt, filepath, sizeof(filepath),
                   snappath ? snappath : "%v-%Y%m%d%H%M%S-snapshot", tm, nullptr, 0);
        if (event_path(filename, "%s.%s", filepath, imageext(cnt)) < 0 ||
            event_path(fullfilename, "%s/%s", dir, filename) < 0)
            return;
        // A snapshot that could not be written keeps the link on the last good one.
        if (put_picture(cnt, fullfilename, image, FILETYPE_SNAPSHOT) < 0) {
            cnt->snapshot = 0;
            return;
        }

        // The link holds the name relative to the target directory, so the
        // directory can move without breaking it.
        if (event_path(linkpath, "%s/lastsnap.%s", dir, imageext(cnt)) < 0) return;
        unlink(linkpath);
        if (symlink(filename, linkpath) == -1) {
            tavrik_log(LOG_ERR, 1, "Could not create symbolic link [%s]", filename);
            return;
        }
    }
    cnt->snapshot = 0;
}
