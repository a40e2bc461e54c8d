#pragma once
// Real parsers for the control server's machine-readable replies: Python's
// JSON parser for /status.json (strict: no NaN, no repeated keys) and
// Prometheus' own promtool for /metrics, plus a reader of the samples.

#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_util.hpp"

namespace status_readers {

inline bool write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Every leaf of the document as "path=value", the path joined with dots
// (list items by index), the value as JSON writes it ("true", 5, 2.5,
// "text" with its quotes, null). False, with the parser's complaint in
// *error, when the text is not strict JSON.
inline bool parse_json(const std::string &text, const std::string &scratch,
                       std::map<std::string, std::string> *out, std::string *error) {
    static const char script[] = R"PY(
import json, sys
def refuse(c):
    raise ValueError("not JSON: " + c)
def pairs(p):
    keys = [k for k, _ in p]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key in " + repr(keys))
    return dict(p)
try:
    with open(sys.argv[1], encoding="utf-8", errors="strict") as f:
        doc = json.load(f, parse_constant=refuse, object_pairs_hook=pairs)
except Exception as e:
    print("ERROR", e)
    sys.exit(1)
def walk(path, v):
    if isinstance(v, dict):
        if not v:
            print(".".join(path) + "={}")
        for k, x in v.items():
            walk(path + [k], x)
    elif isinstance(v, list):
        print(".".join(path + ["#"]) + "=" + str(len(v)))
        for i, x in enumerate(v):
            walk(path + [str(i)], x)
    else:
        print(".".join(path) + "=" + json.dumps(v, ensure_ascii=False))
walk([], doc)
)PY";
    std::string doc = scratch + ".json", prog = scratch + ".py";
    if (!write_text(doc, text) || !write_text(prog, script)) {
        *error = "cannot write " + scratch;
        return false;
    }
    int rc = 0;
    std::string printed = run_command("/usr/bin/python3 '" + prog + "' '" + doc + "'", &rc);
    unlink(doc.c_str());
    unlink(prog.c_str());
    if (rc != 0) {
        *error = printed.empty() ? "python3 failed" : printed;
        return false;
    }
    out->clear();
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        std::string line = printed.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) (*out)[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return true;
}

// promtool check metrics on the text: its exit status (0: clean) and what it
// printed in *report.
inline int promtool_check(const std::string &text, const std::string &scratch,
                          std::string *report) {
    std::string file = scratch + ".prom";
    if (!write_text(file, text)) return -1;
    int rc = 0;
    *report = run_command("promtool check metrics < '" + file + "' 2>&1", &rc);
    unlink(file.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The samples of an exposition, "name{labels}" (as written) to the value
// text; comment lines left out.
inline std::map<std::string, std::string> metric_samples(const std::string &text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

} // namespace status_readers
