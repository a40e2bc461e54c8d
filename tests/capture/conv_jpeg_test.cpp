#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "camera/context.hpp"
#include "support/scene.hpp"
#include "capture/conv_jpeg.hpp"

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

    context *cnt = context_new();
    std::vector<unsigned char> yuv(64 * 48 * 3 / 2, 0);
    ASSERT_EQ(conv_jpeg2yuv420(cnt, yuv.data(), &buff, 64, 48), 0);
    int worst = 0;
    for (size_t i = 0; i < expect.size(); i++)
        worst = std::max(worst, std::abs(int(yuv[i]) - int(expect[i])));
    EXPECT_LT(worst, 24);
    EXPECT_NEAR(yuv[64 * 48], 128, 3); // grey content: neutral chroma
    free(cnt);
}

TEST(ConvJpeg, MissingOrEmptyBuffers) {
    unsigned char dst[16];
    netcam_buff empty{};
    EXPECT_EQ(conv_jpeg2yuv420(nullptr, dst, nullptr, 4, 4), 3);
    EXPECT_EQ(conv_jpeg2yuv420(nullptr, nullptr, &empty, 4, 4), 3);
    EXPECT_EQ(conv_jpeg2yuv420(nullptr, dst, &empty, 4, 4), 2);
}

TEST(ConvJpeg, GarbageIsRefusedWithoutCrash) {
    std::vector<char> junk(500, 'x');
    netcam_buff buff{};
    buff.ptr = junk.data();
    buff.size = junk.size();
    buff.used = junk.size();
    context *cnt = context_new();
    std::vector<unsigned char> yuv(64 * 48 * 3 / 2);
    EXPECT_NE(conv_jpeg2yuv420(cnt, yuv.data(), &buff, 64, 48), 0);
    free(cnt);
}
