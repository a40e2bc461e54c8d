#include "capture/video_conv.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "base/log.hpp"
#include "capture/jpeg_raw.hpp"

namespace {

conv_isa detect_isa() {
#ifdef __x86_64__
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vnni"))
        return conv_isa::avx512;
    if (__builtin_cpu_supports("avx2")) return conv_isa::avx2;
    if (__builtin_cpu_supports("ssse3")) return conv_isa::ssse3;
#endif
    return conv_isa::scalar;
}

std::atomic<conv_isa> isa_limit{conv_isa::avx512};

// True when the conversions may use instruction set k.
bool use_isa(conv_isa k) {
    static const conv_isa available = detect_isa();
    return k <= available && k <= isa_limit.load(std::memory_order_relaxed);
}

} // namespace

conv_isa conv_isa_available() {
    return detect_isa();
}

void conv_isa_limit(conv_isa limit) {
    isa_limit.store(limit, std::memory_order_relaxed);
}

namespace {

// Limited range to full range: with a = sample - offset (16 for luma, 128
// for chroma), a + ((a * k + 16384) >> 15), plus 128 again for chroma. With
// these k it is the rounded a * 255 / 219 and a * 255 / 224 for every byte,
// and it is what pmulhrsw computes, so the vector paths give the same bytes.
constexpr int EXPAND_LUMA_K = 5387;
constexpr int EXPAND_CHROMA_K = 4533;

template <bool CHROMA> inline unsigned char expand_one(int v) {
    const int a = v - (CHROMA ? 128 : 16);
    int r =
        a + ((a * (CHROMA ? EXPAND_CHROMA_K : EXPAND_LUMA_K) + 16384) >> 15) + (CHROMA ? 128 : 0);
    return static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
}

template <bool CHROMA>
void expand_c(unsigned char *dst, const unsigned char *src, size_t i, size_t n) {
    for (; i < n; i++)
        dst[i] = expand_one<CHROMA>(src[i]);
}

#ifdef __x86_64__
// One register of 16-bit samples, by the rule above.
__attribute__((target("ssse3"))) inline __m128i expand_words(__m128i w, __m128i off, __m128i k,
                                                             __m128i back) {
    __m128i a = _mm_sub_epi16(w, off);
    return _mm_add_epi16(_mm_add_epi16(a, _mm_mulhrs_epi16(a, k)), back);
}

template <bool CHROMA>
__attribute__((target("ssse3"))) size_t expand_ssse3(unsigned char *dst, const unsigned char *src,
                                                     size_t n) {
    const __m128i off = _mm_set1_epi16(CHROMA ? 128 : 16);
    const __m128i k = _mm_set1_epi16(CHROMA ? EXPAND_CHROMA_K : EXPAND_LUMA_K);
    const __m128i back = _mm_set1_epi16(CHROMA ? 128 : 0);
    const __m128i z = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i lo = expand_words(_mm_unpacklo_epi8(x, z), off, k, back);
        __m128i hi = expand_words(_mm_unpackhi_epi8(x, z), off, k, back);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(lo, hi));
    }
    return i;
}

__attribute__((target("avx2"))) inline __m256i expand_words(__m256i w, __m256i off, __m256i k,
                                                            __m256i back) {
    __m256i a = _mm256_sub_epi16(w, off);
    return _mm256_add_epi16(_mm256_add_epi16(a, _mm256_mulhrs_epi16(a, k)), back);
}

// The unpacks and the pack work within 128-bit halves, so bytes keep their order.
template <bool CHROMA>
__attribute__((target("avx2"))) size_t expand_avx2(unsigned char *dst, const unsigned char *src,
                                                   size_t n) {
    const __m256i off = _mm256_set1_epi16(CHROMA ? 128 : 16);
    const __m256i k = _mm256_set1_epi16(CHROMA ? EXPAND_CHROMA_K : EXPAND_LUMA_K);
    const __m256i back = _mm256_set1_epi16(CHROMA ? 128 : 0);
    const __m256i z = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        __m256i lo = expand_words(_mm256_unpacklo_epi8(x, z), off, k, back);
        __m256i hi = expand_words(_mm256_unpackhi_epi8(x, z), off, k, back);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), _mm256_packus_epi16(lo, hi));
    }
    return i;
}

#endif

template <bool CHROMA>
void expand(unsigned char *dst, const unsigned char *src, size_t n, bool fast) {
    size_t i = 0;
#ifdef __x86_64__
    // A pass this light is bound by memory long before AVX-512 would help.
    if (fast && use_isa(conv_isa::avx2)) i = expand_avx2<CHROMA>(dst, src, n);
    if (fast && use_isa(conv_isa::ssse3)) i += expand_ssse3<CHROMA>(dst + i, src + i, n - i);
#else
    (void)fast;
#endif
    expand_c<CHROMA>(dst, src, i, n);
}

} // namespace

void conv_expand_luma(unsigned char *dst, const unsigned char *src, size_t n) {
    expand<false>(dst, src, n, true);
}

void conv_expand_chroma(unsigned char *dst, const unsigned char *src, size_t n) {
    expand<true>(dst, src, n, true);
}

void conv_expand_luma_scalar(unsigned char *dst, const unsigned char *src, size_t n) {
    expand<false>(dst, src, n, false);
}

void conv_expand_chroma_scalar(unsigned char *dst, const unsigned char *src, size_t n) {
    expand<true>(dst, src, n, false);
}

void conv_expand_yuv420p(unsigned char *map, int width, int height) {
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    conv_expand_luma(map, map, pixels);
    conv_expand_chroma(map + pixels, map + pixels, pixels / 2);
}

void conv_yuv420ptoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                           yuv_levels levels) {
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (levels == yuv_levels::full) {
        memcpy(map, cap_map, pixels * 3 / 2);
        return;
    }
    conv_expand_luma(map, cap_map, pixels);
    conv_expand_chroma(map + pixels, cap_map + pixels, pixels / 2);
}

namespace {

// One pair of packed 4:2:2 rows into two Y rows and one row each of U and V,
// starting at pixel pair j0. YOFF is the offset of the first Y byte in a
// pixel pair (0 for YUYV, 1 for UYVY); the chroma bytes are the other two.
template <int YOFF>
void packed_rows_c(const unsigned char *a, const unsigned char *b, unsigned char *ya,
                   unsigned char *yb, unsigned char *u, unsigned char *v, long j0, long pairs) {
    const int uo = YOFF ? 0 : 1, vo = YOFF ? 2 : 3;
    for (long j = j0; j < pairs; j++) {
        ya[2 * j] = a[4 * j + YOFF];
        ya[2 * j + 1] = a[4 * j + YOFF + 2];
        yb[2 * j] = b[4 * j + YOFF];
        yb[2 * j + 1] = b[4 * j + YOFF + 2];
        u[j] = static_cast<unsigned char>((a[4 * j + uo] + b[4 * j + uo]) >> 1);
        v[j] = static_cast<unsigned char>((a[4 * j + vo] + b[4 * j + vo]) >> 1);
    }
}

#ifdef __SSE2__
// Eight pixel pairs (32 source bytes) of each row per step.
template <int YOFF>
long packed_rows_sse2(const unsigned char *a, const unsigned char *b, unsigned char *ya,
                      unsigned char *yb, unsigned char *u, unsigned char *v, long pairs) {
    const __m128i lo = _mm_set1_epi16(0x00FF);
    long j = 0;
    for (; j + 8 <= pairs; j += 8) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * j));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + 4 * j + 16));
        __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * j));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + 4 * j + 16));
        __m128i ay0, ay1, by0, by1, ac0, ac1, bc0, bc1;
        if (YOFF == 0) {
            ay0 = _mm_and_si128(a0, lo), ay1 = _mm_and_si128(a1, lo);
            by0 = _mm_and_si128(b0, lo), by1 = _mm_and_si128(b1, lo);
            ac0 = _mm_srli_epi16(a0, 8), ac1 = _mm_srli_epi16(a1, 8);
            bc0 = _mm_srli_epi16(b0, 8), bc1 = _mm_srli_epi16(b1, 8);
        } else {
            ay0 = _mm_srli_epi16(a0, 8), ay1 = _mm_srli_epi16(a1, 8);
            by0 = _mm_srli_epi16(b0, 8), by1 = _mm_srli_epi16(b1, 8);
            ac0 = _mm_and_si128(a0, lo), ac1 = _mm_and_si128(a1, lo);
            bc0 = _mm_and_si128(b0, lo), bc1 = _mm_and_si128(b1, lo);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ya + 2 * j), _mm_packus_epi16(ay0, ay1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yb + 2 * j), _mm_packus_epi16(by0, by1));
        // Chroma words U V U V ...: sum of the two rows, halved, truncating.
        __m128i c0 = _mm_srli_epi16(_mm_add_epi16(ac0, bc0), 1);
        __m128i c1 = _mm_srli_epi16(_mm_add_epi16(ac1, bc1), 1);
        __m128i uv = _mm_packus_epi16(c0, c1); // U0 V0 U1 V1 ... as bytes
        __m128i uu = _mm_and_si128(uv, lo);
        __m128i vv = _mm_srli_epi16(uv, 8);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(u + j), _mm_packus_epi16(uu, uu));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(v + j), _mm_packus_epi16(vv, vv));
    }
    return j;
}
#endif

#ifdef __x86_64__
__attribute__((target("avx2"))) inline __m256i load_row256(const unsigned char *q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}

