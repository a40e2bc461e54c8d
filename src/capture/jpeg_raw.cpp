/*
 * Decodes one JPEG buffer with libjpeg's raw output into caller-given Y, U and V planes, scaling
 * each row horizontally to the requested width. The buffer may hold either one picture or two
 * field pictures back to back. decode_jpeg_raw arms a setjmp error manager, then for each picture
 * reads the header, sets raw output, adds default Huffman tables when none came, starts
 * decompression, lets check_picture decide whether the picture is a whole frame or a field, and
 * lets decode_field move it into the planes. Any libjpeg warning, including the early end faked by
 * fill_input_buffer, turns a success into result 1.
 */
#include "capture/jpeg_raw.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "base/log.hpp"

// Everything between setjmp and the libjpeg calls that may longjmp back is
// plain C-like code: no object with a destructor lives in these frames.

namespace {

// Prefix of every log message from this file.
const char *const FN = "decode_jpeg_raw";
// Widest output width accepted; check_picture rejects wider pictures.
const unsigned int MAX_WIDTH = 4096;

// ---- memory source -------------------------------------------------------

const JOCTET EOI_data[2] = {0xFF, 0xD9};

// The whole picture is handed over in jpeg_buffer_src, so there is nothing to prepare.
void init_source(j_decompress_ptr) {}

// Only called when the picture has run out: end it as if complete.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
    // Goes through my_emit_message with a negative level, so warning_seen is set and the decode
    // reports 1.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    // The two bytes of EOI_data become the rest of the input, and returning TRUE lets libjpeg
    // finish. Every later request past the end gets the same bytes again.
    cinfo->src->next_input_byte = EOI_data;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

// Called when libjpeg wants to skip data such as markers it does not use.
void skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
    // Zero or negative counts are ignored.
    if (num_bytes <= 0) return;
    size_t n = static_cast<size_t>(num_bytes);
    // Clamped to what is left, so the pointer never passes the end of the buffer; a later read
    // then reaches fill_input_buffer.
    if (n > cinfo->src->bytes_in_buffer) n = cinfo->src->bytes_in_buffer;
    cinfo->src->next_input_byte += n;
    cinfo->src->bytes_in_buffer -= n;
}

void term_source(j_decompress_ptr) {}

// The source manager comes from the permanent pool on first use and is reused if one is already
// attached.
void jpeg_buffer_src(j_decompress_ptr cinfo, const unsigned char *buffer, size_t len) {
    if (!cinfo->src)
        cinfo->src = static_cast<jpeg_source_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    jpeg_source_mgr *src = cinfo->src;
    src->init_source = init_source;
    src->fill_input_buffer = fill_input_buffer;
    src->skip_input_data = skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    // libjpeg reads straight from the caller's buffer, which must outlive the whole decode.
    src->bytes_in_buffer = len;
    src->next_input_byte = buffer;
}

// ---- errors --------------------------------------------------------------

struct my_error_mgr {
    // Must stay the first member: libjpeg passes a pointer to pub, and the handlers cast it back
    // to my_error_mgr.
    jpeg_error_mgr pub;
    jmp_buf setjmp_buffer;
    // libjpeg's own emit_message, saved so that messages are still output after the replacement.
    void (*original_emit_message)(j_common_ptr, int);
    // Set once any warning is emitted; decode_jpeg_raw then returns 1.
    int warning_seen;
};

// Replaces libjpeg's exit on fatal errors. It prints the message, then jumps back to the setjmp in
// decode_jpeg_raw, which destroys the object and returns -1.
void my_error_exit(j_common_ptr cinfo) {
    my_error_mgr *err = reinterpret_cast<my_error_mgr *>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    longjmp(err->setjmp_buffer, 1);
}

void my_emit_message(j_common_ptr cinfo, int msg_level) {
    my_error_mgr *err = reinterpret_cast<my_error_mgr *>(cinfo->err);
    // Only negative levels are warnings; trace messages (level 0 and up) do not count.
    if (msg_level < 0) err->warning_seen = 1;
    err->original_emit_message(cinfo, msg_level);
}

// ---- standard Huffman tables (JPEG Annex K.3), left out by MJPEG cameras --

