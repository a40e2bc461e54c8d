// Fuzzes the PGM mask reader with arbitrary file contents. The first byte
// chooses the expected size so that the size check passes now and then.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "output/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int sizes[][2] = {{4, 2}, {16, 8}, {1, 1}, {64, 3}};
    if (size < 1) return 0;
    const int *wh = sizes[data[0] % 4];
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (!f) // fmemopen refuses an empty buffer
        f = fopen("/dev/null", "r");
    if (!f) return 0;
    unsigned char *mask = get_pgm(f, wh[0], wh[1]);
    fclose(f);
    free(mask);
    return 0;
}
