// Pixel conversions into planar YUV 4:2:0, checked against hand-computed
// pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/video_conv.hpp"

namespace {

using bytes = std::vector<unsigned char>;

const char *isa_name(conv_isa k) {
    static const char *const names[] = {"scalar", "ssse3", "avx2", "avx512"};
    return names[static_cast<int>(k)];
}

// Runs check once for every instruction set this processor has, with the
// conversions limited to it, so each vector path meets the plain rules.
template <typename F> void for_each_isa(F check) {
    for (int k = 0; k <= static_cast<int>(conv_isa_available()); k++) {
        conv_isa_limit(static_cast<conv_isa>(k));
        SCOPED_TRACE(isa_name(static_cast<conv_isa>(k)));
        check();
    }
    conv_isa_limit(conv_isa::avx512);
}

struct planes {
    int w, h;
    bytes buf;
    planes(int w_, int h_) : w(w_), h(h_), buf(w_ * h_ * 3 / 2, 0xEE) {}
    unsigned char y(int x, int r) const { return buf[r * w + x]; }
    unsigned char u(int x, int r) const { return buf[w * h + r * (w / 2) + x]; }
    unsigned char v(int x, int r) const { return buf[w * h + (w / 2) * (h / 2) + r * (w / 2) + x]; }
};

TEST(ConvYuyv, LumaCopiedAndChromaRowsAveragedTruncating) {
    // 4x2: pair j of row r is Y0 U Y1 V.
    bytes src = {
        10, 100, 11, 200, 12, 50, 13, 0,   // row 0
        20, 101, 21, 203, 22, 51, 23, 255, // row 1
    };
    planes out(4, 2);
    conv_yuv422to420p(out.buf.data(), src.data(), 4, 2);
    EXPECT_EQ(bytes(out.buf.begin(), out.buf.begin() + 8), (bytes{10, 11, 12, 13, 20, 21, 22, 23}));
    EXPECT_EQ(out.u(0, 0), 100); // (100 + 101) >> 1
    EXPECT_EQ(out.u(1, 0), 50);
    EXPECT_EQ(out.v(0, 0), 201);
    EXPECT_EQ(out.v(1, 0), 127);
}

TEST(ConvUyvy, SameResultAsYuyvOfTheSameSamples) {
    // 4x4 picture with every sample distinct, in both byte orders.
    const int w = 4, h = 4;
    bytes yuyv, uyvy;
    for (int r = 0; r < h; r++)
        for (int j = 0; j < w / 2; j++) {
            unsigned char y0 = 16 * r + 4 * j, y1 = y0 + 1, u = 100 + 7 * r + j,
                          v = 30 + 11 * r + 3 * j;
            yuyv.insert(yuyv.end(), {y0, u, y1, v});
            uyvy.insert(uyvy.end(), {u, y0, v, y1});
        }
    planes a(w, h), b(w, h);
    conv_yuv422to420p(a.buf.data(), yuyv.data(), w, h);
    conv_uyvyto420p(b.buf.data(), uyvy.data(), w, h);
    EXPECT_EQ(a.buf, b.buf);
    EXPECT_EQ(b.y(1, 2), 33);
    EXPECT_EQ(b.u(1, 1), (100 + 14 + 1 + 100 + 21 + 1) >> 1);
    EXPECT_EQ(b.v(0, 1), (30 + 22 + 30 + 33) >> 1);
}

struct rgb_case {
    const char *name;
    unsigned char b, g, r;
    unsigned char y, u, v;
};

class ConvRgb : public ::testing::TestWithParam<rgb_case> {};

TEST_P(ConvRgb, UniformBlock) {
    const rgb_case &c = GetParam();
    const int w = 4, h = 2;
    bytes bgr, rgb;
    for (int i = 0; i < w * h; i++) {
        bgr.insert(bgr.end(), {c.b, c.g, c.r});
        rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
    planes out(w, h), out3(w, h);
    conv_rgb24toyuv420p(out.buf.data(), bgr.data(), w, h);
    conv_rgb3toyuv420p(out3.buf.data(), rgb.data(), w, h);
    for (int i = 0; i < w * h; i++)
        EXPECT_EQ(out.buf[i], c.y) << i;
    for (int j = 0; j < 2; j++) {
        EXPECT_EQ(out.u(j, 0), c.u);
        EXPECT_EQ(out.v(j, 0), c.v);
    }
    EXPECT_EQ(out.buf, out3.buf);
}

// Full-range Y'CbCr as JPEG has it: white and black neutral, blue and red
// at the top of their difference signal (4 x 64 clamped to 255).
INSTANTIATE_TEST_SUITE_P(Blocks, ConvRgb,
                         ::testing::Values(rgb_case{"white", 255, 255, 255, 254, 128, 128},
                                           // U 4*(((16384*255 + 65536) >> 17)+32) = 4*64,
                                           // V 4*(((-2664*255 + 65536) >> 17)+32) = 4*27.
                                           rgb_case{"blue", 255, 0, 0, 29, 255, 108},
                                           rgb_case{"red", 0, 0, 255, 76, 84, 255},
                                           rgb_case{"magenta", 255, 0, 255, 105, 212, 236},
                                           rgb_case{"cyan", 255, 255, 0, 178, 172, 0},
                                           rgb_case{"black", 0, 0, 0, 0, 128, 128},
                                           // Y (19235*200) >> 15 = 117;
                                           // U 4*(((-10855*200 + 65536) >> 17)+32) = 4*15;
                                           // V 4*(((-13720*200 + 65536) >> 17)+32) = 4*11.
                                           rgb_case{"green", 0, 200, 0, 117, 60, 44}),
                         [](const auto &info) { return info.param.name; });

TEST(ConvRgb, RowsPairIntoOneChromaRow) {
    // 2x4: rows 0,1 white, rows 2,3 blue -> chroma row 0 white, row 1 blue.
    bytes src;
    for (int i = 0; i < 4; i++)
        src.insert(src.end(), {255, 255, 255});
    for (int i = 0; i < 4; i++)
        src.insert(src.end(), {255, 0, 0});
    planes out(2, 4);
    conv_rgb24toyuv420p(out.buf.data(), src.data(), 2, 4);
    EXPECT_EQ(out.u(0, 0), 128);
    EXPECT_EQ(out.u(0, 1), 255);
    EXPECT_EQ(out.v(0, 1), 108);
}

// The mosaic rules written out per site, with the row tests on the pixel
// index as the format is usually described.
bytes bayer_reference(const bytes &src, long w, long h) {
    bytes out(w * h * 3);
    for (long i = 0; i < w * h; i++) {
        long x = i % w, y = i / w;
        const unsigned char *p = &src[i];
        auto at = [&](long dx, long dy) -> int { return p[dy * w + dx]; };
        int b, g, r;
        if (y % 2 == 0 && x % 2 == 0) {
            if (i > w && x > 0) {
                b = at(0, 0);
                g = (at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1)) >> 2;
                r = (at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1)) >> 2;
            } else {
                b = at(0, 0), g = (at(0, 1) + at(1, 0)) >> 1, r = at(1, 1);
            }
        } else if (y % 2 == 0) {
            if (i > w && x < w - 1)
                b = (at(-1, 0) + at(1, 0)) >> 1, g = at(0, 0), r = (at(0, -1) + at(0, 1)) >> 1;
            else
                b = at(-1, 0), g = at(0, 0), r = at(0, 1);
        } else if (x % 2 == 0) {
            if (y < h - 1 && x > 0)
                b = (at(0, -1) + at(0, 1)) >> 1, g = at(0, 0), r = (at(-1, 0) + at(1, 0)) >> 1;
            else
                b = at(0, -1), g = at(0, 0), r = at(1, 0);
        } else {
            if (y < h - 1 && x < w - 1) {
                b = (at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1)) >> 2;
                g = (at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1)) >> 2;
                r = at(0, 0);
            } else {
                b = at(-1, -1), g = (at(0, -1) + at(-1, 0)) >> 1, r = at(0, 0);
            }
        }
        out[3 * i] = b, out[3 * i + 1] = g, out[3 * i + 2] = r;
    }
    return out;
}

