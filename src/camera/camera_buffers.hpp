#pragma once
// The planes a camera's detection and outputs work on, allocated for what its
// options use: the frame planes always; the smart mask planes, the label map,
// the full-size scratch and the preview picture only while an option needs
// them. The camera thread fits them again whenever its options or the modes
// it derives from them change, between passes.

struct context;

// At thread start, once the frame size is known (after rotation): the
// frame planes (reference, dovidi image, reference counters, the last
// captured frame, the scratch) and whatever the current options need.
void camera_buffers_init(context *cnt);
// Allocates what the camera's options now need and releases what they no
// longer need: the smart mask planes while smartmask_speed is not 0, the
// label map while the despeckle letters label, the preview while
// output_normal is first, best or center (or a preview is still held for
// the event in progress), a full-size scratch while the capture source
// converts through it or labelling keeps its run log there. Allocates
// nothing when nothing changed.
void camera_buffers_fit(context *cnt);
// Releases every plane (each only if allocated) and clears the pointers.
void camera_buffers_release(context *cnt);
