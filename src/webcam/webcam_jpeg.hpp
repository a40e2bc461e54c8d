#pragma once
// JPEG encoding of a camera frame into a growing memory buffer, for the live
// stream.

#include <cstddef>

// Encodes image (type 15: planar YUV 4:2:0, type 1: grey; width x height) as
// a JPEG at quality, written into *buf from byte offset on. *buf holds *cap
// bytes (offset <= *cap) and was allocated with mymalloc; when the JPEG does
// not fit it is enlarged with myrealloc and *buf and *cap are updated, so the
// encoder never writes past the buffer. Bytes before offset are left alone.
// Returns the JPEG length, or 0 (logged) when the frame cannot be encoded.
size_t webcam_jpeg_encode(unsigned char **buf, size_t *cap, size_t offset,
                          const unsigned char *image, int width, int height, int type, int quality);
