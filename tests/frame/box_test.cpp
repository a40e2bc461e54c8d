// The dovidi box: edges inverted, corners kept, the dovidi image only in
// BOXMODE_ON.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "frame/box.hpp"

namespace {

// A 10 x 8 picture and dovidi image of flat values.
struct box_canvas {
    std::vector<unsigned char> picture = std::vector<unsigned char>(10 * 8 * 3 / 2, 10);
    std::vector<unsigned char> dovidi = std::vector<unsigned char>(10 * 8 * 3 / 2, 20);

    static frame over(std::vector<unsigned char> &bytes) {
        frame f;
        f.data = bytes.data();
        f.width = 10;
        f.height = 8;
        return f;
    }
    void draw(const coord &box, int mode) {
        const frame d = over(dovidi);
        alg_draw_location(&box, over(picture), &d, mode);
    }
};

TEST(AlgDrawLocation, InvertsEdgesAndKeepsCorners) {
    const coord box{4, 4, 4, 2, 2, 6, 3, 5};
    for (int mode : {BOXMODE_ON, BOXMODE_PREVIEW}) {
        box_canvas c;
        c.draw(box, mode);
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 10; x++) {
                const bool hedge = (y == 3 || y == 5) && x >= 2 && x <= 6;
                const bool vedge = (x == 2 || x == 6) && y >= 3 && y <= 5;
                const bool inverted = hedge != vedge; // corners twice
                EXPECT_EQ(inverted ? 245 : 10, c.picture[y * 10 + x]) << x << "," << y;
                EXPECT_EQ(inverted && mode == BOXMODE_ON ? 235 : 20, c.dovidi[y * 10 + x])
                    << x << "," << y << " mode " << mode;
            }
        }
        // The chroma is never touched.
        for (size_t i = 80; i < c.picture.size(); i++) {
            ASSERT_EQ(10, c.picture[i]);
            ASSERT_EQ(20, c.dovidi[i]);
        }
    }
}

TEST(AlgDrawLocation, DegenerateBoxes) {
    box_canvas c;
    // minx == maxx: the vertical edges cancel; only the ends of the
    // horizontal edges show.
    const coord line{4, 4, 0, 3, 4, 4, 2, 6};
    c.draw(line, BOXMODE_PREVIEW);
    for (int p = 0; p < 80; p++)
        EXPECT_EQ(p == 2 * 10 + 4 || p == 6 * 10 + 4 ? 245 : 10, c.picture[p]) << p;
    // The box of "nothing found" draws nothing.
    std::fill(c.picture.begin(), c.picture.end(), 10);
    const coord none{0, 3, -9, -7, 9, 0, 7, 0};
    c.draw(none, BOXMODE_ON);
    for (int p = 0; p < 80; p++) {
        ASSERT_EQ(10, c.picture[p]);
        ASSERT_EQ(20, c.dovidi[p]);
    }
}

TEST(AlgDrawLocation, BoxModeOnWithoutDovidiImageDrawsThePictureOnly) {
    box_canvas c;
    const coord box{4, 4, 4, 2, 2, 6, 3, 5};
    alg_draw_location(&box, box_canvas::over(c.picture), nullptr, BOXMODE_ON);
    EXPECT_EQ(245, c.picture[3 * 10 + 4]);
}

} // namespace
