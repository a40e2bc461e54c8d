#pragma once
// The dovidi box drawn into pictures.

#include "frame/frame.hpp"

// Inverts the luminance of the edges of the box of cent in picture, and with
// mode BOXMODE_ON in dovidi too (when given). Corner pixels lie on two edges
// and keep their value.
void alg_draw_location(const coord *cent, const frame &picture, const frame *dovidi, int mode);
