#include "capture/jpeg_decode.hpp"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "base/log.hpp"

namespace {

std::atomic<jpeg_decode_kind> decode_kind{jpeg_decode_kind::planes};

// libjpeg's working memory per picture; a hostile progressive JPEG asking
// for more fails instead of exhausting the process.
constexpr long JPEG_MAX_MEMORY = 256L * 1024 * 1024;

// What one decode keeps besides libjpeg's own record: the error manager, the
// point the error exit returns to and the flags. Nothing is read from it
// after a jump back.
struct decode_state {
    jpeg_error_mgr jerr;
    jmp_buf setjmp_buffer;
    int jpeg_error;
    unsigned int tolerant;
};

struct netcam_source_mgr {
    jpeg_source_mgr pub;
    const unsigned char *data;
    size_t length;
    const JOCTET *buffer;
    boolean start_of_file;
};

const JOCTET fake_eoi[2] = {0xFF, JPEG_EOI};

// Warnings that the tolerant check lets pass: the picture's data ended early
// or is damaged in a way libjpeg repairs (message 122 of the version-62
// table is JWRN_NOT_SEQUENTIAL in this libjpeg; cameras with broken firmware
// show the premature-end warnings).
bool tolerated_warning(int code) {
    return code == 122 || code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF;
}

void netcam_init_source(j_decompress_ptr cinfo) {
    auto *src = reinterpret_cast<netcam_source_mgr *>(cinfo->src);
    src->start_of_file = TRUE;
}

boolean netcam_fill_input_buffer(j_decompress_ptr cinfo) {
    auto *src = reinterpret_cast<netcam_source_mgr *>(cinfo->src);
    size_t nbytes;
    // libjpeg takes at least one byte from every fill: a picture without any
    // bytes gets the end marker at once (and is refused), never a read of
    // memory that holds no picture.
    if (src->start_of_file && src->length > 0) {
        nbytes = src->length;
        src->buffer = src->data;
    } else {
        // Past the end of the picture: a truncated picture ends here.
        src->buffer = fake_eoi;
        nbytes = 2;
        if (debug_level > 8)
            tavrik_log(LOG_INFO, 0, "%s: **fake EOI inserted**", "netcam_fill_input_buffer");
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = nbytes;
    src->start_of_file = FALSE;
    return TRUE;
}

void netcam_skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
    auto *src = reinterpret_cast<netcam_source_mgr *>(cinfo->src);
    if (num_bytes <= 0) return;
    while (num_bytes > static_cast<long>(src->pub.bytes_in_buffer)) {
        num_bytes -= static_cast<long>(src->pub.bytes_in_buffer);
        netcam_fill_input_buffer(cinfo);
    }
    src->pub.next_input_byte += num_bytes;
    src->pub.bytes_in_buffer -= static_cast<size_t>(num_bytes);
}

void netcam_term_source(j_decompress_ptr) {}

void netcam_memory_src(j_decompress_ptr cinfo, const unsigned char *data, size_t length) {
    if (!cinfo->src) {
        cinfo->src = static_cast<jpeg_source_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(netcam_source_mgr)));
    }
    auto *src = reinterpret_cast<netcam_source_mgr *>(cinfo->src);
    src->data = data;
    src->length = length;
    src->pub.init_source = netcam_init_source;
    src->pub.fill_input_buffer = netcam_fill_input_buffer;
    src->pub.skip_input_data = netcam_skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = netcam_term_source;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
}

void netcam_output_message(j_common_ptr cinfo) {
    auto *state = static_cast<decode_state *>(cinfo->client_data);
    if (tolerated_warning(cinfo->err->msg_code) && !state->tolerant)
        state->jpeg_error |= JPEG_ERROR_WARNING;
    if (debug_level > 8) {
        char buffer[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, buffer);
        tavrik_log(LOG_ERR, 0, "%s: %s", "netcam_output_message", buffer);
    }
}

// Every warning goes through output_message (libjpeg's own only shows the
// first), so a second kind of damage is not missed.
void netcam_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) {
        cinfo->err->num_warnings++;
        (*cinfo->err->output_message)(cinfo);
    }
}

void netcam_error_exit(j_common_ptr cinfo) {
    auto *state = static_cast<decode_state *>(cinfo->client_data);
    (*cinfo->err->output_message)(cinfo);
    state->jpeg_error |= JPEG_ERROR_FATAL;
    jpeg_destroy(cinfo);
    if (debug_level > 8)
        tavrik_log(LOG_ERR, 0, "%s: netcam->jpeg_error %d", "netcam_error_exit", state->jpeg_error);
    longjmp(state->setjmp_buffer, 1);
}

