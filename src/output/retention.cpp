// Retention of recordings: the per-camera index of what the camera wrote,
// the limits, the worker that removes the oldest recordings, and the
// rate-limited logger of failed writes.

#include "output/retention.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "base/log.hpp"
#include "output/write_failures.hpp"

namespace {

constexpr const char *kIndexPrefix = ".tavrik-recordings-";
constexpr size_t kNameMax = 4095;
// An index larger than this is not ours or is damaged beyond use.
constexpr off_t kIndexMaxBytes = off_t{1} << 30;
// Removed names kept for the caller's SQL clean-up, at most.
constexpr size_t kRemovedMax = 100000;
constexpr int kFiletypeAll = 1 | 2 | 4 | 8 | 16 | 32;
constexpr int kFiletypeStandAlone = 2 | 32; // snapshot, timelapse movie
constexpr int kFiletypeMovies = 8 | 16 | 32;
// Run number of the entries of this start, until the index tells the real one.
constexpr uint32_t kLiveRun = UINT32_MAX;

bool is_single_filetype(uint64_t t) {
    return t != 0 && (t & (t - 1)) == 0 && (t & kFiletypeAll) == t;
}

// "1 event", "2 events": a count with its noun, for the log.
std::string counted(unsigned long long n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Walks a safe relative name from dirfd without following a symbolic link
// anywhere. On success *parents holds the opened directories leading to the
// file (the caller closes them) and *leaf its last component. Returns 0 or
// an errno value.
int open_parents(int dirfd, const std::string &name, std::vector<int> *parents,
                 std::vector<std::string> *dirs, std::string *leaf) {
    std::vector<std::string> parts = retention_name_parts(name);
    if (parts.empty()) return EINVAL;
    int cur = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        if (parts[i] == "..") return EPERM;
        int fd = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOTDIR ? ELOOP : errno;
        parents->push_back(fd);
        dirs->push_back(parts[i]);
        cur = fd;
    }
    if (parts.back() == "..") return EPERM;
    *leaf = parts.back();
    return 0;
}

// A recording's name opened down to its last component, the directories
// leading to it held open (and closed with the record) so that nothing done
// in parent() follows a link. err: 0 or the errno value of open_parents.
struct recording_path {
    int dirfd;
    std::vector<int> parents;
    std::vector<std::string> dirs;
    std::string leaf;
    int err;

    recording_path(int dirfd, const std::string &name) : dirfd(dirfd) {
        err = open_parents(dirfd, name, &parents, &dirs, &leaf);
    }
    ~recording_path() {
        for (int fd : parents)
            close(fd);
    }
    recording_path(const recording_path &) = delete;
    recording_path &operator=(const recording_path &) = delete;

