/*
 * Turns grey or planar YUV 4:2:0 frames in place by 90, 180 or 270 degrees. rotate_init settles
 * the angle, records the capture size and, for quarter turns, allocates the work buffer. Each
 * frame then goes through rotate_map or rotate_map_scalar to rotate_frame. For 180 degrees each
 * plane is reversed byte by byte. For 90 and 270 degrees each plane is transposed into temp_buf
 * and then copied back. The AVX2 and SSE2 paths write the same bytes as the plain loops, which
 * finish whatever the vector blocks leave over. rotate_deinit releases the buffer.
 */
#include "capture/rotate.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "base/log.hpp"
#include "base/util.hpp"
#include "conf/config.hpp"

namespace {

// memcpy keeps the unaligned 4-byte access defined behaviour.
uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void store32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}

#ifdef __x86_64__
bool have_avx2() {
    // The CPU is queried once, on the first call; later calls reuse the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

__attribute__((target("avx2"))) inline __m256i reverse32(__m256i x) {
    // The byte shuffle reverses each 128-bit lane, and the 0x4E permute swaps the two lanes, so
    // all 32 bytes come out reversed.
    const __m256i rev = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                         14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, rev), 0x4E);
}

// 32 bytes from each end per step while the two ends are 64 bytes apart or
// more; returns how far each end moved.
__attribute__((target("avx2"))) long reverse_avx2(unsigned char *p, long n) {
    unsigned char *lo = p;
    unsigned char *hi = p + n;
    // Stops below 64 so the two 32-byte blocks never overlap. For n = 100 it runs once and leaves
    // 36 middle bytes for the narrower loops.
    while (hi - lo >= 64) {
        hi -= 32;
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lo));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lo), reverse32(b));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(hi), reverse32(a));
        lo += 32;
    }
    // Each step moves lo and hi by 32 each, so one distance describes both ends.
    return lo - p;
}
#endif

// Reverses n bytes in place, from both ends towards the middle.
void reverse_inplace(unsigned char *p, long n, bool fast) {
    unsigned char *lo = p;
    unsigned char *hi = p + n;
#ifdef __x86_64__
    // The SSE2 and 4-byte loops below go on from the [lo, hi) middle that AVX2 left.
    if (fast && have_avx2()) {
        long done = reverse_avx2(p, n);
        lo += done;
        hi -= done;
    }
#endif
#ifdef __SSE2__
    if (fast) {
        // Reverses the four double words, then swaps the words within each, then swaps the bytes
        // within each word: all 16 bytes end up reversed.
        auto rev16 = [](__m128i x) {
            x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
            x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
            x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
            return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        };
        while (hi - lo >= 32) {
            hi -= 16;
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lo));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lo), rev16(b));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(hi), rev16(a));
            lo += 16;
        }
    }
#else
    (void)fast;
#endif
    // Byte-swapped 4-byte words from each end while at least 8 bytes remain, so the two words
    // never overlap.
    while (hi - lo >= 8) {
        hi -= 4;
        uint32_t a = load32(lo);
        uint32_t b = load32(hi);
        store32(lo, __builtin_bswap32(b));
        store32(hi, __builtin_bswap32(a));
        lo += 4;
    }
    // The middle: fewer than 8 bytes left.
    while (hi - lo > 1) {
        --hi;
        unsigned char t = *lo;
        *lo = *hi;
        *hi = t;
        ++lo;
    }
}

// Clockwise: output row x is source column x read from the bottom up; the
// output plane is h wide and w tall. Counter-clockwise writes the same bytes
// from the end of the output backwards. Covers source columns [x0, x1) and
// rows [y0, y1).
void rotate_region_c(unsigned char *dst, const unsigned char *src, long w, long h, bool clockwise,
                     long x0, long x1, long y0, long y1) {
    long total = w * h;
    for (long x = x0; x < x1; ++x) {
        for (long y = y1 - 1; y >= y0; --y) {
            // Worked case with w = 4 and h = 3: source (x = 1, y = 0) goes clockwise to out = 1*3
            // + 2 = 5, which is row 1, column 2. Counter-clockwise it goes to 12 - 1 - 5 = 6,
            // which is row 2, column 0.
            long out = x * h + (h - 1 - y);
            dst[clockwise ? out : total - 1 - out] = src[y * w + x];
        }
    }
}

