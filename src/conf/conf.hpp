#pragma once
// Configuration files and the command line.

#include <cstdio>

#include "conf/config.hpp"

struct context;

// Builds the context list from the command line and the configuration files.
// cnt is the list prepared at start-up (main context holding argc/argv).
context **conf_load(context **cnt);
// Reads a configuration file into the context at position cnt.
context **conf_process(context **cnt, FILE *fp);
// Sets one option by name for the context at position cnt (and, for the main
// context, every camera context after it).
context **conf_cmdparse(context **cnt, const char *cmd, const char *arg1);
// One pass over the command line; thread is -1 for the first pass, else the
// context's list index. Prints the usage text and exits on -h or a bad switch.
void conf_cmdline(context *cnt, short thread);
// Writes every context's configuration into its own file.
void conf_print(context **cnt);
// The usage text printed by -h.
void conf_usage();
