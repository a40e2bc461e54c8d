#pragma once
// The camera's recordings kept within its retention limits: the files it
// announces, the event in progress, and the once-a-second check. Nothing is
// kept or removed while no retention option is set.

#include <ctime>

#include "output/event.hpp"

// EV_FILE_NEW (the file joins the recordings, with the event it belongs to)
// and EV_FILE_CLOSED (a movie may be removed from now on).
int event_retention_file(output_state *out, const event_values &cam, int type,
                         const event_file &file);
// EV_EVENT_START and EV_EVENT_END: the files of the event in progress are
// never removed.
int event_retention_event(output_state *out, const event_values &cam, int type);

// The limits of the options; false when none is set.
struct retention_limits;
bool retention_limits_of(const config &conf, retention_limits *limits);

// Once a second from the camera thread: starts the bookkeeping when a
// retention option is set (again when target_dir changes), stops it when
// none is, checks the limits (the removal itself runs on a worker thread),
// and queues retention_sql_query for each file removed since the last call.
void output_retention_tick(output_state *out, const config &conf, const event_values &cam,
                           time_t now);
// At camera end, after its movies are closed: writes what is left to the
// index and stops the bookkeeping.
void output_retention_close(output_state *out);
