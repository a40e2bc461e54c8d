#pragma once
// Process-wide state of the daemon: start-up, the camera threads and their
// supervisor, signals and shutdown.

#include <pthread.h>
#include <sys/types.h>

#include "base/runtime.hpp"

struct config;
struct context;

// NULL-terminated list; entry 0 is the main context.
extern context **cnt_list;
// The whole life of the process after the command line is known: start-up,
// supervision, restarts on SIGHUP and the orderly end. Returns main's status.
int tavrik_main(int argc, char **argv);

// Creates the context list from the records configuration reading produced:
// one context per record, in order (entry 0 the main context), each with its
// record published as its options.
context **cntlist_create(const config *const *records);
// Releases every context of the list and the list.
void cntlist_free(context **list);
// Creates the list, loads the configuration and, when daemonize is 1 and the
// configuration asks for it, becomes a daemon. Sets cnt_list.
void tavrik_startup(int daemonize, int argc, char **argv);
// Forks into the background and writes the pid file. Ends the calling process
// in the parent; exits with status 1 when the fork fails.
void become_daemon();
// Stops and joins the control server, then releases every context and the
// list. What a thread may still use stays: the context of a camera thread
// that was given up (released once that thread has gone), and the whole list
// when the control server does not end.
void tavrik_shutdown();

// Installs the handlers of every signal the daemon reacts to.
void setup_signals();
void sig_handler(int signo);
void sigchild_handler(int signo);

// Starts the camera thread of cnt, after checking its stream port against the
// control port and the other cameras. Returns the thread-creation result.
int start_tavrik_thread(context *cnt, pthread_attr_t *thread_attr);
// Numbers the cameras and starts one thread per camera (and the control server).
void tavrik_start_threads(pthread_attr_t *thread_attr);
// The supervisor loop: restarts ended camera threads and runs the watchdog
// until every thread has ended and the process is told to stop.
void tavrik_supervise(pthread_attr_t *thread_attr);

// Camera threads given up because even cancelling them did not end them,
// that still exist. Main thread only.
int tavrik_given_up_threads();

// Seams of the supervisor. The daemon runs tavrik_loop with a one-second tick;
// tests plug in their own camera thread body and a short tick.
extern void *(*tavrik_thread_body)(void *cnt);
extern long tavrik_tick_us;
// The fork used by become_daemon.
extern pid_t (*tavrik_fork)();
