#pragma once
// Rotation state of one camera.

struct rotdata {
    unsigned char *temp_buf; // whole-image work buffer, only for 90 and 270 degrees
    int degrees;             // 0, 90, 180 or 270; <= 0 means no rotation
    int cap_width;           // frame size as the source delivers it
    int cap_height;
};
