// Output of the frames waiting in the image ring: order, limits, where it
// stops, and the preview in best and center mode.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/util.hpp"
#include "camera/context.hpp"
#include "camera/event_decision.hpp"
#include "frame/image_ring.hpp"

namespace {

// Fixture around a context with an 8x8 YUV420P image, so each frame is 96 bytes. TearDown frees
// the ring, the preview buffer, alg.out and the context.
struct ring_output : ::testing::Test {
    context *cnt = nullptr;

    void SetUp() override {
        cnt = context_new();
        cnt->conf = conf_template;
        cnt->imgs.width = 8;
        cnt->imgs.height = 8;
        cnt->imgs.size = 8 * 8 * 3 / 2;
        cnt->imgs.dovidisize = 64;
        cnt->imgs.type = VIDEO_PALETTE_YUV420P;
        cnt->imgs.preview_image.image = static_cast<unsigned char *>(mymalloc(cnt->imgs.size));
        cnt->alg.out = static_cast<unsigned char *>(mymalloc(cnt->imgs.size));
        cnt->event_nr = 1;
        cnt->prev_event = 0;
    }
    void TearDown() override {
        image_ring_destroy(&cnt->imgs);
        free(cnt->imgs.preview_image.image);
        free(cnt->alg.out);
        free(cnt);
    }

    void resize(int n) { image_ring_resize(&cnt->imgs, n, false); }
    // Fills the slot's pixels with slot + 1. A preview whose first byte is 1 came from slot 0, and
    // one whose first byte is 2 came from slot 1.
    void mark(int slot, unsigned flags, int diffs = 0, int shot = 0) {
        image_data &d = cnt->imgs.image_ring[slot];
        d.flags = flags;
        d.diffs = diffs;
        d.shot = shot;
        memset(d.image, slot + 1, cnt->imgs.size);
    }
    // Counts the slots flagged IMGF_SAVED, which process_image_ring sets on each frame it has
    // output.
    int saved_count() {
        int n = 0;
        for (int i = 0; i < cnt->imgs.image_ring_size; i++)
            n += (cnt->imgs.image_ring[i].flags & IMGF_SAVED) ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(ring_output, LimitedAndUnlimitedOutputInCaptureOrder) {
    resize(6);
    for (int i = 0; i < 5; i++)
        mark(i, IMGF_SAVE);
    cnt->imgs.image_ring_out = 0;
    cnt->imgs.image_ring_in = 5;
    image_data *before = cnt->current_image;

    // A limit of 2 outputs slots 0 and 1 and moves image_ring_out to 2, while current_image stays
    // as it was.
    process_image_ring(cnt, 2);
    EXPECT_EQ(saved_count(), 2);
    EXPECT_EQ(cnt->imgs.image_ring_out, 2);
    EXPECT_EQ(cnt->current_image, before);

    // Casting -1 to unsigned gives the largest limit, so output runs until image_ring_out reaches
    // image_ring_in at 5.
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(saved_count(), 5);
    EXPECT_EQ(cnt->imgs.image_ring_out, 5);
}

// Output stops at slot 1, which lacks IMGF_SAVE, even though slot 2 behind it is waiting.
TEST_F(ring_output, StopsAtFirstSlotNotWaiting) {
    resize(4);
    mark(0, IMGF_SAVE);
    mark(1, IMGF_PRECAPTURE); // not flagged for saving
    mark(2, IMGF_SAVE);
    cnt->imgs.image_ring_in = 3;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(cnt->imgs.image_ring_out, 1);
    EXPECT_EQ(saved_count(), 1);
}

// With one slot, the limit does not hold the frame back, and image_ring_out stays at index 0.
TEST_F(ring_output, SingleSlotRingOutputsNewestFrameAtOnce) {
    resize(1);
    mark(0, IMGF_SAVE | IMGF_DOVIDI);
    process_image_ring(cnt, 2);
    EXPECT_TRUE(cnt->imgs.image_ring[0].flags & IMGF_SAVED);
    EXPECT_EQ(cnt->imgs.image_ring_out, 0);
}

TEST_F(ring_output, AfterAShrinkOutputStaysInsideTheRing) {
    resize(5);
    cnt->imgs.image_ring_in = 1;
    cnt->imgs.image_ring_out = 4;
    // Before the shrink image_ring_out is 4, past the end of a two-slot ring. Afterwards only slot
    // 0 is output and image_ring_out ends at 1.
    resize(2);
    ASSERT_EQ(cnt->imgs.image_ring_size, 2);
    mark(0, IMGF_SAVE);
    mark(1, IMGF_SAVE); // the newest frame waits for a later call
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(saved_count(), 1);
    EXPECT_EQ(cnt->imgs.image_ring_out, 1);
}

// Only a frame with strictly more changed pixels replaces the preview: slot 1 ties at 100 and slot
// 2 has 50, so slot 0 stays.
TEST_F(ring_output, BestModeReplacesPreviewOnlyWithMoreChangedPixels) {
    cnt->new_img = PICMODE_BEST;
    resize(4);
    mark(0, IMGF_SAVE | IMGF_DOVIDI, 100);
    mark(1, IMGF_SAVE | IMGF_DOVIDI, 100); // equal: no replacement
    mark(2, IMGF_SAVE | IMGF_DOVIDI, 50);
    cnt->imgs.image_ring_in = 3;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(cnt->imgs.preview_image.diffs, 100);
    EXPECT_EQ(cnt->imgs.preview_image.image[0], 1); // slot 0's pixels
    // The preview holds a copy of the pixels, not a pointer to the slot's buffer.
    EXPECT_NE(cnt->imgs.preview_image.image, cnt->imgs.image_ring[0].image);
}

// A smaller cent_dist replaces the preview: 100 falls to 50 with slot 0, then to 20 with slot 1.
TEST_F(ring_output, CenterModeTakesNearerCentre) {
    cnt->new_img = PICMODE_CENTER;
    resize(3);
    mark(0, IMGF_SAVE | IMGF_DOVIDI, 10);
    cnt->imgs.image_ring[0].cent_dist = 50;
    mark(1, IMGF_SAVE | IMGF_DOVIDI, 10);
    cnt->imgs.image_ring[1].cent_dist = 20;
    cnt->imgs.preview_image.cent_dist = 100;
    cnt->imgs.image_ring_in = 2;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(cnt->imgs.preview_image.cent_dist, 20u);
    EXPECT_EQ(cnt->imgs.preview_image.image[0], 2);
}

TEST_F(ring_output, PreviewTakenDuringOutputGetsTheBoxInPreviewMode) {
    cnt->new_img = PICMODE_BEST;
    cnt->locate = BOXMODE_PREVIEW;
    resize(2);
    mark(0, IMGF_SAVE | IMGF_DOVIDI, 30);
    image_data &d = cnt->imgs.image_ring[0];
    memset(d.image, 10, cnt->imgs.size);
    memset(cnt->alg.out, 0, cnt->imgs.size);
    d.location = coord{3, 3, 3, 3, 2, 4, 2, 4};
    cnt->imgs.image_ring_in = 1;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    // Offset 2 * 8 + 3 is row 2, column 3 of the 8-wide luma plane. The box is drawn only on the
    // preview copy, while the slot and alg.out keep their values.
    EXPECT_EQ(cnt->imgs.preview_image.image[2 * 8 + 3], 245);
    EXPECT_EQ(d.image[2 * 8 + 3], 10);
    EXPECT_EQ(cnt->alg.out[2 * 8 + 3], 0);
}
