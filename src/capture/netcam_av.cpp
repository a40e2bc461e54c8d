#include "capture/netcam_av.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "base/log.hpp"
#include "capture/netcam_av_url.hpp"
#include "capture/netcam_packets.hpp"

namespace {

// Largest accepted picture side, in pixels.
constexpr int MAX_SIDE = 8192;
// The system's certificate bundle (Debian's ca-certificates); without it
// the TLS library's own default store is used.
const char SYSTEM_CA_FILE[] = "/etc/ssl/certs/ca-certificates.crt";
// How long closing a connection may take (an RTSP TEARDOWN, say).
constexpr int CLOSE_MS = 1000;

int64_t wall_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_us() {
    return av_gettime_relative();
}

timespec mono_in(int ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(ms) * 1000000;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

void cond_init(pthread_cond_t *c) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

// Image formats that carry one picture per request: the camera is asked
// again for every picture.
bool single_picture_format(const char *name) {
    if (!name) return false;
    size_t n = strlen(name);
    return strcmp(name, "image2") == 0 || (n > 5 && strcmp(name + n - 5, "_pipe") == 0);
}

// ---- State shared by the camera thread and the receiving thread ------------

struct av_shared {
    netcam_av_params p;
    std::string url;   // with the credentials: for the libraries only
    std::string shown; // for the log: credentials as "*****@"
    std::string ca_file;
    bool is_rtsp = false;
    bool is_tls = false;

    std::atomic<bool> stop{false};
    // Monotonic time (us) after which a blocking library call gives up; 0 none.
    std::atomic<int64_t> deadline{0};

    pthread_mutex_t mutex;
    pthread_cond_t pic_ready; // a new picture is in latest, or the camera is lost
    pthread_cond_t cap_cond;  // the camera thread asks a single-picture camera
    pthread_cond_t wake;      // clean-up wakes the receiving thread's pauses
    pthread_cond_t done_cond; // the receiving thread has ended

    // Guarded by mutex.
    AVFrame *latest = nullptr;
    long long latest_us = 0; // when latest was handed over (mono_us)
    long long imgcnt = 0;
    bool connected = false;
    bool streaming = true;
    bool start_capture = false;
    bool done = false;
    netcam_packet_ring ring;
    bool copy_ok = false; // packets of the current connection are kept
    int generation = 0;
    AVCodecParameters *copy_par = nullptr;
    AVRational copy_tb{1, 90000};
    const char *codec_name = ""; // of the current connection's video stream
    netcam_av_stats stats{};

    // The receiving thread's own (the camera thread's during start).
    AVFormatContext *ic = nullptr;
    AVCodecContext *dec = nullptr;
    int vidx = -1;
    AVPacket *pkt = nullptr;
    AVFrame *receiving = nullptr;
    AVFrame *sw = nullptr;
    AVBufferRef *hw_device = nullptr;
    bool hw_tried = false;
    bool hw_broken = false;
    int hw_error = 0;
    bool hw_now = false;
    long long conn_pictures = 0;
    bool wait_key = true;     // nothing decoded yet on this connection
    bool join_slices = false; // H.264/H.265: packets of one picture are joined
    bool hevc = false;
    AVPacket *held = nullptr; // the last packet, until the next one is seen
    int64_t held_arrival = 0;
    std::string decoder_said; // last decoder choice logged

    explicit av_shared(const netcam_av_params &params)
        : p(params), ring(static_cast<int64_t>(params.copy_keep_ms) * 1000, params.copy_max_bytes) {
        pthread_mutex_init(&mutex, nullptr);
        cond_init(&pic_ready);
        cond_init(&cap_cond);
        cond_init(&wake);
        cond_init(&done_cond);
        latest = av_frame_alloc();
        receiving = av_frame_alloc();
        sw = av_frame_alloc();
        pkt = av_packet_alloc();
        held = av_packet_alloc();
        copy_par = avcodec_parameters_alloc();
        if (!latest || !receiving || !sw || !pkt || !held || !copy_par) {
            tavrik_log(LOG_EMERG, 1, "Could not allocate the network camera's buffers");
            exit(1);
        }
    }
    av_shared(const av_shared &) = delete;
    av_shared &operator=(const av_shared &) = delete;
    ~av_shared() {
        if (ic) avformat_close_input(&ic);
        avcodec_free_context(&dec);
        av_frame_free(&latest);
        av_frame_free(&receiving);
        av_frame_free(&sw);
        av_packet_free(&pkt);
        av_packet_free(&held);
        avcodec_parameters_free(&copy_par);
        av_buffer_unref(&hw_device);
        ring.clear();
        pthread_mutex_destroy(&mutex);
        pthread_cond_destroy(&pic_ready);
        pthread_cond_destroy(&cap_cond);
        pthread_cond_destroy(&wake);
        pthread_cond_destroy(&done_cond);
    }
};

// Every blocking call inside the libraries polls this: clean-up and the
// time limits end it.
int interrupt_cb(void *opaque) {
    auto *s = static_cast<av_shared *>(opaque);
    if (s->stop.load(std::memory_order_relaxed)) return 1;
    int64_t d = s->deadline.load(std::memory_order_relaxed);
    return d != 0 && mono_us() > d;
}

void set_deadline_ms(av_shared *s, int ms) {
    s->deadline.store(mono_us() + static_cast<int64_t>(ms) * 1000);
}

bool deadline_passed(const av_shared *s) {
    int64_t d = s->deadline.load();
    return d != 0 && mono_us() > d;
}

// Why an open or a read failed, in words for the operator.
std::string describe(const av_shared *s, int err, int limit_ms) {
    // The libraries report a call cut short in various ways.
    if (deadline_passed(s) && !s->stop) {
        char buf[64];
        snprintf(buf, sizeof(buf), "no answer within %.1f s", limit_ms / 1000.0);
        return buf;
    }
    std::string why = av_error_text(err);
    // A refused certificate shows up as a plain I/O error.
    if (s->is_tls && s->p.tls_verify && err == AVERROR(EIO))
        why += " (the camera's TLS certificate may not be trusted; netcam_tls_verify off "
               "accepts any certificate)";
    return why;
}

void log_open_failure(const av_shared *s, int err) {
    if (err == AVERROR_HTTP_UNAUTHORIZED)
        tavrik_log(LOG_ERR, 0,
                   "Camera %s refused the login (401 Unauthorized): check netcam_userpass or "
                   "the user:password in netcam_url",
                   s->shown.c_str());
    else
        tavrik_log(LOG_ERR, 0, "Cannot open camera %s: %s", s->shown.c_str(),
                   describe(s, err, s->p.connect_timeout_ms).c_str());
}

// ---- Decoder ----------------------------------------------------------------

enum AVPixelFormat get_vaapi_format(AVCodecContext *, const enum AVPixelFormat *fmts) {
    for (const enum AVPixelFormat *f = fmts; *f != AV_PIX_FMT_NONE; f++)
        if (*f == AV_PIX_FMT_VAAPI) return *f;
    // The stream's profile is one the hardware does not do: software.
    for (const enum AVPixelFormat *f = fmts; *f != AV_PIX_FMT_NONE; f++) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

bool has_vaapi(const AVCodec *codec) {
    for (int i = 0;; i++) {
        const AVCodecHWConfig *cfg = avcodec_get_hw_config(codec, i);
        if (!cfg) return false;
        if (cfg->device_type == AV_HWDEVICE_TYPE_VAAPI &&
            (cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
            return true;
    }
}

int decode_threads(const netcam_av_params &p) {
    if (p.decode_threads > 0) return p.decode_threads;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp(cores, 1L, 4L));
}

// Says which decoder runs, whenever that changes.
void log_decoder(av_shared *s, const AVCodec *codec, bool hw, int threads) {
    char line[256];
    if (hw) {
        snprintf(line, sizeof(line), "Decoding the camera's %s stream with VA-API", codec->name);
    } else {
        const char *why = "";
        std::string reason;
        if (s->p.hwaccel == NETCAM_AV_HW_OFF) {
            why = " (hardware decoding off)";
        } else if (s->hw_broken) {
            why = " (VA-API failed earlier)";
        } else if (!has_vaapi(codec)) {
            reason = std::string(" (no VA-API decoder for ") + codec->name + ")";
            why = reason.c_str();
        } else if (!s->hw_device) {
            reason = " (no VA-API device: " + av_error_text(s->hw_error) + ")";
            why = reason.c_str();
        }
        snprintf(line, sizeof(line), "Decoding the camera's %s stream in software with %d %s%s",
                 codec->name, threads, threads == 1 ? "thread" : "frame threads", why);
    }
    if (s->decoder_said != line) {
        tavrik_log(LOG_INFO, 0, "%s", line);
        s->decoder_said = line;
    }
}

int open_decoder(av_shared *s, const AVStream *st) {
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    if (!dec) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(dec, st->codecpar);
    if (ret < 0) {
        avcodec_free_context(&dec);
        return ret;
    }
    dec->pkt_timebase = st->time_base;

    bool hw = false;
    if (s->p.hwaccel == NETCAM_AV_HW_AUTO && !s->hw_broken && has_vaapi(codec)) {
        if (!s->hw_tried) {
            s->hw_tried = true;
            s->hw_error =
                av_hwdevice_ctx_create(&s->hw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        }
        if (s->hw_device) {
            dec->hw_device_ctx = av_buffer_ref(s->hw_device);
            dec->get_format = get_vaapi_format;
            hw = dec->hw_device_ctx != nullptr;
        }
    }
    int threads = 1;
    if (!hw && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS)) {
        threads = decode_threads(s->p);
        dec->thread_count = threads;
        dec->thread_type = FF_THREAD_FRAME;
    }
    ret = avcodec_open2(dec, codec, nullptr);
    if (ret < 0) {
        avcodec_free_context(&dec);
        return ret;
    }
    s->dec = dec;
    s->hw_now = hw;
    log_decoder(s, codec, hw, threads);
    return 0;
}

// ---- Connection -------------------------------------------------------------

void close_input(av_shared *s) {
    if (s->ic) {
        // A polite goodbye (RTSP TEARDOWN) gets a moment, no more.
        set_deadline_ms(s, CLOSE_MS);
        avformat_close_input(&s->ic);
    }
    avcodec_free_context(&s->dec);
    s->vidx = -1;
    s->conn_pictures = 0;
    s->wait_key = true;
    av_packet_unref(s->held);
}

// Connects, finds the video stream and opens its decoder, all within the
// connect limit. 0 or a library error code (nothing left open).
int open_input(av_shared *s) {
    set_deadline_ms(s, s->p.connect_timeout_ms);
    AVFormatContext *ic = avformat_alloc_context();
    if (!ic) return AVERROR(ENOMEM);
    ic->interrupt_callback.callback = interrupt_cb;
    ic->interrupt_callback.opaque = s;

    AVDictionary *o = nullptr;
    av_dict_set(&o, "user_agent", "Tavrik-netcam/" TAVRIK_VERSION, 0);
    int64_t read_us = static_cast<int64_t>(s->p.read_timeout_ms) * 1000;
    if (s->is_rtsp) {
        av_dict_set(&o, "rtsp_transport", s->p.transport == NETCAM_AV_UDP ? "udp" : "tcp", 0);
        av_dict_set(&o, "allowed_media_types", "video", 0);
        av_dict_set_int(&o, "timeout", read_us, 0);
        // What RTSP itself opens: its connection and, over UDP, RTP/RTCP.
        av_dict_set(&o, "protocol_whitelist", "tcp,tls,rtp,udp", 0);
    } else {
        av_dict_set(&o, "tls_verify", s->p.tls_verify ? "1" : "0", 0);
        if (s->p.tls_verify && !s->ca_file.empty())
            av_dict_set(&o, "ca_file", s->ca_file.c_str(), 0);
        av_dict_set_int(&o, "rw_timeout", read_us, 0);
        // A redirect may not leave TLS (credentials in the clear) nor reach
        // other protocols (files); a proxy from the environment may be used.
        av_dict_set(&o, "protocol_whitelist", "https,tls,tcp,httpproxy", 0);
    }
    int ret = avformat_open_input(&ic, s->url.c_str(), nullptr, &o);
    av_dict_free(&o);
    if (ret < 0) return ret; // ic is freed
    ret = avformat_find_stream_info(ic, nullptr);
    int vidx = ret < 0 ? ret : av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vidx < 0) {
        avformat_close_input(&ic);
        return vidx;
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        ic->streams[i]->discard = static_cast<int>(i) == vidx ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    s->ic = ic;
    s->vidx = vidx;
    ret = open_decoder(s, ic->streams[vidx]);
    if (ret < 0) {
        close_input(s);
        return ret;
    }

    const AVStream *st = ic->streams[vidx];
    s->join_slices =
        st->codecpar->codec_id == AV_CODEC_ID_H264 || st->codecpar->codec_id == AV_CODEC_ID_HEVC;
    s->hevc = st->codecpar->codec_id == AV_CODEC_ID_HEVC;
    bool copyable = s->p.copy_keep_ms > 0 && (st->codecpar->codec_id == AV_CODEC_ID_H264 ||
                                              st->codecpar->codec_id == AV_CODEC_ID_HEVC);
    pthread_mutex_lock(&s->mutex);
    s->streaming = s->is_rtsp || !single_picture_format(ic->iformat->name);
    // A new connection starts new timestamps: movies must not mix them.
    s->ring.clear();
    s->generation++;
    s->copy_ok = copyable && avcodec_parameters_copy(s->copy_par, st->codecpar) >= 0;
    s->copy_tb = st->time_base;
    s->codec_name = avcodec_get_name(st->codecpar->codec_id);
    s->stats.hw_decoding = s->hw_now;
    pthread_mutex_unlock(&s->mutex);
    return 0;
}

// Copies a VA-API picture to memory; on failure hardware decoding is
// given up for good and the decoder is re-opened in software.
bool download_picture(av_shared *s) {
    if (s->receiving->format != AV_PIX_FMT_VAAPI) return true;
    int ret = av_hwframe_transfer_data(s->sw, s->receiving, 0);
    if (ret >= 0) ret = av_frame_copy_props(s->sw, s->receiving);
    if (ret < 0) {
        tavrik_log(LOG_ERR, 0, "VA-API decoding failed (%s): decoding in software from now on",
                   av_error_text(ret).c_str());
        s->hw_broken = true;
        av_frame_unref(s->sw);
        av_frame_unref(s->receiving);
        avcodec_free_context(&s->dec);
        ret = open_decoder(s, s->ic->streams[s->vidx]);
        if (ret < 0)
            tavrik_log(LOG_ERR, 0, "Cannot open a software decoder: %s",
                       av_error_text(ret).c_str());
        return false;
    }
    av_frame_unref(s->receiving);
    av_frame_move_ref(s->receiving, s->sw);
    return true;
}

// The newest picture becomes latest by swapping pointers; the one it
// replaces goes back to the decoder's pool.
void hand_over(av_shared *s) {
    pthread_mutex_lock(&s->mutex);
    std::swap(s->latest, s->receiving);
    s->latest_us = mono_us();
    s->imgcnt++;
    s->stats.pictures++;
    pthread_cond_signal(&s->pic_ready);
    pthread_mutex_unlock(&s->mutex);
    av_frame_unref(s->receiving);
    s->conn_pictures++;
}

void receive_pictures(av_shared *s) {
    while (s->dec && avcodec_receive_frame(s->dec, s->receiving) == 0) {
        // A picture the decoder had to patch up (lost or misplaced slices)
        // would look like motion: it is left out.
        if (s->receiving->decode_error_flags || (s->receiving->flags & AV_FRAME_FLAG_CORRUPT)) {
            av_frame_unref(s->receiving);
            pthread_mutex_lock(&s->mutex);
            s->stats.damaged++;
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        if (download_picture(s)) hand_over(s);
    }
}

// True when an H.264/H.265 packet (start-code form, as RTSP delivers it)
// begins with a slice that is not the first of its picture: it continues the
// packet before.
bool continues_picture(bool hevc, const uint8_t *d, int size) {
    for (int i = 0; i + 3 < size; i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        const uint8_t *nal = d + i + 3;
        int left = size - i - 3;
        if (hevc) {
            if (left < 3) return false;
            int type = (nal[0] >> 1) & 0x3f;
            // first_slice_segment_in_pic_flag
            if (type < 32) return !(nal[2] & 0x80);
        } else {
            if (left < 2) return false;
            int type = nal[0] & 0x1f;
            // first_mb_in_slice is 0 exactly when its ue(v) code starts with 1
            if (type >= 1 && type <= 5) return !(nal[1] & 0x80);
        }
        i += 2;
    }
    return false;
}

// Decodes one picture's packet and keeps it for stream copy.
void use_packet(av_shared *s, AVPacket *pkt, int64_t arrival) {
    // Joined in the middle of a group of pictures: what comes before the
    // first key frame cannot be decoded whole.
    if (s->wait_key && !(pkt->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(pkt);
        return;
    }
    s->wait_key = false;
    // Comes back with the picture this packet completes, whatever the
    // decoder's reordering and threads do in between.
    s->dec->reordered_opaque = arrival;
    int ret = avcodec_send_packet(s->dec, pkt);
    if (ret == AVERROR(EAGAIN)) {
        receive_pictures(s);
        if (s->dec) ret = avcodec_send_packet(s->dec, pkt);
    }
    if (ret < 0 && ret != AVERROR(EAGAIN) && debug_level > 5)
        tavrik_log(LOG_DEBUG, 0, "Undecodable packet from camera: %s", av_error_text(ret).c_str());
    receive_pictures(s);

    pthread_mutex_lock(&s->mutex);
    if (s->copy_ok) s->ring.push(pkt, arrival);
    pthread_mutex_unlock(&s->mutex);
    av_packet_unref(pkt);
}

// Reads one packet within the read limit (or until deadline_at, when
// earlier) and decodes what it completes. 0, or the read's error code.
//
// libavformat's parser splits an H.264/H.265 picture in two when the camera
// repeats its parameter sets between the picture's slices (some payloaders
// do before every slice of a key frame): decoded apart, both halves come out
// damaged and so does every picture that refers to them. So each packet
// waits for the next one, which is joined to it when it does not start a
// new picture: one picture, one packet, for the decoder and for stream copy,
// at the cost of one packet's delay.
int read_one(av_shared *s, int64_t deadline_at = 0) {
    int64_t d = mono_us() + static_cast<int64_t>(s->p.read_timeout_ms) * 1000;
    s->deadline.store(deadline_at ? std::min(d, deadline_at) : d);
    AVPacket *pkt = s->pkt;
    int ret = av_read_frame(s->ic, pkt);
    if (ret < 0) return ret;
    if (pkt->stream_index != s->vidx || !s->dec) {
        av_packet_unref(pkt);
        return 0;
    }
    int64_t arrival = wall_us();
    if (!s->join_slices) {
        use_packet(s, pkt, arrival);
        return 0;
    }
    AVPacket *held = s->held;
    if (held->size > 0 && continues_picture(s->hevc, pkt->data, pkt->size)) {
        int old = held->size;
        if (av_grow_packet(held, pkt->size) < 0) {
            tavrik_log(LOG_EMERG, 1, "Could not grow a packet");
            exit(1);
        }
        memcpy(held->data + old, pkt->data, static_cast<size_t>(pkt->size));
        held->flags |= pkt->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(pkt);
        return 0;
    }
    if (held->size > 0) use_packet(s, held, s->held_arrival);
    av_packet_move_ref(held, pkt);
    s->held_arrival = arrival;
    return 0;
}

void set_connected(av_shared *s, bool on) {
    pthread_mutex_lock(&s->mutex);
    s->connected = on;
    // A camera thread waiting for a picture need not wait any longer.
    pthread_cond_broadcast(&s->pic_ready);
    pthread_mutex_unlock(&s->mutex);
}

// Pauses ms milliseconds; false when clean-up has begun.
bool nap(av_shared *s, int ms) {
    timespec until = mono_in(ms);
    pthread_mutex_lock(&s->mutex);
    int rc = 0;
    while (!s->stop && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&s->wake, &s->mutex, &until);
    pthread_mutex_unlock(&s->mutex);
    return !s->stop;
}

// A single-picture camera is asked again only when the camera thread wants
// the next picture. False when clean-up has begun.
bool wait_for_request(av_shared *s) {
    pthread_mutex_lock(&s->mutex);
    while (!s->start_capture && !s->stop)
        pthread_cond_wait(&s->cap_cond, &s->mutex);
    s->start_capture = false;
    pthread_mutex_unlock(&s->mutex);
    return !s->stop;
}

void *receive_loop(void *arg) {
    std::shared_ptr<av_shared> s = std::move(*static_cast<std::shared_ptr<av_shared> *>(arg));
    delete static_cast<std::shared_ptr<av_shared> *>(arg);
    tavrik_set_threadnr(s->p.threadnr);
    int open_error = 0;

    while (!s->stop) {
        if (!s->ic) {
            pthread_mutex_lock(&s->mutex);
            bool streaming = s->streaming;
            pthread_mutex_unlock(&s->mutex);
            if (!streaming && !wait_for_request(s.get())) break;
            int ret = open_input(s.get());
            if (ret < 0) {
                if (s->stop) break;
                pthread_mutex_lock(&s->mutex);
                s->stats.open_failures++;
                if (ret == AVERROR_HTTP_UNAUTHORIZED) s->stats.login_refusals++;
                pthread_mutex_unlock(&s->mutex);
                // A refused login is said every time: the operator is
                // looking for exactly that line. Other failures once.
                if (ret == AVERROR_HTTP_UNAUTHORIZED || !open_error) log_open_failure(s.get(), ret);
                if (!open_error) {
                    tavrik_log(LOG_ERR, 0,
                               streaming ? "re-opening camera (streaming)"
                                         : "re-opening camera (non-streaming)");
                    open_error = 1;
                }
                nap(s.get(), s->p.reconnect_ms);
                continue;
            }
            pthread_mutex_lock(&s->mutex);
            s->stats.opens++;
            pthread_mutex_unlock(&s->mutex);
            if (open_error) {
                tavrik_log(LOG_ERR, 0, "camera re-connected");
                open_error = 0;
            }
            set_connected(s.get(), true);
        }

        int ret = read_one(s.get());
        if (ret >= 0) continue;
        if (s->stop) break;
        pthread_mutex_lock(&s->mutex);
        bool single = !s->streaming;
        pthread_mutex_unlock(&s->mutex);
        if (single && ret == AVERROR_EOF && s->conn_pictures > 0) {
            // The picture is in: the next request opens a new connection.
            close_input(s.get());
            continue;
        }
        tavrik_log(LOG_ERR, 0, "Camera %s stopped sending: %s", s->shown.c_str(),
                   describe(s.get(), ret, s->p.read_timeout_ms).c_str());
        close_input(s.get());
        set_connected(s.get(), false);
    }

    close_input(s.get());
    pthread_mutex_lock(&s->mutex);
    s->done = true;
    pthread_cond_broadcast(&s->done_cond);
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

void unlock_mutex(void *m) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m));
}

// Planar formats whose "J" variants only say "full range".
AVPixelFormat without_j(AVPixelFormat f, bool *full) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        *full = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *full = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *full = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *full = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        *full = true;
        return AV_PIX_FMT_YUV411P;
    default:
        return f;
    }
}

} // namespace

struct netcam_av {
    std::shared_ptr<av_shared> s;
    pthread_t thread{};
    bool thread_started = false;
    int width = 0; // as delivered (height cut to a multiple of 16)
    int height = 0;
    int src_width = 0; // as the camera sends it
    int src_height = 0;
    // The camera thread's own.
    AVFrame *taking = nullptr;
    SwsContext *sws = nullptr;
    int sws_full = -1;
    long long imgcnt_last = 0;
    long long taken_us = 0; // latest_us of the picture in taking
    bool resize_logged = false;
    bool convert_logged = false;

