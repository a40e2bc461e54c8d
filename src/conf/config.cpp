// Checking a value once when it is set, storing it, printing it back, and
// the records published for camera threads.

#include "conf/config.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "base/log.hpp"
#include "base/util.hpp"

namespace {

// Texts are kept up to this many characters.
constexpr size_t kStringMax = 4096;

// Finds a row's member in the record by adding the row's byte offset to the record's address. T
// must match the member's type as the row's type gives it, or the bytes are read as the wrong
// type.
template <typename T> T &member(config *conf, const config_param *row) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(conf) + row->conf_value);
}

template <typename T> const T &member(const config *conf, const config_param *row) {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(conf) + row->conf_value);
}

// Messages name the source of a value. A null origin is reported as "configuration".
const char *where(const char *origin) {
    return origin ? origin : "configuration";
}

// Values are quoted in messages; a long one is cut.
void refuse(const config_param *row, const char *str, const char *why, const char *origin) {
    // %.80s prints at most 80 characters of the value, so a long text cannot flood the log.
    tavrik_log(LOG_ERR, 0, "Option %s: \"%.80s\" %s; the option keeps its value (%s)",
               row->param_name, str, why, where(origin));
}

// Decimal number: blanks, a sign, digits, blanks. False for anything else;
// *overflow tells a number too large for any range apart.
bool parse_number(const char *s, long long *out, bool *overflow) {
    *overflow = false;
    // Leading blanks and tabs are skipped first. The sign is then stepped over only to check that
    // a digit follows, so " +", "-x" and "" are refused before strtoll could return 0 for them.
    const char *p = s + strspn(s, " \t");
    const char *digits = p + (*p == '+' || *p == '-');
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    // Only blanks and tabs may follow the digits. For example, " -12 " gives -12, while "12abc"
    // and "1.5" are refused.
    if (end[strspn(end, " \t")] != '\0') return false;
    // On ERANGE, strtoll has already saturated v to LLONG_MAX or LLONG_MIN. The caller's v < min
    // test therefore still tells which side overflowed.
    if (errno == ERANGE) *overflow = true;
    *out = v;
    return true;
}

// Joins the row's words with ", ". For example, words {"a", "b"} give "a, b". The row must have a
// words list.
std::string words_of(const config_param *row) {
    std::string list;
    for (const char *const *w = row->words; *w; ++w) {
        if (!list.empty()) list += ", ";
        list += *w;
    }
    return list;
}

// The Valid values of a row as shown in messages.
std::string range_of(const config_param *row) {
    return std::to_string(row->min) + " to " + std::to_string(row->max);
}

// Builds the defaults record from the rows. Text defaults point at the rows' constant strings, not
// owned copies, so this record must never have its strings freed or stored over.
config make_template() {
    config t = {};
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param *row = &config_params[i];
        switch (row->type) {
        case conf_type::boolean:
        case conf_type::integer:
            member<int>(&t, row) = static_cast<int>(row->def_number);
            break;
        case conf_type::integer64:
            member<uint64_t>(&t, row) = static_cast<uint64_t>(row->def_number);
            break;
        case conf_type::shortint:
            member<unsigned short>(&t, row) = static_cast<unsigned short>(row->def_number);
            break;
        case conf_type::string:
        case conf_type::word:
            member<char *>(&t, row) = const_cast<char *>(row->def_text);
            break;
        // The thread row has no member of its own, so it gets no default.
        case conf_type::thread:
            break;
        }
    }
    // Fields no option reaches.
    t.tuner_number = 0;
    t.pgsql_host = const_cast<char *>("localhost");
    t.pgsql_port = 5432;
    return t;
}

// Writers of published records take turns; readers never wait for them.
std::mutex publish_mutex;

} // namespace

const config conf_template = make_template();

// Never refuses. Only "1", "yes" and "on" (any case) give 1; every other text, empty or null
// included, gives 0.
int copy_bool(const config_param *, const char *str, conf_value *out, const char *) {
    if (!str) str = "";
    out->number = (!strcmp(str, "1") || !strcasecmp(str, "yes") || !strcasecmp(str, "on")) ? 1 : 0;
    return 0;
}

