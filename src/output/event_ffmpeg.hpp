#pragma once
// Event handlers that open, feed and close the movies of a camera: the
// normal and dovidi movies of an event and the timelapse movie. They keep
// their movies in env.out.movie and announce every opened and closed file.

#include "output/event.hpp"

// EV_EVENT_START: opens the normal and/or dovidi movie, named from the
// triggering frame's time. EVENT_END_THREAD when a movie cannot be opened.
int event_ffmpeg_newfile(const event_env &env, const event_frame &ev);
// EV_IMAGE_SAVE: adds the frame to the normal movie, the dovidi image to the
// dovidi movie.
int event_ffmpeg_put(movies *movie, const event_frame &ev);
// EV_IMAGE_SAVE, before event_ffmpeg_put: with netcam_stream_copy, opens
// the stream-copy movie at the event's first saved picture (or the encoded
// one when the camera's packets cannot be copied) and writes the camera's
// packets up to the picture's capture time.
int event_ffmpeg_copy_put(const event_env &env, const event_frame &ev);
// EV_EVENT_END, and EV_STOP when the camera thread ends: closes the normal
// and dovidi movies.
int event_ffmpeg_closefile(const event_env &env);
// EV_TIMELAPSE: opens the timelapse movie when needed and adds the frame.
// EVENT_END_THREAD when the movie cannot be opened.
int event_ffmpeg_timelapse(const event_env &env, const event_frame &ev);
// EV_TIMELAPSE_END, and EV_STOP when the camera thread ends: closes the
// timelapse movie.
int event_ffmpeg_timelapseend(const event_env &env);

// How these handlers raise EV_FILE_NEW and EV_FILE_CLOSED: event() unless a
// test puts its own recorder here.
extern int (*event_ffmpeg_raise)(const event_env &env, int type, const event_payload &payload);
