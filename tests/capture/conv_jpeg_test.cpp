/*
 * Checks conv_jpeg2yuv420, which decodes JPEG bytes held in a netcam_buff into a caller-supplied
 * YUV420 frame. A rendered scene compressed at quality 95 must decode close to the scene's own
 * rendering. Missing, empty or non-JPEG input must return a nonzero code.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "capture/conv_jpeg.hpp"
#include "support/scene.hpp"

namespace {

// The frame only points into the vector, so the vector must outlive it.
frame yuv_frame(std::vector<unsigned char> &data, int w, int h) {
    frame f;
    f.data = data.data();
    f.width = w;
    f.height = h;
    return f;
}

} // namespace

TEST(ConvJpeg, DecodesANetworkBufferIntoYuv420) {
    scene_frame f;
    f.width = 64;
    f.height = 48;
    f.square_x = 8;
    f.square_y = 8;
    f.square_size = 16;
    std::vector<unsigned char> jpeg = scene_jpeg(f, 95);
    std::vector<unsigned char> expect = scene_render(f);

    netcam_buff buff{};
    buff.ptr = reinterpret_cast<char *>(jpeg.data());
    buff.size = jpeg.size();
    buff.used = jpeg.size();

    std::vector<unsigned char> yuv(64 * 48 * 3 / 2, 0);
    ASSERT_EQ(conv_jpeg2yuv420(yuv_frame(yuv, 64, 48), &buff), 0);
    int worst = 0;
    for (size_t i = 0; i < expect.size(); i++)
        worst = std::max(worst, std::abs(int(yuv[i]) - int(expect[i])));
    EXPECT_LT(worst, 24);
    // Index 64 * 48 is the first U byte, just past the 3072-byte luma plane.
    EXPECT_NEAR(yuv[64 * 48], 128, 3); // grey content: neutral chroma
}

TEST(ConvJpeg, MissingOrEmptyBuffers) {
    std::vector<unsigned char> dst(24);
    netcam_buff empty{};
    frame none = yuv_frame(dst, 4, 4);
    none.data = nullptr;
    EXPECT_EQ(conv_jpeg2yuv420(yuv_frame(dst, 4, 4), nullptr), 3);
    // A null destination returns 3 even with an empty buffer, so it is checked before the empty
    // buffer (code 2).
    EXPECT_EQ(conv_jpeg2yuv420(none, &empty), 3);
    EXPECT_EQ(conv_jpeg2yuv420(yuv_frame(dst, 4, 4), &empty), 2);
}

TEST(ConvJpeg, GarbageIsRefusedWithoutCrash) {
    std::vector<char> junk(500, 'x');
    netcam_buff buff{};
    buff.ptr = junk.data();
    buff.size = junk.size();
    buff.used = junk.size();
    std::vector<unsigned char> yuv(64 * 48 * 3 / 2);
    EXPECT_NE(conv_jpeg2yuv420(yuv_frame(yuv, 64, 48), &buff), 0);
}
