#pragma once
// State one camera thread keeps across passes of its loop, shared by the
// loop, the analysis and the event decision.

#include <ctime>
#include <vector>

// The monotonic clock in microseconds.
inline long long loop_monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

struct loop_state {
    // Capture and pacing.
    unsigned short get_image = 1;
    int minimum_frame_time_downcounter = 0;
    time_t lastframetime = 0;
    unsigned long time_current_frame = 0;
    unsigned long time_last_frame = 1;
    long long timenow = 0;
    long long timebefore = 0;
    bool passflag = false;
    // A snapshot asked for through the control server, taken over at the
    // start of a pass together with the options (so a client that sets
    // ppm on and then asks for a snapshot gets a PPM).
    bool snapshot_asked = false;
    long required_frame_time = 0;
    long rolling_average_limit = 0;
    std::vector<long> rolling_average_data; // sized once at thread start
    int rolling_frame = 0;
    int frame_buffer_size = 0;
    unsigned short text_size_factor = 1;
    // Sleep to the frame rate after each pass; tests drive passes faster.
    bool pacing = true;
    // A network camera behind its frame rate takes its next picture as
    // soon as it is in (next_picture) instead of sleeping out the pause as
    // one keeping up does (sleep); the saturation bench sets it per camera
    // to hold the two against each other in one run.
    enum class behind_rule { sleep, next_picture };
    behind_rule behind = behind_rule::next_picture;

    // A camera without frames, measured in time: a pass may wait for a
    // frame much longer than the frame rate says. outage_since: monotonic
    // time of the first capture that brought no frame (0 while frames
    // come); outage_lost and outage_closed: the loss was announced and the
    // device closed in this outage.
    long long outage_since = 0;
    bool outage_lost = false;
    bool outage_closed = false;
    long long (*monotonic_us)() = loop_monotonic_us; // tests drive their own clock

    // Event decision.
    int area_once = 0;
    int area_minx[9] = {};
    int area_maxx[9] = {};
    int area_miny[9] = {};
    int area_maxy[9] = {};

    // Analysis.
    int olddiffs = 0;
    int smartmask_count = 20;
    int smartmask_ratio = 0;
    int smartmask_lastrate = 0;
    unsigned short ref_frame_limit = 0;
    int previous_diffs = 0;
    int previous_location_x = 0;
    int previous_location_y = 0;
};
