#pragma once
// Decoding of network camera pictures into planar YUV 4:2:0: the newest
// picture is taken over from the receiving thread and decoded with the
// shared JPEG decoder (jpeg_decode.hpp).

struct netcam_context;

// Takes the newest picture and decodes it into image (width x height of the
// client). NETCAM_PICTURE; NETCAM_NO_NEW_PICTURE when none arrived within the
// wait; NETCAM_HEADER_WARNING or NETCAM_BAD_PICTURE when it cannot be used.
int netcam_proc_jpeg(netcam_context *netcam, unsigned char *image);
// Size and JFIF marker of the newest picture into the client. 0, or the
// decoder's flags (NETCAM_NO_NEW_PICTURE when there is no new picture).
int netcam_get_dimensions(netcam_context *netcam);
// Waits up to the new-picture wait for a picture the camera thread has not
// had yet and makes it jpegbuf. 0, or NETCAM_NO_NEW_PICTURE.
int netcam_init_jpeg(netcam_context *netcam);