#ifdef __SSE2__
// 16x16 blocks: sixteen source rows are transposed into sixteen output rows
// by four rounds of interleaving (bytes, words, double words, quad words).
void rotate_blocks_sse2(unsigned char *dst, const unsigned char *src, long w, long h,
                        bool clockwise, long w16, long h16, long xbase) {
    // The caller passes src already advanced by xbase; stepping back lets x0 index the whole
    // source row while x0 and x stay absolute columns.
    src -= xbase;
    for (long x0 = xbase; x0 < xbase + w16; x0 += 16) {
        // Walk so that the output rows are written front to back.
        for (long n = 0; n < h16; n += 16) {
            // For clockwise the blocks go from the bottom up, so the output column h - 16 - y0
            // rises as n grows.
            long y0 = clockwise ? h16 - 16 - n : n;
            __m128i r[16], p[16], q[16], s[16];
            for (int k = 0; k < 16; k++) {
                // Clockwise reads the rows bottom-up so each column comes out
                // in output order.
                long y = clockwise ? y0 + 15 - k : y0 + k;
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + y * w + x0));
            }
            for (int j = 0; j < 8; j++) {
                p[j] = _mm_unpacklo_epi8(r[2 * j], r[2 * j + 1]);
                p[j + 8] = _mm_unpackhi_epi8(r[2 * j], r[2 * j + 1]);
            }
            for (int g = 0; g < 16; g += 8)
                for (int j = 0; j < 4; j++) {
                    q[g + j] = _mm_unpacklo_epi16(p[g + 2 * j], p[g + 2 * j + 1]);
                    q[g + j + 4] = _mm_unpackhi_epi16(p[g + 2 * j], p[g + 2 * j + 1]);
                }
            for (int g = 0; g < 16; g += 4)
                for (int j = 0; j < 2; j++) {
                    s[g + j] = _mm_unpacklo_epi32(q[g + 2 * j], q[g + 2 * j + 1]);
                    s[g + j + 2] = _mm_unpackhi_epi32(q[g + 2 * j], q[g + 2 * j + 1]);
                }
            // After the byte, word and double word rounds, col[i] of group g holds source column
            // x0 + g + i, from the 16 rows in the order they were loaded.
            for (int g = 0; g < 16; g += 4) {
                __m128i col[4] = {
                    _mm_unpacklo_epi64(s[g], s[g + 1]), _mm_unpackhi_epi64(s[g], s[g + 1]),
                    _mm_unpacklo_epi64(s[g + 2], s[g + 3]), _mm_unpackhi_epi64(s[g + 2], s[g + 3])};
                for (int i = 0; i < 4; i++) {
                    long x = x0 + g + i;
                    // Clockwise, column x becomes output row x, starting at column h - 16 - y0.
                    // Counter-clockwise it becomes row w - 1 - x, starting at column y0. Either
                    // way each output row gets 16 bytes.
                    unsigned char *out =
                        clockwise ? dst + x * h + (h - 16 - y0) : dst + (w - 1 - x) * h + y0;
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), col[i]);
                }
            }
        }
    }
}
#endif

