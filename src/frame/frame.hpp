#pragma once
// The frame record and the per-camera image store: the ring of recent frames
// with their flags, the last captured frame before any drawing, the preview
// and the scratch buffer.

#include <cstddef>
#include <cstdint>
#include <ctime>

// Image flags.
enum : unsigned int {
    IMGF_DOVIDI = 1,
    IMGF_TRIGGER = 2,
    IMGF_SAVE = 4,
    IMGF_SAVED = 8,
    IMGF_PRECAPTURE = 16,
    IMGF_POSTCAPTURE = 32,
};

// Box drawing modes (context locate), from the locate option.
enum : int {
    BOXMODE_OFF = 0,
    BOXMODE_ON = 1,
    BOXMODE_PREVIEW = 2,
};

// Pixel layouts of a frame (the V4L1 palette codes of those layouts).
enum : int {
    VIDEO_PALETTE_GREY = 1,
    VIDEO_PALETTE_YUV420P = 15,
};

struct coord {
    int x;
    int y;
    int width;
    int height;
    int minx;
    int maxx;
    int miny;
    int maxy;
};

struct image_data {
    unsigned char *image;
    int diffs;
    time_t timestamp;
    struct tm timestamp_tm;
    int shot;
    unsigned long cent_dist;
    unsigned int flags;
    coord location;
    int total_labels;
    // When the frame was captured, microseconds since the epoch (0: unknown);
    // stream-copy movies find the camera's packets of the frame by it.
    int64_t captured_us;
};

struct images {
    image_data *image_ring;
    int image_ring_size;
    int image_ring_in;
    int image_ring_out;
    unsigned char *image_virgin;
    image_data preview_image;
    unsigned char *common_buffer;
    int width;
    int height;
    int type;
    int size;
    int dovidisize;
};

// One picture: planar YUV 4:2:0 (the luminance plane followed by the U and V
// planes of (width / 2) x (height / 2) bytes) or grey (the luminance plane
// alone). The record does not own its bytes.
struct frame {
    unsigned char *data = nullptr;
    int width = 0;
    int height = 0;
    int palette = VIDEO_PALETTE_YUV420P;
    // When the picture was captured, microseconds since the epoch (0: unknown).
    int64_t captured_us = 0;

    int pixels() const { return width * height; }
    size_t size() const {
        size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
        return palette == VIDEO_PALETTE_GREY ? n : n * 3 / 2;
    }
    unsigned char *y() const { return data; }
    unsigned char *u() const { return palette == VIDEO_PALETTE_GREY ? nullptr : data + pixels(); }
    unsigned char *v() const {
        return palette == VIDEO_PALETTE_GREY ? nullptr : data + pixels() + pixels() / 4;
    }
};

// A frame over an image buffer of the store's size and layout.
inline frame frame_of(const images &imgs, unsigned char *data, int64_t captured_us = 0) {
    frame f;
    f.data = data;
    f.width = imgs.width;
    f.height = imgs.height;
    f.palette = imgs.type;
    f.captured_us = captured_us;
    return f;
}
