// The process: start-up, becoming a daemon, the camera threads and their
// supervisor with its watchdog, signals, the full restart on SIGHUP and the
// orderly end.

#include "process/tavrik.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <vector>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/camera_loop.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "frame/draw.hpp"
#include "output/ffmpeg.hpp"
#include "track/track.hpp"
#include "capture/video.hpp"
#include "control/webhttpd.hpp"

void *(*tavrik_thread_body)(void *cnt) = tavrik_loop;
long tavrik_tick_us = 1000000;
pid_t (*tavrik_fork)() = fork;

namespace {

constexpr int kWatchdogStart = 30;
constexpr int kWatchdogKill = -60;
constexpr int kWatchdogOff = -127;
// Ticks a camera thread gets to end after a terminating signal before it is
// cancelled, and ticks a cancelled thread gets to be gone before it is given
// up: together they bound how long a stop or reload can take.
constexpr int kStopTicks = 10;
constexpr int kAbandonTicks = 2;
// Seconds the control server gets to end before its context list is given up.
constexpr int kControlStopSeconds = 5;

// One start of a camera thread. The thread holds a reference until it has
// gone, so the supervisor can tell when a cancelled thread has really ended
// (and only then release its context and start a new one).
struct camera_run {
    context *cnt = nullptr;
    void *(*body)(void *) = nullptr;
    std::atomic<bool> gone{false};
    bool cancel_sent = false; // supervisor only, from here on
    int cancel_ticks = 0;     // supervisor ticks since the cancel was sent
    // The thread did not end even when cancelled (stuck in a call nothing
    // interrupts): it no longer counts as running, and its context is left
    // alone until it is gone.
    bool abandoned = false;
};

// The latest run of each camera; touched by the main thread only.
std::map<context *, std::shared_ptr<camera_run>> camera_runs;
// Runs given up while their thread still exists; a context is released once
// its thread is gone and no list holds it.
std::vector<std::shared_ptr<camera_run>> abandoned_runs;
// Supervisor ticks since a terminating signal was first seen.
int stop_ticks = 0;

// Runs when a camera thread ends, whether it returned or was cancelled.
void camera_thread_gone(void *arg) {
    auto *ref = static_cast<std::shared_ptr<camera_run> *>(arg);
    tavrik_cancel_run_all();
    (*ref)->gone.store(true);
    delete ref;
}

void *camera_thread_main(void *arg) {
    void *ret = nullptr;
    pthread_cleanup_push(camera_thread_gone, arg);
    auto *ref = static_cast<std::shared_ptr<camera_run> *>(arg);
    ret = (*ref)->body((*ref)->cnt);
    pthread_cleanup_pop(1);
    return ret;
}

void sleep_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    // A signal only interrupts the sleep; the rest is slept afterwards.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// The signals whose handlers walk the context list. They are held back while
// the list is built or released, and delivered as soon as it is whole again.
sigset_t list_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM})
        sigaddset(&set, s);
    return set;
}

void block_list_signals(bool block) {
    sigset_t set = list_signals();
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The camera contexts: entries 1 onward, or the main context alone.
context **camera_list(context **list) {
    return list[1] ? list + 1 : list;
}

const char *or_empty(const char *s) {
    return s ? s : "";
}

void ignore_job_control_signals() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTTOU, &sa, nullptr);
    sigaction(SIGTTIN, &sa, nullptr);
    sigaction(SIGTSTP, &sa, nullptr);
}

camera_run *run_of(context *cnt) {
    auto it = camera_runs.find(cnt);
    return it == camera_runs.end() ? nullptr : it->second.get();
}

bool is_abandoned(context *cnt) {
    camera_run *run = run_of(cnt);
    return run && run->abandoned;
}

// A thread just created has not set running yet (and a terminating signal
// clears restart): only the thread itself can tell that it has not ended.
// Without this a slow-starting thread would get a twin on its context, or
// the supervisor would release a context a thread is about to use. A thread
// given up no longer counts.
bool thread_alive(context *cnt) {
    camera_run *run = run_of(cnt);
    return run && !run->gone.load() && !run->abandoned;
}

// A thread that has not ended still reaches its context.
bool context_in_use(context *cnt) {
    camera_run *run = run_of(cnt);
    return run && !run->gone.load();
}

void count_thread_gone() {
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    pthread_mutex_unlock(&global_lock);
}