// Picture size outside what we accept, judged from the header alone so that
// no decoding memory is spent on it. width 0: any size up to the limit.
bool size_unacceptable(unsigned int width, unsigned int height,
                       const jpeg_decompress_struct *cinfo) {
    if (cinfo->image_width > static_cast<JDIMENSION>(JPEG_DECODE_MAX_SIDE) ||
        cinfo->image_height > static_cast<JDIMENSION>(JPEG_DECODE_MAX_SIDE))
        return true;
    return width && (cinfo->image_width != width || cinfo->image_height < height);
}

// YCbCr with one chroma sample per 1, 2 or 4 pixels: libjpeg's planes hold
// what the frame needs.
bool planes_fit(const jpeg_decompress_struct *cinfo) {
    if (cinfo->jpeg_color_space != JCS_YCbCr || cinfo->num_components != 3) return false;
    const jpeg_component_info *comp = cinfo->comp_info;
    for (int ci = 1; ci < 3; ci++)
        if (comp[ci].h_samp_factor != 1 || comp[ci].v_samp_factor != 1) return false;
    return comp[0].h_samp_factor >= 1 && comp[0].h_samp_factor <= 2 && comp[0].v_samp_factor >= 1 &&
           comp[0].v_samp_factor <= 2;
}

enum class output_kind { size_only, planes, scanlines, scanlines_interpolated };

// Creates the decompression on the picture and starts it (YCbCr output).
// The flags; with JPEG_ERROR_SIZE the decompression was not started. *kind
// comes back as the way the picture is to be read.
int prepare(decode_state *state, jpeg_decompress_struct *cinfo, const unsigned char *data,
            size_t length, unsigned int width, unsigned int height, output_kind *kind) {
    state->jpeg_error = 0;
    cinfo->err = jpeg_std_error(&state->jerr);
    cinfo->client_data = state;
    state->jerr.error_exit = netcam_error_exit;
    state->jerr.output_message = netcam_output_message;
    state->jerr.emit_message = netcam_emit_message;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = JPEG_MAX_MEMORY;

    netcam_memory_src(cinfo, data, length);

    jpeg_read_header(cinfo, TRUE);
    if (size_unacceptable(width, height, cinfo)) {
        state->jpeg_error |= JPEG_ERROR_SIZE;
        return state->jpeg_error;
    }
    cinfo->out_color_space = JCS_YCbCr;
    if (*kind == output_kind::planes && !(height > 0 && planes_fit(cinfo)))
        *kind = output_kind::scanlines;
    if (*kind == output_kind::planes)
        cinfo->raw_data_out = TRUE;
    else if (*kind == output_kind::scanlines)
        // Each pixel gets the chroma sample that covers it, as from the planes.
        cinfo->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(cinfo);
    // The conversion reads three bytes a pixel.
    if (cinfo->output_components != 3) state->jpeg_error |= JPEG_ERROR_FATAL;

    if (debug_level > 8)
        tavrik_log(LOG_INFO, 0, "%s: jpeg_error %d", "netcam_init_jpeg", state->jpeg_error);
    return state->jpeg_error;
}

// One scanline of interleaved Y, Cb, Cr into the planes. Chroma comes from
// the odd pixel of each pair on the odd row of each pair of rows.
void netcam_image_conv(const JSAMPLE *line, const frame &out, unsigned int row) {
    unsigned int width = static_cast<unsigned int>(out.width);
    unsigned char *y = out.data + static_cast<size_t>(row) * width;
    for (unsigned int x = 0; x < width; x++)
        y[x] = line[3 * x];
    if (!(row & 1)) return;
    size_t cwidth = width / 2;
    unsigned char *u = out.u() + (row / 2) * cwidth;
    unsigned char *v = out.v() + (row / 2) * cwidth;
    for (unsigned int x = 1; x < width; x += 2) {
        u[x / 2] = line[3 * x + 1];
        v[x / 2] = line[3 * x + 2];
    }
}

