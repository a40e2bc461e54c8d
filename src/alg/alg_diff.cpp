// Frame differencing, reference frame upkeep, light switch and switch filter.

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alg/alg.hpp"
#include "alg/alg_kernels.hpp"
#include "frame/draw.hpp"

int alg_diff_fast(const alg_state &s, int max_n_changes, const frame &f) {
    const unsigned char *ref = s.ref;
    const unsigned char *new_var = f.data;
    const int n = s.pixels();
    const int noise = s.noise;
    int step = n / 10000;
    if (step == 0) step = 1;
    const int limit = max_n_changes / step;

    // Counting without a branch per sample and testing the limit once per
    // block of samples gives the same answer: the count only grows.
    const int samples = (n + step - 1) / step; // positions below n
    const unsigned char *r = ref;
    const unsigned char *v = new_var;
    int count = 0;
    for (int s = 0; s < samples;) {
        const int end = samples - s > 128 ? s + 128 : samples;
        int c0 = 0, c1 = 0;
        for (; s + 1 < end; s += 2, r += 2 * step, v += 2 * step) {
            c0 += abs(r[0] - v[0]) > noise;
            c1 += abs(r[step] - v[step]) > noise;
        }
        if (s < end) {
            c0 += abs(r[0] - v[0]) > noise;
            s++, r += step, v += step;
        }
        count += c0 + c1;
        if (count > limit) return 1;
    }
    return 0;
}

int alg_diff_standard(alg_state &s, const alg_params &p, const frame &f) {
    const int n = s.pixels();
    const unsigned char *smf = nullptr;
    int *smb = nullptr;
    if (s.smartmask_speed) {
        smf = s.smartmask_final;
        // The smart mask learns only from frames outside events.
        if (!p.event_in_progress) smb = s.smartmask_buffer;
    }
    // The kernel writes every luminance byte, so the luminance needs no
    // clearing beforehand; it clears the chroma of YUV frames as it goes.
    unsigned char *grey = nullptr;
    int grey_len = 0;
    if (s.type != VIDEO_PALETTE_GREY) {
        grey_len = n / 2;
        if (grey_len > s.size() - n) grey_len = s.size() - n;
        if (grey_len > 0) grey = s.out + n;
    }
    const int diffs = alg_diff_kernel_active()(s.ref, f.data, s.mask, smf, smb, s.out, n, s.noise,
                                               grey, grey_len);
    return diffs;
}

int alg_diff(alg_state &s, const alg_params &p, const frame &f) {
    if (alg_diff_fast(s, p.max_changes / 2, f)) return alg_diff_standard(s, p, f);
    return 0;
}

namespace {

// One pixel of the reference update.
inline void update_ref_pixel(unsigned char *ref, unsigned char *ref_dyn,
                             const unsigned char *virgin, const unsigned char *out,
                             const unsigned char *smf, int j, int threshold_ref, int accept_timer) {
    const bool active = smf ? smf[j] != 0 : true;
    if (abs(ref[j] - virgin[j]) > threshold_ref && active) {
        if (ref_dyn[j] == 0) {
            ref_dyn[j] = 1;
        } else if (ref_dyn[j] > accept_timer) {
            // The change has stayed long enough: take it in.
            ref_dyn[j] = 0;
            ref[j] = virgin[j];
        } else if (out[j]) {
            ref_dyn[j]++;
        } else {
            ref_dyn[j] = 0;
            ref[j] = static_cast<unsigned char>((ref[j] + virgin[j]) / 2);
        }
    } else {
        ref_dyn[j] = 0;
        ref[j] = virgin[j];
    }
}

// The same rule sixteen pixels at a time, each case a mask:
//   big     the pixel differs from the reference by more than the
//           threshold (and the smart mask lets it count);
//   keep    big and either new (count 0) or, within the acceptance time,
//           part of the dovidi: the count goes up, the reference stays;
//   halve   big, counted, within the time and not dovidi: the reference
//           moves half way (rounded down), the count clears;
//   else    the reference takes the pixel, the count clears.
// The count never passes accept_timer + 1 <= 255, so it cannot wrap.
// Returns the pixels done (whole blocks).
template <bool SMF, bool ALWAYS_BIG>
int update_blocks(unsigned char *ref, unsigned char *ref_dyn, const unsigned char *virgin,
                  const unsigned char *out, const unsigned char *smf, int n, int threshold_ref,
                  int accept_timer) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i thr = _mm_set1_epi8(static_cast<char>(threshold_ref > 255 ? 255 : threshold_ref));
    const __m128i timer = _mm_set1_epi8(static_cast<char>(accept_timer < 0 ? 0 : accept_timer));
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref + j));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(virgin + j));
        // small: the pixel just follows the scene.
        __m128i small = zero;
        if (!ALWAYS_BIG) {
            const __m128i d = _mm_or_si128(_mm_subs_epu8(r, v), _mm_subs_epu8(v, r));
            small = _mm_cmpeq_epi8(_mm_subs_epu8(d, thr), zero);
        }
        if (SMF) {
            const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(smf + j));
            small = _mm_or_si128(small, _mm_cmpeq_epi8(f, zero));
        }
        if (_mm_movemask_epi8(small) == 0xFFFF) [[likely]] {
            // The usual case: every pixel of the block follows the scene.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ref + j), v);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ref_dyn + j), zero);
            continue;
        }
        const __m128i dyn = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref_dyn + j));
        const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + j));
        const __m128i fresh = _mm_cmpeq_epi8(dyn, zero);
        const __m128i within = _mm_cmpeq_epi8(_mm_subs_epu8(dyn, timer), zero);
        const __m128i still = _mm_cmpeq_epi8(o, zero); // not part of the dovidi
        // keep = big & (fresh | (within & dovidi))
        const __m128i keep =
            _mm_andnot_si128(small, _mm_or_si128(fresh, _mm_andnot_si128(still, within)));
        // halve = big & within & still & !fresh
        const __m128i halve =
            _mm_andnot_si128(_mm_or_si128(small, fresh), _mm_and_si128(within, still));
        // Half way, rounded down: pavgb rounds up, so take the odd bit back.
        const __m128i avg =
            _mm_sub_epi8(_mm_avg_epu8(r, v), _mm_and_si128(_mm_xor_si128(r, v), one));
        const __m128i nref =
            _mm_or_si128(_mm_and_si128(keep, r),
                         _mm_andnot_si128(keep, _mm_or_si128(_mm_and_si128(halve, avg),
                                                             _mm_andnot_si128(halve, v))));
        const __m128i ndyn = _mm_and_si128(keep, _mm_add_epi8(dyn, one));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ref + j), nref);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ref_dyn + j), ndyn);
    }
    return j;
}

} // namespace

