#pragma once
// Conversions of the formats capture devices deliver into planar YUV 4:2:0:
// width x height Y bytes, then width/2 x height/2 U bytes, then as many V.
// Width and height are even. One pass each, integer arithmetic only.

#include <cstddef>

// Instruction sets the conversions have paths for, in rising order. Each
// conversion uses the best one the processor has, up to a limit that tests
// lower to check every path against the plain version.
// avx512 stands for AVX-512 F, BW, VL, VBMI and VNNI together.
enum class conv_isa { scalar, ssse3, avx2, avx512 };
// The best set this processor has, ignoring the limit.
conv_isa conv_isa_available();
// Sets the limit (process-wide; not meant to change while frames convert).
void conv_isa_limit(conv_isa limit);

// Levels of Y'CbCr samples. Frames reach the camera in full range (Y', Cb
// and Cr over 0..255, as in JPEG). Devices often deliver the limited range
// of video instead (Y' 16..235, Cb and Cr 16..240 around 128); conversions
// told so expand the samples as they go, each by its plain rule
//   Y' = round((Y - 16) * 255 / 219)
//   C' = 128 + round((C - 128) * 255 / 224)
// (halves rounded up, results clamped to 0..255).
enum class yuv_levels { full, limited };

// Limited-range samples expanded to full range, n bytes from src to dst;
// dst may be src.
void conv_expand_luma(unsigned char *dst, const unsigned char *src, size_t n);
void conv_expand_chroma(unsigned char *dst, const unsigned char *src, size_t n);
// Plain versions defining their results.
void conv_expand_luma_scalar(unsigned char *dst, const unsigned char *src, size_t n);
void conv_expand_chroma_scalar(unsigned char *dst, const unsigned char *src, size_t n);
// A planar 4:2:0 frame expanded in place.
void conv_expand_yuv420p(unsigned char *map, int width, int height);

// Planar 4:2:0 ('YU12') as it is, or expanded.
void conv_yuv420ptoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                           yuv_levels levels = yuv_levels::full);
// Packed 4:2:2, bytes Y0 U Y1 V per pixel pair ('YUYV').
void conv_yuv422to420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                       yuv_levels levels = yuv_levels::full);
// Packed 4:2:2, bytes U Y0 V Y1 per pixel pair ('UYVY').
void conv_uyvyto420p(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                     unsigned int height, yuv_levels levels = yuv_levels::full);
// The plain versions that define the results of the two above; kept for
// checking the vector code against.
void conv_yuv422to420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                              int height, yuv_levels levels = yuv_levels::full);
void conv_uyvyto420p_scalar(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                            unsigned int height, yuv_levels levels = yuv_levels::full);
// 8-bit greyscale ('GREY'): the luminance as it is (or expanded), both
// chroma planes 128.
void conv_greytoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels = yuv_levels::full);
// 'NV12': the Y plane, then one plane of U V byte pairs, width/2 pairs by
// height/2 rows.
void conv_nv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels = yuv_levels::full);
// Plain version defining the result of conv_nv12toyuv420p.
void conv_nv12toyuv420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                               int height, yuv_levels levels = yuv_levels::full);
// 'YV12': the Y plane, then the V plane, then the U plane.
void conv_yv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels = yuv_levels::full);
// 24-bit colour, bytes blue, green, red per pixel, to full-range Y'CbCr
// (BT.601 weights: Y = (19235 G + 9796 R + 3736 B) >> 15; each pixel of a
// 2x2 block adds ((16384 B - 10855 G - 5529 R) >> 17) + 32 to the block's U
// and ((16384 R - 13720 G - 2664 B) >> 17) + 32 to its V).
void conv_rgb24toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// 24-bit colour, bytes red, green, blue per pixel (V4L2 'RGB3'); same arithmetic.
void conv_rgb3toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// Plain version defining the result of conv_rgb24toyuv420p.
void conv_rgb24toyuv420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                                int height);
// 8-bit BGGR Bayer mosaic to 24-bit colour (blue, green, red per pixel).
void bayer2rgb24(unsigned char *dst, const unsigned char *src, long width, long height);
// Plain version defining the result of bayer2rgb24.
void bayer2rgb24_scalar(unsigned char *dst, const unsigned char *src, long width, long height);
// The four orders of an 8-bit mosaic, named by the top-left 2x2 block read
// row by row: 'BA81' (BGGR), 'GBRG', 'GRBG', 'RGGB'. The other three are
// BGGR mirrored (left to right, top to bottom, both), and so are their
// rules: at the edges each takes the neighbours BGGR's rule takes, mirrored.
enum class bayer_order { bggr, gbrg, grbg, rggb };
void bayer2rgb24(unsigned char *dst, const unsigned char *src, long width, long height,
                 bayer_order order);
void bayer2rgb24_scalar(unsigned char *dst, const unsigned char *src, long width, long height,
                        bayer_order order);
// A mosaic to planar 4:2:0 through 24-bit colour in scratch (width x height
// x 3 bytes): bayer2rgb24, then conv_rgb24toyuv420p.
void conv_bayertoyuv420p(unsigned char *map, const unsigned char *cap_map, unsigned char *scratch,
                         int width, int height, bayer_order order);
// SN9C10x compressed Bayer to an 8-bit mosaic of width x height bytes.
// src must hold width * height + 1 bytes (no code is longer than 8 bits).
int sonix_decompress(unsigned char *outp, const unsigned char *inp, int width, int height);
// One JPEG picture of size bytes: 0 decoded, 2 decoded with warnings, -1 not
// decodable. The destination is always cleared first.
int mjpegtoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                   unsigned int size);