// Sixteen pixel pairs (64 source bytes) of each row per step; the packs work
// within 128-bit halves, so each result is put back in order with vpermq.
template <int YOFF>
__attribute__((target("avx2"))) long
packed_rows_avx2(const unsigned char *a, const unsigned char *b, unsigned char *ya,
                 unsigned char *yb, unsigned char *u, unsigned char *v, long pairs) {
    const __m256i lo = _mm256_set1_epi16(0x00FF);
    long j = 0;
    for (; j + 16 <= pairs; j += 16) {
        __m256i a0 = load_row256(a + 4 * j), a1 = load_row256(a + 4 * j + 32);
        __m256i b0 = load_row256(b + 4 * j), b1 = load_row256(b + 4 * j + 32);
        __m256i ay0, ay1, by0, by1, ac0, ac1, bc0, bc1;
        if (YOFF == 0) {
            ay0 = _mm256_and_si256(a0, lo), ay1 = _mm256_and_si256(a1, lo);
            by0 = _mm256_and_si256(b0, lo), by1 = _mm256_and_si256(b1, lo);
            ac0 = _mm256_srli_epi16(a0, 8), ac1 = _mm256_srli_epi16(a1, 8);
            bc0 = _mm256_srli_epi16(b0, 8), bc1 = _mm256_srli_epi16(b1, 8);
        } else {
            ay0 = _mm256_srli_epi16(a0, 8), ay1 = _mm256_srli_epi16(a1, 8);
            by0 = _mm256_srli_epi16(b0, 8), by1 = _mm256_srli_epi16(b1, 8);
            ac0 = _mm256_and_si256(a0, lo), ac1 = _mm256_and_si256(a1, lo);
            bc0 = _mm256_and_si256(b0, lo), bc1 = _mm256_and_si256(b1, lo);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ya + 2 * j),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(ay0, ay1), 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(yb + 2 * j),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(by0, by1), 0xD8));
        // Chroma words U V U V ...: sum of the two rows, halved, truncating.
        __m256i c0 = _mm256_srli_epi16(_mm256_add_epi16(ac0, bc0), 1);
        __m256i c1 = _mm256_srli_epi16(_mm256_add_epi16(ac1, bc1), 1);
        __m256i uv = _mm256_packus_epi16(c0, c1); // U V pairs, halves in pack order
        __m256i uu = _mm256_and_si256(uv, lo);
        __m256i vv = _mm256_srli_epi16(uv, 8);
        // The two packs permute the same way: one vpermd puts U then V in order.
        __m256i out = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uu, vv),
                                                  _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + j), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + j), _mm256_extracti128_si256(out, 1));
    }
    return j;
}

#endif

template <int YOFF>
void packed_to_420(unsigned char *map, const unsigned char *cap_map, long width, long height,
                   bool fast, yuv_levels levels) {
    long pixels = width * height;
    unsigned char *u = map + pixels;
    unsigned char *v = u + pixels / 4;
    long pairs = width / 2;
    for (long r = 0; r + 1 < height; r += 2) {
        const unsigned char *a = cap_map + r * 2 * width;
        const unsigned char *b = a + 2 * width;
        unsigned char *ya = map + r * width;
        unsigned char *yb = ya + width;
        long j = 0;
#ifdef __SSE2__
        if (fast) {
#ifdef __x86_64__
            if (use_isa(conv_isa::avx2)) j = packed_rows_avx2<YOFF>(a, b, ya, yb, u, v, pairs);
#endif
            j += packed_rows_sse2<YOFF>(a + 4 * j, b + 4 * j, ya + 2 * j, yb + 2 * j, u + j, v + j,
                                        pairs - j);
        }
#else
        (void)fast;
#endif
        packed_rows_c<YOFF>(a, b, ya, yb, u, v, j, pairs);
        // Expanded while the rows just written are still in the cache.
        if (levels == yuv_levels::limited) {
            expand<false>(ya, ya, 2 * static_cast<size_t>(width), fast);
            expand<true>(u, u, static_cast<size_t>(pairs), fast);
            expand<true>(v, v, static_cast<size_t>(pairs), fast);
        }
        u += pairs;
        v += pairs;
    }
}

} // namespace

void conv_yuv422to420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                       yuv_levels levels) {
    packed_to_420<0>(map, cap_map, width, height, true, levels);
}

void conv_uyvyto420p(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                     unsigned int height, yuv_levels levels) {
    packed_to_420<1>(map, cap_map, width, height, true, levels);
}

void conv_yuv422to420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                              int height, yuv_levels levels) {
    packed_to_420<0>(map, cap_map, width, height, false, levels);
}

void conv_uyvyto420p_scalar(unsigned char *map, const unsigned char *cap_map, unsigned int width,
                            unsigned int height, yuv_levels levels) {
    packed_to_420<1>(map, cap_map, width, height, false, levels);
}

void conv_greytoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels) {
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (levels == yuv_levels::limited)
        conv_expand_luma(map, cap_map, pixels);
    else
        memcpy(map, cap_map, pixels);
    memset(map + pixels, 128, pixels / 2);
}

namespace {

// Pairs j0 .. n-1 of one row of U V pairs into a row of U and one of V.
void uv_split_c(const unsigned char *uv, unsigned char *u, unsigned char *v, long j0, long n) {
    for (long j = j0; j < n; j++) {
        u[j] = uv[2 * j];
        v[j] = uv[2 * j + 1];
    }
}

#ifdef __SSE2__
// Sixteen pairs per step; returns the first pair not done.
long uv_split_sse2(const unsigned char *uv, unsigned char *u, unsigned char *v, long n) {
    const __m128i lo = _mm_set1_epi16(0x00FF);
    long j = 0;
    for (; j + 16 <= n; j += 16) {
        __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(uv + 2 * j));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(uv + 2 * j + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + j),
                         _mm_packus_epi16(_mm_and_si128(a0, lo), _mm_and_si128(a1, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + j),
                         _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8)));
    }
    return j;
}
#endif

#ifdef __x86_64__
// Thirty-two pairs per step; the packs work within 128-bit halves, so each
// result is put back in order with vpermq.
__attribute__((target("avx2"))) long uv_split_avx2(const unsigned char *uv, unsigned char *u,
                                                   unsigned char *v, long n) {
    const __m256i lo = _mm256_set1_epi16(0x00FF);
    long j = 0;
    for (; j + 32 <= n; j += 32) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(uv + 2 * j));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(uv + 2 * j + 32));
        __m256i uu = _mm256_packus_epi16(_mm256_and_si256(a0, lo), _mm256_and_si256(a1, lo));
        __m256i vv = _mm256_packus_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(a1, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(u + j), _mm256_permute4x64_epi64(uu, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + j), _mm256_permute4x64_epi64(vv, 0xD8));
    }
    return j;
}
#endif

void nv12_to_420(unsigned char *map, const unsigned char *cap_map, int width, int height, bool fast,
                 yuv_levels levels) {
    const bool limited = levels == yuv_levels::limited;
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (limited)
        expand<false>(map, cap_map, pixels, fast);
    else
        memcpy(map, cap_map, pixels);
    const long pairs = width / 2;
    const unsigned char *uv = cap_map + pixels;
    unsigned char *u = map + pixels;
    unsigned char *v = u + pixels / 4;
    for (int r = 0; r < height / 2; r++, uv += 2 * pairs, u += pairs, v += pairs) {
        long j = 0;
#ifdef __SSE2__
        if (fast) {
#ifdef __x86_64__
            if (use_isa(conv_isa::avx2)) j = uv_split_avx2(uv, u, v, pairs);
#endif
            j += uv_split_sse2(uv + 2 * j, u + j, v + j, pairs - j);
        }
#else
        (void)fast;
#endif
        uv_split_c(uv, u, v, j, pairs);
        if (limited) {
            expand<true>(u, u, static_cast<size_t>(pairs), fast);
            expand<true>(v, v, static_cast<size_t>(pairs), fast);
        }
    }
}

} // namespace

void conv_nv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels) {
    nv12_to_420(map, cap_map, width, height, true, levels);
}

void conv_nv12toyuv420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                               int height, yuv_levels levels) {
    nv12_to_420(map, cap_map, width, height, false, levels);
}

void conv_yv12toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                        yuv_levels levels) {
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    size_t chroma = pixels / 4;
    if (levels == yuv_levels::limited) {
        conv_expand_luma(map, cap_map, pixels);
        conv_expand_chroma(map + pixels, cap_map + pixels + chroma, chroma);
        conv_expand_chroma(map + pixels + chroma, cap_map + pixels, chroma);
        return;
    }
    memcpy(map, cap_map, pixels);
    memcpy(map + pixels, cap_map + pixels + chroma, chroma);
    memcpy(map + pixels + chroma, cap_map + pixels, chroma);
}

