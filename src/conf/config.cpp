// The option table: names, help texts, where each value lives, and the
// functions that store a value from text and render it back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "base/util.hpp"

// Defaults. Strings here are constant text: every context receives its own
// copies through malloc_strings().
const config conf_template = {
    .setup_mode = 0,
    .width = 352,
    .height = 288,
    .quality = 75,
    .rotate_deg = 0,
    .max_changes = 1500,
    .threshold_tune = 0,
    .output_normal = const_cast<char *>("on"),
    .dovidi_img = 0,
    .output_all = 0,
    .gap = 60,
    .maxmpegtime = 3600,
    .snapshot_interval = 0,
    .locate = const_cast<char *>("off"),
    .input = 8,
    .norm = 0,
    .frame_limit = 100,
    .quiet = 1,
    .ppm = 0,
    .noise = 32,
    .noise_tune = 1,
    .minimum_frame_time = 0,
    .lightswitch = 0,
    .autobright = 0,
    .brightness = 0,
    .contrast = 0,
    .saturation = 0,
    .hue = 0,
    .roundrobin_frames = 1,
    .roundrobin_skip = 1,
    .pre_capture = 0,
    .post_capture = 0,
    .switchfilter = 0,
    .ffmpeg_cap_new = 0,
    .ffmpeg_cap_dovidi = 0,
    .ffmpeg_bps = 400000,
    .ffmpeg_vbr = 0,
    .ffmpeg_deinterlace = 0,
    .ffmpeg_video_codec = const_cast<char *>("mpeg4"),
    .webcam_port = 0,
    .webcam_quality = 50,
    .webcam_dovidi = 0,
    .webcam_maxrate = 1,
    .webcam_localhost = 1,
    .webcam_limit = 0,
    .control_port = 0,
    .control_localhost = 1,
    .control_html_output = 1,
    .control_authentication = nullptr,
    .frequency = 0,
    .tuner_number = 0,
    .timelapse = 0,
    .timelapse_mode = const_cast<char *>("daily"),
    .video_device = const_cast<char *>("/dev/video0"),
    .v4l2_palette = 8,
    .vidpipe = nullptr,
    .filepath = nullptr,
    .jpegpath = const_cast<char *>("%v-%Y%m%d%H%M%S-%q"),
    .mpegpath = const_cast<char *>("%v-%Y%m%d%H%M%S"),
    .snappath = const_cast<char *>("%v-%Y%m%d%H%M%S-snapshot"),
    .timepath = const_cast<char *>("%Y%m%d-timelapse"),
    .on_event_start = nullptr,
    .on_event_end = nullptr,
    .mask_file = nullptr,
    .smart_mask_speed = 0,
    .sql_log_image = 1,
    .sql_log_snapshot = 1,
    .sql_log_mpeg = 0,
    .sql_log_timelapse = 0,
    .sql_query =
        const_cast<char *>("insert into security(camera, filename, frame, file_type, time_stamp, "
                           "event_time_stamp) values('%t', '%f', '%q', '%n', '%Y-%m-%d %T', '%C')"),
    .mysql_db = nullptr,
    .mysql_host = const_cast<char *>("localhost"),
    .mysql_user = nullptr,
    .mysql_password = nullptr,
    .on_picture_save = nullptr,
    .on_area_detected = nullptr,
    .on_dovidi_detected = nullptr,
    .on_movie_start = nullptr,
    .on_movie_end = nullptr,
    .on_camera_lost = nullptr,
    .dovidividpipe = nullptr,
    .netcam_url = nullptr,
    .netcam_userpass = nullptr,
    .netcam_http = const_cast<char *>("1.0"),
    .netcam_proxy = nullptr,
    .netcam_tolerant_check = 0,
    .pgsql_db = nullptr,
    .pgsql_host = const_cast<char *>("localhost"),
    .pgsql_user = nullptr,
    .pgsql_password = nullptr,
    .pgsql_port = 5432,
    .text_changes = 0,
    .text_left = nullptr,
    .text_right = const_cast<char *>("%Y-%m-%d\\n%T"),
    .text_event = const_cast<char *>("%Y%m%d%H%M%S"),
    .text_double = 0,
    .despeckle = nullptr,
    .area_detect = nullptr,
    .minimum_dovidi_frames = 1,
    .pid_file = nullptr,
    .argc = 0,
    .argv = nullptr,
};

