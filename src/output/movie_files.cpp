#include "output/movie_files.hpp"

#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Camera threads open and close movies concurrently, and the supervisor
// closes those of a cancelled camera.
std::mutex &claims_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string> &claims() {
    static std::set<std::string> names;
    return names;
}

// One spelling per file, so that target directories written "out",
// "./out/" or "/srv/cam/out" (the working directory being /srv/cam) name one
// folder: absolute, without empty, "." and ".." steps. Worked out from the
// text alone, as the folder may not exist yet.
std::string movie_file_key(const char *path) {
    std::string full;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd))) full = cwd;
        full += '/';
    }
    full += path;

    std::vector<std::string> steps;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t slash = full.find('/', pos);
        if (slash == std::string::npos) slash = full.size();
        std::string step = full.substr(pos, slash - pos);
        if (step == "..") {
            if (!steps.empty()) steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        pos = slash + 1;
    }
    std::string key;
    for (const std::string &step : steps)
        key += "/" + step;
    return key;
}

} // namespace

bool movie_file_claim(const char *path) {
    std::string key = movie_file_key(path);
    std::lock_guard<std::mutex> lock(claims_mutex());
    return claims().insert(key).second;
}

void movie_file_release(const char *path) {
    std::string key = movie_file_key(path);
    std::lock_guard<std::mutex> lock(claims_mutex());
    claims().erase(key);
}
