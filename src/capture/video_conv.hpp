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

// Packed 4:2:2, bytes Y0 U Y1 V per pixel pair ('YUYV').
void conv_yuv422to420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// Packed 4:2:2, bytes U Y0 V Y1 per pixel pair ('UYVY').
void conv_uyvyto420p(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                     unsigned int height);
// The plain versions that define the results of the two above; kept for
// checking the vector code against.
void conv_yuv422to420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                              int height);
void conv_uyvyto420p_scalar(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                            unsigned int height);
// 8-bit greyscale ('GREY'): the luminance as it is, both chroma planes 128.
void conv_greytoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// 'NV12': the Y plane, then one plane of U V byte pairs, width/2 pairs by
// height/2 rows.
void conv_nv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// Plain version defining the result of conv_nv12toyuv420p.
void conv_nv12toyuv420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                               int height);
// 'YV12': the Y plane, then the V plane, then the U plane.
void conv_yv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height);
// 24-bit colour, bytes blue, green, red per pixel.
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
