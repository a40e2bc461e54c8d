// Noise and threshold tuning and the smart mask.

#include <gtest/gtest.h>

#include "alg/alg_fixture.hpp"

namespace {

TEST(AlgNoiseTune, StillSceneConvergesToEleven) {
    test_camera cam(32, 32);
    cam.s.noise = 32;
    alg_noise_tune(cam.s, cam.virgin());
    EXPECT_EQ((3 + 32) / 2 + 4, cam.s.noise);
    for (int i = 0; i < 20; i++)
        alg_noise_tune(cam.s, cam.virgin());
    EXPECT_EQ(11, cam.s.noise);
}

TEST(AlgNoiseTune, AllMaskedConvergesToEight) {
    test_camera cam(32, 32);
    memset(cam.s.smartmask_final, 0, cam.pixels());
    cam.s.noise = 100;
    alg_noise_tune(cam.s, cam.virgin());
    EXPECT_EQ(54, cam.s.noise);
    for (int i = 0; i < 20; i++)
        alg_noise_tune(cam.s, cam.virgin());
    EXPECT_EQ(8, cam.s.noise);
}

TEST(AlgNoiseTune, MeanDifferenceWithMask) {
    test_camera cam(30, 10);
    alg_state &s = cam.s;
    cam.use_mask();
    memset(s.mask, 128, cam.pixels());
    memset(cam.image_virgin, 20, cam.size()); // 20 * 128 / 255 = 10
    cam.s.noise = 0;
    alg_noise_tune(cam.s, cam.virgin());
    // sum 300 * 11 / (300 / 3) = 33; (33 + 0) / 2 + 4 = 20
    EXPECT_EQ(20, cam.s.noise);
}

TEST(AlgThresholdTune, Cases) {
    test_camera cam(8, 8);
    alg_state &s = cam.s;
    cam.p.max_changes = 1500;

    // diffs 0: nothing changes.
    s.threshold = 1500;
    for (int &h : s.diffs_last)
        h = 100;
    alg_threshold_tune(s, cam.p, 0, 0);
    EXPECT_EQ(1500, s.threshold);
    EXPECT_EQ(100, s.diffs_last[0]);

    // History all 100, diffs 100: top = max(200, 25600 / 64) = 400.
    alg_threshold_tune(s, cam.p, 100, 0);
    EXPECT_EQ(950, s.threshold);
    EXPECT_EQ(100, s.diffs_last[255]);

    // Dovidi flattens the whole history to a quarter of the threshold.
    alg_threshold_tune(s, cam.p, 5000, 1);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(950 / 4, s.diffs_last[i]) << i;
    // top = 2 * 5000 is above the option: threshold unchanged.
    EXPECT_EQ(950, s.threshold);

    // Empty history entries are filled with a quarter of the threshold.
    for (int &h : s.diffs_last)
        h = 0;
    s.threshold = 1000;
    alg_threshold_tune(s, cam.p, 10, 0);
    EXPECT_EQ(250, s.diffs_last[0]);
    EXPECT_EQ(10, s.diffs_last[255]);
    EXPECT_EQ((500 + 1000) / 2, s.threshold);
}

TEST(AlgSmartMask, FrequentChangeMasksPixelAndNeighbours) {
    test_camera cam(12, 12);
    alg_state &s = cam.s;
    cam.s.smartmask_speed = 10;
    cam.p.lastrate = 10;                  // sensitivity 10
    s.smartmask_buffer[5 * 12 + 5] = 213; // q = 21: masked at once
    s.smartmask_buffer[2 * 12 + 9] = 200; // q = 20: stays active
    alg_tune_smartmask(cam.s, cam.p);
    EXPECT_EQ(21, s.smartmask[5 * 12 + 5]);
    EXPECT_EQ(3, s.smartmask_buffer[5 * 12 + 5]);
    EXPECT_EQ(20, s.smartmask[2 * 12 + 9]);
    EXPECT_EQ(0, s.smartmask_buffer[2 * 12 + 9]);
    // The 3 x 3 erosion and then the cross erosion spread the masked pixel:
    // rows 3..7 are masked in columns 4..6 where the cross reaches, and so on.
    for (int y = 0; y < 12; y++) {
        for (int x = 0; x < 12; x++) {
            const int dx = abs(x - 5), dy = abs(y - 5);
            const bool masked =
                (dx <= 1 && dy <= 1) || (dx <= 2 && dy <= 1) || (dx <= 1 && dy <= 2);
            const bool border = x == 0 || x == 11;
            EXPECT_EQ(masked && !border ? 0 : 255, s.smartmask_final[y * 12 + x]) << x << "," << y;
        }
    }
}

TEST(AlgSmartMask, LevelRulesAndDecay) {
    test_camera cam(12, 3);
    alg_state &s = cam.s;
    cam.s.smartmask_speed = 10;
    cam.p.lastrate = 10;
    s.smartmask[13] = 120; // above q + 80: drops to 80
    s.smartmask_buffer[13] = 50;
    s.smartmask[14] = 100; // 99 + 200 is capped at 255
    s.smartmask_buffer[14] = 2000;
    s.smartmask[15] = 80; // plain decay
    alg_tune_smartmask(cam.s, cam.p);
    EXPECT_EQ(80, s.smartmask[13]);
    EXPECT_EQ(255, s.smartmask[14]);
    EXPECT_EQ(79, s.smartmask[15]);
    // A pixel at 80 is active again after 60 quiet updates.
    int updates = 1;
    while (s.smartmask[15] > 20) {
        alg_tune_smartmask(cam.s, cam.p);
        updates++;
    }
    EXPECT_EQ(60, updates);
}

TEST(AlgSmartMask, ZeroRateDoesNotDivideByZero) {
    test_camera cam(6, 6);
    cam.s.smartmask_speed = 3;
    cam.p.lastrate = 0;
    cam.s.smartmask_buffer[7] = 30;
    alg_tune_smartmask(cam.s, cam.p);
    EXPECT_EQ(30, cam.s.smartmask[7]);
}

} // namespace
