#pragma once
// A pan/tilt controller on the far end of a pseudo-terminal: the code under
// test opens the terminal's path as its serial port, the controller reads
// the commands from the master side and answers like the hardware.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

using serial_msg = std::vector<uint8_t>;

class pty_controller {
  public:
    // Length of the message that starts with this byte; 0 skips the byte.
    using framer = std::function<size_t(uint8_t first)>;
    // Reply bytes for one received message (empty: no reply).
    using responder = std::function<serial_msg(const serial_msg &msg)>;

    pty_controller(framer f, responder r);
    ~pty_controller();
    pty_controller(const pty_controller &) = delete;
    pty_controller &operator=(const pty_controller &) = delete;

    const std::string &path() const { return path_; }
    // Messages received so far, in order.
    std::vector<serial_msg> frames();
    void clear();
    // Line settings the code under test put on the terminal.
    termios settings() const;
    // Puts bytes into the line before anybody asked for them.
    void inject(const serial_msg &bytes);

  private:
    void run();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    framer framer_;
    responder responder_;
    std::mutex mutex_;
    std::vector<serial_msg> frames_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Stepper controller: three-byte commands; reports a motor as moving for
// `polls` status queries after each move command.
struct stepper_model {
    int polls = 2;
    int moving_left[256] = {};
    int moving_right[256] = {};
    serial_msg answer(const serial_msg &msg);
};

size_t stepper_framer(uint8_t first);
size_t iomojo_framer(uint8_t first);
