// Failed writes logged once a minute per kind of write, with the count of
// those held back, and once when writing works again.

#include "output/write_failures.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"

namespace {

// Returns the slot whose name matches kind in its first 23 characters, so longer kinds that agree
// that far share one; otherwise, with create, the first empty slot, named after kind.
write_failures::kind_state *kind_slot(write_failures *wf, const char *kind, bool create) {
    write_failures::kind_state *free_slot = nullptr;
    for (auto &k : wf->kinds) {
        if (k.kind[0] && strncmp(k.kind, kind, sizeof(k.kind) - 1) == 0) return &k;
        if (!k.kind[0] && !free_slot) free_slot = &k;
    }
    if (!create) return nullptr;
    // More kinds than slots share the last one rather than going unlogged.
    if (!free_slot) return &wf->kinds[write_failures::KINDS - 1];
    snprintf(free_slot->kind, sizeof(free_slot->kind), "%s", kind);
    return free_slot;
}

// Local wall-clock time as HH:MM:SS, or the plain seconds count when it cannot be converted or
// does not fit in size.
const char *clock_text(time_t t, char *buf, size_t size) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(buf, size, "%H:%M:%S", &tm) == 0)
        snprintf(buf, size, "%lld", static_cast<long long>(t));
    return buf;
}

} // namespace

void write_failures_init(write_failures *wf) {
    memset(wf, 0, sizeof(*wf));
}

int write_failure(write_failures *wf, const char *kind, int err, time_t now, const char *fmt, ...) {
    write_failures::kind_state *k = kind_slot(wf, kind ? kind : "", true);
    if (k->failures == 0) k->first_failure = now;
    k->failures++;
    // Held back only within INTERVAL of the last line: logged at 100, a failure at 130 is counted,
    // one at 160 is logged with its count; a clock that went back logs at once.
    if (k->last_logged && now >= k->last_logged &&
        now - k->last_logged < write_failures::INTERVAL) {
        k->held++;
        return 0;
    }
    char msg[900];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (k->held) {
        char since[32];
        clock_text(k->last_logged, since, sizeof(since));
        // Set right before logging, as the formatting above may have changed errno.
        errno = err;
        tavrik_log(LOG_ERR, 1, "%s (%lu further failures since %s)", msg, k->held, since);
    } else {
        errno = err;
        tavrik_log(LOG_ERR, 1, "%s", msg);
    }
    k->last_logged = now;
    k->held = 0;
    return 1;
}

void write_success(write_failures *wf, const char *kind, time_t) {
    write_failures::kind_state *k = kind_slot(wf, kind ? kind : "", false);
    if (!k || k->failures == 0) return;
    char since[32];
    tavrik_log(LOG_INFO, 0, "Writing %s files works again, after %lu failed writes since %s",
               k->kind, k->failures, clock_text(k->first_failure, since, sizeof(since)));
    // The whole run is forgotten, so the next failure of this kind is logged at once.
    k->failures = 0;
    k->held = 0;
    k->last_logged = 0;
    k->first_failure = 0;
}
