// Conversion specifiers in file names, texts, commands and the SQL query.

#include <cstdio>
#include <cstring>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"

namespace {

constexpr size_t kFormatMax = 4096;

// Appends text to the intermediate format, cutting it when the format is full.
struct format_builder {
    char buf[kFormatMax];
    size_t len = 0;

    void put(char c) {
        if (len < kFormatMax - 1) buf[len++] = c;
    }
    void put(const char *text) {
        size_t n = strnlen(text, kFormatMax - 1);
        size_t room = kFormatMax - 1 - len;
        if (n > room) n = room;
        memcpy(buf + len, text, n);
        len += n;
    }
};

} // namespace

size_t mystrftime(const context *cnt, char *s, size_t max, const char *userformat,
                  const struct tm *tm, const char *filename, int sqltype) {
    if (!userformat) {
        if (max > 0) s[0] = '\0';
        return 0;
    }

    static const image_data no_image{};
    const image_data *img = (cnt && cnt->current_image) ? cnt->current_image : &no_image;

    format_builder out;
    char tempstr[kFormatMax];

    for (const char *pos = userformat; *pos; ++pos) {
        if (*pos != '%') {
            out.put(*pos);
            continue;
        }
        char letter = pos[1];
        if (letter == '\0') {
            out.put('%'); // a lone trailing percent sign stays
            break;
        }
        const char *text = nullptr; // value to substitute; nullptr: no value
        bool known = true;
        switch (letter) {
        case 'v':
            snprintf(tempstr, sizeof(tempstr), "%02d", cnt ? cnt->event_nr : 0);
            text = tempstr;
            break;
        case 'q':
            snprintf(tempstr, sizeof(tempstr), "%02d", img->shot);
            text = tempstr;
            break;
        case 't':
            snprintf(tempstr, sizeof(tempstr), "%d", tavrik_get_threadnr());
            text = tempstr;
            break;
        case 'D':
            snprintf(tempstr, sizeof(tempstr), "%d", img->diffs);
            text = tempstr;
            break;
        case 'N':
            snprintf(tempstr, sizeof(tempstr), "%d", cnt ? cnt->alg.noise : 0);
            text = tempstr;
            break;
        case 'i':
            snprintf(tempstr, sizeof(tempstr), "%d", img->location.width);
            text = tempstr;
            break;
        case 'J':
            snprintf(tempstr, sizeof(tempstr), "%d", img->location.height);
            text = tempstr;
            break;
        case 'K':
            snprintf(tempstr, sizeof(tempstr), "%d", img->location.x);
            text = tempstr;
            break;
        case 'L':
            snprintf(tempstr, sizeof(tempstr), "%d", img->location.y);
            text = tempstr;
            break;
        case 'o':
            snprintf(tempstr, sizeof(tempstr), "%d", cnt ? cnt->alg.threshold : 0);
            text = tempstr;
            break;
        case 'Q':
            snprintf(tempstr, sizeof(tempstr), "%d", img->total_labels);
            text = tempstr;
            break;
        case 'C':
            if (cnt && cnt->text_event_string[0]) {
                snprintf(tempstr, sizeof(tempstr), "%s", cnt->text_event_string);
                text = tempstr;
            }
            break;
        case 'f':
            if (filename) {
                snprintf(tempstr, sizeof(tempstr), "%s", filename);
                text = tempstr;
            }
            break;
        case 'n':
            if (sqltype) {
                snprintf(tempstr, sizeof(tempstr), "%d", sqltype);
                text = tempstr;
            }
            break;
        default:
            known = false;
            break;
        }

        if (!known) {
            // Left for strftime, "%%" included.
            out.put('%');
            out.put(letter);
            ++pos;
        } else if (text) {
            out.put(text);
            ++pos;
        } else {
            // No value: drop the specifier and copy the next character as it
            // is, without looking at it as the start of another specifier.
            pos += 2;
            if (*pos == '\0') break;
            out.put(*pos);
        }
    }
    out.buf[out.len] = '\0';

    if (max == 0) return 0;
    static const struct tm zero_tm {};
    size_t n = strftime(s, max, out.buf, tm ? tm : &zero_tm);
    if (n == 0) s[0] = '\0';
    return n;
}
