// Automatic noise and threshold tuning and the smart mask.

#include <cstdlib>

#include "alg/alg.hpp"

void alg_noise_tune(alg_state &s, const frame &f) {
    const unsigned char *ref = s.ref;
    const unsigned char *new_var = f.data;
    const unsigned char *mask = s.mask;
    const unsigned char *smf = s.smartmask_final;
    const int n = s.pixels();
    long long sum = 0;
    long long count = 0;
    for (int i = 0; i < n; i++) {
        if (smf && !smf[i]) continue;
        int diff = abs(ref[i] - new_var[i]);
        if (mask) diff = diff * mask[i] / 255;
        sum += diff + 1;
        count++;
    }
    // Three times the mean of diff + 1.
    if (count > 3) sum = sum / (count / 3);
    s.noise = static_cast<int>((sum + s.noise) / 2 + 4);
}

void alg_threshold_tune(alg_state &s, const alg_params &p, int diffs, int dovidi) {
    if (!diffs) return;
    int *hist = s.diffs_last;
    const int quarter = s.threshold / 4;
    long long sum = 0;
    for (int i = 0; i < 256; i++)
        sum += hist[i];

    // While dovidi lasts the history flattens to a quarter of the threshold,
    // so the threshold does not fall because of the event itself.
    int top = diffs;
    for (int i = 0; i < 255; i++) {
        hist[i] = (dovidi || hist[i + 1] == 0) ? quarter : hist[i + 1];
        if (hist[i] > top) top = hist[i];
    }
    hist[255] = dovidi ? quarter : diffs;

    long long limit = 2LL * top;
    if (sum / 64 > limit) limit = sum / 64;
    if (limit < p.max_changes) s.threshold = static_cast<int>((limit + s.threshold) / 2);
}

void alg_tune_smartmask(alg_state &s, const alg_params &p) {
    unsigned char *smartmask = s.smartmask;
    unsigned char *smf = s.smartmask_final;
    int *smb = s.smartmask_buffer;
    const int n = s.pixels();
    int sensitivity = (11 - s.smartmask_speed) * p.lastrate;
    // A camera that managed no frame in the last second has lastrate 0;
    // never divide by it.
    if (sensitivity < 1) sensitivity = 1;

    for (int i = 0; i < n; i++) {
        int level = smartmask[i];
        if (level > 0) level--;
        const int q = smb[i] / sensitivity;
        if (q) {
            if (level > q + 80)
                level = 80;
            else
                level = level + q > 255 ? 255 : level + q;
            smb[i] %= sensitivity;
        }
        smartmask[i] = static_cast<unsigned char>(level);
        smf[i] = level <= 20 ? 255 : 0;
    }
    // Every masked pixel masks its neighbours too; outside the picture counts
    // as active.
    erode9(smf, s.width, s.height, s.common_buffer, 255);
    erode5(smf, s.width, s.height, s.common_buffer, 255);
}
