// Differencing through the detection state: quick check, full difference, smart
// mask accumulation, reference upkeep, light switch and switch filter.

#include <gtest/gtest.h>

#include "alg/alg_fixture.hpp"
#include "alg/alg_kernels.hpp"

namespace {

TEST(AlgDiff, StillSceneSkipsTheFullPassAndKeepsOut) {
    test_camera cam(64, 48);
    alg_state &s = cam.s;
    memset(s.ref, 100, cam.size());
    memset(cam.image_virgin, 100 + 32, cam.size()); // exactly noise: not a change
    memset(s.out, 7, cam.size());
    cam.s.noise = 32;
    EXPECT_EQ(0, alg_diff(cam.s, cam.p, cam.virgin()));
    for (int i = 0; i < cam.size(); i++)
        ASSERT_EQ(7, s.out[i]);
}

TEST(AlgDiff, QuickCheckLimitOnSmallFrames) {
    // Under 10000 pixels every pixel is sampled and the limit is threshold / 2.
    test_camera cam(50, 40);
    cam.s.noise = 10;
    cam.p.max_changes = 11; // limit 5
    for (int changed = 4; changed <= 7; changed++) {
        memset(cam.image_virgin, 0, cam.size());
        for (int i = 0; i < changed; i++)
            cam.image_virgin[i * 97] = 200;
        EXPECT_EQ(changed > 5 ? 1 : 0, alg_diff_fast(cam.s, 5, cam.virgin())) << changed;
        EXPECT_EQ(changed > 5 ? changed : 0, alg_diff(cam.s, cam.p, cam.virgin())) << changed;
    }
}

TEST(AlgDiff, QuickCheckSamplesEveryStepOnLargeFrames) {
    // 200 x 150 = 30000 pixels: step 3, limit max_n_changes / 3.
    test_camera cam(200, 150);
    alg_state &s = cam.s;
    cam.s.noise = 0;
    // Changes only between sample positions are not seen at all.
    for (int p = 1; p < cam.pixels(); p += 3)
        cam.image_virgin[p] = 1;
    EXPECT_EQ(0, alg_diff_fast(cam.s, 0, cam.virgin()));
    // 4 sampled changes against max 12 (limit 4): not over; 5 are.
    for (int k = 0; k < 4; k++)
        cam.image_virgin[k * 300] = 255;
    EXPECT_EQ(0, alg_diff_fast(cam.s, 12, cam.virgin()));
    cam.image_virgin[4 * 300] = 255;
    EXPECT_EQ(1, alg_diff_fast(cam.s, 12, cam.virgin()));
    // A swing from 255 to 0 is a difference of 255.
    memset(cam.image_virgin, 0, cam.size());
    memset(s.ref, 255, cam.size());
    cam.s.noise = 254;
    EXPECT_EQ(1, alg_diff_fast(cam.s, 0, cam.virgin()));
}

TEST(AlgDiff, FullDifferenceWritesDovidiImage) {
    for (int type : {VIDEO_PALETTE_YUV420P, VIDEO_PALETTE_GREY}) {
        test_camera cam(16, 6, type);
        alg_state &s = cam.s;
        memset(s.out, 9, cam.size() + 8);
        memset(s.ref, 50, cam.size());
        memcpy(cam.image_virgin, s.ref, cam.size());
        cam.s.noise = 20;
        cam.image_virgin[3] = 90;  // counts, out = 90
        cam.image_virgin[20] = 0;  // counts (difference 50) but out stays 0
        cam.image_virgin[40] = 70; // exactly noise: no
        EXPECT_EQ(2, alg_diff_standard(cam.s, cam.p, cam.virgin()));
        for (int i = 0; i < cam.pixels(); i++)
            ASSERT_EQ(i == 3 ? 90 : 0, s.out[i]) << i;
        for (int i = cam.pixels(); i < cam.size(); i++)
            ASSERT_EQ(128, s.out[i]) << i;
        EXPECT_EQ(9, s.out[cam.size()]); // nothing past the frame
    }
}

TEST(AlgDiff, SmartMaskAccumulatesOnlyOutsideEvents) {
    test_camera cam(40, 4);
    alg_state &s = cam.s;
    cam.s.noise = 10;
    cam.s.smartmask_speed = 5;
    cam.image_virgin[5] = 100;
    cam.image_virgin[6] = 100;
    s.smartmask_final[6] = 0; // masked: accumulates but does not count

    cam.p.event_in_progress = false;
    EXPECT_EQ(1, alg_diff_standard(cam.s, cam.p, cam.virgin()));
    EXPECT_EQ(5, s.smartmask_buffer[5]);
    EXPECT_EQ(5, s.smartmask_buffer[6]);
    EXPECT_EQ(0, s.out[6]);

    cam.p.event_in_progress = true; // buffer untouched, mask still applies
    EXPECT_EQ(1, alg_diff_standard(cam.s, cam.p, cam.virgin()));
    EXPECT_EQ(5, s.smartmask_buffer[5]);
    EXPECT_EQ(5, s.smartmask_buffer[6]);

    cam.s.smartmask_speed = 0; // smart mask off: neither
    EXPECT_EQ(2, alg_diff_standard(cam.s, cam.p, cam.virgin()));
    EXPECT_EQ(5, s.smartmask_buffer[5]);
}

TEST(AlgDiff, ActiveKernelMatchesScalarThroughTheState) {
    test_camera cam(97, 31); // odd sizes
    alg_state &s = cam.s;
    cam.use_mask();
    for (int i = 0; i < cam.pixels(); i++) {
        s.ref[i] = static_cast<unsigned char>(i * 7);
        cam.image_virgin[i] = static_cast<unsigned char>(i * 13);
        s.mask[i] = static_cast<unsigned char>(i * 5);
        s.smartmask_final[i] = i % 5 ? 255 : 0;
    }
    cam.s.smartmask_speed = 1;
    cam.s.noise = 17;
    const int got = alg_diff_standard(cam.s, cam.p, cam.virgin());
    std::vector<unsigned char> out(s.out, s.out + cam.pixels());
    std::vector<int> smb(s.smartmask_buffer, s.smartmask_buffer + cam.pixels());

    alg_diff_kernel_select(ALG_KERNEL_SCALAR);
    memset(s.smartmask_buffer, 0, cam.pixels() * sizeof(int));
    const int want = alg_diff_standard(cam.s, cam.p, cam.virgin());
    alg_diff_kernel_select(ALG_KERNEL_AVX2);
    EXPECT_EQ(got, want);
    EXPECT_EQ(0, memcmp(out.data(), s.out, cam.pixels()));
    EXPECT_EQ(0, memcmp(smb.data(), s.smartmask_buffer, cam.pixels() * sizeof(int)));
}

// --- Reference frame ---

struct ref_case {
    const char *what;
    int ref, virgin, dyn_before, out, smf;
    int ref_after, dyn_after;
};

TEST(AlgReference, UpdateRules) {
    // noise 50: threshold_ref 10; lastrate 30: accept_timer 300 / 10 = 30.
    const ref_case cases[] = {
        {"difference of exactly noise/5 is followed", 100, 110, 7, 0, 255, 110, 0},
        {"one more starts the counter", 100, 111, 0, 0, 255, 100, 1},
        {"counter past the accept timer takes the change", 100, 150, 31, 0, 255, 150, 0},
        {"counter at the accept timer keeps counting while dovidi", 100, 150, 30, 150, 255, 100,
         31},
        {"moving pixel keeps the reference", 100, 150, 5, 150, 255, 100, 6},
        {"change without dovidi blends", 100, 151, 5, 0, 255, 125, 0},
        {"smart-masked pixel is followed", 100, 200, 5, 200, 0, 200, 0},
    };
    for (const ref_case &c : cases) {
        // 40 pixels: one vector block plus a scalar tail; the case sits in both.
        test_camera cam(20, 2);
        alg_state &s = cam.s;
        cam.s.noise = 50;
        cam.p.lastrate = 30;
        memset(s.ref, 60, cam.size());
        memset(cam.image_virgin, 61, cam.size());
        for (int p : {3, 37}) {
            s.ref[p] = static_cast<unsigned char>(c.ref);
            cam.image_virgin[p] = static_cast<unsigned char>(c.virgin);
            s.ref_dyn[p] = c.dyn_before;
            s.out[p] = static_cast<unsigned char>(c.out);
            s.smartmask_final[p] = static_cast<unsigned char>(c.smf);
        }
        s.ref[cam.pixels()] = 9; // chroma: only a reset touches it
        alg_update_reference_frame(cam.s, cam.p, cam.virgin(), REFERENCE_UPDATE);
        for (int p : {3, 37}) {
            EXPECT_EQ(c.ref_after, s.ref[p]) << c.what << " at " << p;
            EXPECT_EQ(c.dyn_after, s.ref_dyn[p]) << c.what << " at " << p;
        }
        EXPECT_EQ(61, s.ref[0]) << c.what;
        EXPECT_EQ(9, s.ref[cam.pixels()]) << c.what;
    }
}

TEST(AlgReference, AcceptTimerFollowsFrameRate) {
    // The change is taken in on the first update after the counter passed
    // the timer: 10 x lastrate at 5 fps or less, else 10 x lastrate / (lastrate / 3).
    const struct {
        int lastrate, timer;
    } rates[] = {{1, 10},  {5, 50},  {6, 30},  {8, 40},   {9, 30},
                 {15, 30}, {30, 30}, {25, 31}, {1000, 30}};
    for (const auto &r : rates) {
        test_camera cam(4, 4);
        alg_state &s = cam.s;
        cam.s.noise = 32;
        cam.p.lastrate = r.lastrate;
        cam.image_virgin[5] = 200;
        s.out[5] = 200;
        int updates = 0;
        while (s.ref[5] != 200 && updates < 1000) {
            alg_update_reference_frame(cam.s, cam.p, cam.virgin(), REFERENCE_UPDATE);
            updates++;
        }
        // 1 starts the counter, r.timer more bring it to the timer, one
        // more passes it, and the next takes the change.
        EXPECT_EQ(r.timer + 2, updates) << "lastrate " << r.lastrate;
    }
}

TEST(AlgReference, ResetCopiesWholeFrameAndClearsCounters) {
    test_camera cam(8, 4);
    alg_state &s = cam.s;
    for (int i = 0; i < cam.size(); i++)
        cam.image_virgin[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < cam.pixels(); i++)
        s.ref_dyn[i] = 12;
    s.ref[cam.size()] = 77;
    alg_update_reference_frame(cam.s, cam.p, cam.virgin(), 0); // anything but an update resets
    EXPECT_EQ(0, memcmp(s.ref, cam.image_virgin, cam.size()));
    EXPECT_EQ(77, s.ref[cam.size()]);
    for (int i = 0; i < cam.pixels(); i++)
        ASSERT_EQ(0, s.ref_dyn[i]);
}

TEST(AlgReference, WithoutSmartMaskPlanesEveryPixelIsActive) {
    // A camera without the smart mask has no planes for it; the reference
    // update and noise tuning then treat every pixel as an all-clear mask
    // would.
    auto scene = [](test_camera &cam) {
        cam.s.noise = 20;
        for (int i = 0; i < cam.size(); i++) {
            cam.s.ref[i] = static_cast<unsigned char>(i * 7);
            cam.image_virgin[i] = static_cast<unsigned char>(i * 7 + (i % 5) * 13);
            cam.s.out[i] = static_cast<unsigned char>(i % 3 ? 0 : 200);
            cam.s.ref_dyn[i % cam.pixels()] = static_cast<unsigned char>(i % 40);
        }
    };
    test_camera clear(24, 8), none(24, 8);
    scene(clear);
    scene(none);
    none.s.smartmask = none.s.smartmask_final = nullptr;
    none.s.smartmask_buffer = nullptr;
    for (int pass = 0; pass < 3; pass++) {
        alg_update_reference_frame(clear.s, clear.p, clear.virgin(), REFERENCE_UPDATE);
        alg_update_reference_frame(none.s, none.p, none.virgin(), REFERENCE_UPDATE);
        alg_noise_tune(clear.s, clear.virgin());
        alg_noise_tune(none.s, none.virgin());
    }
    EXPECT_EQ(0, memcmp(clear.s.ref, none.s.ref, clear.size()));
    EXPECT_EQ(0, memcmp(clear.s.ref_dyn, none.s.ref_dyn, clear.pixels()));
    EXPECT_EQ(clear.s.noise, none.s.noise);
}

// --- Light switch ---

TEST(AlgLightswitch, BoundsAndClamping) {
    // Out-of-range percentages are taken as 0 or 100; the option itself is
    // left as it was set.
    const struct {
        int option, diffs, want;
    } cases[] = {
        {50, 5000, 0}, {50, 5001, 1}, {150, 10000, 0}, {150, 10001, 1},
        {-5, 1, 1},    {-5, 0, 0},    {1, 100, 0},     {1, 101, 1},
    };
    test_camera cam(100, 100);
    for (const auto &c : cases) {
        cam.p.lightswitch = c.option;
        EXPECT_EQ(c.want, alg_lightswitch(cam.s, cam.p, c.diffs)) << c.option << " " << c.diffs;
        EXPECT_EQ(c.option, cam.p.lightswitch);
    }
}

// --- Switch filter ---

TEST(AlgSwitchfilter, RowPatterns) {
    // 240 rows of 180 pixels: a row counts as "vertical" with more than 10
    // changed pixels; diffs 2400 makes rows with more than 20 "dense".
    const struct {
        int vert_rows, dense_rows;
        bool real;
    } cases[] = {{61, 19, true}, {61, 20, false}, {60, 0, false}, {240, 79, true}, {0, 0, false}};
    for (const auto &c : cases) {
        test_camera cam(180, 240);
        for (int y = 0; y < c.vert_rows; y++) {
            const int n = y < c.dense_rows ? 21 : 11;
            for (int x = 0; x < n; x++)
                cam.out_at(x * 3, y) = 1;
        }
        EXPECT_EQ(c.real ? 2400 : 0, alg_switchfilter(cam.s, cam.p, 2400, cam.virgin()))
            << c.vert_rows << " rows, " << c.dense_rows << " dense";
    }
}

TEST(AlgSwitchfilter, DrawsCountsWhenTextChangesIsOn) {
    test_camera cam(180, 240);
    alg_state &s = cam.s;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 11; x++)
            cam.out_at(x, y) = 1;
    memset(cam.image_virgin, 128, cam.size());
    cam.p.text_changes = 0;
    // diffs 1440: rows need more than 12 pixels to be dense, so none is.
    EXPECT_EQ(1440, alg_switchfilter(cam.s, cam.p, 1440, cam.virgin()));
    for (int i = 0; i < cam.size(); i++)
        ASSERT_EQ(128, cam.image_virgin[i]);
    cam.p.text_changes = 1;
    EXPECT_EQ(1440, alg_switchfilter(cam.s, cam.p, 1440, cam.virgin()));
    // "0 100" right-aligned to column 170 in rows 20..27.
    int touched = 0;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            if (cam.image_virgin[y * s.width + x] != 128) {
                touched++;
                ASSERT_TRUE(y >= 20 && y < 28 && x >= 170 - 30 && x < 171) << x << "," << y;
            }
    EXPECT_GT(touched, 0);
}

} // namespace
