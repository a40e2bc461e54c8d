#pragma once
// Detection buffers, parameters and a new frame, laid out as the camera
// thread sets them up, for the detection tests.

#include <cstring>
#include <vector>

#include "alg/alg.hpp"

struct test_camera {
    alg_state s{};
    // The option defaults and a camera at 25 frames a second, no event.
    alg_params p{1500, 0, nullptr, 0, 0, 25, false};
    unsigned char *image_virgin; // the new frame's bytes
    // One block for all planes, each starting at a different offset modulo
    // 4 KiB, like the daemon's buffers.
    std::vector<unsigned char> bytes;
    std::vector<int> ints;

    test_camera(int width, int height, int type = VIDEO_PALETTE_YUV420P) {
        s.width = width;
        s.height = height;
        s.type = type;
        const size_t size = static_cast<size_t>(s.size()) + 64;
        const size_t n = static_cast<size_t>(s.pixels()) + 64;
        const size_t common = static_cast<size_t>(s.pixels()) * 3 + 64;
        bytes.assign(size * 3 + n * 4 + common + 64 * 9, 0);
        size_t at = 0;
        auto take = [&](size_t len) {
            unsigned char *q = bytes.data() + at;
            at += len + 64;
            return q;
        };
        s.ref = take(size);
        s.out = take(size);
        image_virgin = take(size);
        s.smartmask = take(n);
        s.smartmask_final = take(n);
        s.common_buffer = take(common);
        s.common_size = common;
        s.ref_dyn = take(n);
        mask_storage = take(n);
        s.mask = nullptr;
        ints.assign(n * 2 + 64, 0);
        s.smartmask_buffer = ints.data();
        s.labels = ints.data() + n + 16;
        memset(s.smartmask_final, 255, static_cast<size_t>(s.pixels()));
        s.noise = 32;
        s.threshold = 1500;
    }
    test_camera(const test_camera &) = delete;
    test_camera &operator=(const test_camera &) = delete;

    // The new frame (image_virgin) as detection takes it.
    frame virgin() const {
        frame f;
        f.data = image_virgin;
        f.width = s.width;
        f.height = s.height;
        f.palette = s.type;
        return f;
    }
    int size() const { return s.size(); }
    int pixels() const { return s.pixels(); }
    void use_mask() { s.mask = mask_storage; }
    unsigned char &out_at(int x, int y) { return s.out[y * s.width + x]; }

  private:
    unsigned char *mask_storage;
};
