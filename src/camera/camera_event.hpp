#pragma once
// How a camera raises events: its values of the moment go with every event,
// and the camera acts on what the handlers report.

#include "base/util.hpp"
#include "output/event.hpp"

struct context;

// The camera's values of the moment; picture is the image an event or text
// is about (NULL: none).
event_values camera_event_values(const context *cnt, const image_data *picture);
// What the conversion specifiers of a text about picture expand to.
conversion_values camera_conversion_values(const context *cnt, const image_data *picture);

// Acts on the outcome of an event or of saving a picture: a camera that
// cannot go on ends its thread (EVENT_END_THREAD), and for good when it
// cannot write its pictures (EVENT_END_CAMERA).
void camera_event_outcome(context *cnt, int result);

// Raises an event of this camera about picture, with the payload of its
// kind, and acts on the outcome.
void camera_event(context *cnt, const image_data *picture, int type,
                  const event_payload &payload = {});

// Saves the event's preview picture and acts on the outcome.
void camera_preview_save(context *cnt);