const UINT8 bits_dc_luminance[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const UINT8 val_dc_luminance[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const UINT8 bits_dc_chrominance[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const UINT8 val_dc_chrominance[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const UINT8 bits_ac_luminance[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const UINT8 val_ac_luminance[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const UINT8 bits_ac_chrominance[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const UINT8 val_ac_chrominance[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// add_huff_table copies exactly sizeof bytes, so this keeps the value arrays at the length they
// were written with.
static_assert(sizeof(val_ac_luminance) == 162 && sizeof(val_ac_chrominance) == 162);

// Fills one table slot, allocating the table if the slot is empty. It copies the whole bits array
// and nval values.
void add_huff_table(j_decompress_ptr dinfo, JHUFF_TBL **htblptr, const UINT8 *bits,
                    const UINT8 *val, size_t nval) {
    if (!*htblptr) *htblptr = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(dinfo));
    memcpy((*htblptr)->bits, bits, sizeof((*htblptr)->bits));
    memcpy((*htblptr)->huffval, val, nval);
    (*htblptr)->sent_table = FALSE;
}

// Installs the four default tables only when the picture brought none at all. A picture carrying
// any table of its own is left untouched.
void guarantee_huff_tables(j_decompress_ptr dinfo) {
    if (dinfo->dc_huff_tbl_ptrs[0] || dinfo->dc_huff_tbl_ptrs[1] || dinfo->ac_huff_tbl_ptrs[0] ||
        dinfo->ac_huff_tbl_ptrs[1])
        return;
    add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[0], bits_dc_luminance, val_dc_luminance,
                   sizeof(val_dc_luminance));
    add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[0], bits_ac_luminance, val_ac_luminance,
                   sizeof(val_ac_luminance));
    add_huff_table(dinfo, &dinfo->dc_huff_tbl_ptrs[1], bits_dc_chrominance, val_dc_chrominance,
                   sizeof(val_dc_chrominance));
    add_huff_table(dinfo, &dinfo->ac_huff_tbl_ptrs[1], bits_ac_chrominance, val_ac_chrominance,
                   sizeof(val_ac_chrominance));
}

// Must run after jpeg_read_header, which resets these fields, and before jpeg_start_decompress.
// Raw output yields each component at its own sampling, with no upsampling or colour conversion.
// JDCT_IFAST selects libjpeg's fast integer inverse DCT.
void set_raw_params(j_decompress_ptr dinfo) {
    dinfo->raw_data_out = TRUE;
    dinfo->out_color_space = JCS_YCbCr;
    dinfo->dct_method = JDCT_IFAST;
}

// ---- horizontal scaling --------------------------------------------------

enum hmode { MODE_COPY, MODE_CROP, MODE_HALVE, MODE_TWO_THIRDS };

// n output samples from src (src_n valid samples) starting at column start.
// Reads past the valid samples repeat the last one instead.
void scale_row(unsigned char *dst, unsigned n, const unsigned char *src, unsigned src_n, hmode mode,
               unsigned start) {
    // Indexes at or past src_n read the last valid sample, so scaling near the right edge never
    // reads beyond the valid row.
    auto at = [src, src_n](unsigned i) -> unsigned { return src[i < src_n ? i : src_n - 1]; };
    switch (mode) {
    case MODE_COPY:
    case MODE_CROP: {
        unsigned avail = start < src_n ? src_n - start : 0;
        unsigned k = n < avail ? n : avail;
        memcpy(dst, src + start, k);
        // Pads the rest of the output with the last valid sample when fewer than n remain after
        // start.
        if (k < n) memset(dst + k, static_cast<int>(at(src_n - 1)), n - k);
        break;
    }
    case MODE_HALVE:
        for (unsigned x = 0; x < n; x++)
            dst[x] = static_cast<unsigned char>((at(start + 2 * x) + at(start + 2 * x + 1)) >> 1);
        break;
    case MODE_TWO_THIRDS:
        // Samples 30, 60 and 90 give (60+60)/3 = 40 and (60+180)/3 = 80. With an odd n, the last
        // step writes only one sample.
        for (unsigned x = 0, s = start; x < n; x += 2, s += 3) {
            unsigned s0 = at(s), s1 = at(s + 1), s2 = at(s + 2);
            dst[x] = static_cast<unsigned char>((2 * s0 + s1) / 3);
            if (x + 1 < n) dst[x + 1] = static_cast<unsigned char>((s1 + 2 * s2) / 3);
        }
        break;
    }
}

// The caller's arguments. raw0 is width x height. raw1 and raw2 are each width/2 wide, with height
// rows when ctype is 4 and height/2 rows otherwise.
struct field_params {
    int itype;
    int ctype;
    unsigned width;
    unsigned height;
    unsigned char *raw0;
    unsigned char *raw1;
    unsigned char *raw2;
};

// Checks the started picture; -1 (logged) when it cannot be placed.
int check_picture(j_decompress_ptr dinfo, const field_params &p, int *fields) {
    // Raw output only works for three components.
    if (dinfo->output_components != 3) {
        tavrik_log(LOG_ERR, 0, "%s: Output components of JPEG image = %d, must be 3", FN,
                   dinfo->output_components);
        return -1;
    }
    const jpeg_component_info *c = dinfo->comp_info;
    int hy = c[0].h_samp_factor, vy = c[0].v_samp_factor;
    // Luma may have factor 1 or 2 in each direction, and chroma must have 1. That allows 4:4:4,
    // 4:2:2, 4:4:0 and 4:2:0.
    if ((hy != 1 && hy != 2) || (vy != 1 && vy != 2) || c[1].h_samp_factor != 1 ||
        c[1].v_samp_factor != 1 || c[2].h_samp_factor != 1 || c[2].v_samp_factor != 1) {
        tavrik_log(
            LOG_ERR, 0, "%s: Unsupported sampling factors, hsf=(%d, %d, %d) vsf=(%d, %d, %d) !", FN,
            hy, c[1].h_samp_factor, c[2].h_samp_factor, vy, c[1].v_samp_factor, c[2].v_samp_factor);
        return -1;
    }
    if (hy == 1 && vy == 1 && p.height % 8 != 0) {
        tavrik_log(LOG_ERR, 0, "%s: YUV 4:4:4 sampling, but image height %d not dividable by 8 !",
                   FN, p.height);
        return -1;
    }
    // A picture of the requested height is a whole frame. One of half the height (integer
    // division, so 481 gives 240) is one of two fields.
    if (dinfo->output_height == p.height) {
        *fields = 1;
    } else if (dinfo->output_height == p.height / 2) {
        *fields = 2;
    } else {
        tavrik_log(LOG_ERR, 0, "%s: Read JPEG: requested height = %d, height of image = %d", FN,
                   p.height, dinfo->output_height);
        return -1;
    }
    if (dinfo->output_width > MAX_WIDTH) {
        tavrik_log(LOG_ERR, 0, "%s: Image width of %d exceeds max", FN, dinfo->output_width);
        return -1;
    }
    return 0;
}

// Decodes the started picture as field `field` of `fields`. May longjmp.
int decode_field(j_decompress_ptr dinfo, const field_params &p, int field, int fields) {
    // Runs after check_picture, so the sampling factors are within the checked ranges.
    j_common_ptr common = reinterpret_cast<j_common_ptr>(dinfo);
    const jpeg_component_info *c = dinfo->comp_info;
    const int hy = c[0].h_samp_factor, vy = c[0].v_samp_factor;
    const unsigned W = dinfo->output_width;
    const unsigned w = p.width;

    // First output row for this field; rows then step by fields. itype 1 puts field 0 on even
    // rows, and itype 2 puts it on odd rows.
    int yrow;
    if (fields == 1) {
        yrow = 0;
    } else if (p.itype == 1) {
        yrow = field;
    } else if (p.itype == 2) {
        yrow = 1 - field;
    } else {
        tavrik_log(LOG_ERR, 0, "%s: Input is interlaced but no interlacing set", FN);
        return -1;
    }
    int crow = yrow;

    hmode mode;
    unsigned start = 0;
    // W = 720 gives two_thirds = 480. Then w = 320 selects HALVE with start = (80/2)&~1 = 40,
    // halving the centred 640 columns. w = 480 selects TWO_THIRDS, w = 640 selects CROP with start
    // 40, and w of 720 or more selects COPY, padding any excess.
    unsigned two_thirds = 2 * W / 3;
    if (w < two_thirds) {
        mode = MODE_HALVE;
        // start is kept even so that cstart = start/2 lands on the chroma sample of the same luma
        // pair.
        if (2 * w < W) start = ((W - 2 * w) / 2) & ~1u;
    } else if (w == two_thirds) {
        mode = MODE_TWO_THIRDS;
    } else if (w < W) {
        mode = MODE_CROP;
        start = ((W - w) / 2) & ~1u;
    } else {
        mode = MODE_COPY;
    }
    const unsigned cstart = start / 2;

    // Rows as libjpeg hands them out for one row of MCUs, and the chroma of
    // pictures with full-width chroma halved. Freed by finish/abort.
    const JDIMENSION ywidth = c[0].width_in_blocks * DCTSIZE;
    // Widths are whole blocks, because raw output fills whole blocks. ylines is the number of luma
    // rows in one MCU row, the least jpeg_read_raw_data accepts.
    const JDIMENSION cwidth = c[1].width_in_blocks * DCTSIZE;
    const int ylines = DCTSIZE * vy;
    JSAMPARRAY buf0 = (*dinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, ywidth, ylines);
    JSAMPARRAY buf1 = (*dinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, cwidth, DCTSIZE);
    JSAMPARRAY buf2 = (*dinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, cwidth, DCTSIZE);
    const unsigned cw = w / 2;
    // Scaled chroma rows; one spare for the average of two.
    JSAMPARRAY chr = (*dinfo->mem->alloc_sarray)(common, JPOOL_IMAGE, cw ? cw : 1, 2 * DCTSIZE + 1);
    JSAMPROW half =
        static_cast<JSAMPROW>((*dinfo->mem->alloc_small)(common, JPOOL_IMAGE, cwidth / 2 + 1));
    JSAMPARRAY planes[3] = {buf0, buf1, buf2};

    // Valid chroma samples per row in the picture.
    const unsigned csrc_n = hy == 2 ? c[1].downsampled_width : (W + 1) / 2;
    const unsigned ch = p.ctype == 4 ? p.height : p.height / 2;
    unsigned char *cplane[2] = {p.raw1, p.raw2};

    // Drops rows outside the chroma plane, so nothing is written past ch rows or when there is no
    // chroma.
    auto put_chroma = [&](int comp, const unsigned char *row, int r) {
        if (r >= 0 && static_cast<unsigned>(r) < ch && cw)
            memcpy(cplane[comp] + static_cast<size_t>(r) * cw, row, cw);
    };

    while (dinfo->output_scanline < dinfo->output_height) {
        JDIMENSION before = dinfo->output_scanline;
        // Each call decodes one MCU row: ylines luma rows and DCTSIZE rows of each chroma
        // component.
        jpeg_read_raw_data(dinfo, planes, ylines);
        // The last MCU row may reach past the picture. With height 244 and vy 2, the last call
        // leaves 244 - 240 = 4 real rows.
        unsigned valid = dinfo->output_height - before;
        if (valid > static_cast<unsigned>(ylines)) valid = ylines;

        // Rows step by fields, so two fields interleave. Rows at or past p.height are dropped.
        for (unsigned i = 0; i < valid; i++, yrow += fields)
            if (static_cast<unsigned>(yrow) < p.height)
                scale_row(p.raw0 + static_cast<size_t>(yrow) * w, w, buf0[i], W, mode, start);

        // With vertical chroma halving, chroma rows cover two luma rows each, rounded up: 4 valid
        // rows give 2 and 5 give 3.
        unsigned cvalid = vy == 2 ? (valid + 1) / 2 : valid;
        if (!cw) continue;
        for (int comp = 0; comp < 2; comp++) {
            JSAMPARRAY src = comp == 0 ? buf1 : buf2;
            for (unsigned k = 0; k < cvalid; k++) {
                const unsigned char *row = src[k];
                // Full-width chroma is halved first by averaging pairs, for example (100+103)>>1 =
                // 101, and then scaled like half-width chroma.
                if (hy == 1) {
                    for (unsigned s = 0; s < csrc_n; s++)
                        half[s] =
                            static_cast<unsigned char>((src[k][2 * s] + src[k][2 * s + 1]) >> 1);
                    row = half;
                }
                scale_row(chr[comp * DCTSIZE + k], cw, row, csrc_n, mode, cstart);
            }
        }

        for (int comp = 0; comp < 2; comp++) {
            JSAMPARRAY rows = chr + comp * DCTSIZE;
            int r = crow;
            // A picture with a chroma row per luma row, written as 4:2:0, averages each pair of
            // rows. An odd last row is written alone.
            if (p.ctype != 4 && vy == 1) {
                // Two picture chroma rows per output row: average them.
                JSAMPROW avg = chr[2 * DCTSIZE];
                for (unsigned k = 0; k < cvalid; k += 2, r += fields) {
                    if (k + 1 < cvalid) {
                        for (unsigned x = 0; x < cw; x++)
                            avg[x] = static_cast<unsigned char>((rows[k][x] + rows[k + 1][x]) >> 1);
                        put_chroma(comp, avg, r);
                    } else {
                        put_chroma(comp, rows[k], r);
                    }
                }
            } else if (p.ctype == 4 && vy == 2) {
                // One picture chroma row per two output rows: write it twice.
                for (unsigned k = 0; k < cvalid; k++, r += 2 * fields) {
                    put_chroma(comp, rows[k], r);
                    put_chroma(comp, rows[k], r + fields);
                }
            } else {
                for (unsigned k = 0; k < cvalid; k++, r += fields)
                    put_chroma(comp, rows[k], r);
            }
            // Both components advance r alike, so the second's value carries the row position into
            // the next MCU row.
            if (comp == 1) crow = r;
        }
    }
    return 0;
}

} // namespace

int decode_jpeg_raw(const unsigned char *jpeg_data, int len, int itype, int ctype,
                    unsigned int width, unsigned int height, unsigned char *raw0,
                    unsigned char *raw1, unsigned char *raw2) {
    // Empty buffers and zero sizes are refused before libjpeg is touched.
    if (!jpeg_data || len <= 0 || width == 0 || height == 0) {
        tavrik_log(LOG_ERR, 0, "%s: No picture to decode", FN);
        return -1;
    }

    jpeg_decompress_struct dinfo;
    my_error_mgr jerr;
    // libjpeg's standard manager, with exit and emit replaced. The original emit is saved first,
    // so my_emit_message can still call it.
    dinfo.err = jpeg_std_error(&jerr.pub);
    jerr.original_emit_message = jerr.pub.emit_message;
    jerr.pub.error_exit = my_error_exit;
    jerr.pub.emit_message = my_emit_message;
    jerr.warning_seen = 0;

    // Every fatal libjpeg error after this point, including inside decode_field, lands here.
    // Destroying the object frees its pools.
    if (setjmp(jerr.setjmp_buffer)) {
        jpeg_destroy_decompress(&dinfo);
        return -1;
    }

    jpeg_create_decompress(&dinfo);
    jpeg_buffer_src(&dinfo, jpeg_data, static_cast<size_t>(len));

    const field_params p = {itype, ctype, width, height, raw0, raw1, raw2};
    int fields = 1;
    // fields starts at 1. When the first picture proves to be a field, check_picture sets it to 2
    // and the loop decodes the next picture in the same buffer.
    for (int field = 0; field < fields; field++) {
        if (field > 0) {
            // Fill bytes between the two field pictures.
            jpeg_source_mgr *src = dinfo.src;
            // Skips runs of 0xFF between the pictures. It stops while one 0xFF still stands before
            // the next byte.
            while (src->bytes_in_buffer >= 2 && src->next_input_byte[0] == 0xFF &&
                   src->next_input_byte[1] == 0xFF) {
                src->next_input_byte++;
                src->bytes_in_buffer--;
            }
        }
        jpeg_read_header(&dinfo, TRUE);
        set_raw_params(&dinfo);
        // For the second field, the object still holds the tables used for the first.
        if (field == 0) guarantee_huff_tables(&dinfo);
        jpeg_start_decompress(&dinfo);

        int these_fields = 0;
        // The second picture must also be a field of the same height.
        if (check_picture(&dinfo, p, &these_fields) < 0 || (field > 0 && these_fields != fields)) {
            if (field > 0 && these_fields != fields)
                tavrik_log(LOG_ERR, 0, "%s: Second field differs in size from the first", FN);
            jpeg_destroy_decompress(&dinfo);
            return -1;
        }
        fields = these_fields;
        if (decode_field(&dinfo, p, field, fields) < 0) {
            jpeg_destroy_decompress(&dinfo);
            return -1;
        }
        // Also frees the image-pool buffers allocated in decode_field.
        jpeg_finish_decompress(&dinfo);
    }

    jpeg_destroy_decompress(&dinfo);
    // 1 when libjpeg warned at any point, for example because the data ended early.
    return jerr.warning_seen ? 1 : 0;
}
