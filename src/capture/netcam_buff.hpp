#pragma once
// One picture buffer of a network camera: the bytes received so far, grown
// in 4096-byte steps and reused for the life of the client.

#include <cstddef>
#include <sys/time.h>

struct netcam_image_buff {
    char *ptr;
    int content_length; // length the camera announced, 0 when it announced none
    size_t size;        // capacity of ptr
    size_t used;        // bytes filled
    struct timeval image_time;
};
using netcam_buff = netcam_image_buff;
using netcam_buff_ptr = netcam_buff *;

// The growth step of a buffer (and the size of a new one's first block).
constexpr size_t NETCAM_BUFF_STEP = 4096;

// Grows buff by one NETCAM_BUFF_STEP when fewer than numbytes bytes are free.
void netcam_check_buffsize(netcam_buff_ptr buff, size_t numbytes);
