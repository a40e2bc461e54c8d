#pragma once
// Failed writes logged once a minute per kind of write ("picture", "movie",
// ...), so a full disk costs one log line a minute rather than one per frame,
// and once more when writing works again.

#include <ctime>

// One per camera (or per writer); not shared between threads.
struct write_failures {
    struct kind_state {
        char kind[24];
        time_t first_failure;   // start of the present run of failures
        time_t last_logged;     // the last failure line logged (0: none)
        unsigned long held;     // failures since then that were not logged
        unsigned long failures; // failures in the present run
    };
    enum { KINDS = 8, INTERVAL = 60 };
    kind_state kinds[KINDS];
};

// Clears every kind.
void write_failures_init(write_failures *wf);
// A write of this kind failed with error err (an errno value). Logs the
// caller's message (printf style, LOG_ERR, with the error text) when this
// kind has logged nothing for INTERVAL seconds, adding "(N further failures
// since HH:MM:SS)" for the ones held back meanwhile; otherwise counts it.
// Returns 1 when a line was logged, 0 when held back.
int write_failure(write_failures *wf, const char *kind, int err, time_t now, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A write of this kind succeeded: after failures, logs once (LOG_INFO)
// "Writing <kind> files works again, after N failed writes since HH:MM:SS".
void write_success(write_failures *wf, const char *kind, time_t now);