void alg_update_reference_frame(alg_state &s, const alg_params &p, const frame &f, int action) {
    int accept_timer = p.lastrate * 10;
    if (p.lastrate > 5) accept_timer /= (p.lastrate / 3);
    // At most 50 for any rate; the counters are bytes and count to one more.
    if (accept_timer > 254) accept_timer = 254;

    if (action != REFERENCE_UPDATE) {
        memcpy(s.ref, f.data, static_cast<size_t>(s.size()));
        memset(s.ref_dyn, 0, static_cast<size_t>(s.pixels()));
        return;
    }

    const int threshold_ref = s.noise / 5;
    unsigned char *ref = s.ref;
    unsigned char *ref_dyn = s.ref_dyn;
    const unsigned char *virgin = f.data;
    const unsigned char *out = s.out;
    const unsigned char *smf = s.smartmask_final;
    const int n = s.pixels();

    int j = 0;
    if (smf)
        j = threshold_ref < 0
                ? update_blocks<true, true>(ref, ref_dyn, virgin, out, smf, n, 0, accept_timer)
                : update_blocks<true, false>(ref, ref_dyn, virgin, out, smf, n, threshold_ref,
                                             accept_timer);
    else
        j = threshold_ref < 0
                ? update_blocks<false, true>(ref, ref_dyn, virgin, out, smf, n, 0, accept_timer)
                : update_blocks<false, false>(ref, ref_dyn, virgin, out, smf, n, threshold_ref,
                                              accept_timer);
    for (; j < n; j++)
        update_ref_pixel(ref, ref_dyn, virgin, out, smf, j, threshold_ref, accept_timer);
}

int alg_lightswitch(const alg_state &s, const alg_params &p, int diffs) {
    // The option is taken within 0..100; it stays as it was set.
    int percent = p.lightswitch;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const long long limit = static_cast<long long>(percent) * s.pixels() / 100;
    return diffs > limit ? 1 : 0;
}

int alg_switchfilter(const alg_state &s, const alg_params &p, int diffs, const frame &newimg) {
    const int width = s.width;
    const int height = s.height;
    if (width <= 0 || height <= 0) return 0;
    const int linediff = diffs / height;
    int lines = 0;
    int vertlines = 0;
    const unsigned char *out = s.out;
    for (int y = 0; y < height; y++) {
        int line = 0;
        const unsigned char *row = out + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; x++)
            line += row[x] != 0;
        if (line > width / 18) vertlines++;
        if (line > 2 * linediff) lines++;
    }
    // Input switching noise changes a few rows densely; real dovidi spreads
    // over many rows.
    if (vertlines > height / 4 && lines < vertlines / 3) {
        if (p.text_changes) {
            char tmp[40];
            snprintf(tmp, sizeof(tmp), "%d %d", lines, vertlines);
            draw_text(newimg.data, newimg.width - 10, 20, newimg.width, newimg.height, tmp,
                      p.text_double);
        }
        return diffs;
    }
    return 0;
}
