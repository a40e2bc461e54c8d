// The config section of the command tree: list, set, get and write of
// every option of every context.
#include "control/webhttpd.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/html.hpp"
#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "camera/context.hpp"
#include "control/webhttpd_reply.hpp"

const char httpd_password_placeholder[] = "(hidden)";

using namespace httpd_reply;

namespace {

bool is_password_option(int i) {
    const char *name = config_params[i].param_name;
    return !strcmp(name, "netcam_userpass") || !strcmp(name, "control_authentication") ||
           !strcmp(name, "mysql_password");
}

// Row index of an option the thread may see (options of the whole process
// only through thread 0), or -1.
int visible_option(const std::string &name, unsigned short thread) {
    if (name.empty()) return -1;
    int i = config_param_index(name.c_str());
    if (i < 0 || strcasecmp(config_params[i].param_name, name.c_str()) != 0) return -1;
    if (thread != 0 && config_params[i].main_thread) return -1;
    return i;
}

// The option's text for the thread, else the main context's; none when
// neither has one. Password options give the placeholder instead.
std::string option_text(const options_view &view, int i, unsigned short thread, const char *none) {
    const config_param &row = config_params[i];
    const config *const *cnt = view.list.data();
    const char *v = row.print(cnt, nullptr, i, thread);
    if (!v && thread) v = row.print(cnt, nullptr, i, 0);
    if (!v) return none;
    if (is_password_option(i)) return httpd_password_placeholder;
    return v;
}

std::string esc(const std::string &text) {
    return html_escape(text);
}

// Builds the list page for one thread and sends it with a single send_page call; each option is
// either shown with its value or skipped.
void config_list(int fd, std::string &res, unsigned short thread, context **list) {
    // view must outlive cnt, since cnt points into view.list.
    options_view view = context_list_options(list);
    const config *const *cnt = view.list.data();
    std::string body;
    if (html_mode(list)) {
        res_printf(res, "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<ul>",
                   thread, thread);
        // res_printf overwrites res on every call, so each piece is copied into body before the
        // next res_printf.
        body += res;
        for (int i = 0; config_params[i].param_name; i++) {
            const config_param &row = config_params[i];
            // A camera thread's page leaves out options of the whole process; those are listed
            // only under thread 0.
            if (thread != 0 && row.main_thread) continue;
            std::string value;
            const char *v = row.print(cnt, nullptr, i, thread);
            if (v) {
                // A password option shows the placeholder only when it has a value; without one it
                // falls through to "(not defined)" like any other option.
                value = is_password_option(i) ? httpd_password_placeholder : esc(v);
            } else if (thread != 0) {
                // A camera thread with no value of its own shows the main context's value, and
                // "(not defined)" when that is missing too.
                v = row.print(cnt, nullptr, i, 0);
                value = !v                      ? "(not defined)"
                        : is_password_option(i) ? httpd_password_placeholder
                                                : esc(v);
            } else {
                // Thread 0 without a single value asks print for text through the out pointer; it
                // is one line per camera file, heap-allocated and released with free below.
                char *text = nullptr;
                row.print(cnt, &text, i, 0);
                if (text) {
                    // One line per camera file, cut at 1024 characters.
                    for (char *line = text; *line;) {
                        char *end = strchr(line, '\n');
                        size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
                        std::string piece = esc(word(line, n)) + (end ? "<br>" : "");
                        // Stops before the piece that would pass 1024 characters. For example,
                        // with 1000 characters kept, a 30-character piece is dropped along with
                        // every later line.
                        if (value.size() + piece.size() > 1024) break;
                        value += piece;
                        // Steps over the newline too, so the next pass starts on the following
                        // line.
                        line += n + (end ? 1 : 0);
                    }
                    // An empty text yields no lines, so the value reads "No threads" rather than
                    // staying empty.
                    if (!*text) value = "No threads";
                    free(text);
                } else {
                    value = "(not defined)";
                }
            }
            res_printf(res, "<li><a href=/%hu/config/set?%s>%s</a> = %s</li>\n", thread,
                       row.param_name, row.param_name, value.c_str());
            body += res;
        }
        res_printf(res, "</ul><a href=/%hu/config>&lt;&ndash; back</a>", thread);
        body += res;
    } else {
        // Text mode has no main_thread check, so every row is printed for any thread; its values
        // go out unescaped.
        for (int i = 0; config_params[i].param_name; i++) {
            std::string value = option_text(view, i, thread, "(null)");
            res_printf(res, "%s = %s\n", config_params[i].param_name, value.c_str());
            body += res;
        }
    }
    send_page(fd, list, body);
}

// The <option> lines of the option pickers.
std::string option_lines(std::string &res, unsigned short thread) {
    // res is scratch here and is left holding the last option line, so callers copy res before
    // calling.
    std::string lines;
    for (int i = 0; config_params[i].param_name; i++) {
        if (thread != 0 && config_params[i].main_thread) continue;
        res_printf(res, "<option value='%s'>%s</option>\n", config_params[i].param_name,
                   config_params[i].param_name);
        lines += res;
    }
    return lines;
}

// Sets the option for the thread (thread 0: every context). Returns as
// context_set_option.
int set_option(context **cnt, unsigned short thread, const char *name, const char *value,
               const std::string &origin) {
    // context_set_option's result is passed through unchanged; callers treat a negative value as a
    // refused value.
    int rc = context_set_option(cnt, thread, name, value, origin.c_str());
    // With cameras of its own the main context runs no camera thread, and its
    // copy of the options is the control server's to keep current.
    if (rc == 0 && cnt[1]) context_take_options(cnt[0]);
    return rc;
}

// The reply to a value the option does not allow: nothing was changed.
void value_refused(int fd, std::string &res, unsigned short thread, context **cnt) {
    // res is replaced by the back link, which send_error receives as extra text after the error
    // codes.
    res_printf(res, "<a href=/%hu/config/list>&lt;&ndash; back</a>\n", thread);
    send_error(fd, cnt, error_value, error_value_raw, res.c_str());
}

// Every configuration file, from the options as published now. Returns 0,
// or -1 with what failed in *failure.
int write_files(context **cnt, std::string *failure) {
    // view stays alive for the whole conf_print call, which reads the pointers held in view.list.
    options_view view = context_list_options(cnt);
    return conf_print(view.list.data(), failure);
}

// The reply to write/writeyes: "Done" only when every file was written.
void write_reply(int fd, std::string &res, unsigned short thread, context **cnt, bool html) {
    std::string failure;
    // Only a zero return counts as success; otherwise failure holds the text shown, escaped in
    // HTML and raw in text mode.
    if (write_files(cnt, &failure) == 0) {
        if (html)
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>  write "
                       "done !\n",
                       thread, thread);
        else
            res_printf(res, "Thread %hu write\nDone\n", thread);
    } else if (html) {
        res_printf(res,
                   "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>  write "
                   "failed: %s\n",
                   thread, thread, esc(failure).c_str());
    } else {
        res_printf(res, "Thread %hu write\nFailed: %s\n", thread, failure.c_str());
    }
    send_page(fd, cnt, res);
}

