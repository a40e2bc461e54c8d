// Network camera URL parsing and the masking used for logging.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/netcam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    url_t url;
    netcam_url_parse(&url, text.c_str());
    netcam_url_free(&url);
    free(netcam_mask_url(text.c_str()));
    return 0;
}
