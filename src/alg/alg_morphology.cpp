// Despeckle (erosion and dilation passes), labelling of blobs and the
// location of the dovidi.

#include <immintrin.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "alg/alg.hpp"
#include "alg/alg_kernels.hpp"
#include "base/log.hpp"

namespace {

// The three rolling row copies of a pass: the row above, the row itself and
// the row below, all as they were before the pass.
struct row_window {
    unsigned char *above;
    unsigned char *row;
    unsigned char *below;

    row_window(void *buffer, int width)
        : above(static_cast<unsigned char *>(buffer)), row(above + width), below(row + width) {}

    // Moves the window one row down; next is the new row below, or NULL to
    // fill it with edge.
    void advance(const unsigned char *next, int width, unsigned char edge) {
        unsigned char *spare = above;
        above = row;
        row = below;
        below = spare;
        if (next)
            memcpy(below, next, static_cast<size_t>(width));
        else
            memset(below, edge, static_cast<size_t>(width));
    }
};

inline unsigned char min3(unsigned char a, unsigned char b, unsigned char c) {
    unsigned char m = a < b ? a : b;
    return m < c ? m : c;
}

inline unsigned char max3(unsigned char a, unsigned char b, unsigned char c) {
    unsigned char m = a > b ? a : b;
    return m > c ? m : c;
}

enum morph_op { OP_ERODE9, OP_ERODE5, OP_DILATE9, OP_DILATE5 };

// The value a pass gives the interior pixel x, from the rows as they were.
template <morph_op OP>
inline unsigned char morph_pixel(const unsigned char *a, const unsigned char *r,
                                 const unsigned char *b, int x) {
    if constexpr (OP == OP_ERODE9) {
        const unsigned char m = min3(min3(a[x - 1], a[x], a[x + 1]), min3(r[x - 1], r[x], r[x + 1]),
                                     min3(b[x - 1], b[x], b[x + 1]));
        return m ? r[x] : 0;
    } else if constexpr (OP == OP_ERODE5) {
        const unsigned char m = min3(min3(r[x - 1], r[x], r[x + 1]), a[x], b[x]);
        return m ? r[x] : 0;
    } else if constexpr (OP == OP_DILATE9) {
        return max3(max3(a[x - 1], a[x], a[x + 1]), max3(r[x - 1], r[x], r[x + 1]),
                    max3(b[x - 1], b[x], b[x + 1]));
    } else {
        return max3(max3(r[x - 1], r[x], r[x + 1]), a[x], b[x]);
    }
}

inline __m128i load16(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Sixteen interior pixels at once; the same rule as morph_pixel.
template <morph_op OP>
inline __m128i morph_vector(const unsigned char *a, const unsigned char *r, const unsigned char *b,
                            int x) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rc = load16(r + x);
    if constexpr (OP == OP_ERODE9 || OP == OP_ERODE5) {
        __m128i m = _mm_min_epu8(_mm_min_epu8(load16(r + x - 1), rc), load16(r + x + 1));
        m = _mm_min_epu8(m, _mm_min_epu8(load16(a + x), load16(b + x)));
        if constexpr (OP == OP_ERODE9) {
            m = _mm_min_epu8(m, _mm_min_epu8(load16(a + x - 1), load16(a + x + 1)));
            m = _mm_min_epu8(m, _mm_min_epu8(load16(b + x - 1), load16(b + x + 1)));
        }
        return _mm_andnot_si128(_mm_cmpeq_epi8(m, zero), rc);
    } else {
        __m128i m = _mm_max_epu8(_mm_max_epu8(load16(r + x - 1), rc), load16(r + x + 1));
        m = _mm_max_epu8(m, _mm_max_epu8(load16(a + x), load16(b + x)));
        if constexpr (OP == OP_DILATE9) {
            m = _mm_max_epu8(m, _mm_max_epu8(load16(a + x - 1), load16(a + x + 1)));
            m = _mm_max_epu8(m, _mm_max_epu8(load16(b + x - 1), load16(b + x + 1)));
        }
        return m;
    }
}

// Writes the interior pixels of one row and returns how many are non-zero
// afterwards.
template <morph_op OP>
int morph_row(unsigned char *dst, const unsigned char *a, const unsigned char *r,
              const unsigned char *b, int width) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc8 = zero; // per-byte counts of zero results
    __m128i acc64 = zero;
    int steps = 0;
    int x = 1;
    int vectors = 0;
    // x + 16 is the last column read; it must stay inside the row.
    for (; x + 16 < width; x += 16) {
        const __m128i v = morph_vector<OP>(a, r, b, x);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), v);
        acc8 = _mm_sub_epi8(acc8, _mm_cmpeq_epi8(v, zero));
        vectors++;
        if (++steps == 255) {
            acc64 = _mm_add_epi64(acc64, _mm_sad_epu8(acc8, zero));
            acc8 = zero;
            steps = 0;
        }
    }
    acc64 = _mm_add_epi64(acc64, _mm_sad_epu8(acc8, zero));
    const long long zeros =
        _mm_cvtsi128_si64(acc64) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc64, acc64));
    int count = static_cast<int>(16LL * vectors - zeros);
    for (; x < width - 1; x++) {
        const unsigned char v = morph_pixel<OP>(a, r, b, x);
        dst[x] = v;
        count += v != 0;
    }
    return count;
}

