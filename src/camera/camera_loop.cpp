// The camera thread: initialisation, one pass per frame in a fixed order,
// pacing, and clean-up.

#include "camera/camera_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "alg/alg.hpp"
#include "camera/analysis.hpp"
#include "camera/camera_buffers.hpp"
#include "camera/camera_event.hpp"
#include "camera/context.hpp"
#include "camera/event_decision.hpp"
#include "frame/image_ring.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "capture/deinterlace.hpp"
#include "frame/draw.hpp"
#include "output/event.hpp"
#include "output/event_retention.hpp"
#include "output/picture.hpp"
#include "output/sql.hpp"
#include "capture/loopback.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_av.hpp"
#include "capture/rotate.hpp"
#include "capture/video.hpp"
#include "output/webcam.hpp"

long long tavrik_now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

namespace {

// A camera that delivers no frames is reported lost after this long and its
// device closed (to be opened again) after that long.
constexpr long long CAMERA_LOST_AFTER_US = 30 * 1000000LL;
constexpr long long CAMERA_CLOSE_AFTER_US = 120 * 1000000LL;

// The local time is worked out again only when the second changes:
// localtime_r takes the C library's time zone lock, and with a call or two
// per pass, many busy cameras queue up behind whichever of them was
// preempted holding it.
void set_current_time(context *cnt, bool fresh = false) {
    const time_t now = time(nullptr);
    if (fresh || now != cnt->currenttime) localtime_r(&now, cnt->currenttime_tm);
    cnt->currenttime = now;
}

// Without a source the frames have the configured size, in YUV 4:2:0.
void take_dimensions_from_options(context *cnt) {
    cnt->cap.width = cnt->conf.width;
    cnt->cap.height = cnt->conf.height;
    cnt->cap.type = VIDEO_PALETTE_YUV420P;
}

// The layout of the frames the source delivers.
frame capture_layout(const vid_capture &cap) {
    frame f;
    f.width = cap.width;
    f.height = cap.height;
    f.palette = cap.type;
    return f;
}

void take_dimensions(context *cnt, const frame &layout) {
    images *imgs = &cnt->imgs;
    imgs->width = layout.width;
    imgs->height = layout.height;
    imgs->type = layout.palette;
    imgs->dovidisize = layout.pixels();
    imgs->size = static_cast<int>(layout.size());
}

// Detection works on planes of the frame size, which rotation may have
// turned after the buffers were allocated.
void set_detection_size(context *cnt) {
    cnt->alg.width = cnt->imgs.width;
    cnt->alg.height = cnt->imgs.height;
    cnt->alg.type = cnt->imgs.type;
}

int open_loopbacks(context *cnt) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    const char *normal = conf->vidpipe;
    if (normal) {
        if (conf->setup_mode)
            tavrik_log(-1, 0, "Opening video loopback device for normal pictures");
        cnt->output.pipe = vid_startpipe(normal, imgs->width, imgs->height, imgs->type);
        if (cnt->output.pipe < 0) {
            tavrik_log(LOG_ERR, 0, "Failed to open video loopback");
            return -1;
        }
    }
    const char *dovidi = conf->dovidividpipe;
    if (dovidi) {
        if (conf->setup_mode)
            tavrik_log(-1, 0, "Opening video loopback device for dovidi pictures");
        cnt->output.mpipe = vid_startpipe(dovidi, imgs->width, imgs->height, imgs->type);
        if (cnt->output.mpipe < 0) {
            tavrik_log(LOG_ERR, 0, "Failed to open video loopback");
            return -1;
        }
    }
    return 0;
}

void load_mask(context *cnt) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    const char *mask_file = conf->mask_file;
    if (!mask_file) return;
    FILE *picture = fopen(mask_file, "r");
    if (picture) {
        cnt->alg.mask = get_pgm(picture, imgs->width, imgs->height);
        fclose(picture);
    } else {
        tavrik_log(LOG_ERR, 1, "Error opening mask file %s", mask_file);
        put_fixed_mask(mask_file, frame_of(*imgs, cnt->alg.out));
    }
    if (!cnt->alg.mask)
        tavrik_log(LOG_ERR, 0, "Failed to read mask image. Mask feature disabled.");
    else if (conf->setup_mode)
        tavrik_log(-1, 0, "Maskfile \"%s\" loaded.", mask_file);
}