int copy_int(const config_param *row, const char *str, conf_value *out, const char *origin) {
    if (!str) str = "";
    long long v = 0;
    bool overflow = false;
    if (!parse_number(str, &v, &overflow)) {
        refuse(row, str, "is not a number", origin);
        return -1;
    }
    // Example: a range of 0 to 100 and input "150" use the above rule. Clamp gives 100, replace
    // gives the row's replacement, and refuse keeps the old value.
    if (overflow || v < row->min || v > row->max) {
        bool low = v < row->min;
        conf_rule rule = low ? row->below : row->above;
        long long bound = low ? row->min : row->max;
        if (rule == conf_rule::refuse) {
            refuse(row, str, ("is out of range " + range_of(row)).c_str(), origin);
            return -1;
        }
        long long used = rule == conf_rule::clamp ? bound : row->replacement;
        tavrik_log(LOG_ERR, 0, "Option %s: %s is out of range %s; %lld is used (%s)",
                   row->param_name, str, range_of(row).c_str(), used, where(origin));
        v = used;
    }
    // The step test runs after clamping or replacement, so the bound or replacement used must
    // itself be a multiple of step. With step 2, "7" is refused.
    if (row->step > 1 && v % row->step != 0) {
        std::string why = "is not a multiple of " + std::to_string(row->step);
        refuse(row, str, why.c_str(), origin);
        return -1;
    }
    out->number = v;
    // A row's own check sees the value only after the range and step rules, and may still change
    // or refuse it.
    if (row->check) return row->check(row, out, origin);
    return 0;
}

int copy_short(const config_param *row, const char *str, conf_value *out, const char *origin) {
    return copy_int(row, str, out, origin);
}

// An empty or null text becomes unset. Longer texts are cut to kStringMax characters.
int copy_string(const config_param *, const char *str, conf_value *out, const char *) {
    out->unset = !str || !*str;
    out->text = out->unset ? "" : std::string(str, strnlen(str, kStringMax));
    return 0;
}

int copy_word(const config_param *row, const char *str, conf_value *out, const char *origin) {
    if (!str) str = "";
    out->text = str;
    out->unset = !*str;
    // An empty text is accepted as unset only for an optional row without a check. Otherwise it
    // falls through to the check or the refusal message.
    if (!*str && !row->required && !row->check) return 0;
    // The loop stops at once for an empty text. Matching ignores case, but the row's own spelling
    // is stored, so "ON" against the word "on" stores "on".
    for (const char *const *w = row->words; *w && *str; ++w) {
        if (!strcasecmp(str, *w)) {
            out->text = *w;
            return 0;
        }
    }
    // When no word matches, the row's check decides with the text as given, instead of the refusal
    // below.
    if (row->check) return row->check(row, out, origin);
    std::string why = (*str ? "is not one of " : "is empty; it must be one of ") + words_of(row);
    refuse(row, str, why.c_str(), origin);
    return -1;
}

// The text is only recorded; conf_store ignores thread rows.
int copy_thread(const config_param *, const char *str, conf_value *out, const char *) {
    out->unset = !str || !*str;
    out->text = str ? str : "";
    return 0;
}

// The member type written follows row->type, so the conf_value must come from this row's copy
// function. For texts, the old owned string is freed first, which requires the record to own it
// (never conf_template).
void conf_store(const config_param *row, config *conf, const conf_value &value) {
    switch (row->type) {
    case conf_type::boolean:
    case conf_type::integer:
        member<int>(conf, row) = static_cast<int>(value.number);
        break;
    case conf_type::integer64:
        member<uint64_t>(conf, row) = static_cast<uint64_t>(value.number);
        break;
    case conf_type::shortint:
        member<unsigned short>(conf, row) = static_cast<unsigned short>(value.number);
        break;
    case conf_type::string:
    case conf_type::word: {
        char *&text = member<char *>(conf, row);
        free(text);
        // An unset value stores NULL. mystrdup also returns NULL for an empty text.
        text = value.unset ? nullptr : mystrdup(value.text.c_str());
        break;
    }
    case conf_type::thread:
        break;
    }
}

