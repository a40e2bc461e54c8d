/*
 * Draws synthetic grey frames and turns them into JPEG bytes or files. scene_render makes the
 * luminance plane, and scene_jpeg copies it into three equal RGB channels and encodes it with
 * jpeg_from_rgb. scene_write_jpeg writes those bytes to a temporary file and renames it over the
 * target.
 */
#include "support/scene.hpp"

#include "support/jpeg_encode.hpp"

#include <cstdio>
#include <cstring>
#include <unistd.h>

std::vector<unsigned char> scene_render(const scene_frame &f) {
    std::vector<unsigned char> y(static_cast<size_t>(f.width) * f.height);
    for (int r = 0; r < f.height; r++) {
        for (int c = 0; c < f.width; c++) {
            // A soft pattern with edges, so that JPEG noise stays small and a
            // moving square differs clearly from it.
            int v = 60 + ((r / 16 + c / 16) % 2) * 40 + (c * 30) / f.width;
            if (f.square_x >= 0 && c >= f.square_x && c < f.square_x + f.square_size &&
                r >= f.square_y && r < f.square_y + f.square_size)
                v = 235;
            // The shift applies to the square too, and the result is clamped to 0..255.
            v += f.brightness;
            y[static_cast<size_t>(r) * f.width + c] = static_cast<unsigned char>(v < 0     ? 0
                                                                                 : v > 255 ? 255
                                                                                           : v);
        }
    }
    return y;
}

std::vector<unsigned char> scene_jpeg(const scene_frame &f, int quality) {
    // Colour JPEG like a real camera's, with grey content.
    std::vector<unsigned char> y = scene_render(f);
    std::vector<unsigned char> rgb(y.size() * 3);
    for (size_t i = 0; i < y.size(); i++)
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = y[i];
    return jpeg_from_rgb(rgb.data(), f.width, f.height, quality);
}

bool scene_write_jpeg(const std::string &path, const scene_frame &f, int quality) {
    std::vector<unsigned char> jpeg = scene_jpeg(f, quality);
    std::string tmp = path + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "wb");
    if (!fp) return false;
    bool ok = fwrite(jpeg.data(), 1, jpeg.size(), fp) == jpeg.size();
    // The fclose result counts as well, since buffered write errors can appear only there; the
    // rename runs only if every step succeeded.
    ok = (fclose(fp) == 0) && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}
