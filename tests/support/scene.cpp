#include "support/scene.hpp"

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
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
            v += f.brightness;
            y[static_cast<size_t>(r) * f.width + c] = static_cast<unsigned char>(v < 0     ? 0
                                                                                 : v > 255 ? 255
                                                                                           : v);
        }
    }
    return y;
}

std::vector<unsigned char> scene_jpeg(const scene_frame &f, int quality) {
    std::vector<unsigned char> pixels = scene_render(f);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memsize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memsize);
    cinfo.image_width = static_cast<JDIMENSION>(f.width);
    cinfo.image_height = static_cast<JDIMENSION>(f.height);
    // Colour JPEG like a real camera's (grey content, three components).
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> rgb(static_cast<size_t>(f.width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned char *y = &pixels[static_cast<size_t>(cinfo.next_scanline) * f.width];
        for (int c = 0; c < f.width; c++)
            rgb[3 * c] = rgb[3 * c + 1] = rgb[3 * c + 2] = y[c];
        JSAMPROW row = rgb.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<unsigned char> out(mem, mem + memsize);
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

bool scene_write_jpeg(const std::string &path, const scene_frame &f, int quality) {
    std::vector<unsigned char> jpeg = scene_jpeg(f, quality);
    std::string tmp = path + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "wb");
    if (!fp) return false;
    bool ok = fwrite(jpeg.data(), 1, jpeg.size(), fp) == jpeg.size();
    ok = (fclose(fp) == 0) && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}
