#include "output/movie_copy.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"
#include "capture/netcam_av.hpp"
#include "capture/netcam_packets.hpp"
#include "output/ffmpeg.hpp"

namespace {

enum { AVIO_BUFFER_SIZE = 32768 };

// As the encoded MP4 movies: the moov first and a fragment per key frame,
// so a file cut off at any point still plays up to its last fragment.
const char *const MP4_MOVFLAGS = "frag_keyframe+empty_moov+default_base_moof";

} // namespace

struct movie_copy {
    AVFormatContext *oc = nullptr;
    AVStream *st = nullptr;
    AVIOContext *pb = nullptr;
    int fd = -1;
    AVRational in_tb{1, 90000};
    AVPacket *held = nullptr; // written once the next packet gives its duration
    bool have_held = false;
    bool started = false;
    int64_t base = 0;     // input timestamp that becomes 0
    int64_t last_dts = 0; // of the held packet, in the input time base
    int64_t last_duration = 0;
    int frames = 0;
    bool write_failed = false;
    // From a network camera.
    netcam_av_cursor cursor;
    netcam_packet_batch batch;
    bool ended = false;

    ~movie_copy() {
        av_packet_free(&held);
        if (pb) {
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
        if (fd >= 0) close(fd);
        if (oc) avformat_free_context(oc);
    }
};

namespace {

// Opens the file, creating missing directories once; logs as the encoded
// movies do.
int open_file(movie_copy *m, const char *filename) {
    auto do_open = [&]() { return open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); };
    m->fd = do_open();
    if (m->fd >= 0) return 0;
    if (errno == ENOENT) {
        if (create_path(filename) == -1) return -1;
        m->fd = do_open();
        if (m->fd >= 0) return 0;
        tavrik_log(LOG_ERR, 1, "url_fopen - error opening file %s", filename);
    } else if (errno == EACCES) {
        tavrik_log(LOG_ERR, 1,
                   "url_fopen - error opening file %s ... check access rights to target directory",
                   filename);
    } else {
        tavrik_log(LOG_ERR, 1, "Error opening file %s", filename);
    }
    return -1;
}

void write_error(movie_copy *m, int ret) {
    // Once per movie: a full disk would otherwise log every packet.
    if (m->write_failed) return;
    m->write_failed = true;
    set_errno_from(ret);
    tavrik_log(LOG_ERR, 1, "Error while writing video frame");
}

// Writes the held packet with the given duration (input time base).
int write_held(movie_copy *m, int64_t duration) {
    AVPacket *p = m->held;
    p->duration = duration > 0 ? duration : 1;
    p->stream_index = m->st->index;
    p->pos = -1;
    av_packet_rescale_ts(p, m->in_tb, m->st->time_base);
    int ret = av_write_frame(m->oc, p);
    av_packet_unref(p);
    m->have_held = false;
    // A fragment the muxer just completed goes to the file now.
    if (ret >= 0) avio_flush(m->pb);
    if (ret < 0) {
        write_error(m, ret);
        return -1;
    }
    return 0;
}

} // namespace

movie_copy *movie_copy_open(char *filename, const AVCodecParameters *par, int tb_num, int tb_den) {
    if (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC) {
        tavrik_log(LOG_ERR, 0, "Stream copy movies take H.264 or H.265, not %s",
                   avcodec_get_name(par->codec_id));
        return nullptr;
    }
    if (par->extradata_size <= 0) {
        // The sample description of an MP4 file holds them, and it is
        // written before the first picture.
        tavrik_log(LOG_ERR, 0,
                   "Stream copy movie %s.mp4 not possible: the camera announced no parameter "
                   "sets (SPS/PPS)",
                   filename);
        return nullptr;
    }
    strcat(filename, ".mp4");

    auto *m = new movie_copy;
    m->in_tb = AVRational{tb_num, tb_den};
    m->held = av_packet_alloc();
    int ret = avformat_alloc_output_context2(&m->oc, av_guess_format("mp4", nullptr, nullptr),
                                             nullptr, nullptr);
    if (ret < 0 || !m->oc || !m->held) {
        set_errno_from(ret < 0 ? ret : AVERROR(ENOMEM));
        tavrik_log(LOG_ERR, 1, "Memory error while allocating output media context");
        delete m;
        return nullptr;
    }
    m->st = avformat_new_stream(m->oc, nullptr);
    if (!m->st || avcodec_parameters_copy(m->st->codecpar, par) < 0) {
        tavrik_log(LOG_ERR, 1, "av_new_stream - could not alloc stream");
        delete m;
        return nullptr;
    }
    // The camera's own tag means nothing in MP4. H.265 goes under the
    // sample entry Apple's players require, as in the encoded movies.
    m->st->codecpar->codec_tag = par->codec_id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0;
    m->st->time_base = m->in_tb;

    if (open_file(m, filename) < 0) {
        delete m;
        return nullptr;
    }
    auto *buffer = static_cast<unsigned char *>(av_malloc(AVIO_BUFFER_SIZE));
    m->pb = buffer ? avio_alloc_context(buffer, AVIO_BUFFER_SIZE, 1, &m->fd, nullptr, file_write,
                                        file_seek)
                   : nullptr;
    if (!m->pb) {
        av_free(buffer);
        errno = ENOMEM;
        tavrik_log(LOG_ERR, 1, "Error opening file %s", filename);
        delete m;
        return nullptr;
    }
    m->oc->pb = m->pb;
    m->oc->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "movflags", MP4_MOVFLAGS, 0);
    ret = avformat_write_header(m->oc, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        set_errno_from(ret);
        tavrik_log(LOG_ERR, 0, "ffmpeg av_set_parameters error: Invalid output format parameters");
        delete m;
        return nullptr;
    }
    avio_flush(m->pb);
    return m;
}