const config_param config_params[] = {
    {"daemon",
     "############################################################\n# "
     "Daemon\n############################################################\n\n# Start in daemon "
     "(background) mode and release the terminal.\n# Valid values: on, off. Default: off.",
     1, offsetof(context, daemon), copy_bool, print_bool},
    {"process_id_file", "# Pid file path.\n# Valid values: a file path. Default: not set.", 1,
     offsetof(context, conf.pid_file), copy_string, print_string},
    {"setup_mode",
     "\n############################################################\n# Basic Setup "
     "Mode\n############################################################\n\n# Setup mode: "
     "detection diagnostics on the console, daemon mode off.\n# Valid values: on, off. Default: "
     "off.",
     0, offsetof(context, conf.setup_mode), copy_bool, print_bool},
    {"videodevice",
     "\n###########################################################\n# Capture device "
     "options\n############################################################\n\n# Capture device "
     "path.\n# Valid values: a device path. Default: \"/dev/video0\".",
     0, offsetof(context, conf.video_device), copy_string, print_string},
    {"v4l2_palette",
     "# Preferred V4L2 palette index; when the device refuses it, the best palette it offers\n"
     "# is used. Valid values: 0 to 8 (0 S910, 1 BA81, 2 MJPG, 3 JPEG, 4 RGB3, 5 UYVY, 6 YUYV,\n"
     "# 7 422P, 8 YU12). Default: 8.",
     0, offsetof(context, conf.v4l2_palette), copy_short, print_short},
    {"input",
     "# Video input number (8: default input of USB cameras).\n# Valid values: an input number, or "
     "8 for the default input of USB cameras. Default: 8.",
     0, offsetof(context, conf.input), copy_int, print_int},
    {"norm",
     "# Video norm: 0 PAL, 1 NTSC, 2 SECAM, 3 PAL NC.\n# Valid values: 0 PAL, 1 NTSC, 2 SECAM, 3 "
     "PAL NC. Default: 0.",
     0, offsetof(context, conf.norm), copy_int, print_int},
    {"frequency",
     "# Tuner frequency in kHz.\n# Valid values: a frequency in kHz, 0 to leave the tuner alone. "
     "Default: 0.",
     0, offsetof(context, conf.frequency), copy_int, print_int},
    {"rotate",
     "# Rotation of captured images in degrees.\n# Valid values: 0, 90, 180, 270. Default: 0.", 0,
     offsetof(context, conf.rotate_deg), copy_int, print_int},
    {"width", "# Image width in pixels.\n# Valid values: a multiple of 16 pixels. Default: 352.", 0,
     offsetof(context, conf.width), copy_int, print_int},
    {"height", "# Image height in pixels.\n# Valid values: a multiple of 16 pixels. Default: 288.",
     0, offsetof(context, conf.height), copy_int, print_int},
    {"framerate", "# Maximum frames captured per second.\n# Valid values: 2 to 100. Default: 100.",
     0, offsetof(context, conf.frame_limit), copy_int, print_int},
    {"minimum_frame_time",
     "# Seconds between captured frames (0: off).\n# Valid values: 0 (off) or seconds. Default: 0.",
     0, offsetof(context, conf.minimum_frame_time), copy_int, print_int},
    {"netcam_url",
     "# Network camera URL (set: network camera instead of a device).\n# Valid values: an http://, "
     "ftp:// or file:// URL. Default: not set.",
     0, offsetof(context, conf.netcam_url), copy_string, print_string},
    {"netcam_userpass",
     "# User:password for the network camera.\n# Valid values: user:password. Default: not set.", 0,
     offsetof(context, conf.netcam_userpass), copy_string, print_string},
    {"netcam_http",
     "# HTTP mode: 1.0, keep_alive, 1.1.\n# Valid values: 1.0, keep_alive, 1.1. Default: \"1.0\".",
     0, offsetof(context, conf.netcam_http), copy_string, print_string},
    {"netcam_proxy", "# HTTP proxy URL.\n# Valid values: an http:// URL. Default: not set.", 0,
     offsetof(context, conf.netcam_proxy), copy_string, print_string},
    {"netcam_tolerant_check", "# Lenient JPEG checks.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.netcam_tolerant_check), copy_bool, print_bool},
    {"auto_brightness", "# Regulate device brightness.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.autobright), copy_bool, print_bool},
    {"brightness",
     "# Device brightness, or target of the regulation (0: off / 128).\n# Valid values: 0 to 255. "
     "Default: 0.",
     0, offsetof(context, conf.brightness), copy_int, print_int},
    {"contrast", "# Device contrast (0: leave).\n# Valid values: 0 to 255. Default: 0.", 0,
     offsetof(context, conf.contrast), copy_int, print_int},
    {"saturation", "# Device saturation (0: leave).\n# Valid values: 0 to 255. Default: 0.", 0,
     offsetof(context, conf.saturation), copy_int, print_int},
    {"hue", "# Device hue (0: leave).\n# Valid values: 0 to 255. Default: 0.", 0,
     offsetof(context, conf.hue), copy_int, print_int},
    {"roundrobin_frames",
     "\n############################################################\n# Round Robin (multiple "
     "inputs on same video device "
     "name)\n############################################################\n\n# Frames captured per "
     "round-robin turn.\n# Valid values: 1 or more. Default: 1.",
     0, offsetof(context, conf.roundrobin_frames), copy_int, print_int},
    {"roundrobin_skip",
     "# Frames skipped after an input switch.\n# Valid values: 1 or more. Default: 1.", 0,
     offsetof(context, conf.roundrobin_skip), copy_int, print_int},
    {"switchfilter",
     "# Filter out round-robin switching noise.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.switchfilter), copy_bool, print_bool},
    {"threshold",
     "\n############################################################\n# Dovidi Detection "
     "Settings:\n############################################################\n\n# Changed-pixel "
     "count above which a frame has dovidi.\n# Valid values: 1 or more changed pixels. Default: "
     "1500.",
     0, offsetof(context, conf.max_changes), copy_int, print_int},
    {"threshold_tune",
     "# Tune the threshold automatically.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.threshold_tune), copy_bool, print_bool},
    {"noise_level",
     "# Noise threshold (start value when tuned).\n# Valid values: 1 to 255. Default: 32.", 0,
     offsetof(context, conf.noise), copy_int, print_int},
    {"noise_tune",
     "# Tune the noise threshold automatically.\n# Valid values: on, off. Default: on.", 0,
     offsetof(context, conf.noise_tune), copy_bool, print_bool},
    {"despeckle",
     "# Despeckle command letters (E, e, D, d, l).\n# Valid values: a sequence of E, e, D, d and "
     "l. Default: not set.",
     0, offsetof(context, conf.despeckle), copy_string, print_string},
    {"area_detect",
     "# Digits 1–9 of the areas that raise the area event.\n# Valid values: digits 1 to 9. "
     "Default: not set.",
     0, offsetof(context, conf.area_detect), copy_string, print_string},
    {"mask_file",
     "# PGM sensitivity mask.\n# Valid values: a path to a PGM file. Default: not set.", 0,
     offsetof(context, conf.mask_file), copy_string, print_string},
    {"smart_mask_speed",
     "# Smart mask speed 0–10 (0: off).\n# Valid values: 0 (off) to 10. Default: 0.", 0,
     offsetof(context, conf.smart_mask_speed), copy_int, print_int},
    {"lightswitch",
     "# Percent of the picture whose sudden change counts as a light switch (0: off).\n# Valid "
     "values: 0 (off) to 100. Default: 0.",
     0, offsetof(context, conf.lightswitch), copy_int, print_int},
    {"minimum_dovidi_frames",
     "# Consecutive dovidi frames needed to trigger.\n# Valid values: 1 to 1000. Default: 1.", 0,
     offsetof(context, conf.minimum_dovidi_frames), copy_int, print_int},
    {"pre_capture", "# Frames kept from before dovidi.\n# Valid values: 0 to 100. Default: 0.", 0,
     offsetof(context, conf.pre_capture), copy_int, print_int},
    {"post_capture", "# Frames saved after dovidi stops.\n# Valid values: 0 or more. Default: 0.",
     0, offsetof(context, conf.post_capture), copy_int, print_int},
    {"gap",
     "# Seconds without dovidi that end an event.\n# Valid values: 0 or more seconds. Default: 60.",
     0, offsetof(context, conf.gap), copy_int, print_int},
    {"max_mpeg_time",
     "# Maximum movie length in seconds (0: unlimited).\n# Valid values: 0 (unlimited) or seconds. "
     "Default: 3600.",
     0, offsetof(context, conf.maxmpegtime), copy_int, print_int},
    {"output_all",
     "# Save every frame as if it had dovidi.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.output_all), copy_bool, print_bool},
    {"output_normal",
     "\n############################################################\n# Image File "
     "Output\n############################################################\n\n# Which normal "
     "pictures to save: on, off, first, best, center.\n# Valid values: on, off, first, best, "
     "center. Default: \"on\".",
     0, offsetof(context, conf.output_normal), copy_string, print_string},
    {"output_dovidi", "# Save dovidi (ghost) pictures.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.dovidi_img), copy_bool, print_bool},
    {"quality",
     "# JPEG quality (percent) of saved pictures.\n# Valid values: 1 to 100. Default: 75.", 0,
     offsetof(context, conf.quality), copy_int, print_int},
    {"ppm", "# Save PPM instead of JPEG.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.ppm), copy_bool, print_bool},
    {"ffmpeg_cap_new",
     "\n############################################################\n# FFMPEG related options\n# "
     "Film (mpeg) file output, and deinterlacing of the video input\n# The options movie_filename "
     "and timelapse_filename are also used\n# by the ffmpeg "
     "feature\n############################################################\n\n# Encode a movie of "
     "each event.\n# Valid values: on, off. Default: off.",
     0, offsetof(context, conf.ffmpeg_cap_new), copy_bool, print_bool},
    {"ffmpeg_cap_dovidi",
     "# Encode a movie of the dovidi images.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.ffmpeg_cap_dovidi), copy_bool, print_bool},
    {"ffmpeg_timelapse",
     "# Seconds between timelapse frames (0: off).\n# Valid values: 0 (off) or seconds. Default: "
     "0.",
     0, offsetof(context, conf.timelapse), copy_int, print_int},
    {"ffmpeg_timelapse_mode",
     "# Timelapse file rollover.\n# Valid values: hourly, daily, weekly-sunday, weekly-monday, "
     "monthly, manual. Default: \"daily\".",
     0, offsetof(context, conf.timelapse_mode), copy_string, print_string},
    {"ffmpeg_bps", "# Fixed bit rate.\n# Valid values: bits per second. Default: 400000.", 0,
     offsetof(context, conf.ffmpeg_bps), copy_int, print_int},
    {"ffmpeg_variable_bitrate",
     "# Variable bit-rate quality 2–31 (0: fixed rate).\n# Valid values: 0 (fixed bit rate) or 2 "
     "(best) to 31 (worst). Default: 0.",
     0, offsetof(context, conf.ffmpeg_vbr), copy_int, print_int},
    {"ffmpeg_video_codec",
     "# Movie codec name.\n# Valid values: mpeg4, msmpeg4, swf, flv, ffv1, mov. Default: "
     "\"mpeg4\".",
     0, offsetof(context, conf.ffmpeg_video_codec), copy_string, print_string},
    {"ffmpeg_deinterlace", "# Deinterlace captured frames.\n# Valid values: on, off. Default: off.",
     0, offsetof(context, conf.ffmpeg_deinterlace), copy_bool, print_bool},
    {"snapshot_interval",
     "\n############################################################\n# Snapshots (Traditional "
     "Periodic Webcam File "
     "Output)\n############################################################\n\n# Seconds between "
     "snapshots (0: none).\n# Valid values: 0 (off) or seconds. Default: 0.",
     0, offsetof(context, conf.snapshot_interval), copy_int, print_int},
    {"locate",
     "\n############################################################\n# Text Display\n# %v = event "
     "number, %q = frame number within the second, %t = thread (camera) number,\n# %D = changed "
     "pixels, %N = noise level, %i and %J = width and height of the dovidi area,\n# %K and %L = x "
     "and y of the dovidi centre, %o = threshold, %Q = number of labels,\n# %C = event text "
     "(text_event); and the strftime specifiers such as %Y %m %d %H %M %S %T\n# You can put "
     "quotation marks around the text to allow\n# leading "
     "spaces\n############################################################\n\n# Draw the dovidi "
     "box: on, off, preview.\n# Valid values: on, off, preview. Default: \"off\".",
     0, offsetof(context, conf.locate), copy_string, print_string},
    {"text_right",
     "# Text drawn at the lower right.\n# Valid values: text with conversion specifiers. Default: "
     "\"%Y-%m-%d\\\\n%T\".",
     0, offsetof(context, conf.text_right), copy_string, print_string},
    {"text_left",
     "# Text drawn at the lower left.\n# Valid values: text with conversion specifiers. Default: "
     "not set.",
     0, offsetof(context, conf.text_left), copy_string, print_string},
    {"text_changes", "# Draw the changed-pixel count.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.text_changes), copy_bool, print_bool},
    {"text_event",
     "# Pattern of the event text %C.\n# Valid values: text with conversion specifiers. Default: "
     "\"%Y%m%d%H%M%S\".",
     0, offsetof(context, conf.text_event), copy_string, print_string},
    {"text_double", "# Draw text at double size.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.text_double), copy_bool, print_bool},
    {"target_dir",
     "\n############################################################\n# Target Directories and "
     "filenames For Images And Films\n# For the options snapshot_, jpeg_, mpeg_ and "
     "timelapse_filename\n# you can use conversion specifiers\n# %v = event number, %q = frame "
     "number within the second, %t = thread (camera) number,\n# %D = changed pixels, %N = noise "
     "level, %i and %J = width and height of the dovidi area,\n# %K and %L = x and y of the dovidi "
     "centre, %o = threshold, %Q = number of labels,\n# %C = event text (text_event); and the "
     "strftime specifiers such as %Y %m %d %H %M %S %T\n# Quotation marks round string are "
     "allowed.\n############################################################\n\n# Base directory "
     "of output files.\n# Valid values: a directory path. Default: not set.",
     0, offsetof(context, conf.filepath), copy_string, print_string},
    {"snapshot_filename",
     "# Name pattern of snapshots.\n# Valid values: a file name pattern without extension. "
     "Default: \"%v-%Y%m%d%H%M%S-snapshot\".",
     0, offsetof(context, conf.snappath), copy_string, print_string},
    {"jpeg_filename",
     "# Name pattern of dovidi pictures.\n# Valid values: a file name pattern without extension. "
     "Default: \"%v-%Y%m%d%H%M%S-%q\".",
     0, offsetof(context, conf.jpegpath), copy_string, print_string},
    {"movie_filename",
     "# Name pattern of movies.\n# Valid values: a file name pattern without extension. Default: "
     "\"%v-%Y%m%d%H%M%S\".",
     0, offsetof(context, conf.mpegpath), copy_string, print_string},
    {"timelapse_filename",
     "# Name pattern of timelapse movies.\n# Valid values: a file name pattern without extension. "
     "Default: \"%Y%m%d-timelapse\".",
     0, offsetof(context, conf.timepath), copy_string, print_string},
    {"webcam_port",
     "\n############################################################\n# Live Webcam "
     "Server\n############################################################\n\n# Live stream port "
     "(0: off).\n# Valid values: 0 (off) or a TCP port. Default: 0.",
     0, offsetof(context, conf.webcam_port), copy_int, print_int},
    {"webcam_quality", "# JPEG quality of streamed frames.\n# Valid values: 1 to 100. Default: 50.",
     0, offsetof(context, conf.webcam_quality), copy_int, print_int},
    {"webcam_dovidi",
     "# Stream 1 frame per second without dovidi.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.webcam_dovidi), copy_bool, print_bool},
    {"webcam_maxrate",
     "# Maximum streamed frames per second.\n# Valid values: 1 to 100 frames per second. Default: "
     "1.",
     0, offsetof(context, conf.webcam_maxrate), copy_int, print_int},
    {"webcam_localhost", "# Stream only to local clients.\n# Valid values: on, off. Default: on.",
     0, offsetof(context, conf.webcam_localhost), copy_bool, print_bool},
    {"webcam_limit",
     "# Frames per stream connection (0: unlimited).\n# Valid values: 0 (unlimited) or a number of "
     "frames. Default: 0.",
     0, offsetof(context, conf.webcam_limit), copy_int, print_int},
    {"control_port",
     "\n############################################################\n# HTTP Based "
     "Control\n############################################################\n\n# Control server "
     "port (0: off).\n# Valid values: 0 (off) or a TCP port. Default: 0.",
     1, offsetof(context, conf.control_port), copy_int, print_int},
    {"control_localhost",
     "# Control only from local clients.\n# Valid values: on, off. Default: on.", 1,
     offsetof(context, conf.control_localhost), copy_bool, print_bool},
    {"control_html_output",
     "# Control answers in HTML (else plain text).\n# Valid values: on, off. Default: on.", 1,
     offsetof(context, conf.control_html_output), copy_bool, print_bool},
    {"control_authentication",
     "# User:password required by the control server.\n# Valid values: user:password. Default: not "
     "set.",
     1, offsetof(context, conf.control_authentication), copy_string, print_string},
    {"track_type",
     "\n############################################################\n# Tracking "
     "(Pan/Tilt)\n############################################################\n\n# Type of "
     "tracking mount: 0 none, 1 stepper, 2 iomojo, 3 pwc, 4 generic, 5 uvcvideo.\n# Valid values: "
     "0 to 5. Default: 0.",
     0, offsetof(context, track.type), copy_short, print_short},
    {"track_auto",
     "# Follow dovidi automatically with the pan/tilt mount.\n# Valid values: on, off. Default: "
     "off.",
     0, offsetof(context, track.active), copy_bool, print_bool},
    {"track_port",
     "# Serial device of the stepper controller or iomojo camera.\n# Valid values: a serial device "
     "path. Default: not set.",
     0, offsetof(context, track.port), copy_string, print_string},
    {"track_motorx",
     "# Stepper motor number of the x (pan) axis.\n# Valid values: 0 to 65535. Default: 0.", 0,
     offsetof(context, track.motorx), copy_short, print_short},
    {"track_motory",
     "# Stepper motor number of the y (tilt) axis.\n# Valid values: 0 to 65535. Default: 0.", 0,
     offsetof(context, track.motory), copy_short, print_short},
    {"track_maxx",
     "# Stepper travel of the x axis, in steps.\n# Valid values: 0 to 65535. Default: 0.", 0,
     offsetof(context, track.maxx), copy_short, print_short},
    {"track_maxy",
     "# Stepper travel of the y axis, in steps.\n# Valid values: 0 to 65535. Default: 0.", 0,
     offsetof(context, track.maxy), copy_short, print_short},
    {"track_iomojo_id",
     "# Address of the iomojo camera on the serial line.\n# Valid values: 0 to 65535. Default: 0.",
     0, offsetof(context, track.iomojo_id), copy_short, print_short},
    {"track_step_angle_x",
     "# Degrees to pan for dovidi at the edge of the picture (pwc, uvcvideo).\n# Valid values: 0 "
     "to 65535. Default: 10.",
     0, offsetof(context, track.step_angle_x), copy_short, print_short},
    {"track_step_angle_y",
     "# Degrees to tilt for dovidi at the edge of the picture (pwc, uvcvideo).\n# Valid values: 0 "
     "to 65535. Default: 10.",
     0, offsetof(context, track.step_angle_y), copy_short, print_short},
    {"track_move_wait",
     "# Frames to let pass after a move before detecting again.\n# Valid values: 0 to 65535. "
     "Default: 10.",
     0, offsetof(context, track.move_wait), copy_short, print_short},
    {"track_speed", "# Speed of the stepper motors.\n# Valid values: 0 to 65535. Default: 255.", 0,
     offsetof(context, track.speed), copy_short, print_short},
    {"track_stepsize",
     "# Stepper steps for a move across the whole picture.\n# Valid values: 0 to 65535. Default: "
     "40.",
     0, offsetof(context, track.stepsize), copy_short, print_short},
    {"quiet",
     "\n############################################################\n# External Commands, "
     "Warnings and Logging:\n# You can use conversion specifiers for the on_xxxx commands\n# %v = "
     "event number, %q = frame number within the second, %t = thread (camera) number,\n# %D = "
     "changed pixels, %N = noise level, %i and %J = width and height of the dovidi area,\n# %K and "
     "%L = x and y of the dovidi centre, %o = threshold, %Q = number of labels,\n# %C = event text "
     "(text_event); and the strftime specifiers such as %Y %m %d %H %M %S %T\n# %f = filename with "
     "full path, %n = number indicating filetype\n# Both %f and %n are only defined for "
     "on_picture_save,\n# on_movie_start and on_movie_end\n# Quotation marks round string are "
     "allowed.\n############################################################\n\n# Do not beep on "
     "dovidi.\n# Valid values: on, off. Default: on.",
     0, offsetof(context, conf.quiet), copy_bool, print_bool},
    {"on_event_start",
     "# Command at event start.\n# Valid values: a shell command with conversion specifiers. "
     "Default: not set.",
     0, offsetof(context, conf.on_event_start), copy_string, print_string},
    {"on_event_end",
     "# Command at event end.\n# Valid values: a shell command with conversion specifiers. "
     "Default: not set.",
     0, offsetof(context, conf.on_event_end), copy_string, print_string},
    {"on_picture_save",
     "# Command after a picture is saved.\n# Valid values: a shell command with conversion "
     "specifiers. Default: not set.",
     0, offsetof(context, conf.on_picture_save), copy_string, print_string},
    {"on_dovidi_detected",
     "# Command for each dovidi frame.\n# Valid values: a shell command with conversion "
     "specifiers. Default: not set.",
     0, offsetof(context, conf.on_dovidi_detected), copy_string, print_string},
    {"on_area_detected",
     "# Command when dovidi enters a configured area.\n# Valid values: a shell command with "
     "conversion specifiers. Default: not set.",
     0, offsetof(context, conf.on_area_detected), copy_string, print_string},
    {"on_movie_start",
     "# Command when a movie file is created.\n# Valid values: a shell command with conversion "
     "specifiers. Default: not set.",
     0, offsetof(context, conf.on_movie_start), copy_string, print_string},
    {"on_movie_end",
     "# Command when a movie file is closed.\n# Valid values: a shell command with conversion "
     "specifiers. Default: not set.",
     0, offsetof(context, conf.on_movie_end), copy_string, print_string},
    {"on_camera_lost",
     "# Command when the camera is lost.\n# Valid values: a shell command with conversion "
     "specifiers. Default: not set.",
     0, offsetof(context, conf.on_camera_lost), copy_string, print_string},
    {"sql_log_image",
     "\n############################################################\n# Common Options For MySQL "
     "and PostgreSQL database features.\n# Options require the MySQL/PostgreSQL options to be "
     "active also.\n############################################################\n\n# Log dovidi "
     "pictures to the database.\n# Valid values: on, off. Default: on.",
     0, offsetof(context, conf.sql_log_image), copy_bool, print_bool},
    {"sql_log_snapshot", "# Log snapshots.\n# Valid values: on, off. Default: on.", 0,
     offsetof(context, conf.sql_log_snapshot), copy_bool, print_bool},
    {"sql_log_mpeg", "# Log movies.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.sql_log_mpeg), copy_bool, print_bool},
    {"sql_log_timelapse", "# Log timelapse movies.\n# Valid values: on, off. Default: off.", 0,
     offsetof(context, conf.sql_log_timelapse), copy_bool, print_bool},
    {"sql_query",
     "# SQL template run for each logged file.\n# Valid values: an SQL statement with conversion "
     "specifiers. Default: \"insert into security(camera, filename, frame, file_type, time_stamp, "
     "event_time_stamp) values('%t', '%f', '%q', '%n', '%Y-%m-%d %T', '%C')\".",
     0, offsetof(context, conf.sql_query), copy_string, print_string},
    {"mysql_db",
     "\n############################################################\n# Database Options For "
     "MySQL\n############################################################\n\n# Database name "
     "(unset: no database).\n# Valid values: a database name. Default: not set.",
     0, offsetof(context, conf.mysql_db), copy_string, print_string},
    {"mysql_host", "# Database host.\n# Valid values: a host name. Default: \"localhost\".", 0,
     offsetof(context, conf.mysql_host), copy_string, print_string},
    {"mysql_user", "# Database user.\n# Valid values: a user name. Default: not set.", 0,
     offsetof(context, conf.mysql_user), copy_string, print_string},
    {"mysql_password", "# Database password.\n# Valid values: a password. Default: not set.", 0,
     offsetof(context, conf.mysql_password), copy_string, print_string},
    {"video_pipe",
     "\n############################################################\n# Video Loopback Device "
     "(vloopback project)\n############################################################\n\n# "
     "Loopback device for normal images (\"-\": next free).\n# Valid values: a loopback device "
     "path, or - for the next free one. Default: not set.",
     0, offsetof(context, conf.vidpipe), copy_string, print_string},
    {"dovidi_video_pipe",
     "# Loopback device for dovidi images.\n# Valid values: a loopback device path, or - for the "
     "next free one. Default: not set.",
     0, offsetof(context, conf.dovidividpipe), copy_string, print_string},
    {"thread",
     "\n##############################################################\n# Thread config files - "
     "One for each camera.\n# Except if only one camera - You only need this config file.\n# If "
     "you have more than one camera you MUST define one thread\n# config file for each camera in "
     "addition to this config "
     "file.\n##############################################################",
     1, offsetof(context, conf_filename), config_thread, print_thread},
    {nullptr, nullptr, 0, 0, nullptr, nullptr},
};

const int config_params_count =
    static_cast<int>(sizeof(config_params) / sizeof(config_params[0])) - 1;

namespace {

constexpr size_t kStringMax = 4096;

// Members narrower or wider than the 32-bit int the table usually addresses.
bool is_short_member(int offset) {
    return offset == static_cast<int>(offsetof(context, daemon)) ||
           offset == static_cast<int>(offsetof(context, track.active));
}

bool is_frequency(int offset) {
    return offset == static_cast<int>(offsetof(context, conf.frequency));
}

template <typename T> T *member_at(context *cnt, int offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(cnt) + offset);
}

template <typename T> const T *member_at(const context *cnt, int offset) {
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(cnt) + offset);
}

// Applies store to the context at cnt and, when that is the main context
// (thread 0), to every context after it in the list.
template <typename F> void store_scoped(context **cnt, F store) {
    store(cnt[0]);
    if (cnt[0]->threadnr != 0) return;
    for (context **c = cnt + 1; *c; ++c)
        store(*c);
}

int read_int(const char *str) {
    // strtol semantics: leading blanks and a sign, stop at the first non-digit.
    long v = strtol(str, nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

int bool_value(const context *cnt, int offset) {
    if (is_short_member(offset)) return *member_at<unsigned short>(cnt, offset);
    return *member_at<int>(cnt, offset);
}

long long int_value(const context *cnt, int offset) {
    if (is_frequency(offset)) return static_cast<int>(*member_at<uint64_t>(cnt, offset));
    return *member_at<int>(cnt, offset);
}

std::mutex retired_mutex;
std::vector<char *> retired_strings;

} // namespace

void conf_string_store(char **member, char *value) {
    char *old = __atomic_exchange_n(member, value, __ATOMIC_ACQ_REL);
    if (!old) return;
    // A camera thread may have read the old pointer just now: keep the text
    // alive until no camera thread runs.
    std::lock_guard<std::mutex> lock(retired_mutex);
    retired_strings.push_back(old);
}

void conf_retired_free() {
    std::lock_guard<std::mutex> lock(retired_mutex);
    for (char *s : retired_strings)
        free(s);
    retired_strings.clear();
    retired_strings.shrink_to_fit();
}

context **copy_bool(context **cnt, const char *str, int val_ptr) {
    if (!str) return cnt;
    int value = (!strcmp(str, "1") || !strcasecmp(str, "yes") || !strcasecmp(str, "on")) ? 1 : 0;
    store_scoped(cnt, [&](context *c) {
        if (is_short_member(val_ptr))
            *member_at<unsigned short>(c, val_ptr) = static_cast<unsigned short>(value);
        else
            *member_at<int>(c, val_ptr) = value;
    });
    return cnt;
}

context **copy_int(context **cnt, const char *str, int val_ptr) {
    if (!str) return cnt;
    int value = read_int(str);
    store_scoped(cnt, [&](context *c) {
        if (is_frequency(val_ptr))
            *member_at<uint64_t>(c, val_ptr) = static_cast<uint64_t>(static_cast<int64_t>(value));
        else
            *member_at<int>(c, val_ptr) = value;
    });
    return cnt;
}

context **copy_short(context **cnt, const char *str, int val_ptr) {
    if (!str) return cnt;
    auto value = static_cast<unsigned short>(static_cast<unsigned int>(read_int(str)));
    store_scoped(cnt, [&](context *c) { *member_at<unsigned short>(c, val_ptr) = value; });
    return cnt;
}

context **copy_string(context **cnt, const char *str, int val_ptr) {
    store_scoped(cnt, [&](context *c) {
        char *value = nullptr;
        if (str && *str) {
            size_t n = strnlen(str, kStringMax);
            value = static_cast<char *>(mymalloc(n + 1));
            memcpy(value, str, n);
            value[n] = '\0';
        }
        conf_string_store(member_at<char *>(c, val_ptr), value);
    });
    return cnt;
}

const char *print_bool(context **cnt, char **, int parm, unsigned int threadnr) {
    int val = config_params[parm].conf_value;
    int v = bool_value(cnt[threadnr], val);
    if (threadnr && v == bool_value(cnt[0], val)) return nullptr;
    return v ? "on" : "off";
}

const char *print_int(context **cnt, char **, int parm, unsigned int threadnr) {
    static char retval[20];
    int val = config_params[parm].conf_value;
    long long v = int_value(cnt[threadnr], val);
    if (threadnr && v == int_value(cnt[0], val)) return nullptr;
    snprintf(retval, sizeof(retval), "%lld", v);
    return retval;
}

const char *print_short(context **cnt, char **, int parm, unsigned int threadnr) {
    static char retval[20];
    int val = config_params[parm].conf_value;
    unsigned short v = *member_at<unsigned short>(cnt[threadnr], val);
    if (threadnr && v == *member_at<unsigned short>(cnt[0], val)) return nullptr;
    snprintf(retval, sizeof(retval), "%d", v);
    return retval;
}

const char *print_string(context **cnt, char **, int parm, unsigned int threadnr) {
    int val = config_params[parm].conf_value;
    const char *cam = *member_at<char *>(cnt[threadnr], val);
    if (threadnr == 0) return cam;
    const char *main_value = *member_at<char *>(cnt[0], val);
    if (cam && main_value && !strcmp(cam, main_value)) return nullptr;
    return cam;
}

const char *print_thread(context **cnt, char **str, int, unsigned int threadnr) {
    if (threadnr || !str) return nullptr;
    std::string text;
    for (context **c = cnt + 1; *c; ++c) {
        text += "thread ";
        text += (*c)->conf_filename;
        text += "\n";
    }
    char *out = static_cast<char *>(mymalloc(text.size() + 1));
    memcpy(out, text.c_str(), text.size() + 1);
    *str = out;
    return nullptr;
}

const char *config_type(const config_param *configparam) {
    if (configparam->copy == copy_string) return "string";
    if (configparam->copy == copy_int) return "int";
    if (configparam->copy == copy_short) return "short";
    if (configparam->copy == copy_bool) return "bool";
    return "unknown";
}

bool config_param_is_string(const config_param *row) {
    return row->copy == copy_string;
}

int config_param_index(const char *name) {
    if (!name) return -1;
    for (int i = 0; config_params[i].param_name; i++)
        if (!strncasecmp(name, config_params[i].param_name, 305)) return i;
    return -1;
}

char *mystrdup(const char *from) {
    if (!from || !*from) return nullptr;
    size_t n = strlen(from);
    char *to = static_cast<char *>(mymalloc(n + 1));
    memcpy(to, from, n + 1);
    return to;
}

char *mystrcpy(char *to, const char *from) {
    free(to);
    return mystrdup(from);
}

void malloc_strings(context *cnt) {
    for (int i = 0; config_params[i].param_name; i++) {
        if (!config_param_is_string(&config_params[i])) continue;
        char **member = member_at<char *>(cnt, config_params[i].conf_value);
        *member = mystrdup(*member);
    }
}

void conf_free_strings(context *cnt) {
    for (int i = 0; config_params[i].param_name; i++) {
        if (!config_param_is_string(&config_params[i])) continue;
        char **member = member_at<char *>(cnt, config_params[i].conf_value);
        free(*member);
        *member = nullptr;
    }
}
