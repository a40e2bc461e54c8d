#include "base/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/log.hpp"

pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> threads_running{0};
std::atomic<unsigned short> finish{0};
std::atomic<unsigned short> restart{0};

// Signal handlers store these flags: they must not take a lock.
static_assert(std::atomic<unsigned short>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

namespace {
// The pid file this process wrote; empty when it wrote none. Only that file
// is ever removed: a foreground run (setup mode, -n) must not delete the pid
// file of another running daemon, and a reload that changes
// process_id_file must not strand the file that was written.
char pid_written[4096];

struct cancel_hook {
    void (*fn)(void *);
    void *arg;
};
thread_local cancel_hook cancel_hooks[TAVRIK_CANCEL_HOOKS];
thread_local int cancel_hook_count = 0;
} // namespace

void tavrik_pid_written(const char *path) {
    if (!path || !*path) {
        pid_written[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        snprintf(pid_written, sizeof(pid_written), "%s", path);
        return;
    }
    char *cwd = get_current_dir_name();
    int n = snprintf(pid_written, sizeof(pid_written), "%s/%s", cwd ? cwd : ".", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(pid_written))
        snprintf(pid_written, sizeof(pid_written), "%s", path);
    free(cwd);
}

void tavrik_remove_pid() {
    if (!pid_written[0] || restart) return;
    if (unlink(pid_written) != 0) {
        tavrik_log(LOG_INFO, 1, "Error removing pid file");
    } else {
        tavrik_log(LOG_INFO, 0, "Removed process id file (pid file).");
        pid_written[0] = '\0';
    }
}

int tavrik_cancel_push(void (*fn)(void *), void *arg) {
    if (cancel_hook_count >= TAVRIK_CANCEL_HOOKS) {
        tavrik_log(LOG_ERR, 0, "Too many cancellation hooks in one thread");
        return -1;
    }
    cancel_hooks[cancel_hook_count++] = {fn, arg};
    return 0;
}

void tavrik_cancel_pop(int execute) {
    if (cancel_hook_count <= 0) return;
    cancel_hook h = cancel_hooks[--cancel_hook_count];
    if (execute) h.fn(h.arg);
}

void tavrik_cancel_run_all() {
    while (cancel_hook_count > 0) {
        cancel_hook h = cancel_hooks[--cancel_hook_count];
        h.fn(h.arg);
    }
}
