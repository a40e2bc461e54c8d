// Frames of the V4L2 source: what each negotiated format's buffer holds,
// turned into the camera's planar YUV 4:2:0 image in full-range levels.

#include <cstring>

#include "base/log.hpp"
#include "capture/v4l2.hpp"
#include "capture/video_conv.hpp"

namespace {

// Holds a four-character code as printable text with its terminator; it is returned by value so it
// can be used inline as a log argument.
struct fourcc_text {
    char s[5];
};

// Takes the low byte as the first character, as V4L2 packs codes, and writes '?' for any byte
// outside printable ASCII so the log line stays readable.
fourcc_text fourcc(uint32_t f) {
    fourcc_text t;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((f >> (8 * i)) & 0xFF);
        t.s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    t.s[4] = '\0';
    return t;
}

// These are the formats whose default quantization is full range; v4l2_limited_range uses this
// only when the device reports the default.
bool rgb_or_luma_only(uint32_t pixelformat) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
    case V4L2_PIX_FMT_SN9C10X:
    case V4L2_PIX_FMT_GREY:
    // JPEG pictures code full-range Y'CbCr.
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return true;
    default:
        return false;
    }
}

// Bytes a frame of the format needs in its buffer at width x height; 0 for
// compressed formats, which carry their own length.
size_t frame_bytes(uint32_t pixelformat, size_t pixels) {
    // Example: a 640x480 YUYV frame needs 640 x 480 x 2 = 614400 bytes. SN9C10X, MJPEG and JPEG
    // fall to the default, so v4l2_convert's size check always passes them.
    switch (pixelformat) {
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
    case V4L2_PIX_FMT_GREY:
        return pixels;
    case V4L2_PIX_FMT_RGB24:
        return pixels * 3;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_YUV422P:
        return pixels * 2;
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
        return pixels * 3 / 2;
    default:
        return 0;
    }
}

// Leaves order untouched and returns false for any format that is not one of the four 8-bit Bayer
// layouts.
bool bayer_of(uint32_t pixelformat, bayer_order *order) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_SBGGR8:
        *order = bayer_order::bggr;
        return true;
    case V4L2_PIX_FMT_SGBRG8:
        *order = bayer_order::gbrg;
        return true;
    case V4L2_PIX_FMT_SGRBG8:
        *order = bayer_order::grbg;
        return true;
    case V4L2_PIX_FMT_SRGGB8:
        *order = bayer_order::rggb;
        return true;
    default:
        return false;
    }
}

} // namespace

