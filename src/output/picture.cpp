// Pictures and masks: JPEG through libjpeg's raw 4:2:0 input, PPM and PGM
// written by hand, and the overlays painted into the dovidi image.

#include "output/picture.hpp"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "base/log.hpp"
#include "base/util.hpp"

namespace {

// libjpeg's default error_exit ends the process; a full disk or a bug in the
// band feeding must only cost this one picture.
struct jpeg_error_guard {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void jpeg_error_exit_message(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    tavrik_log(LOG_ERR, 0, "JPEG compression failed: %s", msg);
}

void jpeg_error_exit_log(j_common_ptr cinfo) {
    jpeg_error_exit_message(cinfo);
    longjmp(reinterpret_cast<jpeg_error_guard *>(cinfo->err)->jump, 1);
}

// Memory destination. When the JPEG outgrows the caller's buffer, the rest
// of the stream is thrown into `discard` so the caller's buffer is never
// written past bufsize; `overflow` then marks the result unusable.
struct mem_destination_mgr {
    jpeg_destination_mgr pub;
    JOCTET *buf;
    size_t bufsize;
    size_t jpegsize;
    bool overflow;
    JOCTET discard[4096];
};

void init_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<mem_destination_mgr *>(cinfo->dest);
    dest->pub.next_output_byte = dest->buf;
    dest->pub.free_in_buffer = dest->bufsize;
    dest->jpegsize = 0;
    dest->overflow = false;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<mem_destination_mgr *>(cinfo->dest);
    dest->overflow = true;
    dest->pub.next_output_byte = dest->discard;
    dest->pub.free_in_buffer = sizeof(dest->discard);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<mem_destination_mgr *>(cinfo->dest);
    if (!dest->overflow) dest->jpegsize = dest->bufsize - dest->pub.free_in_buffer;
}

void jpeg_memory_dest(j_compress_ptr cinfo, JOCTET *buf, size_t bufsize) {
    if (!cinfo->dest) {
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(mem_destination_mgr)));
    }
    auto *dest = reinterpret_cast<mem_destination_mgr *>(cinfo->dest);
    dest->pub.init_destination = init_destination;
    dest->pub.empty_output_buffer = empty_output_buffer;
    dest->pub.term_destination = term_destination;
    dest->buf = buf;
    dest->bufsize = bufsize;
    dest->jpegsize = 0;
    dest->overflow = false;
}

// Pictures for files are encoded into memory and written with one call: a
// stream destination hands libjpeg's 4 KiB buffer to the stream each time
// it fills, one system call per 4 KiB of picture. The buffer belongs to the
// camera thread and keeps the size of the largest picture it held, so
// steady state allocates nothing.
struct file_jpeg_buffer {
    JOCTET *data = nullptr;
    size_t size = 0;
    ~file_jpeg_buffer() { free(data); }
    void grow(size_t to) {
        data = static_cast<JOCTET *>(myrealloc(data, to, "file_jpeg_buffer"));
        size = to;
    }
};
thread_local file_jpeg_buffer file_buffer;

struct grow_destination_mgr {
    jpeg_destination_mgr pub;
    size_t jpegsize;
};

void grow_init_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination_mgr *>(cinfo->dest);
    if (file_buffer.size < 65536) file_buffer.grow(65536);
    dest->pub.next_output_byte = file_buffer.data;
    dest->pub.free_in_buffer = file_buffer.size;
    dest->jpegsize = 0;
}

boolean grow_empty_output_buffer(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination_mgr *>(cinfo->dest);
    // libjpeg calls this with the whole buffer used.
    const size_t used = file_buffer.size;
    file_buffer.grow(used * 2);
    dest->pub.next_output_byte = file_buffer.data + used;
    dest->pub.free_in_buffer = file_buffer.size - used;
    return TRUE;
}

void grow_term_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination_mgr *>(cinfo->dest);
    dest->jpegsize = file_buffer.size - dest->pub.free_in_buffer;
}

