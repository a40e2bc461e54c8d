/*
 * Hands the consumer the newest JPEG from the receiving thread and decodes it. netcam_init_jpeg
 * waits for imgcnt to move past imgcnt_last, then swaps latest and jpegbuf under the mutex, so the
 * receiver keeps filling latest while the caller reads jpegbuf. netcam_proc_jpeg decodes that
 * buffer to YUV420P, and netcam_get_dimensions reads its size and JFIF marker instead.
 */
#include "capture/netcam_jpeg.hpp"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

#include "base/log.hpp"
#include "capture/jpeg_decode.hpp"
#include "capture/netcam_context.hpp"
#include "frame/frame.hpp"

int netcam_init_jpeg(netcam_context *netcam) {
    pthread_mutex_lock(&netcam->mutex);
    if (netcam->imgcnt_last == netcam->imgcnt) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        // The deadline is now plus new_picture_ms, carried into seconds so tv_nsec stays below one
        // billion; e.g. tv_usec 900000 and 200 ms give 1.1e9 ns, so one second and 100000000 ns.
        long long ns = static_cast<long long>(tv.tv_usec) * 1000 +
                       static_cast<long long>(netcam_timing.new_picture_ms) * 1000000;
        timespec waittime;
        waittime.tv_sec = tv.tv_sec + static_cast<time_t>(ns / 1000000000);
        waittime.tv_nsec = static_cast<long>(ns % 1000000000);
        int retcode = 0;
        // This loops because a wakeup can come without a new picture, and it stops only on a new
        // picture or the deadline.
        while (netcam->imgcnt_last == netcam->imgcnt && retcode != ETIMEDOUT)
            retcode = pthread_cond_timedwait(&netcam->pic_ready, &netcam->mutex, &waittime);
        if (netcam->imgcnt_last == netcam->imgcnt) {
            pthread_mutex_unlock(&netcam->mutex);
            if (debug_level > 3)
                tavrik_log(-1, 0, "%s: no new pic, no signal rcvd", "netcam_init_jpeg");
            return NETCAM_NO_NEW_PICTURE;
        }
        if (debug_level > 8)
            tavrik_log(-1, 0, "%s: ***new pic delay successful***", "netcam_init_jpeg");
    }
    // This marks the picture as consumed, so the next call waits again.
    netcam->imgcnt_last = netcam->imgcnt;
    netcam_buff_ptr tmp = netcam->latest;
    netcam->latest = netcam->jpegbuf;
    netcam->jpegbuf = tmp;
    pthread_mutex_unlock(&netcam->mutex);
    return 0;
}

int netcam_proc_jpeg(netcam_context *netcam, unsigned char *image) {
    if (debug_level > 5) {
        // The receiving thread swaps latest under the mutex.
        pthread_mutex_lock(&netcam->mutex);
        int content_length = netcam->latest->content_length;
        pthread_mutex_unlock(&netcam->mutex);
        tavrik_log(LOG_INFO, 0, "%s: processing jpeg image - content length %d", "netcam_proc_jpeg",
                   content_length);
    }

    if (netcam_init_jpeg(netcam) == NETCAM_NO_NEW_PICTURE) return NETCAM_NO_NEW_PICTURE;

    frame out;
    out.data = image;
    out.width = static_cast<int>(netcam->width);
    out.height = static_cast<int>(netcam->height);
    out.palette = VIDEO_PALETTE_YUV420P;
    // The decoder writes straight into the caller's image buffer, sized from the stored width and
    // height.
    return jpeg_decode_yuv420(reinterpret_cast<const unsigned char *>(netcam->jpegbuf->ptr),
                              netcam->jpegbuf->used, netcam->netcam_tolerant_check, out);
}

int netcam_get_dimensions(netcam_context *netcam) {
    if (netcam_init_jpeg(netcam) == NETCAM_NO_NEW_PICTURE) return NETCAM_NO_NEW_PICTURE;
    return jpeg_decode_size(reinterpret_cast<const unsigned char *>(netcam->jpegbuf->ptr),
                            netcam->jpegbuf->used, netcam->netcam_tolerant_check, &netcam->width,
                            &netcam->height, &netcam->JFIF_marker);
}
