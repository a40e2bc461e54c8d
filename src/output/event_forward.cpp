#include "output/event_forward.hpp"

#include "camera/context.hpp"
#include "base/log.hpp"
#include "capture/loopback.hpp"
#include "output/webcam.hpp"

void event_webcam_put(context *cnt, int, unsigned char *image, char *, void *, struct tm *) {
    if (cnt->conf.webcam_port && image) webcam_put(cnt, image);
}

void event_stop_webcam(context *cnt, int, unsigned char *, char *, void *, struct tm *) {
    if (cnt->conf.webcam_port && cnt->webcam.socket != -1) webcam_stop(cnt);
}

void event_vid_putpipe(context *cnt, int, unsigned char *image, char *, void *eventdata,
                       struct tm *) {
    const int *fd = static_cast<const int *>(eventdata);
    if (!fd || *fd < 0 || !image) return;
    if (vid_putpipe(*fd, image, cnt->imgs.size) == -1)
        tavrik_log(LOG_ERR, 1, "Failed to put image into video pipe");
}