#ifdef __x86_64__
// The same transposition on two 16x16 blocks side by side: the 256-bit
// interleaves work within each 128-bit half, so the low half transposes
// columns x0..x0+15 and the high half x0+16..x0+31.
__attribute__((target("avx2"))) void rotate_blocks_avx2(unsigned char *dst,
                                                        const unsigned char *src, long w, long h,
                                                        bool clockwise, long w32, long h16) {
    // w32 columns from 0, rounded down to 32; the SSE2 pass and the plain loops cover what lies
    // right of it.
    for (long x0 = 0; x0 < w32; x0 += 32) {
        for (long n = 0; n < h16; n += 16) {
            long y0 = clockwise ? h16 - 16 - n : n;
            __m256i r[16], p[16], q[16], s[16];
            for (int k = 0; k < 16; k++) {
                long y = clockwise ? y0 + 15 - k : y0 + k;
                r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + y * w + x0));
            }
            for (int j = 0; j < 8; j++) {
                p[j] = _mm256_unpacklo_epi8(r[2 * j], r[2 * j + 1]);
                p[j + 8] = _mm256_unpackhi_epi8(r[2 * j], r[2 * j + 1]);
            }
            for (int g = 0; g < 16; g += 8)
                for (int j = 0; j < 4; j++) {
                    q[g + j] = _mm256_unpacklo_epi16(p[g + 2 * j], p[g + 2 * j + 1]);
                    q[g + j + 4] = _mm256_unpackhi_epi16(p[g + 2 * j], p[g + 2 * j + 1]);
                }
            for (int g = 0; g < 16; g += 4)
                for (int j = 0; j < 2; j++) {
                    s[g + j] = _mm256_unpacklo_epi32(q[g + 2 * j], q[g + 2 * j + 1]);
                    s[g + j + 2] = _mm256_unpackhi_epi32(q[g + 2 * j], q[g + 2 * j + 1]);
                }
            for (int g = 0; g < 16; g += 4) {
                __m256i col[4] = {_mm256_unpacklo_epi64(s[g], s[g + 1]),
                                  _mm256_unpackhi_epi64(s[g], s[g + 1]),
                                  _mm256_unpacklo_epi64(s[g + 2], s[g + 3]),
                                  _mm256_unpackhi_epi64(s[g + 2], s[g + 3])};
                for (int i = 0; i < 4; i++) {
                    // The low half holds columns x0 + g + i and the high half holds x0 + 16 + g +
                    // i; each is stored as its own 16-byte output row.
                    for (int half = 0; half < 2; half++) {
                        long x = x0 + 16 * half + g + i;
                        unsigned char *out =
                            clockwise ? dst + x * h + (h - 16 - y0) : dst + (w - 1 - x) * h + y0;
                        __m128i v = half ? _mm256_extracti128_si256(col[i], 1)
                                         : _mm256_castsi256_si128(col[i]);
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
                    }
                }
            }
        }
    }
}

#endif

void rotate_plane(unsigned char *dst, const unsigned char *src, int w, int h, bool clockwise,
                  bool fast) {
    long w8 = 0, h8 = 0;
#ifdef __SSE2__
    if (fast) {
        // h8 is h rounded down to 16. The AVX2 pass covers columns [0, w32) and the SSE2 pass
        // covers [w32, w8) over rows [0, h8).
        h8 = h & ~15L;
        long w32 = 0;
#ifdef __x86_64__
        if (have_avx2()) {
            w32 = w & ~31L;
            rotate_blocks_avx2(dst, src, w, h, clockwise, w32, h8);
        }
#endif
        // Columns the wide blocks left, 16 at a time.
        w8 = w & ~15L;
        // With w = 120 and AVX2 present: w32 = 96 and w8 = 112, so SSE2 covers columns 96..111 and
        // the plain loop covers 112..119.
        rotate_blocks_sse2(dst, src + w32, w, h, clockwise, w8 - w32, h8, w32);
    }
#else
    (void)fast;
#endif
    // What the blocks left: the right-hand columns, then the bottom rows.
    rotate_region_c(dst, src, w, h, clockwise, w8, w, 0, h);
    // Rows from h8 down in columns [0, w8); with the call above, each pixel is written once.
    // Without fast, w8 = h8 = 0 and the call above does the whole plane.
    rotate_region_c(dst, src, w, h, clockwise, 0, w8, h8, h);
}

