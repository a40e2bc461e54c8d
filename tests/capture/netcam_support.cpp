#include "netcam_support.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <jpeglib.h>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "capture/netcam.hpp"
#include "support/jpeg_encode.hpp"

std::string make_jpeg(int w, int h, int seed, bool full_chroma, int quality) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; y++) {
        unsigned char *row = &rgb[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; x++) {
            row[3 * x] = static_cast<unsigned char>((x * 7 + seed * 40) & 255);
            row[3 * x + 1] = static_cast<unsigned char>((y * 5 + x * 3 + seed * 13) & 255);
            row[3 * x + 2] = static_cast<unsigned char>(((x ^ y) * 11 + seed * 70) & 255);
        }
    }
    std::vector<unsigned char> jpeg = jpeg_from_rgb(rgb.data(), w, h, quality, full_chroma);
    return std::string(jpeg.begin(), jpeg.end());
}

std::vector<unsigned char> decode_ycbcr(const std::string &jpeg, int *w, int *h) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    std::vector<unsigned char> out(static_cast<size_t>(*w) * *h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = out.data() + static_cast<size_t>(cinfo.output_scanline) * *w * 3;
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

void replace_file(const std::string &path, const std::string &data, time_t mtime) {
    std::string tmp = path + ".tmp";
    write_file(tmp, data);
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(tmp.c_str(), tv);
    rename(tmp.c_str(), path.c_str());
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/netcam_test_XXXXXX";
    path = mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    int rc = system(cmd.c_str());
    (void)rc;
}

bool Peer::start(const std::vector<std::string> &argv, bool read_port) {
    int fds[2];
    if (pipe(fds) < 0) return false;
    pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        if (!getenv("NETCAM_TEST_PEER_LOG")) dup2(devnull, STDERR_FILENO);
        close(fds[0]);
        std::vector<char *> av;
        for (const auto &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    close(fds[1]);
    out_fd = fds[0];
    if (!read_port) return pid > 0;
    std::string line;
    char c;
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        line += c;
    if (sscanf(line.c_str(), "PORT %d", &port) != 1) return false;
    return true;
}

void Peer::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    if (out_fd >= 0) {
        close(out_fd);
        out_fd = -1;
    }
}

LogCapture::LogCapture() {
    char tmpl[] = "/tmp/netcam_log_XXXXXX";
    int fd = mkstemp(tmpl);
    file = tmpl;
    fflush(stderr);
    saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture() {
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Show what was captured, so a failing test still has its log.
    std::string t = text();
    ssize_t rc = write(STDERR_FILENO, t.data(), t.size());
    (void)rc;
    unlink(file.c_str());
}

std::string LogCapture::text() const {
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

context *make_camera(const std::string &url) {
    context *cnt = context_new();
    cnt->conf = conf_template;
    malloc_strings(cnt);
    cnt->threadnr = 1;
    cnt->cap.threadnr = 1;
    set_option(cnt, &cnt->conf.netcam_url, url);
    return cnt;
}

void free_camera(context *cnt) {
    if (cnt->cap.netcam) netcam_cleanup(cnt->cap.netcam, 0);
    conf_free_strings(cnt);
    free(cnt);
}

void set_option(context *cnt, char **member, const std::string &value) {
    (void)cnt;
    *member = mystrcpy(*member, value.c_str());
}

std::string script(const char *name) {
    return std::string(TAVRIK_SOURCE_DIR) + "/tests/capture/" + name;
}

size_t image_size(const context *cnt) {
    return camera_frame(cnt).size();
}

int next_frame(context *cnt, std::vector<unsigned char> &frame, int timeout_ms) {
    frame.assign(image_size(cnt), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc = -1;
    do {
        rc = netcam_next(cnt->cap, camera_frame(cnt, frame.data()));
        if (rc == 0) return 0;
        if (rc == 6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return rc;
}

void short_timeouts() {
    netcam_timing.recv_ms = 1000;
    netcam_timing.connect_ms = 1000;
    netcam_timing.reconnect_ms = 300;
    netcam_timing.cleanup_ms = 3000;
    netcam_timing.file_poll_ms = 50;
    netcam_timing.file_polls = 11;
    netcam_timing.ftp_close_ms = 1000;
    netcam_timing.new_picture_ms = 500;
    netcam_timing.reply_ms = 5000;
    netcam_timing.picture_ms = 5000;
    netcam_timing.start_ms = 8000;
}
