#pragma once
// Everything one camera owns: the context, its images and the image ring.

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "alg/alg.hpp"
#include "base/util.hpp"
#include "conf/config.hpp"
#include "frame/frame.hpp"
#include "track/track_types.hpp"
#include "capture/video_dev.hpp"
#include "output/event.hpp"

// The per-camera record. Entry 0 of cnt_list is the main context.
// Kept a plain, trivially copyable record: camera contexts start as copies of
// the main one, and the option table addresses members by their offset.
struct context {
    char conf_filename[PATH_MAX_TAVRIK];
    int threadnr;
    unsigned short daemon;
    char pid_file[PATH_MAX_TAVRIK];

    config conf;
    images imgs;
    trackoptions track;
    // The capture source: open device or network camera, rotation, the size
    // the source delivers.
    vid_capture cap;
    image_data *current_image;
    unsigned short new_img; // PICMODE_* of output_normal
    int locate;

    // Detection: its buffers and tuned values, and the parameters of the
    // frame being analysed.
    alg_state alg;
    alg_params alg_param;

    // Set from other threads or signal handlers, polled once per pass.
    volatile unsigned short snapshot;
    volatile unsigned short makemovie;
    volatile unsigned short finish;
    volatile unsigned short restart;
    volatile unsigned short running;
    volatile int watchdog;

    pthread_t thread_id;

    int event_nr;
    int prev_event;
    char text_event_string[PATH_MAX_TAVRIK];
    int postcap;
    short shots;
    unsigned short detecting_dovidi;
    struct tm *currenttime_tm;
    struct tm *eventtime_tm;
    time_t currenttime;
    time_t lasttime;
    time_t eventtime;
    time_t connectionlosttime;
    int lastrate;
    unsigned short startup_frames;
    unsigned short moved;
    unsigned short pause;
    int missing_frame_counter;
    unsigned short lost_connection;


    // Movies, database connection, stream server and loopback devices.
    output_state output;
};

// Fills a zeroed context with its creation values: noise 255, lastrate 25,
// the tracking defaults and closed outputs (output_init).
void context_init(context *cnt);
// Allocates a zeroed, initialised context (released with free()).
context *context_new();

// new_img from the output_normal option (any letter case; other texts: off).
unsigned short picmode_from_option(const char *output_normal);
// locate from the locate option ("on", "preview", anything else off).
int boxmode_from_option(const char *locate);