int rotate_frame(rotdata &rd, const frame &image, bool fast) {
    unsigned char *map = image.data;
    int w = rd.cap_width;
    int h = rd.cap_height;
    bool yuv = image.palette == VIDEO_PALETTE_YUV420P;
    long ysize = static_cast<long>(w) * h;
    // Each chroma plane is (w/2) x (h/2) and follows the luma plane; odd sizes round down.
    long csize = static_cast<long>(w / 2) * (h / 2);

    switch (rd.degrees) {
    case 180:
        reverse_inplace(map, ysize, fast);
        if (yuv) {
            reverse_inplace(map + ysize, csize, fast);
            reverse_inplace(map + ysize + csize, csize, fast);
        }
        return 0;
    case 90:
    case 270: {
        // temp_buf is null when rotate_init did not set up a quarter turn; the picture is then
        // left alone.
        if (!rd.temp_buf) return -1;
        bool cw = rd.degrees == 90;
        rotate_plane(rd.temp_buf, map, w, h, cw, fast);
        long total = ysize;
        if (yuv) {
            rotate_plane(rd.temp_buf + ysize, map + ysize, w / 2, h / 2, cw, fast);
            rotate_plane(rd.temp_buf + ysize + csize, map + ysize + csize, w / 2, h / 2, cw, fast);
            total += 2 * csize;
        }
        // The turned planes hold the same number of bytes as the originals, so the copy overwrites
        // the frame exactly.
        memcpy(map, rd.temp_buf, total);
        return 0;
    }
    default:
        return -1;
    }
}

// The layout a frame of `captured`'s size and palette has once rotated.
frame rotate_layout(const rotdata &rd, const frame &captured) {
    // The copy keeps the palette; data is cleared so the layout points at no pixels.
    frame turned = captured;
    turned.data = nullptr;
    if (rd.degrees == 90 || rd.degrees == 270) {
        turned.width = captured.height;
        turned.height = captured.width;
    }
    return turned;
}

} // namespace

frame rotate_init(rotdata &rd, const config &conf, const frame &captured) {
    rd.temp_buf = nullptr;

    int deg = conf.rotate_deg;
    // C++ % keeps the sign, so a negative multiple of 90 passes this test and stays negative, for
    // example -90 stays -90.
    if (deg % 90 > 0) {
        tavrik_log(LOG_ERR, 0, "Config option \"rotate\" not a multiple of 90: %d", deg);
        rd.degrees = 0;
    } else {
        // 450 becomes 90 and 360 becomes 0.
        rd.degrees = deg % 360;
    }

    rd.cap_width = captured.width;
    rd.cap_height = captured.height;

    if (rd.degrees == 0) return rotate_layout(rd, captured);

    // Other palettes turn rotation off entirely, so no buffer is allocated and the layout is
    // unchanged.
    if (captured.palette != VIDEO_PALETTE_GREY && captured.palette != VIDEO_PALETTE_YUV420P) {
        rd.degrees = 0;
        tavrik_log(LOG_ERR, 0, "Unsupported palette (%d), rotation is disabled", captured.palette);
        return rotate_layout(rd, captured);
    }

    frame turned = rotate_layout(rd, captured);
    if (rd.degrees == 90 || rd.degrees == 270)
        rd.temp_buf = static_cast<unsigned char *>(mymalloc(turned.size()));
    return turned;
}

int rotate_map(rotdata &rd, const frame &image) {
    // The fast path: vector blocks where the build and the CPU allow them.
    return rotate_frame(rd, image, true);
}

int rotate_map_scalar(rotdata &rd, const frame &image) {
    // The same result through the plain loops only.
    return rotate_frame(rd, image, false);
}

void rotate_deinit(rotdata &rd) {
    // Resetting to null lets a repeated deinit pass without a second free.
    free(rd.temp_buf);
    rd.temp_buf = nullptr;
}
