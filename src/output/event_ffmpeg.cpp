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
#include "capture/netcam_av.hpp"
#include "output/ffmpeg.hpp"
#include "output/movie_copy.hpp"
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
    // Its own extension instead of the one shared by the others.
    const char *ext = nullptr;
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
            std::string path = std::string(movies[i].name) + (movies[i].ext ? movies[i].ext : ext);
            if (movie_file_claim(path.c_str()))
                movies[i].claimed = path;
            else
                all = false;
        }
        if (all) {
            for (int i = 0; k > 1 && i < count; i++) {
                if (!movies[i].open) continue;
                tavrik_log(LOG_INFO, 0, "Movie %s/%s%s%s is being written already: this one is %s",
                           dir, stamp, movies[i].tail, movies[i].ext ? movies[i].ext : ext,
                           movies[i].claimed.c_str());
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

const char COPY_EXT[] = ".mp4";

// Whether this event's normal movie copies the camera's packets. Says once
// per camera why not, when the option asks for it and the camera cannot.
bool copy_wanted(const event_env &env) {
    const config &conf = env.conf;
    if (!conf.ffmpeg_cap_new || !conf.netcam_stream_copy) return false;
    const char *codec = "";
    if (netcam_av_copyable(env.cam.copy_source, &codec)) return true;
    movies &movie = env.out.movie;
    if (!movie.copy_refusal_logged) {
        movie.copy_refusal_logged = 1;
        if (!env.cam.copy_source)
            tavrik_log(LOG_ERR, 0,
                       "netcam_stream_copy works for rtsp:// and rtsps:// cameras only: movies "
                       "are encoded instead");
        else if (!strcmp(codec, "h264") || !strcmp(codec, "hevc"))
            // The camera started without keeping its packets.
            tavrik_log(LOG_ERR, 0,
                       "netcam_stream_copy (with ffmpeg_cap_new) takes effect when the camera "
                       "starts again: movies are encoded until then");
        else
            tavrik_log(LOG_ERR, 0,
                       "netcam_stream_copy: the camera sends %s, not H.264 or H.265: movies are "
                       "encoded instead",
                       *codec ? codec : "no video yet");
    }
    return false;
}

// The name a pending copy movie claimed: its stem and ".mp4".
std::string copy_claim(const movies &movie) {
    return std::string(movie.newfilename) + COPY_EXT;
}

// Opens the encoded normal movie in place of a copy that could not start:
// same stem, the codec's extension.
int open_encoded_instead(const event_env &env, const event_frame &ev) {
    const config &conf = env.conf;
    movies &movie = env.out.movie;
    const char *codec = conf.ffmpeg_video_codec ? conf.ffmpeg_video_codec : "";
    const char *ext = ffmpeg_extension(codec);
    movie_file_release(copy_claim(movie).c_str());
    std::string claimed = std::string(movie.newfilename) + (ext ? ext : "");
    if (ext && !movie_file_claim(claimed.c_str())) {
        tavrik_log(LOG_ERR, 0, "Movie %s is being written already: no movie of this event",
                   claimed.c_str());
        return EVENT_FAILED;
    }
    movie.ffmpeg_new = open_movie(conf, &env.out.failures, codec, movie.newfilename, ev.image,
                                  movie_rate(env.cam.lastrate));
    if (!movie.ffmpeg_new) {
        const int failed = movie_open_failed(env, "new", movie.newfilename);
        if (ext) movie_file_release(claimed.c_str());
        return failed;
    }
    tavrik_log(LOG_INFO, 0, "Movie %s is encoded: the camera's packets could not be copied",
               movie.newfilename);
    return event_ffmpeg_raise(env, EV_FILE_NEW, event_file{movie.newfilename, FILETYPE_MOVIE});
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
    bool copy = copy_wanted(env);
    movie_to_name names[] = {
        {movie.newfilename, "", conf.ffmpeg_cap_new != 0, {}, copy ? COPY_EXT : nullptr},
        {movie.dovidifilename, "m", conf.ffmpeg_cap_dovidi != 0, {}}};
    if (!name_movies(dir, stamp, ffmpeg_extension(codec ? codec : ""), names, 2))
        return EVENT_FAILED;

    int rate = movie_rate(env.cam.lastrate);
    if (debug_level > 6) tavrik_log(LOG_DEBUG, 0, "%s FPS %d", "event_ffmpeg_newfile", rate);

    int result = EVENT_OK;
    if (copy) {
        // The file is made with the first picture the event saves: the
        // movie starts at the camera's key frame before that picture.
        movie.copy_pending = 1;
    } else if (conf.ffmpeg_cap_new) {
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

int event_ffmpeg_copy_put(const event_env &env, const event_frame &ev) {
    movies &movie = env.out.movie;
    int64_t at = ev.image.captured_us;
    netcam_av *cam = env.cam.copy_source;
    if (movie.copy_pending) {
        // A repeated or grey frame (camera lost) has no packets: the movie
        // starts with the first real picture.
        if (at == 0 && cam) return EVENT_OK;
        movie.copy_pending = 0;
        std::string stem = movie.newfilename;
        movie.copy_new = cam ? movie_copy_start(cam, movie.newfilename, at) : nullptr;
        if (!movie.copy_new) {
            // A failed open may have added the extension already.
            snprintf(movie.newfilename, sizeof(movie.newfilename), "%s", stem.c_str());
            return open_encoded_instead(env, ev);
        }
        int r = event_ffmpeg_raise(env, EV_FILE_NEW, event_file{movie.newfilename, FILETYPE_MOVIE});
        if (movie_copy_feed(movie.copy_new, cam, at) < 0) return EVENT_FAILED;
        return r;
    }
    if (!movie.copy_new || at == 0 || !cam) return EVENT_OK;
    // A camera re-opened since the movie began ends what it can copy
    // (logged once); the movie is closed with the event.
    return movie_copy_feed(movie.copy_new, cam, at) < 0 ? EVENT_FAILED : EVENT_OK;
}

int event_ffmpeg_closefile(const event_env &env) {
    movies &movie = env.out.movie;
    int result = EVENT_OK;
    if (movie.copy_pending) {
        movie.copy_pending = 0;
        movie_file_release(copy_claim(movie).c_str());
    }
    if (movie.copy_new) {
        movie_copy_close(movie.copy_new);
        movie.copy_new = nullptr;
        movie_file_release(movie.newfilename);
        result =
            event_ffmpeg_raise(env, EV_FILE_CLOSED, event_file{movie.newfilename, FILETYPE_MOVIE});
    }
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
