#pragma once
// Handlers that hand frames to the live stream and the loopback devices.

#include "output/event.hpp"

// EV_STREAM: the frame to the stream's clients, when webcam_port is set.
int event_webcam_put(webcam_server *stream, const config &conf, const event_frame &ev);
// EV_STOP: closes the stream server, when webcam_port is set and it is open.
int event_stop_webcam(webcam_server *stream, const config &conf);
// EV_PIPE_IMAGE, EV_PIPE_IMAGEM: the frame to the loopback device of each
// raised kind (pipe for normal pictures, mpipe for dovidi pictures), when
// that device is open.
int event_vid_putpipe(const output_state &out, int type, const event_frame &ev);