const char *print_bool(const config *const *cnt, char **, int parm, unsigned int threadnr) {
    const config_param *row = &config_params[parm];
    int v = member<int>(cnt[threadnr], row);
    // Camera records (threadnr > 0) print nothing when they repeat the main record's value.
    if (threadnr && v == member<int>(cnt[0], row)) return nullptr;
    return v ? "on" : "off";
}

const char *print_int(const config *const *cnt, char **, int parm, unsigned int threadnr) {
    // Each thread has its own buffer; a value stays until that thread's next call.
    thread_local char retval[20];
    const config_param *row = &config_params[parm];
    auto value = [row](const config *c) -> long long {
        if (row->type == conf_type::integer64) return static_cast<int>(member<uint64_t>(c, row));
        return member<int>(c, row);
    };
    long long v = value(cnt[threadnr]);
    if (threadnr && v == value(cnt[0])) return nullptr;
    snprintf(retval, sizeof(retval), "%lld", v);
    return retval;
}

const char *print_short(const config *const *cnt, char **, int parm, unsigned int threadnr) {
    thread_local char retval[20];
    const config_param *row = &config_params[parm];
    unsigned short v = member<unsigned short>(cnt[threadnr], row);
    if (threadnr && v == member<unsigned short>(cnt[0], row)) return nullptr;
    snprintf(retval, sizeof(retval), "%d", v);
    return retval;
}

const char *print_string(const config *const *cnt, char **, int parm, unsigned int threadnr) {
    const config_param *row = &config_params[parm];
    const char *cam = member<char *>(cnt[threadnr], row);
    // The main record prints its value as is, NULL included. A camera prints nothing only when
    // both texts exist and are equal.
    if (threadnr == 0) return cam;
    const char *main_value = member<char *>(cnt[0], row);
    if (cam && main_value && !strcmp(cam, main_value)) return nullptr;
    return cam;
}

const char *print_thread(const config *const *cnt, char **str, int, unsigned int threadnr) {
    if (threadnr || !str) return nullptr;
    std::string text;
    // cnt must end with a NULL entry; every record after the main one gives one line. A record
    // without a file name gives "thread \n".
    for (const config *const *c = cnt + 1; *c; ++c) {
        text += "thread ";
        text += (*c)->conf_filename ? (*c)->conf_filename : "";
        text += "\n";
    }
    // mymalloc's result is handed to the caller through str, and the caller frees it.
    char *out = static_cast<char *>(mymalloc(text.size() + 1));
    memcpy(out, text.c_str(), text.size() + 1);
    *str = out;
    return nullptr;
}

const char *config_type(const config_param *configparam) {
    switch (configparam->type) {
    case conf_type::boolean:
        return "bool";
    case conf_type::integer:
    case conf_type::integer64:
        return "int";
    case conf_type::shortint:
        return "short";
    case conf_type::string:
    // Word rows are reported as "string".
    case conf_type::word:
        return "string";
    case conf_type::thread:
        break;
    }
    return "unknown";
}

bool config_param_is_string(const config_param *row) {
    return row->type == conf_type::string || row->type == conf_type::word;
}

int config_param_index(const char *name) {
    if (!name) return -1;
    for (int i = 0; config_params[i].param_name; i++)
        if (!strncasecmp(name, config_params[i].param_name, 305)) return i;
    return -1;
}

char *mystrdup(const char *from) {
    // Empty texts are not copied, so a record never holds an empty owned string.
    if (!from || !*from) return nullptr;
    size_t n = strlen(from);
    char *to = static_cast<char *>(mymalloc(n + 1));
    memcpy(to, from, n + 1);
    return to;
}

char *mystrcpy(char *to, const char *from) {
    // The old text is freed before copying.
    free(to);
    return mystrdup(from);
}

// Pointers are replaced without being freed. Call this only while the record's strings still
// belong to another record or to the template, or the new copies leak the old ones.
void malloc_strings(config *conf) {
    for (int i = 0; config_params[i].param_name; i++) {
        if (!config_param_is_string(&config_params[i])) continue;
        char *&text = member<char *>(conf, &config_params[i]);
        text = mystrdup(text);
    }
    conf->conf_filename = mystrdup(conf->conf_filename);
}

