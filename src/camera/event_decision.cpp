/*
 * Decides for each analysed frame whether it has dovidi, triggers, or is kept as pre- or
 * post-capture, and when events start and end. event_decision flags the frame, picks its role, and
 * hands trigger and dovidi frames to dovidi_detected, which starts an event when none is in
 * progress. An event is in progress while prev_event equals event_nr; the end step increments
 * event_nr, which closes it. event_decision_init must fill the area cells before area detection
 * means anything.
 */
#include "camera/event_decision.hpp"

#include <cstdlib>
#include <cstring>

#include "alg/alg.hpp"
#include "camera/camera_event.hpp"
#include "camera/loop_state.hpp"
#include "camera/context.hpp"
#include "frame/box.hpp"
#include "frame/image_ring.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "output/event.hpp"
#include "track/track.hpp"

// Cells are numbered row by row: k%3 is the column, k/3 the row. For a width of 640 the columns
// are 0, 213, 426, 640, so cell 4 ('5' in area_detect) spans x 213 to 426.
void event_decision_init(context *cnt, loop_state *st) {
    int w = cnt->imgs.width;
    int h = cnt->imgs.height;
    int cols[4] = {0, w / 3, 2 * w / 3, w};
    int rows[4] = {0, h / 3, 2 * h / 3, h};
    for (int k = 0; k < 9; k++) {
        st->area_minx[k] = cols[k % 3];
        st->area_maxx[k] = cols[k % 3 + 1];
        st->area_miny[k] = rows[k / 3];
        st->area_maxy[k] = rows[k / 3 + 1];
    }
}

static bool event_in_progress(const context *cnt) {
    return cnt->event_nr == cnt->prev_event;
}

void dovidi_detected(context *cnt, int dev, image_data *img) {
    images *imgs = &cnt->imgs;
    config *conf = &cnt->conf;

    if (cnt->locate == BOXMODE_ON) {
        const frame dovidi = frame_of(*imgs, cnt->alg.out);
        alg_draw_location(&img->location, frame_of(*imgs, img->image), &dovidi, BOXMODE_ON);
    }

    // Squared distance from the picture's centre; process_image_ring uses it to pick the most
    // central frame as preview. At 640x480 with location (400,300): 80*80 + 60*60 = 10000.
    if (cnt->new_img == PICMODE_CENTER) {
        long dx = labs(imgs->width / 2 - img->location.x);
        long dy = labs(imgs->height / 2 - img->location.y);
        img->cent_dist = static_cast<unsigned long>(dx * dx + dy * dy);
    }

    if (img->flags & IMGF_TRIGGER) {
        // The event's time comes from the frame's own timestamp, not the pass's current time.
        if (!event_in_progress(cnt)) {
            cnt->prev_event = cnt->event_nr;
            cnt->eventtime = img->timestamp;
            localtime_r(&cnt->eventtime, cnt->eventtime_tm);
            // Expand into a scratch buffer: %C of the old text must not feed
            // the new one.
            char text[PATH_MAX_TAVRIK];
            cnt->text_event_string[0] = '\0';
            mystrftime(camera_conversion_values(cnt, img), text, sizeof(text), conf->text_event,
                       cnt->eventtime_tm);
            memcpy(cnt->text_event_string, text, sizeof(text));
            camera_stats_event_started(&cnt->stats, cnt->eventtime);
            camera_event(cnt, img, EV_EVENT_START,
                         event_frame{frame_of(*imgs, img->image), &img->timestamp_tm});
            if (conf->setup_mode)
                tavrik_log(-1, 0, "Dovidi detected - starting event %d", cnt->event_nr);
            // Best and center get a first preview here, which process_image_ring may later replace
            // with a better frame.
            if (cnt->new_img & (PICMODE_FIRST | PICMODE_BEST | PICMODE_CENTER))
                image_save_as_preview(imgs, img, cnt->locate);
        }
        // Sent for every trigger frame, including the one that started the event.
        camera_event(cnt, img, EV_DOVIDI, event_time{&img->timestamp_tm});
    }

    // Only frames whose shot number is below frame_limit are streamed or saved as dovidi pictures.
    if (img->shot < conf->frame_limit) {
        if (conf->webcam_dovidi && !conf->setup_mode && img->shot != 1)
            camera_event(cnt, img, EV_STREAM,
                         event_frame{frame_of(*imgs, img->image), &img->timestamp_tm});
        if (conf->dovidi_img)
            camera_event(cnt, img, EV_IMAGEM_SAVE, event_time{&img->timestamp_tm});
    }

    if (cnt->track.type)
        cnt->moved = track_move(&cnt->track, dev, &img->location, imgs->width, imgs->height, 0);
}