__attribute__((target("avx2"), always_inline)) inline __m256i load32(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Thirty-two interior pixels at once; the same rule as morph_pixel.
template <morph_op OP>
__attribute__((target("avx2"), always_inline)) inline __m256i
morph_vector_avx2(const unsigned char *a, const unsigned char *r, const unsigned char *b, int x) {
    const __m256i rc = load32(r + x);
    if constexpr (OP == OP_ERODE9 || OP == OP_ERODE5) {
        __m256i m = _mm256_min_epu8(_mm256_min_epu8(load32(r + x - 1), rc), load32(r + x + 1));
        m = _mm256_min_epu8(m, _mm256_min_epu8(load32(a + x), load32(b + x)));
        if constexpr (OP == OP_ERODE9) {
            m = _mm256_min_epu8(m, _mm256_min_epu8(load32(a + x - 1), load32(a + x + 1)));
            m = _mm256_min_epu8(m, _mm256_min_epu8(load32(b + x - 1), load32(b + x + 1)));
        }
        return _mm256_andnot_si256(_mm256_cmpeq_epi8(m, _mm256_setzero_si256()), rc);
    } else {
        __m256i m = _mm256_max_epu8(_mm256_max_epu8(load32(r + x - 1), rc), load32(r + x + 1));
        m = _mm256_max_epu8(m, _mm256_max_epu8(load32(a + x), load32(b + x)));
        if constexpr (OP == OP_DILATE9) {
            m = _mm256_max_epu8(m, _mm256_max_epu8(load32(a + x - 1), load32(a + x + 1)));
            m = _mm256_max_epu8(m, _mm256_max_epu8(load32(b + x - 1), load32(b + x + 1)));
        }
        return m;
    }
}

// morph_row, thirty-two pixels per step; the rest goes through morph_row.
template <morph_op OP>
__attribute__((target("avx2"))) int morph_row_avx2(unsigned char *dst, const unsigned char *a,
                                                   const unsigned char *r, const unsigned char *b,
                                                   int width) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc8 = zero; // per-byte counts of zero results
    __m256i acc64 = zero;
    int steps = 0;
    int x = 1;
    int vectors = 0;
    for (; x + 32 < width; x += 32) {
        const __m256i v = morph_vector_avx2<OP>(a, r, b, x);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), v);
        acc8 = _mm256_sub_epi8(acc8, _mm256_cmpeq_epi8(v, zero));
        vectors++;
        if (++steps == 255) {
            acc64 = _mm256_add_epi64(acc64, _mm256_sad_epu8(acc8, zero));
            acc8 = zero;
            steps = 0;
        }
    }
    acc64 = _mm256_add_epi64(acc64, _mm256_sad_epu8(acc8, zero));
    const __m128i s =
        _mm_add_epi64(_mm256_castsi256_si128(acc64), _mm256_extracti128_si256(acc64, 1));
    const long long zeros = _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
    int count = static_cast<int>(32LL * vectors - zeros);
    if (x < width - 1) {
        if (vectors) {
            // The last vector ends at the last interior pixel and overlaps
            // pixels already written; they come out the same (the inputs
            // are the row copies), and only the new ones are counted.
            const int last = width - 33;
            const __m256i v = morph_vector_avx2<OP>(a, r, b, last);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + last), v);
            const unsigned nonzero =
                ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
            count += __builtin_popcount(nonzero >> (x - last));
        } else {
            // Too narrow for a vector: a row of its own from x - 1.
            count += morph_row<OP>(dst + x - 1, a + x - 1, r + x - 1, b + x - 1, width - x + 1);
        }
    }
    return count;
}

