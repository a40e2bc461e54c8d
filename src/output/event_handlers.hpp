#pragma once
// Handlers of the event table and the helpers they share. Reached only
// through event(); declared here for the table and the picture writer.

#include <ctime>

struct context;

void event_sqlnewfile(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
                      struct tm *tm);
void on_picture_save_command(context *cnt, int type, unsigned char *image, char *filename,
                             void *eventdata, struct tm *tm);
void event_newfile(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
                   struct tm *tm);
void event_beep(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
                struct tm *tm);
void on_dovidi_detected_command(context *cnt, int type, unsigned char *image, char *filename,
                                void *eventdata, struct tm *tm);
void on_area_command(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
                     struct tm *tm);
void on_event_start_command(context *cnt, int type, unsigned char *image, char *filename,
                            void *eventdata, struct tm *tm);
void on_event_end_command(context *cnt, int type, unsigned char *image, char *filename,
                          void *eventdata, struct tm *tm);
void event_image_detect(context *cnt, int type, unsigned char *image, char *filename,
                        void *eventdata, struct tm *tm);
void event_imagem_detect(context *cnt, int type, unsigned char *image, char *filename,
                         void *eventdata, struct tm *tm);
void event_image_snapshot(context *cnt, int type, unsigned char *image, char *filename,
                          void *eventdata, struct tm *tm);
void on_movie_end_command(context *cnt, int type, unsigned char *image, char *filename,
                          void *eventdata, struct tm *tm);
void event_camera_lost(context *cnt, int type, unsigned char *image, char *filename,
                       void *eventdata, struct tm *tm);

// Runs one configured command detached through /bin/sh. Returns the child's
// pid (the parent never waits; SIGCHLD handling reaps it), or -1.
int exec_command(context *cnt, const char *command, const char *filename, int filetype);

// snprintf into a path buffer of PATH_MAX_TAVRIK bytes; -1 (logged) when the
// name would be cut, so a picture is never written under a truncated name.
int event_path(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
