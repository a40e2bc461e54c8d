// Arbitrary bytes as a configuration file, read into a fresh record list.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conf/conf.hpp"
#include "conf/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    config **list = conf_list_new(0, nullptr);

    // fmemopen refuses an empty buffer.
    char empty = '\n';
    void *buf = size ? const_cast<uint8_t *>(data) : static_cast<void *>(&empty);
    FILE *fp = fmemopen(buf, size ? size : 1, "r");
    if (fp) {
        list = conf_process(list, fp, "fuzz.conf");
        fclose(fp);
    }

    conf_list_free(list);
    return 0;
}
