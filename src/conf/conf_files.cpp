// Reading configuration files and the command line, and writing the
// configuration back.

#include "conf/conf.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/util.hpp"

namespace {

constexpr const char *kSysconfDir = "/usr/local/etc";
constexpr int kLineChunk = 4095; // fgets size: at most 4094 characters a line
// Paths are built in buffers of this size.
constexpr size_t kPathMax = 4096;

// Start of the list being read: camera files are named by its main record
// only. Set by the outermost conf_process.
config **loading_list = nullptr;

// The -p path of the command line, applied once every file has been read.
std::string cmdline_pid_file;

int list_length(config *const *cnt) {
    int n = 0;
    while (cnt[n])
        n++;
    return n;
}

// Opens a configuration file for reading. A directory opens like a file on
// Linux and then reads as empty, which would pass silently for a file with
// no options: refuse it (NULL, errno EISDIR).
FILE *conf_open(const char *path) {
    FILE *fp = fopen(path, "r");
    if (!fp) return nullptr;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(fp);
        errno = EISDIR;
        return nullptr;
    }
    return fp;
}

// Reads one line of at most kLineChunk - 1 characters (its newline
// included, as fgets leaves it). A longer line is read to its end and
// thrown away: its tail must not be taken for an option line of its own.
// Returns 1 for a line, 0 for a line too long (skipped), -1 at the end.
int read_line(FILE *fp, char *line) {
    if (!fgets(line, kLineChunk, fp)) return -1;
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] == '\n') return 1;
    int c = getc(fp);
    if (c == EOF) return 1;  // the last line, without a newline
    if (c == '\n') return 1; // exactly as long as the buffer
    while (c != EOF && c != '\n')
        c = getc(fp);
    return 0;
}

} // namespace

void conf_usage() {
    printf("tavrik Version %s\n", TAVRIK_VERSION);
    printf("\nusage:\ttavrik [options]\n");
    printf("\n\n");
    printf("Possible options:\n\n");
    printf("-n\t\t\tRun in non-daemon mode.\n");
    printf("-s\t\t\tRun in setup mode.\n");
    printf("-c config\t\tFull path and filename of config file.\n");
    printf("-d level\t\tDebug mode.\n");
    printf("-p process_id_file\tFull path and filename of process id file (pid file).\n");
    printf("-h\t\t\tShow this screen.\n");
    printf("\n");
    printf("Tavrik is configured using a config file only. If none is supplied,\n");
    printf("it will read tavrik.conf from current directory, ~/.tavrik or %s.\n\n", kSysconfDir);
    printf("\n");
    fflush(stdout);
}

void conf_cmdline(config *conf, short thread) {
    int c;
    opterr = 0;
    while ((c = getopt(conf->argc, conf->argv, "c:d:hns?p:")) != EOF) {
        switch (c) {
        case 'c':
            if (thread == -1) conf->conf_filename = mystrcpy(conf->conf_filename, optarg);
            break;
        case 'n':
            conf->daemon = 0;
            break;
        case 's':
            conf->setup_mode = 1;
            break;
        case 'd': {
            char *end = nullptr;
            errno = 0;
            long level = strtol(optarg, &end, 10);
            if (end == optarg || *end || errno || level < 0 || level > 65535)
                tavrik_log(LOG_ERR, 0,
                           "Option -d: \"%.80s\" is not a debug level from 0 to 65535; the "
                           "level stays %d (command line)",
                           optarg, debug_level);
            else
                debug_level = static_cast<unsigned short>(level);
            break;
        }
        case 'p':
            if (thread == -1) cmdline_pid_file = optarg;
            break;
        default: // -h, an unknown switch or a missing argument
            conf_usage();
            exit(1);
        }
    }
    optind = 0; // next pass starts again at the first argument
}

