// The stream's JPEG encoder: decodable pictures of the right size and
// content, a buffer that grows instead of overrunning, and refusals.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/util.hpp"
#include "stream_frames.hpp"
#include "webcam/webcam_jpeg.hpp"

using namespace stream_test;

namespace {

// Checks webcam_jpeg_encode, which writes a JPEG after a given offset into a mymalloc'd buffer and
// may replace the buffer and its capacity through the pointers it is given. Type 15 frames are
// 4:2:0 planar and decode to three components, type 1 frames are grey and decode to one. Each good
// encode is decoded again and compared with the source frame by mean error per component, while
// the bytes before the offset must stay as filled. A too small buffer must grow, and bad types or
// sizes must give 0.
struct encode_case {
    int width;
    int height;
    int type;
};

class WebcamJpegEncode : public ::testing::TestWithParam<encode_case> {};

TEST_P(WebcamJpegEncode, DecodesToTheFrame) {
    const auto c = GetParam();
    auto frame = smooth_frame(c.width, c.height, c.type);
    guarded_frame guarded(frame);
    ASSERT_NE(guarded.data(), nullptr);
    // The filled prefix must survive, so the encoder has to write only after it.
    const size_t offset = 75;
    size_t cap = offset + frame.size();
    auto *buf = static_cast<unsigned char *>(mymalloc(cap));
    memset(buf, 0xA5, offset);

    // Returns the JPEG length; the buffer and capacity may both have changed, so they are read
    // back through buf and cap.
    size_t len =
        webcam_jpeg_encode(&buf, &cap, offset, guarded.data(), c.width, c.height, c.type, 90);
    ASSERT_GT(len, 0u);
    ASSERT_LE(offset + len, cap);
    for (size_t i = 0; i < offset; i++)
        ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " before the JPEG was touched";

    decoded d = decode_jpeg(buf + offset, len);
    free(buf);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.components, c.type == 15 ? 3 : 1);
    // Planes wired to the wrong components or rows fed in the wrong order
    // would be far off; JPEG at quality 90 on smooth gradients is not.
    for (double e : mean_error(d, frame, c.width, c.height))
        EXPECT_LT(e, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebcamJpegEncode,
                         ::testing::Values(encode_case{64, 48, 15},
                                           // not a multiple of 16 either way
                                           encode_case{72, 40, 15}, encode_case{30, 22, 15},
                                           encode_case{64, 44, 15}, encode_case{64, 48, 1},
                                           encode_case{50, 30, 1}),
                         [](const ::testing::TestParamInfo<encode_case> &info) {
                             // Names cases like 72x40_yuv420p so each size and layout shows in the
                             // test list.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) +
                                    (info.param.type == 15 ? "_yuv420p" : "_grey");
                         });

TEST(WebcamJpeg, GrowsTheBufferInsteadOfOverrunning) {
    const int w = 64, h = 48;
    // 64 * 48 * 3 / 2 = 4608 bytes of 4:2:0 noise, which at quality 100 cannot fit in 16 bytes of
    // capacity.
    auto frame = noise_frame(static_cast<size_t>(w) * h * 3 / 2);
    const size_t offset = 75;
    size_t cap = offset + 16;
    auto *buf = static_cast<unsigned char *>(mymalloc(cap));
    memset(buf, 0x5A, offset);

    size_t len = webcam_jpeg_encode(&buf, &cap, offset, frame.data(), w, h, 15, 100);
    // A length over 16 shows the output went past the first capacity, so the buffer must have
    // grown.
    ASSERT_GT(len, 16u);
    EXPECT_LE(offset + len, cap);
    for (size_t i = 0; i < offset; i++)
        ASSERT_EQ(buf[i], 0x5A);
    decoded d = decode_jpeg(buf + offset, len);
    free(buf);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
}

TEST(WebcamJpeg, RefusesWhatItCannotEncode) {
    const encode_case bad[] = {
        {64, 48, 7},  // not a layout of the camera's images
        {31, 20, 15}, // 4:2:0 needs even sizes
        {64, 0, 15},
        {0, 48, 1},
    };
    auto frame = smooth_frame(64, 48, 15);
    for (const auto &c : bad) {
        // Each bad case gets its own 4096-byte buffer, so a refusal is not masked by a buffer that
        // is too small.
        size_t cap = 4096;
        auto *buf = static_cast<unsigned char *>(mymalloc(cap));
        EXPECT_EQ(webcam_jpeg_encode(&buf, &cap, 0, frame.data(), c.width, c.height, c.type, 50),
                  0u)
            << c.width << "x" << c.height << " type " << c.type;
        free(buf);
    }
}

} // namespace