namespace {

inline int luma(int b, int g, int r) {
    return (19235 * g + 9796 * r + 3736 * b) >> 15;
}
// The full-range Cb and Cr weights of BT.601 (0.5 for blue and red), as
// JPEG has them, scaled by 32768: each weight set sums to zero. Each
// pixel's share is rounded, so a flat colour keeps its exact chroma.
inline int cb(int b, int g, int r) {
    return ((16384 * b - 10855 * g - 5529 * r + 65536) >> 17) + 32;
}
inline int cr(int b, int g, int r) {
    return ((16384 * r - 13720 * g - 2664 * b + 65536) >> 17) + 32;
}

// Each pixel of a 2x2 block adds its share (0..64) to the block's chroma
// sample; the sums run from 0 to 256, which is clamped to 255.
template <int BI, int RI>
void rgb_rows_c(const unsigned char *a, const unsigned char *c, unsigned char *ya,
                unsigned char *yc, unsigned char *u, unsigned char *v, int x0, int width) {
    for (int x = x0; x + 1 < width; x += 2) {
        const unsigned char *p0 = a + 3 * x;
        const unsigned char *p1 = p0 + 3;
        const unsigned char *p2 = c + 3 * x;
        const unsigned char *p3 = p2 + 3;
        ya[x] = static_cast<unsigned char>(luma(p0[BI], p0[1], p0[RI]));
        ya[x + 1] = static_cast<unsigned char>(luma(p1[BI], p1[1], p1[RI]));
        yc[x] = static_cast<unsigned char>(luma(p2[BI], p2[1], p2[RI]));
        yc[x + 1] = static_cast<unsigned char>(luma(p3[BI], p3[1], p3[RI]));
        int su = cb(p0[BI], p0[1], p0[RI]) + cb(p1[BI], p1[1], p1[RI]) + cb(p2[BI], p2[1], p2[RI]) +
                 cb(p3[BI], p3[1], p3[RI]);
        int sv = cr(p0[BI], p0[1], p0[RI]) + cr(p1[BI], p1[1], p1[RI]) + cr(p2[BI], p2[1], p2[RI]) +
                 cr(p3[BI], p3[1], p3[RI]);
        u[x / 2] = static_cast<unsigned char>(su < 0 ? 0 : su > 255 ? 255 : su);
        v[x / 2] = static_cast<unsigned char>(sv < 0 ? 0 : sv > 255 ? 255 : sv);
    }
}

#ifdef __x86_64__
// Eight pixels of each row per step. The byte shuffles need SSSE3; the
// arithmetic is the scalar one, done four pixels at a time with pmaddwd on
// the same 16-bit coefficients and 32-bit sums.
struct rgb_px {
    __m128i gr_lo, gr_hi, b_lo, b_hi; // (G,R) and (B,0) word pairs, pixels 0-3 and 4-7
};

// Channel k of 8 packed 3-byte pixels (bytes 3i + k, from the first 16 bytes
// in x0 or the last 8 in x1) into 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i gather_chan(__m128i x0, __m128i x1, int k) {
    __m128i m0, m1;
    if (k == 0) {
        m0 = _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, 15, -1, -1, -1, -1, -1);
        m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 5, -1);
    } else if (k == 1) {
        m0 = _mm_setr_epi8(1, -1, 4, -1, 7, -1, 10, -1, 13, -1, -1, -1, -1, -1, -1, -1);
        m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1, 3, -1, 6, -1);
    } else {
        m0 = _mm_setr_epi8(2, -1, 5, -1, 8, -1, 11, -1, 14, -1, -1, -1, -1, -1, -1, -1);
        m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, -1, 4, -1, 7, -1);
    }
    return _mm_or_si128(_mm_shuffle_epi8(x0, m0), _mm_shuffle_epi8(x1, m1));
}

template <int BI, int RI>
__attribute__((target("ssse3"))) inline rgb_px load8(const unsigned char *p) {
    const int G = 1;
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 16));
    __m128i b = gather_chan(x0, x1, BI), g = gather_chan(x0, x1, G), r = gather_chan(x0, x1, RI);
    __m128i z = _mm_setzero_si128();
    return {_mm_unpacklo_epi16(g, r), _mm_unpackhi_epi16(g, r), _mm_unpacklo_epi16(b, z),
            _mm_unpackhi_epi16(b, z)};
}

// Dot product of the pixel pairs with coefficients (cg, cr) and (cb, 0).
__attribute__((target("ssse3"))) inline __m128i dot(__m128i gr, __m128i b0, __m128i kgr,
                                                    __m128i kb) {
    return _mm_add_epi32(_mm_madd_epi16(gr, kgr), _mm_madd_epi16(b0, kb));
}

template <int BI, int RI>
__attribute__((target("ssse3"))) int rgb_rows_ssse3(const unsigned char *a, const unsigned char *c,
                                                    unsigned char *ya, unsigned char *yc,
                                                    unsigned char *u, unsigned char *v, int width) {
    const __m128i ky_gr = _mm_set1_epi32((9796 << 16) | 19235), ky_b = _mm_set1_epi32(3736);
    const __m128i ku_gr = _mm_set1_epi32(static_cast<int>(
        (static_cast<unsigned>(-5529) << 16) | (static_cast<unsigned>(-10855) & 0xFFFF)));
    const __m128i ku_b = _mm_set1_epi32(16384);
    const __m128i kv_gr =
        _mm_set1_epi32(static_cast<int>((16384u << 16) | (static_cast<unsigned>(-13720) & 0xFFFF)));
    const __m128i kv_b = _mm_set1_epi32(-2664 & 0xFFFF);
    const __m128i k32 = _mm_set1_epi32(32);
    const __m128i khalf = _mm_set1_epi32(65536);

    int x = 0;
    // The loads read 24 bytes from pixel x on: stay inside the row.
    for (; x + 8 <= width; x += 8) {
        rgb_px pa = load8<BI, RI>(a + 3 * x);
        rgb_px pc = load8<BI, RI>(c + 3 * x);

        auto luma4 = [&](__m128i gr, __m128i b0) {
            return _mm_srai_epi32(dot(gr, b0, ky_gr, ky_b), 15);
        };
        __m128i ya16 = _mm_packs_epi32(luma4(pa.gr_lo, pa.b_lo), luma4(pa.gr_hi, pa.b_hi));
        __m128i yc16 = _mm_packs_epi32(luma4(pc.gr_lo, pc.b_lo), luma4(pc.gr_hi, pc.b_hi));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(ya + x), _mm_packus_epi16(ya16, ya16));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(yc + x), _mm_packus_epi16(yc16, yc16));

        // Per-pixel chroma shares, both rows added, then neighbouring pixels.
        auto chroma = [&](__m128i kgr, __m128i kb) {
            auto share = [&](__m128i gr, __m128i b0) {
                return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(dot(gr, b0, kgr, kb), khalf), 17),
                                     k32);
            };
            __m128i lo = _mm_add_epi32(share(pa.gr_lo, pa.b_lo), share(pc.gr_lo, pc.b_lo));
            __m128i hi = _mm_add_epi32(share(pa.gr_hi, pa.b_hi), share(pc.gr_hi, pc.b_hi));
            lo = _mm_add_epi32(lo, _mm_srli_epi64(lo, 32)); // lanes 0 and 2 hold pair sums
            hi = _mm_add_epi32(hi, _mm_srli_epi64(hi, 32));
            __m128i sums = _mm_castps_si128(_mm_shuffle_ps(
                _mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
            __m128i w16 = _mm_packs_epi32(sums, sums); // the packs clamp to 0..255
            return _mm_cvtsi128_si32(_mm_packus_epi16(w16, w16));
        };
        int uu = chroma(ku_gr, ku_b);
        int vv = chroma(kv_gr, kv_b);
        memcpy(u + x / 2, &uu, 4);
        memcpy(v + x / 2, &vv, 4);
    }
    return x;
}

// AVX2: thirty-two pixels of two rows per step, in 16-bit lanes. Every
// coefficient c is split as 256 * hi + lo with hi and lo signed bytes, so
// pmaddubsw can multiply the pixel bytes directly:
//   S = 256 * H + L, H = sum hi * p, L = sum lo * p,
//   S >> n = (H + (L >> 8)) >> (n - 8)
// (floor division nests), which is exactly the scalar 32-bit result.
struct split_coef {
    int hi, lo;
};
constexpr split_coef split(int c) {
    return {(c + 128) >> 8, c - 256 * ((c + 128) >> 8)};
}

// The blue-green pair products and the red product must not saturate in
// pmaddubsw, and H, L and H + (L >> 8) must stay within 16 bits.
constexpr bool fits_16(int b, int g, int r) {
    split_coef sb = split(b), sg = split(g), sr = split(r);
    auto pos = [](int k) { return k > 0 ? k : 0; };
    auto neg = [](int k) { return k < 0 ? -k : 0; };
    auto ok = [&](int kb, int kg, int kr) {
        return 255 * (pos(kb) + pos(kg)) <= 32767 && 255 * (neg(kb) + neg(kg)) <= 32767 &&
               255 * (pos(kb) + pos(kg) + pos(kr)) <= 32767 &&
               255 * (neg(kb) + neg(kg) + neg(kr)) <= 32767;
    };
    int hmax = 255 * (pos(sb.hi) + pos(sg.hi) + pos(sr.hi));
    int hmin = -255 * (neg(sb.hi) + neg(sg.hi) + neg(sr.hi));
    int lmax = 255 * (pos(sb.lo) + pos(sg.lo) + pos(sr.lo));
    int lmin = -255 * (neg(sb.lo) + neg(sg.lo) + neg(sr.lo));
    return sb.lo >= -128 && sb.lo <= 127 && sg.lo >= -128 && sg.lo <= 127 && sr.lo >= -128 &&
           sr.lo <= 127 && sb.hi >= -128 && sb.hi <= 127 && sg.hi >= -128 && sg.hi <= 127 &&
           sr.hi >= -128 && sr.hi <= 127 && ok(sb.hi, sg.hi, sr.hi) && ok(sb.lo, sg.lo, sr.lo) &&
           hmax + (lmax >> 8) <= 32767 && hmin + (lmin >> 8) >= -32768;
}
static_assert(fits_16(3736, 19235, 9796), "luma coefficients");
static_assert(fits_16(16384, -10855, -5529), "blue difference coefficients");
static_assert(fits_16(-2664, -13720, 16384), "red difference coefficients");

