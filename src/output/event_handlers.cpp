// The event handlers: pictures, snapshots, commands, SQL rows, the beep and
// the new-file log line.

#include "output/event_handlers.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "output/picture.hpp"
#include "output/sql.hpp"
#include "output/write_failures.hpp"

namespace {

const char *target_dir(const config &conf) {
    const char *dir = conf.filepath;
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

int run_option_command(const config &conf, const event_values &cam, const char *command,
                       const char *filename, int filetype) {
    if (!command) return EVENT_OK;
    return exec_command(conf, cam, command, filename, filetype) < 0 ? EVENT_FAILED : EVENT_OK;
}

// A name from a pattern, with the camera's values and the event's time.
void expand_name(const event_values &cam, char *buf, size_t size, const char *pattern,
                 const struct tm *tm) {
    mystrftime(event_conversion_values(cam, nullptr, 0), buf, size, pattern, tm);
}

} // namespace

const char *imageext(const config &conf) {
    return conf.ppm ? "ppm" : "jpg";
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

int exec_command(const config &conf, const event_values &cam, const char *command,
                 const char *filename, int filetype) {
    char stamp[PATH_MAX_TAVRIK];
    struct tm now_tm;
    const struct tm *tm = event_command_time(cam, &now_tm);
    mystrftime(event_conversion_values(cam, filename, filetype), stamp, sizeof(stamp), command, tm);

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

    if (conf.setup_mode) tavrik_log(-1, 0, "Executing external command '%s'", stamp);
    return pid;
}

int event_sqlnewfile(sql_state *sql, const config &conf, const event_values &cam,
                     const event_file &file) {
    struct tm now_tm;
    const struct tm *tm = event_command_time(cam, &now_tm);
    sql_log_file(sql, conf, event_conversion_values(cam, file.filename, file.filetype), tm);
    // A lost row is logged; the camera goes on either way.
    return EVENT_OK;
}

int on_picture_save_command(const config &conf, const event_values &cam, const event_file &file) {
    int result = EVENT_OK;
    if (file.filetype & FILETYPE_PICTURES)
        result = run_option_command(conf, cam, conf.on_picture_save, file.filename, file.filetype);
    if (file.filetype & FILETYPE_MOVIES)
        result = run_option_command(conf, cam, conf.on_movie_start, file.filename, file.filetype);
    return result;
}

int event_newfile(const event_file &file) {
    tavrik_log(-1, 0, "File of type %ld saved to: %s", static_cast<long>(file.filetype),
               file.filename ? file.filename : "");
    return EVENT_OK;
}

int event_beep(const config &conf) {
    if (!conf.quiet) {
        fputc('\a', stdout);
        fflush(stdout);
    }
    return EVENT_OK;
}

int on_dovidi_detected_command(const config &conf, const event_values &cam) {
    return run_option_command(conf, cam, conf.on_dovidi_detected, nullptr, 0);
}

int on_area_command(const config &conf, const event_values &cam) {
    return run_option_command(conf, cam, conf.on_area_detected, nullptr, 0);
}

int on_event_start_command(const config &conf, const event_values &cam) {
    return run_option_command(conf, cam, conf.on_event_start, nullptr, 0);
}

int on_event_end_command(const config &conf, const event_values &cam) {
    return run_option_command(conf, cam, conf.on_event_end, nullptr, 0);
}

int on_movie_end_command(const config &conf, const event_values &cam, const event_file &file) {
    if (!(file.filetype & FILETYPE_MOVIES)) return EVENT_OK;
    return run_option_command(conf, cam, conf.on_movie_end, file.filename, file.filetype);
}

int event_camera_lost(const config &conf, const event_values &cam) {
    return run_option_command(conf, cam, conf.on_camera_lost, nullptr, 0);
}

int put_picture(const event_env &env, const char *file, const frame &image, int ftype) {
    if (image.palette != VIDEO_PALETTE_YUV420P && image.palette != VIDEO_PALETTE_GREY) {
        tavrik_log(LOG_ERR, 0, "Unknow image type %d", image.palette);
        return EVENT_FAILED;
    }

    const time_t now = time(nullptr);
    // Missing folders are made (and a failure to make them logged) by
    // myfopen; anything else is logged here, once a minute while it lasts.
    FILE *picture = fopen(file, "w");
    if (!picture && errno == ENOENT) picture = myfopen(file, "w");
    if (!picture) {
        const int err = errno;
        if (err == EACCES) {
            tavrik_log(LOG_ERR, 1,
                       "Can't write picture to file %s - check access rights to target directory",
                       file);
            tavrik_log(LOG_ERR, 1, "Thread is going to finish due to this fatal error");
            return EVENT_END_CAMERA;
        }
        write_failure(&env.out.failures, "picture", err, now, "Can't write picture to file %s",
                      file);
        return EVENT_FAILED;
    }

    // The writers hand over whole pictures or large chunks: no stream buffer
    // in between, one system call each.
    setvbuf(picture, nullptr, _IONBF, 0);
    int rc = put_picture_fd(picture, image, env.conf.quality, env.conf.ppm);
    int err = errno;
    if (fclose(picture) != 0 && rc >= 0) {
        rc = -1;
        err = errno;
    }
    if (rc < 0) {
        // A half-written picture (full disk) must not pass for a good one.
        unlink(file);
        write_failure(&env.out.failures, "picture", err, now, "Can't write picture to file %s",
                      file);
        return EVENT_FAILED;
    }
    write_success(&env.out.failures, "picture", now);

    return event(env, EV_FILE_NEW, event_file{file, ftype});
}

int event_image_detect(const event_env &env, const event_frame &ev) {
    if (!(env.cam.new_img & PICMODE_ON)) return EVENT_OK;
    char filename[PATH_MAX_TAVRIK];
    char fullfilename[PATH_MAX_TAVRIK];
    expand_name(env.cam, filename, sizeof(filename), env.conf.jpegpath, ev.tm);
    if (event_path(fullfilename, "%s/%s.%s", target_dir(env.conf), filename, imageext(env.conf)) <
        0)
        return EVENT_FAILED;
    return put_picture(env, fullfilename, ev.image, FILETYPE_IMAGE);
}

int event_imagem_detect(const event_env &env, const event_time &ev) {
    if (!env.conf.dovidi_img) return EVENT_OK;
    char filename[PATH_MAX_TAVRIK];
    char filenamem[PATH_MAX_TAVRIK];
    char fullfilenamem[PATH_MAX_TAVRIK];
    expand_name(env.cam, filename, sizeof(filename), env.conf.jpegpath, ev.tm);
    if (event_path(filenamem, "%sm", filename) < 0 ||
        event_path(fullfilenamem, "%s/%s.%s", target_dir(env.conf), filenamem, imageext(env.conf)) <
            0)
        return EVENT_FAILED;
    return put_picture(env, fullfilenamem, env.cam.dovidi, FILETYPE_IMAGEM);
}

int event_image_snapshot(const event_env &env, const event_frame &ev) {
    const char *snappath = env.conf.snappath;
    const char *dir = target_dir(env.conf);
    const char *ext = imageext(env.conf);
    char linkpath[PATH_MAX_TAVRIK];

    if (snappath && strcmp(snappath, "lastsnap") == 0) {
        // Remove first: writing through an old lastsnap link would overwrite
        // the snapshot it points to.
        if (event_path(linkpath, "%s/lastsnap.%s", dir, ext) < 0) return EVENT_FAILED;
        unlink(linkpath);
        return put_picture(env, linkpath, ev.image, FILETYPE_SNAPSHOT);
    }

    char filename[PATH_MAX_TAVRIK];
    char filepath[PATH_MAX_TAVRIK];
    char fullfilename[PATH_MAX_TAVRIK];
    expand_name(env.cam, filepath, sizeof(filepath),
                snappath ? snappath : "%v-%Y%m%d%H%M%S-snapshot", ev.tm);
    if (event_path(filename, "%s.%s", filepath, ext) < 0 ||
        event_path(fullfilename, "%s/%s", dir, filename) < 0)
        return EVENT_FAILED;
    // A snapshot that could not be written keeps the link on the last good one.
    int result = put_picture(env, fullfilename, ev.image, FILETYPE_SNAPSHOT);
    if (result != EVENT_OK) return result;

    // The link holds the name relative to the target directory, so the
    // directory can move without breaking it.
    if (event_path(linkpath, "%s/lastsnap.%s", dir, ext) < 0) return EVENT_FAILED;
    unlink(linkpath);
    if (symlink(filename, linkpath) == -1) {
        tavrik_log(LOG_ERR, 1, "Could not create symbolic link [%s]", filename);
        return EVENT_FAILED;
    }
    return EVENT_OK;
}

int preview_save(const event_env &env, const image_data &preview) {
    if (preview.diffs == 0 || !preview.image) return EVENT_OK;

    // Everything about the preview picture -- its name, the SQL row, the
    // commands -- expands the preview's own values.
    event_values cam = env.cam;
    cam.current_image = &preview;
    const event_env penv{env.out, env.conf, cam};

    char fullfilename[PATH_MAX_TAVRIK];
    const char *jpegpath = env.conf.jpegpath;
    const movies &movie = env.out.movie;
    size_t movie_len = strlen(movie.newfilename);
    int rc;
    if (jpegpath && strcmp(jpegpath, "preview") == 0 && (movie.ffmpeg_new || movie.copy_new) &&
        movie_len > 3) {
        // Beside the movie, with the same name.
        rc = event_path(fullfilename, "%.*s%s", static_cast<int>(movie_len - 3), movie.newfilename,
                        imageext(env.conf));
    } else {
        char filename[PATH_MAX_TAVRIK];
        expand_name(cam, filename, sizeof(filename), jpegpath, &preview.timestamp_tm);
        rc = event_path(fullfilename, "%s/%s.%s", target_dir(env.conf), filename,
                        imageext(env.conf));
    }
    if (rc < 0) return EVENT_FAILED;
    return put_picture(penv, fullfilename, camera_frame(cam, preview.image), FILETYPE_IMAGE);
}
