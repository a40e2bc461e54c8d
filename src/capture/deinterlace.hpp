#pragma once
// Deinterlacing of captured frames, in place, before anything else sees them.

#include "frame/frame.hpp"

// Deinterlaces a planar YUV 4:2:0 image of width x height in place: the top
// field is kept, each line of the bottom field is rebuilt from its
// neighbours with the vertical filter (-1 4 2 4 -1) / 8 (the filter of old
// libavcodec's picture deinterlacer). Sizes that are not multiples of 4 are
// left alone.
void ffmpeg_deinterlace(unsigned char *img, int width, int height);
// The same on a frame; of a grey frame only the luminance plane exists and is
// deinterlaced.
void deinterlace_frame(const frame &image);