config **conf_cmdparse(config **cnt, const char *cmd, const char *arg1, const char *origin) {
    if (!cmd) return cnt;
    int i = config_param_index(cmd);
    if (i < 0) {
        tavrik_log(LOG_ERR, 0, "Unknown config option \"%s\"", cmd);
        return cnt;
    }
    const config_param *row = &config_params[i];
    if (row->type == conf_type::thread) return config_thread(cnt, arg1, 0);
    if (!arg1 && !config_param_is_string(row)) return cnt;
    conf_value value;
    if (row->copy(row, arg1, &value, origin) < 0) return cnt;
    // The record at cnt and every one after it: from the main file that
    // reaches the cameras named so far, from a camera file only that camera
    // (the last record).
    for (config **c = cnt; *c; ++c)
        conf_store(row, *c, value);
    return cnt;
}

config **conf_process(config **cnt, FILE *fp, const char *name) {
    // The outermost call names the list; camera files read from it nest.
    bool outermost = loading_list == nullptr;
    if (outermost) loading_list = cnt;
    char line[kLineChunk + 1];
    int lineno = 0;
    int got;
    while ((got = read_line(fp, line)) >= 0) {
        lineno++;
        if (got == 0) {
            // A long comment is still a comment.
            if (line[0] == '#' || line[0] == ';') continue;
            tavrik_log(LOG_ERR, 0,
                       "%s line %d: the line is longer than %d characters and is ignored "
                       "(\"%.40s...\")",
                       name ? name : "configuration file", lineno, kLineChunk - 1, line);
            continue;
        }
        if (line[0] == '#' || line[0] == ';') continue;
        size_t len = strlen(line);
        if (len < 2) continue;
        while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' || line[len - 1] == '\r' ||
                           line[len - 1] == '\n'))
            line[--len] = '\0';
        if (len == 0) continue;

        char *cmd = line + strspn(line, " \t");
        if (!*cmd) continue;
        char *end = cmd + strcspn(cmd, " \t=");
        char *arg1 = nullptr;
        if (*end) {
            *end = '\0';
            arg1 = end + 1 + strspn(end + 1, " \t=\r\n");
            size_t alen = strlen(arg1);
            if (alen >= 2 && ((arg1[0] == '"' && arg1[alen - 1] == '"') ||
                              (arg1[0] == '\'' && arg1[alen - 1] == '\''))) {
                arg1[alen - 1] = '\0';
                arg1++;
            }
        }
        std::string origin =
            std::string(name ? name : "configuration file") + " line " + std::to_string(lineno);
        // A thread line may move the list: keep the position relative to it.
        ptrdiff_t pos = cnt - loading_list;
        config **list = conf_cmdparse(cnt, cmd, arg1, origin.c_str());
        if (list != cnt) {
            loading_list = list - pos;
            cnt = list;
        }
    }
    config **result = cnt;
    if (outermost) loading_list = nullptr;
    return result;
}

config **config_thread(config **cnt, const char *str, int) {
    // Camera files are named by the main record only.
    if (!loading_list || cnt != loading_list || !str) return cnt;

    FILE *fp = conf_open(str);
    if (!fp) {
        if (errno == EISDIR)
            tavrik_log(LOG_ERR, 0,
                       "Thread config file %s is a directory, not a file; no camera is made "
                       "for it",
                       str);
        else
            tavrik_log(LOG_ERR, 1, "Thread config file %s not found", str);
        return cnt;
    }

    int n = list_length(cnt);
    cnt = static_cast<config **>(myrealloc(cnt, sizeof(config *) * (n + 2), "config_thread"));
    // A later thread line of the same file is checked against the new start.
    loading_list = cnt;

    // The camera starts from the main record's options as they are now.
    config *camera = conf_new();
    conf_merge(camera, cnt[0]);
    camera->conf_filename = mystrcpy(camera->conf_filename, str);
    cnt[n] = camera;
    cnt[n + 1] = nullptr;

    tavrik_log(LOG_INFO, 0, "Processing config file %s", str);
    conf_process(cnt + n, fp, str);
    fclose(fp);
    return cnt;
}

config **conf_list_new(int argc, char **argv) {
    auto **list = static_cast<config **>(mymalloc(sizeof(config *) * 2));
    list[0] = conf_new();
    list[0]->argc = argc;
    list[0]->argv = argv;
    list[1] = nullptr;
    return list;
}

void conf_list_free(config **list) {
    if (!list) return;
    for (int i = 0; list[i]; i++)
        conf_delete(list[i]);
    free(list);
}

