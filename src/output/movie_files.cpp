#include "output/movie_files.hpp"

#include <mutex>
#include <set>
#include <string>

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

} // namespace

bool movie_file_claim(const char *path) {
    std::lock_guard<std::mutex> lock(claims_mutex());
    return claims().insert(path).second;
}

void movie_file_release(const char *path) {
    std::lock_guard<std::mutex> lock(claims_mutex());
    claims().erase(path);
}
