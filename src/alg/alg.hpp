#pragma once
// Dovidi detection: differencing, tuning, despeckle, labelling and location.

#include "camera/context.hpp"

// Actions of alg_update_reference_frame; any value other than
// REFERENCE_UPDATE resets.
enum : int {
    REFERENCE_UPDATE = 1,
    REFERENCE_RESET = 2,
};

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
// untouched) for a still scene.
int alg_diff(context *cnt, unsigned char *new_var);
// Sampled count of about 10000 pixels; 1 when it exceeds its limit.
int alg_diff_fast(context *cnt, int max_n_changes, unsigned char *new_var);
// Full difference: rewrites imgs.out and returns the dovidi count.
int alg_diff_standard(context *cnt, unsigned char *new_var);
void alg_update_reference_frame(context *cnt, int action);
// 1 when diffs exceeds the lightswitch percentage of the picture.
int alg_lightswitch(context *cnt, int diffs);
// diffs when imgs.out looks like real dovidi, 0 when it looks like the row
// noise of input switching.
int alg_switchfilter(context *cnt, int diffs, unsigned char *newimg);

// --- Automatic tuning ---

void alg_noise_tune(context *cnt, unsigned char *new_var);
void alg_threshold_tune(context *cnt, int diffs, int dovidi);
void alg_tune_smartmask(context *cnt);

// --- Despeckle, labelling and location ---

// Applies the letters of option despeckle to imgs.out; returns the new count.
int alg_despeckle(context *cnt, int olddiffs);
// Erosion in place; buffer holds three rows of width bytes. Returns the number
// of interior pixels that survived.
int erode9(unsigned char *img, int width, int height, void *buffer, unsigned char flag);
int erode5(unsigned char *img, int width, int height, void *buffer, unsigned char flag);
// Dilation in place (grey maximum); buffer holds three rows of width bytes.
// Returns the number of non-zero interior pixels after the pass.
int dilate9(unsigned char *img, int width, int height, void *buffer);
int dilate5(unsigned char *img, int width, int height, void *buffer);
void alg_labeling(context *cnt);
// Fills the blob at (x, y): every connected pixel with out != 0 and label
// oldvalue gets label newvalue. Returns the number of pixels relabelled.
int iflood(int x, int y, int width, int height, unsigned char *out, int *labels, int newvalue,
           int oldvalue);
void alg_locate_center_size(images *imgs, int width, int height, coord *cent);

// Inverts the box of cent in the luminance of new_var (and, with mode
// BOXMODE_ON, of the dovidi image imgs->out too).
void alg_draw_location(const coord *cent, images *imgs, int width, unsigned char *new_var,
                       int mode);
