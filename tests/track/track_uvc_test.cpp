// UVC webcams: pan/tilt controls, against a simulated driver.

#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "track/driver_sim.hpp"
#include "track/track.hpp"
#include "track/track_fixture.hpp"
#include "track/track_uvc.hpp"

namespace {

// Tests the UVC pan/tilt path of the tracking code against a simulated mount driver that records
// each ioctl with its request, control id, value and time. Each test runs track_center (absolute
// angles) or track_move (relative degrees when manual is nonzero, picture coordinates otherwise)
// on a tracked_context, then checks the controls written, the return value and the angles counted
// in the track state. A reset is the first thing either call does when the state has not been
// through one, and it clears the counted angles. The parameterised suites cover clipping to the
// limits, the picture-to-degree conversion and no-op moves.
constexpr int FD = sim_mount_driver::FD;
using control = std::pair<unsigned int, int>; // control id, value

// The driver and context are fresh for each test, so recorded calls and the track state never
// carry over.
class Uvc : public ::testing::Test {
  protected:
    sim_mount_driver driver;
    tracked_context t;

    // Every test runs with these two settings in place before it touches the track functions.
    void SetUp() override {
        t.set("track_type", "5");
        t.set("track_auto", "on");
    }

    // The state after a reset, without its eight-second wait.
    void mount_ready(int pan_angle = 0, int tilt_angle = 0) {
        // These limits match what the first centring test expects a reset to leave, so tests that
        // skip the reset see the same mount.
        t.cnt->track.dev = FD;
        t.cnt->track.panmin = -70;
        t.cnt->track.panmax = 70;
        t.cnt->track.tiltmin = -30;
        t.cnt->track.tiltmax = 30;
        t.cnt->track.minmaxfound = 1;
        t.cnt->track.pan_angle = pan_angle;
        t.cnt->track.tilt_angle = tilt_angle;
    }

    // Keeps only control writes as (id, value) pairs, dropping queries, so expectations list just
    // what was sent to the mount.
    std::vector<control> controls_set() {
        std::vector<control> out;
        for (const driver_call &c : driver.calls())
            if (c.request == VIDIOC_S_CTRL) out.emplace_back(c.id, c.a);
        return out;
    }
};

// On a fresh context the reset comes first; the query of the pan control follows after the
// eight-second wait, and the tilt write is the only move: 0 to 10 degrees gives 10 * -64 = -640
// units.
TEST_F(Uvc, FirstCentringResetsAndLeavesOutOfRangeAxesAlone) {
    // 1000 is the "leave alone" value: outside -70..70, so no pan.
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, 1000, 10), 10);

    std::vector<driver_call> calls = driver.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request, VIDIOC_S_CTRL);
    EXPECT_EQ(calls[0].id, 0x08000009u);
    EXPECT_EQ(calls[0].a, 3);
    EXPECT_EQ(calls[1].request, VIDIOC_QUERYCTRL);
    EXPECT_EQ(calls[1].id, static_cast<unsigned int>(V4L2_CID_PAN_RELATIVE));
    EXPECT_GE(calls[1].when - calls[0].when, std::chrono::milliseconds(7990));
    EXPECT_EQ(calls[2].request, VIDIOC_S_CTRL);
    EXPECT_EQ(calls[2].id, static_cast<unsigned int>(V4L2_CID_TILT_RELATIVE));
    EXPECT_EQ(calls[2].a, -640);

    EXPECT_EQ(t.cnt->track.dev, FD);
    EXPECT_EQ(t.cnt->track.minmaxfound, 1);
    EXPECT_EQ(t.cnt->track.panmin, -70);
    EXPECT_EQ(t.cnt->track.panmax, 70);
    EXPECT_EQ(t.cnt->track.tiltmin, -30);
    EXPECT_EQ(t.cnt->track.tiltmax, 30);
    EXPECT_EQ(t.cnt->track.pan_angle, 0);
    EXPECT_EQ(t.cnt->track.tilt_angle, 10);
}

