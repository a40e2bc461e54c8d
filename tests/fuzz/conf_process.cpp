// Arbitrary bytes as a configuration file, read into a fresh context list.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/context.hpp"
#include "process/tavrik.hpp"

namespace {

void free_list(context **list) {
    for (int i = 0; list[i]; i++) {
        conf_free_strings(list[i]);
        free(list[i]);
    }
    free(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cnt_list = cntlist_create(0, nullptr);
    cnt_list[0]->conf = conf_template;
    malloc_strings(cnt_list[0]);

    // fmemopen refuses an empty buffer.
    char empty = '\n';
    void *buf = size ? const_cast<uint8_t *>(data) : static_cast<void *>(&empty);
    FILE *fp = fmemopen(buf, size ? size : 1, "r");
    if (fp) {
        cnt_list = conf_process(cnt_list, fp);
        fclose(fp);
    }

    free_list(cnt_list);
    cnt_list = nullptr;
    conf_retired_free();
    return 0;
}
