#pragma once
// Helpers for the movie tests: a scratch folder, ffprobe/ffmpeg checks of the
// files written, and frames with something moving in them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace movie_test {

// A folder of the test's own, removed with everything in it.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char tmpl[] = "/tmp/tavrik-movies-XXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "/tmp";
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        for (auto &e : std::filesystem::recursive_directory_iterator(path, ec))
            std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

inline std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// ffprobe's view of the first video stream and the container: the entries
// asked for (by default format_name, codec_name, width, height,
// nb_read_frames, r_frame_rate) as key=value; lines without '=' gather under
// "error".
inline std::map<std::string, std::string>
probe(const std::string &file,
      const std::string &entries =
          "stream=codec_name,width,height,nb_read_frames,r_frame_rate:format=format_name") {
    std::string out = run_command("ffprobe -v error -count_frames -select_streams v:0 "
                                  "-show_entries " +
                                  entries + " -of default=nw=1 " + quoted(file) + " 2>&1");
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty())
            kv["error"] += line;
        pos = end + 1;
    }
    return kv;
}

// Decodes the whole file; returns what ffmpeg complained about ("" = clean).
inline std::string decode_errors(const std::string &file) {
    int rc = 0;
    std::string out =
        run_command("ffmpeg -nostdin -v error -i " + quoted(file) + " -f null - 2>&1", &rc);
    if (rc != 0 && out.empty()) out = "ffmpeg exit status " + std::to_string(rc);
    return out;
}

// Decodes to raw planar YUV 4:2:0 frames, one after another.
inline std::string decode_raw(const std::string &file) {
    return run_command("ffmpeg -nostdin -v error -i " + quoted(file) +
                       " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
}

inline std::vector<unsigned char> read_file(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Frame n of a scene: a gradient with a bright square moving right, and
// chroma that changes with n. YUV 4:2:0, width * height * 3 / 2 bytes.
inline std::vector<unsigned char> scene(int width, int height, int n) {
    std::vector<unsigned char> img(static_cast<size_t>(width) * height * 3 / 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool box = x >= 4 * n && x < 4 * n + 16 && y >= 20 && y < 36;
            img[static_cast<size_t>(y) * width + x] =
                box ? 235 : static_cast<unsigned char>(16 + (x + y) % 200);
        }
    size_t luma = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < luma / 4; ++i) {
        img[luma + i] = static_cast<unsigned char>(100 + n);
        img[luma + luma / 4 + i] = static_cast<unsigned char>(150 - n);
    }
    return img;
}

} // namespace movie_test
