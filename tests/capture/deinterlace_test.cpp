// Deinterlacing of captured frames in place: the bottom field rebuilt from
// its neighbours, the byte range, sizes left alone, and grey frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "capture/deinterlace.hpp"

namespace {

std::vector<unsigned char> plane_image(int w, int h, unsigned char even, unsigned char odd) {
    std::vector<unsigned char> img(static_cast<size_t>(w) * h * 3 / 2);
    size_t luma = static_cast<size_t>(w) * h;
    for (int y = 0; y < h; ++y)
        memset(&img[static_cast<size_t>(y) * w], y % 2 ? odd : even, static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) // both chroma planes: h lines of w/2
        memset(&img[luma + static_cast<size_t>(y) * (w / 2)], y % 2 ? odd : even,
               static_cast<size_t>(w / 2));
    return img;
}

TEST(Deinterlace, CombOfTheBottomFieldDisappears) {
    // Odd lines take the even lines' value; even lines are never touched.
    // At the plane's edges the missing lines repeat the nearest one: line 1
    // sees line 0 above it twice, (-200 + 800 + 60 + 800 - 30 + 4) / 8 = 179,
    // and the last line itself below, (-30 + 800 + 60 + 120 - 30 + 4) / 8 = 115.
    const int w = 1032, h = 16; // wider than one working strip
    std::vector<unsigned char> img = plane_image(w, h, 200, 30);
    ffmpeg_deinterlace(img.data(), w, h);
    const size_t luma = static_cast<size_t>(w) * h;
    auto check_plane = [&](size_t offset, int pw, int ph) {
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                ASSERT_EQ(img[offset + static_cast<size_t>(y) * pw + x], y == 1        ? 179
                                                                         : y == ph - 1 ? 115
                                                                                       : 200)
                    << "offset " << offset << " line " << y << " column " << x;
    };
    check_plane(0, w, h);
    check_plane(luma, w / 2, h / 2);
    check_plane(luma + luma / 4, w / 2, h / 2);
}

TEST(Deinterlace, FiltersOddLinesFromTheOriginalNeighbours) {
    // One column of luminance, lines 0..7 = 10,20,...,80, chroma flat.
    const int w = 4, h = 8;
    std::vector<unsigned char> img(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        memset(&img[static_cast<size_t>(y) * w], 10 * (y + 1), w);
    ffmpeg_deinterlace(img.data(), w, h);
    auto line = [&](int y) { return static_cast<int>(img[static_cast<size_t>(y) * w]); };
    // Line 1: (-10 + 4*10 + 2*20 + 4*30 - 40 + 4) / 8 = 19 (line 0 stands in above).
    EXPECT_EQ(line(1), 19);
    // Inner lines of a straight ramp stay on it.
    EXPECT_EQ(line(3), 40);
    EXPECT_EQ(line(5), 60);
    // Last line: the lines below repeat it: (-60 + 280 + 160 + 320 - 80 + 4) / 8 = 78.
    EXPECT_EQ(line(7), 78);
    for (int y = 0; y < h; y += 2)
        EXPECT_EQ(line(y), 10 * (y + 1));
    EXPECT_TRUE(
        std::all_of(img.begin() + w * h, img.end(), [](unsigned char c) { return c == 128; }));
}

TEST(Deinterlace, ClipsToTheByteRange) {
    struct clip_case {
        unsigned char lines[8];
        int odd[4]; // expected lines 1, 3, 5, 7
    };
    const clip_case cases[] = {
        // Line 3: -255 + 0 + 0 + 0 - 255 < 0; line 7: -255 + 0 + 0 < 0.
        {{0, 255, 0, 0, 0, 255, 0, 0}, {64, 0, 64, 0}},
        // Line 3: (0 + 1020 + 510 + 1020 - 0 + 4) / 8 = 319 > 255.
        {{0, 0, 255, 255, 255, 0, 0, 0}, {96, 255, 96, 0}},
    };
    const int w = 4, h = 8;
    for (const clip_case &k : cases) {
        std::vector<unsigned char> img(static_cast<size_t>(w) * h * 3 / 2, 128);
        for (int y = 0; y < h; ++y)
            memset(&img[static_cast<size_t>(y) * w], k.lines[y], w);
        ffmpeg_deinterlace(img.data(), w, h);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(img[static_cast<size_t>(2 * i + 1) * w], k.odd[i]) << "line " << 2 * i + 1;
    }
}

TEST(Deinterlace, SizesNotMultipleOfFourAreLeftAlone) {
    const int w = 10, h = 6;
    std::vector<unsigned char> img = plane_image(w, h, 200, 30);
    std::vector<unsigned char> before = img;
    ffmpeg_deinterlace(img.data(), w, h);
    EXPECT_EQ(img, before);
}

TEST(Deinterlace, GreyFrameHasItsLuminanceDeinterlacedAndNothingBeyond) {
    // A grey frame is exactly its luminance plane: nothing may be written past
    // it (the buffer is that size), and the plane is filtered as in colour.
    const int w = 8, h = 8;
    std::vector<unsigned char> grey(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        memset(&grey[static_cast<size_t>(y) * w], y % 2 ? 30 : 200, w);
    frame f;
    f.data = grey.data();
    f.width = w;
    f.height = h;
    f.palette = VIDEO_PALETTE_GREY;
    deinterlace_frame(f);
    // As in the comb test: 179 under the top line, 115 at the bottom.
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(grey[static_cast<size_t>(y) * w + 3], y == 1       ? 179
                                                        : y == h - 1 ? 115
                                                                     : 200)
            << "line " << y;

    // A colour frame through the same door matches the plain call.
    std::vector<unsigned char> a = plane_image(w, h, 200, 30), b = a;
    f.data = a.data();
    f.palette = VIDEO_PALETTE_YUV420P;
    deinterlace_frame(f);
    ffmpeg_deinterlace(b.data(), w, h);
    EXPECT_EQ(a, b);
}

} // namespace