// The row loop in use: AVX2 when the CPU has it, chosen once.
alg_kernel_kind morph_kind = alg_cpu_has_avx2() ? ALG_KERNEL_AVX2 : ALG_KERNEL_SSE2;

template <morph_op OP>
int morph_row_active(unsigned char *dst, const unsigned char *a, const unsigned char *r,
                     const unsigned char *b, int width) {
    switch (morph_kind) {
    case ALG_KERNEL_AVX2:
        return morph_row_avx2<OP>(dst, a, r, b, width);
    case ALG_KERNEL_SSE2:
        return morph_row<OP>(dst, a, r, b, width);
    default: {
        int count = 0;
        for (int x = 1; x < width - 1; x++) {
            dst[x] = morph_pixel<OP>(a, r, b, x);
            count += dst[x] != 0;
        }
        return count;
    }
    }
}

// One pass over the image: rows outside the picture and the first and last
// column of every row take the value edge.
template <morph_op OP>
int morph_pass(unsigned char *img, int width, int height, void *buffer, unsigned char edge) {
    if (width <= 0 || height <= 0) return 0;
    row_window w(buffer, width);
    memset(w.row, edge, static_cast<size_t>(width)); // becomes the row above row 0
    memcpy(w.below, img, static_cast<size_t>(width));
    int count = 0;
    for (int y = 0; y < height; y++) {
        unsigned char *line = img + static_cast<size_t>(y) * width;
        w.advance(y + 1 < height ? line + width : nullptr, width, edge);
        count += morph_row_active<OP>(line, w.above, w.row, w.below, width);
        line[0] = edge;
        line[width - 1] = edge;
    }
    return count;
}

} // namespace

void alg_morph_kernel_select(alg_kernel_kind kind) {
    morph_kind = kind == ALG_KERNEL_AVX2 && !alg_cpu_has_avx2() ? ALG_KERNEL_SSE2 : kind;
}

int erode9(unsigned char *img, int width, int height, void *buffer, unsigned char flag) {
    return morph_pass<OP_ERODE9>(img, width, height, buffer, flag);
}

int erode5(unsigned char *img, int width, int height, void *buffer, unsigned char flag) {
    return morph_pass<OP_ERODE5>(img, width, height, buffer, flag);
}

int dilate9(unsigned char *img, int width, int height, void *buffer) {
    return morph_pass<OP_DILATE9>(img, width, height, buffer, 0);
}

int dilate5(unsigned char *img, int width, int height, void *buffer) {
    return morph_pass<OP_DILATE5>(img, width, height, buffer, 0);
}

namespace {

// Byte searches along a row of the dovidi image, sixteen bytes at a time.

// First x in [x, end) with o[x] == 0, else end.
inline int next_zero(const unsigned char *o, int x, int end) {
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= end; x += 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(o + x), zero));
        if (m) return x + __builtin_ctz(static_cast<unsigned>(m));
    }
    for (; x < end && o[x]; x++) {
    }
    return x;
}