    int parent() const { return parents.empty() ? dirfd : parents.back(); }
    // 0 with *st for a regular file; else an errno value (ELOOP: not a
    // regular file).
    int stat_leaf(struct stat *st) const {
        if (fstatat(parent(), leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        return S_ISREG(st->st_mode) ? 0 : ELOOP;
    }
};

// Size of a regular file named relative to dirfd, without following links.
// Returns 0, ENOENT when it is gone, or another errno value (ELOOP: not a
// regular file or reached through a link).
int stat_recording(int dirfd, const std::string &name, uint64_t *size, time_t *mtime) {
    recording_path path(dirfd, name);
    if (path.err) return path.err;
    struct stat st;
    int err = path.stat_leaf(&st);
    if (err == 0) {
        *size = static_cast<uint64_t>(st.st_size);
        if (mtime) *mtime = st.st_mtime;
    }
    return err;
}

// Removes one recording. Directories that it leaves empty go too (names
// with a date folder would otherwise leave one empty folder a day behind),
// never target_dir itself. Returns 0 (freed: its size), ENOENT when it was
// already gone, or another errno value.
int remove_recording(int dirfd, const std::string &name, uint64_t *freed) {
    *freed = 0;
    recording_path path(dirfd, name);
    if (path.err) return path.err;
    struct stat st;
    // Not a regular file: replaced by something we did not write, left alone.
    int err = path.stat_leaf(&st);
    if (err == 0) {
        if (unlinkat(path.parent(), path.leaf.c_str(), 0) != 0)
            err = errno;
        else
            *freed = static_cast<uint64_t>(st.st_size);
    }
    if (err == 0 || err == ENOENT) {
        for (size_t i = path.parents.size(); i-- > 0;) {
            int up = i == 0 ? dirfd : path.parents[i - 1];
            if (unlinkat(up, path.dirs[i].c_str(), AT_REMOVEDIR) != 0) break;
        }
    }
    return err;
}

bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// The per-camera bookkeeping

namespace {

struct rec_item;

struct rec_file {
    uint64_t item; // key of its item
    uint64_t size;
    int64_t time;
    int64_t closed;
    int filetype;
    bool open; // a movie still being written
};

using file_map = std::unordered_map<std::string, rec_file>;
using file_node = file_map::value_type;

// An event's files, or one stand-alone file (snapshot, timelapse movie).
struct rec_item {
    uint32_t run;
    int event_nr; // -1: stand-alone
    int64_t first_time;
    int64_t last_time; // newest announce or close time of its files
    std::vector<file_node *> files;
};

} // namespace

struct retention {
    // Fixed at open.
    std::string target_dir;
    std::string index_name;
    int threadnr = 0;

    // Worker bookkeeping, guarded by the worker's mutex.
    bool queued = false;
    bool busy = false;
    bool want_load = false;
    bool want_clean = false;
    bool want_compact = false;
    std::atomic<bool> closing{false}; // read by the worker without its mutex

    // Everything below is guarded by m.
    std::mutex m;
    int dirfd = -1;
    int index_fd = -1;
    bool loaded = false;
    bool usable = true;
    bool compacting = false;
    bool needs_rewrite = false; // an index write failed: rewrite it when possible
    time_t last_rewrite_try = 0;
    uint32_t run = 0;
    size_t index_lines = 0; // lines in the index file
    std::string held;       // lines waiting for the index file

    file_map files;
    std::map<uint64_t, rec_item> items; // oldest first
    std::map<std::pair<uint32_t, int>, uint64_t> event_items;
    std::set<std::string> open_files;
    uint64_t next_live_key = uint64_t{1} << 40;
    uint64_t total_bytes = 0;

    bool in_event = false;
    int current_event = 0;

    retention_limits limits{};
    int64_t now = 0;
    std::vector<std::string> removed; // full names, for the caller
    time_t last_stuck_log = 0;
    // lastsnap and its target when the worker last looked.
    std::set<std::string> protected_names{"lastsnap.jpg", "lastsnap.ppm"};
    write_failures failures{};
};

namespace {

// The worker thread shared by every camera of the process.
struct worker_state {
    std::mutex m;
    std::condition_variable cv;
    std::deque<retention *> queue;
    std::thread thread;
    int users = 0;
    bool stop = false;
};

worker_state &worker() {
    static worker_state w;
    return w;
}

// Serialises starting and stopping the worker thread.
std::mutex &worker_life() {
    static std::mutex m;
    return m;
}

void worker_main();

// Queues jobs for r; the caller holds the worker's mutex.
void worker_request_locked(retention *r, bool load, bool clean, bool compact) {
    worker_state &w = worker();
    r->want_load |= load;
    r->want_clean |= clean;
    r->want_compact |= compact;
    if (!r->queued && !r->busy && !r->closing) {
        r->queued = true;
        w.queue.push_back(r);
        w.cv.notify_all();
    }
}

void worker_request(retention *r, bool load, bool clean, bool compact) {
    std::lock_guard<std::mutex> lock(worker().m);
    worker_request_locked(r, load, clean, compact);
}

std::string full_name(const retention *r, const std::string &name) {
    return r->target_dir + "/" + name;
}

void index_line_add(const retention *r, std::string *out, const std::string &name,
                    const rec_file &f) {
    char head[128];
    const rec_item &item = r->items.at(f.item);
    const uint32_t run = item.run == kLiveRun ? r->run : item.run;
    const int event = item.event_nr < 0 ? 0 : item.event_nr;
    snprintf(head, sizeof(head), "A %u %d %d %lld %llu ", run, event, f.filetype,
             static_cast<long long>(f.time), static_cast<unsigned long long>(f.size));
    out->append(head);
    retention_name_encode(name, out);
    out->push_back('\n');
    if (f.closed) {
        snprintf(head, sizeof(head), "C %lld %llu ", static_cast<long long>(f.closed),
                 static_cast<unsigned long long>(f.size));
        out->append(head);
        retention_name_encode(name, out);
        out->push_back('\n');
    }
}

// Appends lines to the index, or keeps them until the index can take them.
// Holds r->m.
void index_append(retention *r, const std::string &lines) {
    if (r->index_fd < 0 || r->compacting || !r->held.empty()) {
        if (r->usable) r->held += lines;
        return;
    }
    const off_t before = lseek(r->index_fd, 0, SEEK_END);
    if (!write_all(r->index_fd, lines)) {
        const int err = errno;
        write_failure(&r->failures, "index", err, time(nullptr),
                      "Can't write recordings index %s/%s", r->target_dir.c_str(),
                      r->index_name.c_str());
        // Never leave half a line for the next one to run into.
        if (before >= 0 && ftruncate(r->index_fd, before) != 0) r->needs_rewrite = true;
        r->needs_rewrite = true;
        return;
    }
    write_success(&r->failures, "index", time(nullptr));
    r->index_lines += static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

void drop_file(retention *r, file_map::iterator it) {
    rec_file &f = it->second;
    auto item = r->items.find(f.item);
    if (item != r->items.end()) {
        auto &v = item->second.files;
        v.erase(std::remove(v.begin(), v.end(), &*it), v.end());
        if (v.empty()) {
            if (item->second.event_nr >= 0)
                r->event_items.erase({item->second.run, item->second.event_nr});
            r->items.erase(item);
        }
    }
    r->total_bytes -= std::min(r->total_bytes, f.size);
    r->open_files.erase(it->first);
    r->files.erase(it);
}

// Adds a file to the item of its event (or a new stand-alone item), after
// dropping an earlier file of the same name. Holds r->m.
file_node *add_file(retention *r, const std::string &name, uint32_t run, int event_nr, int filetype,
                    int64_t time, uint64_t size, uint64_t new_item_key) {
    auto old = r->files.find(name);
    if (old != r->files.end()) drop_file(r, old);

    uint64_t key;
    const bool stand_alone = (filetype & kFiletypeStandAlone) || event_nr < 0;
    auto ev = stand_alone ? r->event_items.end() : r->event_items.find({run, event_nr});
    if (ev != r->event_items.end()) {
        key = ev->second;
    } else {
        key = new_item_key;
        rec_item &item = r->items[key];
        item.run = run;
        item.event_nr = stand_alone ? -1 : event_nr;
        item.first_time = time;
        item.last_time = time;
        if (!stand_alone) r->event_items[{run, event_nr}] = key;
    }
    rec_item &item = r->items[key];
    auto [it, inserted] = r->files.emplace(name, rec_file{key, size, time, 0, filetype, false});
    (void)inserted;
    item.files.push_back(&*it);
    item.first_time = std::min<int64_t>(item.first_time, time);
    item.last_time = std::max<int64_t>(item.last_time, time);
    r->total_bytes += size;
    return &*it;
}

std::string index_path(const retention *r) {
    return r->target_dir + "/" + r->index_name;
}

// Rewrites the index from what is in memory: a new file beside it, then
// renamed over it, so a crash leaves the old or the new one whole.
void do_compact(retention *r) {
    std::string content;
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (!r->usable || r->dirfd < 0) {
            r->compacting = false;
            return;
        }
        r->last_rewrite_try = time(nullptr);
        content = retention_index_header();
        for (auto &[key, item] : r->items)
            for (file_node *node : item.files)
                index_line_add(r, &content, node->first, node->second);
        r->compacting = true;
    }
    const std::string tmp_name = r->index_name + ".new";
    int dirfd;
    {
        std::lock_guard<std::mutex> lock(r->m);
        dirfd = r->dirfd;
    }
    unlinkat(dirfd, tmp_name.c_str(), 0);
    int fd =
        openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && write_all(fd, content) &&
              fsync(fd) == 0 &&
              renameat(dirfd, tmp_name.c_str(), dirfd, r->index_name.c_str()) == 0;
    const int err = errno;

    std::lock_guard<std::mutex> lock(r->m);
    r->compacting = false;
    if (!ok) {
        if (fd >= 0) {
            close(fd);
            unlinkat(dirfd, tmp_name.c_str(), 0);
        }
        write_failure(&r->failures, "index", err, time(nullptr), "Can't write recordings index %s",
                      index_path(r).c_str());
        r->needs_rewrite = true;
        // What arrived meanwhile is in memory and goes with the next rewrite.
        r->held.clear();
        return;
    }
    write_success(&r->failures, "index", time(nullptr));
    close_fd(r->index_fd);
    r->index_fd = fd;
    r->index_lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    r->needs_rewrite = false;
    std::string held;
    held.swap(r->held);
    if (!held.empty()) index_append(r, held);
}

void disable(retention *r) {
    r->usable = false;
    r->held.clear();
    r->held.shrink_to_fit();
}

// Opens target_dir and the index, reads it, drops entries whose files are
// gone, merges the files announced meanwhile and rewrites the index.
void do_load(retention *r) {
    std::unique_lock<std::mutex> lock(r->m);
    if (!r->usable || r->index_fd >= 0) return;
    if (r->dirfd < 0) {
        r->dirfd = open(r->target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (r->dirfd < 0) {
            // Nothing was written yet: the daemon makes target_dir with the
            // first file, and the next announced file asks again.
            if (errno != ENOENT)
                tavrik_log(LOG_ERR, 1,
                           "Can't open target directory %s for the retention of "
                           "recordings",
                           r->target_dir.c_str());
            r->loaded = true;
            return;
        }
    }
    const int dirfd = r->dirfd;
    lock.unlock();

    const std::string path = r->target_dir + "/" + r->index_name;
    int fd = openat(dirfd, r->index_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tavrik_log(LOG_ERR, 1, "Can't open recordings index %s; no retention for this camera",
                   path.c_str());
        if (fd >= 0) close(fd);
        lock.lock();
        disable(r);
        r->loaded = true;
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        tavrik_log(LOG_ERR, 0,
                   "Recordings index %s is in use by another camera; no retention for this camera",
                   path.c_str());
        close(fd);
        lock.lock();
        disable(r);
        r->loaded = true;
        return;
    }
    std::string data;
    if (st.st_size > kIndexMaxBytes) {
        tavrik_log(LOG_ERR, 0,
                   "Recordings index %s is too large (%lld bytes); no retention for "
                   "this camera",
                   path.c_str(), static_cast<long long>(st.st_size));
        close(fd);
        lock.lock();
        disable(r);
        r->loaded = true;
        return;
    }
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);

    retention_index_content content;
    if (retention_index_parse(data.data(), data.size(), &content) < 0) {
        tavrik_log(LOG_ERR, 0,
                   "Recordings index %s has format version %d, which this version "
                   "does not read; no retention for this camera",
                   path.c_str(), content.version);
        close(fd);
        lock.lock();
        disable(r);
        r->loaded = true;
        return;
    }
    if (content.torn_tail) {
        // Should the rewrite below fail, new lines must not run into the
        // half-written one.
        const size_t keep = data.rfind('\n') == std::string::npos ? 0 : data.rfind('\n') + 1;
        if (ftruncate(fd, static_cast<off_t>(keep)) != 0)
            tavrik_log(LOG_ERR, 1, "Can't cut the half-written last line of %s", path.c_str());
    }
    if (content.bad_lines)
        tavrik_log(LOG_WARNING, 0, "Recordings index %s: skipped %s", path.c_str(),
                   counted(content.bad_lines, "unreadable line", "unreadable lines").c_str());

    // Files removed by hand (or never finished) are dropped; sizes are taken
    // from the files themselves.
    size_t gone = 0;
    for (auto &e : content.entries) {
        uint64_t size = 0;
        time_t mtime = 0;
        if (stat_recording(dirfd, e.name, &size, &mtime) != 0) {
            e.name.clear();
            gone++;
            continue;
        }
        e.size = size;
        if (!e.closed && (e.filetype & kFiletypeMovies)) e.closed = mtime;
    }
    data.clear();

    lock.lock();
    r->run = content.max_run + 1;
    if (r->run == kLiveRun) r->run = 1; // a wrapped counter only blurs old events
    r->index_fd = fd;
    uint64_t key = 0;
    for (auto &e : content.entries) {
        if (e.name.empty() || r->files.count(e.name)) continue; // announced again since
        file_node *node = add_file(r, e.name, e.run, e.event_nr, e.filetype, e.time, e.size, key++);
        node->second.closed = e.closed;
        rec_item &item = r->items[node->second.item];
        item.last_time = std::max<int64_t>(item.last_time, e.closed);
    }
    r->loaded = true;
    if (gone)
        tavrik_log(LOG_INFO, 0, "Recordings index %s: %s no longer there", path.c_str(),
                   counted(gone, "file", "files").c_str());
    r->held.clear(); // all of it is in memory and goes into the rewrite
    // Nothing more goes to the old file, whose last line may be torn.
    r->compacting = true;
    lock.unlock();
    do_compact(r);
}

bool item_removable(const retention *r, uint64_t key, const rec_item &item,
                    const std::set<std::string> &protected_names, const std::set<uint64_t> *skip) {
    if (r->in_event && item.run == kLiveRun && item.event_nr == r->current_event) return false;
    if (skip && skip->count(key)) return false;
    for (const file_node *node : item.files) {
        if (node->second.open) return false;
        if (protected_names.count(node->first)) return false;
    }
    return true;
}

enum : unsigned { REASON_SIZE = 1, REASON_FREE = 2, REASON_AGE = 4 };

struct fs_space {
    uint64_t size = 0;
    uint64_t avail = 0;
    bool ok = false;
};

fs_space space_of(int dirfd) {
    fs_space s;
    struct statvfs vfs;
    if (dirfd >= 0 && fstatvfs(dirfd, &vfs) == 0) {
        s.size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        s.avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        s.ok = true;
    }
    return s;
}

struct limit_check {
    unsigned reasons = 0; // the limits passed
    bool has_victim = false;
    uint64_t victim = 0; // the item to remove next
};

// Which limits are passed now, and which item goes first: the oldest one
// that may be removed, or for the age limit alone the oldest one that is too
// old. Holds r->m. Items are in announcement order, so the walk stops at the
// first item that is young enough; only the few protected items (the event
// in progress, open movies, lastsnap) are ever passed over.
limit_check limits_passed(const retention *r, const fs_space &space,
                          const std::set<std::string> &protected_names,
                          const std::set<uint64_t> *skip) {
    limit_check c;
    const retention_limits &l = r->limits;
    const bool need_fs = l.min_free.bytes || l.min_free.percent || l.max_size.percent;
    if (need_fs && !space.ok) return c;
    const uint64_t max_size = retention_size_bytes(l.max_size, space.size);
    if (max_size && r->total_bytes > max_size) c.reasons |= REASON_SIZE;
    const uint64_t min_free = retention_size_bytes(l.min_free, space.size);
    if (min_free && space.avail < min_free) c.reasons |= REASON_FREE;
    const bool by_space = c.reasons != 0;
    const bool by_age = l.max_age_days > 0;
    if (!by_space && !by_age) return c;

    const int64_t cutoff = by_age ? r->now - int64_t{l.max_age_days} * 86400 : 0;
    bool have_removable = false, have_old = false;
    uint64_t first_removable = 0, first_old = 0;
    for (const auto &[key, item] : r->items) {
        const bool young = !by_age || item.first_time >= cutoff;
        if (by_space && have_removable && young) break;
        if (!by_space && young) break;
        if (!item_removable(r, key, item, protected_names, skip)) continue;
        if (!have_removable) {
            have_removable = true;
            first_removable = key;
        }
        if (by_age && item.last_time < cutoff) {
            have_old = true;
            first_old = key;
            break;
        }
    }
    if (have_old) c.reasons |= REASON_AGE;
    if (by_space && have_removable) {
        c.has_victim = true;
        c.victim = first_removable;
    } else if (have_old) {
        c.has_victim = true;
        c.victim = first_old;
    }
    return c;
}

std::string reasons_text(unsigned reasons, const retention_limits &l, const fs_space &space) {
    std::string text;
    char buf[160];
    if (reasons & REASON_SIZE) {
        snprintf(buf, sizeof(buf), "total size above %llu bytes",
                 static_cast<unsigned long long>(retention_size_bytes(l.max_size, space.size)));
        text += buf;
    }
    if (reasons & REASON_FREE) {
        snprintf(buf, sizeof(buf), "%sfree space below %llu bytes", text.empty() ? "" : "; ",
                 static_cast<unsigned long long>(retention_size_bytes(l.min_free, space.size)));
        text += buf;
    }
    if (reasons & REASON_AGE) {
        snprintf(buf, sizeof(buf), "%solder than %d days", text.empty() ? "" : "; ",
                 l.max_age_days);
        text += buf;
    }
    return text;
}

// The names lastsnap.jpg and lastsnap.ppm, and what they link to.
std::set<std::string> lastsnap_names(int dirfd) {
    std::set<std::string> names;
    for (const char *link : {"lastsnap.jpg", "lastsnap.ppm"}) {
        names.insert(link);
        char target[4096];
        ssize_t n = readlinkat(dirfd, link, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string name(target);
        if (!retention_name_is_safe(name)) continue;
        names.insert(name);
        // The index knows the name as announced; "./a" and "a" are one file.
        std::string joined;
        for (const std::string &part : retention_name_parts(name))
            joined += (joined.empty() ? "" : "/") + part;
        names.insert(joined);
    }
    return names;
}

void do_clean(retention *r) {
    std::unique_lock<std::mutex> lock(r->m);
    if (!r->usable || !r->loaded || r->dirfd < 0) return;
    const int dirfd = r->dirfd;
    lock.unlock();
    const std::set<std::string> protected_names = lastsnap_names(dirfd);
    lock.lock();
    r->protected_names = protected_names;

    fs_space space = space_of(dirfd);
    const limit_check first = limits_passed(r, space, protected_names, nullptr);
    if (!first.reasons) return;
    const retention_limits limits = r->limits;
    const fs_space space_before = space;

    size_t files_removed = 0, events_removed = 0, others_removed = 0;
    uint64_t bytes_freed = 0;
    std::set<uint64_t> failed_items;
    std::string tombstones;
    std::string stuck; // the limits still passed when nothing more may go
    for (;;) {
        if (r->closing) break;
        const limit_check c = limits_passed(r, space, protected_names, &failed_items);
        if (!c.reasons) break;
        if (!c.has_victim) {
            if ((c.reasons & (REASON_SIZE | REASON_FREE)) &&
                (r->last_stuck_log == 0 || r->now - r->last_stuck_log >= 600)) {
                r->last_stuck_log = static_cast<time_t>(r->now);
                stuck = reasons_text(c.reasons, limits, space);
            }
            break;
        }
        const uint64_t victim = c.victim;
        const rec_item &item = r->items.at(victim);
        const bool is_event = item.event_nr >= 0;
        std::vector<std::string> names;
        for (const file_node *node : item.files)
            names.push_back(node->first);
        lock.unlock();

        std::vector<std::pair<std::string, int>> results;
        for (const std::string &name : names) {
            uint64_t freed = 0;
            int err = remove_recording(dirfd, name, &freed);
            bytes_freed += freed;
            results.emplace_back(name, err);
        }
        space = space_of(dirfd);

        lock.lock();
        bool all_gone = true;
        for (auto &[name, err] : results) {
            if (err != 0 && err != ENOENT) {
                all_gone = false;
                write_failure(&r->failures, "remove", err, time(nullptr),
                              "Can't remove old recording %s/%s", r->target_dir.c_str(),
                              name.c_str());
                continue;
            }
            auto it = r->files.find(name);
            if (it == r->files.end() || it->second.item != victim) continue;
            drop_file(r, it);
            if (err == 0) files_removed++;
            tombstones += "D ";
            retention_name_encode(name, &tombstones);
            tombstones += '\n';
            if (limits.report_removed && r->removed.size() < kRemovedMax)
                r->removed.push_back(full_name(r, name));
        }
        if (!all_gone)
            failed_items.insert(victim);
        else if (is_event)
            events_removed++;
        else
            others_removed++;
    }
    if (!tombstones.empty()) index_append(r, tombstones);
    const bool rewrite = r->needs_rewrite || r->index_lines > 2 * r->files.size() + 1024;
    // One line per clean-up.
    const std::string left_over =
        stuck.empty() ? ""
                      : "; still passed (" + stuck +
                            "), but only the event in progress, open movies and lastsnap are left";
    if (files_removed)
        tavrik_log(LOG_INFO, 0, "Removed %s (%s, %s) from %s, %s freed: %s%s",
                   counted(files_removed, "old recording file", "old recording files").c_str(),
                   counted(events_removed, "event", "events").c_str(),
                   counted(others_removed, "other recording", "other recordings").c_str(),
                   r->target_dir.c_str(), counted(bytes_freed, "byte", "bytes").c_str(),
                   reasons_text(first.reasons, limits, space_before).c_str(), left_over.c_str());
    else if (!stuck.empty())
        tavrik_log(LOG_WARNING, 0,
                   "Retention limits of the recordings in %s are still passed (%s), but "
                   "only the event in progress, open movies and lastsnap are left",
                   r->target_dir.c_str(), stuck.c_str());
    lock.unlock();
    if (rewrite) {
        do_compact(r);
        // The rewritten index takes room too: look again once it is written.
        worker_request(r, false, true, false);
    }
}

void worker_main() {
    worker_state &w = worker();
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.cv.wait(lock, [&] { return w.stop || !w.queue.empty(); });
        if (w.queue.empty()) break; // stop, and nothing left
        retention *r = w.queue.front();
        w.queue.pop_front();
        r->queued = false;
        r->busy = true;
        const bool load = r->want_load, clean = r->want_clean, compact = r->want_compact;
        r->want_load = r->want_clean = r->want_compact = false;
        lock.unlock();

        tavrik_set_threadnr(r->threadnr);
        if (load) do_load(r);
        if (clean) do_clean(r);
        if (compact) do_compact(r);

        lock.lock();
        r->busy = false;
        if ((r->want_load || r->want_clean || r->want_compact) && !r->closing) {
            r->queued = true;
            w.queue.push_back(r);
        }
        w.cv.notify_all();
    }
}

// A name relative to target_dir for an announced path, or "" when the path
// is not under it.
std::string relative_name(const retention *r, const char *path) {
    const std::string &dir = r->target_dir;
    if (!path || strncmp(path, dir.c_str(), dir.size()) != 0 || path[dir.size()] != '/') return "";
    std::string name(path + dir.size() + 1);
    if (!retention_name_is_safe(name)) return "";
    // Never the index itself, nor the lastsnap files the snapshot rewrites.
    const std::vector<std::string> parts = retention_name_parts(name);
    if (parts.back().compare(0, strlen(kIndexPrefix), kIndexPrefix) == 0) return "";
    return name;
}

} // namespace

retention *retention_open(const char *target_dir, const char *camera_key, int threadnr) {
    const size_t key_len = camera_key ? strlen(camera_key) : 0;
    bool key_ok = key_len >= 1 && key_len <= 64;
    for (size_t i = 0; key_ok && i < key_len; i++) {
        const char c = camera_key[i];
        key_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    }
    if (!key_ok) {
        tavrik_log(LOG_ERR, 0, "Retention of recordings: bad camera key \"%.80s\"",
                   camera_key ? camera_key : "");
        return nullptr;
    }
    if (!target_dir || !*target_dir || strlen(target_dir) > kNameMax) {
        tavrik_log(LOG_ERR, 0, "Retention of recordings needs target_dir to be set");
        return nullptr;
    }
    auto *r = new retention;
    r->target_dir = target_dir;
    r->index_name = std::string(kIndexPrefix) + camera_key;
    r->threadnr = threadnr;
    write_failures_init(&r->failures);

    std::lock_guard<std::mutex> life(worker_life());
    worker_state &w = worker();
    std::lock_guard<std::mutex> lock(w.m);
    if (w.users++ == 0) {
        w.stop = false;
        w.thread = std::thread(worker_main);
    }
    worker_request_locked(r, true, false, false);
    return r;
}

void retention_close(retention *r) {
    if (!r) return;
    std::lock_guard<std::mutex> life(worker_life());
    worker_state &w = worker();
    std::thread finished;
    {
        std::unique_lock<std::mutex> lock(w.m);
        r->closing = true;
        w.cv.wait(lock, [&] { return !r->busy; });
        if (r->queued) {
            w.queue.erase(std::remove(w.queue.begin(), w.queue.end(), r), w.queue.end());
            r->queued = false;
        }
        if (--w.users == 0) {
            w.stop = true;
            w.cv.notify_all();
            finished.swap(w.thread);
        }
    }
    if (finished.joinable()) finished.join();
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (r->needs_rewrite && r->usable && r->index_fd >= 0)
            tavrik_log(LOG_WARNING, 0,
                       "Recordings index %s misses files that could not be "
                       "written to it",
                       index_path(r).c_str());
        close_fd(r->index_fd);
        close_fd(r->dirfd);
    }
    delete r;
}

void retention_file_new(retention *r, const char *path, int filetype, int event_nr, time_t when) {
    if (!r || !is_single_filetype(static_cast<uint64_t>(filetype))) return;
    const std::string name = relative_name(r, path);
    if (name.empty()) {
        tavrik_log(LOG_WARNING, 0, "%s is not kept among the recordings: not inside %s",
                   path ? path : "(none)", r->target_dir.c_str());
        return;
    }
    struct stat st;
    const uint64_t size =
        lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    bool ask_load = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (!r->usable) return;
        file_node *node = add_file(r, name, kLiveRun, event_nr < 0 ? 0 : event_nr, filetype, when,
                                   size, r->next_live_key++);
        if (filetype & kFiletypeMovies) {
            node->second.open = true;
            r->open_files.insert(name);
        }
        std::string line;
        index_line_add(r, &line, name, node->second);
        index_append(r, line);
        ask_load = r->loaded && r->index_fd < 0;
    }
    if (ask_load) worker_request(r, true, false, false);
}

void retention_file_closed(retention *r, const char *path, time_t when) {
    if (!r) return;
    const std::string name = relative_name(r, path);
    std::lock_guard<std::mutex> lock(r->m);
    auto it = r->files.find(name);
    if (name.empty() || it == r->files.end()) return;
    rec_file &f = it->second;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        r->total_bytes = r->total_bytes - std::min(r->total_bytes, f.size) + st.st_size;
        f.size = static_cast<uint64_t>(st.st_size);
    }
    f.open = false;
    f.closed = when ? when : 1;
    r->open_files.erase(name);
    rec_item &item = r->items.at(f.item);
    item.last_time = std::max<int64_t>(item.last_time, f.closed);
    char head[64];
    snprintf(head, sizeof(head), "C %lld %llu ", static_cast<long long>(f.closed),
             static_cast<unsigned long long>(f.size));
    std::string line(head);
    retention_name_encode(name, &line);
    line += '\n';
    index_append(r, line);
}

