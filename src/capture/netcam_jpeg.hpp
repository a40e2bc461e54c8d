#pragma once
// Decoding of network camera pictures into planar YUV 4:2:0.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct netcam_context;

// The caller arms netcam->setjmp_buffer first and treats a return through
// it as result 10. 0 decoded; 6 no new picture; 10 failure or other size.
int netcam_proc_jpeg(netcam_context *netcam, unsigned char *image);
// Size and JFIF marker of the newest picture into the client; caller arms
// setjmp_buffer first. The preparation result (0 = fine).
int netcam_get_dimensions(netcam_context *netcam);
int netcam_init_jpeg(netcam_context *netcam, jpeg_decompress_struct *cinfo);