// First x in [x, end) with o[x] != 0, else end.
inline int next_nonzero(const unsigned char *o, int x, int end) {
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= end; x += 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(o + x), zero)) ^ 0xFFFF;
        if (m) return x + __builtin_ctz(static_cast<unsigned>(m));
    }
    for (; x < end && !o[x]; x++) {
    }
    return x;
}

// Last x <= x with o[x] == 0, else -1.
inline int prev_zero(const unsigned char *o, int x) {
    const __m128i zero = _mm_setzero_si128();
    for (; x >= 15; x -= 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(o + x - 15), zero));
        if (m) return x - 15 + 31 - __builtin_clz(static_cast<unsigned>(m));
    }
    for (; x >= 0 && o[x]; x--) {
    }
    return x;
}

// The labels before any fill: 1 for unchanged pixels that can seed, 0 for
// changed pixels and for the last row and column.
// Compiled twice, for AVX2 and for SSE2, through the two wrappers below.
inline __attribute__((always_inline)) void background_rows_body(const unsigned char *__restrict out,
                                                                int *__restrict labels, int width,
                                                                int height) {
    for (int y = 0; y < height - 1; y++) {
        const unsigned char *orow = out + static_cast<size_t>(y) * width;
        int *lrow = labels + static_cast<size_t>(y) * width;
        for (int x = 0; x < width - 1; x++)
            lrow[x] = orow[x] == 0;
        lrow[width - 1] = 0;
    }
    memset(labels + static_cast<size_t>(height - 1) * width, 0,
           static_cast<size_t>(width) * sizeof(int));
}

__attribute__((target("avx2"))) void background_rows_avx2(const unsigned char *__restrict out,
                                                          int *__restrict labels, int width,
                                                          int height) {
    background_rows_body(out, labels, width, height);
}
__attribute__((target("sse2"))) void background_rows_sse2(const unsigned char *__restrict out,
                                                          int *__restrict labels, int width,
                                                          int height) {
    background_rows_body(out, labels, width, height);
}

void label_background(const unsigned char *out, int *labels, int width, int height) {
    if (alg_cpu_has_avx2())
        background_rows_avx2(out, labels, width, height);
    else
        background_rows_sse2(out, labels, width, height);
}

// Bit i set when o[i] != 0, for i < span (at most 64).
inline uint64_t nonzero_bits(const unsigned char *o, int span) {
    if (span == 64) {
        const __m128i zero = _mm_setzero_si128();
        uint64_t zeros = 0;
        for (int k = 0; k < 4; k++)
            zeros |= static_cast<uint64_t>(static_cast<unsigned>(
                         _mm_movemask_epi8(_mm_cmpeq_epi8(load16(o + 16 * k), zero))))
                     << (16 * k);
        return ~zeros;
    }
    uint64_t bits = 0;
    for (int i = 0; i < span; i++)
        bits |= static_cast<uint64_t>(o[i] != 0) << i;
    return bits;
}

inline void fill_labels(int *l, int from, int to, int value) {
    for (int x = from; x < to; x++)
        l[x] = value;
}

// Where a fill can note the runs it filled: (offset in the label map,
// length) pairs. full is set when one did not fit.
struct run_log {
    int *runs;
    int capacity; // pairs
    int used;
    bool full;
    void note(int offset, int length) {
        if (used == capacity) {
            full = true;
            return;
        }
        runs[2 * used] = offset;
        runs[2 * used + 1] = length;
        used++;
    }
};

