#include "camera/camera_buffers.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alg/alg.hpp"
#include "base/util.hpp"
#include "camera/context.hpp"

namespace {

// Where a plane goes and how many bytes it holds.
struct plane {
    void **where;
    size_t bytes;
};

// Large blocks come back page-aligned, so planes allocated one by one would
// all start at the same offset in their pages, and in a pass that walks
// several of them every load would alias a store of another. Each plane
// therefore starts on a page of its own plus its own 256-byte step, and the
// steps go on from block to block (first_step), so that planes of different
// blocks differ as well. Returns the block to free.
unsigned char *place_planes(const plane *planes, size_t count, size_t first_step) {
    constexpr size_t page = 4096;
    constexpr size_t step = 256;
    size_t offsets[8];
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        total = (total + page - 1) / page * page + ((first_step + i) * step) % page;
        offsets[i] = total;
        total += planes[i].bytes;
    }
    auto *block = static_cast<unsigned char *>(mymalloc(total + page));
    const auto base = reinterpret_cast<uintptr_t>(block);
    unsigned char *aligned = block + (page - base % page) % page;
    for (size_t i = 0; i < count; i++)
        *planes[i].where = aligned + offsets[i];
    return block;
}

// The steps of the planes, one per plane over all blocks.
enum : size_t {
    STEP_FRAME = 0,     // ref, out, ref_dyn, image_virgin
    STEP_SMARTMASK = 4, // smartmask, smartmask_final, smartmask_buffer
    STEP_LABELS = 7,
    STEP_SCRATCH = 8,
    STEP_PREVIEW = 9,
};

template <typename T> void release(unsigned char *&block, std::initializer_list<T **> planes) {
    free(block);
    block = nullptr;
    for (T **p : planes)
        *p = nullptr;
}

size_t pixels_of(const context *cnt) {
    return static_cast<size_t>(cnt->imgs.dovidisize);
}

void fit_smartmask(context *cnt, bool need) {
    alg_state &alg = cnt->alg;
    camera_blocks &b = cnt->blocks;
    if (need == (b.smartmask != nullptr)) return;
    if (!need) {
        free(b.smartmask);
        b.smartmask = nullptr;
        alg.smartmask = alg.smartmask_final = nullptr;
        alg.smartmask_buffer = nullptr;
        return;
    }
    const size_t n = pixels_of(cnt);
    const plane planes[] = {
        {reinterpret_cast<void **>(&alg.smartmask), n},
        {reinterpret_cast<void **>(&alg.smartmask_final), n},
        {reinterpret_cast<void **>(&alg.smartmask_buffer), n * sizeof(int)},
    };
    b.smartmask = place_planes(planes, 3, STEP_SMARTMASK);
    // A new mask masks nothing and has learnt nothing.
    memset(alg.smartmask, 0, n);
    memset(alg.smartmask_final, 255, n);
    memset(alg.smartmask_buffer, 0, n * sizeof(int));
}

void fit_labels(context *cnt, bool need) {
    alg_state &alg = cnt->alg;
    camera_blocks &b = cnt->blocks;
    if (need == (b.labels != nullptr)) return;
    if (!need) {
        free(b.labels);
        b.labels = nullptr;
        alg.labels = nullptr;
        // Nothing refers to the old map any more.
        alg.labelsize_max = 0;
        alg.largest_label = 0;
        return;
    }
    const size_t n = pixels_of(cnt);
    const plane planes[] = {{reinterpret_cast<void **>(&alg.labels), n * sizeof(int)}};
    b.labels = place_planes(planes, 1, STEP_LABELS);
    memset(alg.labels, 0, n * sizeof(int));
}

void fit_scratch(context *cnt, bool full) {
    alg_state &alg = cnt->alg;
    images &imgs = cnt->imgs;
    camera_blocks &b = cnt->blocks;
    const size_t full_size = 3 * pixels_of(cnt);
    // Rotation may turn the frame after this; the rows of either side fit.
    const int longest = imgs.width > imgs.height ? imgs.width : imgs.height;
    const size_t size =
        full ? full_size : alg_scratch_min(longest, imgs.height + imgs.width - longest);
    if (b.scratch && alg.common_size == size) return;
    free(b.scratch);
    const plane planes[] = {{reinterpret_cast<void **>(&imgs.common_buffer), size}};
    b.scratch = place_planes(planes, 1, STEP_SCRATCH);
    alg.common_buffer = imgs.common_buffer;
    alg.common_size = size;
    // The capture conversions need a whole frame's worth.
    cnt->cap.scratch = size >= full_size ? imgs.common_buffer : nullptr;
}

void fit_preview(context *cnt, bool need) {
    images &imgs = cnt->imgs;
    camera_blocks &b = cnt->blocks;
    // A preview held for the event in progress is written when the event
    // ends, whatever the mode is by then.
    if (imgs.preview_image.diffs) need = true;
    if (need == (b.preview != nullptr)) return;
    if (!need) {
        free(b.preview);
        b.preview = nullptr;
        imgs.preview_image.image = nullptr;
        return;
    }
    const plane planes[] = {
        {reinterpret_cast<void **>(&imgs.preview_image.image), static_cast<size_t>(imgs.size)}};
    b.preview = place_planes(planes, 1, STEP_PREVIEW);
    imgs.preview_image.diffs = 0;
}

bool labelling(const config &conf) {
    return conf.despeckle && strchr(conf.despeckle, 'l');
}

} // namespace

void camera_buffers_init(context *cnt) {
    images &imgs = cnt->imgs;
    alg_state &alg = cnt->alg;
    camera_blocks &b = cnt->blocks;
    const size_t size = static_cast<size_t>(imgs.size);
    const size_t n = pixels_of(cnt);
    const plane planes[] = {
        {reinterpret_cast<void **>(&alg.ref), size},
        {reinterpret_cast<void **>(&alg.out), size},
        {reinterpret_cast<void **>(&alg.ref_dyn), n},
        {reinterpret_cast<void **>(&imgs.image_virgin), size},
    };
    b.frame = place_planes(planes, 4, STEP_FRAME);
    memset(alg.out, 0, size);
    memset(alg.ref_dyn, 0, n);
    imgs.preview_image.diffs = 0;
    b.capture_scratch = !cnt->conf.netcam_url;
    camera_buffers_fit(cnt);
}

void camera_buffers_fit(context *cnt) {
    const config &conf = cnt->conf;
    const bool labels = labelling(conf);
    fit_smartmask(cnt, cnt->alg.smartmask_speed != 0);
    fit_labels(cnt, labels);
    fit_scratch(cnt, cnt->blocks.capture_scratch || labels);
    fit_preview(cnt, (cnt->new_img & (PICMODE_FIRST | PICMODE_BEST | PICMODE_CENTER)) != 0);
}

void camera_buffers_release(context *cnt) {
    images &imgs = cnt->imgs;
    alg_state &alg = cnt->alg;
    camera_blocks &b = cnt->blocks;
    release<unsigned char>(b.frame, {&alg.ref, &alg.out, &alg.ref_dyn, &imgs.image_virgin});
    release<unsigned char>(b.smartmask, {&alg.smartmask, &alg.smartmask_final});
    alg.smartmask_buffer = nullptr;
    release<int>(b.labels, {&alg.labels});
    release<unsigned char>(b.scratch, {&imgs.common_buffer, &alg.common_buffer});
    alg.common_size = 0;
    cnt->cap.scratch = nullptr;
    release<unsigned char>(b.preview, {&imgs.preview_image.image});
    imgs.preview_image.diffs = 0;
}
