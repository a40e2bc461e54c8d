#pragma once
// Dovidi detection: differencing, tuning, despeckle, labelling and location.

#include "core/context.hpp"

// Inverts the box of cent in the luminance of new_var (and, with mode
// BOXMODE_ON, of the dovidi image imgs->out too).
void alg_draw_location(const coord *cent, images *imgs, int width, unsigned char *new_var,
                       int mode);
