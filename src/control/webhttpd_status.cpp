// Machine-readable state of the daemon: /status.json for scripts and
// /metrics in the Prometheus text format. Both read the cameras' figures
// (camera_stats) and flags without taking anything the cameras hold.
#include "control/webhttpd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>
#include <vector>

#include "base/util.hpp"
#include "camera/context.hpp"

namespace {

// Taken while the program loads, before any thread starts: uptime counts
// from here, across reloads (SIGHUP).
const long long process_start_ns = camera_stats_now_ns();

// Formats into a 256-byte stack buffer and appends the result. vsnprintf returns the length the
// full text would have, so the min cuts anything longer than 255 bytes at 255. An empty result or
// a formatting error (negative n) appends nothing. The format attribute lets the compiler check
// each call's arguments against its format.
__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// Length of the valid UTF-8 sequence at p (at most 4 bytes), 0 when the bytes
// there are not one.
size_t utf8_sequence(const unsigned char *p) {
    // The lead byte fixes the length and keeps its payload bits. 0xc0 and 0xc1 are left out
    // because they could only start an overlong two-byte form, and 0xf4 is the highest lead byte
    // that can stay at or below U+10FFFF.
    unsigned char c = p[0];
    size_t n;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Each following byte must be 10xxxxxx. A NUL fails this test, so the loop stops at the
    // string's end without reading past it. Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9
    // and n = 2.
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    // Examples of rejected forms: E0 80 80 decodes to 0, below 0x800; ED A0 80 decodes to 0xD800,
    // a surrogate; F4 90 80 80 decodes to 0x110000.
    return n;
}

// A JSON string; NULL is null. Bytes that are not UTF-8 (a file name in
// another encoding) become U+FFFD, so the document always parses.
void json_string(std::string &out, const char *text) {
    if (!text) {
        out += "null";
        return;
    }
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        unsigned char c = *p;
        // Quote and backslash are the only printable ASCII bytes that need escaping.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            p++;
        } else if (c < 0x20 || c == 0x7f) {
            appendf(out, "\\u%04x", c);
            p++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            p++;
        } else if (size_t n = utf8_sequence(p)) {
            out.append(reinterpret_cast<const char *>(p), n);
            p += n;
        } else {
            out += "\\ufffd";
            p++;
        }
    }
    out += '"';
}

// The contexts that are cameras, with their thread numbers: entries 1 on, or
// the main context when it is the only one.
template <class F> void for_each_camera(context **cnt, F f) {
    // A null array or an empty one visits nothing. The array must end with a null entry.
    if (!cnt || !cnt[0]) return;
    // A lone main context is itself the camera and gets thread number 0. When there are several
    // contexts, entry 0 is skipped.
    if (!cnt[1]) {
        f(0, cnt[0]);
        return;
    }
    for (int i = 1; cnt[i]; i++)
        f(i, cnt[i]);
}

// Bytes free for the daemon below dir; where dir does not exist yet (it is
// made with the first file), the nearest folder above it that does. -1 when
// none can be read.
long long free_bytes(const char *dir) {
    // A null or empty dir is measured as the current directory.
    std::string path = dir && *dir ? dir : ".";
    // The climb is capped at 64 steps. A path that keeps failing, such as "." or "/" with ENOENT,
    // ends at -1 instead of looping.
    for (int depth = 0; depth < 64; depth++) {
        struct statvfs fs;
        // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
        if (statvfs(path.c_str(), &fs) == 0)
            return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
        // Only a missing path or a non-directory component leads to the parent. Any other error,
        // such as EACCES, gives up.
        if (errno != ENOENT && errno != ENOTDIR) return -1;
        // Trailing slashes are stripped first so that rfind finds the parent's separator. Example:
        // "/var/cam/new/" becomes "/var/cam/new" and then "/var/cam". "new" becomes "." and "/x"
        // becomes "/".
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            path = ".";
        else if (slash == 0)
            path = "/";
        else
            path.resize(slash);
    }
    return -1;
}

