// FTP server replies, including the passive-mode address reply (PASV over
// IPv4, EPSV over IPv6).
#include <cstdint>
#include <cstring>

#include "capture/netcam_ftp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ftp_context *ctx = ftp_new_context();
    ctx->feed_data = data;
    ctx->feed_left = size;
    ctx->path = strdup("/pic.jpg");
    // Reads replies until one fails, capped at 256 so input that keeps yielding replies cannot
    // loop forever.
    for (int i = 0; i < 256 && ftp_get_response(ctx) >= 0; i++) {
    }
    // Rewinds the feed and empties the control buffer, so ftp_get_socket parses the same bytes
    // from their start.
    ctx->feed_data = data;
    ctx->feed_left = size;
    ctx->control_buffer_index = ctx->control_buffer_used = 0;
    ftp_get_socket(ctx);
    ctx->feed_data = data;
    ctx->feed_left = size;
    ctx->control_buffer_index = ctx->control_buffer_used = 0;
    ctx->ftp_address.ss_family = AF_INET6;
    ftp_get_socket(ctx);
    ftp_free_context(ctx);
    return 0;
}