TEST(Bayer, HandComputedPixels) {
    // 4x4 mosaic, value 10*y + x + 1:
    //  B  G  B  G      1  2  3  4
    //  G  R  G  R     11 12 13 14
    //  B  G  B  G     21 22 23 24
    //  G  R  G  R     31 32 33 34
    bytes src;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            src.push_back(static_cast<unsigned char>(10 * y + x + 1));
    bytes out(4 * 4 * 3);
    bayer2rgb24(out.data(), src.data(), 4, 4);
    auto px = [&](int x, int y) {
        return bytes(out.begin() + 3 * (4 * y + x), out.begin() + 3 * (4 * y + x) + 3);
    };
    EXPECT_EQ(px(0, 0), (bytes{1, (11 + 2) >> 1, 12})); // blue, edge
    EXPECT_EQ(px(2, 2), (bytes{23, (22 + 24 + 13 + 33) >> 2, (12 + 14 + 32 + 34) >> 2})); // blue
    EXPECT_EQ(px(1, 2), (bytes{(21 + 23) >> 1, 22, (12 + 32) >> 1})); // green, blue row
    EXPECT_EQ(px(3, 0), (bytes{3, 4, 14}));                           // green, blue row, edge
    EXPECT_EQ(px(2, 1), (bytes{(3 + 23) >> 1, 13, (12 + 14) >> 1}));  // green, red row
    EXPECT_EQ(px(0, 3), (bytes{21, 31, 32}));                         // green, red row, edge
    EXPECT_EQ(px(1, 1), (bytes{(1 + 3 + 21 + 23) >> 2, (11 + 13 + 2 + 22) >> 2, 12})); // red
    EXPECT_EQ(px(3, 3), (bytes{23, (24 + 33) >> 1, 34}));                              // red, edge
}

