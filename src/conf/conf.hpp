#pragma once
// Configuration files and the command line. Reading produces one option
// record (config) for the main file and one per camera file, in a
// NULL-terminated list whose entry 0 is the main record.

#include <cstdio>
#include <string>

#include "conf/config.hpp"

// A list holding only the main record, with every default and the command
// line for conf_load.
config **conf_list_new(int argc, char **argv);
// Releases every record of the list and the list.
void conf_list_free(config **list);

// Reads the command line and the configuration files into the list made by
// conf_list_new. Returns the list, possibly grown and moved.
config **conf_load(config **cnt);
// Reads a configuration file into the record at position cnt (and, from the
// main record, every record after it). name is the file's name for messages.
// Returns the list, possibly moved.
config **conf_process(config **cnt, FILE *fp, const char *name = nullptr);
// Sets one option by name for the record at position cnt and every record
// after it. origin says where the value comes from, for the message when it is
// refused. Returns the list, possibly moved (a thread line adds a record).
config **conf_cmdparse(config **cnt, const char *cmd, const char *arg1,
                       const char *origin = nullptr);
// The thread row: reads the camera file str into a new record at the end of
// the list, when cnt is the main record of the list being read.
config **config_thread(config **cnt, const char *str, int val);
// One pass over the command line (conf->argc, conf->argv); thread is -1 for
// the first pass, else the record's list index. Prints the usage text and
// exits on -h or a bad switch.
void conf_cmdline(config *conf, short thread);
// Writes record i of the list in the layout of the files written back: a head
// naming path, then each option with its help text (a camera record: only what
// differs from the main record). Returns 0, or -1 at the first write that
// failed (errno says why).
int conf_print_file(const config *const *cnt, int i, FILE *out, const char *path);
// Writes every record into its own file (conf_filename). Each file is written
// anew beside the old one and replaces it only once complete and on disk; a
// file that cannot be written keeps its old content. Returns 0 when every file
// was written, else -1, with what failed and why in *failure (when given).
int conf_print(const config *const *cnt, std::string *failure = nullptr);
// The usage text printed by -h.
void conf_usage();
