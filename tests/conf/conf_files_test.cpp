// Configuration files: line grammar, scope of lines, the command line and the
// layout written back.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "base/log.hpp"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

const char *help_of(const char *name) {
    return config_params[config_param_index(name)].param_help;
}

// A temporary folder and a record list with only the main record.
class ConfFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        list = new_list();
    }

    void TearDown() override {
        free_list(list);
        list = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    static config **new_list() { return conf_list_new(0, nullptr); }

    static void free_list(config **l) { conf_list_free(l); }

    // Feeds text to conf_process at list position pos.
    void process(const std::string &text, int pos = 0) {
        std::string copy = text;
        FILE *fp = fmemopen(copy.data(), copy.size(), "r");
        ASSERT_NE(fp, nullptr);
        config **res = conf_process(list + pos, fp);
        fclose(fp);
        if (pos == 0) list = res;
    }

    // The value of an option as written back for record i (NULL: unset or,
    // for a camera, equal to the main record).
    std::string value(const char *name, unsigned int i = 0) const {
        int row = config_param_index(name);
        const char *v = config_params[row].print(list, nullptr, row, i);
        return v ? v : "<null>";
    }

    int count() const {
        int n = 0;
        while (list[n])
            n++;
        return n;
    }

    void name_main_file(const std::string &file) {
        list[0]->conf_filename = mystrcpy(list[0]->conf_filename, file.c_str());
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    std::string dir;
    config **list = nullptr;
};

struct LineCase {
    const char *what;
    const char *text;
    const char *option;
    const char *expected; // as written back; "<null>" for unset
};

void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.what;
}

const LineCase kLineCases[] = {
    {"blank separator", "threshold 2000\n", "threshold", "2000"},
    {"equals sign", "threshold=2000\n", "threshold", "2000"},
    {"blanks around equals", "threshold = 2000\n", "threshold", "2000"},
    {"run of separators", "threshold \t== \t2000\n", "threshold", "2000"},
    {"name in any case", "THRESHOLD 2000\n", "threshold", "2000"},
    {"leading blanks before the name", "  \tthreshold 2000\n", "threshold", "2000"},
    {"hash comment", "#threshold 2000\n", "threshold", "1500"},
    {"semicolon comment", ";threshold 2000\n", "threshold", "1500"},
    {"hash after blanks is no comment", "  #threshold 2000\nthreshold 7\n", "threshold", "7"},
    {"no trailing newline", "threshold 2000", "threshold", "2000"},
    {"CRLF and trailing blanks", "threshold 2000  \t\r\n", "threshold", "2000"},
    {"only short lines", "\n;\nx\n \n\t\n", "threshold", "1500"},
    {"bool without value is ignored", "daemon on\ndaemon\n", "daemon", "on"},
    {"bool with empty value is off", "daemon on\ndaemon =\n", "daemon", "off"},
    {"int without value is ignored", "threshold 5\nthreshold\n", "threshold", "5"},
    {"string without value is unset", "text_left abc\ntext_left\n", "text_left", "<null>"},
    {"string with empty value is unset", "text_left abc\ntext_left =\n", "text_left", "<null>"},
    {"double quotes keep leading blanks", "text_left \"  two blanks\"\n", "text_left",
     "  two blanks"},
    {"single quotes removed", "text_left 'quoted'\n", "text_left", "quoted"},
    {"unmatched quote stays", "text_left \"open\n", "text_left", "\"open"},
    {"lone quote stays", "text_left \"\n", "text_left", "\""},
    {"mixed quotes stay", "text_left \"mixed'\n", "text_left", "\"mixed'"},
    {"no trailing comments", "despeckle EedDl # comment\n", "despeckle", "EedDl # comment"},
    {"inner blanks kept", "on_event_start  touch  /tmp/a b\n", "on_event_start", "touch  /tmp/a b"},
    {"unknown option skipped", "no_such_option 1\nthreshold 9\n", "threshold", "9"},
    {"thread without value", "thread\nthreshold 9\n", "threshold", "9"},
};

