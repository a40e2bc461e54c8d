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
        if (now.tv_sec > sent + 1) return false;
        long long left_ns =
            (static_cast<long long>(sent + 2 - now.tv_sec)) * 1000000000LL - now.tv_nsec;
        int timeout_ms = static_cast<int>(left_ns / 1000000 + 1);

        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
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
    long long d = static_cast<long long>(pos) - extent / 2;
    *distance = static_cast<int>(std::min<long long>(d < 0 ? -d : d, INT_MAX));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

bool picture_size_ok(const images *imgs, const char *who) {
    if (imgs->width > 0 && imgs->height > 0) return true;
    tavrik_log(LOG_ERR, 0, "%s: picture size %dx%d unknown, not moving", who, imgs->width,
               imgs->height);
    return false;
}

} // namespace

int track_serial_setup(context *cnt, speed_t speed) {
    const char *port = cnt->track.port;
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

    if (tcflush(fd, TCIFLUSH) < 0 || tcsetattr(fd, TCSANOW, &adtio) < 0) {
        tavrik_log(LOG_ERR, 1, "Unable to initialize serial device %s", port);
        close(fd);
        return -1;
    }

    cnt->track.dev = fd;
    return fd;
}

int stepper_command(context *cnt, unsigned short motor, unsigned short command,
                    unsigned short data) {
    int fd = cnt->track.dev;
    const unsigned char buffer[3] = {static_cast<unsigned char>(motor),
                                     static_cast<unsigned char>(command),
                                     static_cast<unsigned char>(data)};

    if (write(fd, buffer, 3) != 3) {
        tavrik_log(LOG_ERR, 1, "stepper_command port %s dev fd %i, motor %hu command %hu data %hu",
                   port_name(cnt->track.port), fd, motor, command, data);
        return 0;
    }

    unsigned char status;
    if (!serial_read_byte(fd, clock_second(), &status)) {
        errno = ETIMEDOUT;
        tavrik_log(LOG_ERR, 1, "Status byte timeout!");
        return 0;
    }
    return static_cast<signed char>(status);
}

int stepper_status(context *cnt, unsigned short motor) {
    return stepper_command(cnt, motor, STEPPER_STATUS, 0);
}

namespace {

void stepper_center_axis(context *cnt, unsigned short motor, unsigned short max, int offset) {
    stepper_command(cnt, motor, STEPPER_SPEED, cnt->track.speed);

    stepper_command(cnt, motor, STEPPER_LEFT_N, max);
    while (stepper_status(cnt, motor) & STEPPER_STATUS_LEFT) {
    }

    // The controller takes 16-bit counts (and 8 of them on the wire).
    auto back =
        static_cast<unsigned short>(static_cast<long long>(offset) * cnt->track.stepsize + max / 2);
    stepper_command(cnt, motor, STEPPER_RIGHT_N, back);
    while (stepper_status(cnt, motor) & STEPPER_STATUS_RIGHT) {
    }
}

void stepper_move_axis(context *cnt, unsigned short motor, int pos, int extent) {
    int distance;
    int side = axis_offset(pos, extent, &distance);
    if (side == 0) return;
    auto steps = static_cast<unsigned short>(
        static_cast<unsigned long>(static_cast<unsigned short>(distance)) * cnt->track.stepsize /
        static_cast<unsigned>(extent));
    if (steps) stepper_command(cnt, motor, side < 0 ? STEPPER_LEFT_N : STEPPER_RIGHT_N, steps);
}

} // namespace

unsigned short stepper_center(context *cnt, int x_offset, int y_offset) {
    if (cnt->track.dev < 0) {
        const char *port = cnt->track.port;
        tavrik_log(LOG_INFO, 0, "Try to open serial device %s", port_name(port));
        if (track_serial_setup(cnt, B9600) < 0) return 0;
        tavrik_log(LOG_INFO, 0, "Opened serial device %s and initialize, fd %i", port_name(port),
                   cnt->track.dev);
    }

    stepper_center_axis(cnt, cnt->track.motorx, cnt->track.maxx, x_offset);
    stepper_center_axis(cnt, cnt->track.motory, cnt->track.maxy, y_offset);
    return cnt->track.move_wait;
}

unsigned short stepper_move(context *cnt, const coord *cent, const images *imgs) {
    if (cnt->track.dev < 0) {
        const char *port = port_name(cnt->track.port);
        tavrik_log(LOG_INFO, 0, "No device %s started yet , trying stepper_center()", port);
        if (!stepper_center(cnt, 0, 0)) {
            tavrik_log(LOG_ERR, 1,
                       "Stepper_center() failed to initialize stepper device on %s , fd [%i].",
                       port, cnt->track.dev);
            return 0;
        }
        tavrik_log(LOG_INFO, 0, "stepper_center() succeed , device started %s , fd [%i]", port,
                   cnt->track.dev);
    }

    if (!picture_size_ok(imgs, "stepper_move")) return 0;
    stepper_move_axis(cnt, cnt->track.motorx, cent->x, imgs->width);
    stepper_move_axis(cnt, cnt->track.motory, cent->y, imgs->height);
    return cnt->track.move_wait;
}

