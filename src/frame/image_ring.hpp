#pragma once
// The image ring: the most recent frames, output in capture order once an
// event decides to keep them.

struct context;
struct image_data;

// Changes the number of slots when allowed (no event in progress and the
// newest frame is the last surviving slot); otherwise does nothing and the
// caller tries again on a later frame.
void image_ring_resize(context *cnt, int new_size);
// Releases all slots and their buffers.
void image_ring_destroy(context *cnt);
// Outputs waiting frames in order; max_images is the most to output, or
// (unsigned)-1 for no limit.
void process_image_ring(context *cnt, unsigned int max_images);
// Makes img the event's preview picture.
void image_save_as_preview(context *cnt, image_data *img);
