#include "capture/deinterlace.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Old libavcodec's bottom-field deinterlacer, in place: even lines stay, each
// odd line y becomes (-p[y-2] + 4p[y-1] + 2p[y] + 4p[y+1] - p[y+2] + 4) / 8,
// clipped, from the original values; lines outside the plane repeat the
// nearest one on that side as the old code did (line 0 above, the last line
// below). Columns are independent, so the plane is done in strips with the
// original of the previous odd line kept on the stack.
inline unsigned char clip_uint8(int v) {
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

void deinterlace_plane(unsigned char *plane, int wrap, int width, int height) {
    enum { STRIP = 512 };
    unsigned char prev[STRIP];

    for (int x0 = 0; x0 < width; x0 += STRIP) {
        int n = std::min<int>(STRIP, width - x0);
        unsigned char *col = plane + x0;
        memcpy(prev, col, static_cast<size_t>(n)); // stands in for line -1
        for (int y = 1; y < height; y += 2) {
            unsigned char *m1 = col + static_cast<ptrdiff_t>(y - 1) * wrap;
            unsigned char *cur = col + static_cast<ptrdiff_t>(y) * wrap;
            unsigned char *p1 = y + 1 < height ? cur + wrap : cur;
            unsigned char *p2 = y + 2 < height ? cur + 2 * static_cast<ptrdiff_t>(wrap) : cur;
            for (int i = 0; i < n; ++i) {
                int sum = -prev[i] + (m1[i] << 2) + (cur[i] << 1) + (p1[i] << 2) - p2[i];
                prev[i] = cur[i];
                cur[i] = clip_uint8((sum + 4) >> 3);
            }
        }
    }
}

void deinterlace_image(unsigned char *img, int width, int height, bool chroma) {
    if (!img || width <= 0 || height <= 0 || (width & 3) || (height & 3)) return;
    size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    deinterlace_plane(img, width, width, height);
    if (!chroma) return;
    deinterlace_plane(img + luma, width / 2, width / 2, height / 2);
    deinterlace_plane(img + luma + luma / 4, width / 2, width / 2, height / 2);
}

} // namespace

void ffmpeg_deinterlace(unsigned char *img, int width, int height) {
    deinterlace_image(img, width, height, true);
}

void deinterlace_frame(const frame &image) {
    // A grey frame is its luminance plane alone: there is nothing after it.
    deinterlace_image(image.data, image.width, image.height, image.palette != VIDEO_PALETTE_GREY);
}
