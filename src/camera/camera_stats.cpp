#include "camera/camera_stats.hpp"

#include <ctime>

namespace {

constexpr long long kNsPerSecond = 1000000000LL;
constexpr auto kRelaxed = std::memory_order_relaxed;

} // namespace

camera_stats::camera_stats() {
    for (int i = 0; i < CAMERA_RATE_SLOTS; i++) {
        rate_second[i].store(-1, kRelaxed);
        rate_frames[i].store(0, kRelaxed);
    }
    for (auto &b : pass_buckets)
        b.store(0, kRelaxed);
}

long long camera_stats_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void camera_stats_frame(camera_stats *s, long long now_ns) {
    long long second = now_ns / kNsPerSecond;
    int slot = static_cast<int>(second % CAMERA_RATE_SLOTS);
    if (s->rate_second[slot].load(kRelaxed) != second) {
        // A slot left from CAMERA_RATE_SLOTS seconds ago, or more: readers
        // never add up this second's slot, so it can start again from 0.
        s->rate_frames[slot].store(0, kRelaxed);
        s->rate_second[slot].store(second, kRelaxed);
    }
    s->rate_frames[slot].fetch_add(1, kRelaxed);
    s->frames.fetch_add(1, kRelaxed);
    s->last_frame_ns.store(now_ns, kRelaxed);
    if (s->first_frame_s.load(kRelaxed) < 0) s->first_frame_s.store(second, kRelaxed);
}

void camera_stats_missed(camera_stats *s) {
    s->missed.fetch_add(1, kRelaxed);
}

void camera_stats_pass(camera_stats *s, long long us) {
    if (us < 0) us = 0;
    int bucket = 0;
    while (bucket < CAMERA_PASS_BOUNDS && us > camera_pass_bounds_us[bucket])
        bucket++;
    s->pass_buckets[bucket].fetch_add(1, kRelaxed);
    s->pass_sum_us.fetch_add(static_cast<unsigned long long>(us), kRelaxed);
}

void camera_stats_event_state(camera_stats *s, int event_nr, bool in_progress) {
    s->event_nr.store(event_nr, kRelaxed);
    s->event_in_progress.store(in_progress, kRelaxed);
}

void camera_stats_event_started(camera_stats *s, time_t start) {
    s->events.fetch_add(1, kRelaxed);
    s->last_event_time.store(static_cast<long long>(start), kRelaxed);
}

double camera_stats_frame_rate(const camera_stats &s, long long now_ns) {
    long long now_s = now_ns / kNsPerSecond;
    long long first = s.first_frame_s.load(kRelaxed);
    if (first < 0) return 0;
    // Whole seconds only: the current one is still being counted.
    long long from = now_s - CAMERA_RATE_WINDOW_S;
    if (first > from) from = first;
    long long seconds = now_s - from;
    if (seconds <= 0) return 0;
    unsigned long long frames = 0;
    for (long long sec = from; sec < now_s; sec++) {
        int slot = static_cast<int>(sec % CAMERA_RATE_SLOTS);
        // A slot still holding an older second counts nothing.
        if (s.rate_second[slot].load(kRelaxed) == sec) frames += s.rate_frames[slot].load(kRelaxed);
    }
    return static_cast<double>(frames) / static_cast<double>(seconds);
}

double camera_stats_frame_age(const camera_stats &s, long long now_ns) {
    long long last = s.last_frame_ns.load(kRelaxed);
    if (last == 0) return -1;
    long long age = now_ns - last;
    return age < 0 ? 0 : static_cast<double>(age) / kNsPerSecond;
}

camera_pass_histogram camera_stats_passes(const camera_stats &s) {
    camera_pass_histogram h = {};
    unsigned long long running = 0;
    for (int i = 0; i < CAMERA_PASS_BUCKETS; i++) {
        running += s.pass_buckets[i].load(kRelaxed);
        h.cumulative[i] = running;
    }
    // The count is the last bucket's, so the histogram is always consistent
    // in itself; the sum may be a pass ahead of it.
    h.count = running;
    h.sum_seconds = static_cast<double>(s.pass_sum_us.load(kRelaxed)) / 1e6;
    return h;
}
