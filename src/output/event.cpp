// The event dispatcher and its handler table.

#include "output/event.hpp"

#include "camera/context.hpp"
#include "output/event_ffmpeg.hpp"
#include "output/event_forward.hpp"
#include "output/event_handlers.hpp"

// Order matters: for a new file the SQL row is written before the command
// runs; the event-start command runs before the movies open and the
// event-end command before they close.
const event_handlers event_handlers_table[] = {
    {EV_FILE_NEW, event_sqlnewfile},
    {EV_FILE_NEW, on_picture_save_command},
    {EV_FILE_NEW, event_newfile},
    {EV_DOVIDI, event_beep},
    {EV_DOVIDI, on_dovidi_detected_command},
    {EV_AREA, on_area_command},
    {EV_EVENT_START, on_event_start_command},
    {EV_EVENT_END, on_event_end_command},
    {EV_IMAGE_SAVE, event_image_detect},
    {EV_IMAGEM_SAVE, event_imagem_detect},
    {EV_SNAPSHOT, event_image_snapshot},
    {EV_PIPE_IMAGE | EV_PIPE_IMAGEM, event_vid_putpipe},
    {EV_STREAM, event_webcam_put},
    {EV_EVENT_START, event_ffmpeg_newfile},
    {EV_IMAGE_SAVE, event_ffmpeg_put},
    {EV_EVENT_END, event_ffmpeg_closefile},
    {EV_TIMELAPSE, event_ffmpeg_timelapse},
    {EV_TIMELAPSE_END, event_ffmpeg_timelapseend},
    {EV_FILE_CLOSED, on_movie_end_command},
    {EV_CAMERA_LOST, event_camera_lost},
    {EV_STOP, event_stop_webcam},
    {0, nullptr},
};

void event(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
           struct tm *tm) {
    for (const event_handlers *row = event_handlers_table; row->handler; ++row) {
        if (row->type & type) row->handler(cnt, type, image, filename, eventdata, tm);
    }
}
