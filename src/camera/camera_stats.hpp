#pragma once
// Figures of one camera for the status page and the metrics. The camera
// thread writes them at fixed points of its loop; the control server reads
// them at any time. Each figure is an atomic of its own: a reader may see one
// figure a frame newer than another, never a torn value. Nothing here
// allocates, so the loop can update them on every frame.

#include <atomic>
#include <cstdint>
#include <ctime>

#include "output/event.hpp"

enum {
    // The measured frame rate counts the frames of this many whole seconds.
    CAMERA_RATE_WINDOW_S = 10,
    // Per-second slots: more than the window, so that the slot the camera
    // thread fills now is never one a reader is adding up.
    CAMERA_RATE_SLOTS = 16,
    // Buckets of the pass-time histogram: the bounds below and one for
    // longer passes.
    CAMERA_PASS_BOUNDS = 11,
    CAMERA_PASS_BUCKETS = CAMERA_PASS_BOUNDS + 1,
};

// Upper bounds of the pass-time buckets, in microseconds (1 ms to 2.5 s).
inline constexpr long long camera_pass_bounds_us[CAMERA_PASS_BOUNDS] = {
    1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};

struct camera_stats {
    // Frames the source delivered (capture code 0); repeated and grey
    // frames of a lost camera are not counted.
    std::atomic<unsigned long long> frames{0};
    // Passes that asked the source for a frame and got none (late, broken
    // or lost camera, or a device that is not open).
    std::atomic<unsigned long long> missed{0};
    // Monotonic time of the last delivered frame in nanoseconds (0: none
    // yet), and the second of the first one (-1: none yet).
    std::atomic<long long> last_frame_ns{0};
    std::atomic<long long> first_frame_s{-1};
    // Frames delivered per monotonic second, slot = second % CAMERA_RATE_SLOTS.
    std::atomic<long long> rate_second[CAMERA_RATE_SLOTS];
    std::atomic<unsigned> rate_frames[CAMERA_RATE_SLOTS];

    // Pictures and movies announced (counted by the event dispatcher).
    output_file_counts files;
    // Events started since the camera record was made.
    std::atomic<unsigned long long> events{0};
    // Wall-clock start of the last event in seconds since the epoch (0: none).
    std::atomic<long long> last_event_time{0};
    // The event number and whether that event is in progress.
    std::atomic<int> event_nr{0};
    std::atomic<bool> event_in_progress{false};
    // Changed pixels of the last analysed frame.
    std::atomic<int> changed_pixels{0};
    // Clients of the camera's stream server.
    std::atomic<int> stream_clients{0};

    // Processing time of the loop's passes: non-cumulative bucket counts and
    // the sum in microseconds.
    std::atomic<unsigned long long> pass_buckets[CAMERA_PASS_BUCKETS];
    std::atomic<unsigned long long> pass_sum_us{0};

    camera_stats();
};

// The monotonic clock in nanoseconds, the clock of every time here.
long long camera_stats_now_ns();

// ---- Written by the camera thread ----

// A frame was delivered at now_ns.
void camera_stats_frame(camera_stats *s, long long now_ns);
// A pass asked for a frame and got none.
void camera_stats_missed(camera_stats *s);
// A pass of the loop took us microseconds.
void camera_stats_pass(camera_stats *s, long long us);
// The event number and whether an event is in progress.
void camera_stats_event_state(camera_stats *s, int event_nr, bool in_progress);
// An event started at start (wall clock).
void camera_stats_event_started(camera_stats *s, time_t start);

// ---- Read by any thread ----

// Frames per second over the last CAMERA_RATE_WINDOW_S whole seconds before
// now_ns (fewer when the first frame came later than that): 0 with no frame
// in them.
double camera_stats_frame_rate(const camera_stats &s, long long now_ns);

// Seconds since the last delivered frame; negative when there was none.
double camera_stats_frame_age(const camera_stats &s, long long now_ns);

// The pass-time histogram as one reading.
struct camera_pass_histogram {
    unsigned long long cumulative[CAMERA_PASS_BUCKETS]; // passes up to each bound, the last: all
    unsigned long long count;
    double sum_seconds;
};
camera_pass_histogram camera_stats_passes(const camera_stats &s);
