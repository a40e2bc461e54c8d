/*
 * Runs the per-frame analysis of a camera and the outputs that follow each pass. analyse_frame
 * calls its steps in a fixed order: it copies options into the detection parameters, then detects,
 * then refreshes the reference, then draws overlays and texts. Each step reads what the one before
 * it left in img, cnt->alg and loop_state. setup_console_line reports the counts that detection
 * left for the same frame. periodic_outputs sends snapshot, timelapse, loopback and stream events
 * through camera_event. It decides when to fire by comparing the seconds of this frame with
 * st->time_last_frame.
 */
#include "camera/analysis.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "alg/alg.hpp"
#include "camera/camera_event.hpp"
#include "conf/conf.hpp"
#include "camera/loop_state.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "frame/draw.hpp"
#include "output/event.hpp"
#include "output/picture.hpp"

namespace {

// What detection reads besides its own state, from this pass's options and
// the loop.
void fill_alg_params(context *cnt) {
    // The values are copied from cnt->conf on every call, so detection always sees this pass's
    // options.
    const config *conf = &cnt->conf;
    alg_params *p = &cnt->alg_param;
    p->max_changes = conf->max_changes;
    p->lightswitch = conf->lightswitch;
    p->despeckle = conf->despeckle;
    p->text_changes = conf->text_changes;
    p->text_double = conf->text_double;
    p->lastrate = cnt->lastrate;
    p->event_in_progress = cnt->event_nr == cnt->prev_event;
}

void detect(context *cnt, loop_state *st, image_data *img) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    alg_state &alg = cnt->alg;
    const alg_params &par = cnt->alg_param;
    const frame virgin = frame_of(*imgs, imgs->image_virgin);

    // With a zero threshold or while paused, none of the difference counting runs and img->diffs
    // keeps whatever it already held.
    if (alg.threshold && !cnt->pause) {
        if (cnt->detecting_dovidi || conf->setup_mode)
            img->diffs = alg_diff_standard(alg, par, virgin);
        else
            img->diffs = alg_diff(alg, par, virgin);

        if (conf->lightswitch && !cnt->lost_connection && alg_lightswitch(alg, par, img->diffs)) {
            if (conf->setup_mode) tavrik_log(-1, 0, "Lightswitch detected");
            // Raising moved to at least 5 zeroes the diffs at the decrement below on this pass and
            // on the next four. The counter goes 5→4 here, then 3, 2, 1 and 0.
            if (cnt->moved < 5) cnt->moved = 5;
            img->diffs = 0;
            alg_update_reference_frame(alg, par, virgin, REFERENCE_RESET);
        }

        // The switch filter only runs on frames already above the threshold. If it brings the
        // count down to the threshold or below, the frame counts as still.
        if (conf->switchfilter && img->diffs > alg.threshold) {
            img->diffs = alg_switchfilter(alg, par, img->diffs, frame_of(*imgs, img->image));
            if (img->diffs <= alg.threshold) {
                img->diffs = 0;
                if (conf->setup_mode) tavrik_log(-1, 0, "Switchfilter detected");
            }
        }

        img->total_labels = 0;
        alg.largest_label = 0;

        // olddiffs keeps the raw count before despeckling, for setup_console_line. It is 0 when
        // despeckle did not run.
        if (conf->despeckle && img->diffs > 0) {
            st->olddiffs = img->diffs;
            img->diffs = alg_despeckle(alg, par, st->olddiffs, &img->total_labels);
        } else {
            st->olddiffs = 0;
            if (alg.labelsize_max) alg.labelsize_max = 0;
        }
    }

    // The smart mask is retuned every smartmask_ratio passes. Only passes where event_nr differs
    // from prev_event are counted.
    if (alg.smartmask_speed && cnt->event_nr != cnt->prev_event) {
        if (--st->smartmask_count <= 0) {
            alg_tune_smartmask(alg, par);
            st->smartmask_count = st->smartmask_ratio;
        }
    }

    if (cnt->moved) {
        cnt->moved--;
        img->diffs = 0;
    }

