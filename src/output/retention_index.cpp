// The index file of recordings: reading it back from bytes, the names in
// it, and the limits an operator writes.

#include "output/retention.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

constexpr const char *kHeader = "tavrik-recordings";
constexpr int kVersion = 1;
constexpr size_t kNameMax = 4095;
// An encoded name can be three times its decoded length, since each escaped byte becomes a percent
// sign and two hex digits; the extra 128 leave room for the op and the numeric fields.
constexpr size_t kLineMax = 3 * kNameMax + 128;
constexpr int kFiletypeAll = 1 | 2 | 4 | 8 | 16 | 32;

bool parse_u64(const char *&p, uint64_t *out) {
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Rejects v when v * 10 + d would exceed UINT64_MAX, so 18446744073709551615 parses but
        // any further digit fails.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        p++;
    }
    *out = v;
    return true;
}

// A minus is allowed only directly before the digits, and the magnitude is capped at INT64_MAX, so
// INT64_MIN itself is rejected.
bool parse_i64(const char *&p, int64_t *out) {
    bool neg = *p == '-';
    if (neg) p++;
    uint64_t v;
    if (!parse_u64(p, &v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Each index field is a number followed by exactly one space, which is consumed; a number above
// max fails the whole line.
bool parse_field_u64(const char *&p, uint64_t max, uint64_t *out) {
    if (!parse_u64(p, out) || *out > max || *p != ' ') return false;
    p++;
    return true;
}

bool parse_field_i64(const char *&p, int64_t *out) {
    if (!parse_i64(p, out) || *p != ' ') return false;
    p++;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes up to end rather than to a NUL, so the name runs to the end of the line and may contain
// spaces. Raw control bytes are rejected, while escaped ones are decoded and a decoded NUL is then
// refused by retention_name_is_safe.
bool decode_name(const char *p, const char *end, std::string *out) {
    out->clear();
    while (p < end) {
        char c = *p++;
        if (c == '%') {
            if (end - p < 2) return false;
            int hi = hex_value(p[0]), lo = hex_value(p[1]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            p += 2;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
        out->push_back(c);
        if (out->size() > kNameMax) return false;
    }
    return retention_name_is_safe(*out);
}

// True only for one set bit among those in kFiletypeAll: t & (t - 1) clears the lowest bit, so 4 &
// 3 is 0 while 6 & 5 is 4.
bool is_single_filetype(uint64_t t) {
    return t != 0 && (t & (t - 1)) == 0 && (t & kFiletypeAll) == t;
}

} // namespace

std::string retention_index_header() {
    return std::string(kHeader) + " " + std::to_string(kVersion) + "\n";
}

// Appends to out without clearing it; decode_name accepts either hex case, so encoding then
// decoding gives back the same name.
void retention_name_encode(const std::string &name, std::string *out) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (c == '%' || c < 0x20 || c == 0x7f) {
            out->push_back('%');
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

// Splits on slashes and drops empty and "." parts, so "a//./b/" gives "a" and "b". The loop runs
// once past the last slash to take the final part, and an empty name gives no parts.
std::vector<std::string> retention_name_parts(const std::string &name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Limits

int retention_parse_size(const char *text, retention_size *out) {
    // Null or empty text means no limit: zero bytes and zero percent.
    if (!text || !*text) {
        *out = {0, 0};
        return 0;
    }
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    uint64_t v;
    if (!parse_u64(p, &v)) return -1;
    // A percent limit is 0 to 100 and takes no unit.
    if (*p == '%') {
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p || v > 100) return -1;
        *out = {0, static_cast<unsigned>(v)};
        return 0;
    }
    int shift = 0;
    // Units are powers of 1024 and a trailing b or B is optional, so "2G" and "2gb" both give 2 <<
    // 30 = 2147483648 bytes.
    switch (*p) {
    case 'k':
    case 'K':
        shift = 10;
        p++;
        break;
    case 'm':
    case 'M':
        shift = 20;
        p++;
        break;
    case 'g':
    case 'G':
        shift = 30;
        p++;
        break;
    case 't':
    case 'T':
        shift = 40;
        p++;
        break;
    default:
        break;
    }
    if (*p == 'b' || *p == 'B') p++;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p) return -1;
    if (shift && v > (UINT64_MAX >> shift)) return -1;
    *out = {v << shift, 0};
    return 0;
}

uint64_t retention_size_bytes(const retention_size &size, uint64_t fs_bytes) {
    // Splitting fs_bytes by 100 keeps fs_bytes * percent from overflowing; 250 bytes at 50 percent
    // gives 2 * 50 + 50 * 50 / 100 = 125.
    if (size.percent) return fs_bytes / 100 * size.percent + fs_bytes % 100 * size.percent / 100;
    return size.bytes;
}

// ---------------------------------------------------------------------------
// The index file

bool retention_name_is_safe(const std::string &name) {
    // Besides these checks, the name needs at least one part that is neither empty nor ".", so
    // "./" alone fails.
    if (name.empty() || name.size() > kNameMax || name[0] == '/') return false;
    if (name.find('\0') != std::string::npos) return false;
    bool any = false;
    for (const std::string &part : retention_name_parts(name)) {
        if (part == "..") return false;
        any = true;
    }
    return any;
}

// Replays the log: A adds or replaces an entry, C sets its close time and final size, D removes
// it. Bad lines are counted and skipped, and only an unknown header version returns -1.
int retention_index_parse(const char *data, size_t len, retention_index_content *out) {
    *out = retention_index_content{};
    std::unordered_map<std::string, size_t> where; // name -> position in entries
    std::vector<bool> live;
    std::vector<retention_index_entry> all;
    std::string name;

    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        const char *line = data + pos;
        const void *nl = memchr(line, '\n', len - pos);
        // A last line without a newline is reported as torn and not parsed.
        if (!nl) {
            out->torn_tail = true;
            break;
        }
        const char *end = static_cast<const char *>(nl);
        size_t n = static_cast<size_t>(end - line);
        pos += n + 1;
        const bool was_first = first;
        first = false;

        // Checked before copying, because the field parsers rely on the string's terminator to
        // stop at the line end.
        if (n > kLineMax || memchr(line, '\0', n)) {
            out->bad_lines++;
            continue;
        }
        std::string text(line, n);
        const char *p = text.c_str();
        const char *stop = p + n;

        // The header is recognised only on the first line; anywhere else it is treated as an op
        // line.
        if (was_first && strncmp(p, kHeader, strlen(kHeader)) == 0) {
            p += strlen(kHeader);
            uint64_t version;
            if (*p++ != ' ' || !parse_u64(p, &version) || p != stop) {
                out->bad_lines++;
                continue;
            }
            // Another version gives empty content holding only that version, capped to fit an int.
            if (version != static_cast<uint64_t>(kVersion)) {
                *out = retention_index_content{};
                out->version = version > 1000000 ? 1000000 : static_cast<int>(version);
                return -1;
            }
            out->version = kVersion;
            out->lines++;
            continue;
        }
        // Unknown op characters fall through with ok false and are counted as bad.
        if (n < 2 || p[1] != ' ') {
            out->bad_lines++;
            continue;
        }
        const char op = p[0];
        p += 2;
        retention_index_entry e{};
        bool ok = false;
        if (op == 'A') {
            uint64_t run, event, type, size;
            int64_t time;
            ok = parse_field_u64(p, UINT32_MAX - 1, &run) &&
                 parse_field_u64(p, INT32_MAX, &event) && parse_field_u64(p, 32, &type) &&
                 is_single_filetype(type) && parse_field_i64(p, &time) &&
                 parse_field_u64(p, UINT64_MAX - 1, &size) && decode_name(p, stop, &name);
            if (ok) {
                e.name = name;
                e.run = static_cast<uint32_t>(run);
                e.event_nr = static_cast<int>(event);
                e.filetype = static_cast<int>(type);
                e.time = time;
                e.size = size;
                auto it = where.find(name);
                // A repeated A line supersedes the earlier entry, which is marked dead, so the
                // result follows the order of the latest A lines.
                if (it != where.end()) live[it->second] = false;
                where[name] = all.size();
                all.push_back(std::move(e));
                live.push_back(true);
                // max_run covers every valid A line, including entries later replaced or deleted.
                out->max_run = std::max(out->max_run, static_cast<uint32_t>(run));
            }
        } else if (op == 'C') {
            int64_t time;
            uint64_t size;
            ok = parse_field_i64(p, &time) && parse_field_u64(p, UINT64_MAX - 1, &size) &&
                 decode_name(p, stop, &name);
            if (ok) {
                auto it = where.find(name);
                // A C or D line for an unknown name still counts as a good line.
                if (it != where.end()) {
                    all[it->second].closed = time;
                    all[it->second].size = size;
                }
            }
        } else if (op == 'D') {
            ok = decode_name(p, stop, &name);
            if (ok) {
                auto it = where.find(name);
                if (it != where.end()) {
                    live[it->second] = false;
                    where.erase(it);
                }
            }
        }
        if (ok)
            out->lines++;
        else
            out->bad_lines++;
    }
    for (size_t i = 0; i < all.size(); i++)
        if (live[i]) out->entries.push_back(std::move(all[i]));
    return 0;
}