void jpeg_grow_dest(j_compress_ptr cinfo) {
    if (!cinfo->dest) {
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(grow_destination_mgr)));
    }
    auto *dest = reinterpret_cast<grow_destination_mgr *>(cinfo->dest);
    dest->pub.init_destination = grow_init_destination;
    dest->pub.empty_output_buffer = grow_empty_output_buffer;
    dest->pub.term_destination = grow_term_destination;
    dest->jpegsize = 0;
}

// Feeds a planar 4:2:0 image in 16-row bands. libjpeg reads whole 8x8
// blocks, so rows below the image and columns right of it are read too:
// row pointers past the last row repeat it, and for widths that are not a
// multiple of 16 each band is copied into a padded buffer with the edge
// pixels repeated. Nothing outside the image is ever read.
void write_yuv420p_bands(j_compress_ptr cinfo, unsigned char *image, int width, int height) {
    JSAMPROW y[16], cb[8], cr[8];
    JSAMPARRAY data[3] = {y, cb, cr};

    unsigned char *uplane = image + static_cast<size_t>(width) * height;
    const int cw = width / 2, ch = height / 2;
    unsigned char *vplane = uplane + static_cast<size_t>(cw) * ch;

    const bool direct = width % 16 == 0 && ch > 0;
    const int pw = (width + 15) / 16 * 16, pcw = pw / 2;
    JSAMPLE *band = nullptr;
    if (!direct) {
        band = static_cast<JSAMPLE *>((*cinfo->mem->alloc_large)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
            static_cast<size_t>(pw) * 16 + static_cast<size_t>(pcw) * 16));
    }

    auto pad_row = [](JSAMPLE *dst, const unsigned char *src, int n, int padded) {
        if (n <= 0) {
            memset(dst, 128, padded);
            return;
        }
        memcpy(dst, src, n);
        memset(dst + n, src[n - 1], padded - n);
    };

    for (int j = 0; j < height; j += 16) {
        for (int r = 0; r < 16; r++) {
            const unsigned char *src =
                image + static_cast<size_t>(std::min(j + r, height - 1)) * width;
            if (direct) {
                y[r] = const_cast<JSAMPROW>(src);
            } else {
                y[r] = band + static_cast<size_t>(r) * pw;
                pad_row(y[r], src, width, pw);
            }
        }
        for (int r = 0; r < 8; r++) {
            const int row = std::max(0, std::min(j / 2 + r, ch - 1));
            const unsigned char *usrc = uplane + static_cast<size_t>(row) * cw;
            const unsigned char *vsrc = vplane + static_cast<size_t>(row) * cw;
            if (direct) {
                cb[r] = const_cast<JSAMPROW>(usrc);
                cr[r] = const_cast<JSAMPROW>(vsrc);
            } else {
                cb[r] = band + static_cast<size_t>(pw) * 16 + static_cast<size_t>(r) * pcw;
                cr[r] = band + static_cast<size_t>(pw) * 16 + static_cast<size_t>(8 + r) * pcw;
                pad_row(cb[r], usrc, ch > 0 ? cw : 0, pcw);
                pad_row(cr[r], vsrc, ch > 0 ? cw : 0, pcw);
            }
        }
        jpeg_write_raw_data(cinfo, data, 16);
    }
}

void setup_yuv420p(j_compress_ptr cinfo, int width, int height, int quality) {
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    cinfo->raw_data_in = TRUE;
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    cinfo->comp_info[1].h_samp_factor = 1;
    cinfo->comp_info[1].v_samp_factor = 1;
    cinfo->comp_info[2].h_samp_factor = 1;
    cinfo->comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_IFAST;
}

void setup_grey(j_compress_ptr cinfo, int width, int height, int quality) {
    cinfo->image_width = width;
    cinfo->image_height = height;
    cinfo->input_components = 1;
    cinfo->in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_IFAST;
}

