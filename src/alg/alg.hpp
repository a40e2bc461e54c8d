#pragma once
// Dovidi detection: differencing, tuning, despeckle, labelling and location.
//
// Every operation takes the frame it works on, the detection state of one
// camera and the parameters of the pass; nothing here knows the camera
// record, and no operation changes an option.

#include "frame/frame.hpp"

// Actions of alg_update_reference_frame; any value other than
// REFERENCE_UPDATE resets.
enum : int {
    REFERENCE_UPDATE = 1,
    REFERENCE_RESET = 2,
};

// What detection reads besides its own state: option values, and two facts
// of the camera loop. The camera layer fills it before it analyses a frame.
struct alg_params {
    int max_changes;        // option threshold: the configured dovidi threshold
    int lightswitch;        // option lightswitch: percent of the picture
    const char *despeckle;  // option despeckle: the pass letters, or NULL
    int text_changes;       // option text_changes: the switch filter shows its counts
    int text_double;        // option text_double
    int lastrate;           // frames the camera loop managed in the last second
    bool event_in_progress; // the smart mask learns only outside events
};

// One camera's detection buffers and tuned values. The camera layer
// allocates the planes and releases them; this record does not own them.
// ref and out are laid out like the camera's frames (width x height, type);
// the other planes hold one entry per luminance pixel. The smart mask planes
// exist only while the smart mask is on (smartmask_speed not 0), labels only
// while the despeckle letters label; without them every pixel is active and
// nothing is labelled.
// Kept plain (no constructors, no initialisers): the camera record that
// embeds it is created zeroed.
struct alg_state {
    int width;
    int height;
    int type; // VIDEO_PALETTE_YUV420P or VIDEO_PALETTE_GREY

    unsigned char *ref; // reference frame
    unsigned char *out; // dovidi image: changed luminance, 0 elsewhere; chroma 128
    // Reference-update counters. A counter never passes the update's accept
    // time plus one, at most 51 frames, so a byte holds it.
    unsigned char *ref_dyn;
    unsigned char *mask;            // fixed sensitivity mask, or NULL
    unsigned char *smartmask;       // smart mask level per pixel
    unsigned char *smartmask_final; // smart mask as applied: 0 masks a pixel out
    int *smartmask_buffer;          // smart mask accumulators
    int *labels;                    // label map of the last labelling
    // Scratch (row copies, counts, the run log of labelling); shared with the
    // capture conversions, which never run during detection. Three bytes per
    // pixel where the capture conversions or labelling need it, otherwise at
    // least three rows and the row and column counts (alg_scratch_min).
    unsigned char *common_buffer;
    size_t common_size; // bytes of common_buffer

    // Results of the last labelling; labelsize_max 0 marks a frame without.
    int labelgroup_max;
    int labels_above;
    int labelsize_max;
    int largest_label;

    int noise;                    // noise level (tuned)
    int threshold;                // changed-pixel threshold (tuned)
    int diffs_last[256];          // recent changed-pixel counts, for threshold tuning
    int smartmask_speed;          // smart mask speed in effect, 0 = off
    int lightswitch_framecounter; // consecutive frames with dovidi

    // Luminance pixels, and bytes of a whole frame.
    int pixels() const { return width * height; }
    int size() const { return type == VIDEO_PALETTE_GREY ? pixels() : pixels() * 3 / 2; }
};

// The least scratch detection works with: three rows for erosion and
// dilation, the row and column counts of location (ints, aligned).
size_t alg_scratch_min(int width, int height);

// Fill stack element of iflood: a run xl..xr in row y, dy pointing at the row
// still to be filled.
struct Segment {
    short y;
    short xl;
    short xr;
    short dy;
};

// Number of segments iflood keeps on its (fixed, per call) stack.
enum : int { ALG_FLOOD_STACK = 10000 };

// --- Differencing and reference frame ---

// Quick check, then the full difference when the check passes; 0 (and out
// untouched) for a still scene. f is the new frame.
int alg_diff(alg_state &s, const alg_params &p, const frame &f);
// Sampled count of about 10000 pixels; 1 when it exceeds its limit.
int alg_diff_fast(const alg_state &s, int max_n_changes, const frame &f);
// Full difference: rewrites out and returns the dovidi count.
int alg_diff_standard(alg_state &s, const alg_params &p, const frame &f);
// Blends f into the reference, or with any action other than
// REFERENCE_UPDATE makes f the reference.
void alg_update_reference_frame(alg_state &s, const alg_params &p, const frame &f, int action);
// 1 when diffs exceeds the lightswitch percentage (taken within 0..100) of
// the picture.
int alg_lightswitch(const alg_state &s, const alg_params &p, int diffs);
// diffs when out looks like real dovidi, 0 when it looks like the row noise
// of input switching. With text_changes on, a real one draws its counts
// into newimg.
int alg_switchfilter(const alg_state &s, const alg_params &p, int diffs, const frame &newimg);

// --- Automatic tuning ---

void alg_noise_tune(alg_state &s, const frame &f);
void alg_threshold_tune(alg_state &s, const alg_params &p, int diffs, int dovidi);
void alg_tune_smartmask(alg_state &s, const alg_params &p);

// --- Despeckle, labelling and location ---

// Applies the despeckle letters to out and returns the new count. When the
// sequence labels, *total_labels becomes the number of blobs; otherwise it
// is left as it was.
int alg_despeckle(alg_state &s, const alg_params &p, int olddiffs, int *total_labels);
// Erosion in place; buffer holds three rows of width bytes. Returns the number
// of interior pixels that survived.
int erode9(unsigned char *img, int width, int height, void *buffer, unsigned char flag);
int erode5(unsigned char *img, int width, int height, void *buffer, unsigned char flag);
// Dilation in place (grey maximum); buffer holds three rows of width bytes.
// Returns the number of non-zero interior pixels after the pass.
int dilate9(unsigned char *img, int width, int height, void *buffer);
int dilate5(unsigned char *img, int width, int height, void *buffer);
// Labels the blobs of out into labels; returns the number of blobs found.
int alg_labeling(alg_state &s);
// Fills the blob at (x, y): every connected pixel with out != 0 and label
// oldvalue gets label newvalue. Returns the number of pixels relabelled.
int iflood(int x, int y, int width, int height, unsigned char *out, int *labels, int newvalue,
           int oldvalue);
// Centre and box of the dovidi in out (or of the large blobs, when the last
// despeckle labelled).
void alg_locate_center_size(const alg_state &s, coord *cent);
