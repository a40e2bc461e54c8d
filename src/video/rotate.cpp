/*
 * Rotates each captured image in place by a multiple of 90 degrees, for grey or planar YUV 4:2:0
 * pictures. rotate_init checks the configured angle and palette, swaps the image size for quarter
 * turns and allocates a scratch buffer for them. rotate_map then works on each plane separately,
 * using the capture size kept in rotate_data: it reverses the bytes for 180, and for quarter turns
 * writes into the scratch buffer and copies back. rotate_deinit frees the buffer.
 */
#include "video/rotate.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace {

uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void store32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}

// Reverses n bytes in place, a word from each end at a time.
void reverse_inplace(unsigned char *p, long n) {
    unsigned char *lo = p;
    unsigned char *hi = p + n;
    // Each pass swaps a 4-byte word from each end with its bytes reversed. Example n = 10: bytes
    // 0-3 trade places with bytes 6-9, then the byte loop swaps bytes 4 and 5.
    while (hi - lo >= 8) {
        hi -= 4;
        uint32_t a = load32(lo);
        uint32_t b = load32(hi);
        store32(lo, __builtin_bswap32(b));
        store32(hi, __builtin_bswap32(a));
        lo += 4;
    }
    // The middle: fewer than 8 bytes left.
    while (hi - lo > 1) {
        --hi;
        unsigned char t = *lo;
        *lo = *hi;
        *hi = t;
        ++lo;
    }
}

// Clockwise: output row x is source column x read from the bottom up; the
// output plane is h wide and w tall. Counter-clockwise writes the same bytes
// from the end of the output backwards. Walks the source in strips of a few
// columns so each source cache line serves several output rows.
void rotate_plane(unsigned char *dst, const unsigned char *src, int w, int h, bool clockwise) {
    const int strip = 8;
    long total = static_cast<long>(w) * h;
    for (int x0 = 0; x0 < w; x0 += strip) {
        int x1 = x0 + strip < w ? x0 + strip : w;
        for (int y = h - 1; y >= 0; --y) {
            const unsigned char *row = src + static_cast<long>(y) * w;
            // Example: w 4, h 2, clockwise: the bottom-left source pixel (x 0, y 1) lands at
            // dst[0], the start of output row 0.
            long outcol = h - 1 - y;
            if (clockwise) {
                for (int x = x0; x < x1; ++x)
                    dst[static_cast<long>(x) * h + outcol] = row[x];
            } else {
                for (int x = x0; x < x1; ++x)
                    dst[total - 1 - (static_cast<long>(x) * h + outcol)] = row[x];
            }
        }
    }
}

} // namespace

void rotate_init(context *cnt) {
    rotdata *rd = &cnt->rotate_data;
    rd->temp_buf = nullptr;

    int deg = cnt->conf.rotate_deg;
    if (deg % 90 > 0) {
        tavrik_log(LOG_ERR, 0, "Config option \"rotate\" not a multiple of 90: %d", deg);
        cnt->conf.rotate_deg = 0;
        rd->degrees = 0;
    } else {
        // Angles of 360 and above wrap: 450 becomes 90.
        rd->degrees = deg % 360;
    }

    // The capture size is kept because imgs width and height are swapped below for quarter turns,
    // while rotate_map needs the source size.
    rd->cap_width = cnt->imgs.width;
    rd->cap_height = cnt->imgs.height;

    if (rd->degrees == 0) return;

    // Other palettes turn rotation off rather than fail.
    if (cnt->imgs.type != VIDEO_PALETTE_GREY && cnt->imgs.type != VIDEO_PALETTE_YUV420P) {
        rd->degrees = 0;
        tavrik_log(LOG_ERR, 0, "Unsupported palette (%d), rotation is disabled", cnt->imgs.type);
        return;
    }

    if (rd->degrees == 90 || rd->degrees == 270) {
        cnt->imgs.width = rd->cap_height;
        cnt->imgs.height = rd->cap_width;
        size_t pixels = static_cast<size_t>(cnt->imgs.width) * cnt->imgs.height;
        // YUV 4:2:0 adds two quarter-size chroma planes: 640x480 needs 307200 * 3 / 2 = 460800
        // bytes.
        size_t size = cnt->imgs.type == VIDEO_PALETTE_GREY ? pixels : pixels * 3 / 2;
        rd->temp_buf = static_cast<unsigned char *>(mymalloc(size));
    }
}

int rotate_map(context *cnt, unsigned char *map) {
    rotdata *rd = &cnt->rotate_data;
    int w = rd->cap_width;
    int h = rd->cap_height;
    bool yuv = cnt->imgs.type == VIDEO_PALETTE_YUV420P;
    long ysize = static_cast<long>(w) * h;
    long csize = static_cast<long>(w / 2) * (h / 2);

    switch (rd->degrees) {
    case 180:
        // Reversing each plane on its own keeps the chroma planes after the luma plane.
        reverse_inplace(map, ysize);
        if (yuv) {
            reverse_inplace(map + ysize, csize);
            reverse_inplace(map + ysize + csize, csize);
        }
        return 0;
    case 90:
    case 270: {
        if (!rd->temp_buf) return -1;
        bool cw = rd->degrees == 90;
        rotate_plane(rd->temp_buf, map, w, h, cw);
        long total = ysize;
        if (yuv) {
            rotate_plane(rd->temp_buf + ysize, map + ysize, w / 2, h / 2, cw);
            rotate_plane(rd->temp_buf + ysize + csize, map + ysize + csize, w / 2, h / 2, cw);
            total += 2 * csize;
        }
        // Copies back the rotated planes, which lie one after another as in the source.
        memcpy(map, rd->temp_buf, total);
        return 0;
    }
    // Any other degrees value, 0 included, returns -1 and leaves the image untouched.
    default:
        return -1;
    }
}

void rotate_deinit(context *cnt) {
    free(cnt->rotate_data.temp_buf);
    // Set to null so that a second call frees nothing.
    cnt->rotate_data.temp_buf = nullptr;
}