int v4l2_convert(const v4l2_mapped_buff &buffer, uint32_t pixelformat, bool limited,
                 unsigned char *scratch, const frame &image) {
    const v4l2_mapped_buff *b = &buffer;
    unsigned char *map = image.data;
    int width = image.width;
    int height = image.height;
    // The frame starts at the plane's data_offset, so avail counts only the bytes from there to
    // the end of the mapping.
    const unsigned char *src = b->ptr + b->offset;
    const size_t avail = b->size - b->offset;
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const yuv_levels levels = limited ? yuv_levels::limited : yuv_levels::full;

    // The conversions read a whole frame at the camera's size: never past the mapping.
    size_t need = frame_bytes(pixelformat, pixels);
    if (need > avail) {
        tavrik_log(LOG_ERR, 0, "Capture buffer of %zu bytes cannot hold a %dx%d %s frame", avail,
                   width, height, fourcc(pixelformat).s);
        return -1;
    }

    // Formats whose conversion makes full range whatever came in; a device
    // that says its frames are limited range all the same gets them expanded.
    int ret = 0;
    bayer_order order;
    switch (pixelformat) {
    case V4L2_PIX_FMT_SN9C10X: {
        if (!scratch) {
            tavrik_log(LOG_ERR, 0, "%s: no scratch buffer for Bayer frames", "v4l2_next");
            return -1;
        }
        // The decoder may look one byte past width x height bytes of codes.
        const unsigned char *codes = src;
        // If the mapping cannot cover the extra byte, the codes are copied into scratch and
        // zero-padded. Scratch is width x height x 3 bytes, so pixels + 1 always fits when there
        // is at least one pixel.
        if (avail < pixels + 1) {
            memset(scratch, 0, pixels + 1);
            memcpy(scratch, src, avail);
            codes = scratch;
        }
        // The order of these steps matters. The decoder turns the codes into a mosaic in
        // image.data, which is large enough at width x height x 3 / 2. bayer2rgb24 then overwrites
        // scratch, which is safe only because the codes were already consumed. Finally the RGB
        // data in scratch is turned into YUV in the image.
        sonix_decompress(map, codes, width, height);
        bayer2rgb24(scratch, map, width, height);
        conv_rgb24toyuv420p(map, scratch, width, height);
        break;
    }
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
        if (!scratch) {
            tavrik_log(LOG_ERR, 0, "%s: no scratch buffer for Bayer frames", "v4l2_next");
            return -1;
        }
        // The case labels guarantee a Bayer format, so the return value is not needed.
        bayer_of(pixelformat, &order);
        conv_bayertoyuv420p(map, src, scratch, width, height, order);
        break;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        // The decoder is given the bytes the driver filled, not the mapping size. A negative
        // result skips the expansion, while a positive one (2, a damaged picture) is still
        // expanded and returned.
        ret = mjpegtoyuv420p(map, src, width, height, static_cast<unsigned int>(b->used));
        if (ret < 0) return ret;
        break;
    case V4L2_PIX_FMT_RGB24:
        conv_rgb3toyuv420p(map, src, width, height);
        break;
    case V4L2_PIX_FMT_YUV422P:
        conv_yuv422pto420p(image, src);
        break;
    // These expand limited-range samples as they convert.
    case V4L2_PIX_FMT_UYVY:
        // These cases return at once so the expansion after the switch is never applied a second
        // time.
        conv_uyvyto420p(map, src, static_cast<unsigned>(width), static_cast<unsigned>(height),
                        levels);
        return 0;
    case V4L2_PIX_FMT_YUYV:
        conv_yuv422to420p(map, src, width, height, levels);
        return 0;
    case V4L2_PIX_FMT_YUV420:
        conv_yuv420ptoyuv420p(map, src, width, height, levels);
        return 0;
    case V4L2_PIX_FMT_YVU420:
        conv_yv12toyuv420p(map, src, width, height, levels);
        return 0;
    case V4L2_PIX_FMT_NV12:
        conv_nv12toyuv420p(map, src, width, height, levels);
        return 0;
    case V4L2_PIX_FMT_GREY:
        conv_greytoyuv420p(map, src, width, height, levels);
        return 0;
    default:
        // The image is left untouched when the format has no conversion.
        return 1;
    }
    // This runs only for the cases that break out of the switch, whose conversions produce
    // full-range levels from whatever came in.
    if (limited) conv_expand_yuv420p(map, width, height);
    return ret;
}

// Example: a 640-pixel YUYV line is 1280 bytes. Planar and Bayer formats give the width of the
// first plane's line.
uint32_t v4l2_natural_line(uint32_t pixelformat, uint32_t width) {
    switch (pixelformat) {
    case V4L2_PIX_FMT_RGB24:
        return 3 * width;
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YUYV:
        return 2 * width;
    case V4L2_PIX_FMT_YUV422P:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8:
        return width;
    default:
        return 0;
    }
}

// An explicit quantization always decides. Example: YUYV with the default quantization and the
// sRGB colourspace is limited, but YUYV with the JPEG colourspace is full range.
bool v4l2_limited_range(uint32_t pixelformat, uint32_t colorspace, uint32_t quantization) {
    if (quantization == V4L2_QUANTIZATION_FULL_RANGE) return false;
    if (quantization == V4L2_QUANTIZATION_LIM_RANGE) return true;
    return !(rgb_or_luma_only(pixelformat) || colorspace == V4L2_COLORSPACE_JPEG);
}

// Example for 4x2: Y is bytes 0-7, input U is bytes 8-11 and V is bytes 12-15, and the output U
// and V are bytes 8-9 and 10-11. Chroma values 100 and 103 average to 101. With an odd height, the
// last chroma row is ignored.
void conv_yuv422pto420p(const frame &out_frame, const unsigned char *cap_map) {
    unsigned char *map = out_frame.data;
    int width = out_frame.width;
    int height = out_frame.height;
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    memcpy(map, cap_map, pixels);
    int cw = width / 2;
    for (int plane = 0; plane < 2; plane++) {
        const unsigned char *in = cap_map + pixels + plane * (pixels / 2);
        unsigned char *out = map + pixels + plane * (pixels / 4);
        for (int r = 0; r < height / 2; r++) {
            const unsigned char *a = in + static_cast<size_t>(2 * r) * cw;
            const unsigned char *b = a + cw;
            unsigned char *o = out + static_cast<size_t>(r) * cw;
            for (int j = 0; j < cw; j++)
                o[j] = static_cast<unsigned char>((a[j] + b[j]) >> 1);
        }
    }
}