// Everything read for one camera, at one moment.
struct camera_reading {
    // The number for_each_camera passed: the context's index, or 0 for a lone main context.
    int thread;
    bool running, connected, paused, event_in_progress;
    const char *connection;
    double frame_age; // negative: no frame yet
    double frame_rate;
    unsigned long long frames, missed, pictures, movies, events;
    long long last_event_time;
    int event_nr, changed_pixels, stream_clients;
    long long free; // negative: unknown
    camera_pass_histogram passes;
};

// Each figure is loaded on its own with relaxed order. Each value is whole, but together they are
// not one consistent snapshot: a counter may already include an event that another field does not
// show yet. now_ns is passed in so that every camera's age and rate refer to the same instant.
camera_reading read_camera(int thread, const context *c, long long now_ns) {
    const camera_stats &s = c->stats;
    constexpr auto relaxed = std::memory_order_relaxed;
    camera_reading r = {};
    r.thread = thread;
    r.running = c->running != 0;
    r.connection = httpd_connection_state(c);
    // A camera that is not running is never reported as connected, whatever lost_connection holds.
    r.connected = r.running && !c->lost_connection;
    r.paused = c->pause != 0;
    r.frame_age = camera_stats_frame_age(s, now_ns);
    r.frame_rate = camera_stats_frame_rate(s, now_ns);
    r.frames = s.frames.load(relaxed);
    r.missed = s.missed.load(relaxed);
    r.pictures = s.files.pictures.load(relaxed);
    r.movies = s.files.movies.load(relaxed);
    r.events = s.events.load(relaxed);
    r.last_event_time = s.last_event_time.load(relaxed);
    r.event_nr = s.event_nr.load(relaxed);
    r.event_in_progress = s.event_in_progress.load(relaxed);
    r.changed_pixels = s.changed_pixels.load(relaxed);
    r.stream_clients = s.stream_clients.load(relaxed);
    // Calls statvfs for each camera on every request.
    r.free = free_bytes(context_options(c)->filepath);
    r.passes = camera_stats_passes(s);
    return r;
}

const char *json_bool(bool b) {
    return b ? "true" : "false";
}

} // namespace

// Reply header used before the status document.
const char ok_response_json[] = HTTPD_OK_HEADERS "Content-type: application/json\r\n\r\n";

// Content type of the Prometheus text exposition format, version 0.0.4.
const char ok_response_metrics[] =
    HTTPD_OK_HEADERS "Content-type: text/plain; version=0.0.4; charset=utf-8\r\n\r\n";

// lost_connection is only consulted while the camera runs.
const char *httpd_connection_state(const context *c) {
    if (!c->running) return "NOT RUNNING";
    return c->lost_connection ? "Lost connection" : "Connection OK";
}

// Without a network URL the device name is shown, or "" when that is null too. A URL without "://"
// is returned unchanged.
std::string httpd_masked_source(const char *netcam_url, const char *videodevice) {
    if (!netcam_url || !*netcam_url) return videodevice ? videodevice : "";
    std::string url = netcam_url;
    size_t sep = url.find("://");
    if (sep == std::string::npos) return url;
    size_t start = sep + 3;
    // The authority runs from after "://" to the first '/', '?' or '#', or to the end.
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    // The last "@" of the authority ends the user information (a password
    // may hold an "@" of its own).
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    // When there is no '@' in the authority, nothing is masked.
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "*****" + url.substr(at);
}

