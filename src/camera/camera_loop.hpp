#pragma once
// The camera thread: initialisation, the per-frame loop and clean-up.

#include "camera/loop_state.hpp"

struct context;
struct image_data;

// Thread body; arg is the camera's context. Ends the thread.
void *tavrik_loop(void *arg);
// 0, or -1 when the loopback devices or the database cannot be opened.
int tavrik_init(context *cnt);
// Releases the camera's resources (also used for a cancelled thread).
void tavrik_cleanup(context *cnt);

// Microseconds since the epoch.
long long tavrik_now_us();

// Steps of one pass, exposed for tests.
void loop_prepare(context *cnt, loop_state *st);
// One pass; returns false when the loop must end (camera size changed).
bool loop_pass(context *cnt, loop_state *st);

// The pause after a pass. The pass is entered in the rolling history of pass
// intervals (st->timenow - st->timebefore); now_us is when its work ended.
// delay_us: the pause from the rolling-average rule (0: none). A camera that
// keeps up with its frame rate (rolling average at most the frame time)
// pauses exactly that long. One that is behind may end the pause as soon as a
// new picture is waiting, but not before early_from_us into it: sleeping on
// while the picture it falls behind for goes stale only loses it.
struct pace_pause {
    long long delay_us = 0;
    bool behind = false;
    long long early_from_us = 0;
};
pace_pause pace_plan(loop_state *st, int frame_limit, long long now_us);
