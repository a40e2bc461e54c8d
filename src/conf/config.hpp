#pragma once
// Option values of one context and the option table that drives the
// configuration files, the command line, writing back and the control server.

#include <cstddef>
#include <cstdint>

struct context;

// All option values of one context. "string" members are owned texts or NULL
// (unset). Camera threads read them without a lock; see conf_string_store()
// for how a running daemon replaces one safely.
struct config {
    int setup_mode;
    int width;
    int height;
    int quality;
    int rotate_deg;
    int max_changes;
    int threshold_tune;
    char *output_normal;
    int dovidi_img;
    int output_all;
    int gap;
    int maxmpegtime;
    int snapshot_interval;
    char *locate;
    int input;
    int norm;
    int frame_limit;
    int quiet;
    int ppm;
    int noise;
    int noise_tune;
    int minimum_frame_time;
    int lightswitch;
    int autobright;
    int brightness;
    int contrast;
    int saturation;
    int hue;
    int roundrobin_frames;
    int roundrobin_skip;
    int pre_capture;
    int post_capture;
    int switchfilter;
    int ffmpeg_cap_new;
    int ffmpeg_cap_dovidi;
    int ffmpeg_bps;
    int ffmpeg_vbr;
    int ffmpeg_deinterlace;
    char *ffmpeg_video_codec;
    int webcam_port;
    int webcam_quality;
    int webcam_dovidi;
    int webcam_maxrate;
    int webcam_localhost;
    int webcam_limit;
    int control_port;
    int control_localhost;
    int control_html_output;
    char *control_authentication;
    uint64_t frequency;
    int tuner_number;
    int timelapse;
    char *timelapse_mode;
    char *video_device;
    unsigned short v4l2_palette;
    char *vidpipe;
    char *filepath;
    char *jpegpath;
    char *mpegpath;
    char *snappath;
    char *timepath;
    char *on_event_start;
    char *on_event_end;
    char *mask_file;
    int smart_mask_speed;
    int sql_log_image;
    int sql_log_snapshot;
    int sql_log_mpeg;
    int sql_log_timelapse;
    char *sql_query;
    char *mysql_db;
    char *mysql_host;
    char *mysql_user;
    char *mysql_password;
    char *on_picture_save;
    char *on_area_detected;
    char *on_dovidi_detected;
    char *on_movie_start;
    char *on_movie_end;
    char *on_camera_lost;
    char *dovidividpipe;
    char *netcam_url;
    char *netcam_userpass;
    char *netcam_http;
    char *netcam_proxy;
    unsigned int netcam_tolerant_check;
    char *pgsql_db;
    char *pgsql_host;
    char *pgsql_user;
    char *pgsql_password;
    int pgsql_port;
    int text_changes;
    char *text_left;
    char *text_right;
    char *text_event;
    int text_double;
    char *despeckle;
    char *area_detect;
    int minimum_dovidi_frames;
    char *pid_file;
    int argc;
    char **argv;
};

// Stores a text value into the member at offset conf_value of the context at
// *cnt (and of every following context when that one is thread 0). Returns the
// (possibly reallocated) context list.
typedef context **(*conf_copy_func)(context **cnt, const char *str, int conf_value);
// Renders the member of row parm for context cnt[threadnr]; NULL when a camera's
// value equals the main context's.
typedef const char *(*conf_print_func)(context **cnt, char **str, int parm, unsigned int threadnr);

struct config_param {
    const char *param_name;
    const char *param_help;
    unsigned short main_thread;
    int conf_value;
    conf_copy_func copy;
    conf_print_func print;
};

extern const config conf_template;
extern const config_param config_params[];
// Number of option rows (without the terminating row).
extern const int config_params_count;

context **copy_bool(context **cnt, const char *str, int val_ptr);
context **copy_int(context **cnt, const char *str, int val_ptr);
context **copy_short(context **cnt, const char *str, int val_ptr);
context **copy_string(context **cnt, const char *str, int val_ptr);
// The "thread" row: reads a camera file into a new context (configuration files).
context **config_thread(context **cnt, const char *str, int val);

const char *print_bool(context **cnt, char **str, int parm, unsigned int threadnr);
const char *print_int(context **cnt, char **str, int parm, unsigned int threadnr);
const char *print_short(context **cnt, char **str, int parm, unsigned int threadnr);
const char *print_string(context **cnt, char **str, int parm, unsigned int threadnr);
const char *print_thread(context **cnt, char **str, int parm, unsigned int threadnr);

const char *config_type(const config_param *configparam);

// Owned copy of a string; NULL for NULL or empty input.
char *mystrdup(const char *from);
// Releases `to` and returns mystrdup(from).
char *mystrcpy(char *to, const char *from);
// Gives the context its own copy of every string option.
void malloc_strings(context *cnt);

// Index of the option row called name, or -1.
int config_param_index(const char *name);
// True when the row stores a string member.
bool config_param_is_string(const config_param *row);

// String options are replaced while camera threads may be reading them.
// conf_string_store() publishes the new pointer atomically and keeps the old
// text alive on a retired list instead of freeing it; conf_retired_free()
// releases that list and must only be called while no camera thread runs
// (start-up, restart and shutdown).
void conf_string_store(char **member, char *value);
void conf_retired_free();
// Releases every string option of the context (end of its life).
void conf_free_strings(context *cnt);
