#include "track/track_common.hpp"

#include <cerrno>
#include <ctime>

void track_sleep(unsigned int seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

bool track_in_dead_zone(int pos, int extent) {
    // Compared as pos / extent against 3/8 and 5/8 without truncation.
    long long p = 8LL * pos;
    return p > 3LL * extent && p < 5LL * extent;
}
