#include "alg/alg_kernels.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

// The rule every kernel follows, per pixel:
//   d = |ref - new|, scaled by mask/255 (truncating) when a mask is loaded;
//   changed = d > noise; smb += 5 when changed; changed &= smf != 0;
//   out = changed ? new : 0.
// With a mask the packed kernels test d * mask > 255 * noise + 254 in 16-bit
// lanes, which is the same as d * mask / 255 > noise; without one they test
// d > noise directly in bytes.

int alg_diff_kernel_scalar(const unsigned char *ref, const unsigned char *new_var,
                           const unsigned char *mask, const unsigned char *smf, int *smb,
                           unsigned char *out, int n, int noise, unsigned char *grey,
                           int grey_len) {
    int count = 0;
    for (int i = 0; i < n; i++) {
        int curdiff = abs(ref[i] - new_var[i]);
        if (mask) curdiff = curdiff * mask[i] / 255;
        bool changed = curdiff > noise;
        if (smb && changed) smb[i] += 5;
        if (smf && !smf[i]) changed = false;
        out[i] = changed ? new_var[i] : 0;
        count += changed;
    }
    if (grey && grey_len > 0) memset(grey, 128, static_cast<size_t>(grey_len));
    return count;
}

namespace {

// Limits shared by the packed kernels (noise 0 and above; negative noise
// takes the scalar rule).
struct diff_limits {
    unsigned char noise8; // byte limit without a mask (255 = nothing counts)
    unsigned short lim16; // 255 * noise + 254 for the masked test
};

diff_limits make_limits(int noise) {
    diff_limits l;
    l.noise8 = static_cast<unsigned char>(noise > 255 ? 255 : noise);
    const long long lim = 255LL * noise + 254;
    l.lim16 = static_cast<unsigned short>(lim > 65535 ? 65535 : lim);
    return l;
}

// One vector loop per combination of mask, smart mask and accumulation, so
// that the loop carries no tests of its own. "still" flags (0xFF = pixel
// not changed) are what the loop keeps; the count is of still pixels.
template <bool MASK, bool SMF, bool SMB, bool GREY>
int sse2_loop(const unsigned char *ref, const unsigned char *new_var, const unsigned char *mask,
              const unsigned char *smf, int *smb, unsigned char *out, int n, diff_limits l,
              int *done, unsigned char *grey) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i noise8 = _mm_set1_epi8(static_cast<char>(l.noise8));
    const __m128i lim16 = _mm_set1_epi16(static_cast<short>(l.lim16));
    const __m128i five = _mm_set1_epi32(5);

    __m128i acc8 = zero; // per-byte counts, flushed before they can wrap
    __m128i acc64 = zero;
    int steps = 0;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref + i));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(new_var + i));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(r, v), _mm_subs_epu8(v, r));
        __m128i still;
        if constexpr (MASK) {
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mask + i));
            const __m128i plo =
                _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(m, zero));
            const __m128i phi =
                _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(m, zero));
            const __m128i slo = _mm_cmpeq_epi16(_mm_subs_epu16(plo, lim16), zero);
            const __m128i shi = _mm_cmpeq_epi16(_mm_subs_epu16(phi, lim16), zero);
            still = _mm_packs_epi16(slo, shi);
        } else {
            still = _mm_cmpeq_epi8(_mm_subs_epu8(d, noise8), zero);
        }
        if constexpr (SMB) {
            if (_mm_movemask_epi8(still) != 0xFFFF) {
                const __m128i add = _mm_andnot_si128(still, _mm_set1_epi8(-1));
                const __m128i c16lo = _mm_unpacklo_epi8(add, add);
                const __m128i c16hi = _mm_unpackhi_epi8(add, add);
                const __m128i c32[4] = {
                    _mm_unpacklo_epi16(c16lo, c16lo), _mm_unpackhi_epi16(c16lo, c16lo),
                    _mm_unpacklo_epi16(c16hi, c16hi), _mm_unpackhi_epi16(c16hi, c16hi)};
                for (int k = 0; k < 4; k++) {
                    auto *p = reinterpret_cast<__m128i *>(smb + i + 4 * k);
                    _mm_storeu_si128(
                        p, _mm_add_epi32(_mm_loadu_si128(p), _mm_and_si128(c32[k], five)));
                }
            }
        }
        if constexpr (SMF) {
            const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(smf + i));
            still = _mm_or_si128(still, _mm_cmpeq_epi8(f, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_andnot_si128(still, v));
        // The chroma of the dovidi image is cleared alongside: the stores fit
        // in while the loop waits on arithmetic.
        if constexpr (GREY)
            _mm_storel_epi64(reinterpret_cast<__m128i *>(grey + i / 2),
                             _mm_set1_epi8(static_cast<char>(128)));
        acc8 = _mm_sub_epi8(acc8, still);
        if (++steps == 255) {
            acc64 = _mm_add_epi64(acc64, _mm_sad_epu8(acc8, zero));
            acc8 = zero;
            steps = 0;
        }
    }
    acc64 = _mm_add_epi64(acc64, _mm_sad_epu8(acc8, zero));
    const long long still_count =
        _mm_cvtsi128_si64(acc64) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc64, acc64));
    *done = i;
    return static_cast<int>(i - still_count);
}