TEST(Bayer, MatchesPerPixelRulesAtSeveralSizes) {
    for (auto [w, h] : {std::pair{6L, 4L}, {2L, 2L}, {16L, 10L}, {10L, 8L}}) {
        bytes src(w * h);
        uint32_t s = 12345;
        for (auto &b : src) {
            s = s * 1103515245 + 12345;
            b = static_cast<unsigned char>(s >> 16);
        }
        bytes out(w * h * 3);
        bayer2rgb24(out.data(), src.data(), w, h);
        EXPECT_EQ(out, bayer_reference(src, w, h)) << w << "x" << h;
    }
}

struct bit_writer {
    bytes out;
    int nbits = 0;
    void put(const char *bits) {
        for (const char *p = bits; *p; p++) {
            if (*p == ' ') continue;
            if (nbits % 8 == 0) out.push_back(0);
            if (*p == '1') out.back() |= static_cast<unsigned char>(0x80 >> (nbits % 8));
            nbits++;
        }
    }
    void raw(unsigned char v) {
        char s[9];
        for (int i = 0; i < 8; i++)
            s[i] = (v & (0x80 >> i)) ? '1' : '0';
        s[8] = 0;
        put(s);
    }
};

TEST(Sonix, DecodesEveryCodeWithItsPrediction) {
    bit_writer bw;
    bw.raw(250), bw.raw(50), bw.put("0"), bw.put("100");                           // row 0
    bw.raw(10), bw.raw(5), bw.put("1110 0101"), bw.put("1111");                    // row 1
    bw.put("1101"), bw.put("101"), bw.put("11001"), bw.put("110000");              // row 2
    bw.put("1110 1111"), bw.put("1100 0100"), bw.put("1101"), bw.put("1110 0000"); // row 3
    bw.out.resize(4 * 4 + 1, 0);
    bytes out(16, 0xEE);
    EXPECT_EQ(sonix_decompress(out.data(), bw.out.data(), 4, 4), 0);
    EXPECT_EQ(out, (bytes{250, 50, 250, 54, // left-two prediction, +4
                          10, 5, 80, 0,     // absolute 80; 5 - 11 clamps to 0
                          255, 46, 255, 30, // up-two +11 clamps; mean of left/up
                          240, 5, 171, 0}));
}

// The decoder written out bit by bit, as the format is usually described:
// 8 bits at the bit position from two bytes, the code read off its leading
// bits, the prediction from the output written so far.
bytes sonix_reference(const bytes &in, int w, int h) {
    bytes out(static_cast<size_t>(w) * h);
    unsigned long pos = 0;
    auto bits8 = [&] {
        unsigned sh = pos % 8;
        unsigned v = in[pos / 8] << sh;
        if (sh) v |= in[pos / 8 + 1] >> (8 - sh);
        return v & 0xFF;
    };
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char &o = out[static_cast<size_t>(y) * w + x];
            unsigned c = bits8();
            if (y < 2 && x < 2) {
                o = static_cast<unsigned char>(c);
                pos += 8;
                continue;
            }
            int len, val, abs = 0;
            if (!(c & 0x80))
                len = 1, val = 0;
            else if ((c >> 5) == 4)
                len = 3, val = 4;
            else if ((c >> 5) == 5)
                len = 3, val = -4;
            else if ((c >> 4) == 0xD)
                len = 4, val = 11;
            else if ((c >> 4) == 0xF)
                len = 4, val = -11;
            else if ((c >> 3) == 0x19)
                len = 5, val = 20;
            else if ((c >> 2) == 0x30)
                len = 6, val = -20;
            else if ((c >> 2) == 0x31)
                len = 8, val = 0;
            else
                len = 8, val = (c & 0x0F) << 4, abs = 1;
            pos += len;
            if (!abs) {
                if (x < 2)
                    val += out[(y - 2) * w + x];
                else if (y < 2)
                    val += out[y * w + x - 2];
                else
                    val += (out[y * w + x - 2] + out[(y - 2) * w + x]) >> 1;
            }
            o = static_cast<unsigned char>(std::clamp(val, 0, 255));
        }
    return out;
}

} // namespace

