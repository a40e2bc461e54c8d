#pragma once
// The camera thread: one per camera, running on the camera's context.

struct context;

// Thread body of a camera thread; arg is the camera's context.
void *tavrik_loop(void *arg);
// Releases the camera's resources. Also run by the supervisor for a thread
// the watchdog had to cancel.
void tavrik_cleanup(context *cnt);
