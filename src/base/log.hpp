#pragma once
// The one logging function and the process-wide thread-number key.

#include <pthread.h>
#include <syslog.h>

// Thread-specific camera number; threads that never set it read 0.
extern pthread_key_t tls_key_threadnr;
// Gates extra diagnostics (switch -d).
extern unsigned short debug_level;

// Creates tls_key_threadnr once; safe to call from any thread, any number of times.
void tavrik_tls_init();
// Stores the calling thread's camera number in tls_key_threadnr.
void tavrik_set_threadnr(int threadnr);
// The calling thread's camera number (0 when unset).
int tavrik_get_threadnr();

// level: syslog priority, or -1 for standard error only. errno_flag: append
// ": " and the text of the errno value current at the call.
// Each line goes to the system log (level >= 0) and to standard error, which
// on a terminal gets the time in front. When standard error is the journal's
// stream (JOURNAL_STREAM names it), the line is written there once, with its
// priority as a "<N>" prefix, and not to the system log.
void tavrik_log(int level, int errno_flag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
