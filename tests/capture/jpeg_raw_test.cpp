// Raw JPEG decoding: fixtures are made here with libjpeg from known planes,
// so every scaling and sampling path can be checked against the input.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "capture/jpeg_raw.hpp"
#include "capture/video_conv.hpp"
#include "support/jpeg_encode.hpp"

namespace {

using bytes = std::vector<unsigned char>;
using sample_fn = std::function<int(int x, int y)>;

// A YCbCr JPEG with luma sampling hs x vs (chroma 1x1), made from functions
// of the plane coordinates.
bytes encode(int W, int H, int hs, int vs, sample_fn yf, sample_fn uf, sample_fn vf,
             bool tables = true) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long outsize = 0;
    jpeg_mem_dest(&c, &out, &outsize);
    c.image_width = W;
    c.image_height = H;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, 95, TRUE);
    c.raw_data_in = TRUE;
    c.comp_info[0].h_samp_factor = hs;
    c.comp_info[0].v_samp_factor = vs;
    for (int i = 1; i < 3; i++)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);

    sample_fn fns[3] = {yf, uf, vf};
    int pw[3], ph[3];
    std::vector<bytes> store(3);
    std::vector<std::vector<JSAMPROW>> rows(3);
    for (int k = 0; k < 3; k++) {
        int hsk = k == 0 ? hs : 1, vsk = k == 0 ? vs : 1;
        pw[k] = (W * hsk + hs - 1) / hs;
        ph[k] = (H * vsk + vs - 1) / vs;
        int bw = c.comp_info[k].width_in_blocks * DCTSIZE;
        store[k].resize(static_cast<size_t>(bw) * DCTSIZE * vsk);
        rows[k].resize(DCTSIZE * vsk);
        for (int r = 0; r < DCTSIZE * vsk; r++)
            rows[k][r] = store[k].data() + r * bw;
    }
    for (int y0 = 0; y0 < H; y0 += DCTSIZE * vs) {
        for (int k = 0; k < 3; k++) {
            int vsk = k == 0 ? vs : 1;
            int bw = c.comp_info[k].width_in_blocks * DCTSIZE;
            int base = y0 / vs * vsk;
            for (int r = 0; r < DCTSIZE * vsk; r++)
                for (int x = 0; x < bw; x++) {
                    int yy = std::min(base + r, ph[k] - 1), xx = std::min(x, pw[k] - 1);
                    rows[k][r][x] = static_cast<JSAMPLE>(fns[k](xx, yy));
                }
        }
        JSAMPARRAY planes[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
        jpeg_write_raw_data(&c, planes, DCTSIZE * vs);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes result(out, out + outsize);
    free(out);
    if (!tables) {
        // Drop every DHT segment (marker FF C4 and its length).
        bytes stripped;
        size_t i = 0;
        while (i + 3 < result.size()) {
            if (result[i] == 0xFF && result[i + 1] == 0xC4) {
                i += 2 + ((result[i + 2] << 8) | result[i + 3]);
                continue;
            }
            if (result[i] == 0xFF && result[i + 1] == 0xDA) break;
            stripped.push_back(result[i++]);
        }
        stripped.insert(stripped.end(), result.begin() + i, result.end());
        result = stripped;
    }
    return result;
}

int ramp(int x, int W) {
    return 16 + x * 220 / W;
}

// Output planes with guard bytes on both sides, checked after each decode.
struct out_planes {
    static const size_t guard = 64;
    unsigned w, h, ch;
    bytes buf;
    out_planes(unsigned w_, unsigned h_, bool c422 = false)
        : w(w_), h(h_), ch(c422 ? h_ : h_ / 2), buf(w_ * h_ + 2 * (w_ / 2) * ch + 6 * guard, 0xA5) {
    }
    unsigned char *y() { return buf.data() + guard; }
    unsigned char *u() { return y() + w * h + 2 * guard; }
    unsigned char *v() { return u() + (w / 2) * ch + 2 * guard; }
    int Y(unsigned x, unsigned r) { return y()[r * w + x]; }
    int U(unsigned x, unsigned r) { return u()[r * (w / 2) + x]; }
    int V(unsigned x, unsigned r) { return v()[r * (w / 2) + x]; }
    bool guards_intact() {
        unsigned char *starts[] = {buf.data(),         y() + w * h, u() - guard,
                                   u() + (w / 2) * ch, v() - guard, v() + (w / 2) * ch};
        for (unsigned char *p : starts)
            for (size_t i = 0; i < guard; i++)
                if (p[i] != 0xA5) return false;
        return true;
    }
    int decode(const bytes &jpg, int itype = 0, int ctype = 420) {
        return decode_jpeg_raw(jpg.data(), static_cast<int>(jpg.size()), itype, ctype, w, h, y(),
                               u(), v());
    }
};

struct scale_case {
    const char *name;
    int W, H, hs, vs; // picture
    unsigned w, h;    // requested
    // Where output column x comes from, in picture columns (times 2).
    std::function<int(int)> src2x;
};

class JpegScale : public ::testing::TestWithParam<scale_case> {};

// Luma is a horizontal ramp, U a vertical ramp, V constant; each output
// sample must be near the picture sample it comes from. JPEG is lossy, so a
// few levels of slack; a wrong mode or start column is off by far more.
TEST_P(JpegScale, SamplesComeFromTheRightPlace) {
    const scale_case &c = GetParam();
    int cph = (c.H + c.vs - 1) / c.vs; // picture chroma rows
    bytes jpg = encode(
        c.W, c.H, c.hs, c.vs, [&](int x, int) { return ramp(x, c.W); },
        [&](int, int y) { return 40 + y * 150 / cph; }, [](int, int) { return 170; });
    out_planes o(c.w, c.h);
    ASSERT_EQ(o.decode(jpg), 0);
    EXPECT_TRUE(o.guards_intact());
    for (unsigned x = 2; x + 2 < c.w; x += 7) {
        double src = c.src2x(static_cast<int>(x)) / 2.0;
        int want = 16 + static_cast<int>(src * 220 / c.W);
        EXPECT_NEAR(o.Y(x, c.h / 2), want, 4) << "column " << x;
    }
    for (unsigned r = 1; r + 1 < c.h / 2; r += 5) {
        // Output chroma row r covers picture rows 2r, 2r+1.
        double pic_row = c.vs == 2 ? r : 2 * r + 0.5;
        int want = 40 + static_cast<int>(pic_row * 150 / cph);
        EXPECT_NEAR(o.U(c.w / 4, r), want, 4) << "chroma row " << r;
        EXPECT_NEAR(o.V(c.w / 4, r), 170, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, JpegScale,
    ::testing::Values(
        scale_case{"copy_422", 640, 480, 2, 1, 640, 480, [](int x) { return 2 * x; }},
        scale_case{"copy_420", 640, 480, 2, 2, 640, 480, [](int x) { return 2 * x; }},
        scale_case{"copy_444", 320, 240, 1, 1, 320, 240, [](int x) { return 2 * x; }},
        scale_case{"halve", 640, 480, 2, 1, 320, 480, [](int x) { return 4 * x + 1; }},
        // Halved from the middle: start column (640 - 2*200)/2 = 120.
        scale_case{"halve_centred", 640, 96, 2, 2, 200, 96,
                   [](int x) { return 2 * 120 + 4 * x + 1; }},
        scale_case{"two_thirds", 720, 576, 2, 1, 480, 576, [](int x) { return 3 * x; }},
        scale_case{"crop", 704, 576, 2, 1, 640, 576, [](int x) { return 2 * (32 + x); }},
        scale_case{"crop_444", 704, 64, 1, 1, 640, 64, [](int x) { return 2 * (32 + x); }},
        scale_case{"vertical_only", 320, 240, 1, 2, 320, 240, [](int x) { return 2 * x; }}),
    [](const auto &info) { return info.param.name; });

TEST(JpegRaw, PictureWithoutHuffmanTablesUsesTheStandardOnes) {
    auto yf = [](int x, int y) { return (x * 7 + y * 3) % 256; };
    auto uf = [](int x, int y) { return (x * 5 + y * 11) % 256; };
    auto vf = [](int x, int y) { return (x * 13 + y) % 256; };
    bytes with = encode(64, 48, 2, 2, yf, uf, vf, true);
    bytes without = encode(64, 48, 2, 2, yf, uf, vf, false);
    ASSERT_LT(without.size(), with.size()); // the tables really are gone
    out_planes a(64, 48), b(64, 48);
    ASSERT_EQ(a.decode(with), 0);
    ASSERT_EQ(b.decode(without), 0);
    EXPECT_EQ(a.buf, b.buf);
}

TEST(JpegRaw, TwoFieldsInterleave) {
    auto flat = [](int v) { return [v](int, int) { return v; }; };
    bytes top = encode(64, 24, 2, 2, flat(50), flat(100), flat(110));
    bytes bottom = encode(64, 24, 2, 2, flat(200), flat(150), flat(160));
    bytes both = top;
    both.insert(both.end(), {0xFF, 0xFF, 0xFF}); // fill bytes between fields
    both.insert(both.end(), bottom.begin(), bottom.end());

    out_planes o(64, 48);
    ASSERT_EQ(o.decode(both, 1), 0);
    EXPECT_TRUE(o.guards_intact());
    for (unsigned r = 0; r < 48; r++)
        EXPECT_NEAR(o.Y(10, r), r % 2 == 0 ? 50 : 200, 2) << r;
    EXPECT_NEAR(o.U(5, 0), 100, 2);
    EXPECT_NEAR(o.U(5, 1), 150, 2);

    out_planes odd(64, 48);
    ASSERT_EQ(odd.decode(both, 2), 0);
    EXPECT_NEAR(odd.Y(10, 0), 200, 2);
    EXPECT_NEAR(odd.Y(10, 1), 50, 2);

    // A half-height picture without interlacing cannot be placed.
    out_planes none(64, 48);
    testing::internal::CaptureStderr();
    EXPECT_EQ(none.decode(both, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "decode_jpeg_raw: Input is interlaced but no interlacing set"),
              std::string::npos);
    // Second field missing: the first is placed, the second cannot be read.
    out_planes half(64, 48);
    EXPECT_EQ(half.decode(top, 1), -1);
    EXPECT_TRUE(half.guards_intact());
}

TEST(JpegRaw, Output422RepeatsChromaRowsOf420Picture) {
    bytes jpg = encode(
        32, 32, 2, 2, [](int, int) { return 90; }, [](int, int y) { return 40 + 8 * y; },
        [](int, int) { return 128; });
    out_planes o(32, 32, true);
    ASSERT_EQ(o.decode(jpg, 0, 4), 0);
    EXPECT_TRUE(o.guards_intact());
    for (unsigned r = 0; r < 32; r += 2)
        EXPECT_EQ(o.U(4, r), o.U(4, r + 1)) << r;
    EXPECT_NEAR(o.U(4, 20), 40 + 8 * 10, 4);
}

TEST(JpegRaw, RefusedPictures) {
    auto flat = [](int, int) { return 128; };
    // Too wide.
    {
        bytes jpg = encode(5000, 16, 2, 2, flat, flat, flat);
        out_planes o(640, 16);
        testing::internal::CaptureStderr();
        EXPECT_EQ(o.decode(jpg), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "decode_jpeg_raw: Image width of 5000 exceeds max"),
                  std::string::npos);
        EXPECT_TRUE(o.guards_intact());
    }
    // Height neither the requested one nor half of it.
    {
        bytes jpg = encode(64, 40, 2, 2, flat, flat, flat);
        out_planes o(64, 48);
        EXPECT_EQ(o.decode(jpg), -1);
    }
    // Chroma subsampled in a way that cannot be placed (luma 4x1).
    {
        bytes jpg = encode(64, 48, 4, 1, flat, flat, flat);
        out_planes o(64, 48);
        EXPECT_EQ(o.decode(jpg), -1);
    }
    // Grey picture: one component.
    {
        jpeg_options grey;
        grey.in_space = JCS_GRAYSCALE;
        grey.components = 1;
        bytes jpg = jpeg_encode(16, 16, grey, [](int, unsigned char *row) { memset(row, 77, 16); });
        out_planes o(16, 16);
        EXPECT_EQ(o.decode(jpg), -1);
    }
    // Nothing that looks like a JPEG.
    {
        bytes junk(300);
        for (size_t i = 0; i < junk.size(); i++)
            junk[i] = static_cast<unsigned char>(i * 31);
        out_planes o(64, 48);
        EXPECT_EQ(o.decode(junk), -1);
        EXPECT_EQ(o.decode(bytes{0xFF, 0xD8}), -1);
    }
}

TEST(JpegRaw, RequestedWiderThanPictureRepeatsTheEdge) {
    // The edge sits on a block boundary so the right block has no ringing.
    bytes jpg = encode(
        64, 48, 2, 2, [](int x, int) { return x < 56 ? 50 : 200; }, [](int, int) { return 128; },
        [](int, int) { return 128; });
    out_planes o(96, 48);
    ASSERT_EQ(o.decode(jpg), 0);
    EXPECT_TRUE(o.guards_intact());
    EXPECT_NEAR(o.Y(10, 10), 50, 4);
    EXPECT_NEAR(o.Y(90, 10), 200, 4);
}

TEST(Mjpeg, DamagedAndUndecodablePictures) {
    bytes jpg = encode(
        64, 48, 2, 2, [](int x, int y) { return (x * y) % 256; }, [](int, int) { return 100; },
        [](int, int) { return 140; });
    const int w = 64, h = 48;
    bytes frame(w * h * 3 / 2, 0xEE);

    ASSERT_EQ(mjpegtoyuv420p(frame.data(), jpg.data(), w, h, jpg.size()), 0);
    EXPECT_NEAR(frame[w * h + 3], 100, 2);
    EXPECT_NEAR(frame[w * h + w * h / 4 + 3], 140, 2);

    // Cut off in the middle of the scan: still a whole frame, flagged.
    bytes cut(jpg.begin(), jpg.begin() + jpg.size() * 2 / 3);
    EXPECT_EQ(mjpegtoyuv420p(frame.data(), cut.data(), w, h, cut.size()), 2);

    // Corrupted scan data.
    bytes bad = jpg;
    for (size_t i = bad.size() / 2; i < bad.size() / 2 + 40; i++)
        bad[i] = 0xFF;
    int r = mjpegtoyuv420p(frame.data(), bad.data(), w, h, bad.size());
    EXPECT_TRUE(r == 2 || r == -1) << r;

    bytes junk(100, 0x42);
    EXPECT_EQ(mjpegtoyuv420p(frame.data(), junk.data(), w, h, junk.size()), -1);
    EXPECT_EQ(mjpegtoyuv420p(frame.data(), jpg.data(), w, h, 0), -1);
}

} // namespace