void write_grey_rows(j_compress_ptr cinfo, unsigned char *image, int width, int height) {
    for (int j = 0; j < height; j++) {
        JSAMPROW row = image + static_cast<size_t>(j) * width;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
}

enum class jpeg_kind { yuv420p, grey };

// One compression, to a stream (file != NULL) or to memory. Returns the
// memory JPEG's length (0 for a stream), or -1 on a codec error, a failed
// write or, for memory, when the JPEG did not fit.
int jpeg_encode(jpeg_kind kind, FILE *file, unsigned char *dest, size_t dest_size,
                unsigned char *image, int width, int height, int quality) {
    if (width <= 0 || height <= 0) return -1;

    jpeg_compress_struct cinfo;
    jpeg_error_guard jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpeg_error_exit_log;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);

    if (kind == jpeg_kind::yuv420p)
        setup_yuv420p(&cinfo, width, height, quality);
    else
        setup_grey(&cinfo, width, height, quality);

    if (file)
        jpeg_grow_dest(&cinfo);
    else
        jpeg_memory_dest(&cinfo, dest, dest_size);

    jpeg_start_compress(&cinfo, TRUE);
    if (kind == jpeg_kind::yuv420p)
        write_yuv420p_bands(&cinfo, image, width, height);
    else
        write_grey_rows(&cinfo, image, width, height);
    jpeg_finish_compress(&cinfo);

    int result = 0;
    if (file) {
        const size_t len = reinterpret_cast<grow_destination_mgr *>(cinfo.dest)->jpegsize;
        // A failed write (a full disk) is the caller's to report, with
        // errno: it comes with every frame while it lasts.
        if (fwrite(file_buffer.data, 1, len, file) != len) result = -1;
    } else {
        auto *mdest = reinterpret_cast<mem_destination_mgr *>(cinfo.dest);
        result = mdest->overflow ? -1 : static_cast<int>(mdest->jpegsize);
    }
    jpeg_destroy_compress(&cinfo);
    return result;
}

int put_jpeg_yuv420p_file(FILE *fp, unsigned char *image, int width, int height, int quality) {
    return jpeg_encode(jpeg_kind::yuv420p, fp, nullptr, 0, image, width, height, quality);
}

int put_jpeg_grey_file(FILE *fp, unsigned char *image, int width, int height, int quality) {
    return jpeg_encode(jpeg_kind::grey, fp, nullptr, 0, image, width, height, quality);
}

int put_jpeg_yuv420p_memory(unsigned char *dest_image, int image_size, unsigned char *image,
                            int width, int height, int quality) {
    if (image_size <= 0) return -1;
    return jpeg_encode(jpeg_kind::yuv420p, nullptr, dest_image, static_cast<size_t>(image_size),
                       image, width, height, quality);
}

int put_jpeg_grey_memory(unsigned char *dest_image, int image_size, unsigned char *image, int width,
                         int height, int quality) {
    if (image_size <= 0) return -1;
    return jpeg_encode(jpeg_kind::grey, nullptr, dest_image, static_cast<size_t>(image_size), image,
                       width, height, quality);
}

unsigned char clamp255(int v) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Full-range BT.601 Y'CbCr (the levels every frame carries, as in JPEG) to
// RGB, scaled by 65536 and rounded: the same colours a JPEG of the frame
// decodes to. A grey image is written as if its chroma were neutral (128),
// so it converts exactly like a colour image with grey content. Rows are
// gathered in the thread's file buffer and written 64 KiB or more at a time.
int put_ppm_file(FILE *picture, unsigned char *image, int width, int height, bool grey) {
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    const size_t chunk = std::max<size_t>(65536, row_bytes + 64);
    if (file_buffer.size < chunk) file_buffer.grow(chunk);
    unsigned char *buf = file_buffer.data;
    int header = snprintf(reinterpret_cast<char *>(buf), 64, "P6\n%d %d\n%d\n", width, height, 255);
    if (header < 0) return -1;
    size_t used = static_cast<size_t>(header);

    const int cw = width / 2, ch = height / 2;
    const unsigned char *uplane = image + static_cast<size_t>(width) * height;
    const unsigned char *vplane = uplane + static_cast<size_t>(cw) * ch;

    for (int y = 0; y < height; y++) {
        if (used + row_bytes > chunk) {
            if (fwrite(buf, 1, used, picture) != used) return -1;
            used = 0;
        }
        unsigned char *row = buf + used;
        for (int x = 0; x < width; x++) {
            int Y = image[static_cast<size_t>(y) * width + x];
            int U = 128, V = 128;
            // Odd sizes: the last row or column shares the chroma of its neighbour.
            if (!grey && cw > 0 && ch > 0) {
                size_t ci =
                    static_cast<size_t>(std::min(y / 2, ch - 1)) * cw + std::min(x / 2, cw - 1);
                U = uplane[ci];
                V = vplane[ci];
            }
            int L = 65536 * Y + 32768;
            int r = (L + 91881 * (V - 128)) >> 16;
            int g = (L - 22554 * (U - 128) - 46802 * (V - 128)) >> 16;
            int b = (L + 116130 * (U - 128)) >> 16;
            row[static_cast<size_t>(x) * 3] = clamp255(r);
            row[static_cast<size_t>(x) * 3 + 1] = clamp255(g);
            row[static_cast<size_t>(x) * 3 + 2] = clamp255(b);
        }
        used += row_bytes;
    }
    if (used && fwrite(buf, 1, used, picture) != used) return -1;
    return 0;
}

