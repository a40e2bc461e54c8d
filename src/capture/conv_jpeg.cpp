/*
 * Decodes a network camera's JPEG buffer into a YUV420 planar frame.
 */
#include "capture/conv_jpeg.hpp"

#include "base/log.hpp"
#include "capture/jpeg_decode.hpp"

int conv_jpeg2yuv420(const frame &dst, const netcam_buff *buff) {
    // 3 means no buffer or destination, 2 an empty buffer; any other code comes from the decoder.
    if (!buff || !dst.data) return 3;
    if (!buff->ptr || buff->used == 0) return 2;

    // The same steps (and messages) as a network camera's picture.
    if (debug_level > 5)
        tavrik_log(LOG_INFO, 0, "%s: processing jpeg image - content length %d", "netcam_proc_jpeg",
                   buff->content_length);
    // Same data as dst, with the palette forced to YUV420P.
    frame out = dst;
    out.palette = VIDEO_PALETTE_YUV420P;
    return jpeg_decode_yuv420(reinterpret_cast<const unsigned char *>(buff->ptr), buff->used, 0,
                              out);
}
