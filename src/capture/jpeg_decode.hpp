#pragma once
// A JPEG picture held in memory, decoded with libjpeg into planar YUV 4:2:0.
// Every libjpeg failure becomes a result instead of an end of the process.
// Network camera pictures and JPEG buffers of capture devices both come here.

#include <cstddef>

#include "frame/frame.hpp"

// Largest accepted picture side, in pixels: judged from the header, before
// any decoding memory is spent.
constexpr int JPEG_DECODE_MAX_SIDE = 8192;

// What went wrong with a picture, as flags.
enum : int {
    JPEG_ERROR_FATAL = 1,   // libjpeg gave up on it
    JPEG_ERROR_WARNING = 2, // libjpeg warned about damage, and damage is not tolerated
    JPEG_ERROR_SIZE = 4,    // its size is not the one asked for (or beyond the limit)
};

// Results of jpeg_decode_yuv420.
enum : int {
    JPEG_DECODED = 0,
    // libjpeg warned while reading the header: the picture was not decoded.
    JPEG_HEADER_WARNING = JPEG_ERROR_WARNING,
    // Undecodable, damaged, or of another size.
    JPEG_UNDECODABLE = 10,
};

// Width, height and JFIF marker of a picture from its header. 0, or the
// flags (with JPEG_ERROR_FATAL nothing is stored; with JPEG_ERROR_SIZE the
// size stored is the header's). tolerant: accept damage libjpeg only warns
// about (the netcam_tolerant_check option).
int jpeg_decode_size(const unsigned char *data, size_t length, unsigned int tolerant,
                     unsigned int *width, unsigned int *height, int *jfif_marker);

// Decodes a picture into out (planar YUV 4:2:0 of out.width x out.height).
// The picture must be out.width wide and at least out.height tall; exactly
// out.height rows are used. Each chroma sample is the one the picture holds
// for the lower right pixel of its 2 x 2 block (as stored: no interpolation
// between the picture's chroma samples). Result: JPEG_DECODED,
// JPEG_HEADER_WARNING or JPEG_UNDECODABLE (out may then be partly written).
int jpeg_decode_yuv420(const unsigned char *data, size_t length, unsigned int tolerant,
                       const frame &out);

// How jpeg_decode_yuv420 decodes.
enum class jpeg_decode_kind {
    // libjpeg's planes straight into the frame, for pictures in YCbCr with
    // one chroma sample per 1, 2 or 4 pixels (4:4:4, 4:2:2, 4:4:0, 4:2:0);
    // others go scanline by scanline. The default.
    planes,
    // Every picture scanline by scanline in interleaved colour, with libjpeg's
    // interpolated chroma: the earlier decoder, kept to compare against.
    scanlines,
};
// For the whole process; benchmarks and tests compare the two.
void jpeg_decode_select(jpeg_decode_kind kind);
