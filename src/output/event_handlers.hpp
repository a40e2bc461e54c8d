#pragma once
// Handlers of the event table and the helpers they share: new files, the
// beep, the configured commands, pictures, snapshots and the preview picture.
// Each takes what it works on; each returns EVENT_OK or what went wrong.

#include "output/event.hpp"

// EV_FILE_NEW.
int event_sqlnewfile(sql_state *sql, const config &conf, const event_values &cam,
                     const event_file &file);
int on_picture_save_command(const config &conf, const event_values &cam, const event_file &file);
int event_newfile(const event_file &file);
// EV_DOVIDI.
int event_beep(const config &conf);
int on_dovidi_detected_command(const config &conf, const event_values &cam);
// EV_AREA, EV_EVENT_START, EV_EVENT_END.
int on_area_command(const config &conf, const event_values &cam);
int on_event_start_command(const config &conf, const event_values &cam);
int on_event_end_command(const config &conf, const event_values &cam);
// EV_IMAGE_SAVE: the frame as a picture when output_normal is on.
int event_image_detect(const event_env &env, const event_frame &ev);
// EV_IMAGEM_SAVE: the dovidi image as a picture when output_dovidi is on.
int event_imagem_detect(const event_env &env, const event_time &ev);
// EV_SNAPSHOT: the frame as a snapshot, and the lastsnap link to it.
int event_image_snapshot(const event_env &env, const event_frame &ev);
// EV_FILE_CLOSED.
int on_movie_end_command(const config &conf, const event_values &cam, const event_file &file);
// EV_CAMERA_LOST.
int event_camera_lost(const config &conf, const event_values &cam);

// Writes image to file as JPEG (PPM with option ppm) at option quality and
// announces it with EV_FILE_NEW as a file of type ftype. Returns EVENT_OK,
// EVENT_FAILED when nothing usable was written, or EVENT_END_CAMERA after a
// permission error (the camera cannot write its pictures).
int put_picture(const event_env &env, const char *file, const frame &image, int ftype);

// Saves the event's preview picture (output_normal first, best or center).
// The preview is the current image of everything this does: its name, the
// SQL row and the commands expand the preview's values. Returns as
// put_picture; EVENT_OK when no preview is held (diffs 0).
int preview_save(const event_env &env, const image_data &preview);

// Runs one configured command detached through /bin/sh, with the conversion
// specifiers of the camera's values, file name and file type, dated with the
// current image's time stamp. Returns the child's pid (the parent never
// waits; SIGCHLD handling reaps it), or -1.
int exec_command(const config &conf, const event_values &cam, const char *command,
                 const char *filename, int filetype);

// Extension of every picture file: "ppm" when option ppm is on, else "jpg".
const char *imageext(const config &conf);

// snprintf into a path buffer of PATH_MAX_TAVRIK bytes; -1 (logged) when the
// name would be cut, so a picture is never written under a truncated name.
int event_path(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
