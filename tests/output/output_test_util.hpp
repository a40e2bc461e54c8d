#pragma once
// Small helpers shared by the output tests: a temporary folder, a camera
// context with default options and image buffers, JPEG decoding, files.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "output/event.hpp"
#include "support/test_util.hpp"

namespace output_test {

struct temp_dir {
    std::string path;
    temp_dir() {
        char templ[] = "/tmp/tavrik-output-test.XXXXXX";
        if (mkdtemp(templ)) path = templ;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// A camera record with the default options, the given image geometry, a
// current image and a dovidi image; released with its option strings. The
// output code gets from it what the camera thread hands it: the output
// records, the options and the camera's values of the moment.
struct test_camera {
    context *cnt;
    image_data current{};
    std::vector<unsigned char> out;

    test_camera(int width, int height, int type = VIDEO_PALETTE_YUV420P) {
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->imgs.width = width;
        cnt->imgs.height = height;
        cnt->imgs.type = type;
        cnt->imgs.dovidisize = width * height;
        cnt->imgs.size = type == VIDEO_PALETTE_GREY ? width * height : width * height * 3 / 2;
        out.assign(static_cast<size_t>(cnt->imgs.size), 0);
        cnt->alg.out = out.data();
        cnt->current_image = &current;
        cnt->event_nr = 3;
        cnt->new_img = PICMODE_ON;
    }
    ~test_camera() {
        conf_free_strings(cnt);
        free(cnt);
    }
    void set(char *&member, const char *value) { member = mystrcpy(member, value); }

    // A frame of the camera's size and layout over data.
    frame image(unsigned char *data) const { return frame_of(cnt->imgs, data); }

    // The camera's values of the moment, about the current image.
    event_values values() const {
        event_values v;
        v.event_nr = cnt->event_nr;
        v.noise = cnt->alg.noise;
        v.threshold = cnt->alg.threshold;
        v.event_text = cnt->text_event_string;
        v.new_img = cnt->new_img;
        v.lastrate = cnt->lastrate;
        v.dovidi = frame_of(cnt->imgs, cnt->alg.out);
        v.current_image = cnt->current_image;
        return v;
    }

    // What handlers get: the output records, the options and the values
    // (kept here, so the environment may be held while the camera lives).
    const event_env &env() {
        held_values = values();
        held_env.reset(new event_env{cnt->output, cnt->conf, held_values});
        return *held_env;
    }

    // Raises an event as the camera thread does; returns the dispatcher's
    // outcome.
    int raise(int type, const event_payload &payload = {}) { return event(env(), type, payload); }

  private:
    event_values held_values;
    std::unique_ptr<event_env> held_env;
};

inline struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return tm;
}

// Planar 4:2:0 (or grey) test picture with smooth gradients.
inline std::vector<unsigned char> gradient_image(int width, int height, int type) {
    size_t n = static_cast<size_t>(width) * height;
    std::vector<unsigned char> img(
        type == VIDEO_PALETTE_GREY ? n : n + 2 * static_cast<size_t>(width / 2) * (height / 2));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            img[static_cast<size_t>(y) * width + x] =
                static_cast<unsigned char>(16 + (x * 200 / width + y * 20 / height));
    if (type != VIDEO_PALETTE_GREY) {
        int cw = width / 2, ch = height / 2;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                img[n + static_cast<size_t>(y) * cw + x] =
                    static_cast<unsigned char>(60 + y * 120 / (ch ? ch : 1));
                img[n + static_cast<size_t>(cw) * ch + static_cast<size_t>(y) * cw + x] =
                    static_cast<unsigned char>(190 - x * 100 / (cw ? cw : 1));
            }
    }
    return img;
}

struct decoded_jpeg {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    std::vector<unsigned char> pixels; // interleaved YCbCr, or grey
};

inline decoded_jpeg decode_jpeg(const std::vector<unsigned char> &data) {
    decoded_jpeg d;
    if (data.size() < 4 || data[0] != 0xff || data[1] != 0xd8) return d;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), data.size());
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return d;
    }
    if (cinfo.num_components == 3) cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    d.components = cinfo.output_components;
    d.pixels.resize(static_cast<size_t>(d.width) * d.height * d.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row =
            d.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * d.components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    d.ok = true;
    return d;
}

// Mean absolute difference of the decoded luminance (and, for colour, of the
// chroma against the 4:2:0 planes) from the source.
inline double luma_error(const decoded_jpeg &d, const std::vector<unsigned char> &src) {
    double sum = 0;
    for (int y = 0; y < d.height; y++)
        for (int x = 0; x < d.width; x++)
            sum += std::abs(d.pixels[(static_cast<size_t>(y) * d.width + x) * d.components] -
                            src[static_cast<size_t>(y) * d.width + x]);
    return sum / (static_cast<double>(d.width) * d.height);
}

inline double chroma_error(const decoded_jpeg &d, const std::vector<unsigned char> &src) {
    int cw = d.width / 2, ch = d.height / 2;
    size_t n = static_cast<size_t>(d.width) * d.height;
    double sum = 0;
    for (int y = 0; y < ch * 2; y++)
        for (int x = 0; x < cw * 2; x++) {
            size_t p = (static_cast<size_t>(y) * d.width + x) * 3;
            size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
            sum += std::abs(d.pixels[p + 1] - src[n + c]);
            sum += std::abs(d.pixels[p + 2] - src[n + static_cast<size_t>(cw) * ch + c]);
        }
    return sum / (2.0 * cw * ch * 4);
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
}

using ::read_text;

inline void write_bytes(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

using ::count_of;

// Reaps one exited child (commands are reaped by the daemon's SIGCHLD
// handling; a test does it itself). Returns its pid, or -1 after 20 s.
inline pid_t reap_one_child(int *status = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid > 0) {
            if (status) *status = st;
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

} // namespace output_test
