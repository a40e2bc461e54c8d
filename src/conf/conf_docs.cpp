// The sample configuration file and the option reference page, both made
// from the option table at build time so that they never drift from it.

#include "conf/conf_docs.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "base/html.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"

namespace {

// Splits on '\n' only. The text after the last newline is always pushed, so "a\n" gives "a" and an
// empty line, and an empty text gives one empty line.
std::vector<std::string> lines_of(const char *text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char *p = text; *p; ++p) {
        if (*p == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += *p;
        }
    }
    lines.push_back(line);
    return lines;
}

// "# text" -> "text".
std::string comment_text(const std::string &line) {
    // Skips every leading '#', then one space: "## x" gives "x", and a line of only '#' gives an
    // empty string. A line without '#' is kept whole.
    size_t start = line.find_first_not_of('#');
    if (start == std::string::npos) return "";
    if (line[start] == ' ') start++;
    return line.substr(start);
}

// A rule is ten or more characters, all '#'. A shorter run of '#' is not a rule and passes on as
// an empty entry.
bool is_rule(const std::string &line) {
    return line.size() >= 10 && line.find_first_not_of('#') == std::string::npos;
}

// A row's help text split into the section banner it opens (title and notes,
// empty when it opens none) and its own lines.
struct help_parts {
    // Entry 0 is the section title, the rest are its notes.
    std::vector<std::string> banner;
    std::vector<std::string> own;
};

// Each rule toggles between banner and own lines, so text between a pair of rules is the banner.
// Empty lines are dropped, and a null help gives both parts empty.
help_parts split_help(const char *help) {
    help_parts parts;
    bool in_banner = false;
    for (const std::string &line : lines_of(help ? help : "")) {
        if (is_rule(line)) {
            in_banner = !in_banner;
            continue;
        }
        if (line.empty()) continue;
        (in_banner ? parts.banner : parts.own).push_back(comment_text(line));
    }
    return parts;
}

// The three integer kinds share one label. A type the switch does not name gives an empty string.
const char *type_text(const config_param &row) {
    switch (row.type) {
    case conf_type::boolean:
        return "on or off";
    case conf_type::integer:
    case conf_type::integer64:
    case conf_type::shortint:
        return "number";
    case conf_type::string:
        return "text";
    case conf_type::word:
        return "word";
    case conf_type::thread:
        return "file name, one line per camera";
    }
    return "";
}

// The default as a file would give it.
std::string default_text(const config *const *defaults, int i) {
    // The thread row has no printable default and is described before print is asked. A null from
    // print reads as "not set", and string options appear in double quotes, as a file would write
    // them.
    const config_param &row = config_params[i];
    if (row.type == conf_type::thread) return "none (a single camera: this file)";
    const char *v = row.print(defaults, nullptr, i, 0);
    if (!v) return "not set";
    if (config_param_is_string(&row)) return std::string("\"") + v + "\"";
    return v;
}

std::string range_text(const config_param &row) {
    switch (row.type) {
    case conf_type::integer:
    case conf_type::integer64:
    case conf_type::shortint: {
        // Example: min 0, max 100, step 5 gives "0 to 100, a multiple of 5". A step of 0 or 1 adds
        // nothing.
        std::string r = std::to_string(row.min) + " to " + std::to_string(row.max);
        if (row.step > 1) r += ", a multiple of " + std::to_string(row.step);
        return r;
    }
    case conf_type::word: {
        // Words are joined with ", " up to the null entry. Other types give an empty range, which
        // leaves the Values row out of the page.
        std::string r;
        for (const char *const *w = row.words; w && *w; ++w)
            r += std::string(r.empty() ? "" : ", ") + *w;
        return r;
    }
    default:
        return "";
    }
}

} // namespace

int conf_write_sample(FILE *out, const char *path) {
    // A fresh list holds only the built-in defaults, so record 0 printed as the main file carries
    // every default. The list is freed whatever the result.
    config **defaults = conf_list_new(0, nullptr);
    int rc = conf_print_file(defaults, 0, out, path);
    conf_list_free(defaults);
    return rc;
}

