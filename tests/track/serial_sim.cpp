/*
 * Stands in for a serial controller on a pseudo-terminal. The program under test opens the slave
 * end by its path, while a background thread reads the master end. The thread cuts the byte stream
 * into messages with the framer, records each one, and writes back whatever the responder returns.
 * stepper_model answers as a stepper controller. After a move command it reports a motor as moving
 * for a set number of status polls.
 */
#include "track/serial_sim.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <unistd.h>

pty_controller::pty_controller(framer f, responder r)
    : framer_(std::move(f)), responder_(std::move(r)) {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        // The test is marked failed, but construction goes on with an empty path.
        name[0] = '\0';
    }
    path_ = name;
    thread_ = std::thread([this] { run(); });
}

pty_controller::~pty_controller() {
    // run checks stop_ at least every 20 ms while no input arrives, so join does not wait long.
    stop_ = true;
    thread_.join();
    close(slave_);
    close(master_);
}

std::vector<serial_msg> pty_controller::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void pty_controller::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

termios pty_controller::settings() const {
    termios t{};
    // The settings are read from the slave end, where the program under test applies its own.
    tcgetattr(slave_, &t);
    return t;
}

void pty_controller::inject(const serial_msg &bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
}

void pty_controller::run() {
    serial_msg pending;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        uint8_t buf[64];
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) continue;
        // pending carries partial messages over from one read to the next.
        pending.insert(pending.end(), buf, buf + n);

        for (;;) {
            if (pending.empty()) break;
            size_t len = framer_(pending[0]);
            if (len == 0) {
                // A length of 0 marks an unknown leading byte; dropping bytes one at a time
                // resynchronises on the next valid start.
                pending.erase(pending.begin());
                continue;
            }
            // An incomplete message stays pending until more bytes arrive.
            if (pending.size() < len) break;
            serial_msg msg(pending.begin(), pending.begin() + static_cast<long>(len));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(len));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(msg);
            }
            // Each reply is written before the next message is framed, so replies come back in
            // request order.
            serial_msg reply = responder_(msg);
            if (!reply.empty()) {
                ssize_t w = write(master_, reply.data(), reply.size());
                (void)w;
            }
        }
    }
}

serial_msg stepper_model::answer(const serial_msg &msg) {
    // Byte 0 is the motor and byte 1 the command; stepper_framer makes every message three bytes
    // long.
    uint8_t motor = msg[0];
    switch (msg[1]) {
    // A status poll sets bit 1 for left and bit 2 for right, counting each down. With polls 2, a
    // left move reads 1 twice, then 0.
    case 0: {
        uint8_t status = 0;
        if (moving_left[motor] > 0) {
            status |= 1;
            --moving_left[motor];
        }
        if (moving_right[motor] > 0) {
            status |= 2;
            --moving_right[motor];
        }
        return {status};
    }
    case 1:
        moving_left[motor] = polls;
        return {0};
    case 2:
        moving_right[motor] = polls;
        return {0};
    default:
        return {0};
    }
}

size_t stepper_framer(uint8_t) {
    return 3;
}

size_t iomojo_framer(uint8_t first) {
    switch (first) {
    case 0xfd:
        return 3;
    case 0xf9:
        return 2;
    case 0xfe:
        return 5;
    default:
        // Unknown first bytes give 0, which run discards as noise.
        return 0;
    }
}