struct coef16 {
    __m256i bg_hi, r_hi, bg_lo, r_lo;
};

__attribute__((target("avx2"))) inline __m256i byte_pair(int first, int second) {
    return _mm256_set1_epi16(static_cast<short>(((second & 0xFF) << 8) | (first & 0xFF)));
}

__attribute__((target("avx2"))) inline coef16 make_coef16(int b, int g, int r) {
    return {byte_pair(split(b).hi, split(g).hi), byte_pair(split(r).hi, 0),
            byte_pair(split(b).lo, split(g).lo), byte_pair(split(r).lo, 0)};
}

// (B, G) and (R, 0) byte pairs of 16 pixels: pixels 0-7 in the low half,
// 8-15 in the high half.
struct px16 {
    __m256i bg, r0;
};

// Masks for one 128-bit half: pixels 0-4 come from the 16 bytes at the
// half's first pixel, pixels 5-7 from the 16 bytes 8 further on.
struct rgb_gather_masks {
    alignas(32) signed char bg_a[32], bg_c[32], r_a[32], r_c[32];
    rgb_gather_masks(int bi, int ri) {
        for (int half = 0; half < 2; half++)
            for (int i = 0; i < 8; i++) {
                int o = 16 * half + 2 * i;
                bool a = i <= 4;
                int base = a ? 3 * i : 3 * i - 8;
                bg_a[o] = static_cast<signed char>(a ? base + bi : -1);
                bg_a[o + 1] = static_cast<signed char>(a ? base + 1 : -1);
                bg_c[o] = static_cast<signed char>(a ? -1 : base + bi);
                bg_c[o + 1] = static_cast<signed char>(a ? -1 : base + 1);
                r_a[o] = static_cast<signed char>(a ? base + ri : -1);
                r_c[o] = static_cast<signed char>(a ? -1 : base + ri);
                r_a[o + 1] = r_c[o + 1] = -1;
            }
    }
};

__attribute__((target("avx2"))) inline __m256i load2x128(const unsigned char *lo,
                                                         const unsigned char *hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

__attribute__((target("avx2"))) inline __m256i load_mask256(const signed char *q) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(q));
}

__attribute__((target("avx2"))) inline px16 gather16(const unsigned char *p,
                                                     const rgb_gather_masks &m) {
    __m256i a = load2x128(p, p + 24);
    __m256i c = load2x128(p + 8, p + 32);
    return {_mm256_or_si256(_mm256_shuffle_epi8(a, load_mask256(m.bg_a)),
                            _mm256_shuffle_epi8(c, load_mask256(m.bg_c))),
            _mm256_or_si256(_mm256_shuffle_epi8(a, load_mask256(m.r_a)),
                            _mm256_shuffle_epi8(c, load_mask256(m.r_c)))};
}

// (H + (L >> 8)), i.e. the exact S >> 8, in 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i sum_shr8(const px16 &p, const coef16 &k) {
    __m256i h =
        _mm256_add_epi16(_mm256_maddubs_epi16(p.bg, k.bg_hi), _mm256_maddubs_epi16(p.r0, k.r_hi));
    __m256i l =
        _mm256_add_epi16(_mm256_maddubs_epi16(p.bg, k.bg_lo), _mm256_maddubs_epi16(p.r0, k.r_lo));
    return _mm256_add_epi16(h, _mm256_srai_epi16(l, 8));
}

template <int BI, int RI>
__attribute__((target("avx2"))) int rgb_rows_avx2(const unsigned char *a, const unsigned char *c,
                                                  unsigned char *ya, unsigned char *yc,
                                                  unsigned char *u, unsigned char *v, int width) {
    static const rgb_gather_masks masks(BI, RI);
    const coef16 ky = make_coef16(3736, 19235, 9796);
    const coef16 ku = make_coef16(16384, -10855, -5529);
    const coef16 kv = make_coef16(-2664, -13720, 16384);
    const __m256i low_byte = _mm256_set1_epi16(0x00FF);
    const __m256i k128 = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i k256 = _mm256_set1_epi16(256);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i su[2], sv[2]; // per-pixel chroma shares of each row, as bytes
        const unsigned char *rows[2] = {a + 3 * x, c + 3 * x};
        unsigned char *yrows[2] = {ya + x, yc + x};
        for (int r = 0; r < 2; r++) {
            px16 p0 = gather16(rows[r], masks);
            px16 p1 = gather16(rows[r] + 48, masks);
            __m256i y0 = _mm256_srli_epi16(sum_shr8(p0, ky), 7);
            __m256i y1 = _mm256_srli_epi16(sum_shr8(p1, ky), 7);
            // packus keeps 128-bit halves apart: pixels 0-7 16-23 | 8-15 24-31.
            __m256i y8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(y0, y1), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(yrows[r]), y8);
            // Shares without their +32; the 4 x 32 is added once below.
            // Rounded: (S + 65536) >> 17 is ((S >> 8) + 256) >> 9.
            su[r] =
                _mm256_packs_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum_shr8(p0, ku), k256), 9),
                                   _mm256_srai_epi16(_mm256_add_epi16(sum_shr8(p1, ku), k256), 9));
            sv[r] =
                _mm256_packs_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum_shr8(p0, kv), k256), 9),
                                   _mm256_srai_epi16(_mm256_add_epi16(sum_shr8(p1, kv), k256), 9));
        }
        // Both rows, then the two pixels of each block, in byte arithmetic.
        // Two shares fit a signed byte (-64..64); four run to 128, where the
        // saturating add is the clamp of the sum + 128 to 0..255.
        __m256i tu = _mm256_add_epi8(su[0], su[1]);
        __m256i tv = _mm256_add_epi8(sv[0], sv[1]);
        tu = _mm256_and_si256(_mm256_adds_epi8(tu, _mm256_srli_epi16(tu, 8)), low_byte);
        tv = _mm256_and_si256(_mm256_adds_epi8(tv, _mm256_srli_epi16(tv, 8)), low_byte);
        // Dwords of U then V in block order 0-3 8-11 | 4-7 12-15: put in order.
        __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(tu, tv), order);
        uv = _mm256_xor_si256(uv, k128);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    return x;
}

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and
// then warn about it at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512: thirty-two pixels of two rows per step, one pixel per 32-bit lane.
// U and V weights each sum to zero, so with D1 = B - G and D2 = G - R
//   U: 16384 B - 10855 G - 5529 R = 16384 D1 + 5529 D2
//   V: 16384 R - 13720 G - 2664 B = -2664 D1 - 16384 D2
// and one vpmaddwd on the (D1, D2) word pair gives each exact 32-bit sum; its
// high word is that sum >> 16. Luma is taken twice, split over the (B, G)
// and (G, R) word pairs so every weight fits 16 bits:
//   2 Y = (7472 B + 19235 G) + (19235 G + 19592 R),
// and byte 2 of that sum is Y >> 15.
struct rgb512_index {
    alignas(64) unsigned char x[64], z[64]; // (B, G) and (G, R) words per lane
    rgb512_index(int bi, int ri) {
        for (int i = 0; i < 16; i++) {
            x[4 * i] = static_cast<unsigned char>(3 * i + bi);
            x[4 * i + 2] = static_cast<unsigned char>(3 * i + 1);
            z[4 * i] = static_cast<unsigned char>(3 * i + 1);
            z[4 * i + 2] = static_cast<unsigned char>(3 * i + ri);
            x[4 * i + 1] = x[4 * i + 3] = z[4 * i + 1] = z[4 * i + 3] = 0; // zeroed by mask
        }
    }
};

// Index vectors for the steps that gather results of two 16-pixel groups
// (first operand, then second) into pixel order.
struct rgb512_gather {
    alignas(64) unsigned char y[64];              // byte 2 of each dword: Y
    alignas(64) unsigned short hi[32];            // high word of each dword: sum >> 16
    alignas(64) unsigned short even[32], odd[32]; // U then V words of even, odd pixels
    rgb512_gather() {
        for (int i = 0; i < 32; i++) {
            y[i] = static_cast<unsigned char>(i < 16 ? 4 * i + 2 : 64 + 4 * (i - 16) + 2);
            y[32 + i] = 0;
            hi[i] = static_cast<unsigned short>(i < 16 ? 2 * i + 1 : 32 + 2 * (i - 16) + 1);
        }
        for (int i = 0; i < 16; i++) {
            even[i] = static_cast<unsigned short>(2 * i);
            odd[i] = static_cast<unsigned short>(2 * i + 1);
            even[16 + i] = static_cast<unsigned short>(32 + 2 * i);
            odd[16 + i] = static_cast<unsigned short>(32 + 2 * i + 1);
        }
    }
};

constexpr int word_pair(int lo, int hi) {
    return static_cast<int>((static_cast<unsigned>(hi) << 16) |
                            (static_cast<unsigned>(lo) & 0xFFFF));
}

// Sums of sixteen pixels, in 32-bit lanes: 2 x the luma sum, and the U and V
// sums.
struct rgb512_px {
    __m512i y2, u, v;
};

