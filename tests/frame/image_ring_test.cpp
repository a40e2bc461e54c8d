// The image ring: resizing in capture order, release, and the preview
// picture.

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/util.hpp"
#include "frame/image_ring.hpp"

namespace {

struct ring_fixture : ::testing::Test {
    images imgs{};

    void SetUp() override {
        imgs.width = 8;
        imgs.height = 8;
        imgs.size = 8 * 8 * 3 / 2;
        imgs.dovidisize = 64;
        imgs.type = VIDEO_PALETTE_YUV420P;
        // The fixture allocates the preview buffer itself and frees it in TearDown;
        // image_save_as_preview must copy into this buffer rather than replace the pointer, which
        // the preview-copy test checks.
        imgs.preview_image.image = static_cast<unsigned char *>(mymalloc(imgs.size));
    }
    void TearDown() override {
        image_ring_destroy(&imgs);
        free(imgs.preview_image.image);
    }

    void resize(int n, bool event_in_progress = false) {
        image_ring_resize(&imgs, n, event_in_progress);
    }
    // Fills the slot with slot + 1, so a copy shows which slot it came from: slot 1 becomes all
    // 2s.
    void mark(int slot, unsigned flags, int diffs = 0) {
        image_data &d = imgs.image_ring[slot];
        d.flags = flags;
        d.diffs = diffs;
        memset(d.image, slot + 1, imgs.size);
    }
};

} // namespace

TEST_F(ring_fixture, NewSlotsAreGreyAndOldOnesKept) {
    resize(1);
    ASSERT_EQ(imgs.image_ring_size, 1);
    memset(imgs.image_ring[0].image, 7, imgs.size);
    resize(3);
    ASSERT_EQ(imgs.image_ring_size, 3);
    EXPECT_EQ(imgs.image_ring[0].image[0], 7);
    // A slot added by growing starts as 128 in every byte, including the last chroma byte, while
    // slot 0 keeps the 7 written before.
    EXPECT_EQ(imgs.image_ring[2].image[imgs.size - 1], 128);
}

// Growing 3 to 5 with the input index at 1 is put off and the size stays 3; at index 2, the last
// slot, the grow goes ahead and the index is left at 2.
TEST_F(ring_fixture, GrowWaitsUntilNewestFrameIsTheLastSurvivingSlot) {
    resize(3);
    imgs.image_ring_in = 1;
    resize(5);
    EXPECT_EQ(imgs.image_ring_size, 3);
    imgs.image_ring_in = 2;
    resize(5);
    EXPECT_EQ(imgs.image_ring_size, 5);
    EXPECT_EQ(imgs.image_ring_in, 2);
}

TEST_F(ring_fixture, NoResizeDuringAnEvent) {
    resize(4);
    imgs.image_ring_in = 1;
    resize(2, true);
    EXPECT_EQ(imgs.image_ring_size, 4);
    resize(2, false);
    EXPECT_EQ(imgs.image_ring_size, 2);
}

// An output index of 4 would point past a 2-slot ring, so the shrink must bring it below 2.
TEST_F(ring_fixture, ShrinkKeepsTheOutputIndexInsideTheRing) {
    resize(5);
    imgs.image_ring_in = 1;
    imgs.image_ring_out = 4;
    resize(2);
    ASSERT_EQ(imgs.image_ring_size, 2);
    EXPECT_LT(imgs.image_ring_out, 2);
}

TEST_F(ring_fixture, DestroyReleasesEverySlot) {
    resize(4);
    image_ring_destroy(&imgs);
    EXPECT_EQ(imgs.image_ring, nullptr);
    EXPECT_EQ(imgs.image_ring_size, 0);
    image_ring_destroy(&imgs); // a second release does nothing
    resize(2);                 // and the ring can be built again
    EXPECT_EQ(imgs.image_ring_size, 2);
}

TEST_F(ring_fixture, PreviewCopiesTheFrameIntoItsOwnBuffer) {
    resize(2);
    mark(1, IMGF_DOVIDI | IMGF_SAVE, 42);
    imgs.image_ring[1].cent_dist = 9;
    imgs.image_ring[1].location = coord{1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char *own = imgs.preview_image.image;
    image_save_as_preview(&imgs, &imgs.image_ring[1], BOXMODE_OFF);
    EXPECT_EQ(imgs.preview_image.image, own);
    EXPECT_EQ(imgs.preview_image.diffs, 42);
    EXPECT_EQ(imgs.preview_image.cent_dist, 9u);
    EXPECT_EQ(imgs.preview_image.location.maxy, 8);
    for (int i = 0; i < imgs.size; i++)
        ASSERT_EQ(own[i], 2);
}

// A frame with 0 diffs still gives the preview a diffs value of 1.
TEST_F(ring_fixture, PreviewOfFrameWithoutChangesStillCountsAsHeld) {
    resize(1);
    mark(0, 0, 0);
    image_save_as_preview(&imgs, &imgs.image_ring[0], BOXMODE_OFF);
    EXPECT_EQ(imgs.preview_image.diffs, 1);
}

// The box spans columns and rows 2 to 4 around the pixel (3, 3); an inverted 10 becomes 245, and
// the corner (2, 2) is inverted twice and stays 10.
TEST_F(ring_fixture, PreviewModeDrawsBoxIntoPreviewOnly) {
    resize(1);
    mark(0, IMGF_DOVIDI, 5);
    image_data &d = imgs.image_ring[0];
    memset(d.image, 10, imgs.size);
    d.location = coord{3, 3, 3, 3, 2, 4, 2, 4};
    // Both modes run on the same frame, whose own image stays 10 throughout; only BOXMODE_PREVIEW
    // marks the preview.
    for (int locate : {BOXMODE_ON, BOXMODE_PREVIEW}) {
        image_save_as_preview(&imgs, &d, locate);
        const unsigned char *p = imgs.preview_image.image;
        // Box mode on draws into the frame itself (event decision), not here.
        EXPECT_EQ(p[2 * 8 + 3], locate == BOXMODE_PREVIEW ? 245 : 10); // top edge
        EXPECT_EQ(p[2 * 8 + 2], 10);                                   // corner inverted twice
        EXPECT_EQ(p[3 * 8 + 3], 10);                                   // inside untouched
        EXPECT_EQ(d.image[2 * 8 + 3], 10);
    }
}
