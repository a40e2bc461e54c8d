#pragma once
// The image ring: the most recent frames, output in capture order once an
// event decides to keep them (the output itself is the camera's event
// work), and the event's preview picture.

#include "frame/frame.hpp"

// Changes the number of slots when allowed: never while an event is in
// progress (its frames wait in the ring), and only when the newest frame is
// the last slot that survives, so that the kept slots stay in capture order.
// Otherwise does nothing and the caller tries again on a later frame.
void image_ring_resize(images *imgs, int new_size, bool event_in_progress);
// Releases all slots and their buffers.
void image_ring_destroy(images *imgs);
// Makes img the event's preview picture; with locate BOXMODE_PREVIEW its
// dovidi box is drawn into the preview only.
void image_save_as_preview(images *imgs, const image_data *img, int locate);
