// pwc webcams: the driver's mount requests, against a simulated driver.

#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "track/driver_sim.hpp"
#include "track/track.hpp"
#include "track/track_fixture.hpp"
#include "track/track_pwc.hpp"

namespace {

// The descriptor handed to every tracking call in this file; the checks read back the requests
// that sim_mount_driver recorded for it.
constexpr int FD = sim_mount_driver::FD;

// Each test gets a new simulated driver and a new context; SetUp selects track type 3 with
// track_auto on, so automatic moves are allowed unless a test changes it.
class Pwc : public ::testing::Test {
  protected:
    sim_mount_driver driver;
    tracked_context t;

    void SetUp() override {
        t.set("track_type", "3");
        t.set("track_auto", "on");
    }

    // The state after the first centring, without its six-second reset.
    void mount_ready() {
        // With minmaxfound set, the tracking code treats the range as known, so it neither resets
        // the mount nor reads the range; the range is copied from the simulated driver so the
        // clipping checks use the same ends.
        t.cnt->track.dev = FD;
        t.cnt->track.panmin = driver.range.pan_min;
        t.cnt->track.panmax = driver.range.pan_max;
        t.cnt->track.tiltmin = driver.range.tilt_min;
        t.cnt->track.tiltmax = driver.range.tilt_max;
        t.cnt->track.minmaxfound = 1;
    }

    // The angle requests sent, as (absolute, pan, tilt).
    std::vector<std::tuple<int, int, int>> angle_requests() {
        // Only the set-angle requests are kept, so resets, range reads and angle reads do not
        // appear in the compared lists.
        std::vector<std::tuple<int, int, int>> out;
        for (const driver_call &c : driver.calls())
            if (c.request == VIDIOCPWCMPTSANGLE) out.emplace_back(c.a, c.b, c.c);
        return out;
    }
};

// The context starts with no known range, so this first centring takes the slow path: a reset
// (argument 3), then the range read at least six seconds later, the current angles, and finally
// the move.
TEST_F(Pwc, FirstCentringResetsWaitsAndReadsTheRange) {
    driver.pan = 1234;
    driver.tilt = -500;
    // 30 degrees pan; 1000 (leave alone) for the tilt.
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, 30, 1000), 10);

    std::vector<driver_call> calls = driver.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].request, VIDIOCPWCMPTRESET);
    EXPECT_EQ(calls[0].a, 3);
    EXPECT_EQ(calls[1].request, VIDIOCPWCMPTGRANGE);
    // The bound is 5990 ms rather than 6000 to leave room for timer and clock granularity around
    // the six-second wait.
    EXPECT_GE(calls[1].when - calls[0].when, std::chrono::milliseconds(5990));
    EXPECT_EQ(calls[2].request, VIDIOCPWCMPTGANGLE);
    EXPECT_EQ(calls[3].request, VIDIOCPWCMPTSANGLE);
    // The reset brought the mount to 0, 0; the tilt stays there.
    EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{1, 3000, 0}}));

    // The centring records the descriptor and the range the driver reported (pan -7000..7000, tilt
    // -3000..2500), so later calls skip the reset.
    EXPECT_EQ(t.cnt->track.dev, FD);
    EXPECT_EQ(t.cnt->track.minmaxfound, 1);
    EXPECT_EQ(t.cnt->track.panmin, -7000);
    EXPECT_EQ(t.cnt->track.panmax, 7000);
    EXPECT_EQ(t.cnt->track.tiltmin, -3000);
    EXPECT_EQ(t.cnt->track.tiltmax, 2500);

    // Later centrings go straight to the position.
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, -10, 5), 10);
    // Angles are sent in hundredths of a degree with the absolute flag 1, so -10, 5 becomes -1000,
    // 500; only one request is added, with no reset and no range read.
    EXPECT_EQ(angle_requests(),
              (std::vector<std::tuple<int, int, int>>{{1, 3000, 0}, {1, -1000, 500}}));
    EXPECT_EQ(driver.pan, -1000);
    EXPECT_EQ(driver.tilt, 500);
}

