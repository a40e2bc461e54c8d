#pragma once
// Mounts on a serial line: stepper-motor controllers and iomojo cameras.
// The line is opened on first use and kept in track->dev.

#include <termios.h>

#include "frame/frame.hpp"
#include "track/track_types.hpp"

// Opens track_port and sets it raw at the given speed (B9600, B19200).
// Returns the descriptor (also stored in track->dev) or -1.
int track_serial_setup(trackoptions *track, speed_t speed);

// Stepper controller commands.
enum : unsigned short {
    STEPPER_STATUS = 0,
    STEPPER_LEFT_N = 1,  // towards the left (x) or top (y)
    STEPPER_RIGHT_N = 2, // towards the right (x) or bottom (y)
    STEPPER_SPEED = 7,
};

// Bits of the status byte: still moving after a command 1 / a command 2.
enum : int {
    STEPPER_STATUS_LEFT = 1,
    STEPPER_STATUS_RIGHT = 2,
};

// Sends motor, command, data (low 8 bits each) and returns the controller's
// status byte, sign-extended; 0 when the write failed or no reply came.
int stepper_command(trackoptions *track, unsigned short motor, unsigned short command,
                    unsigned short data);
int stepper_status(trackoptions *track, unsigned short motor);
// Runs each axis to its end and back by offset * stepsize + max / 2 steps.
unsigned short stepper_center(trackoptions *track, int x_offset, int y_offset);
unsigned short stepper_move(trackoptions *track, const coord *cent, int width, int height);

// iomojo messages and direction bits.
enum : unsigned char {
    IOMOJO_SETSPEED_CMD = 0xfd,
    IOMOJO_MOVEHOME = 0xf9,
    IOMOJO_MOVEOFFSET_CMD = 0xfe,
    IOMOJO_SETSPEED_RET = 'P',
    IOMOJO_DIRECTION_RIGHT = 0x01,
    IOMOJO_DIRECTION_LEFT = 0x02,
    IOMOJO_DIRECTION_UP = 0x04,
    IOMOJO_DIRECTION_DOWN = 0x08,
    IOMOJO_SPEED = 40,
};

constexpr int IOMOJO_MAX_PAN = 180;
constexpr int IOMOJO_MAX_TILT = 60;

// Writes the bytes; with expect_reply waits for one reply byte and returns
// it. 0 on a failed write, without a reply, or when none came in time.
unsigned char iomojo_command(trackoptions *track, const unsigned char *bytes, int length,
                             int expect_reply);
unsigned char iomojo_setspeed(trackoptions *track, unsigned char speed);
void iomojo_movehome(trackoptions *track);
unsigned short iomojo_center(trackoptions *track, int x, int y);
unsigned short iomojo_move(trackoptions *track, int dev, const coord *cent, int width, int height);