namespace {

bytes noise(size_t n, uint32_t seed) {
    bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245 + 12345;
        x = static_cast<unsigned char>(seed >> 16);
    }
    return b;
}

TEST(Sonix, RandomStreamsMatchTheBitByBitDecoder) {
    // Random bytes hold every code at every bit offset. A stream of 8-bit
    // codes (seed 0: all "1110 0101") runs to its very last byte, where the
    // decoder must not read past the end.
    for (auto [w, h] : {std::pair{2, 1}, {2, 4}, {6, 3}, {8, 8}, {33, 5}, {64, 48}, {352, 288}}) {
        for (uint32_t seed : {0u, 1u, 77u}) {
            bytes in = noise(static_cast<size_t>(w) * h + 1, seed + w);
            if (seed == 0) std::fill(in.begin(), in.end(), 0xE5);
            bytes want = sonix_reference(in, w, h), got(want.size(), 0xEE);
            sonix_decompress(got.data(), in.data(), w, h);
            EXPECT_EQ(got, want) << w << "x" << h << " seed " << seed;
        }
    }
}

// Widths around the vector step, so both the vector body and the scalar
// tail are exercised.
const std::pair<int, int> vector_sizes[] = {{2, 2},  {14, 4}, {16, 2}, {18, 6}, {34, 4},
                                            {40, 2}, {56, 4}, {80, 2}, {98, 4}, {640, 8}};

TEST(ConvPacked, VectorPathMatchesScalar) {
    for_each_isa([] {
        for (auto [w, h] : vector_sizes) {
            bytes src = noise(2 * w * h, w * 31 + h);
            bytes a(w * h * 3 / 2, 1), b(w * h * 3 / 2, 2);
            conv_yuv422to420p(a.data(), src.data(), w, h);
            conv_yuv422to420p_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << "YUYV " << w << "x" << h;
            conv_uyvyto420p(a.data(), src.data(), w, h);
            conv_uyvyto420p_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << "UYVY " << w << "x" << h;
        }
    });
}

} // namespace

namespace {

TEST(ConvRgb, VectorPathMatchesScalar) {
    for_each_isa([] {
        for (auto [w, h] : vector_sizes) {
            bytes src = noise(3 * w * h, w * 17 + h);
            bytes a(w * h * 3 / 2, 1), b(w * h * 3 / 2, 2);
            conv_rgb24toyuv420p(a.data(), src.data(), w, h);
            conv_rgb24toyuv420p_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << w << "x" << h;
        }
        // Saturated colours, at the ends of the chroma sums.
        const unsigned char corners[][3] = {{0, 0, 255},     {255, 0, 0},   {0, 255, 0},
                                            {255, 255, 0},   {255, 0, 255}, {0, 255, 255},
                                            {255, 255, 255}, {0, 0, 0}};
        bytes src;
        for (int i = 0; i < 32 * 4; i++)
            src.insert(src.end(), corners[(i / 2 + i / 64) % 8], corners[(i / 2 + i / 64) % 8] + 3);
        bytes a(32 * 4 * 3 / 2), b(32 * 4 * 3 / 2);
        conv_rgb24toyuv420p(a.data(), src.data(), 32, 4);
        conv_rgb24toyuv420p_scalar(b.data(), src.data(), 32, 4);
        EXPECT_EQ(a, b);
    });
}

TEST(ConvRgb, EveryColourMatchesScalar) {
    // The vector path splits each coefficient into two bytes; every one of
    // the 2^24 colours goes through it once, in both byte orders.
    const int w = 4096, h = 4096;
    bytes src(3L * w * h);
    for (long i = 0; i < static_cast<long>(w) * h; i++) {
        src[3 * i] = static_cast<unsigned char>(i);
        src[3 * i + 1] = static_cast<unsigned char>(i >> 8);
        src[3 * i + 2] = static_cast<unsigned char>(i >> 16);
    }
    bytes a(w * h * 3 / 2), b(w * h * 3 / 2);
    conv_rgb24toyuv420p_scalar(b.data(), src.data(), w, h);
    for_each_isa([&] {
        conv_rgb24toyuv420p(a.data(), src.data(), w, h);
        EXPECT_TRUE(a == b);
    });
    // The same bytes read as red, green, blue: the scalar result of the
    // swapped picture.
    bytes swapped(src.size());
    for (size_t i = 0; i < src.size(); i += 3) {
        swapped[i] = src[i + 2];
        swapped[i + 1] = src[i + 1];
        swapped[i + 2] = src[i];
    }
    conv_rgb3toyuv420p(a.data(), src.data(), w, h);
    conv_rgb24toyuv420p_scalar(b.data(), swapped.data(), w, h);
    EXPECT_TRUE(a == b);
}

} // namespace

