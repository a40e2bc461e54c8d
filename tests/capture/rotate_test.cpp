// Rotation of grey and YUV 4:2:0 frames in place.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "capture/rotate.hpp"
#include "support/capture_stderr.hpp"

namespace {

using bytes = std::vector<unsigned char>;

// A camera's rotation set up for frames of w x h in the palette type; image
// is the layout of the frames once turned.
struct rotating {
    rotdata rd{};
    frame image;
    ~rotating() { rotate_deinit(rd); }
    int map(bytes &f) {
        frame at = image;
        at.data = f.data();
        return rotate_map(rd, at);
    }
    int map_scalar(bytes &f) {
        frame at = image;
        at.data = f.data();
        return rotate_map_scalar(rd, at);
    }
};

std::unique_ptr<rotating> rotating_camera(int degrees, int w, int h,
                                          int type = VIDEO_PALETTE_YUV420P) {
    config conf = conf_template;
    conf.rotate_deg = degrees;
    frame captured;
    captured.width = w;
    captured.height = h;
    captured.palette = type;
    auto r = std::make_unique<rotating>();
    r->image = rotate_init(r->rd, conf, captured);
    return r;
}

bytes counting(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(i * 7 + i / 256);
    return b;
}

// Plane p of a frame: w x h, then two of w/2 x h/2.
const unsigned char *plane(const bytes &f, int w, int h, int p) {
    const unsigned char *base = f.data();
    if (p >= 1) base += w * h;
    if (p == 2) base += (w / 2) * (h / 2);
    return base;
}

struct init_case {
    int option;
    int degrees;
    bool complains;    // "not a multiple of 90" is logged
    int width, height; // image size after init of a 352x288 camera
};

class RotateInit : public ::testing::TestWithParam<init_case> {};

TEST_P(RotateInit, AngleAndSize) {
    const init_case &c = GetParam();
    capture_stderr err;
    auto cnt = rotating_camera(c.option, 352, 288);
    std::string said = err.text();
    EXPECT_EQ(cnt->rd.degrees, c.degrees);
    EXPECT_EQ(said.find("Config option \"rotate\" not a multiple of 90: " +
                        std::to_string(c.option)) != std::string::npos,
              c.complains)
        << said;
    EXPECT_EQ(cnt->rd.cap_width, 352);
    EXPECT_EQ(cnt->rd.cap_height, 288);
    EXPECT_EQ(cnt->image.width, c.width);
    EXPECT_EQ(cnt->image.height, c.height);
    EXPECT_EQ(cnt->image.palette, VIDEO_PALETTE_YUV420P);
    EXPECT_EQ(cnt->rd.temp_buf != nullptr, c.degrees == 90 || c.degrees == 270);
}

INSTANTIATE_TEST_SUITE_P(
    Angles, RotateInit,
    ::testing::Values(init_case{0, 0, false, 352, 288}, init_case{90, 90, false, 288, 352},
                      init_case{180, 180, false, 352, 288}, init_case{270, 270, false, 288, 352},
                      init_case{450, 90, false, 288, 352}, init_case{45, 0, true, 352, 288},
                      init_case{-90, -90, false, 352, 288}));

TEST(RotateInit, OtherImageTypesAreNotRotated) {
    auto cnt = rotating_camera(90, 352, 288, 4);
    EXPECT_EQ(cnt->rd.degrees, 0);
    EXPECT_EQ(cnt->image.width, 352);
    EXPECT_EQ(cnt->rd.temp_buf, nullptr);
}

TEST(RotateMap, Grey180ReversesBytes) {
    auto cnt = rotating_camera(180, 4, 2, VIDEO_PALETTE_GREY);
    bytes f = {0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(cnt->map(f), 0);
    EXPECT_EQ(f, (bytes{7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(RotateMap, Yuv180ReversesEachPlane) {
    // 12x2: a 24-byte luma plane and 6-byte chroma planes (odd word counts).
    for (auto [w, h] : {std::pair{12, 2}, {6, 6}, {10, 2}}) {
        auto cnt = rotating_camera(180, w, h);
        bytes f = counting(w * h * 3 / 2), orig = f;
        ASSERT_EQ(cnt->map(f), 0);
        for (int p = 0; p < 3; p++) {
            int n = p == 0 ? w * h : (w / 2) * (h / 2);
            const unsigned char *a = plane(orig, w, h, p), *b = plane(f, w, h, p);
            for (int i = 0; i < n; i++)
                ASSERT_EQ(b[i], a[n - 1 - i]) << w << "x" << h << " plane " << p << " byte " << i;
        }
    }
}

TEST(RotateMap, Quarter90And270PerPlane) {
    const int w = 8, h = 6;
    for (int deg : {90, 270}) {
        auto cnt = rotating_camera(deg, w, h);
        bytes f = counting(w * h * 3 / 2), orig = f;
        ASSERT_EQ(cnt->map(f), 0);
        // The result is h wide and w tall, plane by plane.
        for (int p = 0; p < 3; p++) {
            int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            const unsigned char *src = plane(orig, w, h, p);
            const unsigned char *dst = plane(f, h, w, p);
            for (int r = 0; r < pw; r++)
                for (int c = 0; c < ph; c++) {
                    // 90: output row r is source column r read upwards.
                    // 270: output row r is source column pw-1-r read downwards.
                    int want = deg == 90 ? src[(ph - 1 - c) * pw + r] : src[c * pw + (pw - 1 - r)];
                    ASSERT_EQ(dst[r * ph + c], want)
                        << deg << " plane " << p << " " << r << "," << c;
                }
        }
    }
}

TEST(RotateMap, RoundTrips) {
    const int w = 16, h = 10;
    bytes orig = counting(w * h * 3 / 2);

    // 90 then 270 (on the turned size) gives the frame back.
    auto cw = rotating_camera(90, w, h);
    auto ccw = rotating_camera(270, h, w);
    bytes f = orig;
    ASSERT_EQ(cw->map(f), 0);
    EXPECT_NE(f, orig);
    ASSERT_EQ(ccw->map(f), 0);
    EXPECT_EQ(f, orig);

    // Four quarter turns, alternating between the two sizes.
    auto cw2 = rotating_camera(90, h, w);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(cw->map(f), 0);
        ASSERT_EQ(cw2->map(f), 0);
    }
    EXPECT_EQ(f, orig);

    // Two half turns, grey.
    auto half = rotating_camera(180, w, h, VIDEO_PALETTE_GREY);
    bytes g = counting(w * h), gorig = g;
    ASSERT_EQ(half->map(g), 0);
    EXPECT_NE(g, gorig);
    ASSERT_EQ(half->map(g), 0);
    EXPECT_EQ(g, gorig);
}

TEST(RotateMap, OtherAnglesRefusedAndFrameUntouched) {
    auto cnt = rotating_camera(0, 4, 2, VIDEO_PALETTE_GREY);
    cnt->rd.degrees = 45;
    bytes f = {0, 1, 2, 3, 4, 5, 6, 7}, orig = f;
    EXPECT_EQ(cnt->map(f), -1);
    EXPECT_EQ(f, orig);
}

TEST(RotateMap, Camera352x288FirstRowIsFirstColumnUpwards) {
    const int w = 352, h = 288;
    auto cnt = rotating_camera(90, w, h, VIDEO_PALETTE_GREY);
    bytes f = counting(w * h), orig = f;
    ASSERT_EQ(cnt->map(f), 0);
    for (int c = 0; c < h; c++)
        ASSERT_EQ(f[c], orig[(h - 1 - c) * w]);
}

} // namespace

namespace {

TEST(RotateMap, VectorPathMatchesScalar) {
    // Sizes around the 8x8 block and 16-byte steps, both image types.
    for (auto [w, h] : {std::pair{8, 8},
                        {16, 16},
                        {18, 10},
                        {34, 22},
                        {40, 6},
                        {6, 2},
                        {320, 36},
                        {48, 32},
                        {80, 48},
                        {64, 18}})
        for (int type : {VIDEO_PALETTE_YUV420P, VIDEO_PALETTE_GREY})
            for (int deg : {90, 180, 270}) {
                auto a = rotating_camera(deg, w, h, type);
                size_t n = type == VIDEO_PALETTE_GREY ? w * h : w * h * 3 / 2;
                bytes f = counting(n), g = f;
                ASSERT_EQ(a->map(f), 0);
                ASSERT_EQ(a->map_scalar(g), 0);
                EXPECT_EQ(f, g) << deg << " " << w << "x" << h << " type " << type;
            }
}

} // namespace
