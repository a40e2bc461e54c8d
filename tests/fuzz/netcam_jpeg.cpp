// Decoding of a received picture: size detection, then a full decode into
// planar YUV 4:2:0 with the client's error recovery, through libjpeg's
// planes or (for comparison runs) interleaved scanlines.
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/jpeg_decode.hpp"
#include "capture/netcam.hpp"
#include "capture/netcam_jpeg.hpp"

namespace {

void put(netcam_context *nc, const uint8_t *data, size_t size) {
    while (nc->latest->size < size)
        netcam_check_buffsize(nc->latest, size);
    if (size) memcpy(nc->latest->ptr, data, size);
    nc->latest->used = size;
    nc->imgcnt++;
}

int dimensions(netcam_context *nc) {
    return netcam_get_dimensions(nc);
}

int decode(netcam_context *nc, unsigned char *image) {
    return netcam_proc_jpeg(nc, image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    netcam_timing.new_picture_ms = 0;
    netcam_context *nc = netcam_new_context();
    nc->netcam_tolerant_check = size & 1;
    jpeg_decode_select(size & 2 ? jpeg_decode_kind::scanlines : jpeg_decode_kind::planes);
    put(nc, data, size);
    if (dimensions(nc) == 0 && nc->width >= 2 && nc->width <= 1024 && nc->height >= 2 &&
        nc->height <= 1024) {
        nc->width &= ~1u;
        nc->height &= ~1u;
        std::vector<unsigned char> image(nc->width * nc->height * 3 / 2);
        put(nc, data, size);
        decode(nc, image.data());
    }
    netcam_free_context(nc);
    return 0;
}
