#include "capture/netcam_jpeg.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include <jerror.h>

#include "base/log.hpp"
#include "capture/netcam.hpp"
#include "capture/rotate.hpp"

namespace {

// libjpeg's working memory per picture; a hostile progressive JPEG asking
// for more fails instead of exhausting the process.
constexpr long JPEG_MAX_MEMORY = 256L * 1024 * 1024;

struct netcam_source_mgr {
    jpeg_source_mgr pub;
    const char *data;
    int length;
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
    if (src->start_of_file) {
        nbytes = static_cast<size_t>(src->length);
        src->buffer = reinterpret_cast<const JOCTET *>(src->data);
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

void netcam_memory_src(j_decompress_ptr cinfo, const char *data, int length) {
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
    auto *netcam = static_cast<netcam_context *>(cinfo->client_data);
    if (tolerated_warning(cinfo->err->msg_code) && !netcam->netcam_tolerant_check)
        netcam->jpeg_error |= 2;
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
    auto *netcam = static_cast<netcam_context *>(cinfo->client_data);
    (*cinfo->err->output_message)(cinfo);
    netcam->jpeg_error |= 1;
    jpeg_destroy(cinfo);
    if (debug_level > 8)
        tavrik_log(LOG_ERR, 0, "%s: netcam->jpeg_error %d", "netcam_error_exit",
                   netcam->jpeg_error);
    longjmp(netcam->setjmp_buffer, 1);
}

// Picture size outside what we accept, judged from the header alone so that
// no decoding memory is spent on it.
bool size_unacceptable(const netcam_context *netcam, const jpeg_decompress_struct *cinfo) {
    if (cinfo->image_width > static_cast<JDIMENSION>(NETCAM_MAX_SIDE) ||
        cinfo->image_height > static_cast<JDIMENSION>(NETCAM_MAX_SIDE))
        return true;
    return netcam->width &&
           (cinfo->image_width != netcam->width || cinfo->image_height < netcam->height);
}

} // namespace

int netcam_init_jpeg(netcam_context *netcam, jpeg_decompress_struct *cinfo) {
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->imgcnt_last == netcam->imgcnt) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        long long ns = static_cast<long long>(tv.tv_usec) * 1000 +
                       static_cast<long long>(netcam_timing.new_picture_ms) * 1000000;
        timespec waittime;
        waittime.tv_sec = tv.tv_sec + static_cast<time_t>(ns / 1000000000);
        waittime.tv_nsec = static_cast<long>(ns % 1000000000);
        int retcode = 0;
        while (netcam->imgcnt_last == netcam->imgcnt && retcode != ETIMEDOUT)
            retcode = pthread_cond_timedwait(&netcam->pic_ready, &netcam->mutex, &waittime);
        if (netcam->imgcnt_last == netcam->imgcnt) {
            pthread_mutex_unlock(&netcam->mutex);
            if (debug_level > 3)
                tavrik_log(-1, 0, "%s: no new pic, no signal rcvd", "netcam_init_jpeg");
            return 6;
        }
        if (debug_level > 8)
            tavrik_log(-1, 0, "%s: ***new pic delay successful***", "netcam_init_jpeg");
    }
    netcam->imgcnt_last = netcam->imgcnt;
    netcam_buff_ptr tmp = netcam->latest;
    netcam->latest = netcam->jpegbuf;
    netcam->jpegbuf = tmp;
    pthread_mutex_unlock(&netcam->mutex);

    netcam->jpeg_error = 0;
    cinfo->err = jpeg_std_error(&netcam->jerr);
    cinfo->client_data = netcam;
    netcam->jerr.error_exit = netcam_error_exit;
    netcam->jerr.output_message = netcam_output_message;
    netcam->jerr.emit_message = netcam_emit_message;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = JPEG_MAX_MEMORY;

    netcam_memory_src(cinfo, netcam->jpegbuf->ptr, static_cast<int>(netcam->jpegbuf->used));

    jpeg_read_header(cinfo, TRUE);
    if (size_unacceptable(netcam, cinfo)) {
        netcam->jpeg_error |= 4;
        return netcam->jpeg_error;
    }
    cinfo->out_color_space = JCS_YCbCr;
    jpeg_start_decompress(cinfo);
    // The conversion reads three bytes a pixel.
    if (cinfo->output_components != 3) netcam->jpeg_error |= 1;

