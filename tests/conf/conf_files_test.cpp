// Configuration files: line grammar, scope of lines, the command line and the
// layout written back.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "base/log.hpp"
#include "support/capture_stderr.hpp"
#include "support/test_util.hpp"

namespace {

// Finds the option's row in config_params by name and returns the help text printed above it in a
// written file, so the layout tests can build the expected text without copying it.
const char *help_of(const char *name) {
    return config_params[config_param_index(name)].param_help;
}

// A temporary folder and a record list with only the main record.
class ConfFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrik_conf_XXXXXX";
        // mkdtemp fills in the six X's of tmpl in place, so after this call tmpl holds the name of
        // the folder it created.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Each test starts from a list holding only the main record, so count() is 1 until thread
        // lines add cameras.
        list = new_list();
    }

    void TearDown() override {
        // The list is freed before the folder goes, and set to nullptr so it is not used after
        // being freed.
        free_list(list);
        list = nullptr;
        // The single quotes keep the folder path as one shell word; a non-zero exit from rm fails
        // the test.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // With no arguments there are no switches to apply, so the list holds only the main record
    // with built-in values.
    static config **new_list() { return conf_list_new(0, nullptr); }

    static void free_list(config **l) { conf_list_free(l); }

    // Feeds text to conf_process at list position pos.
    void process(const std::string &text, int pos = 0) {
        // fmemopen needs a writable buffer that lives until fclose, so the const text is copied
        // first.
        std::string copy = text;
        FILE *fp = fmemopen(copy.data(), copy.size(), "r");
        ASSERT_NE(fp, nullptr);
        // conf_process returns the list to use from then on, since thread lines add records; only
        // a call at position 0 updates the fixture's list, and a result for a later position is
        // dropped.
        config **res = conf_process(list + pos, fp);
        fclose(fp);
        if (pos == 0) list = res;
    }

    // The value of an option as written back for record i (NULL: unset or,
    // for a camera, equal to the main record).
    std::string value(const char *name, unsigned int i = 0) const {
        // The row's own print function gets the whole list, the row index and the record index i;
        // a NULL result becomes "<null>" so that unset values compare as strings.
        int row = config_param_index(name);
        const char *v = config_params[row].print(list, nullptr, row, i);
        return v ? v : "<null>";
    }

    // The list ends with a null pointer, so this counts the records before it: 1 for the main
    // record alone, 1 + n with n cameras.
    int count() const {
        int n = 0;
        while (list[n])
            n++;
        return n;
    }

    void name_main_file(const std::string &file) {
        // conf_print writes to the main record's conf_filename, so tests that parsed text from
        // memory name a file here first.
        list[0]->conf_filename = mystrcpy(list[0]->conf_filename, file.c_str());
    }

    std::string path(const char *name) const { return dir + "/" + name; }

    // Absolute path of the folder made by mkdtemp; every file a test writes goes inside it.
    std::string dir;
    // Null-terminated array of record pointers: record 0 is the main file, each later record is
    // one camera.
    config **list = nullptr;
};

// One row of the line-grammar table: the text fed to conf_process, the option checked afterwards
// and its expected value as print writes it back.
struct LineCase {
    const char *what;
    const char *text;
    const char *option;
    const char *expected; // as written back; "<null>" for unset
};

// googletest calls this to show a parameter in failure messages; printing only what keeps them
// readable, instead of a dump of the struct's bytes.
void PrintTo(const LineCase &c, std::ostream *os) {
    *os << c.what;
}

