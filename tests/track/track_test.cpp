// Dispatch by track_type, track_auto, the generic type, and one move at a
// time per camera.

#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "track/driver_sim.hpp"
#include "track/track.hpp"
#include "track/track_fixture.hpp"
#include "track/track_uvc.hpp"

namespace {

// The same simulated-driver descriptor as in the pwc tests, passed to every call so that any
// request would be recorded.
constexpr int FD = sim_mount_driver::FD;

// Type 4 only reports. A move returns track_move_wait (7 here), whether automatic or manual, a
// centring returns 10, and neither touches the driver or track.dev.
TEST(TrackGeneric, ReportsOnlyAndSendsNothing) {
    sim_mount_driver driver;
    tracked_context t;
    t.set("track_type", "4");
    t.set("track_auto", "on");
    t.set("track_move_wait", "7");
    coord cent = centre(0, 0);
    images imgs = picture(320, 240);

    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 0), 7);
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 7);
    EXPECT_EQ(track_center(&t.cnt->track, FD, 0, 0, 0), 10);
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, 5, 5), 10);
    EXPECT_TRUE(driver.calls().empty());
    EXPECT_EQ(t.cnt->track.dev, -1);
}

// For every type 1 to 5, with track_auto off, nothing at all is written to stderr. So even the
// serial types never try their unopenable port.
class TrackAutoOff : public ::testing::TestWithParam<unsigned short> {};

TEST_P(TrackAutoOff, NothingHappensWithoutTrackAuto) {
    sim_mount_driver driver;
    tracked_context t;
    t.set("track_type", std::to_string(GetParam()).c_str());
    t.set("track_port", "/nonexistent/tavrik-serial");
    coord cent = centre(0, 0);
    images imgs = picture(320, 240);

    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 0), 0);
    EXPECT_EQ(track_center(&t.cnt->track, FD, 0, 0, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(log, "");
    EXPECT_TRUE(driver.calls().empty());
    EXPECT_EQ(t.cnt->track.dev, -1);
}

INSTANTIATE_TEST_SUITE_P(Types, TrackAutoOff, ::testing::Values(1, 2, 3, 4, 5));

TEST(TrackDispatch, UnknownTypeIsLoggedAndMovesNothing) {
    sim_mount_driver driver;
    tracked_context t;
    // The type is written to the field directly, not through set(), so the dispatch meets a value
    // outside 1 to 5.
    t.cnt->track.type = 6;
    coord cent = centre(0, 0);
    images imgs = picture(320, 240);

    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 0);
    EXPECT_EQ(track_center(&t.cnt->track, FD, 1, 0, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();

    // Both entry points log the unknown type under their own name and return 0 without any
    // request.
    EXPECT_NE(log.find("track_move: internal error, 6 is not a known track-type"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("track_center: internal error, 6 is not a known track-type"),
              std::string::npos)
        << log;
    EXPECT_TRUE(driver.calls().empty());
}

// track_auto is left at its default of off, yet a manual move (last argument 1) still goes out: 5
// degrees as a relative 500 from 0.
TEST(TrackDispatch, ManualMovesIgnoreTrackAuto) {
    sim_mount_driver driver;
    tracked_context t;
    t.set("track_type", "3");
    t.cnt->track.minmaxfound = 1;
    t.cnt->track.panmin = -7000;
    t.cnt->track.panmax = 7000;
    t.cnt->track.tiltmin = -3000;
    t.cnt->track.tiltmax = 2500;
    coord cent = centre(5, 0);
    images imgs = picture(320, 240);

    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);
    EXPECT_EQ(driver.pan, 500);
}

class TrackUnknownSize : public ::testing::TestWithParam<unsigned short> {};

// Both camera mount types, 3 and 5, log and return 0 when the picture size is 0, even with the
// range known and a descriptor set.
TEST_P(TrackUnknownSize, AutomaticMoveWithoutPictureSizeMovesNothing) {
    // Before the camera delivered its first frame the size is 0: no division
    // by it, no move.
    sim_mount_driver driver;
    tracked_context t;
    t.set("track_type", std::to_string(GetParam()).c_str());
    t.set("track_auto", "on");
    t.cnt->track.dev = FD;
    t.cnt->track.minmaxfound = 1;
    coord cent = centre(10, 10);
    images imgs = picture(0, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 0), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("picture size 0x0 unknown"), std::string::npos) << log;
    EXPECT_TRUE(driver.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Types, TrackUnknownSize, ::testing::Values(3, 5));

TEST(TrackDispatch, OneMoveAtATimePerCamera) {
    // The camera thread and the control server move the same UVC mount; a
    // pan and tilt pair (a second apart) must not interleave with another.
    sim_mount_driver driver;
    tracked_context t;
    t.set("track_type", "5");
    t.cnt->track.dev = FD;
    t.cnt->track.minmaxfound = 1;
    t.cnt->track.panmin = -70;
    t.cnt->track.panmax = 70;
    t.cnt->track.tiltmin = -30;
    t.cnt->track.tiltmax = 30;
    images imgs = picture(320, 240);

    // Each thread makes one manual relative move, which reaches the driver as a pan request
    // followed by a tilt request.
    auto mover = [&](int pan, int tilt) {
        coord cent = centre(pan, tilt);
        EXPECT_EQ(track_move(&t.cnt->track, FD, &cent, imgs.width, imgs.height, 1), 10);
    };
    std::thread a(mover, 10, 5);
    std::thread b(mover, -20, -10);
    a.join();
    b.join();

    std::vector<driver_call> calls = driver.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(driver.overlapping(), 0);
    // Counting in pairs shows that each pan request is directly followed by its own tilt,
    // whichever thread ran first.
    for (size_t i = 0; i < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].id, static_cast<unsigned int>(V4L2_CID_PAN_RELATIVE));
        EXPECT_EQ(calls[i + 1].id, static_cast<unsigned int>(V4L2_CID_TILT_RELATIVE));
    }
    // Both relative moves add up whatever their order: 10 - 20 = -10 for the pan and 5 - 10 = -5
    // for the tilt.
    EXPECT_EQ(t.cnt->track.pan_angle, -10);
    EXPECT_EQ(t.cnt->track.tilt_angle, -5);
}

} // namespace
