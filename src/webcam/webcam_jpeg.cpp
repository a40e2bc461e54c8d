/*
 * Compresses one camera frame, either planar YUV 4:2:0 or grey, into a JPEG with libjpeg, writing
 * it into a heap buffer that belongs to the caller and grows as needed. webcam_jpeg_encode checks
 * the input and sets up two things: the grow_* destination callbacks, and an error manager that
 * longjmps back instead of exiting. It then feeds the rows in one of two ways. YUV goes as raw
 * bands of 16 Y rows with 8 rows each of U and V, and grey goes one scanline at a time. Padding of
 * the last rows and columns is done here, so libjpeg's whole-block reads stay inside allocated
 * memory, and the JPEG length comes from the term callback.
 */
#include "webcam/webcam_jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace {

// Destination that writes into the caller's buffer and enlarges it instead of
// ever running past its end.
struct grow_destination {
    // pub must stay the first member: every callback receives cinfo->dest, which points at pub,
    // and casts it back to the whole struct.
    jpeg_destination_mgr pub;
    // buf and cap point at the caller's own variables, so a reallocation done during compression
    // is visible to the caller after the call returns.
    unsigned char **buf;
    size_t *cap;
    // Byte position in *buf where the JPEG starts; bytes before it are never written.
    size_t offset;
    // Set only by grow_term_destination, so it stays 0 unless compression reaches its end.
    size_t jpegsize;
};

// Run by jpeg_start_compress; it hands libjpeg the room from offset to the current end of the
// buffer.
void grow_init_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination *>(cinfo->dest);
    dest->pub.next_output_byte = *dest->buf + dest->offset;
    dest->pub.free_in_buffer = *dest->cap - dest->offset;
    dest->jpegsize = 0;
}

boolean grow_empty_output_buffer(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination *>(cinfo->dest);
    // Called with the whole buffer full.
    size_t old_cap = *dest->cap;
    // Grows by 4096 bytes while the buffer is small and doubles it after that: a capacity of 1000
    // becomes 5096, and 8192 becomes 16384.
    size_t new_cap = old_cap < 4096 ? old_cap + 4096 : old_cap * 2;
    *dest->buf = static_cast<unsigned char *>(myrealloc(*dest->buf, new_cap, "webcam_jpeg_encode"));
    *dest->cap = new_cap;
    // Everything up to old_cap is already written, so output continues right after it in the
    // possibly moved buffer.
    dest->pub.next_output_byte = *dest->buf + old_cap;
    dest->pub.free_in_buffer = new_cap - old_cap;
    return TRUE;
}

void grow_term_destination(j_compress_ptr cinfo) {
    auto *dest = reinterpret_cast<grow_destination *>(cinfo->dest);
    // Bytes written are the room handed out from offset minus the room left. For example, with
    // offset 100, cap grown to 5096 and 96 bytes free, the JPEG is 4900 bytes.
    dest->jpegsize = (*dest->cap - dest->offset) - dest->pub.free_in_buffer;
}

// libjpeg's own error handling ends the process; a frame that cannot be
// encoded must not take the camera down with it.
struct encode_error {
    jpeg_error_mgr pub;
    // Target of the longjmp in encode_error_exit; pub comes first so cinfo->err can be cast back
    // to this struct.
    jmp_buf env;
};

void encode_error_exit(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    tavrik_log(LOG_ERR, 0, "JPEG encoding of stream frame failed: %s", msg);
    // Lands in the setjmp in webcam_jpeg_encode, which destroys the compressor, frees the scratch
    // band and returns 0.
    longjmp(reinterpret_cast<encode_error *>(cinfo->err)->env, 1);
}

// Warnings and trace messages are only logged, and compression carries on.
void encode_output_message(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    tavrik_log(LOG_WARNING, 0, "JPEG encoding of stream frame: %s", msg);
}

inline int clamp_row(int row, int rows) {
    // Rows at or past the end map to the last row: with 100 rows, row 105 gives 99.
    return row < rows ? row : rows - 1;
}

// Copies `rows` rows starting at `first` of a plane (width w, `plane_rows`
// rows) into a band of padded width pw, repeating the last row and the last
// column, so that libjpeg, which reads whole 8x8 blocks, never reads outside
// the frame.
void fill_band(unsigned char *band, int pw, const unsigned char *plane, int w, int plane_rows,
               int first, int rows) {
    for (int i = 0; i < rows; i++) {
        const unsigned char *src =
            plane + static_cast<size_t>(clamp_row(first + i, plane_rows)) * w;
        unsigned char *dst = band + static_cast<size_t>(i) * pw;
        // Validation guarantees w is at least 1, so src[w - 1] is the last real pixel; it is
        // repeated over the pw - w padding columns.
        memcpy(dst, src, w);
        memset(dst + w, src[w - 1], pw - w);
    }
}

