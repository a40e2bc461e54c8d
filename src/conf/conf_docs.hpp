#pragma once
// What the build makes from the option table for users: a sample main
// configuration file and the option reference page.

#include <cstdio>
#include <string>

// Writes the main configuration file that holds every default, in the layout
// of the files written back (conf_print_file), path named in its head.
// Returns 0, or -1 when a write failed.
int conf_write_sample(FILE *out, const char *path);

// The option reference: an HTML page with every option of the table, its
// type, default, scope and help text, under the sections of the table. Each
// option's anchor is its name (the control pages link to "<page>#<name>").
std::string conf_options_html();