// After the watchdog cancelled a camera thread: once the thread has really
// ended, do what its own exit would have done. Returns true when the camera
// is free again (or was never cancelled).
bool settle_cancelled(context *cnt) {
    camera_run *run = run_of(cnt);
    if (!run || !run->cancel_sent) return true;
    if (!run->gone.load()) return false;
    // running still set means the thread was stopped before its own exit
    // bookkeeping; otherwise it had already finished it.
    if (cnt->running) {
        count_thread_gone();
        tavrik_cleanup(cnt);
        cnt->running = 0;
        cnt->finish = 0;
    }
    run->cancel_sent = false;
    return true;
}

void cancel_thread(context *cnt) {
    camera_run *run = run_of(cnt);
    if (!run || run->gone.load() || run->cancel_sent) return;
    run->cancel_sent = true;
    run->cancel_ticks = 0;
    pthread_cancel(cnt->thread_id);
    // A stuck thread normally sits in a cancellation point and is gone at
    // once; give it a moment so that it is restarted on the next pass.
    for (int i = 0; i < 100 && !run->gone.load(); i++)
        sleep_us(1000);
}

void watchdog_kill(context *cnt) {
    tavrik_log(LOG_ERR, 0, "Thread %d - Watchdog timeout, did NOT restart graceful,killing it!",
               cnt->threadnr);
    // A thread that ended meanwhile has nothing to cancel.
    cancel_thread(cnt);
    settle_cancelled(cnt);
}

// Puts a fresh context for the camera of list entry index in place of the
// one a stuck thread still uses, and returns it. The control server reads
// the list under httpd_mutex (and entry 0 atomically); signal handlers run
// on this thread only.
context *replace_context(context **list, int index) {
    context *old = list[index];
    context *fresh = context_new();
    context_use_options(fresh, context_options(old));
    fresh->threadnr = old->threadnr;
    pthread_mutex_lock(&httpd_mutex);
    __atomic_store_n(&list[index], fresh, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&httpd_mutex);
    return fresh;
}

// A cancelled thread that has still not ended is stuck where cancellation
// cannot reach it (a driver call that never returns). Its context stays
// allocated as long as the thread exists; the camera goes on with a fresh
// context when it is still wanted.
void abandon_thread(context **list, int index, pthread_attr_t *thread_attr) {
    context *cnt = list[index];
    auto it = camera_runs.find(cnt);
    std::shared_ptr<camera_run> run = it->second;
    bool wanted = cnt->restart && !finish;
    tavrik_log(LOG_ERR, 0,
               "Thread %d did not end when cancelled: leaving it and its resources alone%s",
               cnt->threadnr, wanted ? ", starting the camera again" : "");
    run->abandoned = true;
    // Counted again should it end by itself after all (reap_abandoned).
    count_thread_gone();
    abandoned_runs.push_back(run);
    // What the camera's next thread (now or after a reload) needs of what the
    // stuck one holds: the device stays with it, and the next thread opens
    // the device afresh; the stream socket stops listening so that its port
    // can be bound again, but stays open, so that its number is not reused
    // under the stuck thread.
    vid_abandon(cnt->cap);
    int listener = cnt->output.stream.webcam.socket;
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    if (!wanted) return;
    context *fresh = replace_context(list, index);
    camera_runs.erase(it);
    tavrik_log(LOG_INFO, 0, "Tavrik thread %d restart", fresh->threadnr);
    start_tavrik_thread(fresh, thread_attr);
}

bool in_list(context **list, context *cnt) {
    for (int i = 0; list && list[i]; i++)
        if (list[i] == cnt) return true;
    return false;
}

// Releases what given-up threads have left, once they are gone.
void reap_abandoned() {
    for (size_t i = 0; i < abandoned_runs.size();) {
        std::shared_ptr<camera_run> run = abandoned_runs[i];
        if (!run->gone.load()) {
            i++;
            continue;
        }
        context *cnt = run->cnt;
        if (cnt->running) {
            // Stopped by the cancellation before its own exit.
            tavrik_cleanup(cnt);
            cnt->running = 0;
            cnt->finish = 0;
        } else {
            // It took itself off the count, as abandon_thread had done.
            pthread_mutex_lock(&global_lock);
            threads_running = threads_running + 1;
            pthread_mutex_unlock(&global_lock);
        }
        tavrik_log(LOG_INFO, 0, "Thread %d, given up before, has ended", cnt->threadnr);
        // A context still in the list is supervised as any other again (and
        // released with the list); one that was replaced goes now.
        auto it = camera_runs.find(cnt);
        if (it != camera_runs.end() && it->second == run) camera_runs.erase(it);
        if (!in_list(cnt_list, cnt)) {
            track_close(&cnt->track);
            context_delete(cnt);
        }
        abandoned_runs.erase(abandoned_runs.begin() + static_cast<long>(i));
    }
}

} // namespace