void encode_yuv420p(jpeg_compress_struct *cinfo, const unsigned char *image, int width, int height,
                    unsigned char *scratch) {
    const int cw = width / 2;
    const int ch = height / 2;
    const unsigned char *y = image;
    const unsigned char *u = image + static_cast<size_t>(width) * height;
    const unsigned char *v = u + static_cast<size_t>(cw) * ch;
    // Luma width is rounded up to a multiple of 16, so each chroma row spans whole 8-pixel blocks.
    // For example, width 100 gives pw 112 and pcw 56, while cw is 50.
    const int pw = (width + 15) / 16 * 16;
    const int pcw = pw / 2;

    JSAMPROW yrows[16];
    JSAMPROW urows[8];
    JSAMPROW vrows[8];
    JSAMPARRAY data[3] = {yrows, urows, vrows};

    // Each raw-data call takes 16 luma rows and 8 rows of each chroma plane, one MCU row under 2x2
    // luma sampling. When height is not a multiple of 16, the last band repeats the bottom row.
    for (int j = 0; j < height; j += 16) {
        // scratch exists only when width is not a multiple of 16. It holds the three padded bands
        // back to back, Y then U then V, and is refilled for every band.
        if (scratch) {
            unsigned char *sy = scratch;
            unsigned char *su = sy + 16 * pw;
            unsigned char *sv = su + 8 * pcw;
            fill_band(sy, pw, y, width, height, j, 16);
            fill_band(su, pcw, u, cw, ch, j / 2, 8);
            fill_band(sv, pcw, v, cw, ch, j / 2, 8);
            for (int i = 0; i < 16; i++)
                yrows[i] = sy + i * pw;
            for (int i = 0; i < 8; i++) {
                urows[i] = su + i * pcw;
                vrows[i] = sv + i * pcw;
            }
        } else {
            // Rows past the bottom repeat the last one.
            for (int i = 0; i < 16; i++)
                yrows[i] =
                    const_cast<JSAMPROW>(y + static_cast<size_t>(clamp_row(j + i, height)) * width);
            // Chroma band j/2 starts at the chroma row matching luma row j, since chroma has half
            // the rows.
            for (int i = 0; i < 8; i++) {
                size_t off = static_cast<size_t>(clamp_row(j / 2 + i, ch)) * cw;
                urows[i] = const_cast<JSAMPROW>(u + off);
                vrows[i] = const_cast<JSAMPROW>(v + off);
            }
        }
        jpeg_write_raw_data(cinfo, data, 16);
    }
}

// For scanline input libjpeg pads partial blocks itself, so the rows go straight from the frame,
// one call per row.
void encode_grey(jpeg_compress_struct *cinfo, const unsigned char *image, int width, int height) {
    for (int j = 0; j < height; j++) {
        JSAMPROW row = const_cast<JSAMPROW>(image + static_cast<size_t>(j) * width);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
}

} // namespace

size_t webcam_jpeg_encode(unsigned char **buf, size_t *cap, size_t offset,
                          const unsigned char *image, int width, int height, int type,
                          int quality) {
    if (type != VIDEO_PALETTE_YUV420P && type != VIDEO_PALETTE_GREY) {
        tavrik_log(LOG_ERR, 0, "Unknow image type %d", type);
        return 0;
    }
    // YUV 4:2:0 needs even sizes so that the chroma planes are exactly width/2 by height/2 and the
    // plane offsets in encode_yuv420p match the frame.
    if (!buf || !*buf || !cap || offset > *cap || !image || width <= 0 || height <= 0 ||
        (type == VIDEO_PALETTE_YUV420P && (width % 2 || height % 2))) {
        tavrik_log(LOG_ERR, 0, "Cannot encode a %dx%d frame of type %d for the stream", width,
                   height, type);
        return 0;
    }

    // A band copy is only needed when libjpeg's whole blocks would reach past
    // the end of a row.
    unsigned char *scratch = nullptr;
    if (type == VIDEO_PALETTE_YUV420P && width % 16) {
        const size_t pw = (static_cast<size_t>(width) + 15) / 16 * 16;
        // Room for one 16-row Y band and two 8-row chroma bands at padded width: width 100 gives
        // 16*112 + 2*8*56 = 2688 bytes.
        scratch = static_cast<unsigned char *>(mymalloc(16 * pw + 2 * 8 * (pw / 2)));
    }

    jpeg_compress_struct cinfo;
    encode_error jerr;
    grow_destination dest;

    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = encode_error_exit;
    jerr.pub.output_message = encode_output_message;
    // setjmp returns nonzero only when encode_error_exit jumps back. scratch is already assigned
    // before this point, so it can be freed there.
    if (setjmp(jerr.env)) {
        jpeg_destroy_compress(&cinfo);
        free(scratch);
        return 0;
    }
    jpeg_create_compress(&cinfo);

    cinfo.image_width = width;
    cinfo.image_height = height;
    if (type == VIDEO_PALETTE_YUV420P) {
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_YCbCr;
        // jpeg_set_defaults bases its choices on in_color_space, so that field must be set first.
        jpeg_set_defaults(&cinfo);
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        // Raw input skips libjpeg's color conversion and downsampling. The sampling factors
        // declare Y at twice the chroma resolution in both directions, which matches the 4:2:0
        // planes.
        cinfo.raw_data_in = TRUE;
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 2;
        cinfo.comp_info[1].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[2].v_samp_factor = 1;
    } else {
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
    }
    // force_baseline TRUE keeps the quantization values within the 8-bit baseline range.
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Fast integer DCT, which trades some precision for speed.
    cinfo.dct_method = JDCT_IFAST;

    dest.pub.init_destination = grow_init_destination;
    dest.pub.empty_output_buffer = grow_empty_output_buffer;
    dest.pub.term_destination = grow_term_destination;
    dest.buf = buf;
    dest.cap = cap;
    dest.offset = offset;
    dest.jpegsize = 0;
    cinfo.dest = &dest.pub;

    // Calls grow_init_destination. TRUE writes a complete set of tables into this JPEG.
    jpeg_start_compress(&cinfo, TRUE);
    if (type == VIDEO_PALETTE_YUV420P)
        encode_yuv420p(&cinfo, image, width, height, scratch);
    else
        encode_grey(&cinfo, image, width, height);
    // Flushes the remaining data and calls grow_term_destination, which sets jpegsize. The buffer
    // itself stays the caller's and is not freed by jpeg_destroy_compress.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(scratch);
    return dest.jpegsize;
}
