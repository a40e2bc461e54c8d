#pragma once
// Process-wide state of the daemon.

#include <pthread.h>

struct context;

// NULL-terminated list; entry 0 is the main context.
extern context **cnt_list;
// Guards threads_running and the opening and closing of movie codecs.
extern pthread_mutex_t global_lock;
extern volatile int threads_running;
// Set by a terminating signal: the supervisor leaves its loop.
extern volatile unsigned short finish;
// Set by SIGHUP: reload everything once the threads have ended.
extern volatile unsigned short restart;

// Removes the pid file when the main context runs as a daemon with a pid file
// and no restart is under way.
void tavrik_remove_pid();
