// Build-time tool: writes the sample tavrik.conf and the option reference
// page from the option table the daemon is built with.
//
//   tavrik_conf_docs SAMPLE_FILE SAMPLE_INSTALLED_PATH HTML_FILE

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "conf/conf_docs.hpp"

namespace {

// Writes through a temporary file, so that a failed run never leaves a
// half-written output that the build would take for a finished one.
template <typename Write> bool write_output(const char *path, Write write) {
    std::string tmp = std::string(path) + ".tmp";
    FILE *out = fopen(tmp.c_str(), "w");
    if (!out) {
        fprintf(stderr, "tavrik_conf_docs: %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    bool ok = write(out) == 0;
    ok = fflush(out) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "tavrik_conf_docs: %s: %s\n", path, strerror(errno));
        remove(tmp.c_str());
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SAMPLE_FILE SAMPLE_INSTALLED_PATH HTML_FILE\n", argv[0]);
        return 2;
    }
    const char *installed = argv[2];
    bool ok = write_output(argv[1], [&](FILE *out) { return conf_write_sample(out, installed); });
    ok = write_output(argv[3],
                      [](FILE *out) {
                          std::string page = conf_options_html();
                          return fwrite(page.data(), 1, page.size(), out) == page.size() ? 0 : -1;
                      }) &&
         ok;
    return ok ? 0 : 1;
}
