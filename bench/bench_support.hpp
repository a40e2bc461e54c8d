#pragma once
// What several benchmark programs share: timing an operation and its floor
// alternately in one process, buffers that do not alias modulo 4 KiB, and a
// recorded camera scene (JPEG pictures of a textured room with sensor noise
// and something moving through it).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <initializer_list>
#include <vector>

#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "frame/frame.hpp"

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the operations in batches, one batch of each in turn, `rounds`
// times, the order rotated every round so that none always follows the
// same one (caches, clock ramps); machine noise then hits all alike. A
// batch is a whole multiple of `unit` calls (frames of a movie's group of
// pictures, for example) lasting at least about batch_ms. `between`, when
// given, runs untimed after every batch (removing the files a batch wrote,
// say). Returns the median time per call of each operation, in nanoseconds.
inline std::vector<double> alternate(const std::vector<std::function<void()>> &ops, int rounds = 15,
                                     double batch_ms = 3, int unit = 1,
                                     const std::function<void()> &between = {}) {
    using clk = std::chrono::steady_clock;
    auto ns_since = [](clk::time_point t0) {
        return std::chrono::duration<double, std::nano>(clk::now() - t0).count();
    };
    // One warm-up unit of each, which also sizes the batches.
    double slowest = 1;
    for (const auto &op : ops) {
        auto t0 = clk::now();
        for (int i = 0; i < unit; i++)
            op();
        slowest = std::max(slowest, ns_since(t0) / unit);
        if (between) between();
    }
    int batch = static_cast<int>(std::ceil(batch_ms * 1e6 / slowest / unit)) * unit;
    batch = std::max(batch, unit);

    std::vector<std::vector<double>> times(ops.size());
    for (int round = 0; round < rounds; round++)
        for (size_t k = 0; k < ops.size(); k++) {
            const size_t which = (k + static_cast<size_t>(round)) % ops.size();
            auto t0 = clk::now();
            for (int i = 0; i < batch; i++)
                ops[which]();
            times[which].push_back(ns_since(t0) / batch);
            if (between) between();
        }
    std::vector<double> result;
    for (auto &t : times)
        result.push_back(median(t));
    return result;
}

// Buffers from one page-aligned block, each starting `step` bytes further
// into its page than the one before, so that no two streams alias modulo
// 4 KiB (page-aligned planes make passes and their floors several times
// slower on this kind of machine).
struct staggered {
    unsigned char *block = nullptr;
    std::vector<unsigned char *> bufs;
    explicit staggered(std::initializer_list<size_t> sizes, size_t step = 192) {
        size_t total = 0;
        for (size_t s : sizes)
            total += (s + 4096 + 4095) / 4096 * 4096;
        block = static_cast<unsigned char *>(aligned_alloc(4096, total));
        size_t off = 0;
        size_t k = 1;
        for (size_t s : sizes) {
            bufs.push_back(block + off + (step * k) % 4096);
            memset(bufs.back(), 0, s);
            off += (s + 4096 + 4095) / 4096 * 4096;
            k++;
        }
    }
    ~staggered() { free(block); }
    staggered(const staggered &) = delete;
    staggered &operator=(const staggered &) = delete;
};

// One pixel of the scene at frame n, as Y, Cb, Cr: a room of tiles with
// their own brightness and colour, a fine fixed texture (surfaces are not
// flat), a slow gradient (the light), a few sharp edges, sensor noise that
// changes every frame, and a textured object that moves across the room
// and back.
struct scene {
    int width, height;
    std::vector<unsigned char> tile_y, tile_cb, tile_cr, texture;
    int tiles_x, tiles_y;

    scene(int w, int h) : width(w), height(h) {
        tiles_x = w / 40 + 1;
        tiles_y = h / 30 + 1;
        unsigned r = 2024;
        auto next = [&r] {
            r = r * 1103515245u + 12345u;
            return r >> 16;
        };
        for (int i = 0; i < tiles_x * tiles_y; i++) {
            tile_y.push_back(static_cast<unsigned char>(50 + next() % 140));
            tile_cb.push_back(static_cast<unsigned char>(108 + next() % 40));
            tile_cr.push_back(static_cast<unsigned char>(108 + next() % 40));
        }
        texture.resize(static_cast<size_t>(w) * h);
        for (auto &t : texture)
            t = static_cast<unsigned char>(next() % 13);
    }