context **cntlist_create(const config *const *records) {
    int n = 0;
    while (records[n])
        n++;
    auto **list = static_cast<context **>(mymalloc(sizeof(context *) * (n + 1)));
    for (int i = 0; i < n; i++) {
        list[i] = context_new();
        context_use_options(list[i], conf_snapshot(*records[i]));
    }
    list[n] = nullptr;
    return list;
}

void cntlist_free(context **list) {
    if (!list) return;
    for (int i = 0; list[i]; i++) {
        track_close(&list[i]->track);
        context_delete(list[i]);
    }
    free(list);
}

void become_daemon() {
    config_snapshot main_options = context_options(cnt_list[0]);
    pid_t pid = tavrik_fork();
    if (pid < 0) {
        // No daemon exists: say so and fail, rather than carrying on in the
        // foreground of whoever started us as if we had detached.
        tavrik_log(LOG_ERR, 1, "Could not fork into daemon mode, exiting");
        exit(1);
    }
    if (pid > 0) {
        tavrik_log(-1, 0, "Tavrik going to daemon mode");
        exit(0);
    }

    const char *pid_path = main_options->pid_file;
    bool pid_file = pid_path && *pid_path;
    if (pid_file) {
        FILE *fp = fopen(pid_path, "w+");
        if (!fp) {
            tavrik_log(LOG_ERR, 1, "Exit tavrik, cannot create process id file (pid file) %s",
                       pid_path);
            exit(0);
        }
        fprintf(fp, "%d\n", getpid());
        fclose(fp);
        tavrik_pid_written(pid_path);
    }

    if (chdir("/") != 0) tavrik_log(LOG_ERR, 1, "Could not change directory");

    setpgrp();
    int tty = open("/dev/tty", O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    setsid();

    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }

    if (pid_file)
        tavrik_log(LOG_INFO, 0, "Created process id file %s. Process ID is %d", pid_path, getpid());

    ignore_job_control_signals();
    tavrik_log(LOG_INFO, 0, "Tavrik running as daemon process");
}

void tavrik_startup(int daemonize, int argc, char **argv) {
    // The list is published only once conf_load is done with it: loading may
    // move it, and the signal handlers walk cnt_list.
    config **records = conf_load(conf_list_new(argc, argv));
    cnt_list = cntlist_create(records);
    conf_list_free(records);

    tavrik_log(LOG_INFO, 0, "Tavrik %s Started", TAVRIK_VERSION);
    initialize_chars();

    config_snapshot main_options = context_options(cnt_list[0]);
    if (daemonize == 1 && main_options->daemon && !main_options->setup_mode) become_daemon();

    vid_init();
}

void tavrik_shutdown() {
    tavrik_remove_pid();
    context **list = cnt_list;
    // The control server works on the list: it ends (and is joined) first.
    if (list && list[0]) list[0]->finish = 1;
    bool server_gone = tavrik_web_control_stop(kControlStopSeconds) == 0;
    // Contexts of given-up threads that have ended go with the list below.
    reap_abandoned();
    cnt_list = nullptr;
    if (!server_gone) {
        // Released, the list could be used after its release: it stays, and
        // so does everything it holds.
        tavrik_log(LOG_ERR, 0, "The context list stays allocated for the control server");
        for (int i = 0; list && list[i]; i++)
            if (!context_in_use(list[i])) camera_runs.erase(list[i]);
    } else if (list) {
        for (int i = 0; list[i]; i++) {
            if (context_in_use(list[i])) {
                // A given-up thread's context goes when the thread does.
                tavrik_log(LOG_ERR, 0, "Thread %d has not ended: its context stays allocated",
                           list[i]->threadnr);
                continue;
            }
            camera_runs.erase(list[i]);
            track_close(&list[i]->track);
            context_delete(list[i]);
        }
        free(list);
    }
    vid_cleanup();
}

int tavrik_given_up_threads() {
    int n = 0;
    for (const auto &run : abandoned_runs)
        if (!run->gone.load()) n++;
    return n;
}

void sig_handler(int signo) {
    context **list = cnt_list;
    switch (signo) {
    case SIGALRM:
        if (list)
            for (int i = 0; list[i]; i++)
                if (list[i]->alarm_snapshots) list[i]->snapshot = 1;
        break;
    case SIGUSR1:
        if (list)
            for (int i = 0; list[i]; i++)
                list[i]->makemovie = 1;
        break;
    case SIGHUP:
        restart = 1;
        [[fallthrough]];
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        // Ending wins over a reload under way: restart is looked at again
        // only once the threads have ended.
        if (signo != SIGHUP) restart = 0;
        if (list)
            for (int i = 0; list[i]; i++) {
                list[i]->makemovie = 1;
                list[i]->finish = 1;
                list[i]->restart = 0;
            }
        finish = 1;
        break;
    default:
        break;
    }
}