    if (conf->noise_tune) {
        // Noise is learnt only from the first frame of a second that shows no motion, and never
        // while dovidi detection runs.
        if (cnt->shots == 0 && !cnt->detecting_dovidi && img->diffs <= alg.threshold)
            alg_noise_tune(alg, virgin);
    } else {
        alg.noise = conf->noise;
    }

    // The threshold is set after it has been used, so a tuned or reset value takes effect from the
    // next frame.
    if (conf->threshold_tune)
        alg_threshold_tune(alg, par, img->diffs, cnt->detecting_dovidi);
    else
        alg.threshold = conf->max_changes;

    // The location is only recomputed on motion; otherwise img->location keeps its earlier value.
    if (img->diffs > alg.threshold) alg_locate_center_size(alg, &img->location);
}

void refresh_reference(context *cnt, loop_state *st, image_data *img) {
    images *imgs = &cnt->imgs;
    alg_state &alg = cnt->alg;
    // Runs once every lastrate/3 passes. At lastrate 15 the counter returns on counts 1–4 and
    // proceeds on the 5th; when lastrate is below 3 it proceeds on every pass.
    if (++st->ref_frame_limit < cnt->lastrate / 3) return;

    const frame virgin = frame_of(*imgs, imgs->image_virgin);
    // A micro-lightswitch is steady motion that barely changes. With previous_diffs 3000 the new
    // count must be within 200 of it (3000/15), and on a 640-wide frame the centre may move at
    // most 4 pixels. This counts only while lightswitch_framecounter is below 2*lastrate.
    if (img->diffs > alg.threshold && alg.lightswitch_framecounter < 2 * cnt->lastrate &&
        abs(st->previous_diffs - img->diffs) < st->previous_diffs / 15 &&
        abs(img->location.x - st->previous_location_x) <= imgs->width / 150 &&
        abs(img->location.y - st->previous_location_y) <= imgs->height / 150) {
        alg_update_reference_frame(alg, cnt->alg_param, virgin, REFERENCE_RESET);
        img->diffs = 0;
        alg.lightswitch_framecounter = 0;
        if (cnt->conf.setup_mode) tavrik_log(-1, 0, "micro-lightswitch!");
    } else {
        alg_update_reference_frame(alg, cnt->alg_param, virgin, REFERENCE_UPDATE);
    }
    // These values are stored after any zeroing. After a micro-lightswitch previous_diffs is 0, so
    // the next check cannot match, because no difference is below 0/15.
    st->previous_diffs = img->diffs;
    st->previous_location_x = img->location.x;
    st->previous_location_y = img->location.y;
    st->ref_frame_limit = 0;
}

void overlays(context *cnt) {
    config *conf = &cnt->conf;
    const alg_state &alg = cnt->alg;
    // Overlays are drawn only when something uses the dovidi image.
    if (!(conf->dovidi_img || conf->ffmpeg_cap_dovidi || conf->setup_mode)) return;
    const frame out = frame_of(cnt->imgs, alg.out);
    if (alg.smartmask_speed) overlay_smartmask(out, alg.smartmask_final);
    if (alg.largest_label) overlay_largest_label(out, alg.labels);
    if (alg.mask) overlay_fixed_mask(out, alg.mask);
}