    // Rows of interleaved Y, Cb, Cr of frame n.
    std::vector<unsigned char> render(int n) const {
        std::vector<unsigned char> ycc(static_cast<size_t>(width) * height * 3);
        unsigned r = 77u + static_cast<unsigned>(n) * 2654435761u;
        // The object: an ellipse crossing the room in 48 frames and coming
        // back, bobbing up and down.
        const int span = width - width / 4;
        const int phase = n % 96;
        const int cx = width / 8 + span * (phase < 48 ? phase : 96 - phase) / 48;
        const int cy = height / 2 + (height / 10) * ((n % 16) - 8) / 8;
        const long rx = width / 10, ry = height / 6;
        for (int y = 0; y < height; y++) {
            const int ty = y / 30;
            for (int x = 0; x < width; x++) {
                r = r * 1103515245u + 12345u;
                const int tile = ty * tiles_x + x / 40;
                const size_t i = static_cast<size_t>(y) * width + x;
                int Y = tile_y[tile] + texture[i] + (x + y) / 40 - 6;
                int cb = tile_cb[tile], cr = tile_cr[tile];
                if ((x % 160) < 2 || (y % 120) < 2) Y = 30; // frames, cables
                const long dx = x - cx, dy = y - cy;
                if (dx * dx * ry * ry + dy * dy * rx * rx <= rx * rx * ry * ry) {
                    Y = 170 + ((x + y) / 6 % 2) * 40 + texture[i];
                    cb = 100;
                    cr = 160;
                }
                Y += static_cast<int>((r >> 24) % 5) - 2; // sensor noise
                ycc[3 * i] = static_cast<unsigned char>(std::clamp(Y, 16, 235));
                ycc[3 * i + 1] = static_cast<unsigned char>(cb);
                ycc[3 * i + 2] = static_cast<unsigned char>(cr);
            }
        }
        return ycc;
    }
};