void conf_free_strings(config *conf) {
    for (int i = 0; config_params[i].param_name; i++) {
        if (!config_param_is_string(&config_params[i])) continue;
        char *&text = member<char *>(conf, &config_params[i]);
        free(text);
        text = nullptr;
    }
    free(conf->conf_filename);
    conf->conf_filename = nullptr;
}

config *conf_new() {
    auto *conf = static_cast<config *>(mymalloc(sizeof(config)));
    *conf = conf_template;
    malloc_strings(conf);
    return conf;
}

void conf_delete(config *conf) {
    if (!conf) return;
    conf_free_strings(conf);
    free(conf);
}

void conf_merge(config *dst, const config *src) {
    for (int i = 0; config_params[i].param_name; i++) {
        const config_param *row = &config_params[i];
        switch (row->type) {
        case conf_type::boolean:
        case conf_type::integer:
            member<int>(dst, row) = member<int>(src, row);
            break;
        case conf_type::integer64:
            member<uint64_t>(dst, row) = member<uint64_t>(src, row);
            break;
        case conf_type::shortint:
            member<unsigned short>(dst, row) = member<unsigned short>(src, row);
            break;
        case conf_type::string:
        case conf_type::word: {
            char *&text = member<char *>(dst, row);
            text = mystrcpy(text, member<char *>(src, row));
            break;
        }
        case conf_type::thread:
            break;
        }
    }
    // argc and argv are copied as pointers, not duplicated.
    dst->argc = src->argc;
    dst->argv = src->argv;
}

namespace {

// The plain copy leaves values' strings untouched, and the copy gets its own duplicates. values
// may be conf_template.
config *own_copy(const config &values) {
    auto *copy = static_cast<config *>(mymalloc(sizeof(config)));
    *copy = values;
    malloc_strings(copy);
    return copy;
}

config_snapshot as_snapshot(config *conf) {
    // The snapshot's deleter frees the strings and the record through conf_delete when the last
    // holder drops it.
    return config_snapshot(conf, [](const config *c) { conf_delete(const_cast<config *>(c)); });
}

} // namespace

config_snapshot conf_snapshot(const config &values) {
    return as_snapshot(own_copy(values));
}

config_snapshot conf_take(const conf_published &slot) {
    std::lock_guard<std::mutex> guard(slot.lock);
    // Copying the shared_ptr under the lock gives the caller its own reference. The record stays
    // alive even if it is replaced right after.
    return slot.current;
}

void conf_publish(conf_published &slot, config_snapshot snapshot) {
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        // After the swap, the parameter holds the old record. Its destructor runs when the
        // function returns, after the guard is gone.
        slot.current.swap(snapshot);
    }
    // The old record is released here, outside the lock (freed when no camera
    // holds it any more).
}

int conf_set(conf_published *const *targets, size_t count, const char *name, const char *value,
             const char *origin) {
    int i = config_param_index(name);
    if (i < 0) {
        tavrik_log(LOG_ERR, 0, "Unknown config option \"%s\"", name ? name : "");
        return -2;
    }
    const config_param *row = &config_params[i];
    // The thread row names files and has no stored value, so it cannot be set here.
    if (row->type == conf_type::thread) return -2;
    if (!value && !config_param_is_string(row)) return 0;
    conf_value checked;
    // The value is checked once for all targets. A refusal is logged by the copy function and
    // leaves every record as it was.
    if (row->copy(row, value, &checked, origin) < 0) return -1;

    // Each target is updated by take, copy, change and publish. The mutex keeps two concurrent
    // calls from copying the same old record and losing one of the changes.
    std::lock_guard<std::mutex> lock(publish_mutex);
    for (size_t t = 0; t < count; t++) {
        config_snapshot old = conf_take(*targets[t]);
        // A slot with nothing published yet starts from the defaults.
        config *next = own_copy(old ? *old : conf_template);
        conf_store(row, next, checked);
        conf_publish(*targets[t], as_snapshot(next));
    }
    return 0;
}
