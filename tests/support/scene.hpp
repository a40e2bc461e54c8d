#pragma once
// Scripted scenes for end-to-end tests: grey-scale frames with a textured
// still background, an optional bright square, and a global brightness shift,
// written as JPEG files the way a camera or another program would.

#include <string>
#include <vector>

struct scene_frame {
    int width = 320;
    int height = 240;
    int square_x = -1; // top-left corner of the square; -1: no square
    int square_y = 0;
    int square_size = 48;
    int brightness = 0; // added to every pixel (clamped)
};

// Luminance of one frame.
std::vector<unsigned char> scene_render(const scene_frame &f);
// Colour JPEG of one frame (grey content), in memory.
std::vector<unsigned char> scene_jpeg(const scene_frame &f, int quality = 90);
// Writes the frame's JPEG to path atomically (temporary file and rename), so
// a reader never sees half a picture.
bool scene_write_jpeg(const std::string &path, const scene_frame &f, int quality = 90);
