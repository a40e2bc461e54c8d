#pragma once
// A JPEG picture held in a network camera buffer, decoded to planar YUV 4:2:0.

#include "capture/netcam_buff.hpp"
#include "frame/frame.hpp"

// Decodes buff's bytes into dst (planar YUV 4:2:0 of dst.width x
// dst.height). 0 decoded; 3 no buffer or no destination; 2 an empty buffer;
// otherwise the decoder's result (JPEG_HEADER_WARNING, JPEG_UNDECODABLE).
int conv_jpeg2yuv420(const frame &dst, const netcam_buff *buff);
