// Movies and timelapse movies through libavformat/libavcodec.

#include "output/ffmpeg.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "output/write_failures.hpp"

namespace {

bool no_room(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// A failed write of a movie: counted and logged once a minute when the
// movie has a failure record, else logged. errno holds the error.
void movie_write_failed(const ffmpeg *ff, const char *what) {
    const int err = errno;
    if (ff->failures)
        write_failure(ff->failures, "movie", err, time(nullptr), "%s", what);
    else
        tavrik_log(LOG_ERR, 1, "%s", what);
}

void movie_write_done(const ffmpeg *ff) {
    if (ff->failures) write_success(ff->failures, "movie", time(nullptr));
}

// The MPEG video sequence end code closes every part of a timelapse file, so
// a file continued later holds complete sequences one after the other.
const unsigned char mpeg1_trailer[] = {0x00, 0x00, 0x01, 0xb7};

enum { AVIO_BUFFER_SIZE = 32768 };

struct oformat_choice {
    const AVOutputFormat *of;
    AVCodecID codec_id;
    // Encoder by name, when the codec id alone could pick another one.
    const char *encoder;
};

// What each value of the codec option writes: container (libavformat's short
// name), codec (NONE: the container's own) and the extension of the file.
struct oformat_row {
    const char *option;
    const char *format;
    const char *ext;
    AVCodecID codec_id;
    const char *encoder;
};
const oformat_row oformat_table[] = {
    {"mpeg1_tl", "mpeg1video", ".mpg", AV_CODEC_ID_NONE, nullptr},
    {"mpeg4", "avi", ".avi", AV_CODEC_ID_NONE, nullptr},
    {"msmpeg4", "avi", ".avi", AV_CODEC_ID_MSMPEG4V2, nullptr},
    {"swf", "swf", ".swf", AV_CODEC_ID_NONE, nullptr},
    {"flv", "flv", ".flv", AV_CODEC_ID_FLV1, nullptr},
    {"ffv1", "avi", ".avi", AV_CODEC_ID_FFV1, nullptr},
    {"mov", "mov", ".mov", AV_CODEC_ID_NONE, nullptr},
    {"mp4", "mp4", ".mp4", AV_CODEC_ID_H264, "libx264"},
    {"hevc", "mp4", ".mp4", AV_CODEC_ID_HEVC, "libx265"},
};

const oformat_row *oformat_of(const char *codec) {
    for (const oformat_row &row : oformat_table)
        if (strcmp(codec, row.option) == 0) return &row;
    return nullptr;
}

// Maps the codec option to container, codec and extension, and appends the
// extension to filename. of is NULL after logging when the value is refused.
oformat_choice get_oformat(const char *codec, char *filename) {
    oformat_choice r = {nullptr, AV_CODEC_ID_NONE, nullptr};
    if (strcmp(codec, "mpeg1") == 0) {
        tavrik_log(LOG_ERR, 0, "*** mpeg1 support for normal videos has been disabled ***");
        return r;
    }
    const oformat_row *row = oformat_of(codec);
    if (!row) {
        tavrik_log(LOG_ERR, 0, "ffmpeg_video_codec option value %s is not supported", codec);
        return r;
    }
    r.codec_id = row->codec_id;
    r.encoder = row->encoder;

    strcat(filename, row->ext);

    r.of = av_guess_format(row->format, nullptr, nullptr);
    if (!r.of) {
        tavrik_log(LOG_ERR, 0, "Could not guess format for %s", codec);
        return r;
    }
    if (r.codec_id == AV_CODEC_ID_NONE) r.codec_id = r.of->video_codec;
    return r;
}

// File access layer: the muxer writes through an AVIOContext of ours, so a
// timelapse file can be opened for appending and no part of a file name is
// ever taken for a libavformat protocol.

// Opens for writing, truncating. -1 with errno set on failure.
int file_open(const char *name) {
    const char *path = name;
    if (strncmp(path, "file:", 5) == 0) path += 5;
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Opens for writing at the end: an existing file is continued. The name is
// what follows the first ':' ("appfile:/path").
int file_open_append(const char *name) {
    const char *colon = strchr(name, ':');
    const char *path = colon ? colon + 1 : name;
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

int file_read(void *opaque, uint8_t *buf, int size) {
    int fd = *static_cast<int *>(opaque);
    ssize_t n = read(fd, buf, static_cast<size_t>(size));
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

} // namespace

int file_write(void *opaque, uint8_t *buf, int size) {
    int fd = *static_cast<int *>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return done;
}

int64_t file_seek(void *opaque, int64_t offset, int whence) {
    int fd = *static_cast<int *>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    off_t r = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

namespace {

// Flushes and releases the I/O context and closes the descriptor.
int file_close(ffmpeg *ff) {
    int ret = 0;
    if (ff->pb) {
        avio_flush(ff->pb);
        if (ff->pb->error < 0) ret = ff->pb->error;
        av_freep(&ff->pb->buffer);
        avio_context_free(&ff->pb);
        if (ff->oc) ff->oc->pb = nullptr;
    }
    if (ff->fd >= 0) {
        if (close(ff->fd) != 0 && ret == 0) ret = AVERROR(errno);
        ff->fd = -1;
    }
    return ret;
}

// Hands the open descriptor to the muxer. An appended file is not seekable:
// the muxer must not go back into the earlier part.
int file_attach(ffmpeg *ff, bool append) {
    auto *buffer = static_cast<unsigned char *>(av_malloc(AVIO_BUFFER_SIZE));
    if (!buffer) return AVERROR(ENOMEM);
    ff->pb = avio_alloc_context(buffer, AVIO_BUFFER_SIZE, 1, &ff->fd, file_read, file_write,
                                append ? nullptr : file_seek);
    if (!ff->pb) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    ff->oc->pb = ff->pb;
    ff->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    return 0;
}

// Opens the movie file, creating missing directories once. Logs and returns
// -1 on failure.
int open_movie_file(ffmpeg *ff, const char *filename) {
    std::string name = ff->is_mpeg1_tl ? std::string("appfile:") + filename : filename;
    auto do_open = [&]() {
        return ff->is_mpeg1_tl ? file_open_append(name.c_str()) : file_open(name.c_str());
    };

    ff->fd = do_open();
    if (ff->fd < 0) {
        if (errno == ENOENT) {
            if (create_path(filename) == -1) return -1;
            ff->fd = do_open();
            if (ff->fd < 0) {
                tavrik_log(LOG_ERR, 1, "url_fopen - error opening file %s", filename);
                return -1;
            }
        } else if (errno == EACCES) {
            tavrik_log(LOG_ERR, 1,
                       "url_fopen - error opening file %s ... check access rights to target "
                       "directory",
                       filename);
            return -1;
        } else if (!no_room(errno)) {
            tavrik_log(LOG_ERR, 1, "Error opening file %s", filename);
            return -1;
        } else {
            return -1; // the caller reports a full disk, once a minute
        }
    }
    if (file_attach(ff, ff->is_mpeg1_tl) < 0) {
        errno = ENOMEM;
        tavrik_log(LOG_ERR, 1, "Error opening file %s", filename);
        return -1;
    }
    return 0;
}

// Writes one packet the encoder handed back; errors are logged and the movie
// goes on.
void write_packet(ffmpeg *ff) {
    AVPacket *pkt = ff->pkt;
    pkt->stream_index = ff->video_st->index;
    // Every frame lasts one tick; without it mov's edit list cuts the last one.
    if (pkt->duration == 0) pkt->duration = 1;
    av_packet_rescale_ts(pkt, ff->c->time_base, ff->video_st->time_base);
    int ret = av_write_frame(ff->oc, pkt);
    av_packet_unref(pkt);
    // A fragment the muxer just completed goes to the file now, whatever
    // the library does at its own flush points.
    if (ret == 0 && ff->is_fragmented_mp4) avio_flush(ff->pb);
    if (ret == 0 && ff->pb && ff->pb->error < 0) ret = ff->pb->error;
    if (ret != 0) {
        set_errno_from(ret);
        movie_write_failed(ff, "Error while writing video frame");
    } else {
        movie_write_done(ff);
    }
}

// Writes every packet the encoder has ready.
void receive_packets(ffmpeg *ff) {
    for (;;) {
        int ret = avcodec_receive_packet(ff->c, ff->pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) {
            set_errno_from(ret);
            tavrik_log(LOG_ERR, 1, "Error while encoding video frame");
            return;
        }
        write_packet(ff);
    }
}

void set_planes(AVFrame *frame, const AVCodecContext *c, unsigned char *y, unsigned char *u,
                unsigned char *v) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = c->width;
    frame->height = c->height;
    frame->data[0] = y;
    frame->data[1] = u;
    frame->data[2] = v;
    frame->linesize[0] = c->width;
    frame->linesize[1] = c->width / 2;
    frame->linesize[2] = c->width / 2;
}

// Full-range levels (what frames carry) to the limited range of video:
// Y' = 16 + round(Y * 219 / 255), C' = 128 + round((C - 128) * 224 / 255).
// Neither ever falls half way between two levels, so both are
// floor((v * mul + add) / 255) with mul 219, add 16 * 255 + 127 for luma and
// mul 224, add 128 * 31 + 127 for chroma. The sum stays below 65536, where
// x / 255 is (x * 0x8081) >> 23 exactly; the vector path computes just that
// on 16-bit lanes, so both paths give the same bytes.
constexpr unsigned LIMITED_LUMA_MUL = 219, LIMITED_LUMA_ADD = 16 * 255 + 127;
constexpr unsigned LIMITED_CHROMA_MUL = 224, LIMITED_CHROMA_ADD = 128 * 31 + 127;

inline unsigned char to_limited(unsigned v, unsigned mul, unsigned add) {
    return static_cast<unsigned char>(((v * mul + add) * 0x8081u) >> 23);
}

#ifdef __SSE2__
inline __m128i to_limited_words(__m128i w, __m128i mul, __m128i add, __m128i k) {
    return _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(_mm_mullo_epi16(w, mul), add), k), 7);
}
#endif

void row_to_limited(unsigned char *d, const unsigned char *s, int width, unsigned mul,
                    unsigned add) {
    int x = 0;
#ifdef __SSE2__
    const __m128i vmul = _mm_set1_epi16(static_cast<short>(mul));
    const __m128i vadd = _mm_set1_epi16(static_cast<short>(add));
    const __m128i k = _mm_set1_epi16(static_cast<short>(0x8081));
    const __m128i z = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
        const __m128i lo = to_limited_words(_mm_unpacklo_epi8(v, z), vmul, vadd, k);
        const __m128i hi = to_limited_words(_mm_unpackhi_epi8(v, z), vmul, vadd, k);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < width; x++)
        d[x] = to_limited(s[x], mul, add);
}

void plane_to_limited(unsigned char *dst, int dst_stride, const unsigned char *src, int src_stride,
                      int width, int height, unsigned mul, unsigned add) {
    for (int y = 0; y < height; y++)
        row_to_limited(dst + static_cast<size_t>(y) * dst_stride,
                       src + static_cast<size_t>(y) * src_stride, width, mul, add);
}

// pic's planes, at the movie's size, into ff->limited.
void frame_to_limited(ffmpeg *ff, const AVFrame *pic) {
    AVFrame *out = ff->limited;
    int w = ff->c->width, h = ff->c->height;
    plane_to_limited(out->data[0], out->linesize[0], pic->data[0], pic->linesize[0], w, h,
                     LIMITED_LUMA_MUL, LIMITED_LUMA_ADD);
    for (int p = 1; p <= 2; p++)
        plane_to_limited(out->data[p], out->linesize[p], pic->data[p], pic->linesize[p], w / 2,
                         h / 2, LIMITED_CHROMA_MUL, LIMITED_CHROMA_ADD);
}

// The encoded frame is reference counted, its planes from a pool: the
// encoder takes a reference to what it keeps instead of copying the planes.
// Before a frame is filled, planes the encoder still holds are swapped for
// free ones from the pool.
bool limited_frame_writable(ffmpeg *ff) {
    AVFrame *f = ff->limited;
    if (f->buf[0] && av_buffer_is_writable(f->buf[0])) return true;
    av_buffer_unref(&f->buf[0]);
    f->buf[0] = av_buffer_pool_get(ff->limited_pool);
    if (!f->buf[0]) return false;
    const size_t luma = static_cast<size_t>(ff->c->width) * ff->c->height;
    unsigned char *p = f->buf[0]->data;
    set_planes(f, ff->c, p, p + luma, p + luma + luma / 4);
    return true;
}

AVFrame *alloc_limited_frame(ffmpeg *ff) {
    const AVCodecContext *c = ff->c;
    const size_t luma = static_cast<size_t>(c->width) * c->height;
    ff->limited_pool = av_buffer_pool_init(luma + 2 * (luma / 4) + 64, nullptr);
    AVFrame *f = ff->limited_pool ? av_frame_alloc() : nullptr;
    if (!f) return nullptr;
    ff->limited = f;
    if (!limited_frame_writable(ff)) {
        av_frame_free(&ff->limited);
        return nullptr;
    }
    return f;
}

void free_limited_frame(ffmpeg *ff) {
    av_frame_free(&ff->limited);
    // The pool goes once the encoder has let go of its last frame.
    av_buffer_pool_uninit(&ff->limited_pool);
}

// ffmpeg_variable_bitrate is documented as a quantiser from 2 (best) to 31
// (worst); the encoder takes the quality in lambda units.
int vbr_quality(int vbr) {
    return vbr * FF_QP2LAMBDA;
}

} // namespace

int ffmpeg_vbr_crf(int vbr) {
    int q = std::clamp(vbr, 2, 31);
    return static_cast<int>(std::lround(6.0 * std::log2(3.2 * q)));
}

namespace {

// Fragmented MP4 whose moov comes first: a browser starts playing while the
// file is still downloading, and a file cut off at any point (kill -9, power
// loss) still holds every fragment written before. A new fragment starts at
// every key frame.
const char *const MP4_MOVFLAGS = "frag_keyframe+empty_moov+default_base_moof";

// Encoder settings of "mp4" (libx264) and "hevc" (libx265). Zero-latency
// tuning keeps the encoder from holding frames back (no B-frames, no
// look-ahead), so with a key frame every two seconds a cut-off movie loses
// at most the last two seconds; the presets keep up with a camera's rate at
// 1080p on a few cores. Logs and returns -1 when the encoder refuses one of
// them.
int set_x26x_options(AVCodecContext *c, bool hevc, int rate, int bps, int vbr) {
    c->gop_size = std::max(1, FFMPEG_KEYFRAME_SECONDS * rate);
    if (vbr) {
        c->bit_rate = 0;
    } else {
        // Constant bit rate: the average is bps and a one-second buffer
        // keeps every second near it.
        c->bit_rate = bps;
        c->rc_max_rate = bps;
        c->rc_buffer_size = bps;
    }
    struct opt {
        const char *name;
        const char *value;
    };
    char crf[16];
    snprintf(crf, sizeof(crf), "%d", ffmpeg_vbr_crf(vbr));
    const opt opts[] = {
        {"preset", hevc ? "ultrafast" : "veryfast"},
        {"tune", "zerolatency"},
        // Every browser that plays H.264 decodes High; H.265 8-bit 4:2:0 is Main.
        {"profile", hevc ? "main" : "high"},
        {"crf", vbr ? crf : nullptr},
        // x265 prints its settings to standard error for every movie. And
        // libx265 3.5 leaks its loop-filter rows (200 kB per 1080p movie)
        // when SAO is off, as the fast presets have it; SAO on costs some
        // speed and leaks nothing of the kind.
        {"x265-params", hevc ? "log-level=error:sao=1" : nullptr},
    };
    for (const opt &o : opts) {
        if (!o.value) continue;
        int ret = av_opt_set(c->priv_data, o.name, o.value, 0);
        if (ret < 0) {
            set_errno_from(ret);
            tavrik_log(LOG_ERR, 1, "Codec option %s=%s not accepted", o.name, o.value);
            return -1;
        }
    }
    return 0;
}

} // namespace

void ffmpeg_avcodec_log(void *ignoreme, int errno_flag, const char *fmt, va_list vl) {
    (void)ignoreme;
    if (debug_level == 0) return;
    // The library's own verbosity still applies: its debug and trace output
    // (several lines per frame) would flood the system log.
    if (errno_flag > av_log_get_level()) return;
    char buf[1024];
    va_list ap;
    va_copy(ap, vl);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    size_t len = strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        buf[--len] = '\0';
    tavrik_log(LOG_ERR, 0, "ffmpeg_avcodec_log: %s - flag %d", buf, errno_flag);
}

const char *ffmpeg_extension(const char *ffmpeg_video_codec) {
    const oformat_row *row = oformat_of(ffmpeg_video_codec ? ffmpeg_video_codec : "");
    return row ? row->ext : nullptr;
}

void set_errno_from(int averror) {
    errno = averror < 0 ? AVUNERROR(averror) : 0;
}

void ffmpeg_init() {
    tavrik_log(LOG_INFO, 0, "ffmpeg LIBAVCODEC_BUILD %d LIBAVFORMAT_BUILD %d", LIBAVCODEC_BUILD,
               LIBAVFORMAT_BUILD);
    av_log_set_callback(ffmpeg_avcodec_log);
}

ffmpeg *ffmpeg_open(const char *ffmpeg_video_codec, char *filename, unsigned char *y,
                    unsigned char *u, unsigned char *v, int width, int height, int rate, int bps,
                    int vbr) {
    auto *ff = static_cast<ffmpeg *>(mymalloc(sizeof(ffmpeg)));
    memset(ff, 0, sizeof(*ff));
    ff->fd = -1;
    ff->vbr = vbr;
    snprintf(ff->codec, sizeof(ff->codec), "%s", ffmpeg_video_codec);

    oformat_choice choice = get_oformat(ff->codec, filename);
    if (!choice.of) {
        free(ff);
        return nullptr;
    }
    ff->is_mpeg1_tl = strcmp(ff->codec, "mpeg1_tl") == 0;

    int ret = avformat_alloc_output_context2(&ff->oc, choice.of, nullptr, nullptr);
    if (ret < 0 || !ff->oc) {
        set_errno_from(ret);
        tavrik_log(LOG_ERR, 1, "Memory error while allocating output media context");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    char url[1024];
    snprintf(url, sizeof(url), "%s", filename);
    av_freep(&ff->oc->url);
    ff->oc->url = av_strdup(url);

    if (choice.codec_id == AV_CODEC_ID_NONE) {
        tavrik_log(LOG_ERR, 0, "Failed to obtain a proper video codec");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    ff->video_st = avformat_new_stream(ff->oc, nullptr);
    if (!ff->video_st) {
        tavrik_log(LOG_ERR, 1, "av_new_stream - could not alloc stream");
        ffmpeg_cleanups(ff);
        return nullptr;
    }

    const AVCodec *codec = choice.encoder ? avcodec_find_encoder_by_name(choice.encoder)
                                          : avcodec_find_encoder(choice.codec_id);
    if (!codec) {
        tavrik_log(LOG_ERR, 1, "Codec not found");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    ff->c = avcodec_alloc_context3(codec);
    if (!ff->c) {
        tavrik_log(LOG_ERR, 1, "Memory error while allocating output media context");
        ffmpeg_cleanups(ff);
        return nullptr;
    }

    AVCodecContext *c = ff->c;
    c->codec_type = AVMEDIA_TYPE_VIDEO;
    c->codec_id = choice.codec_id;
    if (strcmp(ff->codec, "ffv1") == 0) c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    c->bit_rate = bps;
    c->width = width;
    c->height = height;
    c->time_base = AVRational{1, rate};
    c->framerate = AVRational{rate, 1};
    if (debug_level > 6) tavrik_log(LOG_DEBUG, 0, "%s FPS %d", "ffmpeg_open", rate);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Said where the format carries it; players assume it anyway.
    c->color_range = AVCOL_RANGE_MPEG;
    if (choice.encoder) {
        ff->is_fragmented_mp4 = 1;
        // MP4 keeps the parameter sets in the moov, not in the stream.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (set_x26x_options(c, choice.codec_id == AV_CODEC_ID_HEVC, rate, bps, vbr) < 0) {
            ffmpeg_cleanups(ff);
            return nullptr;
        }
    } else {
        if (vbr) {
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->global_quality = vbr_quality(vbr);
        }
        c->gop_size = choice.codec_id == AV_CODEC_ID_MPEG1VIDEO ? 10 : 12;
        if (strcmp(choice.of->name, "mov") == 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    pthread_mutex_lock(&global_lock);
    ret = avcodec_open2(c, codec, nullptr);
    pthread_mutex_unlock(&global_lock);
    if (ret < 0) {
        set_errno_from(ret);
        tavrik_log(LOG_ERR, 1, "avcodec_open - could not open codec");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    ff->codec_open = 1;
    ret = avcodec_parameters_from_context(ff->video_st->codecpar, c);
    if (ret < 0) {
        set_errno_from(ret);
        tavrik_log(LOG_ERR, 0, "ffmpeg av_set_parameters error: Invalid output format parameters");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    ff->video_st->time_base = c->time_base;
    // Apple's players take H.265 in MP4 only under this sample entry (the
    // parameter sets in the header alone, as x265 gives them here); the
    // others take either.
    if (choice.codec_id == AV_CODEC_ID_HEVC)
        ff->video_st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

    ff->picture = av_frame_alloc();
    ff->pkt = av_packet_alloc();
    ff->limited = alloc_limited_frame(ff);
    if (!ff->picture || !ff->pkt || !ff->limited) {
        errno = ENOMEM;
        tavrik_log(LOG_ERR, 1, "avcodec_alloc_frame - could not alloc frame");
        ffmpeg_cleanups(ff);
        return nullptr;
    }
    if (vbr && !ff->is_fragmented_mp4) ff->picture->quality = vbr_quality(vbr);
    set_planes(ff->picture, c, y, u, v);
    ff->limited->color_range = AVCOL_RANGE_MPEG;

    if (open_movie_file(ff, filename) < 0) {
        ffmpeg_cleanups(ff);
        return nullptr;
    }

    AVDictionary *muxer_opts = nullptr;
    if (ff->is_fragmented_mp4) av_dict_set(&muxer_opts, "movflags", MP4_MOVFLAGS, 0);
    ret = avformat_write_header(ff->oc, &muxer_opts);
    av_dict_free(&muxer_opts);
    // The header on disk at once: a movie cut off before its first
    // fragment is still an MP4 file, and a disk without room shows now
    // rather than as a movie of nothing.
    if (ret >= 0 && ff->pb) {
        avio_flush(ff->pb);
        if (ff->pb->error < 0) ret = ff->pb->error;
    }
    if (ret < 0) {
        set_errno_from(ret);
        const int err = errno;
        const bool appends = ff->is_mpeg1_tl;
        if (!no_room(err))
            tavrik_log(LOG_ERR, 0,
                       "ffmpeg av_set_parameters error: Invalid output format parameters");
        ffmpeg_cleanups(ff);
        // A new file that got nothing must not stay behind; a continued
        // timelapse file keeps what it had.
        if (!appends) unlink(filename);
        errno = err;
        return nullptr;
    }
    return ff;
}

AVFrame *ffmpeg_prepare_frame(ffmpeg *ff, unsigned char *y, unsigned char *u, unsigned char *v) {
    AVFrame *picture = av_frame_alloc();
    if (!picture) {
        errno = ENOMEM;
        tavrik_log(LOG_ERR, 1, "Could not alloc frame");
        return nullptr;
    }
    if (ff->vbr && !ff->is_fragmented_mp4) picture->quality = vbr_quality(ff->vbr);
    set_planes(picture, ff->c, y, u, v);
    return picture;
}

void ffmpeg_put_frame(ffmpeg *ff, AVFrame *pic) {
    // The caller may overwrite pic's planes as soon as this returns: what
    // the encoder keeps is the converted copy.
    if (!limited_frame_writable(ff)) {
        errno = ENOMEM;
        tavrik_log(LOG_ERR, 1, "Error while encoding video frame");
        return;
    }
    frame_to_limited(ff, pic);
    AVFrame *out = ff->limited;
    out->quality = pic->quality;
    out->pts = ff->next_pts++;
    int ret = avcodec_send_frame(ff->c, out);
    if (ret < 0) {
        set_errno_from(ret);
        tavrik_log(LOG_ERR, 1, "Error while encoding video frame");
        return;
    }
    receive_packets(ff);
}

void ffmpeg_put_other_image(ffmpeg *ff, unsigned char *y, unsigned char *u, unsigned char *v) {
    AVFrame *picture = ffmpeg_prepare_frame(ff, y, u, v);
    if (!picture) return;
    ffmpeg_put_frame(ff, picture);
    av_frame_free(&picture);
}

void ffmpeg_put_image(ffmpeg *ff) {
    ffmpeg_put_frame(ff, ff->picture);
}

void ffmpeg_close(ffmpeg *ff) {
    if (ff->video_st && ff->codec_open) {
        // Encoders may hold frames back (B-frames, look-ahead): collect them
        // before the trailer, or the end of every movie is lost.
        int ret = avcodec_send_frame(ff->c, nullptr);
        if (ret < 0) {
            set_errno_from(ret);
            tavrik_log(LOG_ERR, 1, "Error while encoding video frame");
        } else {
            receive_packets(ff);
        }
    }

    int ret = av_write_trailer(ff->oc);
    const bool trailer_failed = ret < 0;
    if (trailer_failed) {
        set_errno_from(ret);
        movie_write_failed(ff, "Error while writing video frame");
    }
    if (ff->is_mpeg1_tl && ff->pb) {
        avio_write(ff->pb, mpeg1_trailer, sizeof(mpeg1_trailer));
        avio_flush(ff->pb);
    }

    if (ff->codec_open) {
        pthread_mutex_lock(&global_lock);
        avcodec_free_context(&ff->c);
        pthread_mutex_unlock(&global_lock);
        ff->codec_open = 0;
    }
    av_frame_free(&ff->picture);
    free_limited_frame(ff);
    av_packet_free(&ff->pkt);

    if (!(ff->oc->oformat->flags & AVFMT_NOFILE)) {
        ret = file_close(ff);
        // The error of a failed trailer stays with the file: said once.
        if (ret < 0 && !trailer_failed) {
            set_errno_from(ret);
            movie_write_failed(ff, "Error while writing video frame");
        }
    }
    avformat_free_context(ff->oc);
    avcodec_free_context(&ff->c);
    free(ff);
}

void ffmpeg_cleanups(ffmpeg *ff) {
    if (!ff) return;
    if (ff->codec_open) {
        pthread_mutex_lock(&global_lock);
        avcodec_free_context(&ff->c);
        pthread_mutex_unlock(&global_lock);
    }
    av_frame_free(&ff->picture);
    free_limited_frame(ff);
    av_packet_free(&ff->pkt);
    // Nothing is written, but a descriptor opened before a failed header
    // must not leak.
    file_close(ff);
    if (ff->oc) avformat_free_context(ff->oc);
    avcodec_free_context(&ff->c);
    free(ff);
}
