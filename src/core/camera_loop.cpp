// The camera thread: start, the per-frame loop with its pacing and watchdog
// reset, and the release of the camera's resources.

#include "core/camera_loop.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/context.hpp"
#include "core/image_ring.hpp"
#include "core/log.hpp"
#include "core/tavrik.hpp"
#include "output/event.hpp"

namespace {

// Splits the microseconds into seconds and nanoseconds (1500000 gives 1 s and 500000000 ns). When
// a signal interrupts the sleep, nanosleep writes the time still left back into ts, so the loop
// sleeps only the remainder.
void sleep_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Nulling the pointer after free means a second release of the same field frees a null pointer,
// which free ignores.
template <typename T> void release(T *&p) {
    free(p);
    p = nullptr;
}

} // namespace

void *tavrik_loop(void *arg) {
    auto *cnt = static_cast<context *>(arg);
    tavrik_set_threadnr(cnt->threadnr);
    cnt->running = 1;
    cnt->makemovie = 0;
    tavrik_log(LOG_DEBUG, 0, "Thread %d started", cnt->threadnr);

    // A makemovie request seen here keeps the thread looping one more pass even after finish is
    // set, because each pass clears makemovie.
    while (!cnt->finish || cnt->makemovie) {
        // Every completed pass rewinds the watchdog to 30, so a thread stuck inside a pass stops
        // doing so.
        cnt->watchdog = 30;
        cnt->makemovie = 0;
        // A frame_limit of 0 or 1 becomes 2, which also avoids dividing by zero. A limit of 2
        // sleeps 500000 us per pass and a limit of 10 sleeps 100000 us.
        int rate = cnt->conf.frame_limit < 2 ? 2 : cnt->conf.frame_limit;
        sleep_us(1000000L / rate);
    }

    tavrik_log(-1, 0, "Thread exiting");
    tavrik_cleanup(cnt);

    // Other threads also change threads_running, so the decrement is made under global_lock.
    pthread_mutex_lock(&global_lock);
    threads_running = threads_running - 1;
    pthread_mutex_unlock(&global_lock);

    if (!cnt->restart) cnt->watchdog = -127;
    cnt->running = 0;
    // Clearing finish lets a thread started again on this context pass the loop test instead of
    // exiting at once.
    cnt->finish = 0;
    return nullptr;
}

void tavrik_cleanup(context *cnt) {
    // EV_STOP is raised first, while the buffers and currenttime_tm it is given still exist.
    // currenttime_tm is freed further down.
    event(cnt, EV_STOP, nullptr, nullptr, nullptr, cnt->currenttime_tm);

    images *imgs = &cnt->imgs;
    release(imgs->out);
    release(imgs->ref);
    release(imgs->ref_dyn);
    release(imgs->image_virgin);
    release(imgs->labels);
    release(imgs->labelsize);
    release(imgs->smartmask);
    release(imgs->smartmask_final);
    release(imgs->smartmask_buffer);
    release(imgs->common_buffer);
    release(imgs->preview_image.image);
    release(imgs->mask);
    image_ring_destroy(cnt);

    // Each descriptor is closed only when open and then set to -1, so a second cleanup closes
    // nothing twice.
    if (cnt->pipe >= 0) close(cnt->pipe);
    cnt->pipe = -1;
    if (cnt->mpipe >= 0) close(cnt->mpipe);
    cnt->mpipe = -1;
    release(cnt->currenttime_tm);
    release(cnt->eventtime_tm);
}
