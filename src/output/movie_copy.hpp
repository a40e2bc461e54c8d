#pragma once
// Movies written from a camera's own H.264/H.265 packets (stream copy)
// into fragmented MP4, as the encoded "mp4" and "hevc" movies are: no
// decoding and encoding for the movie. The packets keep the camera's
// timestamps (shifted so that the movie starts at 0) and each one lasts until
// the next. Burnt-in text cannot be in such movies: the pictures are the
// camera's.

#include <cstdint>

struct AVCodecParameters;
struct AVPacket;
struct netcam_av;
struct movie_copy;

// Creates filename + ".mp4" (the buffer must have 4 bytes to spare; it holds
// the full name afterwards) for a stream with these parameters whose
// timestamps count in units of tb_num/tb_den seconds. Missing directories are
// created. NULL after logging.
movie_copy *movie_copy_open(char *filename, const AVCodecParameters *par, int tb_num, int tb_den);
// Adds one packet of the stream, taking over its reference. The packet is
// written when the next one shows how long it lasts (or at close). 0, or -1
// when writing failed (logged; the movie goes on).
int movie_copy_put(movie_copy *m, AVPacket *pkt);
// Packets taken so far.
int movie_copy_frames(const movie_copy *m);
// Writes what is held back and the end of the file, closes it and frees m.
// 0, or -1 when writing failed (logged).
int movie_copy_close(movie_copy *m);

// A movie from a network camera's kept packets, starting at the last key
// frame at or before first_us (the captured_us of the first picture the
// movie is to show). NULL after logging when the camera's packets cannot be
// copied.
movie_copy *movie_copy_start(netcam_av *cam, char *filename, int64_t first_us);
// Writes the camera's packets that arrived up to until_us (the captured_us of
// the picture just added to the event). 0, or -1 when the camera was
// re-opened since the movie began: its stream starts anew, so this movie
// should be closed (logged once).
int movie_copy_feed(movie_copy *m, netcam_av *cam, int64_t until_us);