// iflood for the labelling pass, where every run of changed pixels in a row
// (a stretch of non-zero out bytes) carries one label throughout: all runs
// start unlabelled, and every fill relabels whole runs, because it extends
// each run it enters to both ends. So whether a pixel matches is decided
// by its run: the scans below find run ends in the out bytes alone and test
// one label per run. The segments pushed, popped and dropped, and so the
// pixels filled, are exactly those of the pixel-by-pixel fill.
int flood_runs(int x, int y, int width, int height, const unsigned char *out, int *labels,
               int newvalue, int oldvalue, run_log *log) {
    Segment stack[ALG_FLOOD_STACK];
    Segment *sp = stack;
    int count = 0;

    if (x < 0 || x >= width || y < 0 || y >= height) return 0;

    auto push = [&](int py, int pxl, int pxr, int pdy) {
        if (py + pdy < 0 || py + pdy >= height || sp == stack + ALG_FLOOD_STACK) return;
        sp->y = static_cast<short>(py);
        sp->xl = static_cast<short>(pxl);
        sp->xr = static_cast<short>(pxr);
        sp->dy = static_cast<short>(pdy);
        sp++;
    };
    push(y, x, x, 1);
    push(y + 1, x, x, -1);

    while (sp > stack) {
        sp--;
        const int dy = sp->dy;
        const int row = sp->y + dy;
        const int x1 = sp->xl;
        const int x2 = sp->xr;
        const unsigned char *orow = out + static_cast<size_t>(row) * width;
        int *lrow = labels + static_cast<size_t>(row) * width;

        int px = x1;
        if (orow[x1] && lrow[x1] == oldvalue) {
            const int left = prev_zero(orow, x1) + 1;
            if (left < x1) push(row, left, x1 - 1, -dy); // leak to the left
            px = next_zero(orow, x1 + 1, width);
            fill_labels(lrow, left, px, newvalue);
            count += px - left;
            if (log) log->note(static_cast<int>(row) * width + left, px - left);
            push(row, left, px - 1, dy);
            if (px > x2 + 1) push(row, x2 + 1, px - 1, -dy); // leak to the right
        }
        for (;;) {
            // Skip what does not match up to x2: gaps, and runs of other labels.
            for (px++; px <= x2;) {
                if (!orow[px])
                    px = next_nonzero(orow, px, x2 + 1);
                else if (lrow[px] != oldvalue)
                    px = next_zero(orow, px, width);
                else
                    break;
            }
            if (px > x2) break;
            const int left = px; // the start of a run
            px = next_zero(orow, px, width);
            fill_labels(lrow, left, px, newvalue);
            count += px - left;
            if (log) log->note(static_cast<int>(row) * width + left, px - left);
            push(row, left, px - 1, dy);
            if (px > x2 + 1) push(row, x2 + 1, px - 1, -dy);
        }
    }
    return count;
}

} // namespace

int iflood(int x, int y, int width, int height, unsigned char *out, int *labels, int newvalue,
           int oldvalue) {
    // Heckbert's scanline fill with a fixed stack: a blob too complex for it
    // is filled only in part rather than allocating.
    Segment stack[ALG_FLOOD_STACK];
    Segment *sp = stack;
    int count = 0;

    if (x < 0 || x >= width || y < 0 || y >= height) return 0;

    auto push = [&](int py, int pxl, int pxr, int pdy) {
        if (py + pdy < 0 || py + pdy >= height || sp == stack + ALG_FLOOD_STACK) return;
        sp->y = static_cast<short>(py);
        sp->xl = static_cast<short>(pxl);
        sp->xr = static_cast<short>(pxr);
        sp->dy = static_cast<short>(pdy);
        sp++;
    };
    push(y, x, x, 1);
    push(y + 1, x, x, -1);

    while (sp > stack) {
        sp--;
        const int dy = sp->dy;
        const int row = sp->y + dy;
        const int x1 = sp->xl;
        const int x2 = sp->xr;
        const unsigned char *orow = out + static_cast<size_t>(row) * width;
        int *lrow = labels + static_cast<size_t>(row) * width;
        auto matches = [&](int px) { return orow[px] && lrow[px] == oldvalue; };

        int px = x1;
        for (; px >= 0 && matches(px); px--) {
            lrow[px] = newvalue;
            count++;
        }
        int left;
        if (px >= x1) goto skip;
        left = px + 1;
        if (left < x1) push(row, left, x1 - 1, -dy); // leak to the left
        px = x1 + 1;
        do {
            for (; px < width && matches(px); px++) {
                lrow[px] = newvalue;
                count++;
            }
            push(row, left, px - 1, dy);
            if (px > x2 + 1) push(row, x2 + 1, px - 1, -dy); // leak to the right
        skip:
            for (px++; px <= x2 && !matches(px); px++) {
            }
            left = px;
        } while (px <= x2);
    }
    return count;
}

