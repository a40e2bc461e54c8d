#pragma once
// Process-wide bookkeeping that every layer may touch: the lock around
// thread counting and codec opening, the count of running threads, the
// stop and reload flags, the pid file to remove on a fatal end, and the
// cancellation hooks of camera threads.

#include <atomic>
#include <pthread.h>

// Guards threads_running and the opening and closing of movie codecs.
extern pthread_mutex_t global_lock;
// Changed under global_lock; read without it (the supervisor's log line).
extern std::atomic<int> threads_running;
// Set by a terminating signal: the supervisor leaves its loop.
extern std::atomic<unsigned short> finish;
// Set by SIGHUP: reload everything once the threads have ended.
extern std::atomic<unsigned short> restart;

// Removes the pid file this process wrote as a daemon, unless a restart is
// under way.
void tavrik_remove_pid();
// Remembers the pid file just written, so that exactly that file is removed
// later (an absolute path: the daemon changes to "/").
void tavrik_pid_written(const char *path);

// Cancellation hooks of camera threads. The watchdog cancels a stuck camera
// thread (deferred cancellation: it ends at its next cancellation point, such
// as select, read, poll, nanosleep or a condition wait). A thread that holds
// something another thread will wait for -- a device's capture lock, say --
// registers its release with tavrik_cancel_push right after taking it and
// removes the hook with tavrik_cancel_pop when it gives it back itself
// (execute != 0 also runs it). Hooks are kept per thread and run in reverse
// order of registration by tavrik_cancel_run_all, which the thread's own
// clean-up calls when it ends. At most TAVRIK_CANCEL_HOOKS hooks at once;
// tavrik_cancel_push returns -1 (and logs) when they are all taken.
enum { TAVRIK_CANCEL_HOOKS = 8 };
int tavrik_cancel_push(void (*fn)(void *), void *arg);
void tavrik_cancel_pop(int execute);
void tavrik_cancel_run_all();
