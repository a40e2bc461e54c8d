#pragma once
// Client list of a camera's live MJPEG stream. The context holds the head,
// whose socket is the listening one.

struct webcam_buffer {
    unsigned char *ptr;
    int ref;   // clients still sending it
    long size; // bytes of data
};

struct webcam {
    int socket;               // head: listening socket (-1 stopped); client: its socket
    webcam_buffer *tmpbuffer; // data being sent, NULL when ready for more
    long filepos;             // bytes of tmpbuffer already sent
    int nr;                   // buffers completely sent (the HTTP header counts)
    unsigned long last;       // microseconds when last given a frame
    webcam *prev;
    webcam *next;
};