unsigned char iomojo_command(context *cnt, const unsigned char *bytes, int length,
                             int expect_reply) {
    int fd = cnt->track.dev;
    if (write(fd, bytes, static_cast<size_t>(length)) != length) {
        tavrik_log(LOG_ERR, 1, "iomojo_command: write to serial device %s failed",
                   port_name(cnt->track.port));
        return 0;
    }
    if (!expect_reply) return 0;

    unsigned char reply;
    if (!serial_read_byte(fd, clock_second(), &reply)) {
        errno = ETIMEDOUT;
        tavrik_log(LOG_ERR, 1, "Return byte timeout!");
        return 0;
    }
    return reply;
}

unsigned char iomojo_setspeed(context *cnt, unsigned char speed) {
    const unsigned char command[3] = {IOMOJO_SETSPEED_CMD,
                                      static_cast<unsigned char>(cnt->track.iomojo_id), speed};
    return iomojo_command(cnt, command, 3, 1);
}

void iomojo_movehome(context *cnt) {
    const unsigned char command[2] = {IOMOJO_MOVEHOME,
                                      static_cast<unsigned char>(cnt->track.iomojo_id)};
    iomojo_command(cnt, command, 2, 0);
}

namespace {

void iomojo_send_move(context *cnt, unsigned char direction, int pan, int tilt) {
    const unsigned char command[5] = {IOMOJO_MOVEOFFSET_CMD,
                                      static_cast<unsigned char>(cnt->track.iomojo_id), direction,
                                      static_cast<unsigned char>(std::min(pan, IOMOJO_MAX_PAN)),
                                      static_cast<unsigned char>(std::min(tilt, IOMOJO_MAX_TILT))};
    iomojo_command(cnt, command, 5, 0);
}

} // namespace

unsigned short iomojo_center(context *cnt, int x, int y) {
    if (cnt->track.dev < 0 && track_serial_setup(cnt, B19200) < 0) return 0;

    if (iomojo_setspeed(cnt, IOMOJO_SPEED) != IOMOJO_SETSPEED_RET)
        tavrik_log(LOG_ERR, 1, "Unable to set camera speed");

    iomojo_movehome(cnt);

    if (x || y) {
        unsigned char direction = x > 0 ? IOMOJO_DIRECTION_RIGHT : IOMOJO_DIRECTION_LEFT;
        direction |= y > 0 ? IOMOJO_DIRECTION_DOWN : IOMOJO_DIRECTION_UP;
        long long pan = std::min(std::llabs(x), static_cast<long long>(IOMOJO_MAX_PAN));
        long long tilt = std::min(std::llabs(y), static_cast<long long>(IOMOJO_MAX_TILT));
        iomojo_send_move(cnt, direction, static_cast<int>(pan), static_cast<int>(tilt));
    }

    tavrik_log(LOG_INFO, 0, "iomojo_center() succeed");
    return cnt->track.move_wait;
}

unsigned short iomojo_move(context *cnt, int dev, const coord *cent, const images *imgs) {
    // Without a capture descriptor the mount is homed before each move; the
    // line must also be open before anything can be sent on it.
    if ((dev < 0 || cnt->track.dev < 0) && !iomojo_center(cnt, 0, 0)) return 0;

    if (!picture_size_ok(imgs, "iomojo_move")) return 0;

    unsigned char direction = 0;
    int dx, dy;
    int side_x = axis_offset(cent->x, imgs->width, &dx);
    int side_y = axis_offset(cent->y, imgs->height, &dy);
    if (side_x < 0)
        direction |= IOMOJO_DIRECTION_LEFT;
    else if (side_x > 0)
        direction |= IOMOJO_DIRECTION_RIGHT;
    if (side_y < 0)
        direction |= IOMOJO_DIRECTION_UP;
    else if (side_y > 0)
        direction |= IOMOJO_DIRECTION_DOWN;

    int pan = static_cast<int>(72LL * dx / imgs->width);
    int tilt = static_cast<int>(72LL * dy / imgs->height);
    if (!pan && !tilt) return 0;

    pan = std::min(pan, IOMOJO_MAX_PAN);
    tilt = std::min(tilt, IOMOJO_MAX_TILT);
    iomojo_send_move(cnt, direction, pan, tilt);
    return static_cast<unsigned short>(std::max(pan, tilt) * 25 / 90);
}