config **conf_load(config **cnt) {
    config *main_conf = cnt[0];
    main_conf->conf_filename = mystrcpy(main_conf->conf_filename, nullptr);
    cmdline_pid_file.clear();

    conf_cmdline(main_conf, -1);

    char filename[kPathMax];
    FILE *fp = nullptr;
    // Every place looked, for the message when none holds a file.
    std::string looked;
    auto try_open = [&](bool from_cmdline) {
        looked += looked.empty() ? "" : ", ";
        looked += filename;
        fp = conf_open(filename);
        if (fp) return;
        if (errno == EISDIR)
            tavrik_log(LOG_ERR, 0, "Configfile %s is a directory, not a file - %s", filename,
                       from_cmdline ? "trying defaults." : "skipped.");
        else if (from_cmdline)
            tavrik_log(-1, 1, "Configfile %s not found - trying defaults.", filename);
    };
    if (main_conf->conf_filename) {
        snprintf(filename, sizeof(filename), "%s", main_conf->conf_filename);
        try_open(true);
    }
    if (!fp) {
        char *cwd = get_current_dir_name();
        if (!cwd) {
            tavrik_log(LOG_ERR, 1, "Error get_current_dir_name");
            exit(-1);
        }
        snprintf(filename, sizeof(filename), "%s/tavrik.conf", cwd);
        free(cwd);
        try_open(false);
    }
    // Without HOME there is no per-user file to try (not "/.tavrik").
    const char *home = getenv("HOME");
    if (!fp && home && *home) {
        snprintf(filename, sizeof(filename), "%s/.tavrik/tavrik.conf", home);
        try_open(false);
    }
    if (!fp) {
        snprintf(filename, sizeof(filename), "%s/tavrik.conf", kSysconfDir);
        try_open(false);
    }

    if (fp) {
        cnt[0]->conf_filename = mystrcpy(cnt[0]->conf_filename, filename);
        tavrik_log(LOG_INFO, 0, "Processing thread 0 - config file %s", filename);
        cnt = conf_process(cnt, fp, filename);
        fclose(fp);
    } else {
        // One line that says all a newcomer needs: where a file would have
        // been found and what runs instead.
        const char *device = cnt[0]->video_device ? cnt[0]->video_device : "(none)";
        tavrik_log(LOG_WARNING, 0,
                   "No configuration file found; running on the built-in defaults with the "
                   "camera %s (looked for %s)",
                   device, looked.c_str());
        cnt[0]->conf_filename = mystrcpy(cnt[0]->conf_filename, nullptr);
    }

    for (int i = 0; cnt[i]; i++)
        conf_cmdline(cnt[i], static_cast<short>(i));

    if (!cmdline_pid_file.empty())
        cnt = conf_cmdparse(cnt, "process_id_file", cmdline_pid_file.c_str(), "command line");
    cmdline_pid_file.clear();
    return cnt;
}

int conf_print_file(const config *const *cnt, int i, FILE *out, const char *path) {
    // Every write is checked: a full disk must not pass for a written file.
    if (fprintf(out, "# %s\n", path) < 0) return -1;
    if (fprintf(out, "#\n# This config file was generated by tavrik %s\n", TAVRIK_VERSION) < 0)
        return -1;
    if (fprintf(out, "\n\n") < 0) return -1;

    for (int j = 0; config_params[j].param_name; j++) {
        const config_param *row = &config_params[j];
        const char *val = row->print(cnt, nullptr, j, static_cast<unsigned int>(i));
        if (val) {
            if (fprintf(out, "%s\n", row->param_help) < 0) return -1;
            int rc = !strncmp(row->param_name, "text", 4) && val[0] == ' '
                         ? fprintf(out, "%s \"%s\"\n\n", row->param_name, val)
                         : fprintf(out, "%s %s\n\n", row->param_name, val);
            if (rc < 0) return -1;
            continue;
        }
        char *text = nullptr;
        row->print(cnt, &text, j, static_cast<unsigned int>(i));
        if (text) {
            int rc = fprintf(out, "%s\n%s\n", row->param_help, text);
            if (rc >= 0 && !*text) rc = fprintf(out, "; thread %s/thread1.conf\n", kSysconfDir);
            free(text);
            if (rc < 0) return -1;
        } else if (i == 0) {
            if (fprintf(out, "%s\n; %s value\n\n", row->param_help, row->param_name) < 0) return -1;
        }
    }
    if (fprintf(out, "\n") < 0) return -1;
    return 0;
}