void refresh_settings(context *cnt, loop_state *st) {
    config *conf = &cnt->conf;
    cnt->new_img = picmode_from_option(conf->output_normal);
    cnt->locate = boxmode_from_option(conf->locate);

    if (conf->smart_mask_speed != cnt->alg.smartmask_speed ||
        cnt->lastrate != st->smartmask_lastrate) {
        st->smartmask_lastrate = cnt->lastrate;
        cnt->alg.smartmask_speed = conf->smart_mask_speed;
        st->smartmask_ratio = 5 * cnt->lastrate * (11 - cnt->alg.smartmask_speed);
    }
    // A smart mask switched off goes with its planes (and one switched on
    // starts clear); the preview follows output_normal.
    camera_buffers_fit(cnt);
    sql_mask_update(&cnt->output.sql, *conf);
}

void draw_lost_banner(context *cnt, loop_state *st, unsigned char *image) {
    images *imgs = &cnt->imgs;
    memset(image, 0x80, imgs->size);
    struct tm lost_tm;
    localtime_r(&cnt->connectionlosttime, &lost_tm);
    char banner[80];
    const char *text = cnt->cap.video_dev < 0 ? "UNABLE TO OPEN VIDEO DEVICE\\nSINCE %Y-%m-%d %T"
                                              : "CONNECTION TO CAMERA LOST\\nSINCE %Y-%m-%d %T";
    mystrftime(camera_conversion_values(cnt, cnt->current_image), banner, sizeof(banner), text,
               &lost_tm);
    draw_text(image, 10, 20 * st->text_size_factor, imgs->width, imgs->height, banner,
              cnt->conf.text_double);
}

