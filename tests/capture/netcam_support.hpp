#pragma once

#include "support/test_util.hpp"
// Helpers of the network camera tests: JPEG fixtures, temp folders, real
// peers started on loopback, and a capture of the log.

#include <string>
#include <sys/types.h>
#include <vector>

#include "frame/frame.hpp"
#include "support/capture_camera.hpp"

struct context;

// A JPEG of w x h whose pixels follow a pattern picked by seed. With
// full_chroma the chroma is not subsampled (each pixel keeps its own).
std::string make_jpeg(int w, int h, int seed = 0, bool full_chroma = false, int quality = 85);
// Y, Cb, Cr of every pixel as libjpeg decodes jpeg (3 bytes per pixel).
std::vector<unsigned char> decode_ycbcr(const std::string &jpeg, int *w, int *h);

void write_file(const std::string &path, const std::string &data);
// Writes path through a temporary file and a rename, and gives it mtime.
void replace_file(const std::string &path, const std::string &data, time_t mtime);

struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
};

// A child process; stopped (SIGTERM, then SIGKILL) and reaped on destruction.
struct Peer {
    pid_t pid = -1;
    int port = 0;
    int out_fd = -1;
    // Starts argv; when read_port, waits for its "PORT <n>" line.
    bool start(const std::vector<std::string> &argv, bool read_port);
    void stop();
    ~Peer() { stop(); }
};

// Everything written to standard error while it lives.
struct LogCapture {
    int saved = -1;
    std::string file;
    LogCapture();
    ~LogCapture();
    std::string text() const;
};

// A camera context with the default options.
context *make_camera(const std::string &url);
void free_camera(context *cnt);
void set_option(context *cnt, char **member, const std::string &value);

// The size in bytes of the camera's frames (as its network camera delivers
// them; camera_frame gives their layout).
size_t image_size(const context *cnt);

// Path of a helper script of this folder.
std::string script(const char *name);
// Polls netcam_next until it delivers or timeout_ms passes; the last result.
int next_frame(context *cnt, std::vector<unsigned char> &frame, int timeout_ms);
// Shortens the client's waits for the tests.
void short_timeouts();
