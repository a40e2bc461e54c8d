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

// The pause after a pass, in microseconds (0: none). The pass is entered in
// the rolling history of pass intervals (st->timenow - st->timebefore);
// now_us is when its work ended. A camera that keeps up with its frame rate
// (rolling average at most the frame time) pauses by the rolling-average
// rule. A network camera that is behind does not: sleeping while the
// picture it is late for goes stale only loses that picture. It goes on to
// take the next one as soon as it is in, only not one sooner than half a
// frame time after the picture it took (picture_age_us ago; -1 for a device,
// which is always paced by the rule), so catching up stays within twice the
// frame rate.
long long pace_plan(loop_state *st, int frame_limit, long long now_us, long long picture_age_us);