bool known_palette(const frame &image) {
    if (image.palette == VIDEO_PALETTE_YUV420P || image.palette == VIDEO_PALETTE_GREY) return true;
    tavrik_log(LOG_ERR, 0, "Unknow image type %d", image.palette);
    return false;
}

} // namespace

int put_picture_fd(FILE *picture, const frame &image, int quality, int ppm) {
    if (!known_palette(image)) return -1;
    if (ppm)
        return put_ppm_file(picture, image.data, image.width, image.height,
                            image.palette == VIDEO_PALETTE_GREY);
    if (image.palette == VIDEO_PALETTE_YUV420P)
        return put_jpeg_yuv420p_file(picture, image.data, image.width, image.height, quality);
    return put_jpeg_grey_file(picture, image.data, image.width, image.height, quality);
}

int put_picture_memory(unsigned char *dest_image, int image_size, const frame &image, int quality) {
    if (!known_palette(image)) return 0;
    int len;
    if (image.palette == VIDEO_PALETTE_YUV420P)
        len = put_jpeg_yuv420p_memory(dest_image, image_size, image.data, image.width, image.height,
                                      quality);
    else
        len = put_jpeg_grey_memory(dest_image, image_size, image.data, image.width, image.height,
                                   quality);
    if (len < 0) {
        // Typically a tiny, noisy frame at a high quality. Once a minute is
        // plenty for a condition that repeats every frame.
        static thread_local time_t last_warned = 0;
        time_t now = time(nullptr);
        if (now - last_warned >= 60) {
            last_warned = now;
            tavrik_log(LOG_ERR, 0, "JPEG does not fit into %d bytes, frame dropped", image_size);
        }
        return 0;
    }
    return len;
}

unsigned char *get_pgm(FILE *picture, int width, int height) {
    char line[256];

    if (!fgets(line, 255, picture)) {
        tavrik_log(LOG_ERR, 1, "Could not read from ppm file");
        return nullptr;
    }
    if (strncmp(line, "P5", 2) != 0) {
        line[strcspn(line, "\r\n")] = '\0';
        tavrik_log(LOG_ERR, 1, "This is not a ppm file, starts with '%s'", line);
        return nullptr;
    }

    do {
        if (!fgets(line, 255, picture)) return nullptr;
    } while (line[0] == '#');

    int x, y;
    if (sscanf(line, "%d %d", &x, &y) != 2) {
        tavrik_log(LOG_ERR, 1, "Failed reading size in pgm file");
        return nullptr;
    }
    if (x != width || y != height) {
        tavrik_log(LOG_ERR, 1, "Wrong image size %dx%d should be %dx%d", x, y, width, height);
        return nullptr;
    }

    do {
        if (!fgets(line, 255, picture)) return nullptr;
    } while (line[0] == '#');

    int maxval;
    if (sscanf(line, "%d", &maxval) != 1) {
        tavrik_log(LOG_ERR, 1, "Failed reading maximum value in pgm file");
        return nullptr;
    }
    // Above 255 the samples would be two bytes each; 0 cannot scale.
    if (maxval < 1 || maxval > 255) {
        tavrik_log(LOG_ERR, 0, "Invalid maximum value %d in pgm file, must be 1 to 255", maxval);
        return nullptr;
    }
    if (width <= 0 || height <= 0) return nullptr;

    auto *image = static_cast<unsigned char *>(mymalloc(static_cast<size_t>(width) * height));
    memset(image, 0, static_cast<size_t>(width) * height);

    bool short_data = false;
    for (int row = 0; row < height; row++) {
        unsigned char *p = image + static_cast<size_t>(row) * width;
        if (fread(p, 1, width, picture) != static_cast<size_t>(width) && !short_data) {
            // Once: the rows after a short read of a file are short as well.
            tavrik_log(LOG_ERR, 1, "Failed reading image data from pgm file");
            short_data = true;
        }
        for (int i = 0; i < width; i++)
            p[i] = static_cast<unsigned char>(std::min(255, p[i] * 255 / maxval));
    }
    return image;
}

