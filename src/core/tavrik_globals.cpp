#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/tavrik.hpp"

context **cnt_list = nullptr;
pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
volatile int threads_running = 0;
volatile unsigned short finish = 0;
volatile unsigned short restart = 0;

namespace {
// The pid file this process wrote; empty when it wrote none. Only that file
// is ever removed: a foreground run (setup mode, -n) must not delete the pid
// file of another running daemon, and a reload that changes
// process_id_file must not strand the file that was written.
char pid_written[PATH_MAX_TAVRIK];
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
