#pragma once
// Everything one camera owns: the context, its images and the image ring.

#include <atomic>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <vector>

#include "alg/alg.hpp"
#include "base/util.hpp"
#include "camera/camera_stats.hpp"
#include "conf/config.hpp"
#include "frame/frame.hpp"
#include "track/track_types.hpp"
#include "capture/video_dev.hpp"
#include "output/event.hpp"

// The allocations behind a camera's image and detection planes
// (camera_buffers.hpp); NULL where the options need none.
struct camera_blocks {
    unsigned char *frame;     // ref, out, ref_dyn, image_virgin
    unsigned char *smartmask; // smartmask, smartmask_final, smartmask_buffer
    unsigned char *labels;    // the label map
    unsigned char *scratch;   // common_buffer
    unsigned char *preview;   // the preview picture
    // The capture source converts frames through the scratch (any source
    // but a network camera); decided when the thread starts.
    bool capture_scratch;
};

// The per-camera record. Entry 0 of cnt_list is the main context.
// Flags other threads or signal handlers set are atomic; options reach the
// camera thread as published records (options), of which the thread keeps a
// copy in conf.
struct context {
    int threadnr;

    // The options published for this context. The control server, the
    // supervisor and every thread but the camera's own read them here
    // (context_options); writers publish a new record (context_set_option).
    conf_published options;
    // The record conf was copied from; it owns the texts conf points to.
    config_snapshot options_taken;
    // The camera thread's copy of its options, taken once per pass
    // (context_take_options). Only the camera thread reads it.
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
    camera_blocks blocks;

    // Set from other threads or signal handlers, polled once per pass.
    std::atomic<unsigned short> snapshot;
    std::atomic<unsigned short> makemovie;
    std::atomic<unsigned short> finish;
    std::atomic<unsigned short> restart;
    std::atomic<unsigned short> running;
    std::atomic<int> watchdog;
    // snapshot_interval of the published options is not 0: SIGALRM asks this
    // camera for a snapshot. Kept apart so that the handler never waits.
    std::atomic<unsigned short> alarm_snapshots;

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
    // Also set by the control server after a manual move.
    std::atomic<unsigned short> moved;
    // Set by the control server.
    std::atomic<unsigned short> pause;
    int missing_frame_counter;
    // Read by the control server.
    std::atomic<unsigned short> lost_connection;

    // Movies, database connection, stream server and loopback devices.
    output_state output;

    // Figures for the status page and the metrics; kept across restarts of
    // the camera thread.
    camera_stats stats;
};

// Fills a new context with its creation values: noise 255, lastrate 25,
// the tracking defaults and closed outputs (output_init).
void context_init(context *cnt);
// A zeroed, initialised context; release it with context_delete (a context
// that never published options may also be released with free()).
context *context_new();
void context_delete(context *cnt);

// ---- Options ----

// Publishes options as the context's record and makes them the context's
// copy. Only before the camera thread runs (start-up) or from the thread that
// owns conf.
void context_use_options(context *cnt, config_snapshot options);
// The context's published options; when none were published, conf itself (a
// context set up by hand).
config_snapshot context_options(const context *cnt);
// The camera thread, once per pass: when the published record changed, copy
// it into conf and hand the tracking options to the tracking record. True
// when conf changed.
bool context_take_options(context *cnt);
// Sets one option at run time: for thread 0 on every context of the list, for
// any other index on that context only. The value is checked once; origin
// names the request for the message when it is refused. Returns 0, -1 when
// the value was refused, -2 for an unknown option or the thread row.
int context_set_option(context **list, int thread, const char *name, const char *value,
                       const char *origin);
// The camera thread changes one of its own options (the camera came back with
// another size): published for this context only and taken at once. A context
// set up by hand, with nothing published, gets the checked value in conf (and
// its tracking record). Returns as context_set_option.
int context_set_own_option(context *cnt, const char *name, const char *value);
// The tracking options of conf in the tracking record.
void context_apply_track_options(context *cnt);

// The published options of every context of a list, kept alive as long as the
// view lives: what the control server lists, prints and writes back.
struct options_view {
    std::vector<config_snapshot> held;
    std::vector<const config *> list; // NULL-terminated, in list order
};
options_view context_list_options(context *const *list);

// Records a context set up by hand (tests, tools) owns: its conf strings.
inline void malloc_strings(context *cnt) {
    malloc_strings(&cnt->conf);
}
inline void conf_free_strings(context *cnt) {
    conf_free_strings(&cnt->conf);
}

// new_img from the output_normal option (any letter case; other texts: off).
unsigned short picmode_from_option(const char *output_normal);
// locate from the locate option ("on", "preview", anything else off).
int boxmode_from_option(const char *locate);
