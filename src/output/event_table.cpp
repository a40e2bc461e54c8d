// The event handler table: which handler runs for which kind of event, in
// which order, and which parts of the camera and of the event it gets.

#include "output/event.hpp"
#include "output/event_ffmpeg.hpp"
#include "output/event_forward.hpp"
#include "output/event_handlers.hpp"
#include "output/event_retention.hpp"

namespace {

using env_t = const event_env &;
using payload_t = const event_payload &;

} // namespace

// Order matters: for a new file the SQL row is written before the command
// runs; an event counts as in progress for the retention of recordings before
// its movies open; the event-start command runs before the movies open and the
// event-end command before they close. A camera thread that ends (EV_STOP)
// closes whatever movie it still has open, the timelapse included: otherwise
// the file lacks its end, the encoder and its descriptor leak, and a restarted
// camera of another size would feed its frames to the old encoder.
const event_handlers event_handlers_table[] = {
    {EV_FILE_NEW,
     [](env_t e, int, payload_t p) { return event_sqlnewfile(&e.out.sql, e.conf, e.cam, p.file); }},
    {EV_FILE_NEW,
     [](env_t e, int, payload_t p) { return on_picture_save_command(e.conf, e.cam, p.file); }},
    {EV_FILE_NEW, [](env_t, int, payload_t p) { return event_newfile(p.file); }},
    {EV_FILE_NEW | EV_FILE_CLOSED,
     [](env_t e, int type, payload_t p) {
         return event_retention_file(&e.out, e.cam, type, p.file);
     }},
    {EV_DOVIDI, [](env_t e, int, payload_t) { return event_beep(e.conf); }},
    {EV_DOVIDI, [](env_t e, int, payload_t) { return on_dovidi_detected_command(e.conf, e.cam); }},
    {EV_AREA, [](env_t e, int, payload_t) { return on_area_command(e.conf, e.cam); }},
    {EV_EVENT_START | EV_EVENT_END,
     [](env_t e, int type, payload_t) { return event_retention_event(&e.out, e.cam, type); }},
    {EV_EVENT_START, [](env_t e, int, payload_t) { return on_event_start_command(e.conf, e.cam); }},
    {EV_EVENT_END, [](env_t e, int, payload_t) { return on_event_end_command(e.conf, e.cam); }},
    {EV_IMAGE_SAVE, [](env_t e, int, payload_t p) { return event_image_detect(e, p.picture); }},
    {EV_IMAGEM_SAVE, [](env_t e, int, payload_t p) { return event_imagem_detect(e, p.moment); }},
    {EV_SNAPSHOT, [](env_t e, int, payload_t p) { return event_image_snapshot(e, p.picture); }},
    {EV_PIPE_IMAGE | EV_PIPE_IMAGEM,
     [](env_t e, int type, payload_t p) { return event_vid_putpipe(e.out, type, p.picture); }},
    {EV_STREAM,
     [](env_t e, int, payload_t p) { return event_webcam_put(&e.out.stream, e.conf, p.picture); }},
    {EV_EVENT_START, [](env_t e, int, payload_t p) { return event_ffmpeg_newfile(e, p.picture); }},
    {EV_IMAGE_SAVE, [](env_t e, int, payload_t p) { return event_ffmpeg_copy_put(e, p.picture); }},
    {EV_IMAGE_SAVE,
     [](env_t e, int, payload_t p) { return event_ffmpeg_put(&e.out.movie, p.picture); }},
    {EV_EVENT_END | EV_STOP, [](env_t e, int, payload_t) { return event_ffmpeg_closefile(e); }},
    {EV_TIMELAPSE, [](env_t e, int, payload_t p) { return event_ffmpeg_timelapse(e, p.picture); }},
    {EV_TIMELAPSE_END | EV_STOP,
     [](env_t e, int, payload_t) { return event_ffmpeg_timelapseend(e); }},
    {EV_FILE_CLOSED,
     [](env_t e, int, payload_t p) { return on_movie_end_command(e.conf, e.cam, p.file); }},
    {EV_CAMERA_LOST, [](env_t e, int, payload_t) { return event_camera_lost(e.conf, e.cam); }},
    {EV_STOP, [](env_t e, int, payload_t) { return event_stop_webcam(&e.out.stream, e.conf); }},
    {0, nullptr},
};
