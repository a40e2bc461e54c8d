#pragma once
// Pictures (JPEG and PPM into a stream, JPEG into memory), the PGM
// sensitivity mask and the diagnostic overlays of the dovidi image. Writing a
// picture file and announcing it is put_picture (output/event_handlers.hpp).

#include <cstdio>

#include "frame/frame.hpp"

// Writes the picture to an open stream: PPM when ppm is non-zero, else the
// JPEG encoder of the frame's palette at quality. Returns 0, or -1 on
// failure: a failed write is left to the caller to log (errno tells why);
// codec errors are logged, an unknown palette as "Unknow image type %d".
int put_picture_fd(FILE *picture, const frame &image, int quality, int ppm);

// Compresses image as JPEG into dest_image, writing at most image_size bytes
// and nothing else. Returns the JPEG length, or 0 when the palette is not
// handled or the JPEG would not fit.
int put_picture_memory(unsigned char *dest_image, int image_size, const frame &image, int quality);

// Reads a raw PGM (P5) mask of exactly width x height, scaled to 0..255.
// Returns a mymalloc'ed buffer owned by the caller, or NULL (logged).
unsigned char *get_pgm(FILE *picture, int width, int height);

// Fills the luminance plane of out (the dovidi image) with 255 and writes it
// to file as an all-white mask of out's size.
void put_fixed_mask(const char *file, const frame &out);

// Paint diagnostics into out, an image laid out like a camera frame: the
// pixels the smart mask excludes (smartmask_final 0), those of labels above
// the size limit (bit 0x8000), and the areas the fixed mask hides.
void overlay_smartmask(const frame &out, const unsigned char *smartmask_final);
void overlay_largest_label(const frame &out, const int *labels);
void overlay_fixed_mask(const frame &out, const unsigned char *mask);