namespace {

TEST(Bayer, VectorPathMatchesScalar) {
    for_each_isa([] {
        for (auto [w, h] : {std::pair{18L, 4L},
                            {20L, 6L},
                            {34L, 4L},
                            {36L, 8L},
                            {50L, 6L},
                            {640L, 6L},
                            {64L, 4L},
                            // The shortest rows with 64-pixel steps: one step,
                            // then one that overlaps it.
                            {66L, 4L},
                            {68L, 6L},
                            {66L, 2L},
                            {84L, 6L},
                            // The last 32-pixel step overlaps the one before.
                            {98L, 4L},
                            {128L, 4L},
                            {130L, 6L},
                            {192L, 8L},
                            {194L, 10L}}) {
            bytes src = noise(w * h, static_cast<uint32_t>(w * 7 + h));
            bytes a(w * h * 3, 1), b(w * h * 3, 2);
            bayer2rgb24(a.data(), src.data(), w, h);
            bayer2rgb24_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << w << "x" << h;
            EXPECT_EQ(a, bayer_reference(src, w, h)) << w << "x" << h;
        }
    });
}

// Odd sizes do not occur in practice but must neither read nor write past
// the frame. A mosaic whose blue, green and red sites each hold one value
// must come out as that one colour everywhere, edges included; noise must
// give the same bytes on every path.
TEST(Bayer, OddSizesStayInsideTheFrame) {
    for_each_isa([] {
        for (auto [w, h] : {std::pair{3L, 3L},
                            {2L, 5L},
                            {5L, 2L},
                            {7L, 6L},
                            {6L, 7L},
                            {66L, 3L},
                            {67L, 2L},
                            {67L, 5L},
                            {131L, 7L},
                            {67L, 9L}}) {
            bytes flat(w * h), want;
            for (long i = 0; i < w * h; i++) {
                bool even_y = (i / w) % 2 == 0, even_x = (i % w) % 2 == 0;
                flat[i] = even_y && even_x ? 200 : !even_y && !even_x ? 30 : 90;
                want.insert(want.end(), {200, 90, 30});
            }
            bytes a(w * h * 3), b(w * h * 3);
            bayer2rgb24(a.data(), flat.data(), w, h);
            EXPECT_EQ(a, want) << w << "x" << h;
            bytes src = noise(w * h, static_cast<uint32_t>(w * 5 + h));
            bayer2rgb24(a.data(), src.data(), w, h);
            bayer2rgb24_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << w << "x" << h;
        }
    });
}

} // namespace