void texts(context *cnt, loop_state *st, image_data *img) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    // text_size_factor lifts the bottom lines for double-size text; factor is the 0/1 scale passed
    // to draw_text.
    st->text_size_factor = conf->text_double ? 2 : 1;
    int factor = conf->text_double ? 1 : 0;
    char tmp[PATH_MAX_TAVRIK];

    if (conf->text_changes) {
        // A paused camera computes no diffs, so "-" is shown instead of a number.
        if (cnt->pause)
            snprintf(tmp, sizeof(tmp), "-");
        else
            snprintf(tmp, sizeof(tmp), "%d", img->diffs);
        draw_text(img->image, imgs->width - 10, 10, imgs->width, imgs->height, tmp, factor);
    }

    if (conf->setup_mode) {
        snprintf(tmp, sizeof(tmp), "D:%5d L:%3d N:%3d", img->diffs, img->total_labels,
                 cnt->alg.noise);
        // The two setup lines go into alg.out, not the captured frame, at 30 and 10 pixels above
        // the bottom, times the size factor.
        draw_text(cnt->alg.out, imgs->width - 10, imgs->height - 30 * st->text_size_factor,
                  imgs->width, imgs->height, tmp, factor);
        snprintf(tmp, sizeof(tmp), "THREAD %d SETUP", cnt->threadnr);
        draw_text(cnt->alg.out, imgs->width - 10, imgs->height - 10 * st->text_size_factor,
                  imgs->width, imgs->height, tmp, factor);
    }

    const char *left = conf->text_left;
    if (left) {
        // The frame's own timestamp drives the time specifiers; the result is cut to
        // PATH_MAX_TAVRIK.
        mystrftime(camera_conversion_values(cnt, img), tmp, sizeof(tmp), left, &img->timestamp_tm);
        draw_text(img->image, 10, imgs->height - 10 * st->text_size_factor, imgs->width,
                  imgs->height, tmp, factor);
    }
    const char *right = conf->text_right;
    if (right) {
        mystrftime(camera_conversion_values(cnt, img), tmp, sizeof(tmp), right, &img->timestamp_tm);
        draw_text(img->image, imgs->width - 10, imgs->height - 10 * st->text_size_factor,
                  imgs->width, imgs->height, tmp, factor);
    }
}

} // namespace

// The order matters: detect reads the parameters filled first, and refresh_reference compares the
// diffs and location that detect set. overlays and texts then draw from the final state.
void analyse_frame(context *cnt, loop_state *st, image_data *img) {
    fill_alg_params(cnt);
    detect(cnt, st, img);
    refresh_reference(cnt, st, img);
    overlays(cnt);
    texts(cnt, st, img);
}

// Reads st->olddiffs from detect, so it belongs after analyse_frame for the same frame. Each part
// is cut to 100 bytes, and strncat with the remaining room keeps msg terminated.
void setup_console_line(context *cnt, loop_state *st, image_data *img) {
    config *conf = &cnt->conf;
    char msg[1024];
    char part[100];
    msg[0] = '\0';
    const char *despeckle = conf->despeckle;
    if (despeckle) {
        snprintf(part, sizeof(part), "Raw changes: %5d - changes after '%s': %5d", st->olddiffs,
                 despeckle, img->diffs);
        strncat(msg, part, sizeof(msg) - strlen(msg) - 1);
        // Label counts appear only when despeckle contains 'l', the same test that decides whether
        // a label map is allocated.
        if (strchr(despeckle, 'l')) {
            snprintf(part, sizeof(part), " - labels: %3d", img->total_labels);
            strncat(msg, part, sizeof(msg) - strlen(msg) - 1);
        }
    } else {
        snprintf(part, sizeof(part), "Changes: %5d", img->diffs);
        strncat(msg, part, sizeof(msg) - strlen(msg) - 1);
    }
    if (conf->noise_tune) {
        snprintf(part, sizeof(part), " - noise level: %2d", cnt->alg.noise);
        strncat(msg, part, sizeof(msg) - strlen(msg) - 1);
    }
    if (conf->threshold_tune) {
        snprintf(part, sizeof(part), " - threshold: %d", cnt->alg.threshold);
        strncat(msg, part, sizeof(msg) - strlen(msg) - 1);
    }
    tavrik_log(-1, 0, "%s", msg);
}