struct rgb512_consts {
    __m512i ix, iz, kbg, kgr, ku, kv;
};

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni"))) inline rgb512_px
rgb512_16(__m512i in, const rgb512_consts &k) {
    const __mmask64 even_bytes = 0x5555555555555555ULL;
    __m512i bg = _mm512_maskz_permutexvar_epi8(even_bytes, k.ix, in);
    __m512i gr = _mm512_maskz_permutexvar_epi8(even_bytes, k.iz, in);
    __m512i d = _mm512_sub_epi16(bg, gr);
    return {_mm512_dpwssd_epi32(_mm512_madd_epi16(bg, k.kbg), gr, k.kgr),
            _mm512_madd_epi16(d, k.ku), _mm512_madd_epi16(d, k.kv)};
}

// A full 64-byte load covers 16 pixels and 16 bytes more; the group whose
// extra bytes would leave the row loads masked.
__attribute__((target("avx512f,avx512bw"))) inline __m512i load16px(const unsigned char *p,
                                                                    bool full) {
    return full ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFULL, p);
}

// The chroma shares ((sum + 65536) >> 17, without their +32) of 32 pixels of one row,
// as words in pixel order.
__attribute__((target("avx512f,avx512bw"))) inline __m512i shares32(__m512i s0, __m512i s1,
                                                                    __m512i hi) {
    // Rounded: (S + 65536) >> 17 is ((S >> 16) + 1) >> 1.
    return _mm512_srai_epi16(
        _mm512_add_epi16(_mm512_permutex2var_epi16(s0, hi, s1), _mm512_set1_epi16(1)), 1);
}

template <int BI, int RI>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni"))) int
rgb_rows_avx512(const unsigned char *a, const unsigned char *c, const unsigned char *next,
                unsigned char *ya, unsigned char *yc, unsigned char *u, unsigned char *v,
                int width) {
    static const rgb512_index index(BI, RI);
    static const rgb512_gather gather;
    const rgb512_consts k = {_mm512_load_si512(index.x),
                             _mm512_load_si512(index.z),
                             _mm512_set1_epi32(word_pair(2 * 3736, 19235)),
                             _mm512_set1_epi32(word_pair(19235, 2 * 9796)),
                             _mm512_set1_epi32(word_pair(16384, 5529)),
                             _mm512_set1_epi32(word_pair(-2664, -16384))};
    const __m512i iy = _mm512_load_si512(gather.y), ihi = _mm512_load_si512(gather.hi),
                  ieven = _mm512_load_si512(gather.even), iodd = _mm512_load_si512(gather.odd);
    const __m256i k128 = _mm256_set1_epi8(static_cast<char>(0x80));
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        bool full = x + 38 <= width;
        // The hardware prefetcher alone leaves the two-row stride waiting
        // on memory at larger sizes; fetch the next pair of rows ahead.
        for (const unsigned char *q : {next + 3 * x, next + 3 * (x + width)}) {
            _mm_prefetch(reinterpret_cast<const char *>(q), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(q + 64), _MM_HINT_T0);
        }
        rgb512_px a0 = rgb512_16(load16px(a + 3 * x, true), k);
        rgb512_px a1 = rgb512_16(load16px(a + 3 * x + 48, full), k);
        rgb512_px c0 = rgb512_16(load16px(c + 3 * x, true), k);
        rgb512_px c1 = rgb512_16(load16px(c + 3 * x + 48, full), k);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ya + x),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(a0.y2, iy, a1.y2)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(yc + x),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(c0.y2, iy, c1.y2)));
        // Shares of both rows, then of the two pixels of each block: the
        // even and odd pixels of U and V side by side, added. With the 4 x 32
        // added and clamped to 0..255 the sums are the signed-saturated bytes
        // with the top bit flipped.
        __m512i tu = _mm512_add_epi16(shares32(a0.u, a1.u, ihi), shares32(c0.u, c1.u, ihi));
        __m512i tv = _mm512_add_epi16(shares32(a0.v, a1.v, ihi), shares32(c0.v, c1.v, ihi));
        __m512i sums = _mm512_add_epi16(_mm512_permutex2var_epi16(tu, ieven, tv),
                                        _mm512_permutex2var_epi16(tu, iodd, tv));
        __m256i b = _mm256_xor_si256(_mm512_cvtsepi16_epi8(sums), k128);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), _mm256_extracti128_si256(b, 1));
    }
    return x;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

template <int BI, int RI>
void rgb_to_420(unsigned char *map, const unsigned char *cap_map, int width, int height,
                bool fast) {
    long pixels = static_cast<long>(width) * height;
    unsigned char *y = map;
    unsigned char *u = map + pixels;
    unsigned char *v = u + pixels / 4;
    long stride = 3L * width;
    for (int r = 0; r + 1 < height; r += 2) {
        const unsigned char *a = cap_map + r * stride;
        const unsigned char *c = a + stride;
        unsigned char *ya = y + static_cast<long>(r) * width;
        unsigned char *yc = ya + width;
        int x = 0;
#ifdef __x86_64__
        if (fast && use_isa(conv_isa::avx512))
            x = rgb_rows_avx512<BI, RI>(a, c, r + 3 < height ? c + stride : a, ya, yc, u, v, width);
        else if (fast && use_isa(conv_isa::avx2))
            x = rgb_rows_avx2<BI, RI>(a, c, ya, yc, u, v, width);
        if (fast && use_isa(conv_isa::ssse3) && x + 8 <= width)
            x += rgb_rows_ssse3<BI, RI>(a + 3 * x, c + 3 * x, ya + x, yc + x, u + x / 2, v + x / 2,
                                        width - x);
#else
        (void)fast;
#endif
        rgb_rows_c<BI, RI>(a, c, ya, yc, u, v, x, width);
        u += width / 2;
        v += width / 2;
    }
}

} // namespace

void conv_rgb24toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height) {
    rgb_to_420<0, 2>(map, cap_map, width, height, true);
}

void conv_rgb3toyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height) {
    rgb_to_420<2, 0>(map, cap_map, width, height, true);
}

void conv_rgb24toyuv420p_scalar(unsigned char *map, const unsigned char *cap_map, int width,
                                int height) {
    rgb_to_420<0, 2>(map, cap_map, width, height, false);
}

namespace {

inline void put(unsigned char *d, int b, int g, int r) {
    d[0] = static_cast<unsigned char>(b);
    d[1] = static_cast<unsigned char>(g);
    d[2] = static_cast<unsigned char>(r);
}

// Where a mosaic's sites lie against BGGR's: the colour of pixel (x, y) is
// BGGR's colour of (x + ox, y + oy). GBRG is BGGR mirrored left to right,
// GRBG mirrored top to bottom, RGGB both; the rules keep that symmetry, so
// each order is BGGR's rules with "right" pointing the way sx says and
// "down" the way sy says. The interior formulas are means of opposite
// neighbours and read the same either way; only the edge rules, which take
// one side's neighbours, follow the mirror.
struct bayer_phase {
    int ox, oy;
    long sx() const { return ox ? -1 : 1; }
    long sy() const { return oy ? -1 : 1; }
};

constexpr bayer_phase phase_of(bayer_order order) {
    switch (order) {
    case bayer_order::gbrg:
        return {1, 0};
    case bayer_order::grbg:
        return {0, 1};
    case bayer_order::rggb:
        return {1, 1};
    default:
        return {0, 0};
    }
}

// One pixel by the full rules, edges included. Used on the border only.
// With an odd width or height some of those rules reach one row or column
// past the frame; such a neighbour is read at its mirror position across the
// pixel instead, which lies inside and has the same colour.
void bayer_pixel(unsigned char *dst, const unsigned char *src, long w, long h, long x, long y,
                 bayer_phase ph) {
    const long sx = ph.sx(), sy = ph.sy();
    // Neighbours (dx, dy) as BGGR sees them: dx 1 is "right", dy 1 "down".
    auto at = [&](long dx, long dy) -> int {
        long xx = x + dx * sx, yy = y + dy * sy;
        if (xx < 0 || xx >= w) xx = x - dx * sx;
        if (yy < 0 || yy >= h) yy = y - dy * sy;
        return src[yy * w + xx];
    };
    auto inside = [](long v, long n) { return v >= 0 && v < n; };
    const bool has_left = inside(x - sx, w), has_right = inside(x + sx, w);
    const bool has_up = inside(y - sy, h), has_down = inside(y + sy, h);
    unsigned char *d = dst + 3 * (y * w + x);
    bool even_y = ((y + ph.oy) & 1) == 0;
    bool even_x = ((x + ph.ox) & 1) == 0;
    if (even_y && even_x) {
        if (has_up && has_left)
            put(d, at(0, 0), (at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1)) >> 2,
                (at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1)) >> 2);
        else
            put(d, at(0, 0), (at(0, 1) + at(1, 0)) >> 1, at(1, 1));
    } else if (even_y) {
        if (has_up && has_right)
            put(d, (at(-1, 0) + at(1, 0)) >> 1, at(0, 0), (at(0, -1) + at(0, 1)) >> 1);
        else
            put(d, at(-1, 0), at(0, 0), at(0, 1));
    } else if (even_x) {
        if (has_down && has_left)
            put(d, (at(0, -1) + at(0, 1)) >> 1, at(0, 0), (at(-1, 0) + at(1, 0)) >> 1);
        else
            put(d, at(0, -1), at(0, 0), at(1, 0));
    } else {
        if (has_down && has_right)
            put(d, (at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1)) >> 2,
                (at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1)) >> 2, at(0, 0));
        else
            put(d, at(-1, -1), (at(0, -1) + at(-1, 0)) >> 1, at(0, 0));
    }
}

} // namespace