void event_decision(context *cnt, loop_state *st, image_data *img) {
    images *imgs = &cnt->imgs;
    config *conf = &cnt->conf;

    // 1. Dovidi flag.
    if (img->diffs > cnt->alg.threshold) {
        img->flags |= IMGF_DOVIDI;
        cnt->alg.lightswitch_framecounter++;
    } else {
        cnt->alg.lightswitch_framecounter = 0;
    }

    // 2. Trigger decision.
    if (conf->output_all && cnt->startup_frames == 0) {
        cnt->detecting_dovidi = 1;
        cnt->postcap = conf->post_capture;
        img->flags |= IMGF_TRIGGER | IMGF_SAVE;
        dovidi_detected(cnt, cnt->cap.video_dev, img);
    } else if ((img->flags & IMGF_DOVIDI) && cnt->startup_frames == 0) {
        // Walks back from image_ring_in, wrapping at 0, over at most minimum_dovidi_frames
        // entries. With ring size 5, image_ring_in 1 and 3 wanted, it checks 1, 0, 4. With wanted
        // above the ring size, the count can never reach it.
        int frame_count = 0;
        int pos = imgs->image_ring_in;
        int wanted = conf->minimum_dovidi_frames;
        for (int i = 0; i < wanted && i < imgs->image_ring_size; i++) {
            if (imgs->image_ring[pos].flags & IMGF_DOVIDI) frame_count++;
            pos = pos == 0 ? imgs->image_ring_size - 1 : pos - 1;
        }
        // A trigger marks every ring entry for saving, so the frames held before it are output as
        // pre-capture.
        if (frame_count >= wanted) {
            img->flags |= IMGF_TRIGGER | IMGF_SAVE;
            cnt->detecting_dovidi = 1;
            cnt->postcap = conf->post_capture;
            for (int i = 0; i < imgs->image_ring_size; i++)
                imgs->image_ring[i].flags |= IMGF_SAVE;
        } else if (cnt->postcap) {
            img->flags |= IMGF_POSTCAPTURE | IMGF_SAVE;
            cnt->postcap--;
        } else {
            img->flags |= IMGF_PRECAPTURE;
        }
        dovidi_detected(cnt, cnt->cap.video_dev, img);
    } else if (cnt->postcap) {
        img->flags |= IMGF_POSTCAPTURE | IMGF_SAVE;
        cnt->postcap--;
    } else {
        // detecting_dovidi is cleared only once a quiet frame finds post-capture used up.
        img->flags |= IMGF_PRECAPTURE;
        cnt->detecting_dovidi = 0;
    }

    // 3. Gap is measured from the last frame kept.
    if (img->flags & IMGF_SAVE) cnt->lasttime = img->timestamp;

    // 4. Area event: at most one per event.
    const char *areas = conf->area_detect;
    // area_once holds the number of the event that last fired an area event. Characters other than
    // '1' to '9' are skipped, and the strict comparisons mean a location exactly on a cell border
    // matches no cell.
    if (areas && cnt->event_nr != st->area_once && (img->flags & IMGF_TRIGGER)) {
        for (const char *p = areas; *p; ++p) {
            if (*p < '1' || *p > '9') continue;
            int k = *p - '1';
            if (img->location.x > st->area_minx[k] && img->location.x < st->area_maxx[k] &&
                img->location.y > st->area_miny[k] && img->location.y < st->area_maxy[k]) {
                camera_event(cnt, img, EV_AREA, event_time{cnt->currenttime_tm});
                st->area_once = cnt->event_nr;
                if (conf->setup_mode) tavrik_log(-1, 0, "Dovidi in area %d detected.\n", k + 1);
                break;
            }
        }
    }

    // 5. Maximum movie length.
    if (conf->maxmpegtime && event_in_progress(cnt) &&
        cnt->currenttime - cnt->eventtime >= conf->maxmpegtime)
        cnt->makemovie = 1;

    // 6. Event end.
    if (((conf->gap > 0 && cnt->currenttime - cnt->lasttime >= conf->gap) || cnt->makemovie) &&
        (event_in_progress(cnt) || cnt->makemovie)) {
        process_image_ring(cnt, static_cast<unsigned int>(-1));
        // A preview is saved only if one was chosen; diffs is reset so the next event starts
        // without one.
        if (imgs->preview_image.diffs) {
            camera_preview_save(cnt);
            imgs->preview_image.diffs = 0;
        }
        camera_event(cnt, img, EV_EVENT_END, event_time{cnt->currenttime_tm});
        if (cnt->track.type) cnt->moved = track_center(&cnt->track, cnt->cap.video_dev, 0, 0, 0);
        if (conf->setup_mode) tavrik_log(-1, 0, "End of event %d", cnt->event_nr);
        cnt->makemovie = 0;
        cnt->postcap = 0;
        // Moving event_nr past prev_event is what marks the event as over.
        cnt->event_nr++;
        cnt->alg.lightswitch_framecounter = 0;
        cnt->text_event_string[0] = '\0';
    }
}

// The walk stops at the first slot not waiting (not SAVE, or already SAVED) and marks each output
// slot SAVED so it never goes out twice. The meeting test comes after the advance, so when
// image_ring_out starts equal to image_ring_in the walk may go round the whole ring.
void process_image_ring(context *cnt, unsigned int max_images) {
    images *imgs = &cnt->imgs;
    if (!imgs->image_ring || imgs->image_ring_size <= 0) return;

    unsigned int done = 0;

    for (;;) {
        image_data *slot = &imgs->image_ring[imgs->image_ring_out];
        if ((slot->flags & (IMGF_SAVE | IMGF_SAVED)) != IMGF_SAVE) break;

        // Names, commands and rows of this frame expand its own values.
        if (slot->shot < cnt->conf.frame_limit)
            camera_event(
                cnt, slot, EV_IMAGE_SAVE,
                event_frame{frame_of(*imgs, slot->image, slot->captured_us), &slot->timestamp_tm});
        slot->flags |= IMGF_SAVED;

        if (slot->flags & IMGF_DOVIDI) {
            // Best keeps the frame with the most diffs; center keeps the one with the smallest
            // cent_dist.
            if (cnt->new_img == PICMODE_BEST && slot->diffs > imgs->preview_image.diffs)
                image_save_as_preview(imgs, slot, cnt->locate);
            if (cnt->new_img == PICMODE_CENTER && slot->cent_dist < imgs->preview_image.cent_dist)
                image_save_as_preview(imgs, slot, cnt->locate);
        }

        if (++imgs->image_ring_out >= imgs->image_ring_size) imgs->image_ring_out = 0;

        // done is counted only when a limit is given.
        if (max_images != static_cast<unsigned int>(-1) && ++done >= max_images) break;
        if (imgs->image_ring_out == imgs->image_ring_in) break;
    }
}
