#pragma once
// Everything one camera owns: the context, its images and the image ring.

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "conf/config.hpp"
#include "track/track_types.hpp"
#include "video/rotate_types.hpp"
#include "webcam/webcam_types.hpp"

struct netcam_context;
struct ffmpeg;
struct st_mysql;

// Image flags.
enum : unsigned int {
    IMGF_DOVIDI = 1,
    IMGF_TRIGGER = 2,
    IMGF_SAVE = 4,
    IMGF_SAVED = 8,
    IMGF_PRECAPTURE = 16,
    IMGF_POSTCAPTURE = 32,
};

// Normal-picture modes (context new_img), from output_normal.
enum : unsigned short {
    PICMODE_OFF = 0,
    PICMODE_ON = 1,
    PICMODE_FIRST = 2,
    PICMODE_BEST = 4,
    PICMODE_CENTER = 8,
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
};

struct images {
    image_data *image_ring;
    int image_ring_size;
    int image_ring_in;
    int image_ring_out;
    unsigned char *ref;
    unsigned char *out;
    int *ref_dyn;
    unsigned char *image_virgin;
    image_data preview_image;
    unsigned char *mask;
    unsigned char *smartmask;
    unsigned char *smartmask_final;
    unsigned char *common_buffer;
    int *smartmask_buffer;
    int *labels;
    int *labelsize;
    int width;
    int height;
    int type;
    int size;
    int dovidisize;
    int labelgroup_max;
    int labels_above;
    int labelsize_max;
    int largest_label;
    // One allocation holding the per-camera planes above (ref, out, ref_dyn,
    // image_virgin, the smart mask buffers, labels, labelsize, the preview
    // and common_buffer), placed so that no two start at the same address
    // modulo 4 KiB.
    unsigned char *buffer_block;
};

enum { PATH_MAX_TAVRIK = 4096 };

// The per-camera record. Entry 0 of cnt_list is the main context.
// Kept a plain, trivially copyable record: camera contexts start as copies of
// the main one, and the option table addresses members by their offset.
struct context {
    char conf_filename[PATH_MAX_TAVRIK];
    int threadnr;
    unsigned short daemon;
    char pid_file[PATH_MAX_TAVRIK];

    config conf;
    images imgs;
    trackoptions track;
    netcam_context *netcam;
    image_data *current_image;
    unsigned short new_img;
    int locate;
    rotdata rotate_data;

    int noise;
    int threshold;
    int diffs_last[256];
    int smartmask_speed;

    // Set from other threads or signal handlers, polled once per pass.
    volatile unsigned short snapshot;
    volatile unsigned short makemovie;
    volatile unsigned short finish;
    volatile unsigned short restart;
    volatile unsigned short running;
    volatile int watchdog;

    pthread_t thread_id;

    int event_nr;
    int prev_event;
    int lightswitch_framecounter;
    char text_event_string[PATH_MAX_TAVRIK];
    int postcap;
    short shots;
    unsigned short detecting_dovidi;
    struct tm *currenttime_tm;
    struct tm *eventtime_tm;
    time_t currenttime;
    time_t lasttime;
    time_t eventtime;
    time_t connectionlosttime;
    int lastrate;
    unsigned short startup_frames;
    unsigned short moved;
    unsigned short pause;
    int missing_frame_counter;
    unsigned short lost_connection;

    int video_dev;
    int pipe;
    int mpipe;

    struct webcam webcam;
    int stream_count;

    int sql_mask;
    st_mysql *database;

    ffmpeg *ffmpeg_new;
    ffmpeg *ffmpeg_dovidi;
    ffmpeg *ffmpeg_timelapse;
    char newfilename[PATH_MAX_TAVRIK];
    char dovidifilename[PATH_MAX_TAVRIK];
    char timelapsefilename[PATH_MAX_TAVRIK];
};

// Fills a zeroed context with its creation values: noise 255, lastrate 25,
// the tracking defaults, closed loopback descriptors and no stream socket.
void context_init(context *cnt);
// Allocates a zeroed, initialised context (released with free()).
context *context_new();

// new_img from the output_normal option (any letter case; other texts: off).
unsigned short picmode_from_option(const char *output_normal);
// locate from the locate option ("on", "preview", anything else off).
int boxmode_from_option(const char *locate);
