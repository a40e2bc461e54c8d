#pragma once
// Turning captured frames by 90, 180 or 270 degrees in place, for cameras
// mounted sideways or upside down. Grey and planar YUV 4:2:0 images only.

struct context;

// Reads the rotate option once per camera thread, after the source has set
// the image size and type: records the capture size, swaps the image width
// and height for 90 and 270 degrees and allocates the work buffer.
void rotate_init(context *cnt);
// Rotates one frame of cap_width x cap_height in place; 0, or -1 when the
// angle is none of 90, 180, 270.
int rotate_map(context *cnt, unsigned char *map);
// The plain version that defines the result of rotate_map.
int rotate_map_scalar(context *cnt, unsigned char *map);
void rotate_deinit(context *cnt);