namespace {

// The interior formula of each site at p, output at d.
inline void bayer_blue(const unsigned char *p, unsigned char *d, long w) {
    put(d, p[0], (p[-1] + p[1] + p[-w] + p[w]) >> 2,
        (p[-w - 1] + p[-w + 1] + p[w - 1] + p[w + 1]) >> 2);
}
inline void bayer_green_blue_row(const unsigned char *p, unsigned char *d, long w) {
    put(d, (p[-1] + p[1]) >> 1, p[0], (p[-w] + p[w]) >> 1);
}
inline void bayer_green_red_row(const unsigned char *p, unsigned char *d, long w) {
    put(d, (p[-w] + p[w]) >> 1, p[0], (p[-1] + p[1]) >> 1);
}
inline void bayer_red(const unsigned char *p, unsigned char *d, long w) {
    put(d, (p[-w - 1] + p[-w + 1] + p[w - 1] + p[w + 1]) >> 2, (p[-1] + p[1] + p[-w] + p[w]) >> 2,
        p[0]);
}

// n pixels from p on, sites a and b taking turns, a first.
template <void (*A)(const unsigned char *, unsigned char *, long),
          void (*B)(const unsigned char *, unsigned char *, long)>
void bayer_alternate(const unsigned char *p, unsigned char *d, long w, long n) {
    for (long i = 0; i + 1 < n; i += 2, p += 2, d += 6) {
        A(p, d, w);
        B(p + 1, d + 3, w);
    }
    if (n & 1) A(p, d, w);
}

// In a frame of even width and height every border pixel takes its site's
// edge rule, and all the neighbours those rules read lie inside (the rules
// look away from the border), so no mirroring is needed: the same result as
// bayer_pixel, without its tests.
inline void bayer_edge_pixel_even(unsigned char *dst, const unsigned char *src, long w, long x,
                                  long y, bayer_phase ph) {
    const unsigned char *p = src + y * w + x;
    unsigned char *o = dst + 3 * (y * w + x);
    const long r = ph.sx(), d = ph.sy() * w; // offsets of "right" and "down"
    const bool even_y = ((y + ph.oy) & 1) == 0, even_x = ((x + ph.ox) & 1) == 0;
    if (even_y && even_x)
        put(o, p[0], (p[d] + p[r]) >> 1, p[d + r]);
    else if (even_y)
        put(o, p[-r], p[0], p[d]);
    else if (even_x)
        put(o, p[-d], p[0], p[r]);
    else
        put(o, p[-d - r], (p[-d] + p[-r]) >> 1, p[0]);
}

// The top and bottom rows.
void bayer_edge_rows_even(unsigned char *dst, const unsigned char *src, long w, long h,
                          bayer_phase ph) {
    for (long x = 0; x < w; x++) {
        bayer_edge_pixel_even(dst, src, w, x, 0, ph);
        bayer_edge_pixel_even(dst, src, w, x, h - 1, ph);
    }
}

// The first and last pixel of inner row y.
inline void bayer_sides_even(unsigned char *dst, const unsigned char *src, long w, long y,
                             bayer_phase ph) {
    bayer_edge_pixel_even(dst, src, w, 0, y, ph);
    bayer_edge_pixel_even(dst, src, w, w - 1, y, ph);
}

// Interior pixels of row y from column x0 to x1 (exclusive). With an odd
// width the vector steps can end past x1, leaving nothing to do.
void bayer_interior_c(unsigned char *dst, const unsigned char *src, long w, long y, long x0,
                      long x1, bayer_phase ph) {
    if (x1 <= x0) return;
    const unsigned char *p = src + y * w + x0;
    unsigned char *d = dst + 3 * (y * w + x0);
    long n = x1 - x0;
    bool blue_row = ((y + ph.oy) & 1) == 0;
    bool odd_first = ((x0 + ph.ox) & 1) != 0;
    if (blue_row && odd_first)
        bayer_alternate<bayer_green_blue_row, bayer_blue>(p, d, w, n);
    else if (blue_row)
        bayer_alternate<bayer_blue, bayer_green_blue_row>(p, d, w, n);
    else if (odd_first)
        bayer_alternate<bayer_red, bayer_green_red_row>(p, d, w, n);
    else
        bayer_alternate<bayer_green_red_row, bayer_red>(p, d, w, n);
}

#ifdef __x86_64__
// Shuffle masks that spread 16 blue, green and red bytes over 48 bytes of
// B G R triples: mask[k][c] places channel c into output block k.
struct bgr_masks {
    alignas(16) signed char m[3][3][16];
    bgr_masks() {
        for (int k = 0; k < 3; k++)
            for (int c = 0; c < 3; c++)
                for (int j = 0; j < 16; j++) {
                    int pos = 16 * k + j;
                    m[k][c][j] = static_cast<signed char>(pos % 3 == c ? pos / 3 : -1);
                }
    }
};

__attribute__((target("ssse3"))) inline __m128i spread(__m128i b, __m128i g, __m128i r,
                                                       const signed char (*m)[16]) {
    auto ld = [](const signed char *q) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(q));
    };
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, ld(m[0])), _mm_shuffle_epi8(g, ld(m[1]))),
                        _mm_shuffle_epi8(r, ld(m[2])));
}

// Sixteen interior pixels per step from column x (even) while the right
// neighbours stay inside the row; returns the first column not done.
__attribute__((target("ssse3"))) long bayer_row_ssse3(unsigned char *dst, const unsigned char *src,
                                                      long w, long y, long x, bayer_phase ph) {
    static const bgr_masks masks;
    const unsigned char *row = src + y * w;
    const unsigned char *up = row - w;
    const unsigned char *dn = row + w;
    const bool even_y = ((y + ph.oy) & 1) == 0;
    const __m128i z = _mm_setzero_si128();
    // Columns of the step where BGGR has its even ones.
    const __m128i even = _mm_set1_epi16(ph.ox ? static_cast<short>(0xFF00) : 0x00FF);
    auto ld = [](const unsigned char *q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    };
    auto sel = [&](__m128i at_even, __m128i at_odd) {
        return _mm_or_si128(_mm_and_si128(even, at_even), _mm_andnot_si128(even, at_odd));
    };
    for (; x + 17 <= w; x += 16) {
        __m128i P = ld(row + x), L = ld(row + x - 1), R = ld(row + x + 1);
        __m128i U = ld(up + x), UL = ld(up + x - 1), UR = ld(up + x + 1);
        __m128i D = ld(dn + x), DL = ld(dn + x - 1), DR = ld(dn + x + 1);
        __m128i h[2], v[2], d[2];
        for (int k = 0; k < 2; k++) {
            auto wid = [&](__m128i a) {
                return k ? _mm_unpackhi_epi8(a, z) : _mm_unpacklo_epi8(a, z);
            };
            h[k] = _mm_add_epi16(wid(L), wid(R));
            v[k] = _mm_add_epi16(wid(U), wid(D));
            d[k] = _mm_add_epi16(_mm_add_epi16(wid(UL), wid(UR)), _mm_add_epi16(wid(DL), wid(DR)));
        }
        __m128i h1 = _mm_packus_epi16(_mm_srli_epi16(h[0], 1), _mm_srli_epi16(h[1], 1));
        __m128i v1 = _mm_packus_epi16(_mm_srli_epi16(v[0], 1), _mm_srli_epi16(v[1], 1));
        __m128i hv2 = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(h[0], v[0]), 2),
                                       _mm_srli_epi16(_mm_add_epi16(h[1], v[1]), 2));
        __m128i d2 = _mm_packus_epi16(_mm_srli_epi16(d[0], 2), _mm_srli_epi16(d[1], 2));
        __m128i B, G, Rr;
        if (even_y) { // blue at even columns, green between
            B = sel(P, h1), G = sel(hv2, P), Rr = sel(d2, v1);
        } else { // green at even columns, red between
            B = sel(v1, d2), G = sel(P, hv2), Rr = sel(h1, P);
        }
        unsigned char *out = dst + 3 * (y * w + x);
        for (int k = 0; k < 3; k++)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k),
                             spread(B, G, Rr, masks.m[k]));
    }
    return x;
}
#endif

#ifdef __x86_64__
__attribute__((target("avx2"))) inline __m256i load256(const unsigned char *q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
}

// floor((a + b) / 2) for bytes: pavgb rounds up, so take off the carry when
// a + b is odd. e receives that parity bit.
__attribute__((target("avx2"))) inline __m256i avg2_down(__m256i a, __m256i b, __m256i one,
                                                         __m256i &e) {
    e = _mm256_and_si256(_mm256_xor_si256(a, b), one);
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), e);
}

// floor((a + b + c + d) / 4) from h = floor((a + b) / 2), v = floor((c + d) / 2)
// and the parities eh, ev of a + b and c + d: the two dropped halves make a
// whole exactly when both sums were odd, and then h + v rounds up.
__attribute__((target("avx2"))) inline __m256i avg4_down(__m256i h, __m256i v, __m256i eh,
                                                         __m256i ev, __m256i one) {
    __m256i odd = _mm256_and_si256(_mm256_xor_si256(h, v), one);
    return _mm256_sub_epi8(_mm256_avg_epu8(h, v),
                           _mm256_andnot_si256(_mm256_and_si256(eh, ev), odd));
}