// The two below run under a jump point armed by their caller: libjpeg's
// error exit destroys the decompression and jumps back there, past them.
int read_size(decode_state *state, const unsigned char *data, size_t length, unsigned int *width,
              unsigned int *height, int *jfif_marker) {
    jpeg_decompress_struct cinfo;
    output_kind kind = output_kind::size_only;
    int ret = prepare(state, &cinfo, data, length, 0, 0, &kind);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    *jfif_marker = cinfo.saw_JFIF_marker;
    if (ret & JPEG_ERROR_SIZE) {
        *width = cinfo.image_width;
        *height = cinfo.image_height;
    }
    jpeg_destroy_decompress(&cinfo);
    if (debug_level > 5)
        tavrik_log(LOG_ERR, 0, "%s: JFIF_marker %s PRESENT ret %d", "netcam_get_dimensions",
                   *jfif_marker ? "IS" : "NOT", ret);
    return ret;
}

// iMCU rows to decode for the frame's height rows. The interleaved decode
// interpolates chroma between rows, and for the last rows of an iMCU row it
// decodes the next one first: read as far, so that damage there refuses the
// picture exactly as it does on that path (the rows themselves are dropped).
unsigned int imcu_rows_needed(const jpeg_decompress_struct *cinfo, unsigned int height) {
    const unsigned int vs = static_cast<unsigned int>(cinfo->max_v_samp_factor);
    const unsigned int rows = vs * DCTSIZE;
    const unsigned int last = height - 1;
    unsigned int need = last / rows + 1;
    const int hs = cinfo->comp_info[0].h_samp_factor;
    const bool context = vs == 2 && (hs == 1 || cinfo->comp_info[1].downsampled_width > 2);
    if (context && last % rows >= rows - vs && need < cinfo->total_iMCU_rows) need++;
    return need;
}

// The chroma samples of the odd pixels of a row (the lower right pixel of
// each block is odd in both directions).
void pick_chroma(unsigned char *dst, const JSAMPLE *src, unsigned int count, int hs) {
    if (hs == 2) {
        memcpy(dst, src, count);
        return;
    }
    for (unsigned int i = 0; i < count; i++)
        dst[i] = src[2 * i + 1];
}

// Reads libjpeg's planes, one iMCU row at a time, straight into the frame
// where its rows are as wide as the frame's and into strips otherwise (and
// for rows below the frame). false when libjpeg stopped early.
bool read_planes(jpeg_decompress_struct *cinfo, const frame &out) {
    const unsigned int width = static_cast<unsigned int>(out.width);
    const unsigned int height = static_cast<unsigned int>(out.height);
    const unsigned int cwidth = width / 2, cheight = height / 2;
    const int hs = cinfo->comp_info[0].h_samp_factor;
    const int vs = cinfo->comp_info[0].v_samp_factor;
    const unsigned int rows = static_cast<unsigned int>(vs) * DCTSIZE;
    const unsigned int ywidth = cinfo->comp_info[0].width_in_blocks * DCTSIZE;
    const unsigned int cwidth_decoded = cinfo->comp_info[1].width_in_blocks * DCTSIZE;
    const bool ydirect = ywidth == width;
    const bool cdirect = hs == 2 && vs == 2 && cwidth_decoded == cwidth;

    auto strip = [cinfo](unsigned int w, unsigned int h) {
        return (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, w,
                                           h);
    };
    JSAMPARRAY ystrip = strip(ywidth, rows);
    JSAMPARRAY ustrip = strip(cwidth_decoded, DCTSIZE);
    JSAMPARRAY vstrip = strip(cwidth_decoded, DCTSIZE);

    unsigned char *yplane = out.y();
    unsigned char *uplane = out.u();
    unsigned char *vplane = out.v();

    const unsigned int need = imcu_rows_needed(cinfo, height);
    cinfo->output_height = std::min(cinfo->output_height, need * rows);

    JSAMPROW yrows[2 * DCTSIZE], urows[DCTSIZE], vrows[DCTSIZE];
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    for (unsigned int m = 0; m < need; m++) {
        const unsigned int y0 = m * rows, c0 = m * DCTSIZE;
        for (unsigned int r = 0; r < rows; r++)
            yrows[r] = ydirect && y0 + r < height ? yplane + static_cast<size_t>(y0 + r) * width
                                                  : ystrip[r];
        for (unsigned int r = 0; r < DCTSIZE; r++) {
            const bool in = cdirect && c0 + r < cheight;
            urows[r] = in ? uplane + static_cast<size_t>(c0 + r) * cwidth : ustrip[r];
            vrows[r] = in ? vplane + static_cast<size_t>(c0 + r) * cwidth : vstrip[r];
        }
        if (jpeg_read_raw_data(cinfo, planes, rows) != rows) return false;

        if (!ydirect)
            for (unsigned int r = 0; r < rows && y0 + r < height; r++)
                memcpy(yplane + static_cast<size_t>(y0 + r) * width, ystrip[r], width);
        if (!cdirect) {
            // Chroma rows j of the frame whose block's lower row 2j + 1 is
            // in this iMCU row.
            for (unsigned int j = y0 / 2; j < cheight && 2 * j + 1 < y0 + rows; j++) {
                const unsigned int src = (2 * j + 1) / static_cast<unsigned int>(vs) - c0;
                pick_chroma(uplane + static_cast<size_t>(j) * cwidth, ustrip[src], cwidth, hs);
                pick_chroma(vplane + static_cast<size_t>(j) * cwidth, vstrip[src], cwidth, hs);
            }
        }
    }
    return true;
}

