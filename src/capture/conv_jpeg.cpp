#include "capture/conv_jpeg.hpp"

#include <csetjmp>

#include "capture/netcam_jpeg.hpp"

int conv_jpeg2yuv420(context *cnt, unsigned char *dst, netcam_buff *buff, int width, int height) {
    if (!buff || !dst) return 3;
    if (!buff->ptr || buff->used == 0) return 2;

    // A temporary client around the caller's buffer; it never owns the buffer.
    netcam_context *netcam = netcam_new_context();
    netcam->cnt = cnt;
    netcam->width = static_cast<unsigned int>(width);
    netcam->height = static_cast<unsigned int>(height);
    netcam_buff *own_latest = netcam->latest;
    netcam->latest = buff;
    netcam->imgcnt_last = 1;

    // volatile: survives the jump back from libjpeg's error handler.
    volatile int ret = 10;
    if (setjmp(netcam->setjmp_buffer) == 0) ret = netcam_proc_jpeg(netcam, dst);

    // Decoding swaps buffers around: give the client back its own one
    // wherever the caller's buffer ended up.
    for (netcam_buff **slot : {&netcam->latest, &netcam->receiving, &netcam->jpegbuf})
        if (*slot == buff) *slot = own_latest;
    netcam_free_context(netcam);
    return ret;
}