namespace {

TEST(ConvGrey, LumaAsItIsChromaNeutral) {
    const bytes src = {0, 16, 128, 235, 255, 1, 2, 3};
    planes out(4, 2);
    conv_greytoyuv420p(out.buf.data(), src.data(), 4, 2);
    EXPECT_EQ(bytes(out.buf.begin(), out.buf.begin() + 8), src);
    EXPECT_EQ(bytes(out.buf.begin() + 8, out.buf.end()), bytes(4, 128));
}

// The semi-planar chroma rule written out per sample: pair j of chroma row
// r is U then V.
bytes nv12_reference(const bytes &src, int w, int h) {
    bytes out(src.begin(), src.begin() + w * h);
    out.resize(w * h * 3 / 2);
    const unsigned char *uv = &src[w * h];
    for (int r = 0; r < h / 2; r++)
        for (int j = 0; j < w / 2; j++) {
            out[w * h + r * (w / 2) + j] = uv[r * w + 2 * j];
            out[w * h + (w / 2) * (h / 2) + r * (w / 2) + j] = uv[r * w + 2 * j + 1];
        }
    return out;
}

TEST(ConvNv12, ChromaPairsSplitIntoPlanes) {
    // 4x4: Y 0..15, then two chroma rows of U V U V.
    bytes src;
    for (int i = 0; i < 16; i++)
        src.push_back(static_cast<unsigned char>(i));
    src.insert(src.end(), {100, 200, 101, 201, 110, 210, 111, 211});
    planes out(4, 4);
    conv_nv12toyuv420p(out.buf.data(), src.data(), 4, 4);
    EXPECT_EQ(out.y(3, 2), 11);
    EXPECT_EQ((bytes{out.u(0, 0), out.u(1, 0), out.u(0, 1), out.u(1, 1)}),
              (bytes{100, 101, 110, 111}));
    EXPECT_EQ((bytes{out.v(0, 0), out.v(1, 0), out.v(0, 1), out.v(1, 1)}),
              (bytes{200, 201, 210, 211}));
}

TEST(ConvNv12, VectorPathMatchesScalarAndThePlainRule) {
    for_each_isa([] {
        for (auto [w, h] : vector_sizes) {
            bytes src = noise(w * h * 3 / 2, w * 13 + h);
            bytes a(w * h * 3 / 2, 1), b(w * h * 3 / 2, 2);
            conv_nv12toyuv420p(a.data(), src.data(), w, h);
            conv_nv12toyuv420p_scalar(b.data(), src.data(), w, h);
            EXPECT_EQ(a, b) << w << "x" << h;
            EXPECT_EQ(b, nv12_reference(src, w, h)) << w << "x" << h;
        }
        // Rows longer than one 32-pair step plus a 16-pair one and a tail.
        const int w = 2 * (32 + 16 + 3), h = 4;
        bytes src = noise(w * h * 3 / 2, 5);
        bytes a(w * h * 3 / 2);
        conv_nv12toyuv420p(a.data(), src.data(), w, h);
        EXPECT_EQ(a, nv12_reference(src, w, h));
    });
}

TEST(ConvYv12, ChromaPlanesSwapped) {
    // 4x2: Y 0..7, then the V plane, then the U plane.
    bytes src = {0, 1, 2, 3, 4, 5, 6, 7, 200, 201, 100, 101};
    planes out(4, 2);
    conv_yv12toyuv420p(out.buf.data(), src.data(), 4, 2);
    EXPECT_EQ(bytes(out.buf.begin(), out.buf.begin() + 8), bytes(src.begin(), src.begin() + 8));
    EXPECT_EQ(out.u(0, 0), 100);
    EXPECT_EQ(out.u(1, 0), 101);
    EXPECT_EQ(out.v(0, 0), 200);
    EXPECT_EQ(out.v(1, 0), 201);
}

const bayer_order all_orders[] = {bayer_order::bggr, bayer_order::gbrg, bayer_order::grbg,
                                  bayer_order::rggb};
const char *order_name(bayer_order o) {
    static const char *const names[] = {"BGGR", "GBRG", "GRBG", "RGGB"};
    return names[static_cast<int>(o)];
}

// The other orders are BGGR mirrored: GBRG left to right, GRBG top to
// bottom, RGGB both (for even sizes). Their rule: mirror the mosaic into
// BGGR, apply BGGR's per-pixel rules, mirror the colour picture back.
bytes mirrored(const bytes &img, long w, long h, int bpp, bool lr, bool tb) {
    bytes out(img.size());
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            long sx = lr ? w - 1 - x : x, sy = tb ? h - 1 - y : y;
            for (int c = 0; c < bpp; c++)
                out[(y * w + x) * bpp + c] = img[(sy * w + sx) * bpp + c];
        }
    return out;
}

bytes bayer_reference(const bytes &src, long w, long h, bayer_order o) {
    bool lr = o == bayer_order::gbrg || o == bayer_order::rggb;
    bool tb = o == bayer_order::grbg || o == bayer_order::rggb;
    return mirrored(bayer_reference(mirrored(src, w, h, 1, lr, tb), w, h), w, h, 3, lr, tb);
}

TEST(BayerOrders, HandComputedEdgesOfRggb) {
    // 4x4 RGGB mosaic, value 10*y + x + 1:
    //  R  G  R  G      1  2  3  4
    //  G  B  G  B     11 12 13 14
    //  R  G  R  G     21 22 23 24
    //  G  B  G  B     31 32 33 34
    // BGGR's blue takes its edge rule on the top row and the left column;
    // here blue sits where BGGR's red does, and its edge rule faces the
    // bottom row and the right column.
    bytes src;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            src.push_back(static_cast<unsigned char>(10 * y + x + 1));
    bytes out(4 * 4 * 3);
    bayer2rgb24(out.data(), src.data(), 4, 4, bayer_order::rggb);
    auto px = [&](int x, int y) {
        return bytes(out.begin() + 3 * (4 * y + x), out.begin() + 3 * (4 * y + x) + 3);
    };
    EXPECT_EQ(px(1, 1), (bytes{12, (11 + 13 + 2 + 22) >> 2, (1 + 3 + 21 + 23) >> 2})); // blue
    EXPECT_EQ(px(3, 3), (bytes{34, (33 + 24) >> 1, 23})); // blue, corner: up-left red
    EXPECT_EQ(px(0, 0), (bytes{12, (2 + 11) >> 1, 1}));   // red, corner: down-right blue
    EXPECT_EQ(px(2, 2), (bytes{(12 + 14 + 32 + 34) >> 2, (22 + 24 + 13 + 33) >> 2, 23})); // red
    EXPECT_EQ(px(1, 0), (bytes{12, 2, 1}));  // green on a red row, top edge: down blue, left red
    EXPECT_EQ(px(0, 1), (bytes{12, 11, 1})); // green on a blue row, left edge: right blue, up red
}