// One timestamp serves every camera, so their ages and the uptime agree. Each camera object starts
// on its own line, and every one after the first is preceded by a comma.
std::string httpd_status_json(context **cnt) {
    long long now = camera_stats_now_ns();
    std::string out;
    out.reserve(1024);
    out += "{\"version\":";
    json_string(out, TAVRIK_VERSION);
    appendf(out, ",\"uptime_seconds\":%.3f,\"cameras\":[",
            static_cast<double>(now - process_start_ns) / 1e9);
    bool first = true;
    for_each_camera(cnt, [&](int thread, context *c) {
        camera_reading r = read_camera(thread, c, now);
        config_snapshot options = context_options(c);
        out += first ? "\n" : ",\n";
        first = false;
        appendf(out, "{\"thread\":%d,\"config_file\":", r.thread);
        json_string(out, options->conf_filename);
        out += ",\"source\":";
        std::string source = httpd_masked_source(options->netcam_url, options->video_device);
        json_string(out, source.c_str());
        appendf(out, ",\"running\":%s,\"connection\":", json_bool(r.running));
        json_string(out, r.connection);
        appendf(out, ",\"connected\":%s,\"paused\":%s", json_bool(r.connected),
                json_bool(r.paused));
        // No frame yet is written as null, not as a negative age.
        if (r.frame_age < 0)
            out += ",\"last_frame_age_seconds\":null";
        else
            appendf(out, ",\"last_frame_age_seconds\":%.3f", r.frame_age);
        appendf(out, ",\"frames\":%llu,\"frames_missed\":%llu,\"frame_rate\":%.2f", r.frames,
                r.missed, r.frame_rate);
        appendf(out, ",\"pictures\":%llu,\"movies\":%llu,\"events\":%llu", r.pictures, r.movies,
                r.events);
        appendf(out, ",\"event_number\":%d,\"event_in_progress\":%s", r.event_nr,
                json_bool(r.event_in_progress));
        // A last event time of 0 or less means no event, and is written as null.
        if (r.last_event_time > 0)
            appendf(out, ",\"last_event_time\":%lld", r.last_event_time);
        else
            out += ",\"last_event_time\":null";
        appendf(out,
                ",\"changed_pixels\":%d,\"stream_clients\":%d,\"target_dir\":", r.changed_pixels,
                r.stream_clients);
        // A null path is shown as ".", the same directory free_bytes measures in that case.
        json_string(out, options->filepath ? options->filepath : ".");
        if (r.free < 0)
            out += ",\"target_dir_free_bytes\":null}";
        else
            appendf(out, ",\"target_dir_free_bytes\":%lld}", r.free);
    });
    out += "\n]}\n";
    return out;
}