// One vector of 32 pixels: stores out and returns the still flags.
template <bool MASK, bool SMF, bool SMB>
__attribute__((target("avx2"), always_inline)) inline __m256i
avx2_vector(const unsigned char *ref, const unsigned char *new_var, const unsigned char *mask,
            const unsigned char *smf, int *smb, unsigned char *out, int i, __m256i noise8,
            __m256i lim16) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(ref + i));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(new_var + i));
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(r, v), _mm256_subs_epu8(v, r));
    __m256i still;
    if constexpr (MASK) {
        // unpack and pack both work per 128-bit lane, so the byte order
        // comes back unchanged.
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mask + i));
        const __m256i plo =
            _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), _mm256_unpacklo_epi8(m, zero));
        const __m256i phi =
            _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), _mm256_unpackhi_epi8(m, zero));
        const __m256i slo = _mm256_cmpeq_epi16(_mm256_subs_epu16(plo, lim16), zero);
        const __m256i shi = _mm256_cmpeq_epi16(_mm256_subs_epu16(phi, lim16), zero);
        still = _mm256_packs_epi16(slo, shi);
    } else {
        (void)mask;
        (void)lim16;
        still = _mm256_cmpeq_epi8(_mm256_subs_epu8(d, noise8), zero);
    }
    if constexpr (SMB) {
        if (_mm256_movemask_epi8(still) != -1) {
            const __m256i five = _mm256_set1_epi32(5);
            const __m256i add = _mm256_andnot_si256(still, _mm256_set1_epi8(-1));
            const __m128i halves[2] = {_mm256_castsi256_si128(add),
                                       _mm256_extracti128_si256(add, 1)};
            for (int h = 0; h < 2; h++) {
                for (int q = 0; q < 2; q++) {
                    const __m128i bytes = q ? _mm_srli_si128(halves[h], 8) : halves[h];
                    const __m256i c32 = _mm256_cvtepi8_epi32(bytes);
                    auto *p = reinterpret_cast<__m256i *>(smb + i + 16 * h + 8 * q);
                    _mm256_storeu_si256(
                        p, _mm256_add_epi32(_mm256_loadu_si256(p), _mm256_and_si256(c32, five)));
                }
            }
        }
    } else {
        (void)smb;
    }
    if constexpr (SMF) {
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(smf + i));
        still = _mm256_or_si256(still, _mm256_cmpeq_epi8(f, zero));
    } else {
        (void)smf;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_andnot_si256(still, v));
    return still;
}

template <bool MASK, bool SMF, bool SMB, bool GREY>
__attribute__((target("avx2"))) int
avx2_loop(const unsigned char *ref, const unsigned char *new_var, const unsigned char *mask,
          const unsigned char *smf, int *smb, unsigned char *out, int n, diff_limits l, int *done,
          unsigned char *grey) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i noise8 = _mm256_set1_epi8(static_cast<char>(l.noise8));
    const __m256i lim16 = _mm256_set1_epi16(static_cast<short>(l.lim16));

    __m256i acc64 = zero;
    const int vectors = n / 32;
    int k = 0;
    while (k < vectors) {
        // Per-byte counts of still pixels, flushed after at most 254 vectors
        // so that none wraps; two vectors per step.
        const int end = vectors - k > 254 ? k + 254 : vectors;
        __m256i acc8 = zero;
        for (; k + 1 < end; k += 2) {
            const __m256i s0 = avx2_vector<MASK, SMF, SMB>(ref, new_var, mask, smf, smb, out,
                                                           32 * k, noise8, lim16);
            const __m256i s1 = avx2_vector<MASK, SMF, SMB>(ref, new_var, mask, smf, smb, out,
                                                           32 * k + 32, noise8, lim16);
            acc8 = _mm256_sub_epi8(_mm256_sub_epi8(acc8, s0), s1);
            // The chroma of the dovidi image is cleared alongside: the stores
            // fit in while the loop waits on arithmetic.
            if constexpr (GREY)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(grey + 16 * k),
                                    _mm256_set1_epi8(static_cast<char>(128)));
        }
        if (k < end) {
            acc8 = _mm256_sub_epi8(acc8, avx2_vector<MASK, SMF, SMB>(ref, new_var, mask, smf, smb,
                                                                     out, 32 * k, noise8, lim16));
            if constexpr (GREY)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(grey + 16 * k),
                                 _mm_set1_epi8(static_cast<char>(128)));
            k++;
        }
        acc64 = _mm256_add_epi64(acc64, _mm256_sad_epu8(acc8, zero));
    }
    const __m128i s =
        _mm_add_epi64(_mm256_castsi256_si128(acc64), _mm256_extracti128_si256(acc64, 1));
    const long long still_count =
        _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
    *done = 32 * vectors;
    return static_cast<int>(32LL * vectors - still_count);
}

