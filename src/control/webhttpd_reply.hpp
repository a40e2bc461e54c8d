#pragma once
// Small pieces shared by the command tree's sections: scanning URL words,
// formatting into the work buffer and writing complete replies.

#include <cstddef>
#include <string>

struct context;

namespace httpd_reply {

inline constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz";
inline constexpr char kKeyChars[] = "-0123456789abcdefghijklmnopqrstuvwxyz";
inline constexpr char kNameChars[] = "-0123456789abcdefghijklmnopqrstuvwxyz_";
inline constexpr char kNumberChars[] = "-0123456789";

// Length of the run of characters of set at p, at most max (a scanf
// "%max[set]" conversion without its need for one match).
size_t span_of(const char *p, const char *set, size_t max);
// Length of the run of non-blank characters at p, at most max ("%maxs").
size_t span_word(const char *p, size_t max);
std::string word(const char *p, size_t n);

// printf into the request's work buffer; it grows to fit, so a long value or
// help text is never cut and never overruns.
__attribute__((format(printf, 2, 3))) void res_printf(std::string &res, const char *fmt, ...);

bool html_mode(context **cnt);
// A complete success page: HTML header, template, text, end; or the plain
// header and the text.
void send_page(int fd, context **cnt, const std::string &text, const char *template_text = nullptr);
// An error reply; back (HTML only) is the link line that follows it.
void send_error(int fd, context **cnt, const char *html_text, const char *raw_text,
                const char *back = nullptr);
void not_valid_command(int fd, context **cnt, const char *back = nullptr);
void not_valid_syntax_reply(int fd, context **cnt);

} // namespace httpd_reply
