#pragma once
// Text burnt into the luminance plane of frames with a small built-in font.

// One glyph of the small font: 0 leaves the pixel, 1 sets it to 0 (outline),
// 2 sets it to 255 (stroke).
struct draw_char {
    unsigned char ascii;
    unsigned char pix[8][7];
};

// One glyph of the doubled font.
struct big_char {
    unsigned char ascii;
    unsigned char pix[16][14];
};

enum : int { DRAW_CHARS = 80, DRAW_CODES = 127 };

extern const draw_char *const draw_table; // DRAW_CHARS glyphs, in font order
extern big_char big_table[DRAW_CHARS];
// Glyph pixels by character code; codes without a glyph point at the space.
extern const unsigned char *small_char_arr_ptr[DRAW_CODES];
extern const unsigned char *big_char_arr_ptr[DRAW_CODES];

// Builds the doubled font and the lookup arrays. Runs its work once, however
// often and from whichever threads it is called.
void initialize_chars();

// Draws text into the luminance plane of image (width x height). The two
// characters backslash and 'n' separate lines; the last line's top row is
// starty and earlier lines stack upwards. A startx beyond half the width
// right-aligns each line to end there. factor 0 draws the 7x8 font, 1 the
// doubled one. Pixels outside the image are never written.
void draw_text(unsigned char *image, int startx, int starty, int width, int height,
               const char *text, int factor);
