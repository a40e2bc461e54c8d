/*
 * One step of a brightness regulator: the mean of every 101st byte of the last frame is checked
 * against a band of target ± 10, and viddev->brightness moves toward the target by a fifth of the
 * gap plus one.
 */
#include "capture/video_dev.hpp"

#include <algorithm>

#include "conf/config.hpp"

int vid_do_autobright(const config &conf, const frame &last, video_dev *viddev) {
    int target = conf.brightness ? conf.brightness : 128;
    int high = std::min(target + 10, 255);
    int low = std::max(target - 10, 1);

    const unsigned char *image = last.data;
    long sum = 0;
    int count = 0;
    if (image) {
        for (int i = 0; i < last.pixels(); i += 101) {
            sum += image[i];
            count++;
        }
    }
    int avg = count ? static_cast<int>(sum / count) : 0;

    if (avg > high) {
        // Target 128, mean 180: step is 52 / 5 + 1 = 11, so brightness 100 becomes 89.
        int step = std::min((avg - target) / 5 + 1, viddev->brightness);
        if (viddev->brightness > step + 1) {
            viddev->brightness -= step;
            return 1;
        }
    } else if (avg < low) {
        int step = std::min((target - avg) / 5 + 1, 255 - viddev->brightness);
        if (viddev->brightness < 255 - step) {
            viddev->brightness += step;
            return 1;
        }
    }
    return 0;
}