int alg_labeling(alg_state &s) {
    const int width = s.width;
    const int height = s.height;
    unsigned char *out = s.out;
    int *labels = s.labels;
    int total_labels = 0;

    s.labelsize_max = 0;
    s.labelgroup_max = 0;
    s.labels_above = 0;
    // No label map: the camera has not made one for these options yet.
    if (width <= 0 || height <= 0 || !labels) return 0;
    // Fill segments hold 16-bit coordinates.
    if (width > SHRT_MAX || height > SHRT_MAX) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            tavrik_log(LOG_ERR, 0, "Frame of %dx%d is too large for labelling; labelling skipped",
                       width, height);
        return 0;
    }
    // Background seeds are labelled 1 and nothing else is labelled before
    // its fill; fills touch only changed pixels. So the background labels can
    // be set in one sweep ahead of the fills without changing any result.
    // The last row and column never seed.
    label_background(out, labels, width, height);

    // Seeds: the scan visits every pixel of a run after its first one, but
    // the first one already decides (a run is labelled as a whole), so only
    // run starts are tested.
    // The run log lives in the scratch buffer (three bytes per pixel), which
    // no pass uses while labelling runs.
    run_log log{nullptr, 0, 0, false};
    if (s.common_buffer) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(s.common_buffer);
        const size_t skew = (alignof(int) - at % alignof(int)) % alignof(int);
        const size_t room = s.common_size;
        if (room > skew) {
            log.runs = reinterpret_cast<int *>(s.common_buffer + skew);
            const size_t pairs = (room - skew) / (2 * sizeof(int));
            log.capacity = pairs > INT_MAX ? INT_MAX : static_cast<int>(pairs);
        }
    }

    int current_label = 2;
    for (int y = 0; y < height - 1; y++) {
        const size_t base = static_cast<size_t>(y) * width;
        const unsigned char *orow = out + base;
        const int *lrow = labels + base;
        // Run starts of the seed columns 0 .. width - 2, 64 columns at a
        // time as bits; fills change labels only, so the bits stay valid.
        bool before = false; // the column left of the chunk is changed
        for (int c = 0; c < width - 1; c += 64) {
            const int span = width - 1 - c < 64 ? width - 1 - c : 64;
            const uint64_t nz = nonzero_bits(orow + c, span);
            uint64_t starts = nz & ~((nz << 1) | static_cast<uint64_t>(before));
            before = (nz >> (span - 1)) & 1;
            for (; starts; starts &= starts - 1) {
                const int x = c + __builtin_ctzll(starts);
                if (lrow[x] > 0) continue;
                log.used = 0;
                log.full = false;
                const int labelsize =
                    flood_runs(x, y, width, height, out, labels, current_label, 0, &log);
                if (labelsize <= 0) continue;
                if (labelsize > s.threshold) {
                    // Filling the blob again from the same seed, now matching
                    // current_label, takes the very same path: at every step the
                    // runs that match are those the first fill took at that
                    // step. So it reaches exactly the runs noted; they are
                    // relabelled directly when they all fitted in the log.
                    if (log.full) {
                        s.labelgroup_max +=
                            flood_runs(x, y, width, height, out, labels, current_label + 0x8000,
                                       current_label, nullptr);
                    } else {
                        for (int k = 0; k < log.used; k++)
                            fill_labels(labels + log.runs[2 * k], 0, log.runs[2 * k + 1],
                                        current_label + 0x8000);
                        s.labelgroup_max += labelsize;
                    }
                    s.labels_above++;
                }
                if (labelsize > s.labelsize_max) {
                    s.labelsize_max = labelsize;
                    s.largest_label = current_label;
                }
                total_labels++;
                current_label++;
            }
        }
    }
    return total_labels;
}