bool read_scanlines(jpeg_decompress_struct *cinfo, const frame &out) {
    cinfo->output_height = static_cast<JDIMENSION>(out.height);
    int row_stride = static_cast<int>(cinfo->output_width) * cinfo->output_components;
    JSAMPARRAY line = (*cinfo->mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, static_cast<JDIMENSION>(row_stride), 1);
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned int row = cinfo->output_scanline;
        if (jpeg_read_scanlines(cinfo, line, 1) != 1) break;
        netcam_image_conv(line[0], out, row);
    }
    return cinfo->output_scanline >= cinfo->output_height;
}

int decode_picture(decode_state *state, const unsigned char *data, size_t length,
                   const frame &out) {
    jpeg_decompress_struct cinfo;
    unsigned int width = static_cast<unsigned int>(out.width);
    unsigned int height = static_cast<unsigned int>(out.height);
    output_kind kind = decode_kind.load(std::memory_order_relaxed) == jpeg_decode_kind::planes
                           ? output_kind::planes
                           : output_kind::scanlines_interpolated;
    int ret = prepare(state, &cinfo, data, length, width, height, &kind);
    if (ret != 0) {
        jpeg_destroy_decompress(&cinfo);
        if (ret & JPEG_ERROR_SIZE) {
            tavrik_log(LOG_ERR, 0, "%s: JPEG image size %dx%d, JPEG was %dx%d", "netcam_image_conv",
                       width, height, cinfo.image_width, cinfo.image_height);
            return JPEG_UNDECODABLE;
        }
        if (debug_level > 5) tavrik_log(LOG_ERR, 0, "%s: ret %d", "netcam_proc_jpeg", ret);
        return (ret & JPEG_ERROR_FATAL) ? JPEG_UNDECODABLE : ret;
    }

    bool complete =
        kind == output_kind::planes ? read_planes(&cinfo, out) : read_scanlines(&cinfo, out);
    if (!complete) {
        // Never happens with our source (it always has data); be safe anyway.
        jpeg_destroy_decompress(&cinfo);
        state->jpeg_error |= JPEG_ERROR_FATAL;
    } else {
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
    }

    if (debug_level > 8)
        tavrik_log(LOG_INFO, 0, "%s: jpeg_error %d", "netcam_image_conv", state->jpeg_error);
    if (state->jpeg_error == 0) return JPEG_DECODED;
    if (debug_level > 5)
        tavrik_log(LOG_ERR, 0, "%s: ret %d retval %d", "netcam_proc_jpeg", state->jpeg_error,
                   JPEG_UNDECODABLE);
    return JPEG_UNDECODABLE;
}

} // namespace

int jpeg_decode_size(const unsigned char *data, size_t length, unsigned int tolerant,
                     unsigned int *width, unsigned int *height, int *jfif_marker) {
    decode_state state;
    state.tolerant = tolerant;
    state.jpeg_error = 0;
    if (setjmp(state.setjmp_buffer)) return JPEG_ERROR_FATAL;
    return read_size(&state, data, length, width, height, jfif_marker);
}

void jpeg_decode_select(jpeg_decode_kind kind) {
    decode_kind.store(kind, std::memory_order_relaxed);
}

int jpeg_decode_yuv420(const unsigned char *data, size_t length, unsigned int tolerant,
                       const frame &out) {
    decode_state state;
    state.tolerant = tolerant;
    state.jpeg_error = 0;
    if (setjmp(state.setjmp_buffer)) return JPEG_UNDECODABLE;
    return decode_picture(&state, data, length, out);
}
