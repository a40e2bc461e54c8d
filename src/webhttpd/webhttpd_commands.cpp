// The command tree of the control server: thread number, section (config,
// action, detection, track) and command, answered in HTML or plain text.
#include "webhttpd/webhttpd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "conf/conf.hpp"
#include "conf/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "track/track.hpp"

// Base of the [help] links on the option pages; each link appends '#' and the option name.
const char httpd_option_help_url[] = "file:///usr/local/share/doc/tavrik/tavrik_options.html";
// Shown instead of a password option's value in every listing and reply.
const char httpd_password_placeholder[] = "(hidden)";

namespace {

// Character sets for span_of: lowercase words for sections, commands, track names and query keys.
const char kLower[] = "abcdefghijklmnopqrstuvwxyz";
// Key characters: lowercase, digits and '-'; also used for the track auto value.
const char kKeyChars[] = "-0123456789abcdefghijklmnopqrstuvwxyz";
// Option names: key characters plus '_'.
const char kNameChars[] = "-0123456789abcdefghijklmnopqrstuvwxyz_";
// Signed decimal numbers for track parameters; a '-' anywhere in the run is accepted here.
const char kNumberChars[] = "-0123456789";

// Length of the run of characters of set at p, at most max (a scanf
// "%max[set]" conversion without its need for one match).
size_t span_of(const char *p, const char *set, size_t max) {
    // For example, span_of("list?x", kLower, 255) returns 4 and stops at '?'. A NUL also stops the
    // scan, so p is never read past its end.
    size_t n = 0;
    while (n < max && p[n] && strchr(set, p[n]))
        n++;
    return n;
}

// Length of the run of non-blank characters at p, at most max ("%maxs").
size_t span_word(const char *p, size_t max) {
    size_t n = 0;
    // Stops at the same six whitespace characters as isspace in the C locale, or at NUL.
    while (n < max && p[n] && !strchr(" \t\n\v\f\r", p[n]))
        n++;
    return n;
}

std::string word(const char *p, size_t n) {
    return std::string(p, n);
}

// printf into the request's work buffer; it grows to fit, so a long value or
// help text is never cut and never overruns.
__attribute__((format(printf, 2, 3))) void res_printf(std::string &res, const char *fmt, ...) {
    // The first vsnprintf consumes ap, so a copy is kept for the real formatting pass.
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // With a null buffer, vsnprintf only returns the length needed, without the NUL.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // A formatting error leaves res empty rather than holding the previous text.
        res.clear();
    } else {
        // res_printf always replaces the whole of res. Callers that build a page in a loop
        // therefore copy res out after each call.
        res.resize(static_cast<size_t>(n));
        // The string holds exactly n characters, and writing n + 1 bytes lets vsnprintf put its
        // NUL on the string's own terminator slot.
        vsnprintf(res.data(), static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
}

bool html_mode(context **cnt) {
    // The output mode is always read from the first context, whatever thread the request names.
    return cnt[0]->conf.control_html_output != 0;
}

// A complete success page: HTML header, template, text, end; or the plain
// header and the text.
void send_page(int fd, context **cnt, const std::string &text,
               const char *template_text = ini_template) {
    if (html_mode(cnt)) {
        send_template_ini_client(fd, template_text);
        send_template(fd, text.c_str());
        send_template_end_client(fd);
    } else {
        send_template_ini_client_raw(fd);
        send_template_raw(fd, text.c_str());
    }
}

// An error reply; back (HTML only) is the link line that follows it.
void send_error(int fd, context **cnt, const char *html_text, const char *raw_text,
                const char *back = nullptr) {
    if (html_mode(cnt))
        response_client(fd, html_text, back);
    else
        response_client(fd, raw_text, nullptr);
}

void not_valid_command(int fd, context **cnt, const char *back = nullptr) {
    send_error(fd, cnt, not_found_response_valid_command, not_found_response_valid_command_raw,
               back);
}

void not_valid_syntax_reply(int fd, context **cnt) {
    send_error(fd, cnt, not_valid_syntax, not_valid_syntax_raw);
}

bool is_password_option(int i) {
    // Password options are recognised by name only; their values are hidden in every listing and
    // reply.
    const char *name = config_params[i].param_name;
    return !strcmp(name, "netcam_userpass") || !strcmp(name, "control_authentication") ||
           !strcmp(name, "mysql_password");
}

// Row index of an option the thread may see (options of the whole process
// only through thread 0), or -1.
int visible_option(const std::string &name, unsigned short thread) {
    if (name.empty()) return -1;
    int i = config_param_index(name.c_str());
    // The row found by config_param_index is kept only when its name equals the request, ignoring
    // case.
    if (i < 0 || strcasecmp(config_params[i].param_name, name.c_str()) != 0) return -1;
    // Rows marked main_thread belong to the whole process and are hidden from thread numbers above
    // 0.
    if (thread != 0 && config_params[i].main_thread) return -1;
    return i;
}

// The option's text for the thread, else the main context's; NULL when
// neither has one. Password options give the placeholder instead.
std::string option_text(context **cnt, int i, unsigned short thread, const char *none) {
    const config_param &row = config_params[i];
    // print with a null second argument returns the value text, or null when there is none.
    const char *v = row.print(cnt, nullptr, i, thread);
    // A thread without its own value shows the main context's value.
    if (!v && thread) v = row.print(cnt, nullptr, i, 0);
    if (!v) return none;
    // Checked after the null test, so an unset password still shows none rather than the
    // placeholder.
    if (is_password_option(i)) return httpd_password_placeholder;
    return v;
}

std::string esc(const std::string &text) {
    return httpd_html_escape(text.c_str());
}

void pause_one_second() {
    // nanosleep writes the time left into ts when a signal interrupts it, so the loop sleeps only
    // the remainder until a full second has passed.
    struct timespec ts = {1, 0};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// ---- config ----

void config_list(int fd, std::string &res, unsigned short thread, context **cnt) {
    // Each res_printf overwrites res, so the page is gathered in body.
    std::string body;
    if (html_mode(cnt)) {
        res_printf(res, "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<ul>",
                   thread, thread);
        body += res;
        for (int i = 0; config_params[i].param_name; i++) {
            const config_param &row = config_params[i];
            // HTML hides main_thread rows from threads other than 0. The plain branch below lists
            // every row.
            if (thread != 0 && row.main_thread) continue;
            std::string value;
            const char *v = row.print(cnt, nullptr, i, thread);
            if (v) {
                value = is_password_option(i) ? httpd_password_placeholder : esc(v);
            } else if (thread != 0) {
                v = row.print(cnt, nullptr, i, 0);
                value = !v                      ? "(not defined)"
                        : is_password_option(i) ? httpd_password_placeholder
                                                : esc(v);
            } else {
                // Thread 0 without a plain value: print is asked to allocate a multi-line text,
                // which is freed below.
                char *text = nullptr;
                row.print(cnt, &text, i, 0);
                if (text) {
                    // One line per camera file, cut at 1024 characters.
                    for (char *line = text; *line;) {
                        char *end = strchr(line, '\n');
                        size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
                        std::string piece = esc(word(line, n)) + (end ? "<br>" : "");
                        // The line that would push the value over 1024 characters is dropped,
                        // together with every line after it.
                        if (value.size() + piece.size() > 1024) break;
                        value += piece;
                        // Advances past the line and its newline; a last line without a newline
                        // ends the loop at its NUL.
                        line += n + (end ? 1 : 0);
                    }
                    // An allocated but empty text means there were no lines to show.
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
        for (int i = 0; config_params[i].param_name; i++) {
            // The plain listing writes "(null)" for an option that neither the thread nor the main
            // context has set.
            std::string value = option_text(cnt, i, thread, "(null)");
            res_printf(res, "%s = %s\n", config_params[i].param_name, value.c_str());
            body += res;
        }
    }
    send_page(fd, cnt, body);
}

// The <option> lines of the option pickers.
std::string option_lines(std::string &res, unsigned short thread) {
    // res is used as scratch for each line, and the joined lines are returned.
    std::string lines;
    for (int i = 0; config_params[i].param_name; i++) {
        if (thread != 0 && config_params[i].main_thread) continue;
        res_printf(res, "<option value='%s'>%s</option>\n", config_params[i].param_name,
                   config_params[i].param_name);
        lines += res;
    }
    return lines;
}

// set?NAME (HTML only): the form for one option.
void config_set_form(int fd, std::string &res, unsigned short thread, context **cnt, int i) {
    const config_param &row = config_params[i];
    std::string value;
    // A password's value is never put into the form, so its field starts empty.
    if (!is_password_option(i)) value = esc(option_text(cnt, i, thread, ""));
    std::string help = httpd_help_text(row.param_help);
    // Bool options get an on/off picker with the current value preselected; any value other than
    // "on" preselects off.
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
    // Reads a name of up to 255 characters. The character after it decides between the form, an
    // assignment and an error.
    size_t n = span_of(p, kNameChars, 255);
    std::string name = word(p, n);
    char next = p[n];
    int i = visible_option(name, thread);

    // Without '=', only a bare known name in HTML mode gets the form. Anything else, including any
    // plain-mode request, is an unknown command.
    if (next != '=') {
        if (html_mode(cnt) && next == '\0' && i >= 0)
            config_set_form(fd, res, thread, cnt, i);
        else
            not_valid_command(fd, cnt);
        return;
    }
    if (i < 0) {
        not_valid_command(fd, cnt);
        return;
    }
    const config_param &row = config_params[i];
    const char *type = config_type(&row);
    // Changes go to the named thread's context; handle_get has already checked that cnt[thread]
    // exists.
    context **at = &cnt[thread];
    char *value = p + n + 1;

    // An empty value resets the option by type: strings to null, int and short to 0, bools to off.
    // Other types are left as they are, and the reply shows "unknown".
    if (*value == '\0') {
        const char *shown = "unknown";
        if (!strcmp(type, "string")) {
            conf_cmdparse(at, row.param_name, nullptr);
            shown = "(null)";
        } else if (!strcmp(type, "int") || !strcmp(type, "short")) {
            conf_cmdparse(at, row.param_name, "0");
            shown = "0";
        } else if (!strcmp(type, "bool")) {
            conf_cmdparse(at, row.param_name, "off");
            shown = "off";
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

    // The value must be one word of 1 to 1023 characters ending the query. A blank, or a value
    // longer than 1023 characters, gives Not Valid Syntax.
    size_t vlen = span_word(value, 1023);
    if (vlen == 0 || value[vlen] != '\0') {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    // Only reached for non-empty values; options of type unknown cannot be given a value this way.
    if (!strcmp(type, "unknown")) {
        not_valid_command(fd, cnt);
        return;
    }
    // Decoding works in place after the length check. Decoded text is never longer than the raw
    // text.
    url_decode(value, vlen);
    // A line break would split the option into two lines of the written
    // configuration file, the second one read back as another option.
    if (strpbrk(value, "\r\n")) {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    conf_cmdparse(at, row.param_name, value);

    // The reply shows the placeholder for passwords, and HTML output escapes the value.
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
    // For example, "query=width" has key query and name width. Any text after the name, such as
    // "&x", makes the request an unknown command.
    size_t k = span_of(p, kKeyChars, 255);
    if (p[k] != '=' || word(p, k) != "query") {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    char *q = p + k + 1;
    size_t n = span_of(q, kNameChars, 255);
    int i = q[n] == '\0' ? visible_option(word(q, n), thread) : -1;
    if (i < 0 || !strcmp(config_type(&config_params[i]), "unknown")) {
        not_valid_command(fd, cnt);
        return;
    }
    const config_param &row = config_params[i];
    std::string value = option_text(cnt, i, thread, "(null)");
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

// ---- track ----

struct track_param {
    // name is pan, tilt, x or y. value is the raw number text, which track_set converts with atoi.
    std::string name;
    std::string value;
};

bool is_axis(const std::string &p) {
    return p == "pan" || p == "tilt" || p == "x" || p == "y";
}

// Reads "P1=V1[&P2=V2]" at p. Returns 0 and fills the parameters, or the
// reply to give: 1 Not Valid Syntax, 2 Value Error.
int parse_movement(const char *p, track_param *first, track_param *second, bool *has_second) {
    *has_second = false;
    // For example, "pan=10&tilt=-5" fills pan with 10 and tilt with -5 and sets has_second. A
    // first name that is not an axis is a syntax error.
    size_t n = span_of(p, kLower, 255);
    if (n == 0 || p[n] != '=') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 1");
        return 1;
    }
    first->name = word(p, n);
    if (!is_axis(first->name)) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 2");
        return 1;
    }
    p += n + 1;
    // Numbers are up to 10 characters of digits and '-'. A missing number is a Value Error, while
    // a bad name or separator is a syntax error.
    n = span_of(p, kNumberChars, 10);
    if (n == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 3");
        return 2;
    }
    first->value = word(p, n);
    p += n;
    // A single parameter ends right after its number.
    if (*p == '\0') return 0;

    size_t m = p[1] ? span_of(p + 1, kLower, 255) : 0;
    if (p[0] != '&' || m == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 4");
        // After the first number, anything other than "&name" is an error. It is a Value Error
        // when an '&' follows somewhere, as in "pan=10x&tilt=1", and a syntax error otherwise, as
        // in "pan=10x".
        return strchr(p, '&') ? 2 : 1;
    }
    second->name = word(p + 1, m);
    const std::string &a = first->name, &b = second->name;
    // The second name must be the partner axis of the first, pan with tilt or x with y, in either
    // order. "pan=1&x=2" and "pan=1&pan=2" are syntax errors.
    if (b == "pan") {
        if (a != "tilt") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 5");
            return 1;
        }
    } else if (b == "tilt") {
        if (a != "pan") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 6");
            return 1;
        }
    } else if (b == "x") {
        if (a != "y") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 7");
            return 1;
        }
    } else if (b == "y") {
        if (a != "x") {
            tavrik_log(LOG_WARNING, 0, "httpd debug race 8");
            return 1;
        }
    } else {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 9");
        return 1;
    }
    p += 1 + m;
    if (*p != '=') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 10");
        return 1;
    }
    p++;
    n = span_of(p, kNumberChars, 10);
    if (n == 0) {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 11");
        return 2;
    }
    second->value = word(p, n);
    // Any text after the second number gives a Value Error, even though both parameters were read.
    if (p[n] != '\0') {
        tavrik_log(LOG_WARNING, 0, "httpd debug race 12");
        return 2;
    }
    *has_second = true;
    return 0;
}

// track/set?...: p points after "set?".
void track_set(int fd, std::string &res, unsigned short thread, context **cnt, const char *p) {
    track_param first, second;
    bool has_second;
    int bad = parse_movement(p, &first, &second, &has_second);
    if (bad == 1) {
        not_valid_syntax_reply(fd, cnt);
        return;
    }
    if (bad == 2) {
        send_error(fd, cnt, error_value, error_value_raw);
        return;
    }

    context *c = cnt[thread];
    std::string pan, tilt, x, y;
    // Each parameter given lands in its own axis string; an empty string means that axis was not
    // given.
    for (const track_param *t : {&first, has_second ? &second : nullptr}) {
        if (!t) continue;
        if (t->name == "pan") pan = t->value;
        if (t->name == "tilt") tilt = t->value;
        if (t->name == "x") x = t->value;
        if (t->name == "y") y = t->value;
    }

    // Relative move: pan and tilt go in as the target's x and y, together with the image size. The
    // result is stored in c->moved and returned, with 0 treated as failure.
    auto relative = [c](int pan_deg, int tilt_deg) {
        coord cent = {};
        cent.x = pan_deg;
        cent.y = tilt_deg;
        cent.width = c->imgs.width;
        cent.height = c->imgs.height;
        c->moved = track_move(c, c->video_dev, &cent, &c->imgs, 1);
        return c->moved;
    };

    bool ok;
    // With both pan and tilt, pan moves first, then tilt after a one-second pause. Tilt is not
    // tried when pan fails.
    if (!pan.empty() && !tilt.empty()) {
        ok = relative(atoi(pan.c_str()), 0) != 0;
        if (ok) {
            pause_one_second();
            ok = relative(0, atoi(tilt.c_str())) != 0;
        }
    } else if (!pan.empty()) {
        ok = relative(atoi(pan.c_str()), 0) != 0;
    } else if (!tilt.empty()) {
        ok = relative(0, atoi(tilt.c_str())) != 0;
    } else {
        // Absolute move: an axis that was not given is passed as 1000.
        int ax = x.empty() ? 1000 : atoi(x.c_str());
        int ay = y.empty() ? 1000 : atoi(y.c_str());
        c->moved = track_center(c, c->video_dev, 1, ax, ay);
        ok = c->moved != 0;
    }

    if (!ok) {
        res_printf(res, "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b>\n",
                   thread, thread);
        // The thread header is passed as the back line under the track error.
        send_error(fd, cnt, track_error, track_error_raw, res.c_str());
        return;
    }

    bool html = html_mode(cnt);
    std::string head;
    res_printf(res, "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>\n",
               thread, thread);
    // head is a copy because the next res_printf rewrites res. Passing res's own text as an
    // argument while res is resized could read memory that has been released.
    head = res;
    // The reply repeats the branch taken above. Plain replies end with Done, HTML ones do not.
    if (!pan.empty() && !tilt.empty()) {
        if (html)
            res_printf(res, "%strack relative pan=%s tilt=%s\n", head.c_str(), pan.c_str(),
                       tilt.c_str());
        else
            res_printf(res, "track relative pan=%s tilt=%s\nDone\n", pan.c_str(), tilt.c_str());
    } else if (!pan.empty()) {
        if (html)
            res_printf(res, "%strack set relative pan=%s<br>\n", head.c_str(), pan.c_str());
        else
            res_printf(res, "track set relative pan=%s\nDone\n", pan.c_str());
    } else if (!tilt.empty()) {
        if (html)
            res_printf(res, "%strack set relative tilt=%s\n", head.c_str(), tilt.c_str());
        else
            res_printf(res, "track set relative tilt=%s\nDone\n", tilt.c_str());
    } else if (!x.empty() && !y.empty()) {
        if (html)
            res_printf(res, "%strack absolute set x=%s y=%s<br>\n", head.c_str(), x.c_str(),
                       y.c_str());
        else
            res_printf(res, "track absolute set x=%s y=%s\nDone\n", x.c_str(), y.c_str());
    } else if (!x.empty()) {
        if (html)
            res_printf(res, "%strack set absolute x=%s\n", head.c_str(), x.c_str());
        else
            res_printf(res, "track set absolute x=%s\nDone\n", x.c_str());
    } else {
        if (html)
            res_printf(res, "%strack set absolute y=%s<br>\n", head.c_str(), y.c_str());
        else
            res_printf(res, "track set absolute y=%s\nDone\n", y.c_str());
    }
    send_page(fd, cnt, res);
}

// track/auto?value=V: p points after "auto?".
void track_auto(int fd, std::string &res, unsigned short thread, context **cnt, const char *p) {
    // For example, "value=1" gives key value and the word 1. A different key, a missing '=' or an
    // empty word is an unknown command.
    size_t k = span_of(p, kLower, 255);
    size_t n = p[k] == '=' ? span_of(p + k + 1, kKeyChars, 255) : 0;
    if (p[k] != '=' || word(p, k) != "value" || n == 0) {
        not_valid_command(fd, cnt);
        return;
    }
    std::string value = word(p + k + 1, n);
    context *c = cnt[thread];
    bool html = html_mode(cnt);
    // status only reports the current state and changes nothing.
    if (value == "status") {
        const char *state = c->track.active ? "enabled" : "disabled";
        if (html)
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>track "
                       "auto %s",
                       thread, thread, state);
        else
            res_printf(res, "Thread %hu\n track auto %s\nDone\n", thread, state);
        send_page(fd, cnt, res);
        return;
    }
    // After strtol, only 0 and 1 are accepted; "2" or "-1" is an unknown command.
    long active = strtol(value.c_str(), nullptr, 10);
    if (active != 0 && active != 1) {
        not_valid_command(fd, cnt);
        return;
    }
    c->track.active = static_cast<unsigned short>(active);
    const char *state = active ? "enabled" : "disabled";
    if (html)
        res_printf(res,
                   "<a href=/%hu/track>&lt;&ndash; back</a><br><br><b>Thread %hu</b><br>track auto "
                   "%s<br>",
                   thread, thread, state);
    else
        res_printf(res, "track auto %s\nDone\n", state);
    send_page(fd, cnt, res);
}

const char *detection_state(const context *c) {
    // A thread that is not running reports NOT RUNNING whatever its pause or connection flag says.
    if (!c->running) return "NOT RUNNING";
    return c->pause ? "PAUSE" : "ACTIVE";
}

const char *connection_state(const context *c) {
    if (!c->running) return "NOT RUNNING";
    return c->lost_connection ? "Lost connection" : "Connection OK";
}

} // namespace

// ---- Helpers shared with the tests ----

void url_decode(char *urlencoded, size_t length) {
    // Decodes in place. out never moves ahead of i, because each step writes no more bytes than it
    // reads.
    char *out = urlencoded;
    size_t i = 0;
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    // Stops at length or at the first NUL, whichever comes first, and terminates the text where
    // decoding ended.
    while (i < length && urlencoded[i]) {
        char ch = urlencoded[i];
        if (ch == '+') {
            *out++ = ' ';
            i++;
        } else if (ch == '%' && i + 2 < length && urlencoded[i + 1] && urlencoded[i + 2]) {
            int hi = hex(urlencoded[i + 1]);
            int lo = hex(urlencoded[i + 2]);
            // For example, "%41" becomes 'A', while "%e9" (233) and "%zz" are copied unchanged as
            // three characters.
            if (hi >= 0 && lo >= 0 && hi * 16 + lo < 128) {
                *out++ = static_cast<char>(hi * 16 + lo);
            } else {
                // Escapes of bytes from 128 up, and broken ones, stay as written.
                *out++ = '%';
                *out++ = urlencoded[i + 1];
                *out++ = urlencoded[i + 2];
            }
            i += 3;
        } else {
            *out++ = ch;
            i++;
        }
    }
    *out = '\0';
}

std::string httpd_html_escape(const char *text) {
    std::string out;
    if (!text) return out;
    // Replaces & < > " and ', so the text can sit in element content or in single- or
    // double-quoted attribute values without ending them.
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

std::string httpd_help_text(const char *param_help) {
    if (!param_help) return "";
    // Skip a section banner when there is one.
    const char *start = strstr(param_help, "#\n\n#");
    // A banner is taken to end at "#\n\n#". Without one, text starts after the first '#', and with
    // no '#' at all the whole help is used.
    if (start)
        start += 4;
    else if ((start = strchr(param_help, '#')))
        start += 1;
    else
        start = param_help;
    // Escaping comes before the line joining, so the inserted <br> tags are not escaped.
    std::string text = httpd_html_escape(start);
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // For example, help "# a\n# b" starts after the first '#' and becomes " a<br> b". Each
        // newline followed by '#' turns into <br>, and that '#' is dropped.
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '#') {
            out += "<br>";
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- Section handlers ----

namespace httpd_section {

unsigned short config(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **cnt) {
    // pointer is the text after "config/" and length_uri is its length. The exact length checks
    // make "list" match but not "listx" or "list?".
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    char question = pointer[n];
    bool html = html_mode(cnt);
    int fd = client_socket;

    if (command == "list" && length_uri == 4) {
        config_list(fd, res, thread, cnt);
    } else if (command == "write" && length_uri == 5) {
        // In HTML, write only asks for confirmation with a link to writeyes. Plain mode writes at
        // once through conf_print.
        if (html) {
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>Are you sure? <a "
                       "href=/%hu/config/writeyes>Yes</a>\n",
                       thread, thread);
        } else {
            conf_print(cnt);
            res_printf(res, "Thread %hu write\nDone\n", thread);
        }
        send_page(fd, cnt, res);
    } else if (command == "writeyes" && length_uri == 8) {
        conf_print(cnt);
        if (html)
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>  write "
                       "done !\n",
                       thread, thread);
        else
            res_printf(res, "Thread %hu write\nDone\n", thread);
        send_page(fd, cnt, res);
    } else if (command == "set" && length_uri == 3) {
        if (html) {
            std::string page;
            res_printf(res,
                       "<a href=/%hu/config>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<form "
                       "name='n'>\n<select name='onames'>\n",
                       thread, thread);
            page = res;
            page += option_lines(res, thread);
            page += "</select>\n</form>\n<form action=set name='s'ONSUBMIT='if "
                    "(!this.submitted) return false; else return true;'>\n<input type=text "
                    "name='valor' value=''>\n<input type='button' value='set' "
                    "onclick='javascript:show()'>\n</form>\n";
            send_page(fd, cnt, page, set_template);
        } else {
            send_page(fd, cnt, "set needs param_name=value\n");
        }
    } else if (command == "set" && question == '?') {
        // pointer + 4 skips "set?"; config_set parses the name and value.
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
        // "get?query=" is 10 characters, so at least one name character must follow it.
        if (length_uri <= 10 || question != '?')
            not_valid_syntax_reply(fd, cnt);
        else
            config_get(fd, res, thread, cnt, pointer + 4);
    } else {
        not_valid_command(fd, cnt);
    }
    // The config section always returns 1, whatever reply it sent.
    return 1;
}

unsigned short action(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                      int client_socket, context **cnt) {
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    int fd = client_socket;
    bool html = html_mode(cnt);
    // The whole rest must be one lowercase command, so "snapshot?x" or "snapshot/" is an unknown
    // command.
    if (n != length_uri) {
        not_valid_command(fd, cnt);
        return 1;
    }

    if (command == "makemovie") {
        if (thread == 0) {
            // For thread 0, makemovie goes to contexts from 1 up, while snapshot below also sets
            // it on context 0.
            for (int i = 1; cnt[i]; i++)
                cnt[i]->makemovie = 1;
        } else {
            cnt[thread]->makemovie = 1;
        }
        if (html)
            res_printf(res,
                       "<a href=/%hu/action>&lt;&ndash; back</a><br><br>\nmakemovie for thread %hu "
                       "done<br>\n",
                       thread, thread);
        else
            res_printf(res, "makemovie for thread %hu\nDone\n", thread);
    } else if (command == "snapshot") {
        if (thread == 0) {
            for (int i = 0; cnt[i]; i++)
                cnt[i]->snapshot = 1;
        } else {
            cnt[thread]->snapshot = 1;
        }
        if (html)
            res_printf(res,
                       "<a href=/%hu/action>&lt;&ndash; back</a><br><br>\nsnapshot for thread %hu "
                       "done<br>\n",
                       thread, thread);
        else
            res_printf(res, "snapshot for thread %hu\nDone\n", thread);
    } else if (command == "restart") {
        if (thread == 0) {
            tavrik_log(LOG_DEBUG, 0, "httpd restart");
            // Restart of thread 0 signals the whole process with SIGHUP. The reply is sent
            // afterwards, and the handler returns 0 rather than 1.
            kill(getpid(), SIGHUP);
            if (html)
                res = "restart in progress ... bye<br>\n<a href='/'>Home</a>";
            else
                res = "restart in progress ...\nDone\n";
            send_page(fd, cnt, res);
            return 0;
        }
        tavrik_log(LOG_DEBUG, 0, "httpd restart thread %d", thread);
        context *c = cnt[thread];
        // A running thread also gets makemovie and finish set; restart is set either way.
        if (c->running) {
            c->makemovie = 1;
            c->finish = 1;
        }
        c->restart = 1;
        if (html)
            res_printf(res,
                       "<a href=/%hu/action>&lt;&ndash; back</a><br><br>\nrestart for thread %hu "
                       "done<br>\n",
                       thread, thread);
        else
            res_printf(res, "restart for thread %hu\nDone\n", thread);
    } else if (command == "quit") {
        if (thread == 0) {
            tavrik_log(LOG_DEBUG, 0, "httpd quit");
            // Quit of thread 0 signals the process with SIGQUIT, replies, and returns 0 like the
            // restart above.
            kill(getpid(), SIGQUIT);
            send_page(fd, cnt,
                      html ? "quit in progress ... bye" : "quit in progress ... bye\nDone\n");
            return 0;
        }
        tavrik_log(LOG_DEBUG, 0, "httpd quit thread %d", thread);
        context *c = cnt[thread];
        // Clears restart and sets makemovie and finish, so this thread is asked to finish without
        // the restart flag.
        c->restart = 0;
        c->makemovie = 1;
        c->finish = 1;
        // The supervisor stops counting the watchdog down at this value.
        c->watchdog = -127;
        if (html)
            res_printf(res,
                       "<a href=/%hu/action>&lt;&ndash; back</a><br><br>\nquit for thread %hu "
                       "done<br>\n",
                       thread, thread);
        else
            res_printf(res, "quit for thread %hu\nDone\n", thread);
    } else {
        not_valid_command(fd, cnt);
        return 1;
    }
    // One send serves every successful action command of a single thread or of all threads.
    send_page(fd, cnt, res);
    return 1;
}

unsigned short detection(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                         int client_socket, context **cnt) {
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    int fd = client_socket;
    bool html = html_mode(cnt);
    if (n != length_uri) {
        not_valid_command(fd, cnt);
        return 1;
    }

    if (command == "status") {
        const char *state = detection_state(cnt[thread]);
        if (html)
            res_printf(res,
                       "<a href=/%hu/detection>&lt;&ndash; back</a><br><br><b>Thread %hu</b> "
                       "Detection status %s\n",
                       thread, thread, state);
        else
            res_printf(res, "Thread %hu Detection status %s\n", thread, state);
    } else if (command == "start" || command == "pause") {
        // pause sets 1 and start sets 0. Thread 0 applies the value to every context, context 0
        // included.
        unsigned short value = command == "pause" ? 1 : 0;
        if (thread == 0) {
            for (int i = 0; cnt[i]; i++)
                cnt[i]->pause = value;
        } else {
            cnt[thread]->pause = value;
        }
        const char *what = value ? "paused" : "resumed";
        if (html)
            res_printf(res,
                       "<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b> "
                       "Detection %s\n",
                       thread, thread, what);
        else
            res_printf(res, "Thread %hu Detection %s\nDone\n", thread, what);
    } else if (command == "connection") {
        std::string page;
        if (html) {
            res_printf(res, "<a href=/%hu/detection>&lt;&ndash; back</a><br><br>\n", thread);
            page = res;
        }
        if (thread == 0) {
            // Thread 0 reports every context from 0 up, one line each.
            for (unsigned short i = 0; cnt[i]; i++) {
                if (html)
                    res_printf(res, "<b>Thread %hu</b> %s<br>\n", i, connection_state(cnt[i]));
                else
                    res_printf(res, "Thread %hu %s\n", i, connection_state(cnt[i]));
                page += res;
            }
        } else {
            if (html)
                res_printf(res, "<b>Thread %hu</b> %s\n", thread, connection_state(cnt[thread]));
            else
                res_printf(res, "Thread %hu %s\n", thread, connection_state(cnt[thread]));
            page += res;
        }
        // The gathered lines replace res so that the shared send below sends them.
        res = page;
    } else {
        not_valid_command(fd, cnt);
        return 1;
    }
    send_page(fd, cnt, res);
    return 1;
}

unsigned short track(char *pointer, std::string &res, size_t length_uri, unsigned short thread,
                     int client_socket, context **cnt) {
    int fd = client_socket;
    bool html = html_mode(cnt);
    // A thread whose track type is 0 gets the not-track error for every track command, with a back
    // link to the thread menu.
    if (cnt[thread]->track.type == 0) {
        res_printf(res, "<a href=/%hd/>&lt;&ndash; back</a>\n", thread);
        send_error(fd, cnt, not_track, not_track_raw, res.c_str());
        return 1;
    }
    size_t n = span_of(pointer, kLower, 255);
    std::string command = word(pointer, n);
    char question = pointer[n];

    // Exact lengths make bare "status", "auto" and "set" show their page, while "auto?" and "set?"
    // go to the handlers.
    if (command == "status" && length_uri == 6) {
        const char *state = cnt[thread]->track.active ? "enabled" : "disabled";
        if (html)
            res_printf(
                res,
                "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>track "
                "auto %s",
                thread, thread, state);
        else
            res_printf(res, "Thread %hu\n track auto %s\nDone\n", thread, state);
        send_page(fd, cnt, res);
    } else if (command == "auto" && length_uri == 4) {
        if (html) {
            const char *sel = cnt[thread]->track.active ? "selected" : "";
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b>\n<form "
                       "action='auto'><select name='value'>\n<option value='0' %s>Disable</"
                       "option><option value='1' %s>Enable</option>\n<option "
                       "value='status'>status</option>\n</select><input type=submit "
                       "value='set'>\n</form>\n",
                       thread, thread, sel, sel);
            send_page(fd, cnt, res);
        } else {
            send_page(fd, cnt, "auto accepts only  0,1 or status as valid value\n");
        }
    } else if (command == "auto" && question == '?') {
        // pointer + 5 skips "auto?".
        track_auto(fd, res, thread, cnt, pointer + 5);
    } else if (command == "set" && length_uri == 3) {
        if (html) {
            res_printf(res,
                       "<a href=/%hu/track>&lt;&ndash; back</a><br><br>\n<b>Thread %hu</b><br>\n"
                       "<form action='set'>\nPan<input type=text name='pan' value=''>\nTilt<input "
                       "type=text name='tilt' value=''>\n<input type=submit value='set "
                       "relative'>\n</form>\n<form action='set'>\nX<input type=text name='x' "
                       "value=''>\nY<input type=text name='y' value=''>\n<input type=submit "
                       "value='set absolute'>\n</form>\n",
                       thread, thread);
            send_page(fd, cnt, res);
        } else {
            send_page(fd, cnt, "set needs a pan/tilt or x/y values\n");
        }
    } else if (command == "set" && length_uri >= 6 && question == '?') {
        track_set(fd, res, thread, cnt, pointer + 4);
    } else {
        not_valid_command(fd, cnt);
    }
    return 1;
}

} // namespace httpd_section

// ---- Dispatch ----

unsigned short handle_get(int client_socket, char *url, void *userdata) {
    auto **cnt = static_cast<context **>(userdata);
    int fd = client_socket;
    std::string res;
    res.reserve(2048);

    unsigned short count = 0;
    // Contexts form a null-terminated array. count bounds the thread numbers and is capped at
    // 65535 so it fits an unsigned short.
    while (cnt[count] && count < 65535)
        count++;
    bool html = html_mode(cnt);

    // A request that does not start with '/' gets the template not-found reply.
    if (url[0] != '/') {
        send_error(fd, cnt, not_found_response_template, not_found_response_template_raw);
        return 1;
    }

    // The root page links All, which is thread 0, and threads 1 to count - 1.
    if (!strcmp(url, "/")) {
        std::string page;
        if (html) {
            res_printf(res,
                       "<b>Tavrik " TAVRIK_VERSION
                       " Running [%hu] Threads</b><br>\n<a href='/0/'>All</a><br>\n",
                       count);
            page = res;
            for (unsigned short j = 1; j < count; j++) {
                res_printf(res, "<a href='/%hu/'>Thread %hu</a><br>\n", j, j);
                page += res;
            }
        } else {
            res_printf(res, "Tavrik " TAVRIK_VERSION " Running [%hu] Threads\n0\n", count);
            page = res;
            for (unsigned short j = 1; j < count; j++) {
                res_printf(res, "%hu\n", j);
                page += res;
            }
        }
        send_page(fd, cnt, page);
        return 1;
    }

    // Thread numbers are plain decimal digits; a sign, a missing number or
    // one out of range is not valid.
    char *after = url + 1;
    long number = -1;
    // Only a leading digit goes to strtol, so "/-1", "/+1" and "/x" keep number at -1. An overflow
    // sets errno and is rejected the same way.
    if (*after >= '0' && *after <= '9') {
        errno = 0;
        number = strtol(url + 1, &after, 10);
        if (errno) number = -1;
    }
    // Valid thread numbers run from 0 to count - 1; anything else gets the not-valid reply with a
    // link to the root.
    if (number < 0 || number >= count) {
        send_error(fd, cnt, not_found_response_valid, not_found_response_valid_raw,
                   "<a href=/>&lt;&ndash; back</a>\n");
        return 1;
    }
    auto thread = static_cast<unsigned short>(number);
    // One slash after the number is skipped, so "/2" and "/2/" both leave an empty rest and show
    // the thread menu.
    if (*after == '/') after++;
    size_t length_uri = strlen(after);

    if (length_uri == 0) {
        if (html)
            res_printf(
                res,
                "<a href=/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                "href='/%hd/config'>config</a><br>\n<a href='/%hd/action'>action</a><br>\n<a "
                "href='/%hd/detection'>detection</a><br>\n<a "
                "href='/%hd/track'>track</a><br>\n",
                thread, thread, thread, thread, thread);
        else
            res_printf(res, "Thread %hd\nconfig\naction\ndetection\ntrack\n", thread);
        send_page(fd, cnt, res);
        return 1;
    }

    size_t n = span_of(after, kLower, 255);
    std::string section = word(after, n);
    char next = after[n];
    // Handlers get the text after "<section>/" when at least this much follows.
    auto handler_rest = [&](size_t minimum) -> char * {
        // For example, "/2/config/list" gives after "config/list", length_uri 11 and n 6. The rest
        // "list" is passed with length 11 - 6 - 1 = 4. minimum is the length of the section's
        // shortest command.
        if (next != '/' || length_uri < n + 1 + minimum) return nullptr;
        return after + n + 1;
    };

    if (section == "config") {
        if (length_uri == n) {
            if (html)
                res_printf(
                    res,
                    "<a href=/%hd/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                    "href=/%hd/config/list>list</a><br>\n<a "
                    "href=/%hd/config/write>write</a><br>\n<a "
                    "href=/%hd/config/set>set</a><br>\n<a href=/%hd/config/get>get</a><br>\n",
                    thread, thread, thread, thread, thread, thread);
            else
                res_printf(res, "Thread %hd\nlist\nwrite\nset\nget\n", thread);
            send_page(fd, cnt, res);
        } else if (char *rest = handler_rest(3)) {
            // The section handler's return value is passed on as the reply of handle_get.
            return httpd_section::config(rest, res, length_uri - n - 1, thread, fd, cnt);
        } else {
            not_valid_command(fd, cnt);
        }
        return 1;
    }
    if (section == "action") {
        if (length_uri == n) {
            if (html)
                res_printf(res,
                           "<a href=/%hd/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                           "href=/%hd/action/makemovie>makemovie</a><br>\n<a "
                           "href=/%hd/action/snapshot>snapshot</a><br>\n<a "
                           "href=/%hd/action/restart>restart</a><br>\n<a "
                           "href=/%hd/action/quit>quit</a><br>\n",
                           thread, thread, thread, thread, thread, thread);
            else
                res_printf(res, "Thread %hd\nmakemovie\nsnapshot\nrestart\nquit\n", thread);
            send_page(fd, cnt, res);
        } else if (char *rest = handler_rest(4)) {
            return httpd_section::action(rest, res, length_uri - n - 1, thread, fd, cnt);
        } else {
            not_valid_command(fd, cnt);
        }
        return 1;
    }
    if (section == "detection") {
        if (length_uri == n) {
            if (html)
                res_printf(res,
                           "<a href=/%hd/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                           "href=/%hd/detection/status>status</a><br>\n<a "
                           "href=/%hd/detection/start>start</a><br>\n<a "
                           "href=/%hd/detection/pause>pause</a><br>\n<a "
                           "href=/%hd/detection/connection>connection</a><br>\n",
                           thread, thread, thread, thread, thread, thread);
            else
                res_printf(res, "Thread %hd\nstatus\nstart\npause\nconnection\n", thread);
            send_page(fd, cnt, res);
        } else if (char *rest = handler_rest(5)) {
            return httpd_section::detection(rest, res, length_uri - n - 1, thread, fd, cnt);
        } else {
            not_valid_command(fd, cnt);
        }
        return 1;
    }
    if (section == "track") {
        if (length_uri == n) {
            if (html)
                res_printf(res,
                           "<a href=/%hd/>&lt;&ndash; back</a><br><br>\n<b>Thread %hd</b><br>\n<a "
                           "href=/%hd/track/set>track set pan/tilt</a><br>\n<a "
                           "href=/%hd/track/auto>track auto</a><br>\n<a "
                           "href=/%hd/track/status>track status</a><br>\n",
                           thread, thread, thread, thread, thread);
            else
                res_printf(res, "Thread %hd\nset pan/tilt\nauto\nstatus\n", thread);
            send_page(fd, cnt, res);
            return 1;
        }
        // A track request with a rest too short or not after '/' falls through to the reply below.
        if (char *rest = handler_rest(3))
            return httpd_section::track(rest, res, length_uri - n - 1, thread, fd, cnt);
    }
    // Unknown sections and unusable track requests end here, with a back link to the thread menu.
    res_printf(res, "<a href=/%hd/>&lt;&ndash; back</a>\n", thread);
    not_valid_command(fd, cnt, res.c_str());
    return 1;
}