// The x value 7777 makes a manual move reset the mount and skip the pan; tilt -5 is then counted
// from 0, not from the 5 set up before, giving -5 * -64 = 320 units.
TEST_F(Uvc, ManualRequest7777ResetsAndDropsThePan) {
    mount_ready(20, 5);
    coord cent = centre(7777, -5);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);

    std::vector<driver_call> calls = driver.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Only control writes were made, so the wait after the reset falls between the two recorded
    // calls.
    EXPECT_EQ(calls[1].when - calls[0].when >= std::chrono::milliseconds(7990), true);
    EXPECT_EQ(controls_set(),
              (std::vector<control>{{0x08000009u, 3}, {V4L2_CID_TILT_RELATIVE, 320}}));
    // Counted again from the starting position.
    EXPECT_EQ(t.cnt->track.pan_angle, 0);
    EXPECT_EQ(t.cnt->track.tilt_angle, -5);
}

// No mount_ready here, so track_move starts with a reset and afterwards leaves dev and minmaxfound
// set.
TEST_F(Uvc, FirstAutomaticMoveResetsThenFollowsTheDovidi) {
    // Dovidi at the right edge on the middle row: after the reset the mount
    // turns right by step_angle_x, not towards the left edge.
    coord cent = centre(319, 120);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 0), 10);
    EXPECT_EQ(controls_set(),
              (std::vector<control>{{0x08000009u, 3}, {V4L2_CID_PAN_RELATIVE, -576}}));
    EXPECT_EQ(t.cnt->track.minmaxfound, 1);
    EXPECT_EQ(t.cnt->track.dev, FD);
    // (319 - 160) * 10 / 160 = 9 degrees with integer division, sent as 9 * -64 = -576.
    EXPECT_EQ(t.cnt->track.pan_angle, 9);
    EXPECT_EQ(t.cnt->track.tilt_angle, 0);
}

// Both axes are written as separate controls with at least a second between them, and the
// simulated driver sums the units it received.
TEST_F(Uvc, PanThenTiltASecondApart) {
    mount_ready();
    coord cent = centre(10, -5);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);

    std::vector<driver_call> calls = driver.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(controls_set(),
              (std::vector<control>{{V4L2_CID_PAN_RELATIVE, -640}, {V4L2_CID_TILT_RELATIVE, 320}}));
    EXPECT_GE(calls[1].when - calls[0].when, std::chrono::milliseconds(990));
    EXPECT_EQ(t.cnt->track.pan_angle, 10);
    EXPECT_EQ(t.cnt->track.tilt_angle, -5);
    EXPECT_EQ(driver.uvc_pan_units, -640);
    EXPECT_EQ(driver.uvc_tilt_units, 320);
}

// One relative move: the starting angles, the requested x and y, whether they are manual degrees
// or picture coordinates, the controls expected and the counted angles afterwards. An empty sent
// list means track_move must return 0.
struct move_case {
    const char *name;
    int pan_angle, tilt_angle;
    int x, y;
    unsigned short manual;
    std::vector<control> sent;
    int new_pan, new_tilt;
};

// Makes gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const move_case &c, std::ostream *os) {
    *os << c.name;
}

class UvcMoves : public Uvc, public ::testing::WithParamInterface<move_case> {};

// Manual moves add x and y to the counted angles and clip the sum to the limits; the control
// carries only the clipped difference.
TEST_P(UvcMoves, MovesWithinTheLimits) {
    const move_case &c = GetParam();
    mount_ready(c.pan_angle, c.tilt_angle);
    coord cent = centre(c.x, c.y);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, c.manual),
              c.sent.empty() ? 0 : 10);
    EXPECT_EQ(controls_set(), c.sent);
    EXPECT_EQ(t.cnt->track.pan_angle, c.new_pan);
    EXPECT_EQ(t.cnt->track.tilt_angle, c.new_tilt);
}

constexpr unsigned int PAN = V4L2_CID_PAN_RELATIVE;
constexpr unsigned int TILT = V4L2_CID_TILT_RELATIVE;