size_t alg_scratch_min(int width, int height) {
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t h = height > 0 ? static_cast<size_t>(height) : 0;
    const size_t rows = 3 * w;
    const size_t counts = (w + h) * sizeof(int) + alignof(int);
    return rows > counts ? rows : counts;
}

int alg_despeckle(alg_state &s, const alg_params &p, int olddiffs, int *total_labels) {
    const char *despeckle = p.despeckle;
    const int width = s.width;
    const int height = s.height;
    int diffs = 0;
    enum { NONE, PASS, LABELS } last = NONE;

    const size_t len = despeckle ? strlen(despeckle) : 0;
    for (size_t i = 0; i < len; i++) {
        switch (despeckle[i]) {
        case 'E':
            diffs = erode9(s.out, width, height, s.common_buffer, 0);
            last = PASS;
            if (!diffs) i = len; // nothing left to clean
            break;
        case 'e':
            diffs = erode5(s.out, width, height, s.common_buffer, 0);
            last = PASS;
            if (!diffs) i = len;
            break;
        case 'D':
            diffs = dilate9(s.out, width, height, s.common_buffer);
            last = PASS;
            break;
        case 'd':
            diffs = dilate5(s.out, width, height, s.common_buffer);
            last = PASS;
            break;
        case 'l': {
            const int blobs = alg_labeling(s);
            if (total_labels) *total_labels = blobs;
            last = LABELS;
            i = len;
            break;
        }
        default:
            break;
        }
    }

    if (last == NONE) {
        s.labelsize_max = 0;
        return olddiffs;
    }
    if (last == LABELS) return s.labelgroup_max;
    s.labelsize_max = 0;
    return diffs;
}

namespace {

// Per column and per row, the number of counted pixels: labels with bit
// 0x8000, or non-zero out bytes. colcnt must start at 0.
// Compiled twice, for AVX2 and for SSE2, through the two wrappers below.
inline __attribute__((always_inline)) void count_rows_cols_body(const unsigned char *__restrict out,
                                                                const int *__restrict labels,
                                                                bool by_label, int width,
                                                                int height, int *__restrict colcnt,
                                                                int *__restrict rowcnt) {
    for (int y = 0; y < height; y++) {
        const size_t base = static_cast<size_t>(y) * width;
        int rc = 0;
        if (by_label) {
            const int *lrow = labels + base;
            for (int x = 0; x < width; x++) {
                const int c = (lrow[x] >> 15) & 1;
                colcnt[x] += c;
                rc += c;
            }
        } else {
            const unsigned char *orow = out + base;
            for (int x = 0; x < width; x++) {
                const int c = orow[x] != 0;
                colcnt[x] += c;
                rc += c;
            }
        }
        rowcnt[y] = rc;
    }
}

__attribute__((target("avx2"))) void count_rows_cols_avx2(const unsigned char *__restrict out,
                                                          const int *__restrict labels,
                                                          bool by_label, int width, int height,
                                                          int *__restrict colcnt,
                                                          int *__restrict rowcnt) {
    count_rows_cols_body(out, labels, by_label, width, height, colcnt, rowcnt);
}
__attribute__((target("sse2"))) void count_rows_cols_sse2(const unsigned char *__restrict out,
                                                          const int *__restrict labels,
                                                          bool by_label, int width, int height,
                                                          int *__restrict colcnt,
                                                          int *__restrict rowcnt) {
    count_rows_cols_body(out, labels, by_label, width, height, colcnt, rowcnt);
}

} // namespace