// Thirty-two pixels per step, all in byte arithmetic; each 128-bit half is
// spread into B G R triples on its own.
__attribute__((target("avx2"))) long bayer_row_avx2(unsigned char *dst, const unsigned char *src,
                                                    long w, long y, long x, bayer_phase ph) {
    static const bgr_masks masks;
    const unsigned char *row = src + y * w;
    const unsigned char *up = row - w;
    const unsigned char *dn = row + w;
    const bool even_y = ((y + ph.oy) & 1) == 0;
    const __m256i one = _mm256_set1_epi8(1);
    // Columns of the step where BGGR has its even ones.
    const __m256i even = _mm256_set1_epi16(ph.ox ? static_cast<short>(0xFF00) : 0x00FF);
    __m256i m[3][3];
    for (int k = 0; k < 3; k++)
        for (int c = 0; c < 3; c++)
            m[k][c] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i *>(masks.m[k][c])));
    for (; x + 33 <= w; x += 32) {
        __m256i P = load256(row + x);
        __m256i eh, ev, edu, edd;
        __m256i h1 = avg2_down(load256(row + x - 1), load256(row + x + 1), one, eh);
        __m256i v1 = avg2_down(load256(up + x), load256(dn + x), one, ev);
        __m256i hv2 = avg4_down(h1, v1, eh, ev, one);
        __m256i du = avg2_down(load256(up + x - 1), load256(up + x + 1), one, edu);
        __m256i dd = avg2_down(load256(dn + x - 1), load256(dn + x + 1), one, edd);
        __m256i d2 = avg4_down(du, dd, edu, edd, one);
        __m256i B, G, Rr;
        if (even_y) { // blue at even columns, green between
            B = _mm256_blendv_epi8(h1, P, even);
            G = _mm256_blendv_epi8(P, hv2, even);
            Rr = _mm256_blendv_epi8(v1, d2, even);
        } else { // green at even columns, red between
            B = _mm256_blendv_epi8(d2, v1, even);
            G = _mm256_blendv_epi8(hv2, P, even);
            Rr = _mm256_blendv_epi8(P, h1, even);
        }
        unsigned char *out = dst + 3 * (y * w + x);
        __m256i o[3];
        for (int k = 0; k < 3; k++)
            o[k] = _mm256_or_si256(
                _mm256_or_si256(_mm256_shuffle_epi8(B, m[k][0]), _mm256_shuffle_epi8(G, m[k][1])),
                _mm256_shuffle_epi8(Rr, m[k][2]));
        // o[k] holds block k of pixels 0-15 low and of pixels 16-31 high.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                            _mm256_permute2x128_si256(o[0], o[1], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                            _mm256_permute2x128_si256(o[2], o[0], 0x30));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 64),
                            _mm256_permute2x128_si256(o[1], o[2], 0x31));
    }
    return x;
}

#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// Byte permutes that spread 64 blue, green and red bytes over 192 bytes of
// B G R triples. Output block k takes blue and green with one two-table
// permute (index + 64 picks green) and then red, at the lanes of mask red[k],
// with a one-table permute of the same index (only its low six bits count).
struct bgr_permute {
    alignas(64) unsigned char idx[3][64];
    uint64_t red[3];
    constexpr bgr_permute() : idx{}, red{} {
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < 64; j++) {
                int pos = 64 * k + j;
                idx[k][j] = static_cast<unsigned char>(pos / 3 + (pos % 3 == 1 ? 64 : 0));
                if (pos % 3 == 2) red[k] |= uint64_t{1} << j;
            }
    }
};
constexpr bgr_permute bgr_perm{};

// A truncated mean of two bytes with the parity of their sum (0 or 1).
struct mean2_t {
    __m512i m, e;
};

TARGET_AVX512 inline mean2_t mean2_512(__m512i a, __m512i b, __m512i one) {
    __m512i e = _mm512_ternarylogic_epi32(a, b, one, 0x28); // (a ^ b) & one
    return {_mm512_sub_epi8(_mm512_avg_epu8(a, b), e), e};
}

// The truncated mean of four bytes from the means of two pairs, as in
// avg4_down: pavgb rounds the two means' sum up, which is right only when it
// is even or both pairs dropped a half.
TARGET_AVX512 inline __m512i mean4_512(mean2_t p, mean2_t q, __m512i one) {
    __m512i t = _mm512_ternarylogic_epi32(p.e, q.e, one, 0x2A); // one & ~(pe & qe)
    __m512i c = _mm512_ternarylogic_epi32(p.m, q.m, t, 0x28);   // (pm ^ qm) & t
    return _mm512_sub_epi8(_mm512_avg_epu8(p.m, q.m), c);
}

TARGET_AVX512 inline __m512i load512(const unsigned char *q) {
    return _mm512_loadu_si512(q);
}

// Output block of 64 pixels from their blue, green and red bytes.
TARGET_AVX512 inline void store_bgr512(unsigned char *out, __m512i B, __m512i G, __m512i R) {
    for (int j = 0; j < 3; j++) {
        const __m512i idx = _mm512_load_si512(bgr_perm.idx[j]);
        __m512i o = _mm512_permutex2var_epi8(B, idx, G);
        o = _mm512_mask_permutexvar_epi8(o, bgr_perm.red[j], idx, R);
        _mm512_storeu_si512(out + 64 * j, o);
    }
}

// The top row (TOP) or the bottom row of a frame whose height is even, so
// the top row is a blue row and the bottom one a red row; every pixel takes
// its edge rule. Columns as for bayer_row_avx512.
template <bool TOP>
TARGET_AVX512 long bayer_edge_row_avx512(unsigned char *dst, const unsigned char *src, long w,
                                         long h, long x) {
    const __m512i one = _mm512_set1_epi8(1);
    const __mmask64 even = (x & 1) ? 0xAAAAAAAAAAAAAAAAull : 0x5555555555555555ull;
    const long y = TOP ? 0 : h - 1;
    const unsigned char *row = src + y * w;
    const unsigned char *other = TOP ? row + w : row - w; // the one neighbouring row
    for (; x + 65 <= w; x += 64) {
        const __m512i P = load512(row + x), O = load512(other + x);
        __m512i B, G, R;
        if (TOP) { // blue: P, (down + right) / 2, down-right; green: left, P, down
            const __m512i right = load512(row + x + 1), down_right = load512(other + x + 1);
            B = _mm512_mask_blend_epi8(even, load512(row + x - 1), P);
            G = _mm512_mask_blend_epi8(even, P, mean2_512(O, right, one).m);
            R = _mm512_mask_blend_epi8(even, O, down_right);
        } else { // green: up, P, right; red: up-left, (up + left) / 2, P
            const __m512i left = load512(row + x - 1);
            B = _mm512_mask_blend_epi8(even, load512(other + x - 1), O);
            G = _mm512_mask_blend_epi8(even, mean2_512(O, left, one).m, P);
            R = _mm512_mask_blend_epi8(even, P, load512(row + x + 1));
        }
        store_bgr512(dst + 3 * (y * w + x), B, G, R);
    }
    return x;
}

// Interior pixels of rows y .. y+N-1, 64 per step from column x while the
// right neighbours stay inside the row; returns the first column not done.
// Each row needs the horizontal means of itself and of the rows above and
// below; doing N rows at once computes each of those once instead of three
// times and loads each row's bytes once. Four rows measured fastest.
template <int N>
TARGET_AVX512 long bayer_row_avx512(unsigned char *dst, const unsigned char *src, long w, long y,
                                    long x, bayer_phase ph) {
    const __m512i one = _mm512_set1_epi8(1);
    // Lanes on the columns where BGGR has its even ones; the step's parity
    // never changes within a call.
    const __mmask64 even = ((x + ph.ox) & 1) ? 0xAAAAAAAAAAAAAAAAull : 0x5555555555555555ull;
    const unsigned char *top = src + (y - 1) * w;
    for (; x + 65 <= w; x += 64) {
        // Rows y-1 .. y+N: the centre bytes and the mean of left and right.
        __m512i c[N + 2];
        mean2_t h[N + 2];
        for (int k = 0; k < N + 2; k++) {
            const unsigned char *q = top + k * w + x;
            c[k] = load512(q);
            h[k] = mean2_512(load512(q - 1), load512(q + 1), one);
        }
        for (int k = 0; k < N; k++) {
            const __m512i P = c[k + 1];
            const mean2_t v = mean2_512(c[k], c[k + 2], one);
            const __m512i cross = mean4_512(h[k + 1], v, one); // left, right, up, down
            const __m512i diag = mean4_512(h[k], h[k + 2], one);
            __m512i B, G, R;
            // _mm512_mask_blend_epi8(m, a, b) takes b on the lanes of m.
            if (((y + k + ph.oy) & 1) == 0) { // blue on even columns, green between
                B = _mm512_mask_blend_epi8(even, h[k + 1].m, P);
                G = _mm512_mask_blend_epi8(even, P, cross);
                R = _mm512_mask_blend_epi8(even, v.m, diag);
            } else { // green on even columns, red between
                B = _mm512_mask_blend_epi8(even, diag, v.m);
                G = _mm512_mask_blend_epi8(even, cross, P);
                R = _mm512_mask_blend_epi8(even, P, h[k + 1].m);
            }
            store_bgr512(dst + 3 * ((y + k) * w + x), B, G, R);
        }
    }
    return x;
}

#undef TARGET_AVX512

#endif

