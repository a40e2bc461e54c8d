#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "camera/context.hpp"
#include "frame/image_ring.hpp"
#include "base/util.hpp"

namespace {

struct ring_fixture : ::testing::Test {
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
        cnt->imgs.out = static_cast<unsigned char *>(mymalloc(cnt->imgs.size));
        cnt->event_nr = 1;
        cnt->prev_event = 0;
    }
    void TearDown() override {
        image_ring_destroy(cnt);
        free(cnt->imgs.preview_image.image);
        free(cnt->imgs.out);
        free(cnt);
    }

    void mark(int slot, unsigned flags, int diffs = 0, int shot = 0) {
        image_data &d = cnt->imgs.image_ring[slot];
        d.flags = flags;
        d.diffs = diffs;
        d.shot = shot;
        memset(d.image, slot + 1, cnt->imgs.size);
    }
    int saved_count() {
        int n = 0;
        for (int i = 0; i < cnt->imgs.image_ring_size; i++)
            n += (cnt->imgs.image_ring[i].flags & IMGF_SAVED) ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(ring_fixture, NewSlotsAreGreyAndOldOnesKept) {
    image_ring_resize(cnt, 1);
    ASSERT_EQ(cnt->imgs.image_ring_size, 1);
    memset(cnt->imgs.image_ring[0].image, 7, cnt->imgs.size);
    image_ring_resize(cnt, 3);
    ASSERT_EQ(cnt->imgs.image_ring_size, 3);
    EXPECT_EQ(cnt->imgs.image_ring[0].image[0], 7);
    EXPECT_EQ(cnt->imgs.image_ring[2].image[cnt->imgs.size - 1], 128);
}

TEST_F(ring_fixture, GrowWaitsUntilNewestFrameIsTheLastSurvivingSlot) {
    image_ring_resize(cnt, 3);
    cnt->imgs.image_ring_in = 1;
    image_ring_resize(cnt, 5);
    EXPECT_EQ(cnt->imgs.image_ring_size, 3);
    cnt->imgs.image_ring_in = 2;
    image_ring_resize(cnt, 5);
    EXPECT_EQ(cnt->imgs.image_ring_size, 5);
    EXPECT_EQ(cnt->imgs.image_ring_in, 2);
}

TEST_F(ring_fixture, NoResizeDuringAnEvent) {
    image_ring_resize(cnt, 4);
    cnt->imgs.image_ring_in = 1;
    cnt->prev_event = cnt->event_nr; // event in progress
    image_ring_resize(cnt, 2);
    EXPECT_EQ(cnt->imgs.image_ring_size, 4);
    cnt->prev_event = 0;
    image_ring_resize(cnt, 2);
    EXPECT_EQ(cnt->imgs.image_ring_size, 2);
}

TEST_F(ring_fixture, ShrinkKeepsTheOutputIndexInsideTheRing) {
    image_ring_resize(cnt, 5);
    cnt->imgs.image_ring_in = 1;
    cnt->imgs.image_ring_out = 4;
    image_ring_resize(cnt, 2);
    ASSERT_EQ(cnt->imgs.image_ring_size, 2);
    EXPECT_LT(cnt->imgs.image_ring_out, 2);
    process_image_ring(cnt, static_cast<unsigned>(-1)); // must stay inside the ring
}

TEST_F(ring_fixture, LimitedAndUnlimitedOutputInCaptureOrder) {
    image_ring_resize(cnt, 6);
    for (int i = 0; i < 5; i++)
        mark(i, IMGF_SAVE);
    cnt->imgs.image_ring_out = 0;
    cnt->imgs.image_ring_in = 5;
    image_data *before = cnt->current_image;

    process_image_ring(cnt, 2);
    EXPECT_EQ(saved_count(), 2);
    EXPECT_EQ(cnt->imgs.image_ring_out, 2);
    EXPECT_EQ(cnt->current_image, before);

    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(saved_count(), 5);
    EXPECT_EQ(cnt->imgs.image_ring_out, 5);
}

TEST_F(ring_fixture, StopsAtFirstSlotNotWaiting) {
    image_ring_resize(cnt, 4);
    mark(0, IMGF_SAVE);
    mark(1, IMGF_PRECAPTURE); // not flagged for saving
    mark(2, IMGF_SAVE);
    cnt->imgs.image_ring_in = 3;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(cnt->imgs.image_ring_out, 1);
    EXPECT_EQ(saved_count(), 1);
}

TEST_F(ring_fixture, SingleSlotRingOutputsNewestFrameAtOnce) {
    image_ring_resize(cnt, 1);
    mark(0, IMGF_SAVE | IMGF_DOVIDI);
    process_image_ring(cnt, 2);
    EXPECT_TRUE(cnt->imgs.image_ring[0].flags & IMGF_SAVED);
    EXPECT_EQ(cnt->imgs.image_ring_out, 0);
}

TEST_F(ring_fixture, BestModeReplacesPreviewOnlyWithMoreChangedPixels) {
    cnt->new_img = PICMODE_BEST;
    image_ring_resize(cnt, 4);
    mark(0, IMGF_SAVE | IMGF_DOVIDI, 100);
    mark(1, IMGF_SAVE | IMGF_DOVIDI, 100); // equal: no replacement
    mark(2, IMGF_SAVE | IMGF_DOVIDI, 50);
    cnt->imgs.image_ring_in = 3;
    process_image_ring(cnt, static_cast<unsigned>(-1));
    EXPECT_EQ(cnt->imgs.preview_image.diffs, 100);
    EXPECT_EQ(cnt->imgs.preview_image.image[0], 1); // slot 0's pixels
    EXPECT_NE(cnt->imgs.preview_image.image, cnt->imgs.image_ring[0].image);
}

TEST_F(ring_fixture, CenterModeTakesNearerCentre) {
    cnt->new_img = PICMODE_CENTER;
    image_ring_resize(cnt, 3);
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

TEST_F(ring_fixture, PreviewOfFrameWithoutChangesStillCountsAsHeld) {
    image_ring_resize(cnt, 1);
    mark(0, 0, 0);
    image_save_as_preview(cnt, &cnt->imgs.image_ring[0]);
    EXPECT_EQ(cnt->imgs.preview_image.diffs, 1);
}

TEST_F(ring_fixture, PreviewModeDrawsBoxIntoPreviewOnly) {
    cnt->locate = BOXMODE_PREVIEW;
    image_ring_resize(cnt, 1);
    mark(0, IMGF_DOVIDI, 5);
    image_data &d = cnt->imgs.image_ring[0];
    memset(d.image, 10, cnt->imgs.size);
    memset(cnt->imgs.out, 0, cnt->imgs.size);
    d.location = coord{3, 3, 3, 3, 2, 4, 2, 4};
    image_save_as_preview(cnt, &d);
    const unsigned char *p = cnt->imgs.preview_image.image;
    EXPECT_EQ(p[2 * 8 + 3], 245); // top edge inverted
    EXPECT_EQ(p[2 * 8 + 2], 10);  // corner inverted twice
    EXPECT_EQ(p[3 * 8 + 3], 10);  // inside untouched
    EXPECT_EQ(d.image[2 * 8 + 3], 10);
    EXPECT_EQ(cnt->imgs.out[2 * 8 + 3], 0);
}

TEST(OutputModes, DerivedFromOptionTexts)
{
    EXPECT_EQ(picmode_from_option("on"), PICMODE_ON);
    EXPECT_EQ(picmode_from_option("BEST"), PICMODE_BEST);
    EXPECT_EQ(picmode_from_option("First"), PICMODE_FIRST);
    EXPECT_EQ(picmode_from_option("center"), PICMODE_CENTER);
    EXPECT_EQ(picmode_from_option("sometimes"), PICMODE_OFF);
    EXPECT_EQ(picmode_from_option(nullptr), PICMODE_OFF);
    EXPECT_EQ(boxmode_from_option("on"), BOXMODE_ON);
    EXPECT_EQ(boxmode_from_option("preview"), BOXMODE_PREVIEW);
    EXPECT_EQ(boxmode_from_option("off"), BOXMODE_OFF);
    EXPECT_EQ(boxmode_from_option(nullptr), BOXMODE_OFF);
}
