#pragma once
// Deciding, frame by frame, what has dovidi, what triggers, which frames are
// kept and when events start and end.

struct context;
struct image_data;
struct loop_state;

// Area bounds of the nine cells of a picture cut into thirds.
void event_decision_init(context *cnt, loop_state *st);
// Runs on every captured frame after analysis.
void event_decision(context *cnt, loop_state *st, image_data *img);
// Per-frame dovidi handling of a frame that triggers or belongs to an event.
void dovidi_detected(context *cnt, int dev, image_data *img);
// Outputs the frames waiting in the image ring, oldest first: each is saved
// as a picture (EV_IMAGE_SAVE) unless its shot number reaches frame_limit,
// and in best and center mode may become the preview. max_images is the
// most to output, or (unsigned)-1 for no limit.
void process_image_ring(context *cnt, unsigned int max_images);
