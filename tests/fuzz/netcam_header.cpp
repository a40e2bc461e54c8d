// HTTP response headers of a network camera, read from a buffer.
#include <cstdint>
#include <cstdlib>

#include "capture/netcam.hpp"
#include "capture/netcam_http.hpp"
#include "capture/netcam_wget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    netcam_context *nc = netcam_new_context();
    nc->response = static_cast<rbuf *>(calloc(1, sizeof(rbuf)));
    rbuf_initialize(nc);
    nc->feed_data = data;
    nc->feed_left = size;
    nc->connect_keepalive = size & 1;
    // With a login, a 401 goes through the Digest challenge and answer.
    if (size & 2) {
        nc->auth_user = "viewer";
        nc->auth_password = "pw";
    }
    int rc = netcam_read_first_header(nc);
    if (rc == 1) netcam_read_html_jpeg(nc);
    netcam_free_context(nc);
    return 0;
}
