/*
 * Talks to pan/tilt mounts over a serial line kept open in track->dev. track_serial_setup opens
 * the port raw; stepper_command and iomojo_command write one message and, when a reply is wanted,
 * wait for a single byte through serial_read_byte with a deadline in whole clock seconds. The
 * stepper path centres by running each axis to its end and back, then moves each axis by steps in
 * proportion to the dovidi centre's distance from the middle. The iomojo path sets the speed,
 * homes the mount and sends one offset message carrying direction bits. The centre and move calls
 * open the line themselves on first use, at 9600 or 19200 baud.
 */
#include "track/track_serial.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/log.hpp"

namespace {

const char *port_name(const char *port) {
    return port ? port : "(unset)";
}

// Reads one byte, waiting until the clock second after `sent` has passed.
// The line is set up without a read timer, so poll() does the waiting.
bool serial_read_byte(int fd, time_t sent, unsigned char *byte) {
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Deadline is the end of clock second sent + 1, so the wait lasts between one and two
        // seconds.
        if (now.tv_sec > sent + 1) return false;
        // Example: sent 100 and now 100.3 s give 1.7e9 ns left and a 1701 ms poll; the extra
        // millisecond makes up for the truncation.
        long long left_ns =
            (static_cast<long long>(sent + 2 - now.tv_sec)) * 1000000000LL - now.tv_nsec;
        int timeout_ms = static_cast<int>(left_ns / 1000000 + 1);

        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        // A ready line whose read yields no byte, as after a hang-up, falls through to the pause
        // and the next pass.
        if (r > 0 && read(fd, byte, 1) == 1) return true;
        if (r != 0 && !(r < 0 && errno == EINTR)) {
            // A hung-up or failing line reports ready at once; don't spin on it.
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

time_t clock_second() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Side of the middle pos lies on (-1 left/top, 1 right/bottom, 0 on it) and
// its distance from the middle. Manual requests may carry any int.
int axis_offset(int pos, int extent, int *distance) {
    // Middle is extent / 2, rounded down: extent 640 and pos 480 give side 1 and distance 160; pos
    // 320 gives side 0.
    long long d = static_cast<long long>(pos) - extent / 2;
    *distance = static_cast<int>(std::min<long long>(d < 0 ? -d : d, INT_MAX));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

bool picture_size_ok(int width, int height, const char *who) {
    if (width > 0 && height > 0) return true;
    tavrik_log(LOG_ERR, 0, "%s: picture size %dx%d unknown, not moving", who, width, height);
    return false;
}

} // namespace

int track_serial_setup(trackoptions *track, speed_t speed) {
    const char *port = track->port;
    // A null or empty port fails before open, with errno set to ENOENT for the error log.
    if (!port || !*port) {
        errno = ENOENT;
        tavrik_log(LOG_ERR, 1, "Unable to open serial device %s", port_name(port));
        return -1;
    }

    // Close-on-exec keeps the line out of the event commands' shells.
    int fd = open(port, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        tavrik_log(LOG_ERR, 1, "Unable to open serial device %s", port);
        return -1;
    }

    // Raw line: no minimum byte count and no read timer; replies are waited
    // for with a deadline of our own.
    termios adtio;
    memset(&adtio, 0, sizeof(adtio));
    adtio.c_cflag = CS8 | CLOCAL | CREAD;
    adtio.c_iflag = IGNPAR;
    adtio.c_oflag = 0;
    adtio.c_lflag = 0;
    adtio.c_cc[VTIME] = 0;
    adtio.c_cc[VMIN] = 0;
    cfsetispeed(&adtio, speed);
    cfsetospeed(&adtio, speed);

    // Pending input is dropped before the settings apply; on either failure the descriptor is
    // closed and track->dev keeps its old value.
    if (tcflush(fd, TCIFLUSH) < 0 || tcsetattr(fd, TCSANOW, &adtio) < 0) {
        tavrik_log(LOG_ERR, 1, "Unable to initialize serial device %s", port);
        close(fd);
        return -1;
    }

    track->dev = fd;
    return fd;
}

int stepper_command(trackoptions *track, unsigned short motor, unsigned short command,
                    unsigned short data) {
    int fd = track->dev;
    // Each field is cut to its low 8 bits: data 300 goes out as 44.
    const unsigned char buffer[3] = {static_cast<unsigned char>(motor),
                                     static_cast<unsigned char>(command),
                                     static_cast<unsigned char>(data)};

    if (write(fd, buffer, 3) != 3) {
        tavrik_log(LOG_ERR, 1, "stepper_command port %s dev fd %i, motor %hu command %hu data %hu",
                   port_name(track->port), fd, motor, command, data);
        return 0;
    }

    unsigned char status;
    if (!serial_read_byte(fd, clock_second(), &status)) {
        errno = ETIMEDOUT;
        tavrik_log(LOG_ERR, 1, "Status byte timeout!");
        return 0;
    }
    // The cast makes a status byte 0xFF come back as -1.
    return static_cast<signed char>(status);
}

int stepper_status(trackoptions *track, unsigned short motor) {
    return stepper_command(track, motor, STEPPER_STATUS, 0);
}

namespace {

void stepper_center_axis(trackoptions *track, unsigned short motor, unsigned short max,
                         int offset) {
    stepper_command(track, motor, STEPPER_SPEED, track->speed);

    stepper_command(track, motor, STEPPER_LEFT_N, max);
    // Polls until the controller clears its still-moving-left bit; a failed status read returns 0
    // and so also ends the wait.
    while (stepper_status(track, motor) & STEPPER_STATUS_LEFT) {
    }

    // The controller takes 16-bit counts (and 8 of them on the wire).
    auto back =
        static_cast<unsigned short>(static_cast<long long>(offset) * track->stepsize + max / 2);
    // Example: offset 0 and max 200 bring the axis 100 steps back from its end, the middle of the
    // run; offset 2 with stepsize 10 adds 20.
    stepper_command(track, motor, STEPPER_RIGHT_N, back);
    while (stepper_status(track, motor) & STEPPER_STATUS_RIGHT) {
    }
}

void stepper_move_axis(trackoptions *track, unsigned short motor, int pos, int extent) {
    int distance;
    int side = axis_offset(pos, extent, &distance);
    // A centre exactly on the middle sends nothing for this axis.
    if (side == 0) return;
    // Steps scale with the share of the extent: distance 160, stepsize 40 and extent 640 give
    // 160*40/640 = 10. extent is positive because stepper_move checks the picture size first.
    auto steps = static_cast<unsigned short>(
        static_cast<unsigned long>(static_cast<unsigned short>(distance)) * track->stepsize /
        static_cast<unsigned>(extent));
    // A move too small for one step sends no command.
    if (steps) stepper_command(track, motor, side < 0 ? STEPPER_LEFT_N : STEPPER_RIGHT_N, steps);
}

} // namespace

unsigned short stepper_center(trackoptions *track, int x_offset, int y_offset) {
    if (track->dev < 0) {
        const char *port = track->port;
        tavrik_log(LOG_INFO, 0, "Try to open serial device %s", port_name(port));
        // The line opens at 9600 baud; track_serial_setup stores the descriptor in track->dev for
        // later calls.
        if (track_serial_setup(track, B9600) < 0) return 0;
        tavrik_log(LOG_INFO, 0, "Opened serial device %s and initialize, fd %i", port_name(port),
                   track->dev);
    }

    // The x axis is centred fully before the y axis starts, since each call waits on the
    // controller's status.
    stepper_center_axis(track, track->motorx, track->maxx, x_offset);
    stepper_center_axis(track, track->motory, track->maxy, y_offset);
    return track->move_wait;
}

unsigned short stepper_move(trackoptions *track, const coord *cent, int width, int height) {
    if (track->dev < 0) {
        const char *port = port_name(track->port);
        tavrik_log(LOG_INFO, 0, "No device %s started yet , trying stepper_center()", port);
        // A first move centres both axes with zero offset before moving; a return of 0 from
        // stepper_center counts as failure.
        if (!stepper_center(track, 0, 0)) {
            tavrik_log(LOG_ERR, 1,
                       "Stepper_center() failed to initialize stepper device on %s , fd [%i].",
                       port, track->dev);
            return 0;
        }
        tavrik_log(LOG_INFO, 0, "stepper_center() succeed , device started %s , fd [%i]", port,
                   track->dev);
    }

    // A first call with an unknown size still opens the line and centres the mount before giving
    // up.
    if (!picture_size_ok(width, height, "stepper_move")) return 0;
    stepper_move_axis(track, track->motorx, cent->x, width);
    stepper_move_axis(track, track->motory, cent->y, height);
    return track->move_wait;
}

unsigned char iomojo_command(trackoptions *track, const unsigned char *bytes, int length,
                             int expect_reply) {
    int fd = track->dev;
    if (write(fd, bytes, static_cast<size_t>(length)) != length) {
        tavrik_log(LOG_ERR, 1, "iomojo_command: write to serial device %s failed",
                   port_name(track->port));
        return 0;
    }
    // Messages without a reply return 0 right after the write.
    if (!expect_reply) return 0;

    unsigned char reply;
    if (!serial_read_byte(fd, clock_second(), &reply)) {
        errno = ETIMEDOUT;
        tavrik_log(LOG_ERR, 1, "Return byte timeout!");
        return 0;
    }
    return reply;
}

unsigned char iomojo_setspeed(trackoptions *track, unsigned char speed) {
    const unsigned char command[3] = {IOMOJO_SETSPEED_CMD,
                                      static_cast<unsigned char>(track->iomojo_id), speed};
    return iomojo_command(track, command, 3, 1);
}

void iomojo_movehome(trackoptions *track) {
    const unsigned char command[2] = {IOMOJO_MOVEHOME,
                                      static_cast<unsigned char>(track->iomojo_id)};
    iomojo_command(track, command, 2, 0);
}

namespace {

void iomojo_send_move(trackoptions *track, unsigned char direction, int pan, int tilt) {
    // Five-byte message: command, mount id, direction bits, then the pan and tilt counts capped at
    // IOMOJO_MAX_PAN and IOMOJO_MAX_TILT, both of which fit a byte.
    const unsigned char command[5] = {IOMOJO_MOVEOFFSET_CMD,
                                      static_cast<unsigned char>(track->iomojo_id), direction,
                                      static_cast<unsigned char>(std::min(pan, IOMOJO_MAX_PAN)),
                                      static_cast<unsigned char>(std::min(tilt, IOMOJO_MAX_TILT))};
    iomojo_command(track, command, 5, 0);
}

} // namespace

unsigned short iomojo_center(trackoptions *track, int x, int y) {
    if (track->dev < 0 && track_serial_setup(track, B19200) < 0) return 0;

    // A wrong or missing speed reply is only logged; homing and the move still go ahead.
    if (iomojo_setspeed(track, IOMOJO_SPEED) != IOMOJO_SETSPEED_RET)
        tavrik_log(LOG_ERR, 1, "Unable to set camera speed");

    iomojo_movehome(track);

    if (x || y) {
        // Signs pick the direction bits, and a zero axis gets LEFT or UP with a count of 0.
        // Example: x = -200, y = 10 give LEFT|DOWN, pan 180, tilt 10.
        unsigned char direction = x > 0 ? IOMOJO_DIRECTION_RIGHT : IOMOJO_DIRECTION_LEFT;
        direction |= y > 0 ? IOMOJO_DIRECTION_DOWN : IOMOJO_DIRECTION_UP;
        long long pan = std::min(std::llabs(x), static_cast<long long>(IOMOJO_MAX_PAN));
        long long tilt = std::min(std::llabs(y), static_cast<long long>(IOMOJO_MAX_TILT));
        iomojo_send_move(track, direction, static_cast<int>(pan), static_cast<int>(tilt));
    }

    tavrik_log(LOG_INFO, 0, "iomojo_center() succeed");
    return track->move_wait;
}

unsigned short iomojo_move(trackoptions *track, int dev, const coord *cent, int width, int height) {
    // Without a capture descriptor the mount is homed before each move; the
    // line must also be open before anything can be sent on it.
    if ((dev < 0 || track->dev < 0) && !iomojo_center(track, 0, 0)) return 0;

    if (!picture_size_ok(width, height, "iomojo_move")) return 0;

    unsigned char direction = 0;
    int dx, dy;
    int side_x = axis_offset(cent->x, width, &dx);
    int side_y = axis_offset(cent->y, height, &dy);
    if (side_x < 0)
        direction |= IOMOJO_DIRECTION_LEFT;
    else if (side_x > 0)
        direction |= IOMOJO_DIRECTION_RIGHT;
    if (side_y < 0)
        direction |= IOMOJO_DIRECTION_UP;
    else if (side_y > 0)
        direction |= IOMOJO_DIRECTION_DOWN;

    // Count is 72 * distance / extent: width 640 and x 480 give dx 160 and pan 18; a dx of 8 or
    // less gives 0.
    int pan = static_cast<int>(72LL * dx / width);
    int tilt = static_cast<int>(72LL * dy / height);
    if (!pan && !tilt) return 0;

    pan = std::min(pan, IOMOJO_MAX_PAN);
    tilt = std::min(tilt, IOMOJO_MAX_TILT);
    iomojo_send_move(track, direction, pan, tilt);
    // The wait grows with the larger count, unlike the other moves, which return track->move_wait:
    // pan 18 gives 18*25/90 = 5.
    return static_cast<unsigned short>(std::max(pan, tilt) * 25 / 90);
}
