#pragma once
// Movies and timelapse movies through the FFmpeg libraries.

#include <cstdarg>
#include <cstdint>

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVFrame;
struct AVBufferPool;
struct AVPacket;
struct AVIOContext;
struct write_failures;

// One open movie. Allocated by ffmpeg_open, released by ffmpeg_close (or by
// ffmpeg_cleanups when opening fails half way).
struct ffmpeg {
    AVFormatContext *oc;
    AVStream *video_st;
    AVCodecContext *c;
    // Frame whose planes were fixed at open (ffmpeg_put_image).
    AVFrame *picture;
    // The frame as encoded, in planes of its own: frames carry full-range
    // levels (as JPEG does), movies the limited range of video that every
    // player assumes for them.
    AVFrame *limited;
    AVBufferPool *limited_pool;
    // Reused for every encoded packet.
    AVPacket *pkt;
    // Owned by the caller (neutral chroma of grey cameras).
    void *udata;
    // ffmpeg_variable_bitrate: 0 = constant bit rate, else the quantiser.
    int vbr;
    char codec[20];

    // Our own file access: the muxer writes through pb into fd.
    AVIOContext *pb;
    int fd;
    int codec_open;
    int is_mpeg1_tl;
    // "mp4"/"hevc": x264/x265 in fragmented MP4. The quality lives in the
    // encoder's rate control, not in each frame, and every fragment the
    // muxer completes goes to the file at once.
    int is_fragmented_mp4;
    // The encoder numbers frames itself: one tick of 1/rate per frame.
    int64_t next_pts;
    // Where failed writes are counted and logged once a minute (a full disk
    // fails every frame); NULL: each one is logged. Set by the caller.
    write_failures *failures;
};

// "mp4" and "hevc" movies put a key frame (and so a new fragment) at least
// this often, in seconds at the movie's rate.
constexpr int FFMPEG_KEYFRAME_SECONDS = 2;

// ffmpeg_variable_bitrate (a quantiser, 2 best to 31 worst; values outside
// are taken as the nearest end) as the constant-quality factor (CRF) of
// x264/x265 for the same quantiser step size: an MPEG-4 quantiser q steps by
// 2q, an H.264/H.265 QP by 0.625 * 2^(QP/6), so CRF = 6 log2(3.2 q),
// rounded: 2 -> 16, 5 -> 24, 10 -> 30, 31 -> 40.
int ffmpeg_vbr_crf(int vbr);

// Once at start-up: version log line and the library log callback.
void ffmpeg_init();

// Sets errno from a library error code (AVERROR(e) gives e, anything else 0),
// so that the log line after it carries the system error text.
void set_errno_from(int averror);

// The extension ffmpeg_open gives a movie of this codec option value (".avi",
// ".mpg" for "mpeg1_tl", ...), or NULL for a value it refuses.
const char *ffmpeg_extension(const char *ffmpeg_video_codec);

// Creates the movie. Appends the extension to filename in place (the buffer
// must have 4 bytes to spare). The planes must stay valid until the movie is
// closed when ffmpeg_put_image is used. NULL on failure, after logging;
// a file system without room (ENOSPC, EDQUOT in errno) is left to the caller
// to log, and no empty file is left behind for it.
ffmpeg *ffmpeg_open(const char *ffmpeg_video_codec, char *filename, unsigned char *y,
                    unsigned char *u, unsigned char *v, int width, int height, int rate, int bps,
                    int vbr);
// Encodes whatever the planes given at open hold now.
void ffmpeg_put_image(ffmpeg *ffmpeg);
// Encodes the given planes.
void ffmpeg_put_other_image(ffmpeg *ffmpeg, unsigned char *y, unsigned char *u, unsigned char *v);
// Encodes one frame and writes the packets the encoder hands back.
void ffmpeg_put_frame(ffmpeg *ffmpeg, AVFrame *pic);
// Describes the planes as a new frame of the movie's size (free it with
// av_frame_free); NULL after logging when no frame can be had.
AVFrame *ffmpeg_prepare_frame(ffmpeg *ffmpeg, unsigned char *y, unsigned char *u, unsigned char *v);
// Drains the encoder, finishes the file and frees the record. udata is not
// touched.
void ffmpeg_close(ffmpeg *ffmpeg);
// Frees a partly built record without writing anything.
void ffmpeg_cleanups(ffmpeg *ffmpeg);

// The library log callback: forwards library messages only when debug_level
// is non-zero.
void ffmpeg_avcodec_log(void *ignoreme, int errno_flag, const char *fmt, va_list vl);

// The write and seek callbacks of an AVIOContext that writes into a file
// descriptor of our own (opaque points at the int descriptor), for every
// movie file. file_write writes all of buf, going on after a signal, and
// returns size; file_seek also answers AVSEEK_SIZE with the file's size.
// Both return an AVERROR code on failure.
int file_write(void *opaque, uint8_t *buf, int size);
int64_t file_seek(void *opaque, int64_t offset, int whence);