#ifdef __x86_64__
// Rows y .. y+N-1 whole but for the first and last column; w >= 66.
template <int N>
void bayer_rows_avx512(unsigned char *dst, const unsigned char *src, long w, long y,
                       bayer_phase ph) {
    // The last step ends at the last inner column, overlapping the one
    // before it; the overlap is written twice with the same bytes.
    if (bayer_row_avx512<N>(dst, src, w, y, 1, ph) < w - 1)
        bayer_row_avx512<N>(dst, src, w, y, w - 65, ph);
}

// Rows 1 .. height-2, four at a time; w >= 66.
void bayer_inner_avx512(unsigned char *dst, const unsigned char *src, long w, long height,
                        bool even_size, bayer_phase ph) {
    auto sides = [&](long y, int n) {
        for (long k = y; k < y + n; k++) {
            if (even_size) {
                bayer_sides_even(dst, src, w, k, ph);
            } else {
                bayer_pixel(dst, src, w, height, 0, k, ph);
                bayer_pixel(dst, src, w, height, w - 1, k, ph);
            }
        }
    };
    long y = 1;
    for (; y + 3 < height - 1; y += 4) {
        sides(y, 4);
        bayer_rows_avx512<4>(dst, src, w, y, ph);
    }
    if (y + 1 < height - 1) {
        sides(y, 2);
        bayer_rows_avx512<2>(dst, src, w, y, ph);
        y += 2;
    }
    if (y < height - 1) {
        sides(y, 1);
        bayer_rows_avx512<1>(dst, src, w, y, ph);
    }
}
#endif

void bayer_to_rgb(unsigned char *dst, const unsigned char *src, long width, long height, bool fast,
                  bayer_phase ph) {
    const long w = width;
    if (width < 2 || height < 2) return;
    // The plain version takes every border pixel by the full rules.
    const bool even_size = fast && (w & 1) == 0 && (height & 1) == 0;
    auto border_rows = [&] {
        if (even_size) {
            bayer_edge_rows_even(dst, src, w, height, ph);
            return;
        }
        for (long x = 0; x < w; x++) {
            bayer_pixel(dst, src, w, height, x, 0, ph);
            bayer_pixel(dst, src, w, height, x, height - 1, ph);
        }
    };
#ifdef __x86_64__
    if (fast && use_isa(conv_isa::avx512) && w >= 66) {
        // The vector edge rows know BGGR only.
        if (even_size && ph.ox == 0 && ph.oy == 0) {
            const long last = w - 65;
            if (bayer_edge_row_avx512<true>(dst, src, w, height, 1) < w - 1)
                bayer_edge_row_avx512<true>(dst, src, w, height, last);
            if (bayer_edge_row_avx512<false>(dst, src, w, height, 1) < w - 1)
                bayer_edge_row_avx512<false>(dst, src, w, height, last);
            for (long x : {0L, w - 1}) {
                bayer_edge_pixel_even(dst, src, w, x, 0, ph);
                bayer_edge_pixel_even(dst, src, w, x, height - 1, ph);
            }
        } else {
            border_rows();
        }
        bayer_inner_avx512(dst, src, w, height, even_size, ph);
        return;
    }
#endif
    // Border rows and columns take the edge rules; everything else is the
    // interior formula of its site, done without per-pixel tests.
    border_rows();
    for (long y = 1; y < height - 1; y++) {
        if (even_size) {
            bayer_sides_even(dst, src, w, y, ph);
        } else {
            bayer_pixel(dst, src, w, height, 0, y, ph);
            bayer_pixel(dst, src, w, height, w - 1, y, ph);
        }
#ifdef __x86_64__
        if (fast && use_isa(conv_isa::ssse3) && w >= 19) {
            bayer_interior_c(dst, src, w, y, 1, 2, ph);
            long x = 2;
            if (use_isa(conv_isa::avx2) && w >= 35) {
                x = bayer_row_avx2(dst, src, w, y, x, ph);
                // One more step ending at the last interior column; it
                // overlaps pixels already done and writes the same bytes.
                if (x < w - 2) x = bayer_row_avx2(dst, src, w, y, (w - 33) & ~1L, ph);
            }
            x = bayer_row_ssse3(dst, src, w, y, x, ph);
            bayer_interior_c(dst, src, w, y, x, w - 1, ph);
            continue;
        }
#endif
        bayer_interior_c(dst, src, w, y, 1, w - 1, ph);
    }
}

} // namespace

void bayer2rgb24(unsigned char *dst, const unsigned char *src, long width, long height) {
    bayer_to_rgb(dst, src, width, height, true, phase_of(bayer_order::bggr));
}

void bayer2rgb24_scalar(unsigned char *dst, const unsigned char *src, long width, long height) {
    bayer_to_rgb(dst, src, width, height, false, phase_of(bayer_order::bggr));
}

void bayer2rgb24(unsigned char *dst, const unsigned char *src, long width, long height,
                 bayer_order order) {
    bayer_to_rgb(dst, src, width, height, true, phase_of(order));
}

void bayer2rgb24_scalar(unsigned char *dst, const unsigned char *src, long width, long height,
                        bayer_order order) {
    bayer_to_rgb(dst, src, width, height, false, phase_of(order));
}

void conv_bayertoyuv420p(unsigned char *map, const unsigned char *cap_map, unsigned char *scratch,
                         int width, int height, bayer_order order) {
    bayer2rgb24(scratch, cap_map, width, height, order);
    conv_rgb24toyuv420p(map, scratch, width, height);
}

namespace {

struct code_table_t {
    int is_abs;
    int len;
    int val;
};

struct sonix_table {
    code_table_t t[256];
    sonix_table() {
        for (int c = 0; c < 256; c++) {
            int is_abs = 0, len = 0, val = 0;
            if ((c & 0x80) == 0) {
                len = 1;
            } else if ((c & 0xE0) == 0x80) {
                len = 3, val = 4;
            } else if ((c & 0xE0) == 0xA0) {
                len = 3, val = -4;
            } else if ((c & 0xF0) == 0xD0) {
                len = 4, val = 11;
            } else if ((c & 0xF0) == 0xF0) {
                len = 4, val = -11;
            } else if ((c & 0xF8) == 0xC8) {
                len = 5, val = 20;
            } else if ((c & 0xFC) == 0xC0) {
                len = 6, val = -20;
            } else if ((c & 0xFC) == 0xC4) {
                len = 8, val = 0;
            } else if ((c & 0xF0) == 0xE0) {
                is_abs = 1, len = 8, val = (c & 0x0F) << 4;
            }
            t[c] = {is_abs, len, val};
        }
    }
};

} // namespace

int sonix_decompress(unsigned char *outp, const unsigned char *inp, int width, int height) {
    // Built once; a function-local static is safe with several camera threads.
    static const sonix_table table;
    const code_table_t *code = table.t;
    if (width < 2 || height < 1) return 0;

    // The next bits of the stream, most significant first, in a 64-bit
    // window; reading 8 bits at the bit position is its top byte. The
    // source holds width * height + 1 bytes: eight bytes are loaded at once
    // while that stays inside them, single bytes after that (zeros past
    // the end, which no code reaches).
    const size_t in_size = static_cast<size_t>(width) * height + 1;
    size_t next = 0;
    uint64_t window = 0;
    int avail = 0;
    auto refill = [&] {
        if (next + 8 <= in_size) {
            uint64_t v;
            memcpy(&v, inp + next, 8);
            window |= __builtin_bswap64(v) >> avail;
            int take = (64 - avail) >> 3;
            next += take;
            avail += 8 * take;
        } else {
            for (; avail <= 56; avail += 8, next++)
                window |= static_cast<uint64_t>(next < in_size ? inp[next] : 0) << (56 - avail);
        }
    };
    auto take = [&](int len) {
        window <<= len;
        avail -= len;
    };
    auto clamp = [](int v) { return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v)); };

    for (int row = 0; row < height; row++) {
        unsigned char *out = outp + static_cast<long>(row) * width;
        const unsigned char *up = out - 2L * width; // the row two above
        int col = 0;
        if (row < 2) {
            for (; col < 2; col++) {
                if (avail < 8) refill();
                out[col] = static_cast<unsigned char>(window >> 56);
                take(8);
            }
        } else {
            // Columns 0 and 1 predict from two rows up.
            for (; col < 2; col++) {
                if (avail < 8) refill();
                const code_table_t &e = code[window >> 56];
                take(e.len);
                out[col] = clamp(e.is_abs ? e.val : e.val + up[col]);
            }
        }
        // The pixel two columns to the left stays in a register.
        int left2 = out[col - 2], left1 = out[col - 1];
        for (; col < width; col++) {
            if (avail < 8) refill();
            const code_table_t &e = code[window >> 56];
            take(e.len);
            int val = e.val;
            if (!e.is_abs) val += row < 2 ? left2 : (left2 + up[col]) >> 1;
            unsigned char px = clamp(val);
            out[col] = px;
            left2 = left1;
            left1 = px;
        }
    }
    return 0;
}

int mjpegtoyuv420p(unsigned char *map, const unsigned char *cap_map, int width, int height,
                   unsigned int size) {
    long pixels = static_cast<long>(width) * height;
    // Decoded straight into the cleared frame: no work planes, and a picture
    // that breaks off leaves black rather than stale memory.
    memset(map, 0, pixels * 3 / 2);
    int ret = decode_jpeg_raw(cap_map, size, 0, 420, width, height, map, map + pixels,
                              map + pixels + pixels / 4);
    if (ret == 1) {
        if (debug_level > 2) tavrik_log(LOG_ERR, 0, "%s: Corrupt image ... continue", __func__);
        ret = 2;
    }
    return ret;
}
