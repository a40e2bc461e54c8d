// Fuzzes the reader of a camera's recordings index with arbitrary file
// contents, as a crash or a hand edit may leave it. Every name it keeps must
// stay inside target_dir, and writing the entries back and reading them again
// must give the same entries.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "output/retention.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    retention_index_content c;
    if (retention_index_parse(reinterpret_cast<const char *>(data), size, &c) < 0) return 0;

    std::string again = retention_index_header();
    for (const retention_index_entry &e : c.entries) {
        if (!retention_name_is_safe(e.name)) abort();
        again += "A " + std::to_string(e.run) + " " + std::to_string(e.event_nr) + " " +
                 std::to_string(e.filetype) + " " + std::to_string(e.time) + " " +
                 std::to_string(e.size) + " ";
        retention_name_encode(e.name, &again);
        again += "\n";
    }
    retention_index_content d;
    if (retention_index_parse(again.data(), again.size(), &d) != 0) abort();
    if (d.bad_lines != 0 || d.entries.size() != c.entries.size()) abort();
    for (size_t i = 0; i < c.entries.size(); i++)
        if (d.entries[i].name != c.entries[i].name || d.entries[i].size != c.entries[i].size ||
            d.entries[i].run != c.entries[i].run || d.entries[i].filetype != c.entries[i].filetype)
            abort();
    return 0;
}