void sigchild_handler(int) {
    int saved_errno = errno;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

void setup_signals() {
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = sigchild_handler;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);

    sa.sa_handler = sig_handler;
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1})
        sigaction(s, &sa, nullptr);
}

int start_tavrik_thread(context *cnt, pthread_attr_t *thread_attr) {
    context *self[2] = {cnt, nullptr};
    int port = context_options(cnt)->webcam_port;
    if (port != 0) {
        int conflict = -1; // thread number, 0: the control port
        if (port == context_options(cnt_list[0])->control_port) {
            conflict = 0;
            tavrik_log(LOG_ERR, 0,
                       "Webcam port number %d for thread %d conflicts with the control port", port,
                       cnt->threadnr);
        } else {
            for (int i = 1; cnt_list[i] && conflict < 0; i++) {
                if (cnt_list[i] == cnt || context_options(cnt_list[i])->webcam_port != port)
                    continue;
                conflict = cnt_list[i]->threadnr;
                tavrik_log(LOG_ERR, 0,
                           "Webcam port number %d for thread %d conflicts with thread %d", port,
                           cnt->threadnr, conflict);
            }
        }
        if (conflict >= 0) {
            tavrik_log(LOG_ERR, 0, "Webcam feature for thread %d is disabled.", cnt->threadnr);
            context_set_option(self, 0, "webcam_port", "0", "start of the camera thread");
        }
    }
    // Pictures and movies without target_dir go to the working directory.
    if (!context_options(cnt)->filepath)
        context_set_option(self, 0, "target_dir", ".", "start of the camera thread");
    // The camera thread is not running: its copy is taken here, before the
    // thread (and, at start-up, the control server) can read it.
    context_take_options(cnt);

    pthread_mutex_lock(&global_lock);
    threads_running = threads_running + 1;
    pthread_mutex_unlock(&global_lock);

    cnt->restart = 1;
    cnt->watchdog = kWatchdogStart;

    auto run = std::make_shared<camera_run>();
    run->cnt = cnt;
    run->body = tavrik_thread_body;
    camera_runs[cnt] = run;
    auto *ref = new std::shared_ptr<camera_run>(run);
    // Signals are for the main thread, which alone changes the list their
    // handlers walk; the camera's threads (and their network threads) get
    // them blocked.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int rc = pthread_create(&cnt->thread_id, thread_attr, camera_thread_main, ref);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        // No thread will end to undo the count; the supervisor tries again.
        errno = rc;
        tavrik_log(LOG_ERR, 1, "Could not create thread for camera %d", cnt->threadnr);
        delete ref;
        run->gone.store(true);
        pthread_mutex_lock(&global_lock);
        threads_running = threads_running - 1;
        pthread_mutex_unlock(&global_lock);
    }
    return rc;
}

void tavrik_start_threads(pthread_attr_t *thread_attr) {
    context **list = cnt_list;
    if (list[1]) {
        for (int i = 1; list[i]; i++)
            list[i]->threadnr = i;
    } else {
        list[0]->threadnr = 1;
    }

    bool setup = context_options(list[0])->setup_mode;
    for (context **c = camera_list(list); *c; ++c) {
        context *cnt = *c;
        config_snapshot options = context_options(cnt);
        if (options->conf_filename && options->conf_filename[0])
            tavrik_log(LOG_INFO, 0, "Thread %d is from %s", cnt->threadnr, options->conf_filename);
        if (setup) {
            const char *url = options->netcam_url;
            if (url)
                tavrik_log(-1, 0, "Thread %d is device: %s input %d", cnt->threadnr, url, -1);
            else
                tavrik_log(-1, 0, "Thread %d is device: %s input %d", cnt->threadnr,
                           or_empty(options->video_device), options->input);
            tavrik_log(LOG_ERR, 0, "Webcam port %d", options->webcam_port);
        }
        start_tavrik_thread(cnt, thread_attr);
    }

    if (context_options(list[0])->control_port) tavrik_web_control_start(list);

    if (setup) tavrik_log(-1, 0, "Waiting for threads to finish, pid: %d", getpid());
}