INSTANTIATE_TEST_SUITE_P(
    Cases, UvcMoves,
    ::testing::Values(move_case{"pan_cut_right", 60, 0, 20, 0, 1, {{PAN, -640}}, 70, 0},
                      move_case{"pan_cut_left", -60, 0, -20, 0, 1, {{PAN, 640}}, -70, 0},
                      move_case{"tilt_cut_up", 0, 25, 0, 10, 1, {{TILT, -320}}, 0, 30},
                      move_case{"tilt_cut_down", 0, -25, 0, -10, 1, {{TILT, 320}}, 0, -30},
                      move_case{"absurd_pan", 0, 0, INT_MIN, 0, 1, {{PAN, 4480}}, -70, 0},
                      // Dovidi at the left edge, middle row: step_angle_x degrees.
                      move_case{"auto_left_edge", 0, 0, 0, 120, 0, {{PAN, 640}}, -10, 0},
                      // Dovidi low in the middle column tilts down: 10 * -119 / 120 = -9.
                      move_case{"auto_below", 0, 0, 160, 239, 0, {{TILT, 576}}, 0, -9},
                      // The middle of the picture is left alone.
                      move_case{"auto_middle", 3, 4, 170, 110, 0, {}, 3, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// One absolute centring: the counted angles before, the target x and y, the controls expected and
// the angles afterwards.
struct centre_case {
    const char *name;
    int pan_angle, tilt_angle;
    int x, y;
    std::vector<control> sent;
    int new_pan, new_tilt;
};

void PrintTo(const centre_case &c, std::ostream *os) {
    *os << c.name;
}

class UvcCentre : public Uvc, public ::testing::WithParamInterface<centre_case> {};

// The mount moves by target minus counted angle, e.g. pan 20 to -30 is -50 degrees, 3200 units; a
// target equal to the current angle writes nothing.
TEST_P(UvcCentre, MovesByTheDifferenceToTheCountedAngles) {
    const centre_case &c = GetParam();
    mount_ready(c.pan_angle, c.tilt_angle);
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, c.x, c.y), 10);
    EXPECT_EQ(controls_set(), c.sent);
    EXPECT_EQ(t.cnt->track.pan_angle, c.new_pan);
    EXPECT_EQ(t.cnt->track.tilt_angle, c.new_tilt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UvcCentre,
    ::testing::Values(centre_case{"pan_only", 20, 3, -30, 1000, {{PAN, 3200}}, -30, 3},
                      centre_case{"tilt_only", 20, 3, 1000, -30, {{TILT, 2112}}, 20, -30},
                      centre_case{"limits_are_inside", 0, 0, 70, 1000, {{PAN, -4480}}, 70, 0},
                      centre_case{"already_there", 5, 5, 5, 5, {}, 5, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// The pan of 10 degrees went through before the tilt failed, so it stays counted even though the
// call returns 0.
TEST_F(Uvc, FailedTiltKeepsThePanCounted) {
    mount_ready();
    driver.failing_controls = {V4L2_CID_TILT_RELATIVE};
    coord cent = centre(10, 5);
    images imgs = picture(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to move UVC camera!"), std::string::npos) << log;
    // The pan was made, so the next absolute move must start from it.
    EXPECT_EQ(t.cnt->track.pan_angle, 10);
    EXPECT_EQ(t.cnt->track.tilt_angle, 0);
}

// Each call tries the reset again and fails, so two control writes are seen in all, nothing else
// is sent and both calls return 0.
TEST_F(Uvc, FailedResetGivesZeroAndNoWait) {
    driver.failing_controls = {UVC_PANTILT_RESET};
    coord cent = centre(10, 5);
    images imgs = picture(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, 0, 0), 0);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to reset UVC camera to starting position! Reason"),
              std::string::npos)
        << log;
    // A failed reset leaves the state marked as not yet reset.
    EXPECT_EQ(t.cnt->track.dev, -1);
    EXPECT_EQ(t.cnt->track.minmaxfound, 0);
    EXPECT_EQ(controls_set().size(), 2u);
}

// The tilt is never tried once the pan fails, and neither counted angle changes.
TEST_F(Uvc, FailedPanMovesNothingElse) {
    mount_ready();
    driver.failing_controls = {V4L2_CID_PAN_RELATIVE};
    coord cent = centre(10, 5);
    images imgs = picture(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(controls_set(), (std::vector<control>{{PAN, -640}}));
    EXPECT_EQ(t.cnt->track.pan_angle, 0);
    EXPECT_EQ(t.cnt->track.tilt_angle, 0);
}

} // namespace
