/*
 * Gathers a camera's values of the moment into one event_values record and hands it, with the
 * camera's output and options, to the event handlers. The camera then turns the handlers' result
 * into its finish and restart flags. camera_event and camera_preview_save both take this path, and
 * conversion values reuse the same record.
 */
#include "camera/camera_event.hpp"

#include "camera/context.hpp"
#include "output/event_handlers.hpp"

event_values camera_event_values(const context *cnt, const image_data *picture) {
    event_values v;
    v.event_nr = cnt->event_nr;
    v.noise = cnt->alg.noise;
    v.threshold = cnt->alg.threshold;
    v.event_text = cnt->text_event_string;
    v.new_img = cnt->new_img;
    v.lastrate = cnt->lastrate;
    v.dovidi = frame_of(cnt->imgs, cnt->alg.out);
    v.current_image = picture;
    v.copy_source = cnt->cap.av_cam;
    return v;
}

conversion_values camera_conversion_values(const context *cnt, const image_data *picture) {
    return event_conversion_values(camera_event_values(cnt, picture), nullptr, 0);
}

// EVENT_END_THREAD sets only finish and leaves restart as it was. EVENT_END_CAMERA also clears
// restart. Any other result changes nothing.
void camera_event_outcome(context *cnt, int result) {
    if (result == EVENT_END_THREAD) {
        cnt->finish = 1;
    } else if (result == EVENT_END_CAMERA) {
        cnt->finish = 1;
        cnt->restart = 0;
    }
}

void camera_event(context *cnt, const image_data *picture, int type, const event_payload &payload) {
    const event_values cam = camera_event_values(cnt, picture);
    const event_env env{cnt->output, cnt->conf, cam};
    camera_event_outcome(cnt, event(env, type, payload));
}

void camera_preview_save(context *cnt) {
    const image_data &preview = cnt->imgs.preview_image;
    // The values describe the current frame, not the preview being saved.
    const event_values cam = camera_event_values(cnt, cnt->current_image);
    const event_env env{cnt->output, cnt->conf, cam};
    camera_event_outcome(cnt, preview_save(env, preview));
}
