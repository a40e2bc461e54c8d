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