// x and y are degrees asked for; pan and tilt are the absolute hundredths expected. The mount
// starts at 100, -200, and an axis whose target is outside the range keeps that current value.
struct centre_case {
    int x, y;
    int pan, tilt; // absolute angles sent
};

// gtest prints the parameter this way in failure messages instead of dumping its raw bytes.
void PrintTo(const centre_case &c, std::ostream *os) {
    *os << "to " << c.x << "," << c.y;
}

class PwcCentre : public Pwc, public ::testing::WithParamInterface<centre_case> {};

TEST_P(PwcCentre, AxesOutsideTheRangeStay) {
    // For {1000, 20}, 100000 is outside ±7000 so the pan stays at 100, while 2000 is under 2500
    // and is sent. For {70, -30}, 7000 and -3000 equal the ends and are refused, so the range is
    // exclusive for centring.
    mount_ready();
    driver.pan = 100;
    driver.tilt = -200;
    const centre_case &c = GetParam();
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, c.x, c.y), 10);
    EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{1, c.pan, c.tilt}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PwcCentre,
                         ::testing::Values(centre_case{0, 0, 0, 0},
                                           centre_case{1000, 20, 100, 2000},
                                           centre_case{-69, 1000, -6900, -200},
                                           // The range ends themselves are not taken.
                                           centre_case{70, -30, 100, -200}));

// current_pan and current_tilt are where the mount starts, in hundredths; pan and tilt are the
// relative request expected with the absolute flag 0.
struct move_case {
    int current_pan, current_tilt;
    int x, y; // manual degrees
    int pan, tilt;
};

void PrintTo(const move_case &c, std::ostream *os) {
    *os << "from " << c.current_pan << "," << c.current_tilt << " by " << c.x << "," << c.y;
}

class PwcManual : public Pwc, public ::testing::WithParamInterface<move_case> {};

TEST_P(PwcManual, RelativeMoveIsCutToTheRange) {
    mount_ready();
    const move_case &c = GetParam();
    driver.pan = c.current_pan;
    driver.tilt = c.current_tilt;
    coord cent = centre(c.x, c.y);
    images imgs = picture(320, 240);
    // The last argument 1 makes the move manual, so x and y are taken as degrees, not as a point
    // in the picture. From 6500, +10 degrees would reach 7500, so it is cut to 500. From tilt
    // 2000, +1000 would pass 2500, so it is cut to 500.
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);
    EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{0, c.pan, c.tilt}}));
    // The driver accepted it: the mount is where it was asked to be.
    EXPECT_EQ(driver.pan, c.current_pan + c.pan);
    EXPECT_EQ(driver.tilt, c.current_tilt + c.tilt);
}

INSTANTIATE_TEST_SUITE_P(Cases, PwcManual,
                         ::testing::Values(move_case{6500, 0, 10, 0, 500, 0},
                                           move_case{-6500, 0, -10, 0, -500, 0},
                                           move_case{0, 2000, 10, 10, 1000, 500},
                                           move_case{0, -2900, 0, -5, 0, -100},
                                           move_case{100, 100, -3, 4, -300, 400},
                                           // Absurd requests end at the range's ends.
                                           move_case{0, 0, INT_MAX, INT_MIN, 7000, -3000}));

// x and y are a point in a 320x240 picture; moves says whether any request is made, and pan and
// tilt are the relative hundredths expected.
struct auto_case {
    int x, y;
    bool moves;
    int pan, tilt;
};

void PrintTo(const auto_case &c, std::ostream *os) {
    *os << "centre " << c.x << "," << c.y;
}

class PwcAuto : public Pwc, public ::testing::WithParamInterface<auto_case> {};

