/*
 * Keeps a camera's ring of image_data slots, each owning a buffer of imgs->size bytes. Resizing
 * builds a new array that takes over the records and buffers of the surviving first slots,
 * allocates new buffers filled with 0x80 for added slots, and frees the buffers of dropped slots.
 * Destroying frees every slot buffer and then the array. The preview keeps a buffer of its own,
 * into which the chosen frame is copied.
 */
#include "frame/image_ring.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/util.hpp"
#include "frame/box.hpp"

void image_ring_resize(images *imgs, int new_size, bool event_in_progress) {
    if (event_in_progress) return;

    int smallest = new_size < imgs->image_ring_size ? new_size : imgs->image_ring_size;
    // The ring is resized only when the newest frame sits in the last surviving slot. Going from
    // 10 slots to 4, or from 4 to 10, both need image_ring_in == 3. An empty ring or a new size of
    // 0 resizes at once.
    if (smallest != 0 && imgs->image_ring_in != smallest - 1) return;

    tavrik_log(LOG_INFO, 0, "Resizing pre_capture buffer to %d items", new_size);

    auto *ring =
        static_cast<image_data *>(mymalloc(sizeof(image_data) * (new_size > 0 ? new_size : 1)));
    memset(ring, 0, sizeof(image_data) * (new_size > 0 ? new_size : 1));
    // The surviving records are moved with their image pointers, so the new array now owns those
    // buffers. Only the buffers of dropped slots are freed below.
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

void image_ring_destroy(images *imgs) {
    if (!imgs->image_ring) return;
    for (int i = 0; i < imgs->image_ring_size; i++)
        free(imgs->image_ring[i].image);
    free(imgs->image_ring);
    imgs->image_ring = nullptr;
    imgs->image_ring_size = 0;
}

void image_save_as_preview(images *imgs, const image_data *img, int locate) {
    // The struct copy would overwrite the preview's buffer pointer, so that pointer is saved and
    // put back. The preview buffer must already hold imgs->size bytes.
    unsigned char *own = imgs->preview_image.image;
    imgs->preview_image = *img;
    imgs->preview_image.image = own;
    memcpy(own, img->image, imgs->size);

    // A non-zero diffs marks that a preview is held.
    if (imgs->preview_image.diffs == 0) imgs->preview_image.diffs = 1;

    if (locate == BOXMODE_PREVIEW)
        alg_draw_location(&img->location, frame_of(*imgs, own), nullptr, BOXMODE_PREVIEW);
}
