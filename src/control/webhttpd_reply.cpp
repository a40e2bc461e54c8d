// Scanning URL words and writing complete replies for the command tree.
#include "control/webhttpd_reply.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "camera/context.hpp"
#include "control/webhttpd.hpp"

namespace httpd_reply {

// Stops at max, at the NUL or at the first character not in set, so a foreign first character
// gives 0; span_of("ab-1 x", kKeyChars, 3) gives 3.
size_t span_of(const char *p, const char *set, size_t max) {
    size_t n = 0;
    while (n < max && p[n] && strchr(set, p[n]))
        n++;
    return n;
}

size_t span_word(const char *p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] && !strchr(" \t\n\v\f\r", p[n]))
        n++;
    return n;
}

std::string word(const char *p, size_t n) {
    return std::string(p, n);
}

void res_printf(std::string &res, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    // With a null buffer and size 0 this only measures; it uses up ap, hence the copy for the
    // second pass.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        res.clear();
    } else {
        res.resize(static_cast<size_t>(n));
        // n + 1 counts vsnprintf's closing NUL, which lands in the slot std::string keeps past
        // size().
        vsnprintf(res.data(), static_cast<size_t>(n) + 1, fmt, again);
    }
    va_end(again);
}

bool html_mode(context **cnt) {
    // Reads the first context's options with no null check, so cnt[0] must be set.
    return context_options(cnt[0])->control_html_output != 0;
}

void send_page(int fd, context **cnt, const std::string &text, const char *template_text) {
    if (html_mode(cnt)) {
        send_template_ini_client(fd, template_text ? template_text : ini_template);
        send_template(fd, text.c_str());
        send_template_end_client(fd);
    } else {
        send_template_ini_client_raw(fd);
        send_template_raw(fd, text.c_str());
    }
}

void send_error(int fd, context **cnt, const char *html_text, const char *raw_text,
                const char *back) {
    // Only HTML mode passes back; a raw reply gets no link line and no closing tags.
    if (html_mode(cnt))
        response_client(fd, html_text, back);
    else
        response_client(fd, raw_text, nullptr);
}

void not_valid_command(int fd, context **cnt, const char *back) {
    send_error(fd, cnt, not_found_response_valid_command, not_found_response_valid_command_raw,
               back);
}

void not_valid_syntax_reply(int fd, context **cnt) {
    send_error(fd, cnt, not_valid_syntax, not_valid_syntax_raw);
}

} // namespace httpd_reply
