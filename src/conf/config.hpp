#pragma once
// Option values of one camera (or of the whole process), the option table that
// drives configuration files, the command line, writing back and the control
// server, and the published records camera threads take their options from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// All option values of one record. "string" members are texts the record owns,
// or NULL (unset). A camera thread works on a copy it takes from the record
// published for it (conf_published); nothing writes a record another thread
// reads.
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
    // Retention of recordings (all off by default): largest total size and
    // minimum free space as texts ("2G", "20%"), largest age in days, and the
    // SQL statement run for each removed file.
    char *retention_max_size;
    char *retention_min_free;
    int retention_max_age;
    char *retention_sql_query;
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
    char *netcam_transport;
    int netcam_tls_verify;
    char *netcam_hwaccel;
    int netcam_stream_copy;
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

    // Option daemon: detach from the terminal (main record).
    int daemon;
    // The pan/tilt options; the camera hands them to its tracking record.
    unsigned short track_type;
    int track_auto;
    char *track_port;
    unsigned short track_motorx;
    unsigned short track_motory;
    unsigned short track_maxx;
    unsigned short track_maxy;
    unsigned short track_iomojo_id;
    unsigned short track_step_angle_x;
    unsigned short track_step_angle_y;
    unsigned short track_move_wait;
    unsigned short track_speed;
    unsigned short track_stepsize;
    // The configuration file this record was read from ("thread" lines name
    // the camera files); owned, NULL when there was none.
    char *conf_filename;
};

// What a row's member holds.
enum class conf_type : unsigned char {
    boolean,   // int, 0 or 1
    integer,   // int
    integer64, // uint64_t, set as a 32-bit int
    shortint,  // unsigned short
    string,    // owned text or NULL
    word,      // owned text, one of the row's words, or NULL
    thread,    // the camera files (conf_filename of the records after the main one)
};

// What a number outside a row's range becomes.
enum class conf_rule : unsigned char {
    refuse,  // the option keeps its value
    clamp,   // the nearest bound
    replace, // the row's replacement value
};

// A value that passed its row's checks, ready to be stored.
struct conf_value {
    long long number = 0;
    std::string text;
    bool unset = false; // strings: no value
};

struct config_param;

// Turns a value text into a checked value for the row. Returns 0, or -1 when
// the value is refused (logged with origin: a file and line, the command line
// or a control request).
typedef int (*conf_copy_func)(const config_param *row, const char *str, conf_value *out,
                              const char *origin);
// Renders the member of row parm for record cnt[threadnr]; NULL when a camera's
// value equals the main record's (cnt[0]). str: see print_thread.
typedef const char *(*conf_print_func)(const config *const *cnt, char **str, int parm,
                                       unsigned int threadnr);
// A row's own rule for a value its words or range do not allow. Returns 0 with
// the value replaced, or -1 (logged) to refuse it.
typedef int (*conf_check_func)(const config_param *row, conf_value *value, const char *origin);

// One option. Everything known about it is here: the defaults record, the
// checks, reading, printing and the control pages all work from the rows.
struct config_param {
    const char *param_name;
    const char *param_help;
    unsigned short main_thread; // 1: belongs to the process, meaningful in the main record
    conf_type type;
    size_t conf_value;        // offset of the member inside config
    long long def_number;     // default of a bool or number
    const char *def_text;     // default of a text; NULL: unset
    long long min, max;       // allowed numbers
    int step;                 // numbers must be multiples of it (0: any)
    conf_rule below, above;   // numbers under min / over max
    long long replacement;    // for conf_rule::replace
    const char *const *words; // word rows: the allowed words, NULL-terminated
    bool required;            // word rows: may not be unset
    conf_check_func check;    // NULL, or the row's own rule for what is not allowed
    conf_copy_func copy;
    conf_print_func print;
};

// Every default, made from the rows. Strings are the rows' constant texts;
// records get their own copies (conf_new, malloc_strings).
extern const config conf_template;
extern const config_param config_params[];
// Number of option rows (without the terminating row).
extern const int config_params_count;

int copy_bool(const config_param *row, const char *str, conf_value *out, const char *origin);
int copy_int(const config_param *row, const char *str, conf_value *out, const char *origin);
int copy_short(const config_param *row, const char *str, conf_value *out, const char *origin);
int copy_string(const config_param *row, const char *str, conf_value *out, const char *origin);
int copy_word(const config_param *row, const char *str, conf_value *out, const char *origin);
// The "thread" row is not a value: configuration files read the named camera
// file (config_thread, conf/conf.hpp). This only accepts the text.
int copy_thread(const config_param *row, const char *str, conf_value *out, const char *origin);

const char *print_bool(const config *const *cnt, char **str, int parm, unsigned int threadnr);
const char *print_int(const config *const *cnt, char **str, int parm, unsigned int threadnr);
const char *print_short(const config *const *cnt, char **str, int parm, unsigned int threadnr);
const char *print_string(const config *const *cnt, char **str, int parm, unsigned int threadnr);
// NULL always. For threadnr 0 and a non-NULL str it stores a newly allocated
// text with one line "thread <file>\n" per camera record (the caller frees it).
const char *print_thread(const config *const *cnt, char **str, int parm, unsigned int threadnr);

// "bool", "int", "short", "string" or "unknown" (the thread row).
const char *config_type(const config_param *configparam);

// Owned copy of a string; NULL for NULL or empty input.
char *mystrdup(const char *from);
// Releases `to` and returns mystrdup(from).
char *mystrcpy(char *to, const char *from);
// Gives the record its own copy of every string it points to (after a plain
// copy of another record).
void malloc_strings(config *conf);
// Releases every string of the record and leaves it unset.
void conf_free_strings(config *conf);

// Index of the option row called name (any letter case), or -1.
int config_param_index(const char *name);
// True when the row stores a text.
bool config_param_is_string(const config_param *row);

// A new record holding every default, with its own strings (conf_delete).
config *conf_new();
void conf_delete(config *conf);
// Sets every option of dst to src's value (own copies of the texts). The
// record's identity, its conf_filename, stays.
void conf_merge(config *dst, const config *src);
// Stores a checked value into the record.
void conf_store(const config_param *row, config *conf, const conf_value &value);

// ---- Published records ----

// An immutable record that owns its strings; freed with its last holder.
using config_snapshot = std::shared_ptr<const config>;
// A snapshot holding its own copy of values.
config_snapshot conf_snapshot(const config &values);

// The record published for one context. Camera threads take it once per pass;
// writers (the control server, start-up, a camera fixing its own size)
// replace it with a new one. The lock is held only to copy or swap the
// pointer, never while a record is built or freed. (The library's
// std::atomic<std::shared_ptr> reads the pointer under a lock it releases
// without ordering, which ThreadSanitizer reports as a race.)
struct conf_published {
    mutable std::mutex lock;
    config_snapshot current;
};

config_snapshot conf_take(const conf_published &slot);
void conf_publish(conf_published &slot, config_snapshot snapshot);

// Sets one option at run time on every record of targets[0..count): the value
// is checked once; a refused value (logged with origin) changes nothing. NULL
// for a bool or number changes nothing; the thread row cannot be set this way.
// Returns 0, -1 when refused, -2 for an unknown option or the thread row.
int conf_set(conf_published *const *targets, size_t count, const char *name, const char *value,
             const char *origin);
