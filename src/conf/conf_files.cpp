// Reading configuration files and the command line, and writing the
// configuration back.

#include "conf/conf.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "process/tavrik.hpp"
#include "base/util.hpp"

namespace {

constexpr const char *kSysconfDir = "/usr/local/etc";
constexpr int kLineChunk = 4095; // fgets size: at most 4094 characters a line

// Start of the list while conf_load builds it (cnt_list is set only after).
context **loading_list = nullptr;

bool is_list_start(context **cnt)
{
    return cnt == (loading_list ? loading_list : cnt_list);
}

int list_length(context **cnt)
{
    int n = 0;
    while (cnt[n])
        n++;
    return n;
}

} // namespace

void conf_usage()
{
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

void conf_cmdline(context *cnt, short thread)
{
    config *conf = &cnt->conf;
    int c;
    opterr = 0;
    while ((c = getopt(conf->argc, conf->argv, "c:d:hns?p:")) != EOF) {
        switch (c) {
        case 'c':
            if (thread == -1)
                snprintf(cnt->conf_filename, sizeof(cnt->conf_filename), "%s", optarg);
            break;
        case 'n':
            cnt->daemon = 0;
            break;
        case 's':
            conf->setup_mode = 1;
            break;
        case 'd':
            debug_level = static_cast<unsigned short>(atoi(optarg));
            break;
        case 'p':
            if (thread == -1)
                snprintf(cnt->pid_file, sizeof(cnt->pid_file), "%s", optarg);
            break;
        default: // -h, an unknown switch or a missing argument
            conf_usage();
            exit(1);
        }
    }
    optind = 0; // next pass starts again at the first argument
}

context **conf_cmdparse(context **cnt, const char *cmd, const char *arg1)
{
    if (!cmd)
        return cnt;
    int i = config_param_index(cmd);
    if (i < 0) {
        tavrik_log(LOG_ERR, 0, "Unknown config option \"%s\"", cmd);
        return cnt;
    }
    const config_param *row = &config_params[i];
    if (!arg1 && (row->copy == copy_bool || row->copy == copy_int || row->copy == copy_short))
        return cnt;
    return row->copy(cnt, arg1, row->conf_value);
}

context **conf_process(context **cnt, FILE *fp)
{
    char line[kLineChunk + 1];
    while (fgets(line, kLineChunk, fp)) {
        if (line[0] == '#' || line[0] == ';')
            continue;
        size_t len = strlen(line);
        if (len < 2)
            continue;
        while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' || line[len - 1] == '\r' ||
                           line[len - 1] == '\n'))
            line[--len] = '\0';
        if (len == 0)
            continue;

        char *cmd = line + strspn(line, " \t");
        if (!*cmd)
            continue;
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
        cnt = conf_cmdparse(cnt, cmd, arg1);
    }
    return cnt;
}

context **config_thread(context **cnt, const char *str, int)
{
    // Camera files are named by the main context only.
    if (cnt[0]->threadnr || !is_list_start(cnt) || !str)
        return cnt;

    FILE *fp = fopen(str, "r");
    if (!fp) {
        tavrik_log(LOG_ERR, 1, "Thread config file %s not found", str);
        return cnt;
    }

    int n = list_length(cnt);
    bool loading = loading_list == cnt;
    cnt = static_cast<context **>(myrealloc(cnt, sizeof(context *) * (n + 2), "config_thread"));
    // Keep the start of the list known: a later thread line of the same file
    // is checked against it.
    if (loading)
        loading_list = cnt;
    else
        cnt_list = cnt;

    auto *camera = static_cast<context *>(mymalloc(sizeof(context)));
    memcpy(camera, cnt[0], sizeof(context));
    malloc_strings(camera);
    cnt[n] = camera;
    cnt[n + 1] = nullptr;

    snprintf(camera->conf_filename, sizeof(camera->conf_filename), "%s", str);
    tavrik_log(LOG_INFO, 0, "Processing config file %s", str);
    conf_process(cnt + n, fp);
    fclose(fp);
    return cnt;
}

context **conf_load(context **cnt)
{
    int argc = cnt[0]->conf.argc;
    char **argv = cnt[0]->conf.argv;
    cnt[0]->conf = conf_template;
    malloc_strings(cnt[0]);
    cnt[0]->conf.argc = argc;
    cnt[0]->conf.argv = argv;
    cnt[0]->conf_filename[0] = '\0';
    cnt[0]->pid_file[0] = '\0';

    conf_cmdline(cnt[0], -1);

    char filename[PATH_MAX_TAVRIK];
    FILE *fp = nullptr;
    if (cnt[0]->conf_filename[0]) {
        snprintf(filename, sizeof(filename), "%s", cnt[0]->conf_filename);
        fp = fopen(filename, "r");
        if (!fp)
            tavrik_log(-1, 1, "Configfile %s not found - trying defaults.", filename);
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
        snprintf(cnt[0]->conf_filename, sizeof(cnt[0]->conf_filename), "%s", filename);
        tavrik_log(LOG_INFO, 0, "Processing thread 0 - config file %s", filename);
        loading_list = cnt;
        cnt = conf_process(cnt, fp);
        cnt = loading_list;
        loading_list = nullptr;
        fclose(fp);
    } else {
        tavrik_log(-1, 1, "could not open configfile %s", filename);
        tavrik_log(LOG_INFO, 0, "Not config file to process using default values");
        cnt[0]->conf_filename[0] = '\0';
    }

    for (int i = 0; cnt[i]; i++)
        conf_cmdline(cnt[i], static_cast<short>(i));

    if (cnt[0]->pid_file[0])
        cnt = conf_cmdparse(cnt, "process_id_file", cnt[0]->pid_file);

    // Nothing reads the texts replaced while loading.
    conf_retired_free();
    return cnt;
}

void conf_print(context **cnt)
{
    for (int i = 0; cnt[i]; i++) {
        const char *path = cnt[i]->conf_filename;
        tavrik_log(LOG_INFO, 0, "Writing config file to %s", path);
        FILE *conffile = myfopen(path, "w");
        if (!conffile)
            continue;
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
                if (!*text)
                    fprintf(conffile, "; thread %s/thread1.conf\n", kSysconfDir);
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
