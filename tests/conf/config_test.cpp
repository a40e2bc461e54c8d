// The option table, checking values when they are set, storing and printing
// them, and the records published for camera threads.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "support/capture_stderr.hpp"

namespace {

// A main record and n camera records, as reading files leaves them.
struct list_fixture : ::testing::Test {
    // Zero-initialised, so the slots make does not fill stay null and the list always ends in a
    // null, the same shape as the two-entry {record, nullptr} lists built further down.
    config *list[4] = {};

    // Creates cameras + 1 records: the main one at 0 and the cameras at 1 to cameras; make(2)
    // fills slots 0, 1 and 2 and leaves slot 3 null.
    void make(int cameras) {
        for (int i = 0; i <= cameras; i++)
            list[i] = conf_new();
    }
    // Walks all four slots, so unused null slots are passed to conf_delete as well.
    void TearDown() override {
        for (config *c : list)
            conf_delete(c);
    }
    // Passes the address of slot pos so the call can reach the records after it: at position 0 a
    // value also lands in every camera record, while at the last position only that camera changes
    // (as the main-value test below shows).
    void set(int pos, const char *name, const char *value) {
        conf_cmdparse(&list[pos], name, value, "test");
    }
    // Prints one option of record idx while handing print the whole list, so a camera's printing
    // can look at the main record; the null second argument is the text buffer only the thread row
    // fills.
    const char *print(int idx, const char *name) {
        int row = config_param_index(name);
        return config_params[row].print(list, nullptr, row, static_cast<unsigned>(idx));
    }
};

// Looks a row up by name; callers pass only names the table holds, and the index is used
// unchecked.
const config_param &row_of(const char *name) {
    return config_params[config_param_index(name)];
}

} // namespace

