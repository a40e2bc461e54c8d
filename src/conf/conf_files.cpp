// Reading configuration files and the command line, and writing the
// configuration back.

#include "conf/conf.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <strings.h>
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
    while (fgets(line, kLineChunk, fp)) {
        lineno++;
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

    FILE *fp = fopen(str, "r");
    if (!fp) {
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
    if (main_conf->conf_filename) {
        snprintf(filename, sizeof(filename), "%s", main_conf->conf_filename);
        fp = fopen(filename, "r");
        if (!fp) tavrik_log(-1, 1, "Configfile %s not found - trying defaults.", filename);
    }
    if (!fp) {
        char *cwd = get_current_dir_name();
        if (!cwd) {
            tavrik_log(LOG_ERR, 1, "Error get_current_dir_name");
            exit(-1);
        }
        snprintf(filename, sizeof(filename), "%s/tavrik.conf", cwd);
        free(cwd);
        fp = fopen(filename, "r");
    }
    // Without HOME there is no per-user file to try (not "/.tavrik").
    const char *home = getenv("HOME");
    if (!fp && home && *home) {
        snprintf(filename, sizeof(filename), "%s/.tavrik/tavrik.conf", home);
        fp = fopen(filename, "r");
    }
    if (!fp) {
        snprintf(filename, sizeof(filename), "%s/tavrik.conf", kSysconfDir);
        fp = fopen(filename, "r");
    }

    if (fp) {
        cnt[0]->conf_filename = mystrcpy(cnt[0]->conf_filename, filename);
        tavrik_log(LOG_INFO, 0, "Processing thread 0 - config file %s", filename);
        cnt = conf_process(cnt, fp, filename);
        fclose(fp);
    } else {
        tavrik_log(-1, 1, "could not open configfile %s", filename);
        tavrik_log(LOG_INFO, 0, "Not config file to process using default values");
        cnt[0]->conf_filename = mystrcpy(cnt[0]->conf_filename, nullptr);
    }

    for (int i = 0; cnt[i]; i++)
        conf_cmdline(cnt[i], static_cast<short>(i));

    if (!cmdline_pid_file.empty())
        cnt = conf_cmdparse(cnt, "process_id_file", cmdline_pid_file.c_str(), "command line");
    cmdline_pid_file.clear();
    return cnt;
}

void conf_print(const config *const *cnt) {
    for (int i = 0; cnt[i]; i++) {
        const char *path = cnt[i]->conf_filename ? cnt[i]->conf_filename : "";
        tavrik_log(LOG_INFO, 0, "Writing config file to %s", path);
        FILE *conffile = myfopen(path, "w");
        if (!conffile) continue;
        fprintf(conffile, "# %s\n", path);
        fprintf(conffile, "#\n# This config file was generated by tavrik %s\n", TAVRIK_VERSION);
        fprintf(conffile, "\n\n");

        for (int j = 0; config_params[j].param_name; j++) {
            const config_param *row = &config_params[j];
            const char *val = row->print(cnt, nullptr, j, static_cast<unsigned int>(i));
            if (val) {
                fprintf(conffile, "%s\n", row->param_help);
                if (!strncmp(row->param_name, "text", 4) && val[0] == ' ')
                    fprintf(conffile, "%s \"%s\"\n\n", row->param_name, val);
                else
                    fprintf(conffile, "%s %s\n\n", row->param_name, val);
                continue;
            }
            char *text = nullptr;
            row->print(cnt, &text, j, static_cast<unsigned int>(i));
            if (text) {
                fprintf(conffile, "%s\n", row->param_help);
                fprintf(conffile, "%s\n", text);
                if (!*text) fprintf(conffile, "; thread %s/thread1.conf\n", kSysconfDir);
                free(text);
            } else if (i == 0) {
                fprintf(conffile, "%s\n", row->param_help);
                fprintf(conffile, "; %s value\n\n", row->param_name);
            }
        }
        fprintf(conffile, "\n");
        fclose(conffile);
    }
}
