#pragma once
// Pictures (JPEG and PPM files, JPEG in memory), the PGM sensitivity mask,
// the diagnostic overlays of the dovidi image and the per-event preview picture.

#include <cstdio>

struct context;

// Writes image to file as JPEG (PPM with option ppm) at option quality and
// announces it with EV_FILE_NEW. Returns 0, or -1 when nothing usable was
// written (a permission error also ends the camera thread).
int put_picture(context *cnt, char *file, unsigned char *image, int ftype);

// Writes the picture to an open stream: PPM with option ppm, else the JPEG
// encoder of the image type. Returns 0, or -1 on failure (logged).
int put_picture_fd(context *cnt, FILE *picture, unsigned char *image, int quality);

// Compresses image as JPEG into dest_image, writing at most image_size bytes
// and nothing else. Returns the JPEG length, or 0 when the type is not
// handled or the JPEG would not fit.
int put_picture_memory(context *cnt, unsigned char *dest_image, int image_size,
                       unsigned char *image, int quality);

// Reads a raw PGM (P5) mask of exactly width x height, scaled to 0..255.
// Returns a mymalloc'ed buffer owned by the caller, or NULL (logged).
unsigned char *get_pgm(FILE *picture, int width, int height);

// Writes an all-255 mask of the camera image's size to file.
void put_fixed_mask(context *cnt, const char *file);

// Paint diagnostics into out, an image laid out like a camera frame.
void overlay_smartmask(context *cnt, unsigned char *out);
void overlay_fixed_mask(context *cnt, unsigned char *out);
void overlay_largest_label(context *cnt, unsigned char *out);

// Saves the event's preview picture (output_normal first/best/center).
void preview_save(context *cnt);
