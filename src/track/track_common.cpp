/*
 * Helpers the mount drivers share: a sleep that resumes after signals, the middle-band test that
 * skips automatic moves, and the cut of a relative move to a mount's limits.
 */
#include "track/track_common.hpp"

#include <cerrno>
#include <ctime>

void track_sleep(unsigned int seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    // nanosleep stores the unslept rest in left, so each retry sleeps only what remains.
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

bool track_in_dead_zone(int pos, int extent) {
    // Compared as pos / extent against 3/8 and 5/8 without truncation.
    long long p = 8LL * pos;
    return p > 3LL * extent && p < 5LL * extent;
}

long long track_limit_move(long long move, int current, int min, int max) {
    long long to_min = static_cast<long long>(min) - current;
    long long to_max = static_cast<long long>(max) - current;
    if (move < 0 && move < to_min) return to_min;
    if (move > 0 && move > to_max) return to_max;
    return move;
}