    ~netcam_av() {
        av_frame_free(&taking);
        sws_freeContext(sws);
    }
};

bool netcam_av_handles(const char *url) {
    if (!url) return false;
    const char *sep = strstr(url, "://");
    if (!sep) return false;
    std::string scheme(url, sep);
    for (char &c : scheme)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return scheme == "rtsp" || scheme == "rtsps" || scheme == "https";
}

int netcam_av_start(const netcam_av_params *params, netcam_av **out) {
    *out = nullptr;
    static std::once_flag network_once;
    std::call_once(network_once, [] { avformat_network_init(); });

    netcam_av_url u;
    if (netcam_av_url_parse(params->url, params->userpass, &u) < 0) {
        tavrik_log(LOG_ERR, 0, "Invalid netcam_url (%s)", u.shown.c_str());
        return -1;
    }
    const std::string &shown = u.shown;

    auto s = std::make_shared<av_shared>(*params);
    s->shown = shown;
    s->is_rtsp = u.scheme != "https";
    s->is_tls = u.scheme != "rtsp";
    if (params->ca_file && *params->ca_file)
        s->ca_file = params->ca_file;
    else if (access(SYSTEM_CA_FILE, R_OK) == 0)
        s->ca_file = SYSTEM_CA_FILE;

    if (u.scheme == "rtsps" && params->tls_verify) {
        // libavformat's RTSP client opens its TLS connection without the
        // options that would make it check the certificate: refuse rather
        // than pretend.
        tavrik_log(LOG_ERR, 0,
                   "Camera %s: the certificates of rtsps:// cameras cannot be verified with "
                   "this FFmpeg; set netcam_tls_verify off to use it unverified",
                   shown.c_str());
        return -1;
    }
    if (s->is_tls && !params->tls_verify)
        tavrik_log(LOG_WARNING, 0,
                   "Camera %s: its TLS certificate is not verified (netcam_tls_verify off)",
                   shown.c_str());

    s->url = u.url;
    // The caller's texts are not kept.
    s->p.url = s->p.userpass = s->p.ca_file = nullptr;

    int ret = open_input(s.get());
    if (ret < 0) {
        log_open_failure(s.get(), ret);
        return -1;
    }
    // The first picture sets the size.
    int64_t until = mono_us() + static_cast<int64_t>(params->connect_timeout_ms) * 1000;
    while (s->imgcnt == 0 && ret >= 0 && mono_us() < until)
        ret = read_one(s.get(), until);
    if (s->imgcnt == 0) {
        tavrik_log(LOG_ERR, 0, "Failed trying to read first image - retval:%d", ret);
        tavrik_log(LOG_ERR, 0, "Camera %s sent no picture: %s", shown.c_str(),
                   ret < 0 ? describe(s.get(), ret, params->connect_timeout_ms).c_str()
                           : "no answer within the time limit");
        close_input(s.get());
        return -1;
    }

    auto cam = std::make_unique<netcam_av>();
    cam->src_width = s->latest->width;
    cam->src_height = s->latest->height;
    cam->width = cam->src_width;
    // The frame height must be a multiple of 16: 600 rows become 592.
    cam->height = cam->src_height - cam->src_height % 16;
    if (cam->width < 16 || cam->width % 8 || cam->height < 16 || cam->width > MAX_SIDE ||
        cam->src_height > MAX_SIDE) {
        tavrik_log(LOG_ERR, 0,
                   "Netcam picture size %dx%d not usable (width a multiple of 8, both sides "
                   "16 to %d pixels)",
                   cam->src_width, cam->src_height, MAX_SIDE);
        close_input(s.get());
        return -1;
    }
    cam->taking = av_frame_alloc();
    if (!cam->taking) {
        tavrik_log(LOG_EMERG, 1, "Could not allocate the network camera's buffers");
        exit(1);
    }
    s->connected = true;
    s->stats.opens = 1;
    cam->s = s;

    auto *arg = new std::shared_ptr<av_shared>(s);
    int rc = pthread_create(&cam->thread, nullptr, receive_loop, arg);
    if (rc != 0) {
        delete arg;
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Starting camera handler thread [%d]", params->threadnr);
        close_input(s.get());
        return -1;
    }
    cam->thread_started = true;
    *out = cam.release();
    return 0;
}

void netcam_av_size(const netcam_av *cam, int *width, int *height) {
    *width = cam ? cam->width : 0;
    *height = cam ? cam->height : 0;
}

namespace {

int convert(netcam_av *cam, frame *img) {
    const AVFrame *f = cam->taking;
    if (f->width != cam->src_width || f->height != cam->src_height) {
        if (!cam->resize_logged) {
            tavrik_log(LOG_ERR, 0,
                       "Camera %s changed its picture size from %dx%d to %dx%d: it must be "
                       "started again",
                       cam->s->shown.c_str(), cam->src_width, cam->src_height, f->width, f->height);
            cam->resize_logged = true;
        }
        return NETCAM_AV_RESIZED;
    }
    int w = cam->width, h = cam->height;
    uint8_t *dst[4] = {img->data, img->data + static_cast<size_t>(w) * h,
                       img->data + static_cast<size_t>(w) * h * 5 / 4, nullptr};
    int dst_ls[4] = {w, w / 2, w / 2, 0};
    auto fmt = static_cast<AVPixelFormat>(f->format);
    if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
        // Already the camera loop's layout: rows copied, the ones beyond the
        // frame height left out.
        av_image_copy_plane(dst[0], dst_ls[0], f->data[0], f->linesize[0], w, h);
        av_image_copy_plane(dst[1], dst_ls[1], f->data[1], f->linesize[1], w / 2, h / 2);
        av_image_copy_plane(dst[2], dst_ls[2], f->data[2], f->linesize[2], w / 2, h / 2);
    } else {
        // Pixels keep the range the camera coded them in, as JPEG cameras'
        // pictures do.
        bool full = f->color_range == AVCOL_RANGE_JPEG;
        AVPixelFormat src = without_j(fmt, &full);
        SwsContext *before = cam->sws;
        cam->sws = sws_getCachedContext(cam->sws, w, h, src, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                        nullptr, nullptr, nullptr);
        if (!cam->sws) {
            if (!cam->convert_logged) {
                tavrik_log(LOG_ERR, 0, "Cannot convert pictures of camera %s from %s",
                           cam->s->shown.c_str(), av_get_pix_fmt_name(fmt));
                cam->convert_logged = true;
            }
            return NETCAM_AV_BAD_PICTURE;
        }
        if (cam->sws != before || cam->sws_full != static_cast<int>(full)) {
            const int *coefs = sws_getCoefficients(SWS_CS_DEFAULT);
            sws_setColorspaceDetails(cam->sws, coefs, full, coefs, full, 0, 1 << 16, 1 << 16);
            cam->sws_full = full;
        }
        // Only the first h rows of the source go in: the rest is cut off.
        sws_scale(cam->sws, f->data, f->linesize, 0, h, dst, dst_ls);
    }
    img->palette = VIDEO_PALETTE_YUV420P;
    img->captured_us = f->reordered_opaque;
    return 0;
}

} // namespace