// The rows of the design, the four network-camera rows before threshold and,
// after the file names, the four retention rows.
TEST(ConfigParams, TableHas117RowsInOrderWithTypes) {
    // The table has exactly 117 rows and one more entry after them, checked next.
    ASSERT_EQ(config_params_count, 117);
    EXPECT_STREQ(config_params[0].param_name, "daemon");
    EXPECT_STREQ(config_params[30].param_name, "threshold");
    EXPECT_STREQ(config_params[69].param_name, "retention_max_size");
    EXPECT_STREQ(config_params[72].param_name, "retention_sql_query");
    EXPECT_STREQ(config_params[83].param_name, "track_type");
    EXPECT_STREQ(config_params[109].param_name, "sql_query");
    EXPECT_STREQ(config_params[116].param_name, "thread");
    // Row 117, one past the last, is a sentinel whose name is null.
    EXPECT_EQ(config_params[117].param_name, nullptr);
    EXPECT_STREQ(config_type(&config_params[0]), "bool");
    EXPECT_STREQ(config_type(&config_params[4]), "short");
    EXPECT_STREQ(config_type(&config_params[9]), "int");
    EXPECT_STREQ(config_type(&config_params[3]), "string");
    EXPECT_STREQ(config_type(&row_of("frequency")), "int");
    EXPECT_STREQ(config_type(&row_of("output_normal")), "string");
    // The thread row reports "unknown", and the loops below skip it because it has no stored value
    // to print or set.
    EXPECT_STREQ(config_type(&config_params[116]), "unknown");

    int process_wide = 0;
    for (int i = 0; i < config_params_count; i++) {
        process_wide += config_params[i].main_thread;
        ASSERT_NE(config_params[i].param_help, nullptr);
        // Every help line is a comment (banners may add empty lines).
        std::string help = config_params[i].param_help;
        // Splits the help into lines; the last line may lack a trailing newline, so end == npos
        // takes the rest of the text.
        size_t pos = 0;
        while (pos < help.size()) {
            size_t end = help.find('\n', pos);
            std::string line =
                help.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            EXPECT_TRUE(line.empty() || line[0] == '#')
                << config_params[i].param_name << ": " << line;
            // Without this break pos would become npos + 1, which wraps to 0 and restarts the scan
            // forever.
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
    EXPECT_EQ(process_wide, 7); // daemon, process_id_file, control_* (4), thread
}

TEST(ConfigParams, BannersOpenTheirSections) {
    // rfind(x, 0) can only match at position 0, so each comparison with 0u below is a prefix test.
    std::string h60(60, '#');
    std::string daemon = config_params[config_param_index("daemon")].param_help;
    // The daemon help must start with a 60-'#' line, the title, another 60-'#' line, a blank line
    // and then the '#' of its first help line.
    EXPECT_EQ(daemon.rfind(h60 + "\n# Daemon\n" + h60 + "\n\n#", 0), 0u);
    std::string video = config_params[config_param_index("videodevice")].param_help;
    // The videodevice banner opens with a newline and a 59-'#' line, one shorter than its closing
    // line.
    EXPECT_EQ(video.rfind(
                  "\n" + std::string(59, '#') + "\n# Capture device options\n" + h60 + "\n\n#", 0),
              0u);
    std::string thread = config_params[config_param_index("thread")].param_help;
    // The thread banner is searched for anywhere in the help, not only at its start.
    EXPECT_NE(thread.find(std::string(62, '#') + "\n# Thread config files - One for each camera."),
              std::string::npos);
}

// Every number a row allows by default lies in its own range, and the help
// text names the default the row holds.
TEST(ConfigParams, DefaultsComeFromTheRowsAndLieInTheirRanges) {
    // The template alone at position 0, so print reports the defaults themselves rather than
    // differences from a main record.
    const config *only[2] = {&conf_template, nullptr};
    for (int i = 0; i < config_params_count; i++) {
        const config_param &row = config_params[i];
        std::string type = config_type(&row);
        if (type == "unknown") continue;
        const char *printed = row.print(only, nullptr, i, 0);
        std::string help = row.param_help;
        // A string row prints its def_text, or null when it has none; strings have no numeric
        // range to check.
        if (type == "string") {
            if (row.def_text)
                EXPECT_STREQ(printed, row.def_text) << row.param_name;
            else
                EXPECT_EQ(printed, nullptr) << row.param_name;
            continue;
        }
        ASSERT_NE(printed, nullptr) << row.param_name;
        // The printed default must appear in the help as "Default: <value>."; for threshold, whose
        // default prints "1500", the help must contain "Default: 1500.".
        EXPECT_NE(help.find(std::string("Default: ") + printed + "."), std::string::npos)
            << row.param_name << " prints " << printed;
        // Bools are left out of the range check; every other number row needs min <= def_number <=
        // max.
        if (type != "bool") {
            EXPECT_GE(row.def_number, row.min) << row.param_name;
            EXPECT_LE(row.def_number, row.max) << row.param_name;
        }
    }
}

// Where a number row's help starts its valid values with a number, that is
// the lowest value the row takes: an operator who reads "1 or more" must not
// find 0 accepted (and doing something else). Rows with a rule of their own
// (rotate turns any angle into one of its four) are left out.
TEST(ConfigParams, HelpStartsTheValidValuesAtTheLowestValueTaken) {
    int checked = 0;
    for (int i = 0; i < config_params_count; i++) {
        const config_param &row = config_params[i];
        std::string type = config_type(&row);
        // Only int and short rows without a check function of their own are held to this rule.
        if ((type != "int" && type != "short") || row.check) continue;
        std::string help = row.param_help;
        size_t at = help.find("Valid values: ");
        // Every such row must have a "Valid values: " line; a missing one fails the test instead
        // of being skipped.
        ASSERT_NE(at, std::string::npos) << row.param_name;
        const char *values = help.c_str() + at + strlen("Valid values: ");
        // Values that begin with a word rather than a digit are skipped; for help reading "1 or
        // more", strtoll yields 1, which must equal row.min.
        if (!isdigit(static_cast<unsigned char>(*values))) continue;
        EXPECT_EQ(strtoll(values, nullptr, 10), row.min)
            << row.param_name << ": " << help.substr(at, help.find('\n', at) - at);
        checked++;
    }
    // At least 21 rows must reach the comparison, so the skips above cannot quietly let the check
    // pass with nothing checked.
    EXPECT_GT(checked, 20);
}

TEST(ConfTemplate, DefaultsWorthNoting) {
    EXPECT_EQ(conf_template.maxmpegtime, 3600);
    EXPECT_EQ(conf_template.input, 8);
    EXPECT_EQ(conf_template.quiet, 1);
    EXPECT_EQ(conf_template.noise_tune, 1);
    EXPECT_EQ(conf_template.webcam_localhost, 1);
    EXPECT_EQ(conf_template.control_localhost, 1);
    EXPECT_EQ(conf_template.sql_log_image, 1);
    EXPECT_EQ(conf_template.sql_log_snapshot, 1);
    EXPECT_EQ(conf_template.pgsql_port, 5432);
    EXPECT_STREQ(conf_template.pgsql_host, "localhost");
    // The doubled backslash in the C++ literal means the stored text holds a backslash followed by
    // n, not a newline.
    EXPECT_STREQ(conf_template.text_right, "%Y-%m-%d\\n%T");
    EXPECT_STREQ(conf_template.netcam_http, "1.0");
    EXPECT_EQ(conf_template.track_stepsize, 40);
    EXPECT_EQ(conf_template.track_speed, 255);
    EXPECT_EQ(conf_template.track_step_angle_x, 10);
    EXPECT_EQ(conf_template.track_move_wait, 10);
    EXPECT_EQ(conf_template.daemon, 0);
    EXPECT_EQ(conf_template.conf_filename, nullptr);
}

TEST_F(list_fixture, ValueParsingRules) {
    // Each case sets and prints the single main record, so it overwrites whatever the previous
    // case left.
    make(0);
    const struct {
        const char *name;
        const char *value;
        const char *printed;
    } cases[] = {
        {"setup_mode", "YES", "on"},
        {"setup_mode", "On", "on"},
        {"setup_mode", "1", "on"},
        {"setup_mode", "true", "off"},
        {"setup_mode", "2", "off"},
        {"setup_mode", "01", "off"},
        {"setup_mode", "", "off"},
        {"threshold", " 12 ", "12"},
        {"threshold", "+7", "7"},
        {"track_speed", "65535", "65535"},
        {"v4l2_palette", "0", "0"},
        {"frequency", "123456", "123456"},
        {"daemon", "on", "on"},
        {"track_auto", "yes", "on"},
        {"videodevice", "/dev/video3", "/dev/video3"},
    };
    for (const auto &c : cases) {
        set(0, c.name, c.value);
        // In the cases, only yes, on or 1 (in any case) make a bool true; true, 2, 01 and the
        // empty text all print off, and numbers accept surrounding blanks and a plus sign.
        const char *p = print(0, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_STREQ(p, c.printed) << c.name << " = '" << c.value << "'";
    }
}

TEST_F(list_fixture, NarrowMembersLeaveNeighboursAlone) {
    make(0);
    // The neighbours get distinctive values first, so a store wider than its member would visibly
    // overwrite them.
    list[0]->pid_file = mystrdup("x");
    list[0]->track_iomojo_id = 0x1234;
    list[0]->track_step_angle_x = 77;
    list[0]->track_maxx = 88;
    set(0, "daemon", "on");
    set(0, "track_auto", "on");
    set(0, "track_maxy", "65535");
    EXPECT_EQ(list[0]->daemon, 1);
    EXPECT_STREQ(list[0]->pid_file, "x");
    EXPECT_EQ(list[0]->track_auto, 1);
    EXPECT_EQ(list[0]->track_maxy, 65535);
    EXPECT_EQ(list[0]->track_maxx, 88);
    EXPECT_EQ(list[0]->track_iomojo_id, 0x1234);
    EXPECT_EQ(list[0]->track_step_angle_x, 77);
}

TEST_F(list_fixture, StringsAreOwnedCutAndUnsetWhenEmpty) {
    make(0);
    // 5000 characters go in and 4096 are kept; an empty value and a null value both leave the
    // member null.
    std::string longtext(5000, 'a');
    set(0, "text_left", longtext.c_str());
    EXPECT_EQ(strlen(list[0]->text_left), 4096u);
    set(0, "text_left", "");
    EXPECT_EQ(list[0]->text_left, nullptr);
    set(0, "text_left", "x");
    set(0, "text_left", nullptr);
    EXPECT_EQ(list[0]->text_left, nullptr);
}

TEST_F(list_fixture, MainValueReachesEveryCameraCameraValueStaysLocal) {
    make(2);
    set(0, "threshold", "2000");
    EXPECT_EQ(list[1]->max_changes, 2000);
    EXPECT_EQ(list[2]->max_changes, 2000);

    // A camera file is read at the last position: only that camera.
    set(2, "threshold", "3000");
    EXPECT_EQ(list[0]->max_changes, 2000);
    EXPECT_EQ(list[1]->max_changes, 2000);
    EXPECT_EQ(list[2]->max_changes, 3000);

    set(0, "text_left", "all");
    EXPECT_STREQ(list[2]->text_left, "all");
    EXPECT_NE(list[2]->text_left, list[0]->text_left); // own copies

    // A refused value changes none of them.
    set(0, "threshold", "many");
    EXPECT_EQ(list[0]->max_changes, 2000);
    EXPECT_EQ(list[2]->max_changes, 3000);
}

TEST_F(list_fixture, CameraPrintsOnlyWhatDiffersFromMain) {
    make(1);
    // With one camera that matches the main record, every camera print returns null: there is
    // nothing to write for it.
    EXPECT_EQ(print(1, "threshold"), nullptr);
    EXPECT_EQ(print(1, "quiet"), nullptr);
    EXPECT_EQ(print(1, "track_speed"), nullptr);
    EXPECT_EQ(print(1, "videodevice"), nullptr);
    EXPECT_EQ(print(1, "frequency"), nullptr);
    set(1, "threshold", "99");
    set(1, "quiet", "off");
    set(1, "track_speed", "7");
    set(1, "frequency", "5000");
    EXPECT_STREQ(print(1, "threshold"), "99");
    EXPECT_STREQ(print(1, "quiet"), "off");
    EXPECT_STREQ(print(1, "track_speed"), "7");
    EXPECT_STREQ(print(1, "frequency"), "5000");

    // Strings: a camera unset while the main one is set prints NULL (nothing to write).
    set(1, "videodevice", "");
    EXPECT_EQ(print(1, "videodevice"), nullptr);
    set(1, "text_left", "cam");
    EXPECT_STREQ(print(1, "text_left"), "cam");
    // The main record never had text_left set, so it prints null even though its camera has a
    // value.
    EXPECT_EQ(print(0, "text_left"), nullptr);
}

TEST_F(list_fixture, PrintThreadListsCameraFiles) {
    make(1);
    // Only camera records carry a file name; the main record at 0 has none, so the output holds a
    // single line.
    list[1]->conf_filename = mystrdup("/etc/cam1.conf");
    int row = config_param_index("thread");
    char *text = nullptr;
    EXPECT_EQ(config_params[row].print(list, &text, row, 0), nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "thread /etc/cam1.conf\n");
    free(text);
}

TEST_F(list_fixture, CameraStartsFromTheMainOptionsButKeepsItsFile) {
    make(0);
    list[0]->conf_filename = mystrdup("/etc/tavrik.conf");
    set(0, "threshold", "2100");
    set(0, "netcam_url", "file:///tmp/x.jpg");
    set(0, "daemon", "on");
    // The camera record is added by hand after make(0); TearDown still deletes it because it walks
    // all four slots.
    list[1] = conf_new();
    list[1]->conf_filename = mystrdup("/etc/cam1.conf");
    conf_merge(list[1], list[0]);
    EXPECT_EQ(list[1]->max_changes, 2100);
    EXPECT_EQ(list[1]->daemon, 1);
    EXPECT_STREQ(list[1]->netcam_url, "file:///tmp/x.jpg");
    EXPECT_NE(list[1]->netcam_url, list[0]->netcam_url);
    EXPECT_STREQ(list[1]->conf_filename, "/etc/cam1.conf");
}

TEST_F(list_fixture, EveryOptionSetsFromTextAndPrintsBackByName) {
    make(0);
    for (int i = 0; i < config_params_count; i++) {
        const config_param &row = config_params[i];
        std::string type = config_type(&row);
        if (type == "unknown") continue;
        // A value the row allows other than its default.
        std::string value;
        // Picks a value the row accepts: bools flip their default and word rows take their second
        // word.
        if (type == "bool")
            value = row.def_number ? "off" : "on";
        else if (row.words)
            value = row.words[1];
        else if (type == "string")
            // Texts checked by a copy of their own are the retention sizes.
            value = row.copy == copy_string ? "some text" : "20%";
        else
            value = std::to_string(row.def_number == row.max ? row.min : row.max);
        set(0, row.param_name, value.c_str());
        const char *p = print(0, row.param_name);
        ASSERT_NE(p, nullptr) << row.param_name;
        // Comparing a const char * with a std::string compares the text, not the pointers.
        EXPECT_EQ(p, value) << row.param_name << " (" << type << ")";
    }
}

TEST(MyStrdup, NullAndEmptyGiveNull) {
    EXPECT_EQ(mystrdup(nullptr), nullptr);
    // Both a null and an empty text give null, matching how an empty option value leaves a string
    // unset.
    EXPECT_EQ(mystrdup(""), nullptr);
    char *s = mystrdup("abc");
    EXPECT_STREQ(s, "abc");
    // The result is assigned back to s because mystrcpy returns the pointer to use from then on.
    s = mystrcpy(s, "def");
    EXPECT_STREQ(s, "def");
    free(s);
}

// ---- Checking values where they are set ----

namespace {

// The three places a value can be set, each with its own route through apply below.
enum source { FILE_LINE, CONTROL, COMMAND_LINE };

struct check_case {
    const char *what;
    source from;
    const char *option; // a command-line switch for COMMAND_LINE
    const char *value;  // NULL: no value (the control server's empty value of a string)
    const char *stored; // as printed afterwards
    const char *logged; // a line that must be logged, or NULL for none at all
};

// gtest calls this to show a parameter, so failure messages show only the case's description.
void PrintTo(const check_case &c, std::ostream *os) {
    *os << c.what;
}

// The value printed and what was logged, with the where of the message.
const check_case kCheckCases[] = {
    // Numbers.
    {"number", FILE_LINE, "threshold", "2000", "2000", nullptr},
    {"number from the control server", CONTROL, "threshold", "0", "0", nullptr},
    {"number with blanks and sign", FILE_LINE, "gap", " +30 ", "30", nullptr},
    {"not a number", FILE_LINE, "threshold", "abc", "1500",
     "Option threshold: \"abc\" is not a number; the option keeps its value (@ line 1)"},
    {"number followed by text", FILE_LINE, "threshold", "12abc", "1500",
     "Option threshold: \"12abc\" is not a number"},
    {"empty number", FILE_LINE, "threshold", "=", "1500", "Option threshold: \"\" is not a number"},
    {"not a number from the control server", CONTROL, "noise_level", "loud", "32",
     "Option noise_level: \"loud\" is not a number; the option keeps its value (control "
     "request /0/config/set?noise_level)"},
    {"hexadecimal", CONTROL, "quality", "0x10", "75", "Option quality: \"0x10\" is not a number"},
    // Out of range: refused.
    {"port above 65535", FILE_LINE, "webcam_port", "70000", "0",
     "Option webcam_port: \"70000\" is out of range 0 to 65535; the option keeps its value (@ "
     "line 1)"},
    {"beyond 64 bits", FILE_LINE, "framerate", "99999999999999999999", "100",
     "Option framerate: \"99999999999999999999\" is out of range 2 to 100"},
    {"frame rate above 100", CONTROL, "framerate", "99999999999", "100",
     "Option framerate: \"99999999999\" is out of range 2 to 100"},
    {"pre_capture at the int limit", FILE_LINE, "pre_capture", "2147483647", "0",
     "Option pre_capture: \"2147483647\" is out of range 0 to 100"},
    {"pre_capture of 100000", CONTROL, "pre_capture", "100000", "0",
     "Option pre_capture: \"100000\" is out of range 0 to 100"},
    {"minimum_dovidi_frames of 100000", FILE_LINE, "minimum_dovidi_frames", "100000", "1",
     "Option minimum_dovidi_frames: \"100000\" is out of range 1 to 1000"},
    {"short above 16 bits", FILE_LINE, "track_speed", "70000", "255",
     "Option track_speed: \"70000\" is out of range 0 to 65535"},
    {"short below 0", CONTROL, "v4l2_palette", "-1", "8",
     "Option v4l2_palette: \"-1\" is out of range 0 to 14"},
    {"negative threshold", FILE_LINE, "threshold", "-5", "1500",
     "Option threshold: \"-5\" is out of range 0 to 16777216"},
    {"width not a multiple of 8", FILE_LINE, "width", "350", "352",
     "Option width: \"350\" is not a multiple of 8"},
    {"width", CONTROL, "width", "640", "640", nullptr},
    // Out of range: the rule the option has.
    {"frame rate below 2 is raised", FILE_LINE, "framerate", "1", "2",
     "Option framerate: 1 is out of range 2 to 100; 2 is used (@ line 1)"},
    {"frame rate 0 from the control server", CONTROL, "framerate", "0", "2",
     "Option framerate: 0 is out of range 2 to 100; 2 is used (control request "
     "/0/config/set?framerate)"},
    {"minimum_dovidi_frames below 1", FILE_LINE, "minimum_dovidi_frames", "0", "1",
     "Option minimum_dovidi_frames: 0 is out of range 1 to 1000; 1 is used"},
    {"negative pre_capture", CONTROL, "pre_capture", "-3", "0",
     "Option pre_capture: -3 is out of range 0 to 100; 0 is used"},
    {"lightswitch above 100", FILE_LINE, "lightswitch", "150", "100",
     "Option lightswitch: 150 is out of range 0 to 100; 100 is used"},
    {"negative lightswitch", FILE_LINE, "lightswitch", "-5", "0",
     "Option lightswitch: -5 is out of range 0 to 100; 0 is used"},
    {"smart mask speed outside 0-10", FILE_LINE, "smart_mask_speed", "11", "0",
     "Option smart_mask_speed: 11 is out of range 0 to 10; 0 is used"},
    {"rotation not a multiple of 90", FILE_LINE, "rotate", "45", "0",
     "Config option \"rotate\" not a multiple of 90: 45"},
    {"rotation over a full turn", CONTROL, "rotate", "450", "450", nullptr},
    // Words.
    {"word in another case", FILE_LINE, "output_normal", "BEST", "best", nullptr},
    {"word not allowed", FILE_LINE, "output_normal", "sometimes", "on",
     "Option output_normal: \"sometimes\" is not one of on, off, first, best, center; the "
     "option keeps its value (@ line 1)"},
    {"word from the control server", CONTROL, "locate", "preview", "preview", nullptr},
    {"word not allowed from the control server", CONTROL, "locate", "maybe", "off",
     "Option locate: \"maybe\" is not one of on, off, preview"},
    {"unknown codec", FILE_LINE, "ffmpeg_video_codec", "mpeg1", "mpeg4",
     "Option ffmpeg_video_codec: \"mpeg1\" is not one of mpeg4, msmpeg4, swf, flv, ffv1, mov"},
    {"codec cleared", CONTROL, "ffmpeg_video_codec", nullptr, "mpeg4",
     "Option ffmpeg_video_codec: \"\" is empty; it must be one of mpeg4"},
    {"word cleared", CONTROL, "netcam_http", nullptr, "<null>", nullptr},
    {"unknown timelapse mode becomes manual", FILE_LINE, "ffmpeg_timelapse_mode", "fortnightly",
     "manual", "Invalid timelapse_mode argument 'fortnightly'"},
    // Bools and strings take any text.
    {"bool", CONTROL, "quiet", "sometimes", "off", nullptr},
    {"string", FILE_LINE, "despeckle", "EedDl # x", "EedDl # x", nullptr},
    // The command line.
    {"debug level", COMMAND_LINE, "-d", "7", "7", nullptr},
    {"debug level not a number", COMMAND_LINE, "-d", "abc", "0",
     "Option -d: \"abc\" is not a debug level from 0 to 65535; the level stays 0 (command line)"},
    {"debug level out of range", COMMAND_LINE, "-d", "70000", "0",
     "Option -d: \"70000\" is not a debug level"},
    {"pid file", COMMAND_LINE, "-p", "/run/t.pid", "/run/t.pid", nullptr},
};

// Each case gets a fresh temporary directory that holds the config file it writes and reads.
class CheckRules : public ::testing::TestWithParam<check_case> {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/tavrik_check_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/tavrik.conf";
    }
    void TearDown() override {
        // The -d cases change the process-wide debug level, and resetting it keeps it from
        // reaching the next case.
        debug_level = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Sets the case's value where it comes from; returns the option as
    // printed afterwards.
    std::string apply(const check_case &c) {
        // Stays null unless the file-line or command-line route fills it; the control route prints
        // from its published record instead.
        config **list = nullptr;
        std::string printed;
        if (c.from == FILE_LINE) {
            FILE *fp = fopen(file.c_str(), "w");
            // Writes one "option value" line; for the "empty number" case the line is "threshold
            // =", which is logged as an empty value.
            fprintf(fp, "%s %s\n", c.option, c.value);
            fclose(fp);
            // Builds a list from no arguments, then reads the file into it; conf_process returns
            // the list to use from then on.
            list = conf_list_new(0, nullptr);
            fp = fopen(file.c_str(), "r");
            list = conf_process(list, fp, file.c_str());
            fclose(fp);
        } else if (c.from == CONTROL) {
            list = conf_list_new(0, nullptr);
            conf_published slot;
            // The slot starts out holding a snapshot of the main record, standing for what a
            // camera thread would read.
            conf_publish(slot, conf_snapshot(*list[0]));
            conf_published *targets[] = {&slot};
            std::string origin = std::string("control request /0/config/set?") + c.option;
            // The origin text becomes the "(control request /0/config/set?option)" tail of any
            // message logged.
            conf_set(targets, 1, c.option, c.value, origin.c_str());
            // The value is read back from the newly published record rather than from list, which
            // conf_set is not given.
            config_snapshot now = conf_take(slot);
            const config *only[2] = {now.get(), nullptr};
            int row = config_param_index(c.option);
            const char *v = config_params[row].print(only, nullptr, row, 0);
            conf_list_free(list);
            // A null print, such as after the "word cleared" case, is reported as the text
            // "<null>".
            return v ? v : "<null>";
        } else {
            FILE *fp = fopen(file.c_str(), "w");
            fclose(fp);
            // The call gets an empty config file through -c, followed by the switch and its value.
            std::vector<std::string> args = {"tavrik", "-c", file, c.option, c.value};
            std::vector<char *> argv;
            // args owns the texts; data() gives the writable char pointers argv needs, and they
            // stay valid while args lives.
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // argc is 5, the size of args, without the null that ends argv.
            list = conf_load(conf_list_new(static_cast<int>(args.size()), argv.data()));
            // -d sets the debug level, -p the process_id_file option.
            printed = !strcmp(c.option, "-d") ? std::to_string(debug_level)
                      : list[0]->pid_file     ? list[0]->pid_file
                                              : "<null>";
            conf_list_free(list);
            return printed;
        }
        int row = config_param_index(c.option);
        // File-line cases print the main record of the list that was read.
        const char *v = config_params[row].print(list, nullptr, row, 0);
        printed = v ? v : "<null>";
        conf_list_free(list);
        return printed;
    }

    std::string dir;
    std::string file;
};

} // namespace

TEST_P(CheckRules, ValueIsCheckedWhereItIsSet) {
    const check_case &c = GetParam();
    // stderr is captured around apply so every message the case logs can be searched.
    capture_stderr cap;
    std::string stored = apply(c);
    std::string log = cap.text();
    EXPECT_EQ(stored, c.stored);
    if (!c.logged) {
        // When no message is expected, no line may contain "Option " at all.
        EXPECT_EQ(log.find("Option "), std::string::npos) << log;
        return;
    }
    std::string expected = c.logged;
    size_t at = expected.find('@');
    if (at != std::string::npos) expected.replace(at, 1, file);
    EXPECT_NE(log.find(expected), std::string::npos) << "logged:\n" << log;
    // One line per refused or changed value (the timelapse mode has its two).
    if (c.from != COMMAND_LINE && strcmp(c.option, "ffmpeg_timelapse_mode") != 0) {
        // The first newline after the option's first mention must also be the last newline in the
        // log, so only one line follows that mention; command-line cases are not checked this way.
        size_t first = log.find(c.option);
        EXPECT_EQ(log.find('\n', first), log.rfind('\n')) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRules, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<check_case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- Published records ----

TEST(Published, TakenRecordStaysWholeWhileANewOneIsPublished) {
    conf_published slot;
    config *first = conf_new();
    first->text_left = mystrcpy(first->text_left, "first");
    // The slot gets a snapshot of first, and first is deleted at once; the checks below show the
    // snapshot keeps its own text.
    conf_publish(slot, conf_snapshot(*first));
    conf_delete(first);

    config_snapshot seen_by_camera = conf_take(slot);
    conf_published *targets[] = {&slot};
    // conf_set returns 0 here and publishes a new record carrying "second" without changing the
    // one already taken.
    ASSERT_EQ(conf_set(targets, 1, "text_left", "second", "test"), 0);
    // The camera's record is untouched and still readable (AddressSanitizer
    // would object to freed text); the new one is what the next pass takes.
    EXPECT_STREQ(seen_by_camera->text_left, "first");
    EXPECT_STREQ(conf_take(slot)->text_left, "second");
    // config_snapshot converts to a weak_ptr, so it is a shared_ptr to a const record.
    std::weak_ptr<const config> old = seen_by_camera;
    seen_by_camera.reset();
    // After the reset nothing holds the old record, since the slot now holds the newer one.
    EXPECT_TRUE(old.expired()); // freed once no camera holds it
}

TEST(Published, RefusedValueAndThreadRowPublishNothing) {
    conf_published slot;
    conf_publish(slot, conf_snapshot(conf_template));
    config_snapshot before = conf_take(slot);
    conf_published *targets[] = {&slot};
    capture_stderr cap;
    // A refused number gives -1; the thread row and an unknown name both give -2.
    EXPECT_EQ(conf_set(targets, 1, "threshold", "lots", "test"), -1);
    EXPECT_EQ(conf_set(targets, 1, "thread", "/etc/cam.conf", "test"), -2);
    EXPECT_EQ(conf_set(targets, 1, "no_such_option", "1", "test"), -2);
    // A null value for a number returns 0, yet, like every call above, it publishes nothing: the
    // slot still holds the very record taken before.
    EXPECT_EQ(conf_set(targets, 1, "threshold", nullptr, "test"), 0);
    EXPECT_EQ(conf_take(slot), before);
}

// Camera threads taking records while the control thread keeps publishing:
// every record a reader holds is whole (its two options were set together
// from one value) and stays readable; ThreadSanitizer checks the hand-over.
TEST(Published, ReadersAlwaysSeeWholeRecords) {
    conf_published slot;
    conf_publish(slot, conf_snapshot(conf_template));
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
    std::atomic<int> torn{0};
    auto reader = [&] {
        while (!stop.load()) {
            config_snapshot s = conf_take(slot);
            // text_left is set to the decimal value of threshold after it.
            std::string expected = std::to_string(s->max_changes);
            // A record counts as torn when text_left is set, differs from the decimal of
            // max_changes, and max_changes is not the template's 1500.
            if (s->text_left && expected != s->text_left && s->max_changes != 1500) torn++;
            taken++;
        }
    };
    std::thread r1(reader), r2(reader);
    conf_published *targets[] = {&slot};
    for (int i = 0; i < 300; i++) {
        std::string v = std::to_string(2000 + i);
        // One writer: each record is published whole, so set both on a copy.
        config_snapshot cur = conf_take(slot);
        config next = *cur;
        next.max_changes = 2000 + i;
        // v dies at the end of each pass; this is sound only because conf_snapshot keeps its own
        // text, as the first published test shows.
        next.text_left = const_cast<char *>(v.c_str());
        conf_publish(slot, conf_snapshot(next));
        // conf_set publishes a further record built from the current one, so it too must carry the
        // matching pair.
        conf_set(targets, 1, "despeckle", i % 2 ? "E" : "e", "test");
    }
    // Waits until the readers have taken at least 100 records between them, so the torn count
    // rests on real reads.
    while (taken.load() < 100)
        std::this_thread::yield();
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    // 2299 is 2000 + 299 from the last pass; the despeckle change after it must have kept
    // max_changes.
    EXPECT_EQ(conf_take(slot)->max_changes, 2299);
}

// Retention is off until an operator sets a limit. A size limit takes bytes
// (with k, M, G or T) or a percentage of the file system; anything else is
// refused when it is set and the option keeps its value.
TEST(ConfigParams, RetentionRowsAreOffByDefaultAndRefuseSizesThatDoNotRead) {
    // Both size limits are unset and the age is 0 until an operator sets them.
    EXPECT_EQ(conf_template.retention_max_size, nullptr);
    EXPECT_EQ(conf_template.retention_min_free, nullptr);
    EXPECT_EQ(conf_template.retention_max_age, 0);
    EXPECT_EQ(conf_template.retention_sql_query, nullptr);

    struct size_case {
        const char *value;
        bool taken;
    } cases[] = {
        {"1073741824", true},
        {"500k", true},
        {"700MB", true},
        {"2g", true},
        {" 1T ", true},
        {"20%", true},
        {"100%", true},
        {"0", true},
        {"101%", false},
        {"-5", false},
        {"5X", false},
        {"2 G", false},
        {"20 %", false},
        {"%", false},
        {"1.5G", false},
        {"20000000T", false},
        {"99999999999999999999", false},
    };
    // Every case runs against both size options, each from a fresh slot whose record starts at
    // "3G".
    for (const char *option : {"retention_max_size", "retention_min_free"}) {
        for (const size_case &c : cases) {
            conf_published slot;
            config *start = conf_new();
            int row = config_param_index(option);
            ASSERT_GE(row, 0) << option;
            // conf_store puts "3G" straight into the row's member without going through conf_set's
            // checks.
            conf_store(&config_params[row], start, conf_value{0, "3G", false});
            conf_publish(slot, conf_snapshot(*start));
            conf_delete(start);
            conf_published *targets[] = {&slot};
            capture_stderr cap;
            // Accepted sizes return 0; refused ones return -1 and leave the published record as it
            // was.
            EXPECT_EQ(conf_set(targets, 1, option, c.value, "test"), c.taken ? 0 : -1)
                << option << " " << c.value;
            config_snapshot now = conf_take(slot);
            const config *only[2] = {now.get(), nullptr};
            const char *printed = config_params[row].print(only, nullptr, row, 0);
            // An accepted size prints exactly as written, blanks included (" 1T " stays " 1T "); a
            // refused one leaves "3G".
            EXPECT_STREQ(printed ? printed : "", c.taken ? c.value : "3G")
                << option << " " << c.value;
            if (!c.taken) {
                // Each refusal must log the value followed by "is not a size".
                EXPECT_NE(cap.text().find(std::string("Option ") + option + ": \"" + c.value +
                                          "\" is not a size"),
                          std::string::npos)
                    << cap.text();
            }
        }
    }
}