// Returns false when the camera came back with another size: the thread must
// end so that it restarts with buffers of the new size.
bool capture(context *cnt, loop_state *st, image_data *img) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;
    int vid_return_code = 0;

    vid_capture *cap = &cnt->cap;
    // When this capture began: a capture that brings no frame may have
    // waited for one, and the outage started before that wait.
    const long long asked = st->monotonic_us();

    if (cap->video_dev < 0) {
        if (cnt->shots == 0 && cnt->currenttime % 10 == 0) {
            tavrik_log(LOG_ERR, 0, "Retrying until successful connection with camera");
            cap->video_dev = vid_start(*cap, *conf);
            // The buffers were made for the frames of the first start: a
            // source that now delivers another size or palette needs new ones.
            bool other_size = cap->width != conf->width || cap->height != conf->height;
            bool other_frames = cap->width != cap->rotate_data.cap_width ||
                                cap->height != cap->rotate_data.cap_height ||
                                cap->type != imgs->type;
            if (cap->video_dev >= 0 && (other_size || other_frames)) {
                tavrik_log(LOG_ERR, 0, "Camera has finally become available");
                if (other_size)
                    tavrik_log(LOG_ERR, 0,
                               "Camera image has different width and height from what is in the "
                               "config file. You should fix that");
                tavrik_log(LOG_ERR, 0,
                           "Restarting Tavrik thread to reinitialize all image buffers to new "
                           "picture dimensions");
                // The thread starts again with these options and buffers of
                // the new size.
                context_set_own_option(cnt, "width", std::to_string(cap->width).c_str());
                context_set_own_option(cnt, "height", std::to_string(cap->height).c_str());
                return false;
            }
        }
        vid_return_code = 1;
    } else {
        vid_return_code = vid_next(*cap, *conf, frame_of(*imgs, img->image));
    }

    if (cap->video_dev >= 0 && vid_return_code == 0) {
        cnt->lost_connection = 0;
        cnt->connectionlosttime = 0;
        if (st->outage_lost) tavrik_log(LOG_ERR, 0, "Video signal re-acquired");
        cnt->missing_frame_counter = 0;
        st->outage_since = 0;
        st->outage_lost = st->outage_closed = false;
        img->captured_us = cap->captured_us;
        camera_stats_frame(&cnt->stats, camera_stats_now_ns());
        if (conf->ffmpeg_deinterlace) deinterlace_frame(frame_of(*imgs, img->image));
        memcpy(imgs->image_virgin, img->image, imgs->size);
        if (conf->netcam_url) st->timenow = tavrik_now_us();
    } else if (cap->video_dev >= 0 && vid_return_code < 0) {
        tavrik_log(LOG_ERR, 0, "Video device fatal error - Closing video device");
        vid_close(*cap);
        memcpy(img->image, imgs->image_virgin, imgs->size);
        cnt->lost_connection = 1;
        camera_stats_missed(&cnt->stats);
    } else {
        if (debug_level >= 8) tavrik_log(-1, 0, "vid_return_code %d", vid_return_code);
        camera_stats_missed(&cnt->stats);
        if (cnt->connectionlosttime == 0) cnt->connectionlosttime = cnt->currenttime;
        cnt->missing_frame_counter++;
        // The outage counts in time, whatever each capture waited: lost after
        // 30 seconds, the device closed after 120 (what 30 and 120 times the
        // frame rate of missing frames mean at the camera's nominal rate).
        if (!st->outage_since) st->outage_since = asked;
        long long outage = st->monotonic_us() - st->outage_since;
        if (cap->video_dev >= 0 && outage < CAMERA_LOST_AFTER_US) {
            memcpy(img->image, imgs->image_virgin, imgs->size);
        } else {
            cnt->lost_connection = 1;
            draw_lost_banner(cnt, st, img->image);
            if (!st->outage_lost && outage >= CAMERA_LOST_AFTER_US) {
                st->outage_lost = true;
                tavrik_log(LOG_ERR, 0, "Video signal lost - Adding grey image");
                camera_event(cnt, img, EV_CAMERA_LOST, event_time{cnt->currenttime_tm});
            }
            if (cap->video_dev > 0 && !st->outage_closed && outage >= CAMERA_CLOSE_AFTER_US) {
                st->outage_closed = true;
                tavrik_log(LOG_ERR, 0, "Video signal still lost - Trying to close video device");
                vid_close(*cap);
            }
        }
    }
    return true;
}

void pause_us(long long us) {
    long long ns = us * 1000;
    if (ns > 999999999) ns = 999999999;
    struct timespec delay = {0, static_cast<long>(ns)};
    struct timespec rest;
    while (nanosleep(&delay, &rest) == -1 && errno == EINTR)
        delay = rest;
}

void pace(context *cnt, loop_state *st) {
    long long age = -1;
    if (st->behind == loop_state::behind_rule::next_picture) {
        if (cnt->cap.av_cam)
            age = netcam_av_picture_age_us(cnt->cap.av_cam);
        else if (cnt->cap.netcam)
            age = netcam_picture_age_us(cnt->cap.netcam);
    }
    const long long us = pace_plan(st, cnt->conf.frame_limit, tavrik_now_us(), age);
    if (st->pacing && us > 0) pause_us(us);
}

} // namespace

