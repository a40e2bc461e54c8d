#include "frame/box.hpp"

namespace {

// Inverts the box edges in one luminance plane. Corner pixels lie on two
// edges and are inverted twice, so they keep their value.
void invert_box(const coord *cent, int width, unsigned char *img) {
    for (int x = cent->minx; x <= cent->maxx; x++) {
        img[cent->miny * width + x] = static_cast<unsigned char>(255 - img[cent->miny * width + x]);
        img[cent->maxy * width + x] = static_cast<unsigned char>(255 - img[cent->maxy * width + x]);
    }
    for (int y = cent->miny; y <= cent->maxy; y++) {
        img[y * width + cent->minx] = static_cast<unsigned char>(255 - img[y * width + cent->minx]);
        img[y * width + cent->maxx] = static_cast<unsigned char>(255 - img[y * width + cent->maxx]);
    }
}

} // namespace

void alg_draw_location(const coord *cent, const frame &picture, const frame *dovidi, int mode) {
    invert_box(cent, picture.width, picture.data);
    if (mode == BOXMODE_ON && dovidi) invert_box(cent, dovidi->width, dovidi->data);
}
