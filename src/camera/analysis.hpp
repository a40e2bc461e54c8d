#pragma once
// Frame analysis in its fixed order, overlays and texts, and the outputs that
// run on every pass.

struct context;
struct image_data;
struct loop_state;

// Detection, reference refresh, overlays into the dovidi image and texts for
// the captured frame img.
void analyse_frame(context *cnt, loop_state *st, image_data *img);
// Setup-mode console line for a captured frame.
void setup_console_line(context *cnt, loop_state *st, image_data *img);
// Snapshot, timelapse, loopback and stream: every pass.
void periodic_outputs(context *cnt, loop_state *st);