class ConfFilesLine : public ConfFiles, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConfFilesLine, StoresWhatTheLineSays) {
    const LineCase &c = GetParam();
    process(c.text);
    EXPECT_EQ(value(c.option), c.expected) << c.what;
    EXPECT_EQ(count(), 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfFilesLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(ConfFiles, OverlongPhysicalLineIsReadAsSeveralLines) {
    // Lines are read in chunks of 4094 characters: what is left of a longer
    // line is read as a line of its own.
    std::string line = "text_left " + std::string(4084, 'a') + "threshold 77\n";
    process(line);
    EXPECT_EQ(value("text_left"), std::string(4084, 'a'));
    EXPECT_EQ(value("threshold"), "77");
}

TEST_F(ConfFiles, MainFileLinesAfterThreadReachThatCamera) {
    write_file(path("cam1.conf"),
               "threshold 200\nnoise_level 5\nthread " + path("cam2.conf") + "\n");
    write_file(path("cam2.conf"), "threshold 999\n");
    process("threshold 100\nthread " + path("cam1.conf") + "\nthread " + path("missing.conf") +
            "\nthreshold 300\ntext_left main\n");

    // A thread line inside a camera file and a missing camera file add nothing.
    ASSERT_EQ(count(), 2);
    EXPECT_STREQ(list[1]->conf_filename, path("cam1.conf").c_str());
    EXPECT_EQ(list[0]->max_changes, 300);
    EXPECT_EQ(list[1]->max_changes, 300);
    EXPECT_EQ(list[0]->noise, 32);
    EXPECT_EQ(list[1]->noise, 5);
    ASSERT_NE(list[1]->text_left, nullptr);
    EXPECT_STREQ(list[1]->text_left, "main");
    // The camera owns its own copy of every string.
    EXPECT_NE(list[1]->text_left, list[0]->text_left);
    EXPECT_NE(list[1]->video_device, list[0]->video_device);
}

TEST_F(ConfFiles, CameraFileLinesReachOnlyThatCamera) {
    write_file(path("cam1.conf"), "daemon on\nwidth 640\n");
    write_file(path("cam2.conf"), "width 800\n");
    process("thread " + path("cam1.conf") + "\nthread " + path("cam2.conf") + "\n");
    ASSERT_EQ(count(), 3);
    EXPECT_EQ(list[0]->width, 352);
    EXPECT_EQ(list[1]->width, 640);
    EXPECT_EQ(list[2]->width, 800);
    EXPECT_EQ(list[0]->daemon, 0);
    EXPECT_EQ(list[2]->daemon, 0);
}

TEST_F(ConfFiles, MainFileWithoutCamerasIsWrittenWithPlaceholders) {
    process("threshold 2000\ntext_left \"  left\"\ntext_right plain\n");
    std::string file = path("tavrik.conf");
    name_main_file(file.c_str());
    conf_print(list);
    std::string out = read_file(file);

    std::string head = "# " + file +
                       "\n#\n# This config file was generated by tavrik 3.2.12\n\n\n" +
                       help_of("daemon") + "\ndaemon off\n\n" + help_of("process_id_file") +
                       "\n; process_id_file value\n\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find(std::string(help_of("threshold")) + "\nthreshold 2000\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("\ntext_left \"  left\"\n\n"), std::string::npos);
    EXPECT_NE(out.find("\ntext_right plain\n\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(help_of("despeckle")) + "\n; despeckle value\n\n"),
              std::string::npos);
    std::string tail =
        std::string(help_of("thread")) + "\n\n; thread /usr/local/etc/thread1.conf\n\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Every option is in the main file, in table order.
    size_t pos = 0;
    for (int i = 0; config_params[i].param_name; i++) {
        size_t at = out.find(config_params[i].param_help, pos);
        ASSERT_NE(at, std::string::npos) << config_params[i].param_name;
        pos = at;
    }
}

TEST_F(ConfFiles, CameraFileHoldsOnlyWhatDiffers) {
    std::string cam = path("cam1.conf");
    write_file(cam, "threshold 200\ntext_left\n");
    std::string main_file = path("tavrik.conf");
    process("text_left shown\nthread " + cam + "\n");
    name_main_file(main_file);
    // The camera's file set text_left back to unset after the main file set it.
    ASSERT_EQ(list[1]->text_left, nullptr);

    conf_print(list);

    std::string expected_cam = "# " + cam +
                               "\n#\n# This config file was generated by tavrik 3.2.12\n\n\n" +
                               help_of("threshold") + "\nthreshold 200\n\n\n";
    EXPECT_EQ(read_file(cam), expected_cam);
    std::string main_out = read_file(main_file);
    EXPECT_NE(main_out.find(std::string(help_of("thread")) + "\nthread " + cam + "\n\n\n"),
              std::string::npos);
    EXPECT_EQ(main_out.find("; thread /usr/local/etc/thread1.conf"), std::string::npos);
}

TEST_F(ConfFiles, WrittenConfigurationReadsBackTheSame) {
    std::string cam = path("cam1.conf");
    write_file(cam, "threshold 200\nnetcam_url http://cam/x.jpg\ntext_right '  r'\n");
    process("daemon on\ntext_left \" padded\"\nsql_query select 1 # x\ntrack_speed 7000\n"
            "frequency 567000\noutput_normal Center\nthread " +
            cam + "\n");
    std::string main_file = path("tavrik.conf");
    name_main_file(main_file);
    conf_print(list);

    config **first = list;
    list = new_list();
    FILE *fp = fopen(main_file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    list = conf_process(list, fp);
    fclose(fp);
    config **second = list;

    ASSERT_NE(second[1], nullptr);
    ASSERT_EQ(second[2], nullptr);
    for (unsigned int t = 0; t < 2; t++) {
        for (int i = 0; config_params[i].param_name; i++) {
            const char *a = config_params[i].print(first, nullptr, i, t);
            std::string va = a ? a : "<null>";
            const char *b = config_params[i].print(second, nullptr, i, t);
            std::string vb = b ? b : "<null>";
            EXPECT_EQ(va, vb) << config_params[i].param_name << " of context " << t;
        }
    }
    free_list(first);
}

// conf_load: the command line, the search path and the order of overrides.
class ConfFilesLoad : public ConfFiles {
  protected:
    void SetUp() override {
        ConfFiles::SetUp();
        char *cwd = get_current_dir_name();
        old_cwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        debug_level = 0;
        ConfFiles::TearDown();
    }

    config **load(std::vector<std::string> args) {
        args.insert(args.begin(), "tavrik");
        argv_store = args;
        argv.clear();
        for (auto &a : argv_store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        free_list(list);
        list = conf_load(conf_list_new(static_cast<int>(args.size()), argv.data()));
        return list;
    }

    std::string old_cwd;
    std::vector<std::string> argv_store;
    std::vector<char *> argv;
};

TEST_F(ConfFilesLoad, MissingConfigFileFallsBackToWorkingDirectory) {
    write_file(path("tavrik.conf"), "daemon on\nsetup_mode off\nprocess_id_file /from/file.pid\n"
                                    "thread " +
                                        path("cam1.conf") + "\n");
    write_file(path("cam1.conf"), "daemon on\nwidth 640\n");
    load({"-c", path("nonexistent.conf"), "-n", "-s", "-d", "3", "-p", path("cli.pid")});

    ASSERT_EQ(count(), 2);
    EXPECT_STREQ(list[0]->conf_filename, path("tavrik.conf").c_str());
    EXPECT_EQ(debug_level, 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(list[i]->daemon, 0) << i;
        EXPECT_EQ(list[i]->setup_mode, 1) << i;
    }
    EXPECT_EQ(list[1]->width, 640);
    ASSERT_NE(list[0]->pid_file, nullptr);
    EXPECT_EQ(std::string(list[0]->pid_file), path("cli.pid"));
}

TEST_F(ConfFilesLoad, ConfigFileFromCommandLine) {
    write_file(path("tavrik.conf"), "threshold 1\n");
    write_file(path("other.conf"), "threshold 2\n");
    load({"-c", path("other.conf")});
    EXPECT_STREQ(list[0]->conf_filename, path("other.conf").c_str());
    EXPECT_EQ(list[0]->max_changes, 2);
    EXPECT_EQ(list[0]->pid_file, nullptr);
}

TEST_F(ConfFilesLoad, BadSwitchPrintsUsageAndExits) {
    EXPECT_EXIT(load({"-x"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(load({"-d"}), ::testing::ExitedWithCode(1), "");
}

} // namespace