TEST(BayerOrders, MatchMirroredBggrRules) {
    for (bayer_order o : all_orders)
        for (auto [w, h] : {std::pair{6L, 4L}, {2L, 2L}, {16L, 10L}, {10L, 8L}}) {
            bytes src = noise(w * h, static_cast<uint32_t>(w * 3 + h));
            bytes out(w * h * 3);
            bayer2rgb24_scalar(out.data(), src.data(), w, h, o);
            EXPECT_EQ(out, bayer_reference(src, w, h, o)) << order_name(o) << " " << w << "x" << h;
        }
}

TEST(BayerOrders, VectorPathMatchesScalar) {
    for_each_isa([] {
        for (bayer_order o : all_orders)
            for (auto [w, h] : {std::pair{18L, 4L},
                                {34L, 4L},
                                {50L, 6L},
                                {64L, 4L},
                                {66L, 4L},
                                {68L, 6L},
                                {98L, 4L},
                                {130L, 6L},
                                {194L, 10L},
                                {640L, 6L}}) {
                bytes src = noise(w * h, static_cast<uint32_t>(w * 11 + h));
                bytes a(w * h * 3, 1), b(w * h * 3, 2);
                bayer2rgb24(a.data(), src.data(), w, h, o);
                bayer2rgb24_scalar(b.data(), src.data(), w, h, o);
                EXPECT_EQ(a, b) << order_name(o) << " " << w << "x" << h;
                EXPECT_EQ(a, bayer_reference(src, w, h, o))
                    << order_name(o) << " " << w << "x" << h;
            }
    });
}

// A mosaic whose blue, green and red sites each hold one value is that one
// colour everywhere, edges included, in every order and at odd sizes too;
// through the colour conversion it becomes the colour's YUV by the 24-bit
// colour rules: Y (19235*90 + 9796*30 + 3736*200) >> 15 = 84,
// U 4 * (((16384*200 - 10855*90 - 5529*30 + 65536) >> 17) + 32) = 4 * 48,
// V 4 * (((16384*30 - 13720*90 - 2664*200 + 65536) >> 17) + 32) = 4 * 22.
TEST(BayerOrders, FlatMosaicIsOneColourAtAnySize) {
    for_each_isa([] {
        for (bayer_order o : all_orders) {
            bool lr = o == bayer_order::gbrg || o == bayer_order::rggb;
            bool tb = o == bayer_order::grbg || o == bayer_order::rggb;
            for (auto [w, h] : {std::pair{3L, 3L},
                                {2L, 5L},
                                {7L, 6L},
                                {66L, 3L},
                                {67L, 5L},
                                {131L, 7L},
                                {64L, 8L},
                                {130L, 6L}}) {
                SCOPED_TRACE(std::string(order_name(o)) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                bytes flat(w * h), want;
                for (long y = 0; y < h; y++)
                    for (long x = 0; x < w; x++) {
                        bool bx = ((x + lr) & 1) == 0, by = ((y + tb) & 1) == 0;
                        flat[y * w + x] = bx && by ? 200 : !bx && !by ? 30 : 90;
                        want.insert(want.end(), {200, 90, 30});
                    }
                bytes a(w * h * 3), b(w * h * 3);
                bayer2rgb24(a.data(), flat.data(), w, h, o);
                EXPECT_EQ(a, want);
                bytes src = noise(w * h, static_cast<uint32_t>(w * 5 + h));
                bayer2rgb24(a.data(), src.data(), w, h, o);
                bayer2rgb24_scalar(b.data(), src.data(), w, h, o);
                EXPECT_EQ(a, b);
                if (w % 2 || h % 2) continue;
                planes yuv(static_cast<int>(w), static_cast<int>(h));
                bytes scratch(w * h * 3);
                conv_bayertoyuv420p(yuv.buf.data(), flat.data(), scratch.data(),
                                    static_cast<int>(w), static_cast<int>(h), o);
                EXPECT_EQ(bytes(yuv.buf.begin(), yuv.buf.begin() + w * h), bytes(w * h, 84));
                EXPECT_EQ(bytes(yuv.buf.begin() + w * h, yuv.buf.begin() + w * h * 5 / 4),
                          bytes(w * h / 4, 192));
                EXPECT_EQ(bytes(yuv.buf.begin() + w * h * 5 / 4, yuv.buf.end()),
                          bytes(w * h / 4, 88));
            }
        }
    });
}

} // namespace

