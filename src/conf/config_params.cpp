// The option table: for every option its name, type, member, default, allowed
// values, scope and help text. The rows are in the order files are written
// and the control server lists them.

#include "conf/config.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.hpp"

namespace {

// Builds, at compile time, the option table: each row ties an option name to the byte offset and
// size of a member of config, together with a type, a default, a range or word list, rules for
// numbers outside the range, a scope flag and help text. The typed builders all start from
// make_row, which checks that the member's size matches the row's type. Small wrappers then change
// one field of a finished row, such as the out-of-range rules, a step, a check function or the
// required flag. Each row stores the copy and print functions that handle its values; this file
// adds two check functions and a size validator that copy_size runs before it hands the text to
// copy_string. The table ends with an empty row, and config_params_count counts only the rows
// before it.
constexpr unsigned short CAMERA = 0;
// These two values go into a row's main_thread field. PROCESS is given to daemon, process_id_file,
// the four control_ options and thread; every other row gets CAMERA, including every row built by
// opt_size.
constexpr unsigned short PROCESS = 1;

// Gives the byte size a member must have for each row type, so make_row can compare it with sizeof
// of the member that M names. Booleans are stored in int members, not bool, and string, word and
// thread values are stored in char pointer members. For example, opt_bool on a bool member has a
// width of 1, which differs from sizeof(int), so that row stops the build.
constexpr size_t member_width(conf_type type) {
    switch (type) {
    case conf_type::boolean:
    case conf_type::integer:
        return sizeof(int);
    case conf_type::integer64:
        return sizeof(uint64_t);
    case conf_type::shortint:
        return sizeof(unsigned short);
    case conf_type::string:
    case conf_type::word:
    case conf_type::thread:
        return sizeof(char *);
    }
    // Reached only for a type value outside the listed cases. Since no member has a sizeof of 0,
    // make_row rejects any row of such a type.
    return 0;
}

// A row of the table. The member's size is checked against the row's type
// while the table is built (at compile time: the table is constinit).
constexpr config_param make_row(const char *name, conf_type type, size_t offset, size_t width,
                                unsigned short scope, const char *help, conf_copy_func copy,
                                conf_print_func print) {
    // Evaluating a throw during constant evaluation makes the initializer non-constant, and
    // config_params is constinit, so a mismatched row makes compilation fail instead of throwing
    // at run time. The message string only serves the reader.
    if (width != member_width(type)) throw "the member does not hold the row's type";
    // Value-initialization starts every field at zero or null, so any field a builder does not set
    // stays that way: min, max, step, check, words, the defaults, replacement and required.
    config_param r{};
    r.param_name = name;
    r.param_help = help;
    r.main_thread = scope;
    r.type = type;
    // The member is located by its byte offset within config rather than by a pointer, which lets
    // the table be built before any config object exists.
    r.conf_value = offset;
    // Both out-of-range rules start as refuse; only clamp_below, clamp_both and replace_outside
    // change them.
    r.below = conf_rule::refuse;
    r.above = conf_rule::refuse;
    r.copy = copy;
    r.print = print;
    return r;
}

// A boolean row is a number row fixed to the range 0 to 1, with its default stored in def_number
// as 1 or 0. No range check is needed because the default can only be 0 or 1.
constexpr config_param opt_bool(const char *name, size_t offset, size_t width, unsigned short scope,
                                bool def, const char *help) {
    config_param r =
        make_row(name, conf_type::boolean, offset, width, scope, help, copy_bool, print_bool);
    r.def_number = def ? 1 : 0;
    r.min = 0;
    r.max = 1;
    return r;
}

// Shared by the three numeric builders. It rejects a default outside min to max before building
// the row. For example, framerate has default 100 and range 2 to 100, so it passes; a default of
// 101 would stop the build. The bounds are long long so that each caller's own range check cannot
// overflow.
constexpr config_param number_row(conf_type type, conf_copy_func copy, conf_print_func print,
                                  const char *name, size_t offset, size_t width,
                                  unsigned short scope, long long def, long long min, long long max,
                                  const char *help) {
    if (def < min || def > max) throw "the default lies outside the range";
    config_param r = make_row(name, type, offset, width, scope, help, copy, print);
    r.def_number = def;
    r.min = min;
    r.max = max;
    return r;
}

constexpr config_param opt_int(const char *name, size_t offset, size_t width, unsigned short scope,
                               long long def, long long min, long long max, const char *help) {
    // The row uses copy_int and print_int, so its range must fit in an int. The threshold row's
    // upper bound of 4096*4096, which is 16777216, fits; webcam_limit uses INT_MAX itself.
    if (min < INT_MIN || max > INT_MAX) throw "an int row's range must fit an int";
    return number_row(conf_type::integer, copy_int, print_int, name, offset, width, scope, def, min,
                      max, help);
}

// The 64-bit member is set as a 32-bit int.
constexpr config_param opt_int64(const char *name, size_t offset, size_t width,
                                 unsigned short scope, long long def, long long min, long long max,
                                 const char *help) {
    // Besides fitting in an int, the range may not go below zero; the only such row here,
    // frequency, uses 0 to 4000000.
    if (min < 0 || max > INT_MAX) throw "the range must fit an int";
    return number_row(conf_type::integer64, copy_int, print_int, name, offset, width, scope, def,
                      min, max, help);
}

constexpr config_param opt_short(const char *name, size_t offset, size_t width,
                                 unsigned short scope, long long def, long long min, long long max,
                                 const char *help) {
    // Holds the range within what a 16-bit unsigned short stores; the track_ rows use the full 0
    // to 65535.
    if (min < 0 || max > 65535) throw "a short row's range must fit 16 bits";
    return number_row(conf_type::shortint, copy_short, print_short, name, offset, width, scope, def,
                      min, max, help);
}

// A string row has no range, so min and max stay 0. A nullptr default means the option is not set,
// which most string rows here use.
constexpr config_param opt_string(const char *name, size_t offset, size_t width,
                                  unsigned short scope, const char *def, const char *help) {
    config_param r =
        make_row(name, conf_type::string, offset, width, scope, help, copy_string, print_string);
    r.def_text = def;
    return r;
}

// words points to a list that ends with nullptr, which is the only end marker the row has since it
// stores just the pointer. Values are taken in by copy_word but printed with print_string, the
// same as plain strings.
constexpr config_param opt_word(const char *name, size_t offset, size_t width, unsigned short scope,
                                const char *def, const char *const *words, const char *help) {
    config_param r =
        make_row(name, conf_type::word, offset, width, scope, help, copy_word, print_string);
    r.def_text = def;
    r.words = words;
    return r;
}

// A thread row has no default, range or word list. The only such row, "thread", stores into the
// conf_filename member with PROCESS scope.
constexpr config_param opt_thread(const char *name, size_t offset, size_t width,
                                  unsigned short scope, const char *help) {
    return make_row(name, conf_type::thread, offset, width, scope, help, copy_thread, print_thread);
}

// A number below the range is raised to its lowest value.
constexpr config_param clamp_below(config_param r) {
    // Only the lower rule changes; a value above max still falls under refuse, which make_row set.
    // framerate, minimum_dovidi_frames and pre_capture use this wrapper.
    r.below = conf_rule::clamp;
    return r;
}

// Sets both rules to clamp. Only lightswitch uses it, with range 0 to 100.
constexpr config_param clamp_both(config_param r) {
    r.below = conf_rule::clamp;
    r.above = conf_rule::clamp;
    return r;
}

// Both sides use the same replacement. smart_mask_speed uses range 0 to 10 with replacement 0, so
// the replacement also matches its default.
constexpr config_param replace_outside(config_param r, long long value) {
    r.below = conf_rule::replace;
    r.above = conf_rule::replace;
    r.replacement = value;
    return r;
}

// Stores a step on a number row; only width and height set one, both 8.
constexpr config_param with_step(config_param r, int step) {
    r.step = step;
    return r;
}

// Attaches a check function with the conf_check_func signature. rotate uses rotate_check and
// ffmpeg_timelapse_mode uses timelapse_mode_check.
constexpr config_param with_check(config_param r, conf_check_func check) {
    r.check = check;
    return r;
}

// Sets required on the row; only ffmpeg_video_codec uses it.
constexpr config_param not_unset(config_param r) {
    r.required = true;
    return r;
}

// A rotation that is not a multiple of 90 degrees becomes 0.
int rotate_check(const config_param *row, conf_value *value, const char *origin) {
    (void)row;
    (void)origin;
    // Negative remainders are allowed: a negative angle means no rotation.
    if (value->number % 90 > 0) {
        // C++ keeps the sign of the left operand in %. Worked through: 45 leaves 45, so it is
        // logged and set to 0; 270 leaves 0 and is kept; -45 leaves -45, which is not above 0, so
        // it is kept too. The row's range of -3600 to 3600 admits such values.
        tavrik_log(LOG_ERR, 0, "Config option \"rotate\" not a multiple of 90: %lld",
                   value->number);
        // The value is fixed in place rather than refused, which is why the function still returns
        // 0 after logging.
        value->number = 0;
    }
    // Returns 0 in both cases. The row and origin parameters are not used and are cast to void
    // only to mark them unused.
    return 0;
}

// An unknown timelapse mode becomes manual.
int timelapse_mode_check(const config_param *row, conf_value *value, const char *origin) {
    (void)row;
    (void)origin;
    // The function never compares the text with timelapse_mode_words. Every call logs the incoming
    // text and then overwrites it.
    tavrik_log(LOG_ERR, 0, "Invalid timelapse_mode argument '%s'", value->text.c_str());
    tavrik_log(LOG_ERR, 0, "Defaulting to manual timelapse mode");
    // Clearing unset after the assignment makes "manual" count as a set value, even when the value
    // arrived unset.
    value->text = "manual";
    value->unset = false;
    return 0;
}

// A size limit of the retention options: bytes with an optional k, M, G or T
// (powers of 1024, an optional B after it) or a percentage of the file system
// ("20%"); empty or 0: no limit. The recordings' code reads the same forms;
// checking them here refuses a mistyped limit when it is set rather than
// leaving the camera without one.
bool size_text_ok(const char *str) {
    // Walks the text once with p. It accepts digits, then either a percent sign or an optional
    // unit letter and optional B, with spaces or tabs allowed only before the digits and at the
    // very end.
    const char *p = str;
    while (*p == ' ' || *p == '\t')
        p++;
    // The first non-blank character must be a digit, so "-5", ".5G", "k" and the empty string all
    // fail. copy_size never passes an empty string here.
    if (*p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Checks, before multiplying, that v*10+d still fits: v may be at most (ULLONG_MAX-d)/10,
        // rounded down. A digit run longer than unsigned long long can hold therefore returns
        // false instead of wrapping.
        if (v > (ULLONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // The percent sign must follow the digits directly. "20%" and "100% " pass, "150%" fails the
    // bound, and "20 %" fails later because the space stops the digit loop and the % then remains
    // at the end.
    if (*p == '%') {
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        return *p == '\0' && v <= 100;
    }
    // Each unit letter, in either case, sets a shift in powers of 1024: k is 10, M 20, G 30, T 40.
    // Any other character leaves the shift at 0.
    int shift = 0;
    switch (*p) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    case 't':
    case 'T':
        shift = 40;
        break;
    default:
        break;
    }
    // Parsing goes on past the unit letter, and then past one B if present. Thus "512MB", "512m"
    // and "100B" pass, while "512 MB" fails because the space ends the digits before the letter is
    // seen.
    if (shift) p++;
    if (*p == 'b' || *p == 'B') p++;
    while (*p == ' ' || *p == '\t')
        p++;
    // Anything left after the trailing blanks makes the text invalid, for example "1.5G" or "5BK".
    // With a shift, v shifted left must still fit: with a 64-bit unsigned long long, T allows at
    // most 16777215, so "16777216T" is refused. Bare bytes only need to pass the digit loop's
    // check.
    return *p == '\0' && !(shift && v > (ULLONG_MAX >> shift));
}

int copy_size(const config_param *row, const char *str, conf_value *out, const char *origin) {
    // A null or empty value skips the validator and goes straight to copy_string, the form the
    // retention help texts describe as no limit.
    if (str && *str && !size_text_ok(str)) {
        tavrik_log(LOG_ERR, 0,
                   "Option %s: \"%.80s\" is not a size (bytes, with k, M, G or T, or a "
                   "percentage of the file system such as 20%%); the option keeps its value (%s)",
                   row->param_name, str, origin ? origin : "configuration");
        // Returns -1 without calling copy_string, so this function does not write to out. The log
        // echoes at most 80 characters of the text and names the origin, or "configuration" when
        // origin is null.
        return -1;
    }
    return copy_string(row, str, out, origin);
}

// Always CAMERA scope with no default. It builds a string row and then swaps in copy_size, so
// values are validated when set, while printing stays print_string.
constexpr config_param opt_size(const char *name, size_t offset, size_t width, const char *help) {
    config_param r = opt_string(name, offset, width, CAMERA, nullptr, help);
    r.copy = copy_size;
    return r;
}

// Each word list ends with nullptr for opt_word's rows to find its end; the defaults passed beside
// these lists, such as "1.0" and "tcp", appear in them.
constexpr const char *netcam_http_words[] = {"1.0", "keep_alive", "1.1", nullptr};
constexpr const char *netcam_transport_words[] = {"tcp", "udp", nullptr};
constexpr const char *netcam_hwaccel_words[] = {"auto", "off", nullptr};
constexpr const char *output_normal_words[] = {"on", "off", "first", "best", "center", nullptr};
constexpr const char *locate_words[] = {"on", "off", "preview", nullptr};
constexpr const char *timelapse_mode_words[] = {
    "hourly", "daily", "weekly-sunday", "weekly-monday", "monthly", "manual", nullptr};
// The accepted values of ffmpeg_video_codec; that row's help text lists the same names, so a codec
// added here also needs a mention there.
constexpr const char *video_codec_words[] = {"mpeg4", "msmpeg4", "swf",  "flv",  "ffv1",
                                             "mov",   "mp4",     "hevc", nullptr};

// The default of the sql_query row, written as adjacent literals that the compiler joins. That
// row's help text quotes the same statement, so a change here needs the same change there. The
// %-letters are conversion specifiers listed in the help texts.
constexpr const char kSqlQuery[] =
    "insert into security(camera, filename, frame, file_type, time_stamp, event_time_stamp) "
    "values('%t', '%f', '%q', '%n', '%Y-%m-%d %T', '%C')";

} // namespace

// The member's offset and size, for make_row's check.
#define M(member) offsetof(config, member), sizeof(config::member)

// Because the table is constinit, every builder call and every throw check in it runs during
// compilation. The help texts of some rows open with a banner of # lines that heads a section, and
// since the rows' order is the order of output, moving such a row moves its banner too. The final
// {} row is all zero, with a null name, and ends the table.
constinit const config_param config_params[] = {
    opt_bool(
        "daemon", M(daemon), PROCESS, false,
        "############################################################\n# "
        "Daemon\n############################################################\n\n# Start in daemon "
        "(background) mode and release the terminal.\n# Valid values: on, off. Default: off."),
    opt_string("process_id_file", M(pid_file), PROCESS, nullptr,
               "# Pid file path.\n# Valid values: a file path. Default: not set."),
    opt_bool(
        "setup_mode", M(setup_mode), CAMERA, false,
        "\n############################################################\n# Basic Setup "
        "Mode\n############################################################\n\n# Setup mode: "
        "detection diagnostics on the console, daemon mode off.\n# Valid values: on, off. Default: "
        "off."),
    opt_string(
        "videodevice", M(video_device), CAMERA, "/dev/video0",
        "\n###########################################################\n# Capture device "
        "options\n############################################################\n\n# Capture device "
        "path.\n# Valid values: a device path. Default: \"/dev/video0\"."),
    opt_short(
        "v4l2_palette", M(v4l2_palette), CAMERA, 8, 0, 14,
        "# Preferred V4L2 palette index; when the device refuses it, the best palette it offers\n"
        "# is used. Valid values: 0 to 14 (0 S910, 1 BA81, 2 MJPG, 3 JPEG, 4 RGB3, 5 UYVY, 6 "
        "YUYV,\n"
        "# 7 422P, 8 YU12, 9 GREY, 10 NV12, 11 YV12, 12 GBRG, 13 GRBG, 14 RGGB). Default: 8."),
    opt_int("input", M(input), CAMERA, 8, 0, 255,
            "# Video input number (8: default input of USB cameras).\n# Valid values: an input "
            "number, or "
            "8 for the default input of USB cameras. Default: 8."),
    opt_int("norm", M(norm), CAMERA, 0, 0, 3,
            "# Video norm: 0 PAL, 1 NTSC, 2 SECAM, 3 PAL NC.\n# Valid values: 0 PAL, 1 NTSC, 2 "
            "SECAM, 3 "
            "PAL NC. Default: 0."),
    opt_int64("frequency", M(frequency), CAMERA, 0, 0, 4000000,
              "# Tuner frequency in kHz.\n# Valid values: a frequency in kHz, 0 to leave the tuner "
              "alone. "
              "Default: 0."),
    with_check(opt_int("rotate", M(rotate_deg), CAMERA, 0, -3600, 3600,
                       "# Rotation of captured images in degrees.\n# Valid values: 0, 90, 180, "
                       "270. Default: 0."),
               rotate_check),
    with_step(
        opt_int("width", M(width), CAMERA, 352, 16, 4096,
                "# Image width in pixels.\n# Valid values: a multiple of 16 pixels. Default: 352."),
        8),
    with_step(
        opt_int(
            "height", M(height), CAMERA, 288, 16, 4096,
            "# Image height in pixels.\n# Valid values: a multiple of 16 pixels. Default: 288."),
        8),
    clamp_below(
        opt_int("framerate", M(frame_limit), CAMERA, 100, 2, 100,
                "# Maximum frames captured per second.\n# Valid values: 2 to 100. Default: 100.")),
    opt_int("minimum_frame_time", M(minimum_frame_time), CAMERA, 0, 0, 86400,
            "# Seconds between captured frames (0: off).\n# Valid values: 0 (off) or seconds. "
            "Default: 0."),
    opt_string("netcam_url", M(netcam_url), CAMERA, nullptr,
               "# Network camera URL (set: network camera instead of a device).\n# http:// "
               "(JPEG pictures or an MJPEG stream), ftp:// and file:// (a JPEG file) are read "
               "by tavrik's own client;\n# rtsp:// and rtsps:// (H.264, H.265 or MJPEG) and "
               "https:// (JPEG pictures or an MJPEG stream)\n# through FFmpeg. Credentials "
               "may be given as user:password@ in the URL or in netcam_userpass.\n# Valid "
               "values: an http://, https://, rtsp://, rtsps://, ftp:// or file:// URL. Default: "
               "not set."),
    opt_string("netcam_userpass", M(netcam_userpass), CAMERA, nullptr,
               "# User:password for the network camera.\n# Valid values: user:password. Default: "
               "not set."),
    opt_word("netcam_http", M(netcam_http), CAMERA, "1.0", netcam_http_words,
             "# HTTP mode: 1.0, keep_alive, 1.1.\n# Valid values: 1.0, keep_alive, 1.1. Default: "
             "\"1.0\"."),
    opt_string("netcam_proxy", M(netcam_proxy), CAMERA, nullptr,
               "# HTTP proxy URL.\n# Valid values: an http:// URL. Default: not set."),
    opt_bool("netcam_tolerant_check", M(netcam_tolerant_check), CAMERA, false,
             "# Lenient JPEG checks.\n# Valid values: on, off. Default: off."),
    opt_word("netcam_transport", M(netcam_transport), CAMERA, "tcp", netcam_transport_words,
             "# How an rtsp:// or rtsps:// camera sends its pictures: tcp (inside the RTSP "
             "connection, passes\n# firewalls and NAT) or udp (separate RTP ports, less delay "
             "on a clean network).\n# Valid values: tcp, udp. Default: \"tcp\"."),
    opt_bool("netcam_tls_verify", M(netcam_tls_verify), CAMERA, true,
             "# Check the TLS certificate of https:// and rtsps:// cameras against the "
             "system's certificates.\n# off accepts any certificate (cameras with self-signed "
             "ones); the log says so once. This\n# FFmpeg cannot check the certificates of "
             "rtsps:// cameras: they need off.\n# Valid values: on, off. Default: on."),
    opt_word("netcam_hwaccel", M(netcam_hwaccel), CAMERA, "auto", netcam_hwaccel_words,
             "# Hardware decoding of rtsp://, rtsps:// and https:// cameras: auto uses VA-API "
             "when the machine\n# has it and decodes in software otherwise (the log says "
             "which); off always decodes in software.\n# Valid values: auto, off. Default: "
             "\"auto\"."),
    opt_bool("netcam_stream_copy", M(netcam_stream_copy), CAMERA, false,
             "# Event movies of an rtsp:// or rtsps:// camera that sends H.264 or H.265 are "
             "written from the\n# camera's own pictures into MP4 (.mp4), without encoding "
             "again: the camera's quality and\n# timing at little cost. Such a movie starts at "
             "the camera's key frame before its first\n# picture and holds every picture the "
             "camera sent; text overlays and boxes are not in it,\n# and ffmpeg_video_codec, "
             "ffmpeg_bps and ffmpeg_variable_bitrate do not apply. Other cameras\n# get encoded "
             "movies.\n# Valid values: on, off. Default: off."),
    opt_bool("auto_brightness", M(autobright), CAMERA, false,
             "# Regulate device brightness.\n# Valid values: on, off. Default: off."),
    opt_int("brightness", M(brightness), CAMERA, 0, 0, 255,
            "# Device brightness, or target of the regulation (0: off / 128).\n# Valid values: 0 "
            "to 255. "
            "Default: 0."),
    opt_int("contrast", M(contrast), CAMERA, 0, 0, 255,
            "# Device contrast (0: leave).\n# Valid values: 0 to 255. Default: 0."),
    opt_int("saturation", M(saturation), CAMERA, 0, 0, 255,
            "# Device saturation (0: leave).\n# Valid values: 0 to 255. Default: 0."),
    opt_int("hue", M(hue), CAMERA, 0, 0, 255,
            "# Device hue (0: leave).\n# Valid values: 0 to 255. Default: 0."),
    opt_int(
        "roundrobin_frames", M(roundrobin_frames), CAMERA, 1, 1, 1000,
        "\n############################################################\n# Round Robin (multiple "
        "inputs on same video device "
        "name)\n############################################################\n\n# Frames captured "
        "per "
        "round-robin turn.\n# Valid values: 1 or more. Default: 1."),
    opt_int("roundrobin_skip", M(roundrobin_skip), CAMERA, 1, 1, 100,
            "# Frames skipped after an input switch.\n# Valid values: 1 or more. Default: 1."),
    opt_bool("switchfilter", M(switchfilter), CAMERA, false,
             "# Filter out round-robin switching noise.\n# Valid values: on, off. Default: off."),
    opt_int(
        "threshold", M(max_changes), CAMERA, 1500, 0, 4096 * 4096,
        "\n############################################################\n# Dovidi Detection "
        "Settings:\n############################################################\n\n# "
        "Changed-pixel "
        "count above which a frame has dovidi.\n# Valid values: 0 or more changed pixels; 0 turns "
        "detection off (frames are\n# not compared, every frame counts 0 changed pixels). "
        "Default: 1500."),
    opt_bool("threshold_tune", M(threshold_tune), CAMERA, false,
             "# Tune the threshold automatically.\n# Valid values: on, off. Default: off."),
    opt_int("noise_level", M(noise), CAMERA, 32, 1, 255,
            "# Noise threshold (start value when tuned).\n# Valid values: 1 to 255. Default: 32."),
    opt_bool("noise_tune", M(noise_tune), CAMERA, true,
             "# Tune the noise threshold automatically.\n# Valid values: on, off. Default: on."),
    opt_string("despeckle", M(despeckle), CAMERA, nullptr,
               "# Despeckle command letters (E, e, D, d, l).\n# Valid values: a sequence of E, e, "
               "D, d and "
               "l. Default: not set."),
    opt_string(
        "area_detect", M(area_detect), CAMERA, nullptr,
        "# Digits 1–9 of the areas that raise the area event.\n# Valid values: digits 1 to 9. "
        "Default: not set."),
    opt_string("mask_file", M(mask_file), CAMERA, nullptr,
               "# PGM sensitivity mask.\n# Valid values: a path to a PGM file. Default: not set."),
    replace_outside(
        opt_int("smart_mask_speed", M(smart_mask_speed), CAMERA, 0, 0, 10,
                "# Smart mask speed 0–10 (0: off).\n# Valid values: 0 (off) to 10. Default: 0."),
        0),
    clamp_both(opt_int(
        "lightswitch", M(lightswitch), CAMERA, 0, 0, 100,
        "# Percent of the picture whose sudden change counts as a light switch (0: off).\n# Valid "
        "values: 0 (off) to 100. Default: 0.")),
    clamp_below(opt_int(
        "minimum_dovidi_frames", M(minimum_dovidi_frames), CAMERA, 1, 1, 1000,
        "# Consecutive dovidi frames needed to trigger.\n# Valid values: 1 to 1000. Default: 1.")),
    clamp_below(
        opt_int("pre_capture", M(pre_capture), CAMERA, 0, 0, 100,
                "# Frames kept from before dovidi.\n# Valid values: 0 to 100. Default: 0.")),
    opt_int("post_capture", M(post_capture), CAMERA, 0, 0, 10000,
            "# Frames saved after dovidi stops.\n# Valid values: 0 or more. Default: 0."),
    opt_int("gap", M(gap), CAMERA, 60, 0, 86400,
            "# Seconds without dovidi that end an event.\n# Valid values: 0 or more seconds. "
            "Default: 60."),
    opt_int("max_mpeg_time", M(maxmpegtime), CAMERA, 3600, 0, 86400,
            "# Maximum movie length in seconds (0: unlimited).\n# Valid values: 0 (unlimited) or "
            "seconds. "
            "Default: 3600."),
    opt_bool("output_all", M(output_all), CAMERA, false,
             "# Save every frame as if it had dovidi.\n# Valid values: on, off. Default: off."),
    opt_word(
        "output_normal", M(output_normal), CAMERA, "on", output_normal_words,
        "\n############################################################\n# Image File "
        "Output\n############################################################\n\n# Which normal "
        "pictures to save: on, off, first, best, center.\n# Valid values: on, off, first, best, "
        "center. Default: \"on\"."),
    opt_bool("output_dovidi", M(dovidi_img), CAMERA, false,
             "# Save dovidi (ghost) pictures.\n# Valid values: on, off. Default: off."),
    opt_int("quality", M(quality), CAMERA, 75, 1, 100,
            "# JPEG quality (percent) of saved pictures.\n# Valid values: 1 to 100. Default: 75."),
    opt_bool("ppm", M(ppm), CAMERA, false,
             "# Save PPM instead of JPEG.\n# Valid values: on, off. Default: off."),
    opt_bool("ffmpeg_cap_new", M(ffmpeg_cap_new), CAMERA, false,
             "\n############################################################\n# FFMPEG related "
             "options\n# "
             "Film (mpeg) file output, and deinterlacing of the video input\n# The options "
             "movie_filename "
             "and timelapse_filename are also used\n# by the ffmpeg "
             "feature\n############################################################\n\n# Encode a "
             "movie of "
             "each event.\n# Valid values: on, off. Default: off."),
    opt_bool("ffmpeg_cap_dovidi", M(ffmpeg_cap_dovidi), CAMERA, false,
             "# Encode a movie of the dovidi images.\n# Valid values: on, off. Default: off."),
    opt_int("ffmpeg_timelapse", M(timelapse), CAMERA, 0, 0, 86400,
            "# Seconds between timelapse frames (0: off).\n# Valid values: 0 (off) or seconds. "
            "Default: "
            "0."),
    with_check(opt_word("ffmpeg_timelapse_mode", M(timelapse_mode), CAMERA, "daily",
                        timelapse_mode_words,
                        "# Timelapse file rollover.\n# Valid values: hourly, daily, weekly-sunday, "
                        "weekly-monday, "
                        "monthly, manual. Default: \"daily\"."),
               timelapse_mode_check),
    opt_int(
        "ffmpeg_bps", M(ffmpeg_bps), CAMERA, 400000, 0, 100000000,
        "# Bit rate of movies when ffmpeg_variable_bitrate is 0; mp4 and hevc keep every "
        "second near it (constant bit rate).\n# Valid values: bits per second. Default: 400000."),
    opt_int("ffmpeg_variable_bitrate", M(ffmpeg_vbr), CAMERA, 0, 0, 31,
            "# Variable bit-rate quality 2–31 (0: fixed rate). For mp4 and hevc the value sets the "
            "encoder's constant quality, CRF = 6 x log2(3.2 x value), rounded: 2 gives 16, 5 gives "
            "24, 10 gives 30, 31 gives 40.\n# Valid values: 0 (fixed bit rate) or 2 (best) to 31 "
            "(worst). Default: 0."),
    not_unset(opt_word(
        "ffmpeg_video_codec", M(ffmpeg_video_codec), CAMERA, "mpeg4", video_codec_words,
        "# Movie codec and container.\n# mp4: H.264 (libx264) in MP4, which browsers play; written "
        "in fragments, so a movie cut off by a crash or a power cut plays up to its last two "
        "seconds.\n# hevc: H.265 (libx265) in the same kind of MP4, for players that take H.265 "
        "(most browsers do not).\n# mov: QuickTime .mov with H.264 (libx264 at its own default "
        "settings; MPEG-4 Part 2 when FFmpeg has no libx264).\n# mpeg4: MPEG-4 Part 2 in .avi; "
        "msmpeg4: Microsoft MPEG-4 v2 in .avi; swf and flv: Flash video; ffv1: lossless FFV1 in "
        ".avi.\n# Valid values: mpeg4, msmpeg4, swf, flv, ffv1, mov, mp4, hevc. Default: "
        "\"mpeg4\".")),
    opt_bool("ffmpeg_deinterlace", M(ffmpeg_deinterlace), CAMERA, false,
             "# Deinterlace captured frames.\n# Valid values: on, off. Default: off."),
    opt_int(
        "snapshot_interval", M(snapshot_interval), CAMERA, 0, 0, 86400,
        "\n############################################################\n# Snapshots (Traditional "
        "Periodic Webcam File "
        "Output)\n############################################################\n\n# Seconds "
        "between "
        "snapshots (0: none).\n# Valid values: 0 (off) or seconds. Default: 0."),
    opt_word(
        "locate", M(locate), CAMERA, "off", locate_words,
        "\n############################################################\n# Text Display\n# %v = "
        "event "
        "number, %q = frame number within the second, %t = thread (camera) number,\n# %D = changed "
        "pixels, %N = noise level, %i and %J = width and height of the dovidi area,\n# %K and %L = "
        "x "
        "and y of the dovidi centre, %o = threshold, %Q = number of labels,\n# %C = event text "
        "(text_event); and the strftime specifiers such as %Y %m %d %H %M %S %T\n# You can put "
        "quotation marks around the text to allow\n# leading "
        "spaces\n############################################################\n\n# Draw the dovidi "
        "box: on, off, preview.\n# Valid values: on, off, preview. Default: \"off\"."),
    opt_string("text_right", M(text_right), CAMERA, "%Y-%m-%d\\n%T",
               "# Text drawn at the lower right.\n# Valid values: text with conversion specifiers. "
               "Default: "
               "\"%Y-%m-%d\\\\n%T\"."),
    opt_string("text_left", M(text_left), CAMERA, nullptr,
               "# Text drawn at the lower left.\n# Valid values: text with conversion specifiers. "
               "Default: "
               "not set."),
    opt_bool("text_changes", M(text_changes), CAMERA, false,
             "# Draw the changed-pixel count.\n# Valid values: on, off. Default: off."),
    opt_string("text_event", M(text_event), CAMERA, "%Y%m%d%H%M%S",
               "# Pattern of the event text %C.\n# Valid values: text with conversion specifiers. "
               "Default: "
               "\"%Y%m%d%H%M%S\"."),
    opt_bool("text_double", M(text_double), CAMERA, false,
             "# Draw text at double size.\n# Valid values: on, off. Default: off."),
    opt_string(
        "target_dir", M(filepath), CAMERA, nullptr,
        "\n############################################################\n# Target Directories and "
        "filenames For Images And Films\n# For the options snapshot_, jpeg_, mpeg_ and "
        "timelapse_filename\n# you can use conversion specifiers\n# %v = event number, %q = frame "
        "number within the second, %t = thread (camera) number,\n# %D = changed pixels, %N = noise "
        "level, %i and %J = width and height of the dovidi area,\n# %K and %L = x and y of the "
        "dovidi "
        "centre, %o = threshold, %Q = number of labels,\n# %C = event text (text_event); and the "
        "strftime specifiers such as %Y %m %d %H %M %S %T\n# Quotation marks round string are "
        "allowed.\n############################################################\n\n# Base "
        "directory "
        "of output files.\n# Valid values: a directory path. Default: not set."),
    opt_string(
        "snapshot_filename", M(snappath), CAMERA, "%v-%Y%m%d%H%M%S-snapshot",
        "# Name pattern of snapshots.\n# Valid values: a file name pattern without extension. "
        "Default: \"%v-%Y%m%d%H%M%S-snapshot\"."),
    opt_string("jpeg_filename", M(jpegpath), CAMERA, "%v-%Y%m%d%H%M%S-%q",
               "# Name pattern of dovidi pictures.\n# Valid values: a file name pattern without "
               "extension. "
               "Default: \"%v-%Y%m%d%H%M%S-%q\"."),
    opt_string("movie_filename", M(mpegpath), CAMERA, "%v-%Y%m%d%H%M%S",
               "# Name pattern of movies.\n# Valid values: a file name pattern without extension. "
               "Default: "
               "\"%v-%Y%m%d%H%M%S\"."),
    opt_string("timelapse_filename", M(timepath), CAMERA, "%Y%m%d-timelapse",
               "# Name pattern of timelapse movies.\n# Valid values: a file name pattern without "
               "extension. "
               "Default: \"%Y%m%d-timelapse\"."),
    opt_size("retention_max_size", M(retention_max_size),
             "\n############################################################\n# Retention of "
             "recordings\n# When a limit is passed, the camera's oldest recordings in "
             "target_dir\n# (pictures, snapshots, movies; an event's files together) are "
             "removed\n# until it holds again; never a file of the event in progress, an "
             "open\n# movie or lastsnap's target. Only files this camera wrote while a "
             "limit\n# was set are known (index file .tavrik-recordings-<thread> in "
             "target_dir).\n############################################################\n\n# "
             "Largest total size of the camera's recordings.\n# Valid values: bytes, with k, M, "
             "G or T (powers of 1024), or a percentage of the\n# file system such as 20%; 0 or "
             "not set: no limit. Default: not set."),
    opt_size("retention_min_free", M(retention_min_free),
             "# Free space to keep on target_dir's file system.\n# Valid values: bytes, with k, "
             "M, G or T, or a percentage of the file system;\n# 0 or not set: no limit. Default: "
             "not set."),
    opt_int("retention_max_age", M(retention_max_age), CAMERA, 0, 0, 36500,
            "# Largest age in days of a recording (of an event's newest file).\n# Valid values: "
            "0 (no limit) to 36500. Default: 0."),
    opt_string("retention_sql_query", M(retention_sql_query), CAMERA, nullptr,
               "# SQL statement run for each removed recording, with %f its full name\n# "
               "(escaped) and the conversion specifiers of the time of removal; not set:\n# "
               "rows stay untouched. Example: \"delete from security where filename = "
               "'%f'\".\n# Valid values: an SQL statement with conversion specifiers. Default: "
               "not set."),
    opt_int("webcam_port", M(webcam_port), CAMERA, 0, 0, 65535,
            "\n############################################################\n# Live Webcam "
            "Server\n############################################################\n\n# Live stream "
            "port "
            "(0: off).\n# Valid values: 0 (off) or a TCP port. Default: 0."),
    opt_int("webcam_quality", M(webcam_quality), CAMERA, 50, 1, 100,
            "# JPEG quality of streamed frames.\n# Valid values: 1 to 100. Default: 50."),
    opt_bool("webcam_dovidi", M(webcam_dovidi), CAMERA, false,
             "# Stream 1 frame per second without dovidi.\n# Valid values: on, off. Default: off."),
    opt_int("webcam_maxrate", M(webcam_maxrate), CAMERA, 1, 1, 100,
            "# Maximum streamed frames per second.\n# Valid values: 1 to 100 frames per second. "
            "Default: "
            "1."),
    opt_bool("webcam_localhost", M(webcam_localhost), CAMERA, true,
             "# Stream only to local clients.\n# Valid values: on, off. Default: on."),
    opt_int("webcam_limit", M(webcam_limit), CAMERA, 0, 0, INT_MAX,
            "# Frames per stream connection (0: unlimited).\n# Valid values: 0 (unlimited) or a "
            "number of "
            "frames. Default: 0."),
    opt_int(
        "control_port", M(control_port), PROCESS, 0, 0, 65535,
        "\n############################################################\n# HTTP Based "
        "Control\n############################################################\n\n# Control server "
        "port (0: off).\n# Valid values: 0 (off) or a TCP port. Default: 0."),
    opt_bool("control_localhost", M(control_localhost), PROCESS, true,
             "# Control only from local clients.\n# Valid values: on, off. Default: on."),
    opt_bool("control_html_output", M(control_html_output), PROCESS, true,
             "# Control answers in HTML (else plain text).\n# Valid values: on, off. Default: on."),
    opt_string("control_authentication", M(control_authentication), PROCESS, nullptr,
               "# User:password required by the control server.\n# Valid values: user:password. "
               "Default: not "
               "set."),
    opt_short(
        "track_type", M(track_type), CAMERA, 0, 0, 5,
        "\n############################################################\n# Tracking "
        "(Pan/Tilt)\n############################################################\n\n# Type of "
        "tracking mount: 0 none, 1 stepper, 2 iomojo, 3 pwc, 4 generic, 5 uvcvideo.\n# Valid "
        "values: "
        "0 to 5. Default: 0."),
    opt_bool(
        "track_auto", M(track_auto), CAMERA, false,
        "# Follow dovidi automatically with the pan/tilt mount.\n# Valid values: on, off. Default: "
        "off."),
    opt_string("track_port", M(track_port), CAMERA, nullptr,
               "# Serial device of the stepper controller or iomojo camera.\n# Valid values: a "
               "serial device "
               "path. Default: not set."),
    opt_short(
        "track_motorx", M(track_motorx), CAMERA, 0, 0, 65535,
        "# Stepper motor number of the x (pan) axis.\n# Valid values: 0 to 65535. Default: 0."),
    opt_short(
        "track_motory", M(track_motory), CAMERA, 0, 0, 65535,
        "# Stepper motor number of the y (tilt) axis.\n# Valid values: 0 to 65535. Default: 0."),
    opt_short("track_maxx", M(track_maxx), CAMERA, 0, 0, 65535,
              "# Stepper travel of the x axis, in steps.\n# Valid values: 0 to 65535. Default: 0."),
    opt_short("track_maxy", M(track_maxy), CAMERA, 0, 0, 65535,
              "# Stepper travel of the y axis, in steps.\n# Valid values: 0 to 65535. Default: 0."),
    opt_short("track_iomojo_id", M(track_iomojo_id), CAMERA, 0, 0, 65535,
              "# Address of the iomojo camera on the serial line.\n# Valid values: 0 to 65535. "
              "Default: 0."),
    opt_short("track_step_angle_x", M(track_step_angle_x), CAMERA, 10, 0, 65535,
              "# Degrees to pan for dovidi at the edge of the picture (pwc, uvcvideo).\n# Valid "
              "values: 0 "
              "to 65535. Default: 10."),
    opt_short("track_step_angle_y", M(track_step_angle_y), CAMERA, 10, 0, 65535,
              "# Degrees to tilt for dovidi at the edge of the picture (pwc, uvcvideo).\n# Valid "
              "values: 0 "
              "to 65535. Default: 10."),
    opt_short(
        "track_move_wait", M(track_move_wait), CAMERA, 10, 0, 65535,
        "# Frames to let pass after a move before detecting again.\n# Valid values: 0 to 65535. "
        "Default: 10."),
    opt_short("track_speed", M(track_speed), CAMERA, 255, 0, 65535,
              "# Speed of the stepper motors.\n# Valid values: 0 to 65535. Default: 255."),
    opt_short("track_stepsize", M(track_stepsize), CAMERA, 40, 0, 65535,
              "# Stepper steps for a move across the whole picture.\n# Valid values: 0 to 65535. "
              "Default: "
              "40."),
    opt_bool(
        "quiet", M(quiet), CAMERA, true,
        "\n############################################################\n# External Commands, "
        "Warnings and Logging:\n# You can use conversion specifiers for the on_xxxx commands\n# %v "
        "= "
        "event number, %q = frame number within the second, %t = thread (camera) number,\n# %D = "
        "changed pixels, %N = noise level, %i and %J = width and height of the dovidi area,\n# %K "
        "and "
        "%L = x and y of the dovidi centre, %o = threshold, %Q = number of labels,\n# %C = event "
        "text "
        "(text_event); and the strftime specifiers such as %Y %m %d %H %M %S %T\n# %f = filename "
        "with "
        "full path, %n = number indicating filetype\n# Both %f and %n are only defined for "
        "on_picture_save,\n# on_movie_start and on_movie_end\n# Quotation marks round string are "
        "allowed.\n############################################################\n\n# Do not beep "
        "on "
        "dovidi.\n# Valid values: on, off. Default: on."),
    opt_string(
        "on_event_start", M(on_event_start), CAMERA, nullptr,
        "# Command at event start.\n# Valid values: a shell command with conversion specifiers. "
        "Default: not set."),
    opt_string(
        "on_event_end", M(on_event_end), CAMERA, nullptr,
        "# Command at event end.\n# Valid values: a shell command with conversion specifiers. "
        "Default: not set."),
    opt_string(
        "on_picture_save", M(on_picture_save), CAMERA, nullptr,
        "# Command after a picture is saved.\n# Valid values: a shell command with conversion "
        "specifiers. Default: not set."),
    opt_string("on_dovidi_detected", M(on_dovidi_detected), CAMERA, nullptr,
               "# Command for each dovidi frame.\n# Valid values: a shell command with conversion "
               "specifiers. Default: not set."),
    opt_string(
        "on_area_detected", M(on_area_detected), CAMERA, nullptr,
        "# Command when dovidi enters a configured area.\n# Valid values: a shell command with "
        "conversion specifiers. Default: not set."),
    opt_string(
        "on_movie_start", M(on_movie_start), CAMERA, nullptr,
        "# Command when a movie file is created.\n# Valid values: a shell command with conversion "
        "specifiers. Default: not set."),
    opt_string(
        "on_movie_end", M(on_movie_end), CAMERA, nullptr,
        "# Command when a movie file is closed.\n# Valid values: a shell command with conversion "
        "specifiers. Default: not set."),
    opt_string(
        "on_camera_lost", M(on_camera_lost), CAMERA, nullptr,
        "# Command when the camera is lost.\n# Valid values: a shell command with conversion "
        "specifiers. Default: not set."),
    opt_bool(
        "sql_log_image", M(sql_log_image), CAMERA, true,
        "\n############################################################\n# Common Options For "
        "MySQL "
        "and PostgreSQL database features.\n# Options require the MySQL/PostgreSQL options to be "
        "active also.\n############################################################\n\n# Log "
        "dovidi "
        "pictures to the database.\n# Valid values: on, off. Default: on."),
    opt_bool("sql_log_snapshot", M(sql_log_snapshot), CAMERA, true,
             "# Log snapshots.\n# Valid values: on, off. Default: on."),
    opt_bool("sql_log_mpeg", M(sql_log_mpeg), CAMERA, false,
             "# Log movies.\n# Valid values: on, off. Default: off."),
    opt_bool("sql_log_timelapse", M(sql_log_timelapse), CAMERA, false,
             "# Log timelapse movies.\n# Valid values: on, off. Default: off."),
    opt_string("sql_query", M(sql_query), CAMERA, kSqlQuery,
               "# SQL template run for each logged file.\n# Valid values: an SQL statement with "
               "conversion "
               "specifiers. Default: \"insert into security(camera, filename, frame, file_type, "
               "time_stamp, "
               "event_time_stamp) values('%t', '%f', '%q', '%n', '%Y-%m-%d %T', '%C')\"."),
    opt_string(
        "mysql_db", M(mysql_db), CAMERA, nullptr,
        "\n############################################################\n# Database Options For "
        "MySQL\n############################################################\n\n# Database name "
        "(unset: no database).\n# Valid values: a database name. Default: not set."),
    opt_string("mysql_host", M(mysql_host), CAMERA, "localhost",
               "# Database host.\n# Valid values: a host name. Default: \"localhost\"."),
    opt_string("mysql_user", M(mysql_user), CAMERA, nullptr,
               "# Database user.\n# Valid values: a user name. Default: not set."),
    opt_string("mysql_password", M(mysql_password), CAMERA, nullptr,
               "# Database password.\n# Valid values: a password. Default: not set."),
    opt_string(
        "video_pipe", M(vidpipe), CAMERA, nullptr,
        "\n############################################################\n# Video Loopback Device "
        "(vloopback project)\n############################################################\n\n# "
        "Loopback device for normal images (\"-\": next free).\n# Valid values: a loopback device "
        "path, or - for the next free one. Default: not set."),
    opt_string("dovidi_video_pipe", M(dovidividpipe), CAMERA, nullptr,
               "# Loopback device for dovidi images.\n# Valid values: a loopback device path, or - "
               "for the "
               "next free one. Default: not set."),
    opt_thread(
        "thread", M(conf_filename), PROCESS,
        "\n##############################################################\n# Thread config files - "
        "One for each camera.\n# Except if only one camera - You only need this config file.\n# If "
        "you have more than one camera you MUST define one thread\n# config file for each camera "
        "in "
        "addition to this config "
        "file.\n##############################################################"),
    {},
};

#undef M

// The size of the array divided by the size of one row gives the number of elements, and
// subtracting 1 leaves out the empty end row. For example, an array of 120 elements gives a count
// of 119. The result is cast from size_t to int.
const int config_params_count =
    static_cast<int>(sizeof(config_params) / sizeof(config_params[0])) - 1;
