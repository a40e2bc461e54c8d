// The shared JPEG decoder: what lands in the planes for every sampling the
// cameras send, held against libjpeg's own decode of the same bytes, and
// the verdict on damaged pictures held against the earlier interleaved
// decoder, byte position by byte position.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "capture/jpeg_decode.hpp"
#include "frame/frame.hpp"
#include "support/capture_stderr.hpp"
#include "support/jpeg_encode.hpp"

namespace {

using bytes = std::vector<unsigned char>;

struct sampling {
    const char *name;
    int hs, vs;           // luminance sampling factors
    int chs = 1, cvs = 1; // chroma sampling factors
};

const sampling s420{"4:2:0", 2, 2};
const sampling s422{"4:2:2", 2, 1};
const sampling s440{"4:4:0", 1, 2};
const sampling s444{"4:4:4", 1, 1};
const sampling s411{"4:1:1", 4, 1};

// A YCbCr JPEG of w x h with busy content in all three components (so that
// interpolating chroma would show), optionally progressive or with restart
// markers.
bytes encode(int w, int h, const sampling &s, bool progressive = false, int restart_rows = 0,
             int seed = 0) {
    jpeg_options o;
    o.in_space = JCS_YCbCr;
    o.quality = 90;
    o.h_samp[0] = s.hs;
    o.v_samp[0] = s.vs;
    o.h_samp[1] = o.h_samp[2] = s.chs;
    o.v_samp[1] = o.v_samp[2] = s.cvs;
    o.progressive = progressive;
    o.restart_rows = restart_rows;
    unsigned r = 12345u + static_cast<unsigned>(seed) * 7919u;
    return jpeg_encode(w, h, o, [&](int y, unsigned char *row) {
        for (int x = 0; x < w; x++) {
            r = r * 1103515245u + 12345u;
            row[3 * x] = static_cast<unsigned char>(40 + (x * 3 + y * 2) % 160 + (r >> 28));
            row[3 * x + 1] = static_cast<unsigned char>(64 + ((x / 3) * 37 + y * 11) % 128);
            row[3 * x + 2] = static_cast<unsigned char>(64 + ((x ^ y) * 23) % 128);
        }
    });
}

// The rule the decoder follows, from libjpeg's own interleaved decode with
// every pixel given the chroma sample that covers it: each pixel's Y, and
// per 2 x 2 block the Cb and Cr of its lower right pixel. frame_h rows.
bytes plain_rule(const bytes &jpeg, int frame_h) {
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_YCbCr;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    const int w = static_cast<int>(d.output_width);
    std::vector<unsigned char> ycc(static_cast<size_t>(w) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW p = ycc.data() + static_cast<size_t>(d.output_scanline) * w * 3;
        jpeg_read_scanlines(&d, &p, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);

    frame f;
    bytes out(static_cast<size_t>(w) * frame_h * 3 / 2);
    f.data = out.data();
    f.width = w;
    f.height = frame_h;
    for (int y = 0; y < frame_h; y++)
        for (int x = 0; x < w; x++)
            out[static_cast<size_t>(y) * w + x] = ycc[(static_cast<size_t>(y) * w + x) * 3];
    for (int j = 0; j < frame_h / 2; j++)
        for (int i = 0; i < w / 2; i++) {
            const size_t px = (static_cast<size_t>(2 * j + 1) * w + 2 * i + 1) * 3;
            f.u()[j * (w / 2) + i] = ycc[px + 1];
            f.v()[j * (w / 2) + i] = ycc[px + 2];
        }
    return out;
}

struct decoded {
    int result;
    bytes image;
};

decoded decode(const bytes &jpeg, int w, int h, unsigned tolerant = 0,
               jpeg_decode_kind kind = jpeg_decode_kind::planes) {
    jpeg_decode_select(kind);
    // A guard byte on both sides of the frame: nothing may be written there.
    bytes buf(static_cast<size_t>(w) * h * 3 / 2 + 2, 0xA5);
    frame f;
    f.data = buf.data() + 1;
    f.width = w;
    f.height = h;
    int rc = jpeg_decode_yuv420(jpeg.data(), jpeg.size(), tolerant, f);
    jpeg_decode_select(jpeg_decode_kind::planes);
    EXPECT_EQ(buf.front(), 0xA5);
    EXPECT_EQ(buf.back(), 0xA5);
    return {rc, bytes(buf.begin() + 1, buf.end() - 1)};
}

// Where two frames differ first (within their planes), for the failure
// message; "" when they agree.
std::string first_difference(bytes a, bytes b, int w, int h) {
    frame fa, fb;
    fa.data = a.data();
    fb.data = b.data();
    fa.width = fb.width = w;
    fa.height = fb.height = h;
    const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
    const struct {
        const char *name;
        const unsigned char *got, *want;
        size_t n, row;
    } planes[] = {{"Y", fa.y(), fb.y(), static_cast<size_t>(w) * h, static_cast<size_t>(w)},
                  {"U", fa.u(), fb.u(), chroma, static_cast<size_t>(w / 2)},
                  {"V", fa.v(), fb.v(), chroma, static_cast<size_t>(w / 2)}};
    for (const auto &p : planes)
        for (size_t i = 0; i < p.n; i++)
            if (p.got[i] != p.want[i]) {
                char msg[96];
                snprintf(msg, sizeof(msg), "%s at %zu,%zu: %d, expected %d", p.name, i % p.row,
                         i / p.row, p.got[i], p.want[i]);
                return msg;
            }
    return "";
}

struct layout_case {
    const char *name;
    sampling s;
    int w, h;    // the picture
    int frame_h; // rows the camera uses
    bool progressive = false;
    int restart_rows = 0;
};

TEST(JpegDecode, PlanesFollowTheStoredChromaForEverySampling) {
    const layout_case cases[] = {
        {"4:2:0", s420, 64, 48, 48},
        {"4:2:0, 8 rows fewer", s420, 64, 56, 48},
        {"4:2:0, width not a multiple of 16", s420, 72, 48, 48},
        {"4:2:0, odd width and height", s420, 37, 29, 29},
        {"4:2:0, odd frame height", s420, 40, 32, 23},
        {"4:2:0, tiny", s420, 4, 2, 2},
        {"4:2:0, progressive", s420, 64, 48, 48, true},
        {"4:2:0, restart markers", s420, 64, 48, 48, false, 1},
        {"4:2:2", s422, 64, 48, 48},
        {"4:2:2, 8 rows fewer", s422, 64, 56, 48},
        {"4:2:2, odd sizes", s422, 35, 21, 21},
        {"4:4:0", s440, 64, 48, 48},
        {"4:4:0, odd sizes", s440, 27, 33, 31},
        {"4:4:4", s444, 64, 48, 48},
        {"4:4:4, odd sizes", s444, 23, 17, 17},
        // Not one of the plane layouts: scanline by scanline, same rule.
        {"4:1:1", s411, 64, 48, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes jpeg = encode(c.w, c.h, c.s, c.progressive, c.restart_rows);
        decoded got = decode(jpeg, c.w, c.frame_h);
        ASSERT_EQ(got.result, JPEG_DECODED);
        bytes want = plain_rule(jpeg, c.frame_h);
        EXPECT_EQ(first_difference(got.image, want, c.w, c.frame_h), "");
    }
}

TEST(JpegDecode, LuminanceIsTheEarlierDecodersAndOnlyInterpolatedChromaDiffers) {
    // The earlier decoder interpolated chroma between samples; the luminance
    // is libjpeg's either way, and a 4:4:4 picture has nothing to interpolate.
    for (const sampling &s : {s420, s422, s440, s444}) {
        SCOPED_TRACE(s.name);
        bytes jpeg = encode(64, 48, s);
        decoded now = decode(jpeg, 64, 48);
        decoded before = decode(jpeg, 64, 48, 0, jpeg_decode_kind::scanlines);
        ASSERT_EQ(now.result, JPEG_DECODED);
        ASSERT_EQ(before.result, JPEG_DECODED);
        EXPECT_TRUE(
            std::equal(now.image.begin(), now.image.begin() + 64 * 48, before.image.begin()));
        bool chroma_same = std::equal(now.image.begin() + 64 * 48, now.image.end(),
                                      before.image.begin() + 64 * 48);
        EXPECT_EQ(chroma_same, s.hs == 1 && s.vs == 1);
    }
}

// Every prefix of a picture (a camera that stopped sending) and a byte
// changed at every position: with and without the tolerant check, the
// decoder refuses exactly the pictures the interleaved decoder refused,
// including damage in the rows below the frame that it read for
// interpolation.
struct damage_case {
    const char *name;
    sampling s;
    int w, h, frame_h;
    bool progressive = false;
};

TEST(JpegDecode, DamagedPicturesGetTheEarlierDecodersVerdict) {
    const damage_case cases[] = {
        {"4:2:0", s420, 48, 48, 48},
        {"4:2:0, 8 rows fewer", s420, 48, 56, 48},
        {"4:2:0, 24 rows fewer", s420, 48, 72, 48},
        {"4:2:0, frame ends one row into an iMCU row", s420, 48, 64, 49},
        {"4:2:0, frame ends one row before an iMCU row", s420, 48, 64, 47},
        {"4:2:2, 8 rows fewer", s422, 48, 56, 48},
        {"4:4:0, 8 rows fewer", s440, 48, 56, 48},
        {"4:4:0, frame ends one row before an iMCU row", s440, 48, 64, 47},
        {"4:4:4, 8 rows fewer", s444, 48, 56, 48},
        {"4:2:0 progressive, 8 rows fewer", s420, 48, 56, 48, true},
    };
    capture_stderr quiet; // a size message for every picture whose header got damaged
    int refused = 0, accepted = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes jpeg = encode(c.w, c.h, c.s, c.progressive, 0, 3);
        std::vector<bytes> damaged;
        for (size_t n = 0; n < jpeg.size(); n++) {
            damaged.emplace_back(jpeg.begin(), jpeg.begin() + n);
            bytes flipped = jpeg;
            flipped[n] ^= 0x55;
            damaged.push_back(flipped);
        }
        for (const bytes &pic : damaged)
            for (unsigned tolerant : {0u, 1u}) {
                decoded now = decode(pic, c.w, c.frame_h, tolerant);
                decoded before = decode(pic, c.w, c.frame_h, tolerant, jpeg_decode_kind::scanlines);
                ASSERT_EQ(now.result, before.result)
                    << "picture of " << pic.size() << " bytes, tolerant " << tolerant;
                (now.result == JPEG_DECODED ? accepted : refused)++;
                // An accepted picture has the same luminance either way.
                if (now.result == JPEG_DECODED) {
                    ASSERT_TRUE(std::equal(now.image.begin(), now.image.begin() + c.w * c.frame_h,
                                           before.image.begin()))
                        << "picture of " << pic.size() << " bytes";
                }
            }
    }
    // Both verdicts occur, or the comparison would say little.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted, 1000);
}

TEST(JpegDecode, PicturesWithoutYCbCrAreRefusedAsBefore) {
    // Grey and RGB pictures cannot give YCbCr planes: libjpeg refuses the
    // conversion, on either path.
    auto make = [](J_COLOR_SPACE in, int components, J_COLOR_SPACE space) {
        jpeg_options o;
        o.in_space = in;
        o.components = components;
        o.jpeg_space = space;
        return jpeg_encode(32, 16, o, [&](int, unsigned char *row) {
            memset(row, 100, static_cast<size_t>(32 * components));
        });
    };
    const bytes grey = make(JCS_GRAYSCALE, 1, JCS_GRAYSCALE);
    const bytes rgb = make(JCS_RGB, 3, JCS_RGB);
    for (const bytes *pic : {&grey, &rgb})
        for (jpeg_decode_kind kind : {jpeg_decode_kind::planes, jpeg_decode_kind::scanlines})
            EXPECT_EQ(decode(*pic, 32, 16, 0, kind).result, JPEG_UNDECODABLE);
}

} // namespace
