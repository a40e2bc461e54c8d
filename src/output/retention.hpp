#pragma once
// Retention of recordings: a camera's pictures, snapshots and movies are
// kept in a small per-camera index in target_dir, and when the camera's
// limits (largest total size, minimum free space, largest age) are passed
// the oldest recordings are removed, a whole event at a time, until the
// limits hold again.
//
// Writes that fail on a full disk are logged through write_failures.hpp.
//
// Only files announced to retention_file_new() are ever removed, and only
// through their path relative to target_dir, without following symbolic
// links: another camera's files, files the daemon did not write and
// anything outside target_dir stay untouched.
//
// Who calls what (all from the camera's own thread unless said otherwise):
//   retention_open      when the camera starts with a retention option set
//                       (and again after target_dir changes)
//   retention_file_new  for every new file (the EV_FILE_NEW of a picture,
//                       snapshot, dovidi picture, movie or timelapse movie)
//   retention_file_closed  when a movie or timelapse movie is closed
//   retention_event_start / retention_event_end  around each event
//   retention_tick      once a second with the current limits; cheap: it
//                       compares running totals (and one statvfs) and hands
//                       any removal to a worker thread shared by the process
//   retention_close     when the camera ends
// Removing files, loading and compacting the index happen on that worker.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Limits

// A size given as bytes or as a percentage of the file system's size; both 0
// means "no limit".
struct retention_size {
    uint64_t bytes;
    unsigned percent; // 1..100
};

// Reads "1073741824", "500k", "700M", "2G", "1T" (powers of 1024, suffix in
// either case, an optional "B" after it) or "20%". NULL, "" and "0" give no
// limit. Returns 0, or -1 (out untouched) when text is none of these.
int retention_parse_size(const char *text, retention_size *out);

// The size in bytes for a file system of fs_bytes; 0 when off.
uint64_t retention_size_bytes(const retention_size &size, uint64_t fs_bytes);

// Each limit is off when 0.
struct retention_limits {
    retention_size max_size; // total size of the camera's recordings
    retention_size min_free; // free space on target_dir's file system
    int max_age_days;        // age of the newest file of an event
    // Keep the full names of removed files for retention_tick() to hand
    // back (for the caller's SQL clean-up); off: nothing is kept.
    bool report_removed;
};

// ---------------------------------------------------------------------------
// The per-camera bookkeeping

struct retention;

// Starts the bookkeeping of one camera's recordings in target_dir.
// camera_key names the camera's index, ".tavrik-recordings-<key>" in
// target_dir: 1 to 64 characters of letters, digits, '.', '_' and '-' (the
// caller passes the thread number). threadnr goes in front of the worker's
// log lines. The index is loaded on the worker; files announced meanwhile
// are kept and merged. Returns NULL (logged) for a bad key or target_dir.
retention *retention_open(const char *target_dir, const char *camera_key, int threadnr);
// Waits for the worker to finish with this camera and releases it. Every
// announced file is already in the index on disk (unless a write failed,
// which was logged).
void retention_close(retention *r);

// A new recording: path as announced (target_dir, "/", the name), its file
// type code (the value of %n: 1 picture, 2 snapshot, 4 dovidi picture,
// 8 movie, 16 dovidi movie, 32 timelapse movie), the event number it belongs
// to (ignored for snapshots and timelapse movies, which stand alone) and the
// time it belongs to. Movies count as open until retention_file_closed().
// A path outside target_dir is not kept (logged).
void retention_file_new(retention *r, const char *path, int filetype, int event_nr, time_t when);
// A movie or timelapse movie has been closed at time when: it may be removed
// from now on, and its final size counts.
void retention_file_closed(retention *r, const char *path, time_t when);

// The files of the event in progress are never removed.
void retention_event_start(retention *r, int event_nr);
void retention_event_end(retention *r);

// Checks the limits (running totals; one statvfs when a limit needs the file
// system). When one is passed, asks the worker to remove the oldest
// recordings. Moves the full names of files removed since the last call into
// *removed when limits->report_removed is set and removed is not NULL.
// Returns 1 when a clean-up was asked for, else 0.
int retention_tick(retention *r, const retention_limits *limits, time_t now,
                   std::vector<std::string> *removed);

// Blocks until the worker has nothing left to do for this camera (tests;
// a caller never needs it).
void retention_wait_idle(retention *r);

struct retention_stats {
    bool loaded;          // the index has been read
    bool usable;          // false: retention is off for this camera (logged)
    size_t files;         // recordings known
    size_t items;         // events and stand-alone files among them
    uint64_t total_bytes; // their size
};
retention_stats retention_get_stats(retention *r);

// ---------------------------------------------------------------------------
// The index file, exposed for its parser's tests and fuzzer.
//
// Text lines, appended as files come and go, rewritten without the dead lines
// when those pile up:
//   tavrik-recordings 1                       first line: format version
//   A <run> <event> <type> <time> <size> <name>   a file was announced
//   C <time> <size> <name>                    a movie was closed
//   D <name>                                  a file was removed
// <run> counts the daemon's starts, so that event numbers, which start again
// at each start, still keep events apart. <name> is relative to target_dir
// and runs to the end of the line, with '%', control characters and DEL
// written as %XX. A last line without its newline (a crash in mid-write) and
// every line that does not read cleanly are skipped.

struct retention_index_entry {
    std::string name; // relative to target_dir, decoded
    uint32_t run;
    int event_nr;
    int filetype;
    int64_t time;   // announced
    int64_t closed; // 0 while open (movies) or never closed
    uint64_t size;
};

struct retention_index_content {
    int version;      // 0 when the file has no header line
    size_t bad_lines; // lines skipped as unreadable
    bool torn_tail;   // the data did not end with a newline
    size_t lines;     // lines read cleanly (the header included)
    uint32_t max_run; // the highest run seen
    // Files still present in the index, in the order they were announced
    // (a name announced again moves to its later place).
    std::vector<retention_index_entry> entries;
};

// Reads an index from memory. Returns 0, or -1 when the header names a
// format version this program does not know (nothing is taken then).
int retention_index_parse(const char *data, size_t len, retention_index_content *out);

// The first line of an index written by this version.
std::string retention_index_header();
// Appends name as the index writes it ('%', control characters and DEL as %XX).
void retention_name_encode(const std::string &name, std::string *out);
// The components of a relative name, without empty and "." ones.
std::vector<std::string> retention_name_parts(const std::string &name);

// True for a name that stays inside target_dir: relative, not empty, no ".."
// component, no NUL, at most 4095 bytes.
bool retention_name_is_safe(const std::string &name);
