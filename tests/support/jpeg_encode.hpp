#pragma once
// JPEG pictures made in memory, as cameras send them, and odd ones that
// decoders must refuse.

#include <cstdio>
#include <functional>
#include <jpeglib.h>
#include <vector>

// How a picture is encoded. Sampling factors of 0 keep libjpeg's defaults
// (for YCbCr: luminance 2 x 2, chroma 1 x 1).
struct jpeg_options {
    J_COLOR_SPACE in_space = JCS_RGB;       // what the rows hold
    int components = 3;                     // bytes a pixel in the rows
    J_COLOR_SPACE jpeg_space = JCS_UNKNOWN; // JCS_UNKNOWN: libjpeg's choice for in_space
    int quality = 75;
    int h_samp[3] = {0, 0, 0};
    int v_samp[3] = {0, 0, 0};
    bool progressive = false;
    int restart_rows = 0;
};

// A JPEG of width x height; row(y, out) fills row y (width x components
// bytes), called for each row from the top.
std::vector<unsigned char> jpeg_encode(int width, int height, const jpeg_options &opts,
                                       const std::function<void(int y, unsigned char *out)> &row);

// rgb holds width x height pixels of three bytes. full_chroma keeps the
// chroma at full resolution (4:4:4) instead of the default 4:2:0.
std::vector<unsigned char> jpeg_from_rgb(const unsigned char *rgb, int width, int height,
                                         int quality = 75, bool full_chroma = false);