void retention_event_start(retention *r, int event_nr) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->m);
    r->in_event = true;
    r->current_event = event_nr;
}

void retention_event_end(retention *r) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->m);
    r->in_event = false;
}

int retention_tick(retention *r, const retention_limits *limits, time_t now,
                   std::vector<std::string> *removed) {
    if (!r || !limits) return 0;
    bool clean = false, compact = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->limits = *limits;
        r->now = now;
        if (removed && limits->report_removed) {
            for (std::string &name : r->removed)
                removed->push_back(std::move(name));
        }
        r->removed.clear();
        if (!r->usable || !r->loaded || r->dirfd < 0) return 0;
        // Movies grow while they are written.
        for (const std::string &name : r->open_files) {
            auto it = r->files.find(name);
            struct stat st;
            if (it == r->files.end() || lstat(full_name(r, name).c_str(), &st) != 0) continue;
            r->total_bytes = r->total_bytes - std::min(r->total_bytes, it->second.size) +
                             static_cast<uint64_t>(st.st_size);
            it->second.size = static_cast<uint64_t>(st.st_size);
        }
        const bool need_fs =
            limits->min_free.bytes || limits->min_free.percent || limits->max_size.percent;
        const fs_space space = need_fs ? space_of(r->dirfd) : fs_space{};
        clean = limits_passed(r, space, r->protected_names, nullptr).has_victim;
        compact = r->needs_rewrite && now - r->last_rewrite_try >= write_failures::INTERVAL;
    }
    if (clean || compact) worker_request(r, false, clean, compact);
    return clean ? 1 : 0;
}

void retention_wait_idle(retention *r) {
    if (!r) return;
    worker_state &w = worker();
    std::unique_lock<std::mutex> lock(w.m);
    w.cv.wait(lock, [&] { return !r->busy && !r->queued; });
}

retention_stats retention_get_stats(retention *r) {
    retention_stats s{};
    if (!r) return s;
    std::lock_guard<std::mutex> lock(r->m);
    s.loaded = r->loaded;
    s.usable = r->usable;
    s.files = r->files.size();
    s.items = r->items.size();
    s.total_bytes = r->total_bytes;
    return s;
}