TEST_P(PwcAuto, TurnsTowardsTheDovidiOutsideTheMiddle) {
    mount_ready();
    const auto_case &c = GetParam();
    coord cent = centre(c.x, c.y);
    images imgs = picture(320, 240);
    // When the point lies in the middle quarter, the result is 0 and the driver sees no request at
    // all, not even an angle read.
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 0), c.moves ? 10 : 0);
    if (c.moves)
        EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{0, c.pan, c.tilt}}));
    else
        EXPECT_TRUE(driver.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PwcAuto,
                         ::testing::Values(
                             // Left edge on the middle row: 10 degrees left, the row is left alone.
                             auto_case{0, 120, true, -1000, 0},
                             // Top right: 10 * 100 * 159 / 160 right, a full 10 degrees up.
                             auto_case{319, 0, true, 993, 1000},
                             // Below the middle tilts down.
                             auto_case{0, 239, true, -1000, -991},
                             // 3/8 of the width is outside the middle quarter, just inside is not.
                             auto_case{120, 0, true, -250, 1000}, auto_case{121, 0, true, 0, 1000},
                             // The middle quarter of the picture in both directions: no move.
                             auto_case{160, 120, false, 0, 0}, auto_case{121, 91, false, 0, 0},
                             auto_case{199, 149, false, 0, 0}));

TEST_F(Pwc, MoveReadsTheRangeWhenUnknown) {
    driver.pan = 6800;
    coord cent = centre(5, 0);
    images imgs = picture(320, 240);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);
    EXPECT_EQ(t.cnt->track.minmaxfound, 1);
    EXPECT_EQ(t.cnt->track.panmax, 7000);
    // Five degrees would be 500, but the mount is at 6800, so the move is cut to 7000 - 6800 =
    // 200.
    EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{0, 200, 0}}));
    // No reset and no wait: the mount stays where it is.
    EXPECT_EQ(driver.calls().front().request, VIDIOCPWCMPTGRANGE);
    // Unlike track_center, this move leaves track.dev at -1 even though it read the range through
    // FD.
    EXPECT_EQ(t.cnt->track.dev, -1);
}

TEST_F(Pwc, UnreadableAnglesCountFromZero) {
    mount_ready();
    // With the angle read failing, the failure is logged and the current position counts as 0, 0,
    // so 10 degrees goes out as a full 1000.
    driver.failing_requests = {VIDIOCPWCMPTGANGLE};
    coord cent = centre(10, 0);
    images imgs = picture(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ioctl VIDIOCPWCMPTGANGLE"), std::string::npos) << log;
    EXPECT_EQ(angle_requests(), (std::vector<std::tuple<int, int, int>>{{0, 1000, 0}}));
}

// name becomes the test name, request is the one the driver refuses, and message is the text
// expected on stderr.
struct failure_case {
    const char *name;
    unsigned long request;
    bool centre; // track_center on a fresh mount, else track_move on an unknown range
    const char *message;
};

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.name;
}

class PwcFailure : public Pwc, public ::testing::WithParamInterface<failure_case> {};

// Every failure, including a failed reset during the first centring, gives 0 frames and leaves
// track.dev at -1.
TEST_P(PwcFailure, FailedRequestIsLoggedAndGivesZero) {
    const failure_case &c = GetParam();
    driver.failing_requests = {c.request};
    coord cent = centre(10, 10);
    images imgs = picture(320, 240);

    testing::internal::CaptureStderr();
    unsigned short frames = c.centre
                                ? track_center(&t.cnt->track, FD, 1, 10, 10)
                                : track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(frames, 0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(t.cnt->track.dev, -1);
}

// The lambda builds each instance name from name, so failures read as Requests/.../reset and so
// on; gtest only accepts names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, PwcFailure,
    ::testing::Values(failure_case{"reset", VIDIOCPWCMPTRESET, true,
                                   "Failed to reset pwc camera to starting position! Reason"},
                      failure_case{"range", VIDIOCPWCMPTGRANGE, false, "failed VIDIOCPWCMPTGRANGE"},
                      failure_case{"move", VIDIOCPWCMPTSANGLE, false,
                                   "Failed to pan/tilt pwc camera! Reason"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