namespace {

// Limited-range levels to full range by the plain rule, with exact
// rational arithmetic: round((Y - 16) * 255 / 219) and
// 128 + round((C - 128) * 255 / 224), halves up, clamped.
int floor_div(int a, int b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
unsigned char full_luma(int y) {
    return static_cast<unsigned char>(std::clamp(floor_div((y - 16) * 510 + 219, 438), 0, 255));
}
unsigned char full_chroma(int c) {
    return static_cast<unsigned char>(
        std::clamp(128 + floor_div((c - 128) * 510 + 224, 448), 0, 255));
}

TEST(Levels, EveryByteByThePlainRule) {
    bytes all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<unsigned char>(i);
    for_each_isa([&] {
        // Several lengths and start offsets, so vector bodies and tails both
        // see every value.
        for (size_t shift : {0, 1, 7, 33, 70}) {
            bytes src(all.begin() + static_cast<long>(shift), all.end());
            src.insert(src.end(), all.begin(), all.begin() + static_cast<long>(shift));
            bytes y(src.size(), 1), c(src.size(), 2);
            conv_expand_luma(y.data(), src.data(), src.size());
            conv_expand_chroma(c.data(), src.data(), src.size());
            for (size_t i = 0; i < src.size(); i++) {
                ASSERT_EQ(y[i], full_luma(src[i])) << "Y " << int(src[i]);
                ASSERT_EQ(c[i], full_chroma(src[i])) << "C " << int(src[i]);
            }
            // In place gives the same.
            bytes in_place = src;
            conv_expand_luma(in_place.data(), in_place.data(), in_place.size());
            EXPECT_EQ(in_place, y);
        }
    });
    // The range's ends and middle.
    EXPECT_EQ(full_luma(16), 0);
    EXPECT_EQ(full_luma(235), 255);
    EXPECT_EQ(full_luma(180), 191); // vivid's 75% white
    EXPECT_EQ(full_chroma(16), 1);  // -127.5 rounds up
    EXPECT_EQ(full_chroma(128), 128);
    EXPECT_EQ(full_chroma(240), 255);
}

// Every layout conversion told that its source is limited range gives the
// full-range conversion of the source with each sample expanded by the
// plain rule, on every instruction set.
TEST(Levels, LimitedSourcesExpandedByEveryConversion) {
    auto expanded = [](bytes img, int w, int h) {
        for (int i = 0; i < w * h; i++)
            img[i] = full_luma(img[i]);
        for (size_t i = static_cast<size_t>(w) * h; i < img.size(); i++)
            img[i] = full_chroma(img[i]);
        return img;
    };
    struct layout {
        const char *name;
        int bytes_per_4px; // source bytes for four pixels
        void (*conv)(unsigned char *, const unsigned char *, int, int, yuv_levels);
    };
    const layout layouts[] = {
        {"YUYV", 8,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_yuv422to420p(m, s, w, h, l);
         }},
        {"YUYV scalar", 8,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_yuv422to420p_scalar(m, s, w, h, l);
         }},
        {"UYVY", 8,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_uyvyto420p(m, s, w, h, l);
         }},
        {"UYVY scalar", 8,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_uyvyto420p_scalar(m, s, w, h, l);
         }},
        {"NV12", 6,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_nv12toyuv420p(m, s, w, h, l);
         }},
        {"NV12 scalar", 6,
         [](unsigned char *m, const unsigned char *s, int w, int h, yuv_levels l) {
             conv_nv12toyuv420p_scalar(m, s, w, h, l);
         }},
        {"YV12", 6, conv_yv12toyuv420p},
        {"YU12", 6, conv_yuv420ptoyuv420p},
        {"GREY", 4, conv_greytoyuv420p},
    };
    for_each_isa([&] {
        for (const layout &l : layouts)
            for (auto [w, h] : vector_sizes) {
                bytes src = noise(static_cast<size_t>(w) * h * l.bytes_per_4px / 4, w * 7 + h);
                bytes full(w * h * 3 / 2, 1), limited(w * h * 3 / 2, 2);
                l.conv(full.data(), src.data(), w, h, yuv_levels::full);
                l.conv(limited.data(), src.data(), w, h, yuv_levels::limited);
                bytes want = expanded(full, w, h);
                // Grey has no chroma to expand: it stays neutral.
                if (std::string(l.name) == "GREY") std::fill(want.begin() + w * h, want.end(), 128);
                EXPECT_EQ(limited, want) << l.name << " " << w << "x" << h;
            }
        bytes frame = noise(64 * 8 * 3 / 2, 3), want = expanded(frame, 64, 8);
        conv_expand_yuv420p(frame.data(), 64, 8);
        EXPECT_EQ(frame, want);
    });
}

} // namespace