std::string conf_options_html() {
    // Only read by default_text, and freed just before the page is returned.
    config **defaults = conf_list_new(0, nullptr);
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>tavrik " TAVRIK_VERSION " options</title>\n"
            "<style>\nbody { font-family: sans-serif; max-width: 60em; margin: 1em auto; "
            "padding: 0 1em; }\n"
            "code, .name { font-family: monospace; }\n"
            "dl.option { margin: 0 0 1.2em 0; }\n"
            "dl.option dt { font-weight: bold; }\n"
            "table { border-collapse: collapse; margin: 0.3em 0; }\n"
            "th { text-align: left; font-weight: normal; color: #555; padding-right: 1em; }\n"
            "</style>\n</head>\n<body>\n"
            "<h1>tavrik " TAVRIK_VERSION " configuration options</h1>\n"
            "<p>One option a line in <code>tavrik.conf</code> or a camera file: "
            "<code>name value</code> (or <code>name = value</code>). Names ignore case; a "
            "<code>#</code> or <code>;</code> in the first column starts a comment; the value runs "
            "to the end of the line. Options marked <em>whole process</em> belong in the main "
            "file. The control server's <code>config/set</code> changes an option while the "
            "daemon runs.</p>\n";

    // The table of contents: the sections in table order.
    std::string contents = "<ul>\n";
    std::string body;
    // Counts sections opened so far. It numbers the anchors section-1, section-2 and so on, and a
    // nonzero value means a section is open and must be closed.
    int section = 0;
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param &row = config_params[i];
        help_parts help = split_help(row.param_help);
        // A row with a banner closes any open section and opens the next. Rows before the first
        // banner stand outside every section.
        if (!help.banner.empty()) {
            if (section > 0) body += "</section>\n";
            section++;
            std::string id = "section-" + std::to_string(section);
            contents +=
                "<li><a href=\"#" + id + "\">" + html_escape(help.banner[0]) + "</a></li>\n";
            body += "<section>\n<h2 id=\"" + id + "\">" + html_escape(help.banner[0]) + "</h2>\n";
            if (help.banner.size() > 1) {
                body += "<p>";
                for (size_t k = 1; k < help.banner.size(); k++)
                    body += (k > 1 ? "<br>\n" : "") + html_escape(help.banner[k]);
                body += "</p>\n";
            }
        }
        // The escaped name is both the list's id and its link target, which the "<page>#<name>"
        // links depend on.
        std::string name = html_escape(row.param_name);
        body += "<dl class=\"option\" id=\"" + name + "\">\n<dt><a class=\"name\" href=\"#" + name +
                "\">" + name + "</a></dt>\n<dd>\n";
        for (const std::string &line : help.own)
            body += html_escape(line) + "<br>\n";
        body += "<table>\n";
        body += "<tr><th>Type</th><td>" + std::string(type_text(row)) + "</td></tr>\n";
        std::string range = range_text(row);
        if (!range.empty()) body += "<tr><th>Values</th><td>" + html_escape(range) + "</td></tr>\n";
        body += "<tr><th>Default</th><td><code>" + html_escape(default_text(defaults, i)) +
                "</code></td></tr>\n";
        // Rows marked main_thread are whole-process options; the rest apply per camera.
        body += "<tr><th>Applies to</th><td>" +
                std::string(row.main_thread ? "whole process (main file)"
                                            : "each camera (main file: every camera)") +
                "</td></tr>\n";
        body += "</table>\n</dd>\n</dl>\n";
    }
    if (section > 0) body += "</section>\n";
    contents += "</ul>\n";
    // The contents list is built alongside the body and placed before it only now, once every
    // section is known.
    page += "<h2>Sections</h2>\n" + contents + body + "</body>\n</html>\n";
    conf_list_free(defaults);
    return page;
}
