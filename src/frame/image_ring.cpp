#include "frame/image_ring.hpp"

#include <cstdlib>
#include <cstring>

#include "alg/alg.hpp"
#include "camera/camera_event.hpp"
#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "output/event.hpp"

void image_ring_resize(context *cnt, int new_size) {
    if (cnt->event_nr == cnt->prev_event) return;

    images *imgs = &cnt->imgs;
    int smallest = new_size < imgs->image_ring_size ? new_size : imgs->image_ring_size;
    if (smallest != 0 && imgs->image_ring_in != smallest - 1) return;

    tavrik_log(LOG_INFO, 0, "Resizing pre_capture buffer to %d items", new_size);

    auto *ring =
        static_cast<image_data *>(mymalloc(sizeof(image_data) * (new_size > 0 ? new_size : 1)));
    memset(ring, 0, sizeof(image_data) * (new_size > 0 ? new_size : 1));
    if (smallest > 0) memcpy(ring, imgs->image_ring, sizeof(image_data) * smallest);
    for (int i = smallest; i < new_size; i++) {
        ring[i].image = static_cast<unsigned char *>(mymalloc(imgs->size));
        memset(ring[i].image, 0x80, imgs->size);
    }
    for (int i = smallest; i < imgs->image_ring_size; i++)
        free(imgs->image_ring[i].image);
    free(imgs->image_ring);

    imgs->image_ring = ring;
    imgs->image_ring_size = new_size;
    // After a shrink the oldest slot may be gone; nothing waits there (no
    // event is in progress), so output resumes at the slot after the newest.
    if (imgs->image_ring_out >= new_size) imgs->image_ring_out = 0;
}

void image_ring_destroy(context *cnt) {
    images *imgs = &cnt->imgs;
    if (!imgs->image_ring) return;
    for (int i = 0; i < imgs->image_ring_size; i++)
        free(imgs->image_ring[i].image);
    free(imgs->image_ring);
    imgs->image_ring = nullptr;
    imgs->image_ring_size = 0;
}

void image_save_as_preview(context *cnt, image_data *img) {
    images *imgs = &cnt->imgs;
    unsigned char *own = imgs->preview_image.image;
    imgs->preview_image = *img;
    imgs->preview_image.image = own;
    memcpy(own, img->image, imgs->size);

    // A non-zero diffs marks that a preview is held.
    if (imgs->preview_image.diffs == 0) imgs->preview_image.diffs = 1;

    if (cnt->locate == BOXMODE_PREVIEW)
        alg_draw_location(&img->location, imgs, imgs->width, own, BOXMODE_PREVIEW);
}

void process_image_ring(context *cnt, unsigned int max_images) {
    images *imgs = &cnt->imgs;
    if (!imgs->image_ring || imgs->image_ring_size <= 0) return;

    unsigned int done = 0;

    for (;;) {
        image_data *slot = &imgs->image_ring[imgs->image_ring_out];
        if ((slot->flags & (IMGF_SAVE | IMGF_SAVED)) != IMGF_SAVE) break;

        // Names, commands and rows of this frame expand its own values.
        if (slot->shot < cnt->conf.frame_limit)
            camera_event(cnt, slot, EV_IMAGE_SAVE,
                         event_frame{frame_of(*imgs, slot->image), &slot->timestamp_tm});
        slot->flags |= IMGF_SAVED;

        if (slot->flags & IMGF_DOVIDI) {
            if (cnt->new_img == PICMODE_BEST && slot->diffs > imgs->preview_image.diffs)
                image_save_as_preview(cnt, slot);
            if (cnt->new_img == PICMODE_CENTER && slot->cent_dist < imgs->preview_image.cent_dist)
                image_save_as_preview(cnt, slot);
        }

        if (++imgs->image_ring_out >= imgs->image_ring_size) imgs->image_ring_out = 0;

        if (max_images != static_cast<unsigned int>(-1) && ++done >= max_images) break;
        if (imgs->image_ring_out == imgs->image_ring_in) break;
    }
}
