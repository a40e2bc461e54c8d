#pragma once
// The live MJPEG stream server of one camera: its client list, whose head
// holds the listening socket, and the number of connected clients.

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

struct webcam_server {
    struct webcam webcam; // list head: socket is the listening one (-1 stopped)
    int stream_count;     // connected clients
};
