#pragma once
// A JPEG picture made in memory from RGB pixels, as cameras send them.

#include <vector>

// rgb holds width x height pixels of three bytes. full_chroma keeps the
// chroma at full resolution (4:4:4) instead of the default 4:2:0.
std::vector<unsigned char> jpeg_from_rgb(const unsigned char *rgb, int width, int height,
                                         int quality = 75, bool full_chroma = false);