    if (debug_level > 8)
        tavrik_log(LOG_INFO, 0, "%s: jpeg_error %d", "netcam_init_jpeg", netcam->jpeg_error);
    return netcam->jpeg_error;
}

namespace {

// One scanline of interleaved Y, Cb, Cr into the planes. Chroma comes from
// the odd pixel of each pair on the odd row of each pair of rows.
void netcam_image_conv(const netcam_context *netcam, const JSAMPLE *line, unsigned char *image,
                       unsigned int row) {
    unsigned int width = netcam->width;
    unsigned char *y = image + static_cast<size_t>(row) * width;
    for (unsigned int x = 0; x < width; x++)
        y[x] = line[3 * x];
    if (!(row & 1)) return;
    size_t plane = static_cast<size_t>(width) * netcam->height;
    size_t cwidth = width / 2;
    unsigned char *u = image + plane + (row / 2) * cwidth;
    unsigned char *v = image + plane + plane / 4 + (row / 2) * cwidth;
    for (unsigned int x = 1; x < width; x += 2) {
        u[x / 2] = line[3 * x + 1];
        v[x / 2] = line[3 * x + 2];
    }
}

} // namespace

int netcam_proc_jpeg(netcam_context *netcam, unsigned char *image) {
    jpeg_decompress_struct cinfo;

    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0, "%s: processing jpeg image - content length %d", "netcam_proc_jpeg",
                   netcam->latest->content_length);

    int ret = netcam_init_jpeg(netcam, &cinfo);
    if (ret == 6) return ret;
    if (ret != 0) {
        jpeg_destroy_decompress(&cinfo);
        if (ret & 4) {
            tavrik_log(LOG_ERR, 0, "%s: JPEG image size %dx%d, JPEG was %dx%d", "netcam_image_conv",
                       netcam->width, netcam->height, cinfo.image_width, cinfo.image_height);
            return 10;
        }
        if (debug_level > 5) tavrik_log(LOG_ERR, 0, "%s: ret %d", "netcam_proc_jpeg", ret);
        return (ret & 1) ? 10 : ret;
    }

    cinfo.output_height = netcam->height;

    int row_stride = static_cast<int>(cinfo.output_width) * cinfo.output_components;
    JSAMPARRAY line =
        (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                   static_cast<JDIMENSION>(row_stride), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned int row = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, line, 1) != 1) break;
        netcam_image_conv(netcam, line[0], image, row);
    }
    if (cinfo.output_scanline < cinfo.output_height) {
        // Never happens with our source (it always has data); be safe anyway.
        jpeg_destroy_decompress(&cinfo);
        netcam->jpeg_error |= 1;
    } else {
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
    }

    if (netcam->rotate_degrees > 0 && netcam->cnt) rotate_map(netcam->cnt, image);

    if (debug_level > 8)
        tavrik_log(LOG_INFO, 0, "%s: jpeg_error %d", "netcam_image_conv", netcam->jpeg_error);
    if (netcam->jpeg_error == 0) return 0;
    if (debug_level > 5)
        tavrik_log(LOG_ERR, 0, "%s: ret %d retval %d", "netcam_proc_jpeg", netcam->jpeg_error, 10);
    return 10;
}

int netcam_get_dimensions(netcam_context *netcam) {
    jpeg_decompress_struct cinfo;
    int ret = netcam_init_jpeg(netcam, &cinfo);
    if (ret == 6) return ret;
    netcam->width = cinfo.output_width;
    netcam->height = cinfo.output_height;
    netcam->JFIF_marker = cinfo.saw_JFIF_marker;
    if (ret & 4) {
        netcam->width = cinfo.image_width;
        netcam->height = cinfo.image_height;
    }
    jpeg_destroy_decompress(&cinfo);
    if (debug_level > 5)
        tavrik_log(LOG_ERR, 0, "%s: JFIF_marker %s PRESENT ret %d", "netcam_get_dimensions",
                   netcam->JFIF_marker ? "IS" : "NOT", ret);
    return ret;
}