// threshold is 1500 when no line sets it, so a case expecting 1500 shows its line was skipped:
// "#threshold 2000" leaves 1500, while "threshold=2000" gives 2000. The bool cases show that
// "daemon" alone keeps the earlier on, but "daemon =" turns it off.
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
    // No line in the table adds a camera, not even a thread line without a path, so exactly one
    // record remains.
    EXPECT_EQ(count(), 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfFilesLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes '_': "blank separator" becomes
                             // blank_separator. The cast to unsigned char keeps isalnum defined
                             // for bytes above 127.
                             for (const char *p = info.param.what; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Lines hold at most 4094 characters (the newline not counted). A longer one
// is refused as a whole: its tail must not be read as an option line.
struct LongLineCase {
    // expected nullptr stands for the 4084 'a's themselves, for the cases where the line is
    // accepted.
    const char *what;
    std::string text;
    const char *option;
    const char *expected; // "<null>" for unset
    bool refused;         // logged as too long
};

TEST_F(ConfFiles, LinesLongerThanTheBufferAreRefusedWhole) {
    // The ten characters of "text_left " plus these 4084 make exactly 4094, the longest line kept;
    // appending "threshold 77" gives 4106, which is refused whole.
    const std::string a4084(4084, 'a');
    const LongLineCase cases[] = {
        {"exactly 4094 characters", "text_left " + a4084 + "\nthreshold 5\n", "text_left", nullptr,
         false},
        {"4094 characters at the end, no newline", "threshold 5\ntext_left " + a4084, "text_left",
         nullptr, false},
        {"one more: the tail is no option", "text_left " + a4084 + "threshold 77\n", "threshold",
         "1500", true},
        {"one more: the line is not cut to fit", "text_left " + a4084 + "bb\nthreshold 5\n",
         "text_left", "<null>", true},
        {"the next line is read", "text_left " + a4084 + "threshold 77\nthreshold 8\n", "threshold",
         "8", true},
        {"too long at the end, no newline", "threshold 5\ntext_left " + a4084 + "threshold 77",
         "threshold", "5", true},
        {"a long comment stays a comment", "#" + std::string(5000, 'x') + "threshold 77\n",
         "threshold", "1500", false},
        {"far longer than the buffer", "text_left " + std::string(20000, 'c') + "\nthreshold 5\n",
         "text_left", "<null>", true},
    };
    for (const LongLineCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh list, so a value stored by an earlier case cannot make a
        // later one pass.
        free_list(list);
        list = new_list();
        // The log goes to standard error, which cap gathers while it lives, for the checks below.
        capture_stderr cap;
        process(c.text);
        // A null expected means text_left holds the whole 4084-character value.
        std::string expected = c.expected ? c.expected : a4084;
        EXPECT_EQ(value(c.option), expected);
        std::string log = cap.text();
        // The message must appear exactly when the case is marked refused; the long comment line
        // is longer than the buffer but is not reported.
        EXPECT_EQ(log.find("line is longer than 4094 characters") != std::string::npos, c.refused)
            << log;
        // Had the tail of a refused line been read as a line of its own, "threshold 77" or the
        // rest of the 'c's would show up here or as a stored value.
        EXPECT_EQ(log.find("Unknown config option"), std::string::npos) << log;
    }
}

TEST_F(ConfFiles, MainFileLinesAfterThreadReachThatCamera) {
    write_text(path("cam1.conf"),
               "threshold 200\nnoise_level 5\nthread " + path("cam2.conf") + "\n");
    write_text(path("cam2.conf"), "threshold 999\n");
    process("threshold 100\nthread " + path("cam1.conf") + "\nthread " + path("missing.conf") +
            "\nthreshold 300\ntext_left main\n");

    // A thread line inside a camera file and a missing camera file add nothing.
    ASSERT_EQ(count(), 2);
    // A camera record names the file it was read from.
    EXPECT_STREQ(list[1]->conf_filename, path("cam1.conf").c_str());
    // threshold is stored in max_changes. The main file's threshold 300 comes after the thread
    // line, so it also replaces the camera file's 200; the 100 before it is overwritten in both.
    EXPECT_EQ(list[0]->max_changes, 300);
    EXPECT_EQ(list[1]->max_changes, 300);
    // noise_level is stored in noise: the main record keeps its built-in 32, and only the camera
    // has 5.
    EXPECT_EQ(list[0]->noise, 32);
    EXPECT_EQ(list[1]->noise, 5);
    ASSERT_NE(list[1]->text_left, nullptr);
    EXPECT_STREQ(list[1]->text_left, "main");
    // The camera owns its own copy of every string.
    EXPECT_NE(list[1]->text_left, list[0]->text_left);
    // No line sets video_device, so this shows that even a built-in string is copied into the
    // camera, not shared.
    EXPECT_NE(list[1]->video_device, list[0]->video_device);
}

TEST_F(ConfFiles, CameraFileLinesReachOnlyThatCamera) {
    write_text(path("cam1.conf"), "daemon on\nwidth 640\n");
    write_text(path("cam2.conf"), "width 800\n");
    process("thread " + path("cam1.conf") + "\nthread " + path("cam2.conf") + "\n");
    ASSERT_EQ(count(), 3);
    // width is 352 when unset; each camera file's width reaches only its own record.
    EXPECT_EQ(list[0]->width, 352);
    EXPECT_EQ(list[1]->width, 640);
    EXPECT_EQ(list[2]->width, 800);
    // daemon on in cam1.conf changes neither the main record nor the other camera.
    EXPECT_EQ(list[0]->daemon, 0);
    EXPECT_EQ(list[2]->daemon, 0);
}

TEST_F(ConfFiles, MainFileWithoutCamerasIsWrittenWithPlaceholders) {
    process("threshold 2000\ntext_left \"  left\"\ntext_right plain\n");
    std::string file = path("tavrik.conf");
    // conf_print writes to the main record's conf_filename, so the file is named before printing.
    name_main_file(file.c_str());
    conf_print(list);
    std::string out = read_text(file);

    // The file opens with a header naming the file, then each option as its help text, its value
    // line and a blank line; an unset option is written as the comment line "; name value".
    std::string head = "# " + file +
                       "\n#\n# This config file was generated by tavrik 3.2.12\n\n\n" +
                       help_of("daemon") + "\ndaemon off\n\n" + help_of("process_id_file") +
                       "\n; process_id_file value\n\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find(std::string(help_of("threshold")) + "\nthreshold 2000\n\n"),
              std::string::npos);
    // A value with leading blanks is written back inside double quotes, so reading it again keeps
    // the blanks; a plain value is written bare.
    EXPECT_NE(out.find("\ntext_left \"  left\"\n\n"), std::string::npos);
    EXPECT_NE(out.find("\ntext_right plain\n\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(help_of("despeckle")) + "\n; despeckle value\n\n"),
              std::string::npos);
    // With no cameras, the thread entry ends the file as a commented-out example.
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
    // A thread line has no value to hand to "text_left", so the camera's text_left is set back to
    // unset, as in the line-grammar cases.
    write_text(cam, "threshold 200\ntext_left\n");
    std::string main_file = path("tavrik.conf");
    process("text_left shown\nthread " + cam + "\n");
    name_main_file(main_file);
    // The camera's file set text_left back to unset after the main file set it.
    ASSERT_EQ(list[1]->text_left, nullptr);

    conf_print(list);

    // The camera file gets only the header and threshold 200; its unset text_left is left out
    // although it differs from the main record's "shown".
    std::string expected_cam = "# " + cam +
                               "\n#\n# This config file was generated by tavrik 3.2.12\n\n\n" +
                               help_of("threshold") + "\nthreshold 200\n\n\n";
    EXPECT_EQ(read_text(cam), expected_cam);
    std::string main_out = read_text(main_file);
    // The main file's thread entry names the real camera file, and the commented-out example is
    // not written.
    EXPECT_NE(main_out.find(std::string(help_of("thread")) + "\nthread " + cam + "\n\n\n"),
              std::string::npos);
    EXPECT_EQ(main_out.find("; thread /usr/local/etc/thread1.conf"), std::string::npos);
}

TEST_F(ConfFiles, WrittenConfigurationReadsBackTheSame) {
    std::string cam = path("cam1.conf");
    write_text(cam, "threshold 200\nnetcam_url http://cam/x.jpg\ntext_right '  r'\n");
    // The values cover a quoted leading blank, a '#' inside a value, large numbers and a word in
    // mixed case, each of which must read back unchanged.
    process("daemon on\ntext_left \" padded\"\nsql_query select 1 # x\ntrack_speed 7000\n"
            "frequency 567000\noutput_normal Center\nthread " +
            cam + "\n");
    std::string main_file = path("tavrik.conf");
    name_main_file(main_file);
    conf_print(list);

    // The first list is kept aside and a fresh one is read from the written main file, which
    // reaches cam1.conf again through its thread line.
    config **first = list;
    list = new_list();
    FILE *fp = fopen(main_file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    list = conf_process(list, fp);
    fclose(fp);
    config **second = list;

    ASSERT_NE(second[1], nullptr);
    // Exactly one camera comes back, the same count as before.
    ASSERT_EQ(second[2], nullptr);
    // Context 0 is the main record and 1 the camera; every option's printed value must match in
    // both.
    for (unsigned int t = 0; t < 2; t++) {
        for (int i = 0; config_params[i].param_name; i++) {
            const char *a = config_params[i].print(first, nullptr, i, t);
            std::string va = a ? a : "<null>";
            const char *b = config_params[i].print(second, nullptr, i, t);
            std::string vb = b ? b : "<null>";
            EXPECT_EQ(va, vb) << config_params[i].param_name << " of context " << t;
        }
    }
    // Only first is freed here; second is the fixture's list, which TearDown frees.
    free_list(first);
}

// conf_load: the command line, the search path and the order of overrides.
class ConfFilesLoad : public ConfFiles {
  protected:
    // The working directory moves into the temporary folder because conf_load also looks for
    // tavrik.conf there; TearDown moves back.
    void SetUp() override {
        ConfFiles::SetUp();
        // get_current_dir_name returns memory from malloc, so it is copied and then freed.
        char *cwd = get_current_dir_name();
        old_cwd = cwd;
        free(cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        // debug_level is a global that -d sets, so it is reset to keep it from reaching later
        // tests.
        debug_level = 0;
        ConfFiles::TearDown();
    }

    // args is taken by value so the program name can be put in front without changing the caller's
    // vector. argv points into argv_store, which must outlive the call, and ends with a null
    // pointer like a real argv; argc counts the program name but not the null.
    config **load(std::vector<std::string> args) {
        args.insert(args.begin(), "tavrik");
        argv_store = args;
        argv.clear();
        for (auto &a : argv_store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The fixture's list is freed before a new one replaces it.
        free_list(list);
        list = conf_load(conf_list_new(static_cast<int>(args.size()), argv.data()));
        return list;
    }

    std::string old_cwd;
    std::vector<std::string> argv_store;
    std::vector<char *> argv;
};

TEST_F(ConfFilesLoad, MissingConfigFileFallsBackToWorkingDirectory) {
    write_text(path("tavrik.conf"), "daemon on\nsetup_mode off\nprocess_id_file /from/file.pid\n"
                                    "thread " +
                                        path("cam1.conf") + "\n");
    write_text(path("cam1.conf"), "daemon on\nwidth 640\n");
    // The named file does not exist, so tavrik.conf in the working directory is read; -n, -s, -d 3
    // and -p then override it.
    load({"-c", path("nonexistent.conf"), "-n", "-s", "-d", "3", "-p", path("cli.pid")});

    ASSERT_EQ(count(), 2);
    EXPECT_STREQ(list[0]->conf_filename, path("tavrik.conf").c_str());
    EXPECT_EQ(debug_level, 3);
    for (int i = 0; i < 2; i++) {
        // -n gives daemon 0 in the main record and in the camera, although both files say daemon
        // on; -s likewise gives setup_mode 1 over the file's off.
        EXPECT_EQ(list[i]->daemon, 0) << i;
        EXPECT_EQ(list[i]->setup_mode, 1) << i;
    }
    EXPECT_EQ(list[1]->width, 640);
    ASSERT_NE(list[0]->pid_file, nullptr);
    // -p wins over the file's process_id_file.
    EXPECT_EQ(std::string(list[0]->pid_file), path("cli.pid"));
}

TEST_F(ConfFilesLoad, ConfigFileFromCommandLine) {
    write_text(path("tavrik.conf"), "threshold 1\n");
    write_text(path("other.conf"), "threshold 2\n");
    load({"-c", path("other.conf")});
    EXPECT_STREQ(list[0]->conf_filename, path("other.conf").c_str());
    // -c chooses other.conf over tavrik.conf in the working directory, so threshold reads 2, not
    // 1.
    EXPECT_EQ(list[0]->max_changes, 2);
    // No -p switch and no process_id_file line leave the pid file unset.
    EXPECT_EQ(list[0]->pid_file, nullptr);
}

TEST_F(ConfFilesLoad, BadSwitchPrintsUsageAndExits) {
    // EXPECT_EXIT runs load in a child; an unknown switch and -d without its number both end it
    // with exit code 1, and the empty pattern accepts any output.
    EXPECT_EXIT(load({"-x"}), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(load({"-d"}), ::testing::ExitedWithCode(1), "");
}

// A directory opens for reading like a file and reads as empty: named as a
// configuration or camera file it is refused with a message, and the search
// goes on as for a missing file.
TEST_F(ConfFilesLoad, DirectoriesAreRefusedAsConfigurationFiles) {
    struct Case {
        const char *what;
        std::vector<std::string> dirs;  // made as directories
        std::vector<std::string> files; // name, then text
        std::vector<std::string> args;
        const char *message; // in the log
        const char *read;    // the main file that was read ("" none)
        int records;
    };
    // Each case names a directory where a file is expected, and checks which file is read instead:
    // the working-directory file after -c, the file under HOME when the working-directory name is
    // a directory, and no camera for a thread line.
    const Case cases[] = {
        {"-c names a directory",
         {"etc"},
         {"tavrik.conf", "threshold 3\n"},
         {"-c", "etc"},
         "Configfile etc is a directory, not a file - trying defaults.",
         "tavrik.conf",
         1},
        {"tavrik.conf in the working directory is a directory",
         {"tavrik.conf", "home/.tavrik"},
         {"home/.tavrik/tavrik.conf", "threshold 3\n"},
         {},
         "/tavrik.conf is a directory, not a file - skipped.",
         "home/.tavrik/tavrik.conf",
         1},
        {"a thread line names a directory",
         {"cams"},
         {"tavrik.conf", "threshold 3\nthread cams\n"},
         {},
         "Thread config file cams is a directory, not a file; no camera is made for it",
         "tavrik.conf",
         1},
    };
    // HOME is pointed at the folder for each case, and the old value is put back after the loop.
    const char *old_home = getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied between cases; .[!.]* matches hidden names but not . or ...
        ASSERT_EQ(system(("rm -rf '" + dir + "'/* '" + dir + "'/.[!.]*").c_str()), 0);
        for (const std::string &d : c.dirs)
            ASSERT_EQ(system(("mkdir -p '" + path(d.c_str()) + "'").c_str()), 0);
        // files holds name and text in turn, so it is read two entries at a time.
        for (size_t k = 0; k + 1 < c.files.size(); k += 2)
            write_text(path(c.files[k].c_str()), c.files[k + 1]);
        setenv("HOME", path("home").c_str(), 1);
        capture_stderr cap;
        load(c.args);
        std::string log = cap.text();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        ASSERT_NE(list[0]->conf_filename, nullptr) << log;
        EXPECT_EQ(std::string(list[0]->conf_filename), path(c.read));
        // Every file the cases write says threshold 3, so this shows that a real file was read and
        // not only named.
        EXPECT_EQ(list[0]->max_changes, 3);
        EXPECT_EQ(count(), c.records);
    }
    if (old_home)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
}

// With no file anywhere, one line says every place looked and what runs.
TEST_F(ConfFilesLoad, NoConfigurationFileAnywhereIsSaidInOneLine) {
    // A system-wide file would be found by the search and change the outcome, so the test is
    // skipped where one exists.
    if (access("/usr/local/etc/tavrik.conf", F_OK) == 0)
        GTEST_SKIP() << "/usr/local/etc/tavrik.conf exists on this machine";
    const char *old_home = getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    setenv("HOME", path("home").c_str(), 1);
    capture_stderr cap;
    load({"-c", path("missing.conf")});
    std::string log = cap.text();
    // HOME is put back before any assertion, so a failed ASSERT cannot leave it changed.
    if (old_home)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");

    // With nothing read, the main record has no file name.
    EXPECT_EQ(list[0]->conf_filename, nullptr);
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("No configuration file") != std::string::npos ||
            line.find("could not open") != std::string::npos ||
            line.find("default values") != std::string::npos)
            lines.push_back(line);
    // Any line mentioning a missing file or the defaults is collected, and only one such line may
    // exist.
    ASSERT_EQ(lines.size(), 1u) << log;
    const std::string &line = lines[0];
    // That single line names each place searched, and says the built-in defaults and the default
    // video device are used.
    for (const std::string &place :
         {path("missing.conf"), path("tavrik.conf"), path("home") + "/.tavrik/tavrik.conf",
          std::string("/usr/local/etc/tavrik.conf"), std::string("built-in defaults"),
          std::string("/dev/video0")})
        EXPECT_NE(line.find(place), std::string::npos) << place << "\n" << line;
}

// conf_print: a file is replaced only by a complete new one.
class ConfPrint : public ConfFiles {
  protected:
    // Runs conf_print in a child process (so that limits set there stay
    // there); setup runs first in the child. Returns what conf_print
    // returned and its failure text.
    template <typename Setup> std::pair<int, std::string> print_in_child(Setup setup) {
        // The pipe carries "rc\nfailure" from the child back to the parent; only the files on disk
        // are shared with the child.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setup();
            std::string failure;
            int rc = conf_print(list, &failure);
            std::string msg = std::to_string(rc) + "\n" + failure;
            [[maybe_unused]] ssize_t n = write(fds[1], msg.data(), msg.size());
            // _exit leaves the child without running googletest's exit handlers or destructors on
            // the copied state.
            _exit(0);
        }
        // With its own write end closed, the parent's read sees end of file once the child has
        // exited.
        close(fds[1]);
        std::string msg;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            msg.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // The child must end normally with 0; a child killed by a signal such as SIGXFSZ fails
        // here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        size_t nl = msg.find('\n');
        // No newline means the child never wrote its answer, which -99 marks.
        if (nl == std::string::npos) return {-99, msg};
        return {std::stoi(msg.substr(0, nl)), msg.substr(nl + 1)};
    }

    // Names of the files in the folder.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // ls -A also lists hidden names, so a temporary file left beside the old ones shows up.
        std::istringstream in(run("ls -A '" + dir + "'"));
        for (std::string n; std::getline(in, n);)
            names.push_back(n);
        return names;
    }

    static std::string run(const std::string &cmd) {
        std::string out;
        // popen runs the command through the shell, and its standard output is read to the end.
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }
};

// The files cannot be written in full: the old ones stay byte for byte, no
// new file is left beside them, and the failure names the file and why.
TEST_F(ConfPrint, AFileThatCannotBeWrittenKeepsItsOldContent) {
    // The comment line is not something a written-back file keeps, so unchanged text proves no
    // rewrite happened.
    const std::string main_text =
        "# my own notes\nthreshold 2000\nthread " + path("cam1.conf") + "\n";
    // The 3000 'e's make the camera file far longer than the 1 KB limit below.
    const std::string cam_text = "on_event_start " + std::string(3000, 'e') + "\n";
    write_text(path("cam1.conf"), cam_text);
    process(main_text);
    ASSERT_EQ(count(), 2);
    name_main_file(path("tavrik.conf"));
    // process read the text from memory, so the same text is also put on disk as the old file.
    write_text(path("tavrik.conf"), main_text);

    struct Case {
        const char *what;
        void (*setup)();
        const char *reason;
    };
    const Case cases[] = {
        // A full disk, as far as this process can tell: writes past 1 KB fail.
        {"file size limit",
         [] {
             // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG, "File too large",
             // instead of killing the child.
             signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = {1024, 1024};
             setrlimit(RLIMIT_FSIZE, &lim);
         },
         "File too large"},
        // No file can be opened beside the old one.
        {"no descriptors left",
         [] {
             // The hard limit is read first and kept; a soft limit of 3 is used up by the standard
             // streams, so opening any new file fails with EMFILE, "Too many open files".
             struct rlimit lim = {0, 0};
             getrlimit(RLIMIT_NOFILE, &lim);
             lim.rlim_cur = 3;
             setrlimit(RLIMIT_NOFILE, &lim);
         },
         "Too many open files"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in its own child, so its limit is gone for the next case.
        auto [rc, failure] = print_in_child(c.setup);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(read_text(path("tavrik.conf")), main_text);
        EXPECT_EQ(read_text(path("cam1.conf")), cam_text);
        EXPECT_EQ(listing(), (std::vector<std::string>{"cam1.conf", "tavrik.conf"}));
        // The failure text names both files and the system's reason.
        for (const std::string &text :
             {path("tavrik.conf"), path("cam1.conf"), std::string(c.reason)})
            EXPECT_NE(failure.find(text), std::string::npos) << text << "\n" << failure;
    }
    // Without the limit the same list is written.
    auto [rc, failure] = print_in_child([] {});
    EXPECT_EQ(rc, 0) << failure;
    // Once written, the camera file is the generated layout and no longer the original text.
    EXPECT_NE(read_text(path("cam1.conf")), cam_text);
    EXPECT_NE(read_text(path("tavrik.conf")).find("\nthreshold 2000\n"), std::string::npos);
}

// The new file takes the old one's place as the operator set it up: its
// access rights, and a symbolic link stays a link to the rewritten file.
TEST_F(ConfPrint, ReplacedFileKeepsModeAndLink) {
    // The real file lives in a subfolder with mode 0640, and tavrik.conf in the folder is a
    // symbolic link to it.
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_text(path("real/tavrik.conf"), "threshold 1\n");
    ASSERT_EQ(chmod(path("real/tavrik.conf").c_str(), 0640), 0);
    ASSERT_EQ(symlink(path("real/tavrik.conf").c_str(), path("tavrik.conf").c_str()), 0);
    process("threshold 4321\n");
    name_main_file(path("tavrik.conf"));

    ASSERT_EQ(conf_print(list), 0);
    struct stat st;
    // lstat looks at the link itself, which must still be a link; stat then follows it to the real
    // file.
    ASSERT_EQ(lstat(path("tavrik.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("real/tavrik.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read_text(path("real/tavrik.conf")).find("\nthreshold 4321\n"), std::string::npos);
    // The real folder holds only the rewritten file, with nothing left beside it.
    EXPECT_EQ(run("ls -A '" + path("real") + "'"), "tavrik.conf\n");
}

// Nothing to write to is a failure, not a silent success.
TEST_F(ConfPrint, NoFileReadIsAFailure) {
    std::string failure;
    // The fresh list's main record has no file name, because the text is never processed here.
    EXPECT_EQ(conf_print(list, &failure), -1);
    EXPECT_NE(failure.find("no configuration file was read"), std::string::npos) << failure;
}

} // namespace
