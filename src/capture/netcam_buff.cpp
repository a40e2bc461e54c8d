/*
 * Grows a camera's picture buffer through myrealloc, adding one NETCAM_BUFF_STEP to its capacity
 * whenever fewer than numbytes bytes are free.
 */
#include "capture/netcam_buff.hpp"

#include "base/log.hpp"
#include "base/util.hpp"

void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes) {
    // Example: size 4096, used 4000, numbytes 200 gives size 8192.
    if (buff->size - buff->used >= numbytes) return;
    size_t min_size_to_alloc = buff->size + NETCAM_BUFF_STEP;
    if (debug_level > 5)
        tavrik_log(-1, 0, "expanding buffer from %d to %d bytes", static_cast<int>(buff->size),
                   static_cast<int>(min_size_to_alloc));
    buff->ptr =
        static_cast<char *>(myrealloc(buff->ptr, min_size_to_alloc, "netcam_check_buf_size"));
    buff->size = min_size_to_alloc;
}
