// The per-camera figures: the measured frame rate over its window of whole
// seconds, the age of the last frame and the pass-time histogram.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "camera/camera_stats.hpp"

namespace {

constexpr long long kSecond = 1000000000LL;
// Far from 0, as the monotonic clock of a machine that has run a while.
constexpr long long kT0 = 5000 * kSecond;

// Frames at fps from second `from` up to (not including) second `to`.
void frames(camera_stats *s, double fps, long long from, long long to) {
    long long step = static_cast<long long>(kSecond / fps);
    for (long long t = kT0 + from * kSecond; t < kT0 + to * kSecond; t += step)
        camera_stats_frame(s, t);
}

// A reading sees the frames written before it: no case writes frames later
// than the second it is read in.
struct RateCase {
    const char *what;
    double fps;
    long long from, to; // seconds of frames
    double at;          // seconds, when read
    double expected;
};

TEST(CameraStats, FrameRateOverTheLastWholeSeconds) {
    const RateCase cases[] = {
        {"no frame yet", 5, 0, 0, 3.5, 0},
        {"steady, read mid-second", 5, 0, 30, 29.5, 5},
        // The second still being counted is left out.
        {"steady, read at the start of a second", 8, 0, 21, 20.0, 8},
        // Fewer seconds than the window since the first frame.
        {"started 3 seconds ago", 4, 0, 4, 3.2, 4},
        // Half the window without frames.
        {"stopped 5 seconds ago", 10, 0, 20, 25.0, 5},
        // Slots of seconds that went by long ago count nothing.
        {"stopped longer ago than the window", 10, 0, 20, 31.0, 0},
        {"stopped longer ago than the slots", 10, 0, 20, 60.0, 0},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = std::make_unique<camera_stats>();
        frames(s.get(), c.fps, c.from, c.to);
        long long now = kT0 + static_cast<long long>(c.at * kSecond);
        EXPECT_NEAR(camera_stats_frame_rate(*s, now), c.expected, 0.01);
        EXPECT_EQ(s->frames.load(), static_cast<unsigned long long>((c.to - c.from) * c.fps));
    }
}

TEST(CameraStats, SlotsAreReusedWhenFramesComeAgain) {
    auto s = std::make_unique<camera_stats>();
    frames(s.get(), 10, 0, 20);
    // A gap of exactly as many seconds as there are slots: the new frames
    // land in the slots of the old ones, which must not add to them.
    frames(s.get(), 2, 20 + CAMERA_RATE_SLOTS, 40 + CAMERA_RATE_SLOTS);
    EXPECT_NEAR(camera_stats_frame_rate(*s, kT0 + (39 + CAMERA_RATE_SLOTS) * kSecond), 2, 0.01);
}

TEST(CameraStats, FrameAge) {
    auto s = std::make_unique<camera_stats>();
    EXPECT_LT(camera_stats_frame_age(*s, kT0), 0);
    camera_stats_frame(s.get(), kT0);
    EXPECT_DOUBLE_EQ(camera_stats_frame_age(*s, kT0 + kSecond * 5 / 2), 2.5);
    // A reading taken before the frame it sees is never negative.
    EXPECT_DOUBLE_EQ(camera_stats_frame_age(*s, kT0 - 1000), 0);
}

TEST(CameraStats, PassHistogramCountsEachPassUnderItsBound) {
    auto s = std::make_unique<camera_stats>();
    // On a bound: that bucket; just above: the next; beyond the last: +Inf.
    const long long passes_us[] = {0, 1000, 1001, 2500, 99999, 2500000, 2500001, 60000000, -5};
    for (long long us : passes_us)
        camera_stats_pass(s.get(), us);
    camera_pass_histogram h = camera_stats_passes(*s);
    const unsigned long long expected[CAMERA_PASS_BUCKETS] = {
        3, // 0, 1000 and -5 (taken as 0)
        5, // 1001, 2500
        5, 5, 5, 5,
        6, // 99999 (up to 0.1 s)
        6, 6, 6,
        7, // 2500000
        9, // the rest
    };
    for (int i = 0; i < CAMERA_PASS_BUCKETS; i++)
        EXPECT_EQ(h.cumulative[i], expected[i]) << "bucket " << i;
    EXPECT_EQ(h.count, 9u);
    EXPECT_DOUBLE_EQ(h.sum_seconds,
                     (1000 + 1001 + 2500 + 99999 + 2500000 + 2500001 + 60000000) / 1e6);
}

// A reader on another thread while the camera thread counts: every reading
// is within what was written (ThreadSanitizer checks the rest).
TEST(CameraStats, ReadWhileWritten) {
    auto s = std::make_unique<camera_stats>();
    const int n = 20000;
    std::thread writer([&] {
        for (int i = 0; i < n; i++) {
            camera_stats_frame(s.get(), kT0 + i * (kSecond / 1000));
            camera_stats_pass(s.get(), i % 3000);
            camera_stats_event_state(s.get(), i, i % 2);
        }
    });
    unsigned long long last = 0;
    for (int i = 0; i < 2000; i++) {
        unsigned long long f = s->frames.load();
        EXPECT_GE(f, last);
        last = f;
        double rate = camera_stats_frame_rate(*s, kT0 + 10 * kSecond);
        EXPECT_GE(rate, 0);
        EXPECT_LE(rate, 1000.01);
        camera_pass_histogram h = camera_stats_passes(*s);
        EXPECT_LE(h.cumulative[0], h.count);
    }
    writer.join();
    EXPECT_EQ(s->frames.load(), static_cast<unsigned long long>(n));
    EXPECT_EQ(camera_stats_passes(*s).count, static_cast<unsigned long long>(n));
}

} // namespace
