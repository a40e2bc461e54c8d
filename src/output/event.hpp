#pragma once
// Typed events and their dispatch to the handlers.

#include <ctime>

struct context;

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

// File type codes: the eventdata of EV_FILE_NEW and EV_FILE_CLOSED and the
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

// eventdata carries a file type code converted to a pointer-sized integer, or
// a pointer to an int file descriptor.
typedef void (*event_handler)(context *cnt, int type, unsigned char *image, char *filename,
                              void *eventdata, struct tm *tm);

struct event_handlers {
    int type;
    event_handler handler;
};

// Calls, in table order, every handler whose type shares a bit with type.
// Called only from the camera's own thread; handlers may raise events again.
void event(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
           struct tm *tm);

// The dispatch table, ending with a row of type 0.
extern const event_handlers event_handlers_table[];

// Extension of every picture file: "ppm" when option ppm is on, else "jpg".
const char *imageext(context *cnt);