namespace {

// Decides whether the timelapse movie ends now. The caller asks only at minute 0, so "hourly"
// always rolls over. "daily" rolls over at hour 0, the weekly modes at hour 0 of tm_wday 0 or 1,
// and "monthly" at hour 0 of day 1. A NULL or unknown mode logs an error, switches this camera to
// manual and gives no rollover.
bool timelapse_rollover(context *cnt, const struct tm *tm) {
    const char *mode = cnt->conf.timelapse_mode;
    if (mode && !strcasecmp(mode, "manual")) return false;
    if (mode && !strcasecmp(mode, "daily")) return tm->tm_hour == 0;
    if (mode && !strcasecmp(mode, "hourly")) return true;
    if (mode && !strcasecmp(mode, "weekly-sunday")) return tm->tm_wday == 0 && tm->tm_hour == 0;
    if (mode && !strcasecmp(mode, "weekly-monday")) return tm->tm_wday == 1 && tm->tm_hour == 0;
    if (mode && !strcasecmp(mode, "monthly")) return tm->tm_mday == 1 && tm->tm_hour == 0;
    tavrik_log(LOG_ERR, 0, "Invalid timelapse_mode argument '%s'", mode ? mode : "");
    tavrik_log(LOG_ERR, 0, "Defaulting to manual timelapse mode");
    // Only this camera. Setting the option refuses such a mode already; this
    // is left for a context set up by hand.
    context_set_own_option(cnt, "ffmpeg_timelapse_mode", "manual");
    return false;
}

} // namespace

void periodic_outputs(context *cnt, loop_state *st) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    image_data *img = cnt->current_image;

    st->time_current_frame = static_cast<unsigned long>(cnt->currenttime);

    // Snapshot: when the seconds count crosses a multiple of the interval, or
    // on request.
    unsigned long interval =
        conf->snapshot_interval > 0 ? static_cast<unsigned long>(conf->snapshot_interval) : 0;
    // This is the crossing test. With interval 60, a last frame at 119 s gives 59 and a current
    // frame at 120 s gives 0; since 0 ≤ 59 the snapshot fires. shots == 0 limits it to the first
    // frame of a second.
    if ((interval && cnt->shots == 0 &&
         st->time_current_frame % interval <= st->time_last_frame % interval) ||
        st->snapshot_asked) {
        camera_event(cnt, img, EV_SNAPSHOT,
                     event_frame{frame_of(*imgs, img->image), &img->timestamp_tm});
        st->snapshot_asked = false;
    }

    // Timelapse: roll the movie over at the first pass of its period, and add
    // a frame every ffmpeg_timelapse seconds; close it when timelapse is off.
    if (conf->timelapse) {
        // The seconds-of-minute wrap together with tm_min == 0 and shots == 0 limits the rollover
        // check to the start of an hour.
        if (img->timestamp_tm.tm_min == 0 &&
            st->time_current_frame % 60 < st->time_last_frame % 60 && cnt->shots == 0 &&
            timelapse_rollover(cnt, &img->timestamp_tm))
            camera_event(cnt, img, EV_TIMELAPSE_END, event_time{&img->timestamp_tm});
        auto every = static_cast<unsigned long>(conf->timelapse);
        if (conf->timelapse > 0 && cnt->shots == 0 &&
            st->time_current_frame % every <= st->time_last_frame % every)
            camera_event(cnt, img, EV_TIMELAPSE,
                         event_frame{frame_of(*imgs, img->image), &img->timestamp_tm});
    } else if (cnt->output.movie.ffmpeg_timelapse) {
        // With timelapse switched off, a movie still open is ended, stamped with the current time.
        camera_event(cnt, img, EV_TIMELAPSE_END, event_time{cnt->currenttime_tm});
    }

    // Loopback devices and the stream: the dovidi image in setup mode,
    // otherwise the frame.
    const event_frame out{frame_of(*imgs, cnt->alg.out), cnt->currenttime_tm};
    if (conf->setup_mode) {
        // In setup mode the loopback and the stream both get the dovidi image with its overlays
        // and setup texts.
        camera_event(cnt, img, EV_PIPE_IMAGE, out);
        camera_event(cnt, img, EV_STREAM, out);
    } else {
        const event_frame current{frame_of(*imgs, img->image), &img->timestamp_tm};
        camera_event(cnt, img, EV_PIPE_IMAGE, current);
        // With webcam_dovidi set, the stream gets the plain frame only when shots is 1, that is,
        // on frame number 1 within its second.
        if (!conf->webcam_dovidi || cnt->shots == 1) camera_event(cnt, img, EV_STREAM, current);
    }
    // This loopback always gets the dovidi image, in every mode.
    camera_event(cnt, img, EV_PIPE_IMAGEM, out);
}