namespace {

// Why a configuration file could not be written: logged, and collected for
// the caller (the control server answers with it).
void print_failed(std::string *failure, const std::string &path, const std::string &why,
                  bool kept = true) {
    tavrik_log(LOG_ERR, 0, "Writing config file %s failed: %s%s", path.c_str(), why.c_str(),
               kept ? "; the old file is kept" : "");
    if (!failure) return;
    if (!failure->empty()) *failure += "; ";
    *failure += path + ": " + why + (kept ? ", the old file is kept" : "");
}

std::string error_text(const char *what, int err) {
    return std::string(what) + " (" + strerror(err) + ")";
}

// Writes record i into a new file beside its file and renames it over the
// old one once it is complete and on disk, so that the old file stays whole
// whatever fails (a full disk, a size limit, an unwritable directory).
int print_replace(const config *const *cnt, int i, std::string *failure) {
    const char *name = cnt[i]->conf_filename;
    if (!name || !*name) {
        print_failed(failure, "(none)",
                     "no configuration file was read, so there is no file to write", false);
        return -1;
    }
    // A symbolic link stays a link: the file it names is replaced.
    std::string path = name;
    if (char *real = realpath(name, nullptr)) {
        path = real;
        free(real);
    }
    struct stat old;
    bool have_old = stat(path.c_str(), &old) == 0;
    if (have_old && !S_ISREG(old.st_mode)) {
        print_failed(failure, name, "it is not a regular file");
        return -1;
    }

    // The new file is a hidden one in the same directory, so that the
    // rename cannot cross file systems.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp;
    int fd = -1;
    static std::atomic<unsigned int> serial{0};
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        tmp =
            dir + "." + base + ".new-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        // 0666 less the umask, as a file the program creates anew would get.
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT && attempt == 0 && create_path(tmp.c_str()) == 0) continue;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        print_failed(failure, name, error_text("cannot create a new file beside it", errno));
        return -1;
    }
    // The new file keeps the old one's access rights (it may hold passwords)
    // and, where we may give it, its owner.
    if (have_old) {
        if (fchmod(fd, old.st_mode & 07777) != 0) {
            int err = errno;
            close(fd);
            unlink(tmp.c_str());
            print_failed(failure, name, error_text("cannot give the new file its mode", err));
            return -1;
        }
        if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
            fchown(fd, old.st_uid, old.st_gid) != 0)
            tavrik_log(LOG_WARNING, 1, "Config file %s: the new file keeps our owner", name);
    }

    FILE *out = fdopen(fd, "w");
    if (!out) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        print_failed(failure, name, error_text("cannot write the new file", err));
        return -1;
    }
    int rc = conf_print_file(cnt, i, out, name);
    int err = errno;
    const char *step = "cannot write the new file";
    if (rc == 0 && fflush(out) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc == 0 && fsync(fd) != 0) {
        rc = -1;
        err = errno;
        step = "cannot bring the new file to disk";
    }
    if (fclose(out) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
        rc = -1;
        err = errno;
        step = "cannot put the new file in place of the old one";
    }
    if (rc != 0) {
        unlink(tmp.c_str());
        print_failed(failure, name, error_text(step, err));
        return -1;
    }
    // The rename itself reaches the disk with the directory.
    if (dir.empty()) dir = ".";
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        if (fsync(dfd) != 0)
            tavrik_log(LOG_WARNING, 1, "Config file %s: syncing %s", name, dir.c_str());
        close(dfd);
    }
    return 0;
}

} // namespace

int conf_print(const config *const *cnt, std::string *failure) {
    if (failure) failure->clear();
    int rc = 0;
    for (int i = 0; cnt[i]; i++) {
        const char *path = cnt[i]->conf_filename ? cnt[i]->conf_filename : "";
        tavrik_log(LOG_INFO, 0, "Writing config file to %s", path);
        if (print_replace(cnt, i, failure) != 0) rc = -1;
    }
    return rc;
}
