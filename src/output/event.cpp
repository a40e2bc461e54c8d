// The event dispatcher and the values events expand.

#include "output/event.hpp"

#include <cstring>

void output_init(output_state *out) {
    // Everything is zeroed first; then the fields whose closed value is not zero are set.
    memset(out, 0, sizeof(*out));
    out->pipe = -1;
    out->mpipe = -1;
    // No stream server yet: stopping one must not close descriptor 0.
    out->stream.webcam.socket = -1;
}

conversion_values event_conversion_values(const event_values &cam, const char *filename,
                                          int filetype) {
    conversion_values v;
    v.event_nr = cam.event_nr;
    v.noise = cam.noise;
    v.threshold = cam.threshold;
    v.event_text = cam.event_text;
    // Without a current image, the frame numbers keep the initial values of conversion_values.
    if (const image_data *img = cam.current_image) {
        v.shot = img->shot;
        v.diffs = img->diffs;
        v.area_width = img->location.width;
        v.area_height = img->location.height;
        v.area_x = img->location.x;
        v.area_y = img->location.y;
        v.total_labels = img->total_labels;
    }
    v.filename = filename;
    v.filetype = filetype;
    return v;
}

const struct tm *event_command_time(const event_values &cam, struct tm *now) {
    if (cam.current_image) return &cam.current_image->timestamp_tm;
    // With no current image, the local time is written into the caller's now. localtime_r returns
    // null if the conversion fails.
    time_t t = time(nullptr);
    return localtime_r(&t, now);
}

int event(const event_env &env, int type, const event_payload &payload) {
    int result = EVENT_OK;
    // The table ends with a row whose handler is null. The largest result wins because the EVENT_*
    // codes rise with seriousness: results OK, FAILED and END_THREAD give 2.
    for (const event_handlers *row = event_handlers_table; row->handler; ++row) {
        if (!(row->type & type)) continue;
        int r = row->handler(env, type, payload);
        if (r > result) result = r;
    }
    // Files are counted after all handlers have run. Pictures are tested first, so a filetype
    // carrying bits of both groups counts only as a picture.
    if ((type & EV_FILE_NEW) && env.out.counts) {
        if (payload.file.filetype & FILETYPE_PICTURES)
            env.out.counts->pictures.fetch_add(1, std::memory_order_relaxed);
        else if (payload.file.filetype & FILETYPE_MOVIES)
            env.out.counts->movies.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}