typedef int (*vector_loop)(const unsigned char *, const unsigned char *, const unsigned char *,
                           const unsigned char *, int *, unsigned char *, int, diff_limits, int *,
                           unsigned char *);

// Index: mask, smart mask, accumulation, chroma clearing.
#define TAVRIK_LOOPS(L)                                                                            \
    {                                                                                              \
        L<false, false, false, false>, L<false, false, false, true>, L<false, false, true, false>, \
            L<false, false, true, true>, L<false, true, false, false>,                             \
            L<false, true, false, true>, L<false, true, true, false>, L<false, true, true, true>,  \
            L<true, false, false, false>, L<true, false, false, true>,                             \
            L<true, false, true, false>, L<true, false, true, true>, L<true, true, false, false>,  \
            L<true, true, false, true>, L<true, true, true, false>, L<true, true, true, true>      \
    }
constexpr vector_loop sse2_loops[16] = TAVRIK_LOOPS(sse2_loop);
constexpr vector_loop avx2_loops[16] = TAVRIK_LOOPS(avx2_loop);
#undef TAVRIK_LOOPS

int run_packed(const vector_loop *loops, int grey_per_vector, int width, const unsigned char *ref,
               const unsigned char *new_var, const unsigned char *mask, const unsigned char *smf,
               int *smb, unsigned char *out, int n, int noise, unsigned char *grey, int grey_len) {
    // Negative noise (a misconfiguration: every pixel counts) is left to
    // the scalar rule.
    if (noise < 0)
        return alg_diff_kernel_scalar(ref, new_var, mask, smf, smb, out, n, noise, grey, grey_len);
    // The loop clears grey_per_vector chroma bytes per vector of pixels when
    // the chroma is long enough for that; the rest is cleared afterwards.
    const bool in_loop = grey && static_cast<long long>(n / width) * grey_per_vector <= grey_len;
    const int pick = (mask ? 8 : 0) | (smf ? 4 : 0) | (smb ? 2 : 0) | (in_loop ? 1 : 0);
    int done = 0;
    int count = loops[pick](ref, new_var, mask, smf, smb, out, n, make_limits(noise), &done, grey);
    const int grey_done = in_loop ? done / width * grey_per_vector : 0;
    // The last pixels that do not fill a vector take the scalar rule.
    count += alg_diff_kernel_scalar(ref + done, new_var + done, mask ? mask + done : nullptr,
                                    smf ? smf + done : nullptr, smb ? smb + done : nullptr,
                                    out + done, n - done, noise, grey ? grey + grey_done : nullptr,
                                    grey_len - grey_done);
    return count;
}

} // namespace

int alg_diff_kernel_sse2(const unsigned char *ref, const unsigned char *new_var,
                         const unsigned char *mask, const unsigned char *smf, int *smb,
                         unsigned char *out, int n, int noise, unsigned char *grey, int grey_len) {
    return run_packed(sse2_loops, 8, 16, ref, new_var, mask, smf, smb, out, n, noise, grey,
                      grey_len);
}

int alg_diff_kernel_avx2(const unsigned char *ref, const unsigned char *new_var,
                         const unsigned char *mask, const unsigned char *smf, int *smb,
                         unsigned char *out, int n, int noise, unsigned char *grey, int grey_len) {
    return run_packed(avx2_loops, 16, 32, ref, new_var, mask, smf, smb, out, n, noise, grey,
                      grey_len);
}

bool alg_cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

namespace {

alg_diff_kernel pick_kernel() {
    return alg_cpu_has_avx2() ? alg_diff_kernel_avx2 : alg_diff_kernel_sse2;
}

// Chosen once, before main() runs.
alg_diff_kernel active_kernel = pick_kernel();

} // namespace

alg_diff_kernel alg_diff_kernel_active() {
    return active_kernel;
}

void alg_diff_kernel_select(alg_kernel_kind kind) {
    switch (kind) {
    case ALG_KERNEL_SCALAR:
        active_kernel = alg_diff_kernel_scalar;
        break;
    case ALG_KERNEL_SSE2:
        active_kernel = alg_diff_kernel_sse2;
        break;
    case ALG_KERNEL_AVX2:
        active_kernel = pick_kernel();
        break;
    }
}
