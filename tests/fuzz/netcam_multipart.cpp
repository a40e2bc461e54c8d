// The multipart scanner: part headers and pictures of a stream, from a
// buffer, plain or chunked.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "capture/netcam.hpp"
#include "capture/netcam_http.hpp"
#include "capture/netcam_wget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    netcam_context *nc = netcam_new_context();
    nc->response = static_cast<rbuf *>(calloc(1, sizeof(rbuf)));
    rbuf_initialize(nc);
    nc->caps.streaming = 1;
    // The first byte picks the framing and a boundary length.
    nc->chunked = data[0] & 1;
    size_t blen = 1 + (data[0] >> 1) % 12;
    nc->boundary = strndup("--boundary12", blen);
    nc->boundary_length = strlen(nc->boundary);
    nc->feed_data = data + 1;
    nc->feed_left = size - 1;
    for (int i = 0; i < 64 && netcam_read_next_header(nc) == 0; i++)
        if (netcam_read_html_jpeg(nc) < 0) break;
    netcam_free_context(nc);
    return 0;
}
