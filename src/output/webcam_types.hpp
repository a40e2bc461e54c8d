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
    // The client's frame schedule, in microseconds: the moment its last frame
    // stands for (0: none yet). The next one is due webcam_maxrate's interval
    // later, so the rate holds on average and not merely gap by gap.
    unsigned long last;
    // Whether the client takes what it is sent: bytes handed to its socket,
    // how many of them its side had acknowledged at the last look, and since
    // when (microseconds) data has waited for it without any being taken (0:
    // nothing waiting).
    unsigned long long sent;
    unsigned long long taken;
    unsigned long stalled;
    webcam *prev;
    webcam *next;
};

struct webcam_server {
    struct webcam webcam; // list head: socket is the listening one (-1 stopped)
    int stream_count;     // connected clients
};