int netcam_av_next(netcam_av *cam, frame *img) {
    if (!cam || !img || !img->data || img->width != cam->width || img->height != cam->height ||
        img->palette != VIDEO_PALETTE_YUV420P)
        return NETCAM_AV_NO_CAMERA;
    av_shared *s = cam->s.get();

    bool fresh = false;
    pthread_mutex_lock(&s->mutex);
    pthread_cleanup_push(unlock_mutex, &s->mutex);
    if (!s->streaming) {
        // A single-picture camera fetches the next one while this is used.
        s->start_capture = true;
        pthread_cond_signal(&s->cap_cond);
    }
    if (s->imgcnt == cam->imgcnt_last && s->connected) {
        timespec until = mono_in(s->p.new_picture_ms);
        int rc = 0;
        while (s->imgcnt == cam->imgcnt_last && s->connected && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&s->pic_ready, &s->mutex, &until);
    }
    fresh = s->imgcnt != cam->imgcnt_last;
    if (fresh) {
        cam->imgcnt_last = s->imgcnt;
        cam->taken_us = s->latest_us;
        std::swap(s->latest, cam->taking);
    }
    pthread_cleanup_pop(1);

    if (!fresh) {
        if (debug_level > 3) tavrik_log(-1, 0, "%s: no new pic, no signal rcvd", "netcam_av_next");
        return NETCAM_AV_NO_PICTURE;
    }
    int rc = convert(cam, img);
    av_frame_unref(cam->taking);
    return rc;
}

