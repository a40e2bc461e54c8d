#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/context.hpp"

namespace {

// A main context and n camera contexts, as loading leaves them.
struct list_fixture : ::testing::Test {
    context *list[4] = {};

    void make(int cameras) {
        list[0] = context_new();
        list[0]->conf = conf_template;
        malloc_strings(list[0]);
        for (int i = 1; i <= cameras; i++) {
            list[i] = context_new();
            memcpy(list[i], list[0], sizeof(context));
            malloc_strings(list[i]);
        }
    }
    void TearDown() override {
        for (context *c : list) {
            if (c) {
                conf_free_strings(c);
                free(c);
            }
        }
        conf_retired_free();
    }
    void set(int pos, const char *name, const char *value) {
        conf_cmdparse(&list[pos], name, value);
    }
    const char *print(int idx, const char *name) {
        int row = config_param_index(name);
        return config_params[row].print(list, nullptr, row, static_cast<unsigned>(idx));
    }
};

} // namespace

TEST(ConfigParams, TableHas109RowsInOrderWithTypes) {
    ASSERT_EQ(config_params_count, 109);
    EXPECT_STREQ(config_params[0].param_name, "daemon");
    EXPECT_STREQ(config_params[26].param_name, "threshold");
    EXPECT_STREQ(config_params[75].param_name, "track_type");
    EXPECT_STREQ(config_params[101].param_name, "sql_query");
    EXPECT_STREQ(config_params[108].param_name, "thread");
    EXPECT_EQ(config_params[109].param_name, nullptr);
    EXPECT_STREQ(config_type(&config_params[0]), "bool");
    EXPECT_STREQ(config_type(&config_params[4]), "short");
    EXPECT_STREQ(config_type(&config_params[9]), "int");
    EXPECT_STREQ(config_type(&config_params[3]), "string");
    EXPECT_STREQ(config_type(&config_params[108]), "unknown");

    int process_wide = 0;
    for (int i = 0; i < config_params_count; i++) {
        process_wide += config_params[i].main_thread;
        ASSERT_NE(config_params[i].param_help, nullptr);
        // Every help line is a comment (banners may add empty lines).
        std::string help = config_params[i].param_help;
        size_t pos = 0;
        while (pos < help.size()) {
            size_t end = help.find('\n', pos);
            std::string line =
                help.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            EXPECT_TRUE(line.empty() || line[0] == '#')
                << config_params[i].param_name << ": " << line;
            if (end == std::string::npos) break;
            pos = end + 1;
        }
    }
    EXPECT_EQ(process_wide, 7); // daemon, process_id_file, control_* (4), thread
}

TEST(ConfigParams, BannersOpenTheirSections) {
    std::string h60(60, '#');
    std::string daemon = config_params[config_param_index("daemon")].param_help;
    EXPECT_EQ(daemon.rfind(h60 + "\n# Daemon\n" + h60 + "\n\n#", 0), 0u);
    std::string video = config_params[config_param_index("videodevice")].param_help;
    EXPECT_EQ(video.rfind(
                  "\n" + std::string(59, '#') + "\n# Capture device options\n" + h60 + "\n\n#", 0),
              0u);
    std::string thread = config_params[config_param_index("thread")].param_help;
    EXPECT_NE(thread.find(std::string(62, '#') + "\n# Thread config files - One for each camera."),
              std::string::npos);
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
    EXPECT_STREQ(conf_template.text_right, "%Y-%m-%d\\n%T");
    EXPECT_STREQ(conf_template.netcam_http, "1.0");
    EXPECT_EQ(track_template.dev, -1);
    EXPECT_EQ(track_template.stepsize, 40);
    EXPECT_EQ(track_template.speed, 255);
}

