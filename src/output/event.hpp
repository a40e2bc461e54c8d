#pragma once
// Typed events, what a camera's outputs keep between them, and the
// dispatcher that hands each event to its handlers.

#include <atomic>
#include <ctime>

#include "base/util.hpp"
#include "conf/config.hpp"
#include "frame/frame.hpp"
#include "output/sql.hpp"
#include "output/webcam_types.hpp"
#include "output/write_failures.hpp"

struct ffmpeg;
struct movie_copy;
struct netcam_av;
struct retention;

// Event types: one bit each.
enum : int {
    EV_FILE_NEW = 0x1,
    EV_DOVIDI = 0x2,
    EV_EVENT_START = 0x4,
    EV_EVENT_END = 0x8,
    EV_STOP = 0x10,
    EV_TIMELAPSE = 0x20,
    EV_TIMELAPSE_END = 0x40,
    EV_STREAM = 0x80,
    EV_IMAGE_SAVE = 0x100,
    EV_IMAGEM_SAVE = 0x200,
    EV_SNAPSHOT = 0x400,
    EV_PIPE_IMAGE = 0x800,
    EV_PIPE_IMAGEM = 0x2000,
    EV_FILE_CLOSED = 0x4000,
    EV_AREA = 0x40000,
    EV_CAMERA_LOST = 0x80000,
};

// File type codes: what EV_FILE_NEW and EV_FILE_CLOSED announce and the
// value of %n.
enum : int {
    FILETYPE_IMAGE = 1,
    FILETYPE_SNAPSHOT = 2,
    FILETYPE_IMAGEM = 4,
    FILETYPE_MOVIE = 8,
    FILETYPE_MOVIEM = 16,
    FILETYPE_TIMELAPSE = 32,
};

enum : int {
    FILETYPE_PICTURES = FILETYPE_IMAGE | FILETYPE_SNAPSHOT | FILETYPE_IMAGEM,
    FILETYPE_MOVIES = FILETYPE_MOVIE | FILETYPE_MOVIEM | FILETYPE_TIMELAPSE,
};

// Normal-picture modes, from output_normal.
enum : unsigned short {
    PICMODE_OFF = 0,
    PICMODE_ON = 1,
    PICMODE_FIRST = 2,
    PICMODE_BEST = 4,
    PICMODE_CENTER = 8,
};

// What each kind of event carries.
//
// A file just written or just closed: EV_FILE_NEW, EV_FILE_CLOSED.
struct event_file {
    const char *filename = nullptr; // full path
    int filetype = 0;               // FILETYPE_*
};
// A frame to save, encode, stream or hand to a loopback device, and the time
// the names of its files are dated with: EV_EVENT_START (the triggering
// frame), EV_TIMELAPSE, EV_STREAM, EV_IMAGE_SAVE, EV_SNAPSHOT, EV_PIPE_IMAGE,
// EV_PIPE_IMAGEM.
struct event_frame {
    frame image;
    const struct tm *tm = nullptr;
};
// A moment: EV_DOVIDI, EV_EVENT_END, EV_TIMELAPSE_END, EV_IMAGEM_SAVE (whose
// picture is the dovidi image), EV_AREA, EV_CAMERA_LOST. EV_STOP carries
// nothing.
struct event_time {
    const struct tm *tm = nullptr;
};

// The payload of one raised event: that of its kind. A type of several bits
// may carry the payload of each of its kinds.
struct event_payload {
    event_file file;
    event_frame picture;
    event_time moment;

    event_payload() = default;
    event_payload(const event_file &f) : file(f) {}
    event_payload(const event_frame &f) : picture(f) {}
    event_payload(const event_time &t) : moment(t) {}
};

// The open movies of a camera: the normal and dovidi movie of the current
// event and the timelapse movie (NULL when closed). A name stays after its
// movie is closed, until the next movie of that kind opens.
struct movies {
    ffmpeg *ffmpeg_new;
    ffmpeg *ffmpeg_dovidi;
    ffmpeg *ffmpeg_timelapse;
    // With netcam_stream_copy, the normal movie copies the camera's own
    // packets instead (copy_new). It opens with the first picture the event
    // saves, the oldest pre-captured one (copy_pending until then: the name
    // is chosen and claimed, the file not yet made).
    movie_copy *copy_new;
    int copy_pending;
    // "movies are encoded instead" said for this camera.
    int copy_refusal_logged;
    char newfilename[PATH_MAX_TAVRIK];
    char dovidifilename[PATH_MAX_TAVRIK];
    char timelapsefilename[PATH_MAX_TAVRIK];
};

