#pragma once
// Pan/tilt mount settings and state kept in every camera context.

struct trackoptions {
    int dev;             // serial or capture descriptor once opened/reset; -1 before
    unsigned short type; // 0 none, 1 stepper, 2 iomojo, 3 pwc, 4 generic, 5 uvcvideo
    char *port;          // serial device path
    unsigned short motorx;
    unsigned short motory;
    unsigned short maxx;
    unsigned short maxy;
    unsigned short stepsize;
    unsigned short speed;
    unsigned short iomojo_id;
    unsigned short active;
    int panmin;
    int panmax;
    int tiltmin;
    int tiltmax;
    unsigned short minmaxfound;
    unsigned short step_angle_x;
    unsigned short step_angle_y;
    unsigned short move_wait;
    int pan_angle;
    int tilt_angle;
};

// Defaults copied into every new context.
extern const trackoptions track_template;