int tavrik_init(context *cnt) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;

    tavrik_set_threadnr(cnt->threadnr);
    cnt->running = 1;

    cnt->currenttime_tm = static_cast<struct tm *>(mymalloc(sizeof(struct tm)));
    cnt->eventtime_tm = static_cast<struct tm *>(mymalloc(sizeof(struct tm)));
    memset(cnt->eventtime_tm, 0, sizeof(struct tm));
    set_current_time(cnt, true);
    cnt->alg.smartmask_speed = 0;
    cnt->event_nr = 1;
    cnt->prev_event = 0;
    cnt->alg.lightswitch_framecounter = 0;
    cnt->detecting_dovidi = 0;
    cnt->makemovie = 0;
    tavrik_log(LOG_DEBUG, 0, "Thread %d started", cnt->threadnr);

    cnt->cap.threadnr = cnt->threadnr;
    cnt->cap.video_dev = vid_start(cnt->cap, *conf);
    if (cnt->cap.video_dev < 0) {
        tavrik_log(LOG_ERR, 0, "Could not fetch initial image from camera");
        tavrik_log(LOG_ERR, 0, "Tavrik continues using width and height from config file(s)");
        take_dimensions_from_options(cnt);
    }
    take_dimensions(cnt, capture_layout(cnt->cap));

    image_ring_resize(imgs, 1, cnt->event_nr == cnt->prev_event);
    // Rotation keeps the size of a frame in bytes, so the ring fits the
    // turned frames as well.
    take_dimensions(cnt, rotate_init(cnt->cap.rotate_data, *conf, capture_layout(cnt->cap)));
    set_detection_size(cnt);
    camera_buffers_init(cnt);
    cnt->cap.last = imgs->image_virgin;

    if (cnt->cap.video_dev > 0) {
        int i;
        for (i = 0; i < 5; i++) {
            if (vid_next(cnt->cap, *conf, frame_of(*imgs, imgs->image_virgin)) == 0) break;
            sleep(2);
        }
        if (i == 5) {
            memset(imgs->image_virgin, 0x80, imgs->size);
            draw_text(imgs->image_virgin, 10, 20, imgs->width, imgs->height,
                      "Error capturing first image", conf->text_double);
            tavrik_log(LOG_ERR, 0, "Error capturing first image");
        }
    } else {
        // A network camera's receiving thread delivers its first picture
        // about now. Take it as the reference: compared with grey, the first
        // frames after start-up would differ everywhere and start a false event.
        bool got = false;
        for (int i = 0; (cnt->cap.netcam || cnt->cap.av_cam) && !got && i < 6; i++) {
            got = vid_next(cnt->cap, *conf, frame_of(*imgs, imgs->image_virgin)) == 0;
            if (!got) usleep(500000);
        }
        if (!got) memset(imgs->image_virgin, 0x80, imgs->size);
    }
    alg_update_reference_frame(cnt->alg, cnt->alg_param, frame_of(*imgs, imgs->image_virgin),
                               REFERENCE_RESET);

    if (open_loopbacks(cnt) < 0) return -1;
    if (sql_open(&cnt->output.sql, *conf) < 0) return -1;
    sql_mask_update(&cnt->output.sql, *conf);
    // The index of the recordings loads while the camera starts up.
    output_retention_tick(&cnt->output, *conf, camera_event_values(cnt, nullptr), cnt->currenttime);

    load_mask(cnt);

    // The smart mask starts clear: its planes come with the first second's
    // settings (smartmask_speed is 0 until then).
    cnt->alg.noise = conf->noise;
    cnt->alg.threshold = conf->max_changes;

    if (conf->webcam_port) {
        if (webcam_init(&cnt->output.stream, *conf) == -1) {
            tavrik_log(LOG_ERR, 1, "Problem enabling stream server in port %d", conf->webcam_port);
            cnt->finish = 1;
        } else {
            tavrik_log(LOG_DEBUG, 0, "Started stream webcam server in port %d", conf->webcam_port);
        }
    }

    cnt->moved = 8;
    cnt->startup_frames = static_cast<unsigned short>(2 * conf->frame_limit);
    camera_stats_event_state(&cnt->stats, cnt->event_nr, false);
    // Said aloud: otherwise dovidi in the first seconds is dropped without a word.
    if (cnt->startup_frames)
        tavrik_log(LOG_INFO, 0,
                   "ignoring dovidi for the first %d frames while the reference settles",
                   cnt->startup_frames);
    return 0;
}