TEST_F(list_fixture, ValueParsingRules) {
    make(0);
    const struct {
        const char *name;
        const char *value;
        const char *printed;
    } cases[] = {
        {"setup_mode", "YES", "on"},       {"setup_mode", "On", "on"},
        {"setup_mode", "1", "on"},         {"setup_mode", "true", "off"},
        {"setup_mode", "2", "off"},        {"setup_mode", "01", "off"},
        {"setup_mode", "", "off"},         {"threshold", "12abc", "12"},
        {"threshold", "abc", "0"},         {"threshold", " -5", "-5"},
        {"track_speed", "70000", "4464"},  {"v4l2_palette", "-1", "65535"},
        {"frequency", "123456", "123456"}, {"daemon", "on", "on"},
        {"track_auto", "yes", "on"},       {"videodevice", "/dev/video3", "/dev/video3"},
    };
    for (const auto &c : cases) {
        set(0, c.name, c.value);
        const char *p = print(0, c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_STREQ(p, c.printed) << c.name << " = '" << c.value << "'";
    }
}

TEST_F(list_fixture, NarrowMembersLeaveNeighboursAlone) {
    make(0);
    list[0]->daemon = 0;
    list[0]->pid_file[0] = 'x';
    list[0]->track.active = 0;
    list[0]->track.iomojo_id = 0x1234;
    list[0]->track.panmin = 77;
    set(0, "daemon", "on");
    set(0, "track_auto", "on");
    EXPECT_EQ(list[0]->daemon, 1);
    EXPECT_EQ(list[0]->pid_file[0], 'x');
    EXPECT_EQ(list[0]->track.active, 1);
    EXPECT_EQ(list[0]->track.iomojo_id, 0x1234);
    EXPECT_EQ(list[0]->track.panmin, 77);
}

TEST_F(list_fixture, StringsAreOwnedCutAndUnsetWhenEmpty) {
    make(0);
    std::string longtext(5000, 'a');
    set(0, "text_left", longtext.c_str());
    EXPECT_EQ(strlen(list[0]->conf.text_left), 4096u);
    set(0, "text_left", "");
    EXPECT_EQ(list[0]->conf.text_left, nullptr);
    set(0, "text_left", "x");
    set(0, "text_left", nullptr);
    EXPECT_EQ(list[0]->conf.text_left, nullptr);
}

TEST_F(list_fixture, ReplacedStringStaysReadableUntilRetiredTextsAreFreed) {
    make(0);
    set(0, "text_left", "first");
    const char *seen_by_camera = list[0]->conf.text_left;
    set(0, "text_left", "second");
    // The old text is still valid memory (AddressSanitizer would object).
    EXPECT_STREQ(seen_by_camera, "first");
    EXPECT_STREQ(list[0]->conf.text_left, "second");
}

TEST_F(list_fixture, MainValueReachesEveryCameraCameraValueStaysLocal) {
    make(2);
    set(0, "threshold", "2000");
    EXPECT_EQ(list[1]->conf.max_changes, 2000);
    EXPECT_EQ(list[2]->conf.max_changes, 2000);

    list[1]->threadnr = 1;
    list[2]->threadnr = 2;
    set(1, "threshold", "3000");
    EXPECT_EQ(list[0]->conf.max_changes, 2000);
    EXPECT_EQ(list[1]->conf.max_changes, 3000);
    EXPECT_EQ(list[2]->conf.max_changes, 2000);

    set(0, "text_left", "all");
    EXPECT_STREQ(list[2]->conf.text_left, "all");
    EXPECT_NE(list[2]->conf.text_left, list[0]->conf.text_left); // own copies
}

TEST_F(list_fixture, CameraPrintsOnlyWhatDiffersFromMain) {
    make(1);
    list[1]->threadnr = 1;
    EXPECT_EQ(print(1, "threshold"), nullptr);
    EXPECT_EQ(print(1, "quiet"), nullptr);
    EXPECT_EQ(print(1, "track_speed"), nullptr);
    EXPECT_EQ(print(1, "videodevice"), nullptr);
    set(1, "threshold", "99");
    set(1, "quiet", "off");
    set(1, "track_speed", "7");
    EXPECT_STREQ(print(1, "threshold"), "99");
    EXPECT_STREQ(print(1, "quiet"), "off");
    EXPECT_STREQ(print(1, "track_speed"), "7");

    // Strings: a camera unset while the main one is set prints NULL (nothing to write).
    set(1, "videodevice", "");
    EXPECT_EQ(print(1, "videodevice"), nullptr);
    set(1, "text_left", "cam");
    EXPECT_STREQ(print(1, "text_left"), "cam");
    EXPECT_EQ(print(0, "text_left"), nullptr);
}

TEST_F(list_fixture, PrintThreadListsCameraFiles) {
    make(1);
    snprintf(list[1]->conf_filename, sizeof(list[1]->conf_filename), "/etc/cam1.conf");
    int row = config_param_index("thread");
    char *text = nullptr;
    EXPECT_EQ(config_params[row].print(list, &text, row, 0), nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "thread /etc/cam1.conf\n");
    free(text);
}

TEST_F(list_fixture, EveryOptionSetsFromTextAndPrintsBackByName) {
    make(0);
    for (int i = 0; i < config_params_count; i++) {
        const config_param &row = config_params[i];
        std::string type = config_type(&row);
        if (type == "unknown") continue;
        const char *value = type == "bool" ? "on" : type == "string" ? "some text" : "42";
        set(0, row.param_name, value);
        const char *p = print(0, row.param_name);
        ASSERT_NE(p, nullptr) << row.param_name;
        EXPECT_STREQ(p, value) << row.param_name << " (" << type << ")";
    }
}

TEST(MyStrdup, NullAndEmptyGiveNull) {
    EXPECT_EQ(mystrdup(nullptr), nullptr);
    EXPECT_EQ(mystrdup(""), nullptr);
    char *s = mystrdup("abc");
    EXPECT_STREQ(s, "abc");
    s = mystrcpy(s, "def");
    EXPECT_STREQ(s, "def");
    free(s);
}
