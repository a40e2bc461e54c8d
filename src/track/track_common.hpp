#pragma once
// Helpers shared by the mount drivers of the tracking code.

// Sleeps the whole time even when signals interrupt the sleep.
void track_sleep(unsigned int seconds);

// True when an automatic move of one axis should be skipped: the dovidi
// centre pos lies strictly inside the middle quarter (between 3/8 and 5/8)
// of the picture's extent along that axis. Small moves near the middle only
// shake the picture.
bool track_in_dead_zone(int pos, int extent);

// Cuts a relative move so that current + move stays within [min, max]; a
// move away from a limit already passed is kept as it is.
long long track_limit_move(long long move, int current, int min, int max);
