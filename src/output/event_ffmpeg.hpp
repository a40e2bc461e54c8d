#pragma once
// Event handlers that open, feed and close the movies of a camera: the
// normal and dovidi movies of an event and the timelapse movie.

#include <ctime>

#include "output/event.hpp"

struct context;

// EV_EVENT_START: opens the normal and/or dovidi movie.
void event_ffmpeg_newfile(context *cnt, int type, unsigned char *img, char *filename,
                          void *eventdata, struct tm *tm);
// EV_IMAGE_SAVE: adds the image to the normal movie, the dovidi image to the
// dovidi movie.
void event_ffmpeg_put(context *cnt, int type, unsigned char *img, char *filename, void *eventdata,
                      struct tm *tm);
// EV_EVENT_END: closes the normal and dovidi movies.
void event_ffmpeg_closefile(context *cnt, int type, unsigned char *img, char *filename,
                            void *eventdata, struct tm *tm);
// EV_TIMELAPSE: opens the timelapse movie when needed and adds the image.
void event_ffmpeg_timelapse(context *cnt, int type, unsigned char *img, char *filename,
                            void *eventdata, struct tm *tm);
// EV_TIMELAPSE_END: closes the timelapse movie.
void event_ffmpeg_timelapseend(context *cnt, int type, unsigned char *img, char *filename,
                               void *eventdata, struct tm *tm);

// How these handlers raise EV_FILE_NEW and EV_FILE_CLOSED: event() unless a
// test puts its own recorder here.
extern event_handler event_ffmpeg_raise;
