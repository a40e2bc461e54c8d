// Automatic noise and threshold tuning and the smart mask.

#include <cstdlib>

#include "alg/alg.hpp"

void alg_noise_tune(context *cnt, unsigned char *new_var) {
    const images *imgs = &cnt->imgs;
    const unsigned char *ref = imgs->ref;
    const unsigned char *mask = imgs->mask;
    const unsigned char *smf = imgs->smartmask_final;
    long long sum = 0;
    long long count = 0;
    for (int i = 0; i < imgs->dovidisize; i++) {
        if (smf && !smf[i]) continue;
        int diff = abs(ref[i] - new_var[i]);
        if (mask) diff = diff * mask[i] / 255;
        sum += diff + 1;
        count++;
    }
    // Three times the mean of diff + 1.
    if (count > 3) sum = sum / (count / 3);
    cnt->noise = static_cast<int>((sum + cnt->noise) / 2 + 4);
}

void alg_threshold_tune(context *cnt, int diffs, int dovidi) {
    if (!diffs) return;
    int *hist = cnt->diffs_last;
    const int quarter = cnt->threshold / 4;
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
    if (limit < cnt->conf.max_changes)
        cnt->threshold = static_cast<int>((limit + cnt->threshold) / 2);
}

void alg_tune_smartmask(context *cnt) {
    images *imgs = &cnt->imgs;
    unsigned char *smartmask = imgs->smartmask;
    unsigned char *smf = imgs->smartmask_final;
    int *smb = imgs->smartmask_buffer;
    int sensitivity = (11 - cnt->smartmask_speed) * cnt->lastrate;
    // A camera that managed no frame in the last second has lastrate 0;
    // never divide by it.
    if (sensitivity < 1) sensitivity = 1;

    for (int i = 0; i < imgs->dovidisize; i++) {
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
    erode9(smf, imgs->width, imgs->height, imgs->common_buffer, 255);
    erode5(smf, imgs->width, imgs->height, imgs->common_buffer, 255);
}