void loop_prepare(context *cnt, loop_state *st) {
    config *conf = &cnt->conf;
    st->text_size_factor = conf->text_double ? 2 : 1;
    event_decision_init(cnt, st);
    // The option is at least 2 once set; a context set up by hand may hold less.
    long frame_limit = conf->frame_limit < 2 ? 2 : conf->frame_limit;
    st->required_frame_time = 1000000L / frame_limit;
    st->rolling_average_limit = 10L * frame_limit;
    st->rolling_average_data.assign(static_cast<size_t>(st->rolling_average_limit),
                                    st->required_frame_time);
    st->minimum_frame_time_downcounter = conf->minimum_frame_time;
    cnt->current_image = &cnt->imgs.image_ring[cnt->imgs.image_ring_in];
}

long long pace_plan(loop_state *st, int frame_limit, long long now_us, long long picture_age_us) {
    st->required_frame_time = frame_limit > 0 ? 1000000L / frame_limit : 0;
    long long elapsedtime = now_us - st->timenow;

    if (st->passflag && !st->rolling_average_data.empty()) {
        st->rolling_average_data[st->rolling_frame] =
            static_cast<long>(st->timenow - st->timebefore);
        if (++st->rolling_frame >= st->rolling_average_limit) st->rolling_frame = 0;
    }
    long long sum = 0;
    for (long v : st->rolling_average_data)
        sum += v;
    long long rolling_average = st->rolling_average_limit ? sum / st->rolling_average_limit : 0;

    long long frame_delay =
        st->required_frame_time - elapsedtime - (rolling_average - st->required_frame_time);
    if (frame_delay <= 0) return 0;
    if (frame_delay > st->required_frame_time) frame_delay = st->required_frame_time;
    if (rolling_average > st->required_frame_time && picture_age_us >= 0)
        return std::clamp(st->required_frame_time / 2 - picture_age_us, 0LL, frame_delay);
    return frame_delay;
}

bool loop_pass(context *cnt, loop_state *st) {
    config *conf = &cnt->conf;
    images *imgs = &cnt->imgs;

    cnt->watchdog = 30;
    st->timenow = tavrik_now_us();

    // This pass's options: what the control server published since the last
    // pass is taken over here, at one point of the pass, with the buffers
    // they need. A request is read before the options, so that the options
    // set before it apply to it.
    if (cnt->snapshot.exchange(0)) st->snapshot_asked = true;
    if (context_take_options(cnt)) camera_buffers_fit(cnt);

    st->frame_buffer_size = conf->pre_capture + conf->minimum_dovidi_frames;
    if (imgs->image_ring_size != st->frame_buffer_size)
        image_ring_resize(imgs, st->frame_buffer_size, cnt->event_nr == cnt->prev_event);

    set_current_time(cnt);

    if (cnt->currenttime != st->lastframetime) {
        cnt->lastrate = cnt->shots + 1;
        cnt->shots = -1;
        if (conf->minimum_frame_time) {
            if (--st->minimum_frame_time_downcounter <= 0) st->get_image = 1;
        } else {
            st->get_image = 1;
        }
    }

    cnt->shots++;
    if (cnt->startup_frames && --cnt->startup_frames == 0)
        tavrik_log(LOG_INFO, 0, "reference settled, detecting dovidi from now on");

    if (st->get_image) {
        if (conf->minimum_frame_time) {
            st->minimum_frame_time_downcounter = conf->minimum_frame_time;
            st->get_image = 0;
        }

        if (++imgs->image_ring_in >= imgs->image_ring_size) imgs->image_ring_in = 0;
        if (imgs->image_ring_in == imgs->image_ring_out && imgs->image_ring_size > 1)
            if (++imgs->image_ring_out >= imgs->image_ring_size) imgs->image_ring_out = 0;

        image_data *img = &imgs->image_ring[imgs->image_ring_in];
        cnt->current_image = img;
        img->timestamp = cnt->currenttime;
        img->timestamp_tm = *cnt->currenttime_tm;
        img->shot = cnt->shots;
        img->diffs = 0;
        img->flags = 0;
        img->cent_dist = 0;
        memset(&img->location, 0, sizeof(img->location));
        img->total_labels = 0;
        img->captured_us = 0;

        if (!capture(cnt, st, img)) return false;

        analyse_frame(cnt, st, img);
        event_decision(cnt, st, img);
        cnt->stats.changed_pixels.store(img->diffs, std::memory_order_relaxed);
        camera_stats_event_state(&cnt->stats, cnt->event_nr, cnt->event_nr == cnt->prev_event);
        process_image_ring(cnt, 2);
        if (conf->setup_mode) setup_console_line(cnt, st, img);
    }

    periodic_outputs(cnt, st);
    cnt->stats.stream_clients.store(cnt->output.stream.stream_count, std::memory_order_relaxed);

    if (cnt->shots == 0) {
        refresh_settings(cnt, st);
        // Once a second: the recordings against their retention limits.
        output_retention_tick(&cnt->output, *conf, camera_event_values(cnt, nullptr),
                              cnt->currenttime);
    }

    // The pass's own work, as pacing counts it (a network camera's wait
    // for a picture that came is left out).
    camera_stats_pass(&cnt->stats, tavrik_now_us() - st->timenow);
    pace(cnt, st);
    st->lastframetime = cnt->currenttime;
    st->time_last_frame = st->time_current_frame;
    st->timebefore = st->timenow;
    st->passflag = true;
    return true;
}

