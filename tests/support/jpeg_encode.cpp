/*
 * Builds JPEG files in memory with libjpeg. jpeg_encode sets up a compressor that writes to a heap
 * buffer and applies the options in a fixed order: defaults, colour space, quality, sampling,
 * restarts, then progression. It then pulls rows one at a time from the caller's callback and
 * copies the finished bytes into a vector. jpeg_from_rgb only fills the options and feeds rows
 * from a packed RGB buffer.
 */
#include "support/jpeg_encode.hpp"

#include <cstdlib>
#include <cstring>

std::vector<unsigned char> jpeg_encode(int width, int height, const jpeg_options &opts,
                                       const std::function<void(int y, unsigned char *out)> &row) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // libjpeg's standard error manager handles any encoder error; by default it prints the message
    // and exits the process rather than returning.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memsize = 0;
    // libjpeg allocates and grows mem itself, and memsize is only final after
    // jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &mem, &memsize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = opts.components;
    cinfo.in_color_space = opts.in_space;
    // Must follow the in_color_space assignment because the defaults depend on it, and must
    // precede the other setters, which it would overwrite.
    jpeg_set_defaults(&cinfo);
    // jpeg_set_colorspace rewrites the component table, so the sampling factors below are applied
    // after it.
    if (opts.jpeg_space != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, opts.jpeg_space);
    jpeg_set_quality(&cinfo, opts.quality, TRUE);
    // Only the first three components are touched, and 0 keeps the default; full_chroma's all-1
    // factors turn 4:2:0 into 4:4:4.
    for (int c = 0; c < cinfo.num_components && c < 3; c++) {
        if (opts.h_samp[c]) cinfo.comp_info[c].h_samp_factor = opts.h_samp[c];
        if (opts.v_samp[c]) cinfo.comp_info[c].v_samp_factor = opts.v_samp[c];
    }
    // A value of 0 leaves restart markers off, since the default restart interval is also 0.
    cinfo.restart_in_rows = opts.restart_rows;
    if (opts.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // One row buffer of width x components bytes is reused for every scanline.
    std::vector<unsigned char> line(static_cast<size_t>(width) * opts.components);
    // Each write advances next_scanline by one, so the callback sees y = 0, 1, ..., height - 1 in
    // order.
    while (cinfo.next_scanline < cinfo.image_height) {
        row(static_cast<int>(cinfo.next_scanline), line.data());
        JSAMPROW p = line.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<unsigned char> out(mem, mem + memsize);
    jpeg_destroy_compress(&cinfo);
    // The memory destination buffer comes from malloc, so it is released with free once its bytes
    // are copied out.
    free(mem);
    return out;
}

std::vector<unsigned char> jpeg_from_rgb(const unsigned char *rgb, int width, int height,
                                         int quality, bool full_chroma) {
    jpeg_options opts;
    opts.quality = quality;
    if (full_chroma)
        for (int c = 0; c < 3; c++)
            opts.h_samp[c] = opts.v_samp[c] = 1;
    const size_t stride = static_cast<size_t>(width) * 3;
    return jpeg_encode(width, height, opts, [&](int y, unsigned char *out) {
        memcpy(out, rgb + static_cast<size_t>(y) * stride, stride);
    });
}