// set?NAME (HTML only): the form for one option.
void config_set_form(int fd, std::string &res, unsigned short thread, context **cnt, int i) {
    const config_param &row = config_params[i];
    std::string value;
    // A password option's input starts empty, so its stored value is not put into the form. Other
    // options use "" when neither the thread nor the main context has a value.
    if (!is_password_option(i)) value = esc(option_text(context_list_options(cnt), i, thread, ""));
    std::string help = httpd_help_text(row.param_help);
    // Bool options get an on/off select. "on" is preselected only when the current text is exactly
    // "on"; any other text, including an empty one, preselects "off".
    if (!strcmp(config_type(&row), "bool")) {
        const char *options = value == "on" ? "<option value='on' selected>on</option>\n"
                                              "<option value='off'>off</option>\n"
                                            : "<option value='on'>on</option>\n"
                                              "<option value='off' selected>off</option>\n";
        res_printf(res,
                   "<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                   "%hu</b>\n<form action=set?>\n<b>%s</b>&nbsp;<select name='%s'>\n%s</"
                   "select><input type='submit' value='set'>\n&nbsp;&nbsp;&nbsp;&nbsp;<a "
                   "href='%s#%s' target=_blank>[help]</a></form>\n<hr><i>%s</i>",
                   thread, thread, row.param_name, row.param_name, options, httpd_option_help_url,
                   row.param_name, help.c_str());
    } else {
        res_printf(res,
                   "<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                   "%hu</b>\n<form action=set?>\n<b>%s</b>&nbsp;<input type=text name='%s' "
                   "value='%s' size=50>\n<input type='submit' value='set'>\n&nbsp;&nbsp;&nbsp;"
                   "&nbsp;<a href='%s#%s' target=_blank>[help]</a></form>\n<hr><i>%s</i>",
                   thread, thread, row.param_name, row.param_name, value.c_str(),
                   httpd_option_help_url, row.param_name, help.c_str());
    }
    send_page(fd, cnt, res);
}