long long netcam_av_picture_age_us(netcam_av *cam) {
    if (!cam || !cam->s || !cam->taken_us) return -1;
    av_shared *s = cam->s.get();
    pthread_mutex_lock(&s->mutex);
    const bool connected = s->connected;
    pthread_mutex_unlock(&s->mutex);
    // A lost camera gives no picture to wait for: the pause paces the loop.
    if (!connected) return -1;
    return mono_us() - cam->taken_us;
}

void netcam_av_cleanup(netcam_av *cam) {
    if (!cam) return;
    std::shared_ptr<av_shared> s = cam->s;
    if (s && cam->thread_started) {
        s->stop = true;
        timespec until = mono_in(s->p.cleanup_ms);
        pthread_mutex_lock(&s->mutex);
        pthread_cond_broadcast(&s->wake);
        pthread_cond_broadcast(&s->cap_cond);
        int rc = 0;
        while (!s->done && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&s->done_cond, &s->mutex, &until);
        bool done = s->done;
        pthread_mutex_unlock(&s->mutex);
        if (done) {
            pthread_join(cam->thread, nullptr);
        } else {
            // Stuck where nothing interrupts it (name resolution): it lets
            // go of its half of the state when it ends.
            tavrik_log(-1, 0, "No response from camera handler - it must have already died");
            pthread_detach(cam->thread);
        }
    }
    delete cam;
}

