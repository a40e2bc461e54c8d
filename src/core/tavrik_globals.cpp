#include <cstdio>
#include <unistd.h>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/tavrik.hpp"

context **cnt_list = nullptr;
pthread_mutex_t global_lock = PTHREAD_MUTEX_INITIALIZER;
volatile int threads_running = 0;
volatile unsigned short finish = 0;
volatile unsigned short restart = 0;

void tavrik_remove_pid() {
    if (!cnt_list || !cnt_list[0]) return;
    const context *main_cnt = cnt_list[0];
    if (main_cnt->daemon && main_cnt->conf.pid_file && main_cnt->conf.pid_file[0] && !restart) {
        if (unlink(main_cnt->conf.pid_file) != 0)
            tavrik_log(LOG_INFO, 1, "Error removing pid file");
        else
            tavrik_log(LOG_INFO, 0, "Removed process id file (pid file).");
    }
}
