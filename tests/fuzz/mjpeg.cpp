// MJPEG frames from a capture device are outside input: any byte string must
// decode, decode with warnings or be refused, and never write outside the
// frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/jpeg_raw.hpp"
#include "capture/video_conv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the requested size and interlacing, so the
    // scaling, cropping and field paths are all reached.
    static const unsigned widths[] = {16, 32, 48, 64, 96, 160, 320, 24};
    static const unsigned heights[] = {16, 32, 48, 64, 8, 120, 240, 24};
    unsigned w = widths[data[0] & 7];
    unsigned h = heights[(data[0] >> 3) & 7];
    int itype = data[1] & 3;
    int ctype = (data[1] & 4) ? 4 : 420;
    data += 2;
    size -= 2;

    unsigned ch = ctype == 4 ? h : h / 2;
    std::vector<unsigned char> y(w * h), u((w / 2) * ch), v((w / 2) * ch);
    decode_jpeg_raw(data, static_cast<int>(size), itype, ctype, w, h, y.data(), u.data(), v.data());

    std::vector<unsigned char> frame(w * h * 3 / 2);
    mjpegtoyuv420p(frame.data(), data, static_cast<int>(w), static_cast<int>(h),
                   static_cast<unsigned int>(size));
    return 0;
}