void put_fixed_mask(const char *file, const frame &out) {
    FILE *picture = myfopen(file, "w");
    if (!picture) {
        if (errno == EACCES)
            tavrik_log(LOG_ERR, 1,
                       "can't write mask file %s - check access rights to target directory", file);
        else
            tavrik_log(LOG_ERR, 1, "can't write mask file %s", file);
        return;
    }

    const int width = out.width, height = out.height;
    std::vector<unsigned char> local;
    unsigned char *plane = out.data;
    if (!plane) {
        local.resize(static_cast<size_t>(width > 0 ? width : 0) * (height > 0 ? height : 0));
        plane = local.data();
    }
    if (width > 0 && height > 0) memset(plane, 255, static_cast<size_t>(width) * height);

    fprintf(picture, "P5\n");
    fprintf(picture, "%d %d\n", width, height);
    fprintf(picture, "%d\n", 255);

    int rows = 0;
    for (int y = 0; y < height; y++) {
        if (fwrite(plane + static_cast<size_t>(y) * width, width, 1, picture) == 1) rows++;
    }
    if (fclose(picture) != 0 && rows == height) rows--;
    if (rows != height) {
        tavrik_log(LOG_ERR, 1, "Failed writing default mask as pgm file");
        return;
    }

    tavrik_log(LOG_ERR, 0, "Creating empty mask %s", file);
    tavrik_log(LOG_ERR, 0, "Please edit this file and re-run tavrik to enable mask feature");
}

namespace {

// Paints every 2x2 block that holds at least one selected pixel with the
// given chroma, then blacks out the selected pixels' luminance.
template <typename Selected>
void overlay_blocks(const frame &out, unsigned char u, unsigned char v, Selected selected) {
    const int width = out.width, height = out.height;
    if (out.palette == VIDEO_PALETTE_YUV420P) {
        const int cw = width / 2, ch = height / 2;
        unsigned char *uplane = out.data + static_cast<size_t>(width) * height;
        unsigned char *vplane = uplane + static_cast<size_t>(cw) * ch;
        for (int by = 0; by < ch; by++) {
            for (int bx = 0; bx < cw; bx++) {
                size_t i = static_cast<size_t>(by * 2) * width + bx * 2;
                if (selected(i) || selected(i + 1) || selected(i + width) ||
                    selected(i + width + 1)) {
                    uplane[static_cast<size_t>(by) * cw + bx] = u;
                    vplane[static_cast<size_t>(by) * cw + bx] = v;
                }
            }
        }
    }
    const size_t n = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < n; i++) {
        if (selected(i)) out.data[i] = 0;
    }
}

} // namespace

void overlay_smartmask(const frame &out, const unsigned char *smartmask_final) {
    if (!smartmask_final || !out.data) return;
    overlay_blocks(out, 128, 255, [smartmask_final](size_t i) { return smartmask_final[i] == 0; });
}

void overlay_largest_label(const frame &out, const int *labels) {
    if (!labels || !out.data) return;
    overlay_blocks(out, 255, 128, [labels](size_t i) { return (labels[i] & 0x8000) != 0; });
}

void overlay_fixed_mask(const frame &out, const unsigned char *mask) {
    if (!mask || !out.data) return;
    const size_t n = static_cast<size_t>(out.pixels());
    for (size_t i = 0; i < n; i++)
        out.data[i] = static_cast<unsigned char>(std::min(255, out.data[i] + 255 - mask[i]));
}