// Files a camera announced (EV_FILE_NEW), by kind: counted by the camera's
// thread, read by any thread (the status page and the metrics).
struct output_file_counts {
    std::atomic<unsigned long long> pictures{0}; // FILETYPE_PICTURES
    std::atomic<unsigned long long> movies{0};   // FILETYPE_MOVIES
};

// What a camera's outputs keep from one event to the next. The camera record
// embeds one; only the camera's own thread touches it.
struct output_state {
    movies movie;
    sql_state sql;
    webcam_server stream;
    int pipe;  // video loopback for normal pictures, -1 when closed
    int mpipe; // video loopback for dovidi pictures, -1 when closed
    // Where the files announced are counted; NULL: nowhere. Set once when
    // the camera record is made.
    output_file_counts *counts;
    // Failed picture and movie writes (a full disk), logged once a minute.
    write_failures failures;
    // Retention of the camera's recordings, NULL while no retention option
    // is set; keep_dir is the target directory it was opened for.
    retention *keep;
    char keep_dir[PATH_MAX_TAVRIK];
};

// Closed loopback descriptors, no stream socket, nothing open.
void output_init(output_state *out);

// The camera's values at the moment of an event.
struct event_values {
    int event_nr = 0;
    int noise = 0;
    int threshold = 0;
    const char *event_text = nullptr; // the expanded text_event of the event in progress
    unsigned short new_img = 0;       // PICMODE_* of output_normal
    int lastrate = 0;                 // frames in the last second
    frame dovidi;                     // the dovidi image
    // The picture the event is about: names, commands and rows expand its
    // numbers, and commands and rows are dated with its time stamp. NULL:
    // none (zeros, and the current time).
    const image_data *current_image = nullptr;
    // The network camera whose own packets stream-copy movies take (NULL:
    // the camera's source keeps none).
    netcam_av *copy_source = nullptr;
};

// A frame of the camera's size and layout (those of its dovidi image) over
// data.
inline frame camera_frame(const event_values &cam, unsigned char *data) {
    frame f = cam.dovidi;
    f.data = data;
    f.captured_us = 0;
    return f;
}

// The conversion values of an event for the given file name and type (NULL
// and 0: none).
conversion_values event_conversion_values(const event_values &cam, const char *filename,
                                          int filetype);
// The time commands and SQL rows are dated with: the current image's time
// stamp, or the current time stored in *now.
const struct tm *event_command_time(const event_values &cam, struct tm *now);

// Everything a handler may work on: the camera's output records, its
// options and its values of the moment.
struct event_env {
    output_state &out;
    const config &conf;
    const event_values &cam;
};

// What a handler reports. The dispatcher keeps the most serious and returns
// it; the camera acts on it.
enum : int {
    EVENT_OK = 0,
    EVENT_FAILED = 1,     // failed and logged; the camera goes on
    EVENT_END_THREAD = 2, // the camera cannot go on: its thread ends and is started again
    EVENT_END_CAMERA = 3, // the camera cannot go on: its thread ends for good
};

// A row of the table: for the event kinds of its type, one handler, called
// with the parts of the environment and of the payload it works on.
typedef int (*event_handler)(const event_env &env, int type, const event_payload &payload);

struct event_handlers {
    int type;
    event_handler handler;
};

// The dispatch table, ending with a row of type 0. It is defined beside the
// handlers (event_table.cpp): the dispatcher needs only this declaration, so
// handlers can raise events in turn without the dispatcher knowing them.
extern const event_handlers event_handlers_table[];

// Calls, in table order, every handler whose type shares a bit with type,
// and returns the most serious of their results. Called only from the
// camera's own thread; handlers may raise events again.
int event(const event_env &env, int type, const event_payload &payload = {});