void tavrik_supervise(pthread_attr_t *thread_attr) {
    stop_ticks = 0;
    for (;;) {
        sleep_us(tavrik_tick_us);
        reap_abandoned();

        context **list = cnt_list;
        context **cameras = camera_list(list);
        int tavrik_threads_running = 0;
        for (context **c = cameras; *c; ++c)
            if (!is_abandoned(*c) && ((*c)->running || (*c)->restart || thread_alive(*c)))
                tavrik_threads_running++;

        if (tavrik_threads_running == 0 && (finish || threads_running == 0)) break;
        if (finish) stop_ticks++;

        for (context **c = cameras; *c; ++c) {
            context *cnt = *c;
            int index = static_cast<int>(c - list);
            // A thread started just before a terminating signal could have
            // had its restart flag set again after the handler cleared it.
            if (finish) {
                cnt->makemovie = 1;
                cnt->finish = 1;
                cnt->restart = 0;
            }
            if (is_abandoned(cnt)) continue;
            // A cancelled thread that has not ended yet keeps its context;
            // one that does not end at all is given up.
            if (!settle_cancelled(cnt)) {
                if (++run_of(cnt)->cancel_ticks >= kAbandonTicks)
                    abandon_thread(list, index, thread_attr);
                continue;
            }

            // A stop or reload does not wait for a camera for ever.
            if (finish && stop_ticks == kStopTicks && thread_alive(cnt)) {
                tavrik_log(LOG_ERR, 0, "Thread %d did not end when asked to, cancelling it",
                           cnt->threadnr);
                cancel_thread(cnt);
                settle_cancelled(cnt);
                continue;
            }

            if (!cnt->running && cnt->restart && !thread_alive(cnt)) {
                tavrik_log(LOG_INFO, 0, "Tavrik thread %d restart", cnt->threadnr);
                start_tavrik_thread(cnt, thread_attr);
            }

            if (cnt->watchdog > kWatchdogOff) {
                cnt->watchdog = cnt->watchdog - 1;
                if (cnt->watchdog == 0) {
                    tavrik_log(LOG_ERR, 0,
                               "Thread %d - Watchdog timeout, trying to do a graceful restart",
                               cnt->threadnr);
                    cnt->finish = 1;
                }
                if (cnt->watchdog == kWatchdogKill) watchdog_kill(cnt);
            }
        }

        if (debug_level >= 7)
            tavrik_log(LOG_INFO, 0,
                       "DEBUG-2 threads_running %d tavrik_threads_running %d , finish %d",
                       threads_running.load(), tavrik_threads_running, finish.load());
    }

    if (debug_level >= 7)
        tavrik_log(LOG_INFO, 0, "DEBUG-1 threads_running %d tavrik_threads_running %d , finish %d",
                   threads_running.load(), 0, finish.load());
}

int tavrik_main(int argc, char **argv) {
    setup_signals();

    block_list_signals(true);
    tavrik_startup(1, argc, argv);
    block_list_signals(false);
    ffmpeg_init();

    if (context_options(cnt_list[0])->setup_mode)
        tavrik_log(-1, 0, "Tavrik running in setup mode.");

    pthread_attr_t thread_attr;
    pthread_attr_init(&thread_attr);
    pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
    tavrik_tls_init();

    // A SIGHUP that came during start-up is served before any thread runs.
    bool threads_started = false;
    if (!restart) {
        tavrik_start_threads(&thread_attr);
        threads_started = true;
    }
    for (;;) {
        if (threads_started) {
            tavrik_supervise(&thread_attr);
            finish = 0;
            if (context_options(cnt_list[0])->setup_mode)
                tavrik_log(LOG_DEBUG, 0, "Threads finished");
            // Lets the control server notice the main context's finish and end.
            if (restart) sleep_us(2 * tavrik_tick_us);
        }
        if (!restart) break;

        block_list_signals(true);
        // A terminating signal in the pause above ends the process instead.
        if (!restart) {
            block_list_signals(false);
            break;
        }
        tavrik_shutdown();
        restart = 0;
        finish = 0;
        tavrik_log(LOG_INFO, 0, "tavrik restarted");
        sleep_us(5 * tavrik_tick_us);
        tavrik_startup(0, argc, argv);
        block_list_signals(false);
        tavrik_start_threads(&thread_attr);
        threads_started = true;
    }

    // Ends the control server.
    cnt_list[0]->finish = 1;
    sleep_us(tavrik_tick_us);
    tavrik_log(LOG_INFO, 0, "Tavrik terminating");
    pthread_attr_destroy(&thread_attr);
    tavrik_shutdown();
    return 0;
}
