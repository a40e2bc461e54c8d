// Frame differencing, reference frame upkeep, light switch and switch filter.

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alg/alg.hpp"
#include "alg/alg_kernels.hpp"
#include "frame/draw.hpp"

int alg_diff_fast(context *cnt, int max_n_changes, unsigned char *new_var) {
    const images *imgs = &cnt->imgs;
    const unsigned char *ref = imgs->ref;
    const int n = imgs->dovidisize;
    const int noise = cnt->noise;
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

int alg_diff_standard(context *cnt, unsigned char *new_var) {
    images *imgs = &cnt->imgs;
    const int n = imgs->dovidisize;
    const unsigned char *smf = nullptr;
    int *smb = nullptr;
    if (cnt->smartmask_speed) {
        smf = imgs->smartmask_final;
        // The smart mask learns only from frames outside events.
        if (cnt->event_nr != cnt->prev_event) smb = imgs->smartmask_buffer;
    }
    // The kernel writes every luminance byte, so the luminance needs no
    // clearing beforehand; it clears the chroma of YUV frames as it goes.
    unsigned char *grey = nullptr;
    int grey_len = 0;
    if (imgs->type != VIDEO_PALETTE_GREY) {
        grey_len = n / 2;
        if (grey_len > imgs->size - n) grey_len = imgs->size - n;
        if (grey_len > 0) grey = imgs->out + n;
    }
    const int diffs = alg_diff_kernel_active()(imgs->ref, new_var, imgs->mask, smf, smb, imgs->out,
                                               n, cnt->noise, grey, grey_len);
    return diffs;
}

int alg_diff(context *cnt, unsigned char *new_var) {
    if (alg_diff_fast(cnt, cnt->conf.max_changes / 2, new_var))
        return alg_diff_standard(cnt, new_var);
    return 0;
}

namespace {

// One pixel of the reference update.
inline void update_ref_pixel(unsigned char *ref, int *ref_dyn, const unsigned char *virgin,
                             const unsigned char *out, const unsigned char *smf, int j,
                             int threshold_ref, int accept_timer) {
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

} // namespace

void alg_update_reference_frame(context *cnt, int action) {
    images *imgs = &cnt->imgs;
    int accept_timer = cnt->lastrate * 10;
    if (cnt->lastrate > 5) accept_timer /= (cnt->lastrate / 3);

    if (action != REFERENCE_UPDATE) {
        memcpy(imgs->ref, imgs->image_virgin, static_cast<size_t>(imgs->size));
        memset(imgs->ref_dyn, 0, static_cast<size_t>(imgs->dovidisize) * sizeof(int));
        return;
    }

    const int threshold_ref = cnt->noise / 5;
    unsigned char *ref = imgs->ref;
    int *ref_dyn = imgs->ref_dyn;
    const unsigned char *virgin = imgs->image_virgin;
    const unsigned char *out = imgs->out;
    const unsigned char *smf = imgs->smartmask_final;
    const int n = imgs->dovidisize;

    // Blocks of 16 pixels that all follow the scene (the usual case) are
    // copied straight; any other block takes the per-pixel rule.
    const __m128i zero = _mm_setzero_si128();
    const int thr8 = threshold_ref < 0 ? 0 : (threshold_ref > 255 ? 255 : threshold_ref);
    const __m128i thr = _mm_set1_epi8(static_cast<char>(thr8));
    const bool always_big = threshold_ref < 0;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ref + j));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(virgin + j));
        const __m128i d = _mm_or_si128(_mm_subs_epu8(r, v), _mm_subs_epu8(v, r));
        __m128i small = _mm_cmpeq_epi8(_mm_subs_epu8(d, thr), zero);
        if (always_big) small = zero;
        if (smf) {
            const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(smf + j));
            small = _mm_or_si128(small, _mm_cmpeq_epi8(f, zero));
        }
        if (_mm_movemask_epi8(small) == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ref + j), v);
            auto *dyn = reinterpret_cast<__m128i *>(ref_dyn + j);
            _mm_storeu_si128(dyn, zero);
            _mm_storeu_si128(dyn + 1, zero);
            _mm_storeu_si128(dyn + 2, zero);
            _mm_storeu_si128(dyn + 3, zero);
        } else {
            for (int k = j; k < j + 16; k++)
                update_ref_pixel(ref, ref_dyn, virgin, out, smf, k, threshold_ref, accept_timer);
        }
    }
    for (; j < n; j++)
        update_ref_pixel(ref, ref_dyn, virgin, out, smf, j, threshold_ref, accept_timer);
}

int alg_lightswitch(context *cnt, int diffs) {
    if (cnt->conf.lightswitch < 0) cnt->conf.lightswitch = 0;
    if (cnt->conf.lightswitch > 100) cnt->conf.lightswitch = 100;
    const long long limit =
        static_cast<long long>(cnt->conf.lightswitch) * cnt->imgs.dovidisize / 100;
    return diffs > limit ? 1 : 0;
}

int alg_switchfilter(context *cnt, int diffs, unsigned char *newimg) {
    const images *imgs = &cnt->imgs;
    const int width = imgs->width;
    const int height = imgs->height;
    if (width <= 0 || height <= 0) return 0;
    const int linediff = diffs / height;
    int lines = 0;
    int vertlines = 0;
    const unsigned char *out = imgs->out;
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
        if (cnt->conf.text_changes) {
            char tmp[40];
            snprintf(tmp, sizeof(tmp), "%d %d", lines, vertlines);
            draw_text(newimg, width - 10, 20, width, height, tmp, cnt->conf.text_double);
        }
        return diffs;
    }
    return 0;
}
