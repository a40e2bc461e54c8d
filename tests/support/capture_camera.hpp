#pragma once
// A camera record as the capture front-end sees it: default options, a
// device, a frame size and no device opened yet, freed with its option
// strings; and the layout of its frames.

#include <cstdlib>
#include <memory>

#include "camera/context.hpp"
#include "conf/config.hpp"
#include "frame/frame.hpp"

struct ctx_deleter {
    void operator()(context *cnt) const {
        conf_free_strings(cnt);
        free(cnt);
    }
};
using ctx_ptr = std::unique_ptr<context, ctx_deleter>;

inline ctx_ptr capture_camera(int threadnr, const char *device, int width = 64, int height = 48) {
    ctx_ptr cnt(context_new());
    cnt->conf = conf_template;
    malloc_strings(cnt.get());
    cnt->threadnr = threadnr;
    cnt->conf.video_device = mystrcpy(cnt->conf.video_device, device);
    cnt->conf.width = width;
    cnt->conf.height = height;
    cnt->cap.threadnr = threadnr;
    cnt->cap.video_dev = -1;
    return cnt;
}

// The frames the camera's source delivers, over data.
inline frame camera_frame(const context *cnt, unsigned char *data = nullptr) {
    frame f;
    f.data = data;
    f.width = cnt->cap.width;
    f.height = cnt->cap.height;
    f.palette = cnt->cap.type;
    return f;
}
