// Stepper controllers and iomojo cameras on a serial line, against simulated
// controllers on pseudo-terminals.

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>

#include "track/serial_sim.hpp"
#include "track/track.hpp"
#include "track/track_fixture.hpp"
#include "track/track_serial.hpp"

namespace {

using std::chrono::steady_clock;

// Elapsed time on the monotonic clock in seconds, used to bound the timeouts of silent controllers
// from both sides.
double seconds_since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// ---------------------------------------------------------------- line set-up

struct line_case {
    // name names the instance, type selects the mount, and speed is the termios speed constant the
    // line must be set to.
    const char *name;
    unsigned short type;
    speed_t speed;
};

void PrintTo(const line_case &c, std::ostream *os) {
    *os << c.name;
}

class SerialLine : public ::testing::TestWithParam<line_case> {};

// The stepper answers through its model. The iomojo simulation answers 'P' only to the set-speed
// command, so the iomojo set-up sees its speed accepted and does not wait out a timeout.
TEST_P(SerialLine, OpensRawLineAtTheMountsSpeed) {
    const line_case &c = GetParam();
    stepper_model stepper;
    pty_controller line(c.type == TRACK_TYPE_STEPPER ? stepper_framer : iomojo_framer,
                        [&](const serial_msg &msg) {
                            if (c.type == TRACK_TYPE_STEPPER) return stepper.answer(msg);
                            return msg[0] == IOMOJO_SETSPEED_CMD ? serial_msg{'P'} : serial_msg{};
                        });
    tracked_context t;
    // The line is opened by the tracking code, so the fixture closes it at the end.
    t.owns_dev = true;
    t.set("track_type", std::to_string(c.type).c_str());
    t.set("track_port", line.path().c_str());

    // With no descriptor passed (-1), centring opens track_port itself and stores the descriptor
    // in track.dev.
    EXPECT_EQ(track_center(&t.cnt->track, -1, 1, 0, 0), 10);
    ASSERT_GE(t.cnt->track.dev, 0);

    termios tio = line.settings();
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    // The mask checks only these bits: 8 data bits, receiver on, modem lines ignored, no parity,
    // one stop bit and no hardware flow control. Other c_cflag bits are not compared.
    EXPECT_EQ(tio.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CSTOPB | CRTSCTS),
              static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // VMIN and VTIME of 0 make a read return at once with whatever is waiting, so any wait for a
    // reply has to be timed by the code itself.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// owns_dev stays false here because track_close is expected to close the descriptor itself.
TEST_P(SerialLine, CloseReleasesTheLine) {
    const line_case &c = GetParam();
    stepper_model stepper;
    pty_controller line(c.type == TRACK_TYPE_STEPPER ? stepper_framer : iomojo_framer,
                        [&](const serial_msg &msg) {
                            if (c.type == TRACK_TYPE_STEPPER) return stepper.answer(msg);
                            return msg[0] == IOMOJO_SETSPEED_CMD ? serial_msg{'P'} : serial_msg{};
                        });
    tracked_context t;
    t.set("track_type", std::to_string(c.type).c_str());
    t.set("track_port", line.path().c_str());
    track_center(&t.cnt->track, -1, 1, 0, 0);
    int fd = t.cnt->track.dev;
    ASSERT_GE(fd, 0);

    track_close(&t.cnt->track);
    EXPECT_EQ(t.cnt->track.dev, -1);
    // errno is cleared first so that the check sees the value set by this fcntl call and not one
    // left by earlier calls.
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

INSTANTIATE_TEST_SUITE_P(Mounts, SerialLine,
                         ::testing::Values(line_case{"stepper", TRACK_TYPE_STEPPER, B9600},
                                           line_case{"iomojo", TRACK_TYPE_IOMOJO, B19200}),
                         [](const auto &info) { return std::string(info.param.name); });

// Serial mounts open their own port. With an unopenable path, both the centring and the move
// return 0, log the path, and leave track.dev at -1.
TEST(SerialLineErrors, MissingPortFailsWithoutOpening) {
    for (unsigned short type : {TRACK_TYPE_STEPPER, TRACK_TYPE_IOMOJO}) {
        SCOPED_TRACE(type);
        tracked_context t;
        t.set("track_type", std::to_string(type).c_str());
        t.set("track_port", "/nonexistent/tavrik-serial");
        testing::internal::CaptureStderr();
        EXPECT_EQ(track_center(&t.cnt->track, -1, 1, 0, 0), 0);
        coord c = centre(0, 0);
        images imgs = picture(320, 240);
        EXPECT_EQ(track_move(&t.cnt->track, 3, &c, imgs.width, imgs.height, 1), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Unable to open serial device /nonexistent/tavrik-serial"),
                  std::string::npos)
            << log;
        EXPECT_EQ(t.cnt->track.dev, -1);
    }
}

// A pipe gives a real open descriptor, so the test can show that track_close neither closes it nor
// resets the field for these types.
TEST(SerialLineErrors, CloseLeavesTheCaptureDescriptorOfCameraMounts) {
    // The pwc and UVC mounts keep the capture descriptor in the same field.
    for (unsigned short type : {TRACK_TYPE_PWC, TRACK_TYPE_UVC}) {
        SCOPED_TRACE(type);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        tracked_context t;
        t.set("track_type", std::to_string(type).c_str());
        t.cnt->track.dev = fds[0];
        track_close(&t.cnt->track);
        EXPECT_EQ(t.cnt->track.dev, fds[0]);
        EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
        close(fds[0]);
        close(fds[1]);
    }
}

// -------------------------------------------------------------------- stepper

class Stepper : public ::testing::Test {
  protected:
    // Members are built in this order: the model exists before the controller thread can call it,
    // and the path exists before SetUp reads it. They are destroyed the other way round, so the
    // context closes its descriptor while the controller is still running.
    stepper_model model;
    pty_controller line{stepper_framer, [this](const serial_msg &msg) { return model.answer(msg); }};
    tracked_context t;

    // 273 does not fit in a byte. Each stepper message carries only the low byte of its value,
    // which the expected 0x11 shows.
    void SetUp() override {
        t.owns_dev = true;
        t.set("track_type", "1");
        t.set("track_port", line.path().c_str());
        t.set("track_motorx", "3");
        t.set("track_motory", "4");
        t.set("track_maxx", "273"); // 0x111: low byte 0x11 must pass a raw line
        t.set("track_maxy", "200");
        t.set("track_auto", "on");
    }

    // The full centring sequence of one axis with the model's two busy polls.
    static std::vector<serial_msg> centre_axis(uint8_t motor, uint8_t max_low, uint8_t back_low) {
        // One axis: three moves, the second carrying the axis maximum's low byte and the third the
        // return position's low byte. Each move is followed by three status queries, the model
        // answering busy twice before the third shows the motor stopped.
        return {{motor, 7, 255}, {motor, 1, max_low}, {motor, 0, 0},
                {motor, 0, 0},   {motor, 0, 0},       {motor, 2, back_low},
                {motor, 0, 0},   {motor, 0, 0},       {motor, 0, 0}};
    }
};

TEST_F(Stepper, CentreRunsEachAxisToItsEndAndBack) {
    // x: 7 * 40 + 273 / 2 = 416, sent as its low byte 0xa0; y: -1 * 40 + 100 = 60.
    EXPECT_EQ(track_center(&t.cnt->track, -1, 1, 7, -1), 10);

    // Both axes are centred in turn, x (motor 3) fully before y (motor 4).
    std::vector<serial_msg> expected = centre_axis(3, 0x11, 0xa0);
    std::vector<serial_msg> y = centre_axis(4, 200, 60);
    expected.insert(expected.end(), y.begin(), y.end());
    EXPECT_EQ(line.frames(), expected);
}

// With no centring yet, the first automatic move centres first. Offsets 0, 0 give x = 273 / 2 =
// 136 and y = 200 / 2 = 100, and only then comes the step.
TEST_F(Stepper, FirstMoveCentresThenSteps) {
    coord c = centre(300, 144);
    images imgs = picture(352, 288);
    EXPECT_EQ(track_move(&t.cnt->track, -1, &c, imgs.width, imgs.height, 0), 10);

    std::vector<serial_msg> expected = centre_axis(3, 0x11, 136);
    std::vector<serial_msg> y = centre_axis(4, 200, 100);
    expected.insert(expected.end(), y.begin(), y.end());
    // 124 * 40 / 352 = 14 steps right; the middle row moves nothing.
    expected.push_back({3, 2, 14});
    EXPECT_EQ(line.frames(), expected);
}

// sent lists only the messages after the centring, which the test clears away.
struct step_case {
    int x, y;
    std::vector<serial_msg> sent;
};

void PrintTo(const step_case &c, std::ostream *os) {
    *os << "centre " << c.x << "," << c.y;
}

class StepperMoves : public Stepper, public ::testing::WithParamInterface<step_case> {};

TEST_P(StepperMoves, StepsTowardsTheCentre) {
    ASSERT_EQ(track_center(&t.cnt->track, -1, 1, 0, 0), 10);
    // The centring messages are cleared so only the move's messages are compared. A tracking step
    // gets no status queries after it in any case.
    line.clear();

    const step_case &c = GetParam();
    coord cent = centre(c.x, c.y);
    images imgs = picture(352, 288);
    EXPECT_EQ(track_move(&t.cnt->track, -1, &cent, imgs.width, imgs.height, 0), 10);
    EXPECT_EQ(line.frames(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepperMoves,
    ::testing::Values(step_case{300, 144, {{3, 2, 14}}},
                      // 176 * 40 / 352 and 144 * 40 / 288: 20 steps left and up.
                      step_case{0, 0, {{3, 1, 20}, {4, 1, 20}}},
                      // Middle column: only y, 143 * 40 / 288 = 19 down.
                      step_case{176, 287, {{4, 2, 19}}},
                      // Off the middle by less than one step: nothing sent.
                      step_case{180, 146, {}}));

// Width 0 returns 0 frames, logs the size, and sends nothing, so the step calculation never
// divides by it.
TEST_F(Stepper, UnknownPictureSizeMovesNothing) {
    ASSERT_EQ(track_center(&t.cnt->track, -1, 1, 0, 0), 10);
    line.clear();
    coord c = centre(10, 10);
    images imgs = picture(0, 288);
    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, -1, &c, imgs.width, imgs.height, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("picture size 0x288 unknown"), std::string::npos) << log;
    EXPECT_TRUE(line.frames().empty());
}

// With track_auto off, neither an automatic move nor a non-manual centring opens the port or sends
// a byte.
TEST_F(Stepper, AutoOffLeavesTheLineClosed) {
    t.set("track_auto", "off");
    coord c = centre(0, 0);
    images imgs = picture(352, 288);
    EXPECT_EQ(track_move(&t.cnt->track, -1, &c, imgs.width, imgs.height, 0), 0);
    EXPECT_EQ(track_center(&t.cnt->track, -1, 0, 0, 0), 0);
    EXPECT_EQ(t.cnt->track.dev, -1);
    EXPECT_TRUE(line.frames().empty());
}

// reply is the single byte the controller answers with; status is the int expected back. Bytes
// from 0x80 up come back negative, 0x80 as -128 and 0xff as -1.
struct status_case {
    uint8_t reply;
    int status;
};

void PrintTo(const status_case &c, std::ostream *os) {
    *os << "reply " << int(c.reply);
}

class StepperStatus : public ::testing::TestWithParam<status_case> {};

// The line is set up and commanded directly, without a track type. Only the low bytes of 0x111 and
// 0x213 are sent, giving 0x11 and 0x13.
TEST_P(StepperStatus, ReplyIsSignExtended) {
    const status_case &c = GetParam();
    pty_controller line(stepper_framer, [&](const serial_msg &) { return serial_msg{c.reply}; });
    tracked_context t;
    t.owns_dev = true;
    t.set("track_port", line.path().c_str());
    ASSERT_GE(track_serial_setup(&t.cnt->track, B9600), 0);

    // The simulated controller answers every message with the same byte, so the reply is the one
    // under test.
    EXPECT_EQ(stepper_command(&t.cnt->track, 0x0d, 0x111, 0x213), c.status);
    EXPECT_EQ(line.frames(), (std::vector<serial_msg>{{0x0d, 0x11, 0x13}}));
}

INSTANTIATE_TEST_SUITE_P(Replies, StepperStatus,
                         ::testing::Values(status_case{0x00, 0}, status_case{0x02, 2},
                                           status_case{0x7f, 127}, status_case{0x80, -128},
                                           status_case{0xff, -1}));

// A silent controller makes stepper_status log a timeout and return 0 after about a second. The
// upper bound of 4 s catches a hang without being strict about scheduling.
TEST(StepperSilent, NoReplyGivesStatusZeroAfterTheWait) {
    pty_controller line(stepper_framer, [](const serial_msg &) { return serial_msg{}; });
    tracked_context t;
    t.owns_dev = true;
    t.set("track_port", line.path().c_str());
    ASSERT_GE(track_serial_setup(&t.cnt->track, B9600), 0);

    testing::internal::CaptureStderr();
    auto start = steady_clock::now();
    EXPECT_EQ(stepper_status(&t.cnt->track, 1), 0);
    double waited = seconds_since(start);
    std::string log = testing::internal::GetCapturedStderr();

    // Until the second after the sending one has passed: 1 to 2 s, and no hang.
    EXPECT_GE(waited, 0.99);
    EXPECT_LT(waited, 4.0);
    EXPECT_NE(log.find("Status byte timeout!"), std::string::npos) << log;
    EXPECT_EQ(line.frames(), (std::vector<serial_msg>{{1, 0, 0}}));
}

// --------------------------------------------------------------------- iomojo

class Iomojo : public ::testing::Test {
  protected:
    // Only the set-speed command gets a reply ('P'); every other iomojo message goes unanswered,
    // as the controller sends no reply to moves.
    pty_controller line{iomojo_framer, [](const serial_msg &msg) {
                            return msg[0] == IOMOJO_SETSPEED_CMD ? serial_msg{'P'} : serial_msg{};
                        }};
    tracked_context t;

    void SetUp() override {
        t.owns_dev = true;
        // Type 2 is the iomojo mount; the id 13 appears as the second byte of every message below.
        t.set("track_type", "2");
        t.set("track_port", line.path().c_str());
        t.set("track_iomojo_id", "13"); // a carriage return must pass unchanged
        t.set("track_auto", "on");
    }

    // Sent messages, waiting briefly for those that need no reply.
    std::vector<serial_msg> sent(size_t count) {
        // Moves get no reply, so a tracking call can return before the controller thread has read
        // them. This polls every 5 ms for about a second, then waits 20 ms more so that any extra
        // message would show in the result.
        for (int i = 0; i < 200 && line.frames().size() < count; i++)
            usleep(5000);
        usleep(20000); // and nothing more arrives
        return line.frames();
    }
};

// sent is every message from the centring. The first two, which home the camera, are always there;
// a move follows only when the offset is not zero.
struct iomojo_centre_case {
    int x, y;
    std::vector<serial_msg> sent;
};

void PrintTo(const iomojo_centre_case &c, std::ostream *os) {
    *os << "to " << c.x << "," << c.y;
}

class IomojoCentre : public Iomojo, public ::testing::WithParamInterface<iomojo_centre_case> {};

TEST_P(IomojoCentre, HomesThenMovesToTheOffset) {
    const iomojo_centre_case &c = GetParam();
    EXPECT_EQ(track_center(&t.cnt->track, -1, 1, c.x, c.y), 10);
    EXPECT_EQ(sent(c.sent.size()), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IomojoCentre,
    ::testing::Values(
        iomojo_centre_case{0, 0, {{0xfd, 13, 40}, {0xf9, 13}}},
        // Left and down, tilt capped at 60.
        iomojo_centre_case{-20, 100, {{0xfd, 13, 40}, {0xf9, 13}, {0xfe, 13, 2 | 8, 20, 60}}},
        // Right and up, pan capped at 180.
        iomojo_centre_case{500, -7, {{0xfd, 13, 40}, {0xf9, 13}, {0xfe, 13, 1 | 4, 180, 7}}}));

struct iomojo_move_case {
    int x, y;
    unsigned short frames;
    std::vector<serial_msg> sent;
};

void PrintTo(const iomojo_move_case &c, std::ostream *os) {
    *os << "centre " << c.x << "," << c.y;
}

class IomojoMoves : public Iomojo, public ::testing::WithParamInterface<iomojo_move_case> {};

TEST_P(IomojoMoves, TurnsTowardsTheDovidi) {
    ASSERT_EQ(track_center(&t.cnt->track, -1, 1, 0, 0), 10);
    // Waiting for the two homing messages before the clear keeps them from arriving after it and
    // landing in the move's list.
    sent(2);
    line.clear();

    const iomojo_move_case &c = GetParam();
    coord cent = centre(c.x, c.y);
    images imgs = picture(320, 240);
    // The frame count follows the larger of the two amounts; in the case of 35 and 36, 36 * 25 /
    // 90 gives 10.
    EXPECT_EQ(track_move(&t.cnt->track, 5, &cent, imgs.width, imgs.height, 0), c.frames);
    EXPECT_EQ(sent(c.sent.size()), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, IomojoMoves,
                         ::testing::Values(
                             // 160 * 72 / 320 = 36 left, no tilt: 36 * 25 / 90 = 10 frames.
                             iomojo_move_case{0, 120, 10, {{0xfe, 13, 2, 36, 0}}},
                             // 159 * 72 / 320 = 35 right, 120 * 72 / 240 = 36 up.
                             iomojo_move_case{319, 0, 10, {{0xfe, 13, 1 | 4, 35, 36}}},
                             // 40 * 72 / 320 = 9 right, 100 * 72 / 240 = 30 down: 30 * 25 / 90 = 8.
                             iomojo_move_case{200, 220, 8, {{0xfe, 13, 1 | 8, 9, 30}}},
                             // Too close to the middle for a whole unit: nothing moves.
                             iomojo_move_case{161, 121, 0, {}}, iomojo_move_case{160, 120, 0, {}}));

// With no line opened yet, the first automatic move opens it and homes the camera before turning.
TEST_F(Iomojo, MoveOpensTheLineFirst) {
    coord cent = centre(0, 120);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, 5, &cent, imgs.width, imgs.height, 0), 10);
    EXPECT_EQ(sent(3), (std::vector<serial_msg>{{0xfd, 13, 40}, {0xf9, 13}, {0xfe, 13, 2, 36, 0}}));
}

// A capture descriptor of -1 makes each move home the camera again, so two moves give the three
// messages twice.
TEST_F(Iomojo, WithoutCaptureDescriptorEveryMoveStartsFromHome) {
    coord cent = centre(0, 120);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, -1, &cent, imgs.width, imgs.height, 0), 10);
    EXPECT_EQ(track_move(&t.cnt->track, -1, &cent, imgs.width, imgs.height, 0), 10);
    std::vector<serial_msg> once = {{0xfd, 13, 40}, {0xf9, 13}, {0xfe, 13, 2, 36, 0}};
    std::vector<serial_msg> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(sent(6), twice);
}

// No reply ever comes, yet centring still returns 10 after about a second and sends all three
// messages. With no track_iomojo_id set, the id byte is 0, and 10, 10 goes right and down by 10
// each.
TEST(IomojoSilent, CameraThatNeverAnswersStillGetsItsMoves) {
    pty_controller line(iomojo_framer, [](const serial_msg &) { return serial_msg{}; });
    // A stale "accepted" byte waiting on the line must not pass for the reply.
    line.inject({'P'});
    tracked_context t;
    t.owns_dev = true;
    t.set("track_type", "2");
    t.set("track_port", line.path().c_str());

    testing::internal::CaptureStderr();
    auto start = steady_clock::now();
    EXPECT_EQ(track_center(&t.cnt->track, -1, 1, 10, 10), 10);
    double waited = seconds_since(start);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_GE(waited, 0.99);
    EXPECT_LT(waited, 4.0);
    EXPECT_NE(log.find("Return byte timeout!"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to set camera speed"), std::string::npos) << log;
    // The moves follow the one-second wait, so their arrival is polled for here as in the
    // fixture's sent().
    for (int i = 0; i < 200 && line.frames().size() < 3; i++)
        usleep(5000);
    EXPECT_EQ(line.frames(),
              (std::vector<serial_msg>{{0xfd, 0, 40}, {0xf9, 0}, {0xfe, 0, 1 | 8, 10, 10}}));
}

} // namespace
