// Event handlers for the normal, dovidi and timelapse movies.

#include "output/event_ffmpeg.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "output/ffmpeg.hpp"

event_handler event_ffmpeg_raise = event;

namespace {

// Movie names leave room for the four-character extension ffmpeg_open adds.
enum { MOVIE_NAME_MAX = PATH_MAX_TAVRIK - 4 };

const char *target_dir(const context *cnt) {
    const char *dir = cnt->conf.filepath;
    // Unset target_dir: the daemon's working directory.
    return dir ? dir : ".";
}

int movie_rate(const context *cnt) {
    int rate = cnt->lastrate;
    if (rate > 30) return 30;
    if (rate <= 1) return 2;
    return rate;
}

// "dir/stamp" plus suffix, cut to MOVIE_NAME_MAX - 1 characters.
void movie_name(char *dst, const char *dir, const char *stamp, const char *suffix) {
    int n = snprintf(dst, MOVIE_NAME_MAX, "%s/%s%s", dir, stamp, suffix);
    if (n < 0) dst[0] = '\0';
}

void *filetype_data(int filetype) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(filetype));
}

// Neutral chroma for grey cameras: both planes 128, U first then V.
unsigned char *grey2yuv420p(const context *cnt) {
    size_t n = static_cast<size_t>(cnt->imgs.dovidisize) / 2;
    auto *buf = static_cast<unsigned char *>(mymalloc(n));
    memset(buf, 128, n);
    return buf;
}

bool is_grey(const context *cnt) {
    return cnt->imgs.type == VIDEO_PALETTE_GREY;
}

// Opens one movie of luminance y; chroma are the planes following y, or a
// neutral buffer for grey cameras that the record keeps in udata.
ffmpeg *open_movie(context *cnt, const char *codec, char *name, unsigned char *y, int rate) {
    unsigned char *neutral = nullptr;
    unsigned char *u;
    unsigned char *v;
    size_t quarter = static_cast<size_t>(cnt->imgs.dovidisize) / 4;
    if (is_grey(cnt)) {
        neutral = grey2yuv420p(cnt);
        u = neutral;
        v = neutral + quarter;
    } else {
        u = y + cnt->imgs.dovidisize;
        v = u + quarter;
    }
    ffmpeg *ff = ffmpeg_open(codec ? codec : "", name, y, u, v, cnt->imgs.width, cnt->imgs.height,
                             rate, cnt->conf.ffmpeg_bps, cnt->conf.ffmpeg_vbr);
    if (!ff) {
        free(neutral);
        return nullptr;
    }
    ff->udata = neutral;
    return ff;
}

// Closes a movie, frees its neutral chroma and announces the closed file.
void close_movie(context *cnt, ffmpeg **slot, char *name, int filetype) {
    void *udata = (*slot)->udata;
    ffmpeg_close(*slot);
    free(udata);
    *slot = nullptr;
    event_ffmpeg_raise(cnt, EV_FILE_CLOSED, nullptr, name, filetype_data(filetype), nullptr);
}

// Chroma planes of an image for an open movie: its own, or the movie's
// neutral buffer for grey cameras.
void put_with_chroma(const context *cnt, ffmpeg *ff, unsigned char *img) {
    size_t quarter = static_cast<size_t>(cnt->imgs.dovidisize) / 4;
    unsigned char *u;
    if (is_grey(cnt))
        u = static_cast<unsigned char *>(ff->udata);
    else
        u = img + cnt->imgs.dovidisize;
    ffmpeg_put_other_image(ff, img, u, u + quarter);
}

} // namespace

