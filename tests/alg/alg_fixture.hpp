#pragma once
// A camera context with its detection buffers, as the camera thread sets
// them up, for the detection tests.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alg/alg.hpp"
#include "conf/config.hpp"

struct test_camera {
    context *cnt;
    image_data frame{};
    // One block for all planes, each starting at a different offset modulo
    // 4 KiB, like the daemon's buffers.
    std::vector<unsigned char> bytes;
    std::vector<int> ints;

    test_camera(int width, int height, int type = VIDEO_PALETTE_YUV420P) {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        images &imgs = cnt->imgs;
        imgs.width = width;
        imgs.height = height;
        imgs.type = type;
        imgs.dovidisize = width * height;
        imgs.size = type == VIDEO_PALETTE_GREY ? imgs.dovidisize : imgs.dovidisize * 3 / 2;
        const size_t size = static_cast<size_t>(imgs.size) + 64;
        const size_t n = static_cast<size_t>(imgs.dovidisize) + 64;
        const size_t common = static_cast<size_t>(imgs.dovidisize) * 3 + 64;
        bytes.assign(size * 3 + n * 3 + common + 64 * 8, 0);
        size_t at = 0;
        auto take = [&](size_t len) {
            unsigned char *p = bytes.data() + at;
            at += len + 64;
            return p;
        };
        imgs.ref = take(size);
        imgs.out = take(size);
        imgs.image_virgin = take(size);
        imgs.smartmask = take(n);
        imgs.smartmask_final = take(n);
        imgs.common_buffer = take(common);
        mask_storage = take(n);
        imgs.mask = nullptr;
        ints.assign(n * 3 + 64, 0);
        imgs.ref_dyn = ints.data();
        imgs.smartmask_buffer = ints.data() + n;
        imgs.labels = ints.data() + 2 * n + 16;
        memset(imgs.smartmask_final, 255, static_cast<size_t>(imgs.dovidisize));
        cnt->noise = cnt->conf.noise;
        cnt->threshold = cnt->conf.max_changes;
        cnt->event_nr = 1;
        cnt->prev_event = 0;
        cnt->current_image = &frame;
    }
    ~test_camera() {
        conf_free_strings(cnt);
        free(cnt);
    }
    test_camera(const test_camera &) = delete;
    test_camera &operator=(const test_camera &) = delete;

    images &imgs() { return cnt->imgs; }
    void use_mask() { cnt->imgs.mask = mask_storage; }
    void set_despeckle(const char *letters) {
        free(cnt->conf.despeckle);
        cnt->conf.despeckle = mystrdup(letters);
    }
    unsigned char &out_at(int x, int y) { return cnt->imgs.out[y * cnt->imgs.width + x]; }

  private:
    unsigned char *mask_storage;
};
