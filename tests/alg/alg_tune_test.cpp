// Noise and threshold tuning and the smart mask.

#include <gtest/gtest.h>

#include "alg/alg_fixture.hpp"

namespace {

TEST(AlgNoiseTune, StillSceneConvergesToEleven) {
    test_camera cam(32, 32);
    cam.cnt->noise = 32;
    alg_noise_tune(cam.cnt, cam.imgs().image_virgin);
    EXPECT_EQ((3 + 32) / 2 + 4, cam.cnt->noise);
    for (int i = 0; i < 20; i++)
        alg_noise_tune(cam.cnt, cam.imgs().image_virgin);
    EXPECT_EQ(11, cam.cnt->noise);
}

TEST(AlgNoiseTune, AllMaskedConvergesToEight) {
    test_camera cam(32, 32);
    memset(cam.imgs().smartmask_final, 0, cam.imgs().dovidisize);
    cam.cnt->noise = 100;
    alg_noise_tune(cam.cnt, cam.imgs().image_virgin);
    EXPECT_EQ(54, cam.cnt->noise);
    for (int i = 0; i < 20; i++)
        alg_noise_tune(cam.cnt, cam.imgs().image_virgin);
    EXPECT_EQ(8, cam.cnt->noise);
}

TEST(AlgNoiseTune, MeanDifferenceWithMask) {
    test_camera cam(30, 10);
    images &imgs = cam.imgs();
    cam.use_mask();
    memset(imgs.mask, 128, imgs.dovidisize);
    memset(imgs.image_virgin, 20, imgs.size); // 20 * 128 / 255 = 10
    cam.cnt->noise = 0;
    alg_noise_tune(cam.cnt, imgs.image_virgin);
    // sum 300 * 11 / (300 / 3) = 33; (33 + 0) / 2 + 4 = 20
    EXPECT_EQ(20, cam.cnt->noise);
}

TEST(AlgThresholdTune, Cases) {
    test_camera cam(8, 8);
    context *cnt = cam.cnt;
    cnt->conf.max_changes = 1500;

    // diffs 0: nothing changes.
    cnt->threshold = 1500;
    for (int &h : cnt->diffs_last)
        h = 100;
    alg_threshold_tune(cnt, 0, 0);
    EXPECT_EQ(1500, cnt->threshold);
    EXPECT_EQ(100, cnt->diffs_last[0]);

    // History all 100, diffs 100: top = max(200, 25600 / 64) = 400.
    alg_threshold_tune(cnt, 100, 0);
    EXPECT_EQ(950, cnt->threshold);
    EXPECT_EQ(100, cnt->diffs_last[255]);

    // Dovidi flattens the whole history to a quarter of the threshold.
    alg_threshold_tune(cnt, 5000, 1);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(950 / 4, cnt->diffs_last[i]) << i;
    // top = 2 * 5000 is above the option: threshold unchanged.
    EXPECT_EQ(950, cnt->threshold);

    // Empty history entries are filled with a quarter of the threshold.
    for (int &h : cnt->diffs_last)
        h = 0;
    cnt->threshold = 1000;
    alg_threshold_tune(cnt, 10, 0);
    EXPECT_EQ(250, cnt->diffs_last[0]);
    EXPECT_EQ(10, cnt->diffs_last[255]);
    EXPECT_EQ((500 + 1000) / 2, cnt->threshold);
}

TEST(AlgSmartMask, FrequentChangeMasksPixelAndNeighbours) {
    test_camera cam(12, 12);
    images &imgs = cam.imgs();
    cam.cnt->smartmask_speed = 10;
    cam.cnt->lastrate = 10;                  // sensitivity 10
    imgs.smartmask_buffer[5 * 12 + 5] = 213; // q = 21: masked at once
    imgs.smartmask_buffer[2 * 12 + 9] = 200; // q = 20: stays active
    alg_tune_smartmask(cam.cnt);
    EXPECT_EQ(21, imgs.smartmask[5 * 12 + 5]);
    EXPECT_EQ(3, imgs.smartmask_buffer[5 * 12 + 5]);
    EXPECT_EQ(20, imgs.smartmask[2 * 12 + 9]);
    EXPECT_EQ(0, imgs.smartmask_buffer[2 * 12 + 9]);
    // The 3 x 3 erosion and then the cross erosion spread the masked pixel:
    // rows 3..7 are masked in columns 4..6 where the cross reaches, and so on.
    for (int y = 0; y < 12; y++) {
        for (int x = 0; x < 12; x++) {
            const int dx = abs(x - 5), dy = abs(y - 5);
            const bool masked =
                (dx <= 1 && dy <= 1) || (dx <= 2 && dy <= 1) || (dx <= 1 && dy <= 2);
            const bool border = x == 0 || x == 11;
            EXPECT_EQ(masked && !border ? 0 : 255, imgs.smartmask_final[y * 12 + x])
                << x << "," << y;
        }
    }
}

TEST(AlgSmartMask, LevelRulesAndDecay) {
    test_camera cam(12, 3);
    images &imgs = cam.imgs();
    cam.cnt->smartmask_speed = 10;
    cam.cnt->lastrate = 10;
    imgs.smartmask[13] = 120; // above q + 80: drops to 80
    imgs.smartmask_buffer[13] = 50;
    imgs.smartmask[14] = 100; // 99 + 200 is capped at 255
    imgs.smartmask_buffer[14] = 2000;
    imgs.smartmask[15] = 80; // plain decay
    alg_tune_smartmask(cam.cnt);
    EXPECT_EQ(80, imgs.smartmask[13]);
    EXPECT_EQ(255, imgs.smartmask[14]);
    EXPECT_EQ(79, imgs.smartmask[15]);
    // A pixel at 80 is active again after 60 quiet updates.
    int updates = 1;
    while (imgs.smartmask[15] > 20) {
        alg_tune_smartmask(cam.cnt);
        updates++;
    }
    EXPECT_EQ(60, updates);
}

TEST(AlgSmartMask, ZeroRateDoesNotDivideByZero) {
    test_camera cam(6, 6);
    cam.cnt->smartmask_speed = 3;
    cam.cnt->lastrate = 0;
    cam.imgs().smartmask_buffer[7] = 30;
    alg_tune_smartmask(cam.cnt);
    EXPECT_EQ(30, cam.imgs().smartmask[7]);
}

} // namespace