// set?NAME=VALUE, or set?NAME for the form. p points after "set?".
void config_set(int fd, std::string &res, unsigned short thread, context **cnt, char *p) {
    // The name runs over at most 255 name characters. The character after it decides the request:
    // '=' sets a value, end of string asks for the form.
    size_t n = span_of(p, kNameChars, 255);
    std::string name = word(p, n);
    char next = p[n];
    int i = visible_option(name, thread);

    if (next != '=') {
        // The form is served only in HTML mode, for a bare visible name; set?NAME in text mode, or
        // a name followed by another character, is an invalid command.
        if (html_mode(cnt) && next == '\0' && i >= 0)
            config_set_form(fd, res, thread, cnt, i);
        else
            not_valid_command(fd, cnt);
        return;
    }
    // Checked after the '=' test, so an unknown name with a value is refused before anything is
    // parsed.
    if (i < 0) {
        not_valid_command(fd, cnt);
        return;
    }
    const config_param &row = config_params[i];
    const char *type = config_type(&row);
    // value points just past '=' and is decoded in place below, which changes the request buffer.
    char *value = p + n + 1;
    // Names where the change came from; for thread 2 it reads "control request
    // /2/config/set?NAME".
    std::string origin =
        "control request /" + std::to_string(thread) + "/config/set?" + row.param_name;

    // An empty value resets the option by type: string to null, int and short to "0", bool to
    // "off".
    if (*value == '\0') {
        const char *shown = "unknown";
        int rc = 0;
        if (!strcmp(type, "string")) {
            rc = set_option(cnt, thread, row.param_name, nullptr, origin);
            shown = "(null)";
        } else if (!strcmp(type, "int") || !strcmp(type, "short")) {
            rc = set_option(cnt, thread, row.param_name, "0", origin);
            shown = "0";
        } else if (!strcmp(type, "bool")) {
            rc = set_option(cnt, thread, row.param_name, "off", origin);
            shown = "off";
        }
        if (rc < 0) {
            value_refused(fd, res, thread, cnt);
            return;
        }
        if (html_mode(cnt))
            res_printf(res,
                       "<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                       "%hu</b>\n<ul><li><a href=/%hu/config/set?%s>%s</a>= %s</li></ul><br><b>"
                       "Done</b>",
                       thread, thread, thread, row.param_name, row.param_name, shown);
        else
            res_printf(res, "%s = %s\nDone\n", row.param_name, shown);
        send_page(fd, cnt, res);
        return;
    }

    // The value must be 1 to 1023 characters that span_word accepts, ending the string. A value
    // stopped early, by length or by a character span_word does not accept, is a syntax error.
    size_t vlen = span_word(value, 1023);
    if (vlen == 0 || value[vlen] != '\0') {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    // Options of type "unknown" cannot be set by value, only after the syntax check has passed.
    if (!strcmp(type, "unknown")) {
        not_valid_command(fd, cnt);
        return;
    }
    // Decoding comes before the line-break check, so an encoded break such as %0A is caught too.
    url_decode(value, vlen);
    // A line break would split the option into two lines of the written
    // configuration file, the second one read back as another option.
    if (strpbrk(value, "\r\n")) {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    if (set_option(cnt, thread, row.param_name, value, origin) < 0) {
        value_refused(fd, res, thread, cnt);
        return;
    }

    // The reply echoes the decoded value, except for password options, which echo the placeholder.
    std::string shown = is_password_option(i) ? httpd_password_placeholder : value;
    if (html_mode(cnt))
        res_printf(res,
                   "<a href=/%hu/config/list>&lt;&ndash; back</a><br><br>\n<b>Thread "
                   "%hu</b>\n<ul><li><a href=/%hu/config/set?%s>%s</a> = %s</li></ul><b>Done</b>",
                   thread, thread, thread, row.param_name, row.param_name, esc(shown).c_str());
    else
        res_printf(res, "%s = %s\nDone\n", row.param_name, shown.c_str());
    send_page(fd, cnt, res);
}

// get?query=NAME. p points after "get?".
void config_get(int fd, std::string &res, unsigned short thread, context **cnt, char *p) {
    // Only the key "query" directly followed by '=' is accepted; any other key or form is a syntax
    // error.
    size_t k = span_of(p, kKeyChars, 255);
    if (p[k] != '=' || word(p, k) != "query") {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    char *q = p + k + 1;
    size_t n = span_of(q, kNameChars, 255);
    // The name must end the string; trailing characters make it unknown, like a hidden or missing
    // option.
    int i = q[n] == '\0' ? visible_option(word(q, n), thread) : -1;
    if (i < 0 || !strcmp(config_type(&config_params[i]), "unknown")) {
        not_valid_command(fd, cnt);
        return;
    }
    const config_param &row = config_params[i];
    // "(null)" stands for an option with no value for the thread or the main context.
    std::string value = option_text(context_list_options(cnt), i, thread, "(null)");
    if (html_mode(cnt)) {
        std::string help = httpd_help_text(row.param_help);
        res_printf(res,
                   "<a href=/%hu/config/get>&lt;&ndash; back</a><br><br>\n<b>Thread "
                   "%hu</b><br>\n<ul><li>%s = %s &nbsp;&nbsp;&nbsp;&nbsp;<a href='%s#%s' "
                   "target=_blank>[help]</a></li></ul><hr><i>%s</i>",
                   thread, thread, row.param_name, esc(value).c_str(), httpd_option_help_url,
                   row.param_name, help.c_str());
    } else {
        res_printf(res, "%s = %s\nDone\n", row.param_name, value.c_str());
    }
    send_page(fd, cnt, res);
}

} // namespace

namespace httpd_section {

// Dispatches one config command: list, write, writeyes, set and get. It always returns 1 and sends
// its own reply, error or page, on every path.
unsigned short config(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **cnt) {
    // command is the leading run of lowercase letters; question is the character right after it.
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    char question = pointer[n];
    bool html = html_mode(cnt);
    int fd = client_socket;

    // length_uri must equal the command's length, so only the bare command matches. "list" needs
    // 4, so "list/" or "listx" falls to the invalid-command branch.
    if (command == "list" && length_uri == 4) {
        config_list(fd, res, thread, cnt);
    } else if (command == "write" && length_uri == 5) {
        // In HTML mode write only asks for confirmation and links to writeyes. Text mode writes at
        // once.
        if (html) {
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
                       "href=/%hu/config/writeyes>Yes</a>\n",
                       thread, thread);
            send_page(fd, cnt, res);
        } else {
            write_reply(fd, res, thread, cnt, false);
        }
    } else if (command == "writeyes" && length_uri == 8) {
        // writeyes writes without asking, in either mode.
        write_reply(fd, res, thread, cnt, html);
    } else if (command == "set" && length_uri == 3) {
        if (html) {
            std::string page;
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<form "
                       "name='n'>\n<select name='onames'>\n",
                       thread, thread);
            // Copied before option_lines, which reuses res as scratch.
            page = res;
            page += option_lines(res, thread);
            page += "</select>\n</form>\n<form action=set name='s'ONSUBMIT='if "
                    "(!this.submitted) return false; else return true;'>\n<input type=text "
                    "name='valor' value=''>\n<input type='button' value='set' "
                    "onclick='javascript:show()'>\n</form>\n";
            // The page is sent with set_template; its form calls show() on click.
            send_page(fd, cnt, page, set_template);
        } else {
            send_page(fd, cnt, "set needs param_name=value\n");
        }
    } else if (command == "set" && question == '?') {
        // Any length is allowed once '?' follows "set"; pointer + 4 skips "set?".
        config_set(fd, res, thread, cnt, pointer + 4);
    } else if (command == "get" && length_uri == 3) {
        if (html) {
            std::string page;
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread "
                       "%hu</b><br>\n<form action=get>\n<select name='query'>\n",
                       thread, thread);
            page = res;
            page += option_lines(res, thread);
            page += "</select>\n<input type='submit' value='get'>\n</form>\n";
            send_page(fd, cnt, page);
        } else {
            send_page(fd, cnt, "get needs param_name\n");
        }
    } else if (command == "get") {
        // "get?query=" is 10 characters, so a length of 10 or less leaves no option name to look
        // up.
        if (length_uri <= 10 || question != '?')
            not_valid_syntax_reply(fd, cnt);
        else
            config_get(fd, res, thread, cnt, pointer + 4);
    } else {
        not_valid_command(fd, cnt);
    }
    return 1;
}

} // namespace httpd_section
