// Event handlers for the normal, dovidi and timelapse movies.

#include "output/event_ffmpeg.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/util.hpp"
#include "output/ffmpeg.hpp"

int (*event_ffmpeg_raise)(const event_env &, int, const event_payload &) = event;

namespace {

// Movie names leave room for the four-character extension ffmpeg_open adds.
enum { MOVIE_NAME_MAX = PATH_MAX_TAVRIK - 4 };

const char *target_dir(const config &conf) {
    const char *dir = conf.filepath;
    // Unset target_dir: the daemon's working directory.
    return dir ? dir : ".";
}

int movie_rate(int lastrate) {
    if (lastrate > 30) return 30;
    if (lastrate <= 1) return 2;
    return lastrate;
}

// "dir/stamp" plus suffix, cut to MOVIE_NAME_MAX - 1 characters.
void movie_name(char *dst, const char *dir, const char *stamp, const char *suffix) {
    int n = snprintf(dst, MOVIE_NAME_MAX, "%s/%s%s", dir, stamp, suffix);
    if (n < 0) dst[0] = '\0';
}

// Neutral chroma for grey cameras: both planes 128, U first then V.
unsigned char *grey2yuv420p(const frame &image) {
    size_t n = static_cast<size_t>(image.pixels()) / 2;
    auto *buf = static_cast<unsigned char *>(mymalloc(n));
    memset(buf, 128, n);
    return buf;
}

bool is_grey(const frame &image) {
    return image.palette == VIDEO_PALETTE_GREY;
}

// Opens one movie of image; chroma are the image's own planes, or a neutral
// buffer for grey cameras that the record keeps in udata.
ffmpeg *open_movie(const config &conf, const char *codec, char *name, const frame &image,
                   int rate) {
    unsigned char *neutral = nullptr;
    unsigned char *u;
    unsigned char *v;
    size_t quarter = static_cast<size_t>(image.pixels()) / 4;
    if (is_grey(image)) {
        neutral = grey2yuv420p(image);
        u = neutral;
        v = neutral + quarter;
    } else {
        u = image.data + image.pixels();
        v = u + quarter;
    }
    ffmpeg *ff = ffmpeg_open(codec ? codec : "", name, image.data, u, v, image.width, image.height,
                             rate, conf.ffmpeg_bps, conf.ffmpeg_vbr);
    if (!ff) {
        free(neutral);
        return nullptr;
    }
    ff->udata = neutral;
    return ff;
}

// Closes a movie, frees its neutral chroma and announces the closed file.
int close_movie(const event_env &env, ffmpeg **slot, const char *name, int filetype) {
    void *udata = (*slot)->udata;
    ffmpeg_close(*slot);
    free(udata);
    *slot = nullptr;
    return event_ffmpeg_raise(env, EV_FILE_CLOSED, event_file{name, filetype});
}

// Chroma planes of an image for an open movie: its own, or the movie's
// neutral buffer for grey cameras.
void put_with_chroma(ffmpeg *ff, const frame &image) {
    size_t quarter = static_cast<size_t>(image.pixels()) / 4;
    unsigned char *u;
    if (is_grey(image))
        u = static_cast<unsigned char *>(ff->udata);
    else
        u = image.data + image.pixels();
    ffmpeg_put_other_image(ff, image.data, u, u + quarter);
}

} // namespace

int event_ffmpeg_newfile(const event_env &env, const event_frame &ev) {
    const config &conf = env.conf;
    if (!conf.ffmpeg_cap_new && !conf.ffmpeg_cap_dovidi) return EVENT_OK;

    movies &movie = env.out.movie;
    const char *pattern = conf.mpegpath;
    const char *codec = conf.ffmpeg_video_codec;
    const char *dir = target_dir(conf);
    char stamp[PATH_MAX_TAVRIK];
    mystrftime(event_conversion_values(env.cam, nullptr, 0), stamp, sizeof(stamp),
               pattern ? pattern : "%v-%Y%m%d%H%M%S", ev.tm);
    movie_name(movie.dovidifilename, dir, stamp, "m");
    movie_name(movie.newfilename, dir, stamp, "");

    int rate = movie_rate(env.cam.lastrate);
    if (debug_level > 6) tavrik_log(LOG_DEBUG, 0, "%s FPS %d", "event_ffmpeg_newfile", rate);

    int result = EVENT_OK;
    if (conf.ffmpeg_cap_new) {
        movie.ffmpeg_new = open_movie(conf, codec, movie.newfilename, ev.image, rate);
        if (!movie.ffmpeg_new) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (new) file [%s]", movie.newfilename);
            return EVENT_END_THREAD;
        }
        result =
            event_ffmpeg_raise(env, EV_FILE_NEW, event_file{movie.newfilename, FILETYPE_MOVIE});
    }

    if (conf.ffmpeg_cap_dovidi) {
        movie.ffmpeg_dovidi = open_movie(conf, codec, movie.dovidifilename, env.cam.dovidi, rate);
        if (!movie.ffmpeg_dovidi) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (dovidi) file [%s]",
                       movie.dovidifilename);
            return EVENT_END_THREAD;
        }
        int r =
            event_ffmpeg_raise(env, EV_FILE_NEW, event_file{movie.dovidifilename, FILETYPE_MOVIEM});
        if (r > result) result = r;
    }
    return result;
}

int event_ffmpeg_put(movies *movie, const event_frame &ev) {
    if (movie->ffmpeg_new) put_with_chroma(movie->ffmpeg_new, ev.image);
    // The dovidi movie's planes are the dovidi image itself, fixed at open.
    if (movie->ffmpeg_dovidi) ffmpeg_put_image(movie->ffmpeg_dovidi);
    return EVENT_OK;
}

int event_ffmpeg_closefile(const event_env &env) {
    movies &movie = env.out.movie;
    int result = EVENT_OK;
    if (movie.ffmpeg_new)
        result = close_movie(env, &movie.ffmpeg_new, movie.newfilename, FILETYPE_MOVIE);
    if (movie.ffmpeg_dovidi) {
        int r = close_movie(env, &movie.ffmpeg_dovidi, movie.dovidifilename, FILETYPE_MOVIEM);
        if (r > result) result = r;
    }
    return result;
}

int event_ffmpeg_timelapse(const event_env &env, const event_frame &ev) {
    movies &movie = env.out.movie;
    int result = EVENT_OK;
    if (!movie.ffmpeg_timelapse) {
        const char *pattern = env.conf.timepath;
        char stamp[PATH_MAX_TAVRIK];
        mystrftime(event_conversion_values(env.cam, nullptr, 0), stamp, sizeof(stamp),
                   pattern ? pattern : "%Y%m%d-timelapse", ev.tm);
        movie_name(movie.timelapsefilename, target_dir(env.conf), stamp, "");

        movie.ffmpeg_timelapse =
            open_movie(env.conf, "mpeg1_tl", movie.timelapsefilename, ev.image, 24);
        if (!movie.ffmpeg_timelapse) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (timelapse) file [%s]",
                       movie.timelapsefilename);
            return EVENT_END_THREAD;
        }
        result = event_ffmpeg_raise(env, EV_FILE_NEW,
                                    event_file{movie.timelapsefilename, FILETYPE_TIMELAPSE});
    }
    put_with_chroma(movie.ffmpeg_timelapse, ev.image);
    return result;
}

int event_ffmpeg_timelapseend(const event_env &env) {
    movies &movie = env.out.movie;
    if (!movie.ffmpeg_timelapse) return EVENT_OK;
    return close_movie(env, &movie.ffmpeg_timelapse, movie.timelapsefilename, FILETYPE_TIMELAPSE);
}
