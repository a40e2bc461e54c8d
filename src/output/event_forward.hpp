#pragma once
// Handlers that hand frames to the live stream and the loopback devices.

#include <ctime>

struct context;

void event_webcam_put(context *cnt, int type, unsigned char *image, char *filename, void *eventdata,
                      struct tm *tm);
void event_stop_webcam(context *cnt, int type, unsigned char *image, char *filename,
                       void *eventdata, struct tm *tm);
void event_vid_putpipe(context *cnt, int type, unsigned char *image, char *filename,
                       void *eventdata, struct tm *tm);
