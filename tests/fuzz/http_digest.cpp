// libFuzzer target: WWW-Authenticate values from a camera, parsed and, when
// they hold a Digest challenge, answered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/http_digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<http_digest_challenge> list;
    bool basic = false;
    if (http_digest_parse(reinterpret_cast<const char *>(data), size, &list, &basic) <= 0) return 0;
    int i = http_digest_choose(list);
    if (i < 0) return 0;
    http_digest_state st;
    http_digest_accept(&st, list[static_cast<size_t>(i)]);
    st.cnonce = "0a4f113b";
    std::string out;
    http_digest_response(&st, "user", "pass", "GET", "/cam", &out);
    http_digest_response(&st, "user", "pass", "GET", "/cam", &out);
    return 0;
}