int movie_copy_put(movie_copy *m, AVPacket *pkt) {
    // Cameras without B-frames often leave one of the two unset.
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    if (pkt->pts == AV_NOPTS_VALUE) pkt->pts = pkt->dts;
    if (pkt->dts == AV_NOPTS_VALUE) {
        int64_t step = m->last_duration > 0 ? m->last_duration : 1;
        pkt->dts = pkt->pts = m->started ? m->base + m->last_dts + step : 0;
    }
    if (!m->started) {
        m->base = pkt->dts;
        m->started = true;
    }
    int64_t dts = pkt->dts - m->base;
    int64_t pts = pkt->pts - m->base;
    // The muxer wants strictly rising decoding times and no picture shown
    // before it is decoded.
    if (m->frames > 0 && dts <= m->last_dts) dts = m->last_dts + 1;
    if (pts < dts) pts = dts;

    int rc = 0;
    if (m->have_held) {
        m->last_duration = dts - m->last_dts;
        rc = write_held(m, m->last_duration);
    }
    av_packet_move_ref(m->held, pkt);
    m->held->dts = dts;
    m->held->pts = pts;
    m->have_held = true;
    m->last_dts = dts;
    m->frames++;
    return rc;
}

int movie_copy_frames(const movie_copy *m) {
    return m ? m->frames : 0;
}

int movie_copy_close(movie_copy *m) {
    if (!m) return 0;
    int rc = 0;
    if (m->have_held && write_held(m, m->last_duration) < 0) rc = -1;
    int ret = av_write_trailer(m->oc);
    if (ret < 0) {
        write_error(m, ret);
        rc = -1;
    }
    avio_flush(m->pb);
    if (m->pb->error < 0) {
        write_error(m, m->pb->error);
        rc = -1;
    }
    if (close(m->fd) != 0) {
        write_error(m, AVERROR(errno));
        rc = -1;
    }
    m->fd = -1;
    delete m;
    return rc;
}

movie_copy *movie_copy_start(netcam_av *cam, char *filename, int64_t first_us) {
    AVCodecParameters *par = avcodec_parameters_alloc();
    int tb_num = 0, tb_den = 0;
    netcam_av_cursor cursor;
    if (!par || netcam_av_copy_begin(cam, first_us, par, &tb_num, &tb_den, &cursor) < 0) {
        tavrik_log(LOG_ERR, 0,
                   "Stream copy movie %s not possible: no H.264/H.265 key frame of the camera "
                   "is kept",
                   filename);
        avcodec_parameters_free(&par);
        return nullptr;
    }
    movie_copy *m = movie_copy_open(filename, par, tb_num, tb_den);
    avcodec_parameters_free(&par);
    if (m) m->cursor = cursor;
    return m;
}

int movie_copy_feed(movie_copy *m, netcam_av *cam, int64_t until_us) {
    if (m->ended) return -1;
    int n = netcam_av_copy_take(cam, &m->cursor, until_us, &m->batch);
    if (n < 0) {
        tavrik_log(LOG_ERR, 0,
                   "Camera was re-opened: its stream starts anew, stream copy movie ends here");
        m->ended = true;
        return -1;
    }
    for (size_t i = 0; i < m->batch.count; i++)
        movie_copy_put(m, m->batch.pkts[i]);
    m->batch.clear();
    return 0;
}
