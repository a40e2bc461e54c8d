#pragma once
// A JPEG picture held in a network camera buffer, decoded to planar YUV 4:2:0.

#include "capture/netcam.hpp"

struct context;

// 0 decoded; 3 no buffer or destination; 2 empty buffer; 10 undecodable.
int conv_jpeg2yuv420(context *cnt, unsigned char *dst, netcam_buff *buff, int width, int height);