void alg_locate_center_size(const alg_state &s, coord *cent) {
    const int width = s.width;
    const int height = s.height;
    const unsigned char *out = s.out;
    const int *labels = s.labels;
    const bool by_label = s.labelsize_max != 0;

    cent->x = 0;
    cent->y = 0;
    cent->maxx = 0;
    cent->maxy = 0;
    cent->minx = width;
    cent->miny = height;

    long long count = 0;
    long long xdist = 0;
    long long ydist = 0;
    if (width > 0 && height > 0) {
        // Column and row counts give the centroid and the mean distances in
        // one sweep over the image. They live in the scratch buffer, which
        // holds 3 bytes per pixel; only the tiniest frames lack the room.
        const size_t need = (static_cast<size_t>(width) + height) * sizeof(int);
        const uintptr_t base = reinterpret_cast<uintptr_t>(s.common_buffer);
        const size_t skew = (alignof(int) - base % alignof(int)) % alignof(int);
        const size_t have = s.common_size;
        if (s.common_buffer && need + skew <= have) {
            int *colcnt = reinterpret_cast<int *>(s.common_buffer + skew);
            int *rowcnt = colcnt + width;
            memset(colcnt, 0, need);
            if (alg_cpu_has_avx2())
                count_rows_cols_avx2(out, labels, by_label, width, height, colcnt, rowcnt);
            else
                count_rows_cols_sse2(out, labels, by_label, width, height, colcnt, rowcnt);
            long long sx = 0;
            long long sy = 0;
            for (int x = 0; x < width; x++) {
                sx += static_cast<long long>(x) * colcnt[x];
                count += colcnt[x];
            }
            for (int y = 0; y < height; y++)
                sy += static_cast<long long>(y) * rowcnt[y];
            if (count > 0) {
                cent->x = static_cast<int>(sx / count);
                cent->y = static_cast<int>(sy / count);
                for (int x = 0; x < width; x++)
                    xdist += static_cast<long long>(colcnt[x]) *
                             (x > cent->x ? x - cent->x : cent->x - x);
                for (int y = 0; y < height; y++)
                    ydist += static_cast<long long>(rowcnt[y]) *
                             (y > cent->y ? y - cent->y : cent->y - y);
            }
        } else {
            long long sx = 0;
            long long sy = 0;
            auto counted = [&](size_t pos) {
                return by_label ? (labels[pos] & 0x8000) != 0 : out[pos] != 0;
            };
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    if (counted(static_cast<size_t>(y) * width + x)) {
                        sx += x;
                        sy += y;
                        count++;
                    }
            if (count > 0) {
                cent->x = static_cast<int>(sx / count);
                cent->y = static_cast<int>(sy / count);
                for (int y = 0; y < height; y++)
                    for (int x = 0; x < width; x++)
                        if (counted(static_cast<size_t>(y) * width + x)) {
                            xdist += x > cent->x ? x - cent->x : cent->x - x;
                            ydist += y > cent->y ? y - cent->y : cent->y - y;
                        }
            }
        }
    }

    if (count > 0) {
        const int mx = static_cast<int>(xdist / count);
        const int my = static_cast<int>(ydist / count);
        cent->maxx = cent->x + 2 * mx;
        cent->minx = cent->x - 2 * mx;
        cent->maxy = cent->y + 2 * my;
        cent->miny = cent->y - 3 * my; // the box reaches further upwards
    }

    auto clamp = [](int v, int size) { return v >= size ? size - 1 : (v < 0 ? 0 : v); };
    cent->maxx = clamp(cent->maxx, width);
    cent->minx = clamp(cent->minx, width);
    cent->maxy = clamp(cent->maxy, height);
    cent->miny = clamp(cent->miny, height);

    cent->width = cent->maxx - cent->minx;
    cent->height = cent->maxy - cent->miny;
    cent->y = (cent->maxy + cent->miny) / 2;
}