// A JPEG of rows of interleaved YCbCr, with luminance sampling hs x vs (chroma
// 1 x 1): 2 x 2 is 4:2:0, as network cameras send; 2 x 1 is 4:2:2, as most
// MJPEG webcams do. With components 1 the rows are a single plane and the
// JPEG is grey (no sampling to choose).
inline std::vector<unsigned char> encode_jpeg(const std::vector<unsigned char> &pixels, int w,
                                              int h, int quality = 80, int hs = 2, int vs = 2,
                                              int components = 3) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    if (components == 3) {
        c.comp_info[0].h_samp_factor = hs;
        c.comp_info[0].v_samp_factor = vs;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        auto row = const_cast<JSAMPROW>(pixels.data() +
                                        static_cast<size_t>(c.next_scanline) * w * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<unsigned char> out(buf, buf + size);
    jpeg_destroy_compress(&c);
    free(buf);
    return out;
}

// Planar YUV 4:2:0 frames with sensor-like noise and an object moving
// across them, so every frame costs a movie encoder what a real camera
// frame costs.
inline std::vector<std::vector<unsigned char>> noisy_frames(int w, int h, int count) {
    std::vector<std::vector<unsigned char>> frames(static_cast<size_t>(count));
    unsigned seed = 12345;
    for (int n = 0; n < count; ++n) {
        auto &img = frames[static_cast<size_t>(n)];
        img.resize(static_cast<size_t>(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1103515245u + 12345u;
                bool box = x >= 8 * n && x < 8 * n + 64 && y >= h / 3 && y < h / 3 + 64;
                int v = box ? 220 : 40 + (x / 4 + y / 3) % 120;
                img[static_cast<size_t>(y) * w + x] =
                    static_cast<unsigned char>(v + static_cast<int>(seed >> 29));
            }
        size_t luma = static_cast<size_t>(w) * h;
        for (size_t i = 0; i < luma / 2; ++i)
            img[luma + i] = static_cast<unsigned char>(118 + (i % 20));
    }
    return frames;
}

// Frames of the scene as a camera would have sent them.
inline std::vector<std::vector<unsigned char>> record(int w, int h, int frames, int quality = 80,
                                                      int hs = 2, int vs = 2) {
    scene s(w, h);
    std::vector<std::vector<unsigned char>> out;
    for (int n = 0; n < frames; n++)
        out.push_back(encode_jpeg(s.render(n), w, h, quality, hs, vs));
    return out;
}

// libjpeg-turbo decoding a picture into its own planes, as directly as it
// can: the floor of every JPEG decoder here. Rows below `rows` (and of
// planes narrower than libjpeg writes them) go to scratch. Returns the
// number of components.
struct plane_decoder {
    std::vector<unsigned char> scratch = std::vector<unsigned char>(8192 * 16);
    J_DCT_METHOD dct = JDCT_ISLOW;

    // planes[c] with row strides widths[c]; as many rows as the picture
    // has, or as `rows` allows (luminance rows).
    int decode(const unsigned char *jpeg, size_t len, unsigned char *const planes[3],
               const int widths[3], int rows) {
        jpeg_decompress_struct d;
        jpeg_error_mgr e;
        d.err = jpeg_std_error(&e);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, jpeg, static_cast<unsigned long>(len));
        jpeg_read_header(&d, TRUE);
        d.raw_data_out = TRUE;
        d.dct_method = dct;
        jpeg_start_decompress(&d);
        const int comps = d.num_components;
        const int mcu_rows = d.max_v_samp_factor * DCTSIZE;
        JSAMPROW rowptrs[3][2 * DCTSIZE];
        JSAMPARRAY arrays[3] = {rowptrs[0], rowptrs[1], rowptrs[2]};
        while (d.output_scanline < d.output_height) {
            for (int c = 0; c < comps; c++) {
                const jpeg_component_info &ci = d.comp_info[c];
                const int crows = ci.v_samp_factor * DCTSIZE;
                const int first =
                    static_cast<int>(d.output_scanline) * ci.v_samp_factor / d.max_v_samp_factor;
                const int limit = rows * ci.v_samp_factor / d.max_v_samp_factor;
                const bool fits = static_cast<int>(ci.width_in_blocks * DCTSIZE) <= widths[c];
                for (int r = 0; r < crows; r++)
                    rowptrs[c][r] = fits && first + r < limit
                                        ? planes[c] + static_cast<size_t>(first + r) * widths[c]
                                        : scratch.data() + static_cast<size_t>(r) * 8192;
            }
            jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(mcu_rows));
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        return comps;
    }
};

// Standard error goes to /dev/null while it lives: the daemon logs a line
// for every file it writes, and a benchmark must not flood the terminal
// (the line is still formatted and written).
struct quiet_stderr {
    int saved = dup(2);
    quiet_stderr() {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~quiet_stderr() {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
    }
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;
};

// A folder of the benchmark's own, removed with everything in it. When none
// can be made the benchmark writes into /tmp itself, which is then never
// emptied or removed.
struct scratch_dir {
    std::string path;
    bool owned = false;
    scratch_dir() {
        char tmpl[] = "/tmp/tavrik-bench-XXXXXX";
        const char *p = mkdtemp(tmpl);
        owned = p != nullptr;
        path = p ? p : "/tmp";
    }
    ~scratch_dir() {
        std::error_code ec;
        if (owned) std::filesystem::remove_all(path, ec);
    }
    // Removes the files in it (not the folder).
    void empty() const {
        if (!owned) return;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path, ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

// The settings of the daemon's 4:2:0 encoder.
inline void setup_420(jpeg_compress_struct *c, int w, int h, int quality) {
    c->image_width = static_cast<JDIMENSION>(w);
    c->image_height = static_cast<JDIMENSION>(h);
    c->input_components = 3;
    c->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, JCS_YCbCr);
    c->raw_data_in = TRUE;
    c->comp_info[0].h_samp_factor = c->comp_info[0].v_samp_factor = 2;
    for (int ci = 1; ci < 3; ci++)
        c->comp_info[ci].h_samp_factor = c->comp_info[ci].v_samp_factor = 1;
    jpeg_set_quality(c, quality, TRUE);
    c->dct_method = JDCT_IFAST;
}

// Feeds the planes in 16-row bands, the rows below the picture repeating
// its last one (widths are multiples of 16 here).
inline void write_bands(jpeg_compress_struct *c, const frame &f) {
    JSAMPROW y[16], cb[8], cr[8];
    JSAMPARRAY data[3] = {y, cb, cr};
    const int cw = f.width / 2, ch = f.height / 2;
    for (int j = 0; j < f.height; j += 16) {
        for (int r = 0; r < 16; r++)
            y[r] = f.y() + static_cast<size_t>(std::min(j + r, f.height - 1)) * f.width;
        for (int r = 0; r < 8; r++) {
            const size_t row = static_cast<size_t>(std::min(j / 2 + r, ch - 1));
            cb[r] = f.u() + row * cw;
            cr[r] = f.v() + row * cw;
        }
        jpeg_write_raw_data(c, data, 16);
    }
}

// libjpeg-turbo encoding into a memory buffer of ours: the floor.
struct memory_encoder {
    std::vector<unsigned char> buf;
    unsigned long len = 0;
    explicit memory_encoder(size_t capacity) : buf(capacity) {}
    void encode(const frame &f, int quality) {
        jpeg_compress_struct c;
        jpeg_error_mgr e;
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        unsigned char *out = buf.data();
        len = buf.size();
        jpeg_mem_dest(&c, &out, &len);
        setup_420(&c, f.width, f.height, quality);
        jpeg_start_compress(&c, TRUE);
        write_bands(&c, f);
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        if (out != buf.data()) { // outgrew the buffer: libjpeg's own copy
            buf.assign(out, out + len);
            free(out);
        }
    }
};

// An encoder driven straight through libavcodec with the settings of
// another (a movie's own), its packets dropped: the floor of a movie frame.
// Frames given with the buffer that holds their planes go in by reference,
// as the cheapest caller would hand them over; frames without are copied by
// libavcodec.
struct direct_encoder {
    AVCodecContext *c = nullptr;
    AVFrame *pic = nullptr;
    AVPacket *pkt = nullptr;
    int64_t pts = 0;

    bool open(const AVCodecContext *like) {
        // The movie's own encoder where there are several for its codec
        // (libx264 among the H.264 ones): its private options only fit it.
        const AVCodec *codec = like->codec ? like->codec : avcodec_find_encoder(like->codec_id);
        if (!codec || !(c = avcodec_alloc_context3(codec))) return false;
        c->width = like->width;
        c->height = like->height;
        c->time_base = like->time_base;
        c->framerate = like->framerate;
        c->gop_size = like->gop_size;
        c->bit_rate = like->bit_rate;
        c->rc_max_rate = like->rc_max_rate;
        c->rc_buffer_size = like->rc_buffer_size;
        c->flags = like->flags;
        c->global_quality = like->global_quality;
        c->pix_fmt = like->pix_fmt;
        c->strict_std_compliance = like->strict_std_compliance;
        if (like->priv_data && av_opt_copy(c->priv_data, like->priv_data) < 0) return false;
        if (avcodec_open2(c, codec, nullptr) < 0) return false;
        pic = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!pic || !pkt) return false;
        pic->format = c->pix_fmt;
        pic->width = c->width;
        pic->height = c->height;
        pic->linesize[0] = c->width;
        pic->linesize[1] = c->width / 2;
        pic->linesize[2] = c->width / 2;
        return true;
    }
    void put(const ::frame &f, AVBufferRef *planes = nullptr) {
        pic->data[0] = f.y();
        pic->data[1] = f.u();
        pic->data[2] = f.v();
        pic->pts = pts++;
        if (planes) pic->buf[0] = av_buffer_ref(planes);
        avcodec_send_frame(c, pic);
        av_buffer_unref(&pic->buf[0]);
        while (avcodec_receive_packet(c, pkt) == 0)
            av_packet_unref(pkt);
    }
    ~direct_encoder() {
        if (c) {
            avcodec_send_frame(c, nullptr);
            while (avcodec_receive_packet(c, pkt) == 0)
                av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        av_frame_free(&pic);
        avcodec_free_context(&c);
    }
};

} // namespace bench
