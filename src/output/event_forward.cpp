/*
 * Hands frames to the live stream and the loopback pipes, skipping frames without data; only a
 * failed pipe write returns other than EVENT_OK.
 */
#include "output/event_forward.hpp"

#include <initializer_list>

#include "base/log.hpp"
#include "capture/loopback.hpp"
#include "output/webcam.hpp"

int event_webcam_put(webcam_server *stream, const config &conf, const event_frame &ev) {
    if (conf.webcam_port && ev.image.data) webcam_put(stream, conf, ev.image);
    return EVENT_OK;
}

int event_stop_webcam(webcam_server *stream, const config &conf) {
    if (conf.webcam_port && stream->webcam.socket != -1) webcam_stop(stream, conf);
    return EVENT_OK;
}

int event_vid_putpipe(const output_state &out, int type, const event_frame &ev) {
    if (!ev.image.data) return EVENT_OK;
    int result = EVENT_OK;
    // A type with both bits writes pipe then mpipe; a device not chosen or not open is -1 and
    // skipped.
    for (int fd : {type & EV_PIPE_IMAGE ? out.pipe : -1, type & EV_PIPE_IMAGEM ? out.mpipe : -1}) {
        if (fd < 0) continue;
        if (vid_putpipe(fd, ev.image.data, static_cast<int>(ev.image.size())) == -1) {
            tavrik_log(LOG_ERR, 1, "Failed to put image into video pipe");
            // The other device still gets the frame.
            result = EVENT_FAILED;
        }
    }
    return result;
}