void event_ffmpeg_newfile(context *cnt, int type, unsigned char *img, char *filename,
                          void *eventdata, struct tm *tm) {
    (void)type;
    (void)filename;
    (void)eventdata;
    if (!cnt->conf.ffmpeg_cap_new && !cnt->conf.ffmpeg_cap_dovidi) return;

    const char *pattern = cnt->conf.mpegpath;
    const char *codec = cnt->conf.ffmpeg_video_codec;
    const char *dir = target_dir(cnt);
    char stamp[PATH_MAX_TAVRIK];
    mystrftime(cnt, stamp, sizeof(stamp), pattern ? pattern : "%v-%Y%m%d%H%M%S", tm, nullptr, 0);
    movie_name(cnt->dovidifilename, dir, stamp, "m");
    movie_name(cnt->newfilename, dir, stamp, "");

    int rate = movie_rate(cnt);
    if (debug_level > 6) tavrik_log(LOG_DEBUG, 0, "%s FPS %d", "event_ffmpeg_newfile", rate);

    if (cnt->conf.ffmpeg_cap_new) {
        cnt->ffmpeg_new = open_movie(cnt, codec, cnt->newfilename, img, rate);
        if (!cnt->ffmpeg_new) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (new) file [%s]", cnt->newfilename);
            cnt->finish = 1;
            return;
        }
        event_ffmpeg_raise(cnt, EV_FILE_NEW, nullptr, cnt->newfilename,
                           filetype_data(FILETYPE_MOVIE), nullptr);
    }

    if (cnt->conf.ffmpeg_cap_dovidi) {
        cnt->ffmpeg_dovidi = open_movie(cnt, codec, cnt->dovidifilename, cnt->alg.out, rate);
        if (!cnt->ffmpeg_dovidi) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (dovidi) file [%s]",
                       cnt->dovidifilename);
            cnt->finish = 1;
            return;
        }
        event_ffmpeg_raise(cnt, EV_FILE_NEW, nullptr, cnt->dovidifilename,
                           filetype_data(FILETYPE_MOVIEM), nullptr);
    }
}

void event_ffmpeg_put(context *cnt, int type, unsigned char *img, char *filename, void *eventdata,
                      struct tm *tm) {
    (void)type;
    (void)filename;
    (void)eventdata;
    (void)tm;
    if (cnt->ffmpeg_new) put_with_chroma(cnt, cnt->ffmpeg_new, img);
    // The dovidi movie's planes are the dovidi image itself, fixed at open.
    if (cnt->ffmpeg_dovidi) ffmpeg_put_image(cnt->ffmpeg_dovidi);
}

void event_ffmpeg_closefile(context *cnt, int type, unsigned char *img, char *filename,
                            void *eventdata, struct tm *tm) {
    (void)type;
    (void)img;
    (void)filename;
    (void)eventdata;
    (void)tm;
    if (cnt->ffmpeg_new) close_movie(cnt, &cnt->ffmpeg_new, cnt->newfilename, FILETYPE_MOVIE);
    if (cnt->ffmpeg_dovidi)
        close_movie(cnt, &cnt->ffmpeg_dovidi, cnt->dovidifilename, FILETYPE_MOVIEM);
}

void event_ffmpeg_timelapse(context *cnt, int type, unsigned char *img, char *filename,
                            void *eventdata, struct tm *tm) {
    (void)type;
    (void)filename;
    (void)eventdata;
    if (!cnt->ffmpeg_timelapse) {
        const char *pattern = cnt->conf.timepath;
        char stamp[PATH_MAX_TAVRIK];
        mystrftime(cnt, stamp, sizeof(stamp), pattern ? pattern : "%Y%m%d-timelapse", tm, nullptr,
                   0);
        movie_name(cnt->timelapsefilename, target_dir(cnt), stamp, "");

        cnt->ffmpeg_timelapse = open_movie(cnt, "mpeg1_tl", cnt->timelapsefilename, img, 24);
        if (!cnt->ffmpeg_timelapse) {
            tavrik_log(LOG_ERR, 1, "ffopen_open error creating (timelapse) file [%s]",
                       cnt->timelapsefilename);
            cnt->finish = 1;
            return;
        }
        event_ffmpeg_raise(cnt, EV_FILE_NEW, nullptr, cnt->timelapsefilename,
                           filetype_data(FILETYPE_TIMELAPSE), nullptr);
    }
    put_with_chroma(cnt, cnt->ffmpeg_timelapse, img);
}

void event_ffmpeg_timelapseend(context *cnt, int type, unsigned char *img, char *filename,
                               void *eventdata, struct tm *tm) {
    (void)type;
    (void)img;
    (void)filename;
    (void)eventdata;
    (void)tm;
    if (cnt->ffmpeg_timelapse)
        close_movie(cnt, &cnt->ffmpeg_timelapse, cnt->timelapsefilename, FILETYPE_TIMELAPSE);
}
