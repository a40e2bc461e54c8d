// Event handlers for the normal, dovidi and timelapse movies.

#include "output/event_ffmpeg.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include "base/log.hpp"
#include "base/util.hpp"
#include "output/ffmpeg.hpp"
#include "output/movie_files.hpp"
#include "output/write_failures.hpp"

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

// A movie to be named: its name buffer, what follows the stem in its name,
// whether it is opened now, and the name claimed for it (with extension).
struct movie_to_name {
    char *name;
    const char *tail;
    bool open;
    std::string claimed;
};

void release_claims(movie_to_name *movies, int count) {
    for (int i = 0; i < count; i++) {
        if (movies[i].claimed.empty()) continue;
        movie_file_release(movies[i].claimed.c_str());
        movies[i].claimed.clear();
    }
}

// Names movies that open together from one stem, "dir/stamp" plus each one's
// tail. Cameras may share a target directory and a name pattern, and two of
// them writing one file would ruin it for both: when a movie open in this
// process already has one of the names, the stem gets "-2", "-3", ... (the
// first that is free for all of them). Without a clash the names are exactly
// those of the pattern, cut to MOVIE_NAME_MAX - 1 characters if need be. The
// names of the movies opened now are claimed with the extension ext, which
// ffmpeg_open adds to the buffers; with no ext (a codec value ffmpeg_open
// refuses) nothing is claimed. False (logged) when no free name fits.
bool name_movies(const char *dir, const char *stamp, const char *ext, movie_to_name *movies,
                 int count) {
    enum { MAX_SUFFIX = 1000 };
    for (int k = 1; k <= MAX_SUFFIX; k++) {
        char suffix[16] = "";
        if (k > 1) snprintf(suffix, sizeof(suffix), "-%d", k);
        bool fits = true;
        for (int i = 0; i < count; i++) {
            int n = snprintf(movies[i].name, MOVIE_NAME_MAX, "%s/%s%s%s", dir, stamp, suffix,
                             movies[i].tail);
            if (n < 0) movies[i].name[0] = '\0';
            // A suffix that would be cut off names nothing new.
            if (k > 1 && (n < 0 || n >= MOVIE_NAME_MAX)) fits = false;
        }
        if (!fits) break;
        if (!ext) return true;

        bool all = true;
        for (int i = 0; i < count && all; i++) {
            if (!movies[i].open) continue;
            std::string path = std::string(movies[i].name) + ext;
            if (movie_file_claim(path.c_str()))
                movies[i].claimed = path;
            else
                all = false;
        }
        if (all) {
            for (int i = 0; k > 1 && i < count; i++) {
                if (!movies[i].open) continue;
                tavrik_log(LOG_INFO, 0, "Movie %s/%s%s%s is being written already: this one is %s",
                           dir, stamp, movies[i].tail, ext, movies[i].claimed.c_str());
                break;
            }
            return true;
        }
        release_claims(movies, count);
    }
    tavrik_log(LOG_ERR, 0, "No free name for movie %s/%s: movies being written have them all", dir,
               stamp);
    return false;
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
ffmpeg *open_movie(const config &conf, write_failures *failures, const char *codec, char *name,
                   const frame &image, int rate) {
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
        const int err = errno;
        free(neutral);
        errno = err;
        return nullptr;
    }
    ff->udata = neutral;
    ff->failures = failures;
    return ff;
}

// A movie that could not be opened: on a file system without room the camera
// goes on detecting (and records again once there is room), the failure
// logged once a minute; anything else ends the camera thread, to be started
// again. errno holds the error.
int movie_open_failed(const event_env &env, const char *kind, const char *name) {
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT) {
        write_failure(&env.out.failures, "movie", err, time(nullptr),
                      "ffopen_open error creating (%s) file [%s]", kind, name);
        return EVENT_FAILED;
    }
    tavrik_log(LOG_ERR, 1, "ffopen_open error creating (%s) file [%s]", kind, name);
    return EVENT_END_THREAD;
}

// Closes a movie, frees its neutral chroma, gives its name back and
// announces the closed file.
int close_movie(const event_env &env, ffmpeg **slot, const char *name, int filetype) {
    void *udata = (*slot)->udata;
    ffmpeg_close(*slot);
    free(udata);
    *slot = nullptr;
    movie_file_release(name);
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
    // Both names even when only one movie opens: the preview picture takes
    // the normal movie's name.
    movie_to_name names[] = {{movie.newfilename, "", conf.ffmpeg_cap_new != 0, {}},
                             {movie.dovidifilename, "m", conf.ffmpeg_cap_dovidi != 0, {}}};
    if (!name_movies(dir, stamp, ffmpeg_extension(codec ? codec : ""), names, 2))
        return EVENT_FAILED;

    int rate = movie_rate(env.cam.lastrate);
    if (debug_level > 6) tavrik_log(LOG_DEBUG, 0, "%s FPS %d", "event_ffmpeg_newfile", rate);

    int result = EVENT_OK;
    if (conf.ffmpeg_cap_new) {
        movie.ffmpeg_new =
            open_movie(conf, &env.out.failures, codec, movie.newfilename, ev.image, rate);
        if (!movie.ffmpeg_new) {
            const int failed = movie_open_failed(env, "new", movie.newfilename);
            release_claims(names, 2);
            return failed;
        }
        result =
            event_ffmpeg_raise(env, EV_FILE_NEW, event_file{movie.newfilename, FILETYPE_MOVIE});
    }

    if (conf.ffmpeg_cap_dovidi) {
        movie.ffmpeg_dovidi =
            open_movie(conf, &env.out.failures, codec, movie.dovidifilename, env.cam.dovidi, rate);
        if (!movie.ffmpeg_dovidi) {
            const int failed = movie_open_failed(env, "dovidi", movie.dovidifilename);
            release_claims(&names[1], 1);
            return failed > result ? failed : result;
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
        // A timelapse file that exists is continued; one that another camera
        // is writing is not.
        movie_to_name name[] = {{movie.timelapsefilename, "", true, {}}};
        if (!name_movies(target_dir(env.conf), stamp, ffmpeg_extension("mpeg1_tl"), name, 1))
            return EVENT_FAILED;

        movie.ffmpeg_timelapse = open_movie(env.conf, &env.out.failures, "mpeg1_tl",
                                            movie.timelapsefilename, ev.image, 24);
        if (!movie.ffmpeg_timelapse) {
            const int failed = movie_open_failed(env, "timelapse", movie.timelapsefilename);
            release_claims(name, 1);
            return failed;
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
