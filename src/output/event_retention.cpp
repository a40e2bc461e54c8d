// Wiring of the retention of recordings into a camera's outputs.

#include "output/event_retention.hpp"

#include <cstdio>
#include <pthread.h>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "output/retention.hpp"
#include "output/sql.hpp"

namespace {

// The bookkeeping holds its lock across writes to the index. A camera thread
// cancelled by the watchdog in the middle would leave it held, and the
// worker and the clean-up after the thread would wait for it for ever.
class no_cancel {
  public:
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
    ~no_cancel() { pthread_setcancelstate(state_, nullptr); }
    no_cancel(const no_cancel &) = delete;
    no_cancel &operator=(const no_cancel &) = delete;

  private:
    int state_ = 0;
};

const char *target_dir(const config &conf) {
    const char *dir = conf.filepath;
    // Unset target_dir: the daemon's working directory, as the writers use.
    return dir ? dir : ".";
}

} // namespace

bool retention_limits_of(const config &conf, retention_limits *limits) {
    *limits = retention_limits{};
    // The rows check the texts when they are set; a text that does not read
    // (a record filled by hand) is no limit rather than a guess.
    if (retention_parse_size(conf.retention_max_size, &limits->max_size) < 0) limits->max_size = {};
    if (retention_parse_size(conf.retention_min_free, &limits->min_free) < 0) limits->min_free = {};
    limits->max_age_days = conf.retention_max_age > 0 ? conf.retention_max_age : 0;
    limits->report_removed = conf.retention_sql_query && conf.mysql_db;
    return limits->max_size.bytes || limits->max_size.percent || limits->min_free.bytes ||
           limits->min_free.percent || limits->max_age_days;
}

int event_retention_file(output_state *out, const event_values &cam, int type,
                         const event_file &file) {
    if (!out->keep || !file.filename) return EVENT_OK;
    no_cancel hold;
    if (type & EV_FILE_NEW)
        retention_file_new(out->keep, file.filename, file.filetype, cam.event_nr, time(nullptr));
    if (type & EV_FILE_CLOSED) retention_file_closed(out->keep, file.filename, time(nullptr));
    return EVENT_OK;
}

int event_retention_event(output_state *out, const event_values &cam, int type) {
    if (!out->keep) return EVENT_OK;
    no_cancel hold;
    if (type & EV_EVENT_START) retention_event_start(out->keep, cam.event_nr);
    if (type & EV_EVENT_END) retention_event_end(out->keep);
    return EVENT_OK;
}

void output_retention_tick(output_state *out, const config &conf, const event_values &cam,
                           time_t now) {
    retention_limits limits;
    const bool wanted = retention_limits_of(conf, &limits);
    no_cancel hold;
    const char *dir = target_dir(conf);
    if (!wanted || (out->keep && strcmp(out->keep_dir, dir) != 0)) output_retention_close(out);
    if (!wanted) return;
    if (!out->keep) {
        // Refused for this directory already (logged): not again every second.
        if (strcmp(out->keep_dir, dir) == 0 || strlen(dir) >= sizeof(out->keep_dir)) return;
        const int threadnr = tavrik_get_threadnr();
        const std::string key = std::to_string(threadnr < 0 ? 0 : threadnr);
        out->keep = retention_open(dir, key.c_str(), threadnr);
        snprintf(out->keep_dir, sizeof(out->keep_dir), "%s", dir);
        if (!out->keep) return;
    }

    std::vector<std::string> removed;
    retention_tick(out->keep, &limits, now, limits.report_removed ? &removed : nullptr);
    if (removed.empty()) return;
    struct tm now_tm;
    localtime_r(&now, &now_tm);
    for (const std::string &name : removed) {
        conversion_values values = event_conversion_values(cam, name.c_str(), 0);
        sql_log_removed(&out->sql, conf, values, &now_tm);
    }
}

void output_retention_close(output_state *out) {
    no_cancel hold;
    if (out->keep) retention_close(out->keep);
    out->keep = nullptr;
    out->keep_dir[0] = '\0';
}