void tavrik_cleanup(context *cnt) {
    images *imgs = &cnt->imgs;
    camera_event(cnt, cnt->current_image, EV_STOP);
    // After EV_STOP closed the movies, so the index knows their final size.
    output_retention_close(&cnt->output);

    if (cnt->cap.video_dev >= 0) {
        tavrik_log(LOG_DEBUG, 0, "Calling vid_close() from tavrik_cleanup");
        vid_close(cnt->cap);
    }

    auto release = [](auto *&p) {
        free(p);
        p = nullptr;
    };
    camera_buffers_release(cnt);
    release(cnt->alg.mask);
    image_ring_destroy(imgs);
    cnt->current_image = nullptr;

    cnt->cap.last = nullptr;
    rotate_deinit(cnt->cap.rotate_data);
    if (cnt->output.pipe >= 0) {
        close(cnt->output.pipe);
        cnt->output.pipe = -1;
    }
    if (cnt->output.mpipe >= 0) {
        close(cnt->output.mpipe);
        cnt->output.mpipe = -1;
    }
    // Nothing else uses the camera's database connection once its thread ends.
    sql_close(&cnt->output.sql);
    release(cnt->currenttime_tm);
    release(cnt->eventtime_tm);
}

void *tavrik_loop(void *arg) {
    auto *cnt = static_cast<context *>(arg);
    loop_state st;

    context_take_options(cnt);
    if (tavrik_init(cnt) == 0) {
        loop_prepare(cnt, &st);
        while (!cnt->finish || cnt->makemovie) {
            int event_nr = cnt->event_nr;
            if (!loop_pass(cnt, &st)) break;
            // Finishing and the event is closed: leave now. The supervisor
            // keeps setting makemovie until the thread is gone, and every
            // further pass would close another, empty event.
            if (cnt->finish && cnt->event_nr != event_nr) break;
        }
    }

    // From here the thread finishes its clean-up whole: cancelled halfway
    // (the watchdog's cancel can still be pending) it would leave its device
    // and files half closed, with nobody to close them.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    st.rolling_average_data.clear();
    st.rolling_average_data.shrink_to_fit();
    cnt->lost_connection = 1;
    tavrik_log(-1, 0, "Thread exiting");
    tavrik_cleanup(cnt);
    // The stream server is closed and no event goes on without the thread.
    cnt->stats.stream_clients.store(0, std::memory_order_relaxed);
    camera_stats_event_state(&cnt->stats, cnt->event_nr, false);

    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    pthread_mutex_unlock(&global_lock);

    if (!cnt->restart) cnt->watchdog = -127;
    cnt->running = 0;
    cnt->finish = 0;
    return nullptr;
}