// All cameras are read once up front. Each family then loops over that same list, so every
// family's samples follow its own HELP and TYPE lines and show the same moment.
std::string httpd_metrics(context **cnt) {
    long long now = camera_stats_now_ns();
    std::vector<camera_reading> cams;
    for_each_camera(cnt,
                    [&](int thread, context *c) { cams.push_back(read_camera(thread, c, now)); });

    std::string out;
    // Estimated capacity: 4096 for the general lines plus 2048 per camera, to avoid repeated
    // growth.
    out.reserve(4096 + cams.size() * 2048);
    auto family = [&](const char *name, const char *type, const char *help) {
        // The help text is passed as an argument, so a '%' in it, as in "(%v)" below, is written
        // literally.
        appendf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    };
    family("tavrik_build_info", "gauge", "The running version (always 1).");
    // The version is joined to the line as a literal when compiled.
    out += "tavrik_build_info{version=\"" TAVRIK_VERSION "\"} 1\n";
    family("tavrik_uptime_seconds", "gauge", "Seconds since the daemon started.");
    appendf(out, "tavrik_uptime_seconds %.3f\n", static_cast<double>(now - process_start_ns) / 1e9);

    // One family per figure, one sample per camera. Integers are written in
    // full (a double would round large counters).
    auto integers = [&](const char *name, const char *type, const char *help, auto value) {
        family(name, type, help);
        for (const camera_reading &r : cams)
            appendf(out, "%s{camera=\"%d\"} %lld\n", name, r.thread,
                    static_cast<long long>(value(r)));
    };
    integers("tavrik_camera_running", "gauge", "1 while the camera's thread runs.",
             [](const camera_reading &r) { return r.running; });
    integers("tavrik_camera_connected", "gauge",
             "1 while the camera runs and delivers frames (detection/connection).",
             [](const camera_reading &r) { return r.connected; });
    integers("tavrik_camera_paused", "gauge", "1 while detection is paused.",
             [](const camera_reading &r) { return r.paused; });

    // Gauges in a format of their own, or that a camera may have no sample
    // of: text writes the value and returns false to leave the camera out.
    auto gauge = [&](const char *name, const char *help, auto text) {
        family(name, "gauge", help);
        char value[64];
        for (const camera_reading &r : cams)
            if (text(r, value, sizeof(value)))
                appendf(out, "%s{camera=\"%d\"} %s\n", name, r.thread, value);
    };
    gauge("tavrik_camera_last_frame_age_seconds",
          "Seconds since the camera delivered its last frame (none before the first).",
          [](const camera_reading &r, char *v, size_t n) {
              // A camera with no frame yet has no sample, rather than a negative value.
              return r.frame_age >= 0 && snprintf(v, n, "%.3f", r.frame_age) > 0;
          });
    gauge("tavrik_camera_frame_rate_frames_per_second",
          "Frames delivered per second over the last ten seconds.",
          [](const camera_reading &r, char *v, size_t n) {
              return snprintf(v, n, "%.2f", r.frame_rate) > 0;
          });

    // Counters as unsigned: written with %llu below.
    auto counter = [&](const char *name, const char *help, auto value) {
        family(name, "counter", help);
        for (const camera_reading &r : cams)
            appendf(out, "%s{camera=\"%d\"} %llu\n", name, r.thread, value(r));
    };
    counter("tavrik_camera_frames_total", "Frames the camera delivered.",
            [](const camera_reading &r) { return r.frames; });
    counter("tavrik_camera_frames_missed_total", "Frames asked for that did not come.",
            [](const camera_reading &r) { return r.missed; });
    counter("tavrik_camera_pictures_total",
            "Pictures written: event pictures, dovidi pictures and snapshots.",
            [](const camera_reading &r) { return r.pictures; });
    counter("tavrik_camera_movies_total", "Movies started: event, dovidi and timelapse movies.",
            [](const camera_reading &r) { return r.movies; });
    counter("tavrik_camera_events_total", "Events started.",
            [](const camera_reading &r) { return r.events; });

    integers("tavrik_camera_event_number", "gauge", "The current event number (%v).",
             [](const camera_reading &r) { return r.event_nr; });
    integers("tavrik_camera_event_in_progress", "gauge", "1 while an event is in progress.",
             [](const camera_reading &r) { return r.event_in_progress; });
    gauge("tavrik_camera_last_event_start_timestamp_seconds",
          "When the last event started, in seconds since the epoch (none before the first).",
          [](const camera_reading &r, char *v, size_t n) {
              // Cameras whose last event time is 0 or less have no sample.
              return r.last_event_time > 0 && snprintf(v, n, "%lld", r.last_event_time) > 0;
          });
    integers("tavrik_camera_changed_pixels", "gauge", "Changed pixels of the last frame analysed.",
             [](const camera_reading &r) { return r.changed_pixels; });
    integers("tavrik_camera_stream_clients", "gauge", "Clients of the camera's live stream.",
             [](const camera_reading &r) { return r.stream_clients; });
    gauge("tavrik_camera_target_dir_free_bytes",
          "Bytes free where the camera writes its files (target_dir).",
          [](const camera_reading &r, char *v, size_t n) {
              // Cameras whose free space is unknown (negative) have no sample.
              return r.free >= 0 && snprintf(v, n, "%lld", r.free) > 0;
          });

    family("tavrik_camera_pass_duration_seconds", "histogram",
           "Time one pass of the camera loop takes, without waiting for the frame rate.");
    for (const camera_reading &r : cams) {
        const camera_pass_histogram &h = r.passes;
        // Bounds are stored in microseconds and written in seconds with %g, for example 2500
        // becomes 0.0025. The buckets take cumulative counts, so each is at least as large as the
        // one before.
        for (int i = 0; i < CAMERA_PASS_BOUNDS; i++)
            appendf(out,
                    "tavrik_camera_pass_duration_seconds_bucket{camera=\"%d\",le=\"%g\"} %llu\n",
                    r.thread, static_cast<double>(camera_pass_bounds_us[i]) / 1e6, h.cumulative[i]);
        // The +Inf bucket holds every pass, so it equals the count written below.
        appendf(out, "tavrik_camera_pass_duration_seconds_bucket{camera=\"%d\",le=\"+Inf\"} %llu\n",
                r.thread, h.count);
        appendf(out, "tavrik_camera_pass_duration_seconds_sum{camera=\"%d\"} %.6f\n", r.thread,
                h.sum_seconds);
        appendf(out, "tavrik_camera_pass_duration_seconds_count{camera=\"%d\"} %llu\n", r.thread,
                h.count);
    }
    return out;
}