void netcam_av_get_stats(netcam_av *cam, netcam_av_stats *stats) {
    *stats = {};
    if (!cam) return;
    av_shared *s = cam->s.get();
    pthread_mutex_lock(&s->mutex);
    *stats = s->stats;
    pthread_mutex_unlock(&s->mutex);
}

bool netcam_av_copyable(netcam_av *cam, const char **codec) {
    if (codec) *codec = "";
    if (!cam) return false;
    av_shared *s = cam->s.get();
    pthread_mutex_lock(&s->mutex);
    bool ok = s->copy_ok;
    if (codec) *codec = s->codec_name;
    pthread_mutex_unlock(&s->mutex);
    return ok;
}

int netcam_av_copy_begin(netcam_av *cam, int64_t first_us, AVCodecParameters *par, int *tb_num,
                         int *tb_den, netcam_av_cursor *cursor) {
    if (!cam) return -1;
    av_shared *s = cam->s.get();
    pthread_mutex_lock(&s->mutex);
    uint64_t seq = s->copy_ok ? s->ring.start_seq(first_us) : 0;
    int ret = -1;
    if (seq && avcodec_parameters_copy(par, s->copy_par) >= 0) {
        *tb_num = s->copy_tb.num;
        *tb_den = s->copy_tb.den;
        cursor->next_seq = seq;
        cursor->generation = s->generation;
        ret = 0;
    }
    pthread_mutex_unlock(&s->mutex);
    return ret;
}

int netcam_av_copy_take(netcam_av *cam, netcam_av_cursor *cursor, int64_t until_us,
                        netcam_packet_batch *batch) {
    if (!cam) return -1;
    av_shared *s = cam->s.get();
    size_t skipped = 0;
    pthread_mutex_lock(&s->mutex);
    if (cursor->generation != s->generation || !s->copy_ok) {
        pthread_mutex_unlock(&s->mutex);
        return -1;
    }
    size_t n = s->ring.take(&cursor->next_seq, until_us, batch, &skipped);
    pthread_mutex_unlock(&s->mutex);
    if (skipped)
        tavrik_log(LOG_ERR, 0,
                   "Stream copy of camera %s lost %zu packets (kept packets ran out); going on "
                   "at the next key frame",
                   s->shown.c_str(), skipped);
    return static_cast<int>(n);
}
