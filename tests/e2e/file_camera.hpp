#pragma once
// Helpers for running the daemon against scripted scenes: a "camera" that is a
// JPEG file rewritten by a background thread, and readers for what the daemon
// leaves behind (pictures, command logs).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scene.hpp"

#include "support/test_util.hpp"

namespace e2e {

// Rewrites one JPEG file every period with the current scene. Every version of
// the file gets its own modification second (a counter, not the clock), so a
// reader that compares whole seconds sees each rewrite as a new picture.
// While moving, the square advances on every rewrite along a path that never
// gives two nearby rewrites the same position.
class file_camera {
  public:
    explicit file_camera(std::string path, int period_ms = 150);
    ~file_camera();
    file_camera(const file_camera &) = delete;
    file_camera &operator=(const file_camera &) = delete;

    // Writes the first picture at once and starts rewriting.
    void start(const scene_frame &f);
    // Still scene (no square) or moving square of the given size.
    void still();
    void moving(int square_size = 60);
    // Stops rewriting; the file stays as it is.
    void pause();
    void resume();
    // Stops rewriting and removes the file.
    void remove();
    void stop();
    // Pads every version to the same size (zeros after the end of the
    // picture, which decoders ignore); on by default.
    void pad(bool on) { pad_ = on; }
    // Number of rewrites since start.
    int writes() const { return writes_; }

  private:
    void run();
    void write_one();

    std::string path_;
    int period_ms_;
    std::mutex mutex_;
    std::condition_variable cond_;
    scene_frame frame_;
    bool moving_ = false;
    bool paused_ = false;
    bool stop_ = false;
    std::atomic<bool> pad_{true};
    int step_ = 0;
    long mtime_ = 1000000000;
    std::atomic<int> writes_{0};
    std::thread thread_;
};

// A decoded picture: luminance only.
struct luma_picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> y;
};
// Decodes a JPEG file; false when it is not a readable JPEG.
bool read_jpeg_luma(const std::string &path, luma_picture *out);
// Pixels brighter than the textured background (the square is 235, the
// background at most 130), counted above the bottom text line.
int bright_pixels(const luma_picture &p);

// Regular files in dir (not links), sorted by name.
std::vector<std::string> list_files(const std::string &dir, const std::string &suffix = "");
using ::read_text;
std::vector<std::string> split_lines(const std::string &text);
std::vector<std::string> split_words(const std::string &line);
// How many lines of text are exactly line.
int count_lines(const std::string &text, const std::string &line);
// A file of the source tree below tests/ (helper scripts the tests run).
std::string source_file(const std::string &name);

// A fresh folder under /tmp whose name starts with prefix, removed with
// everything in it; path is empty when it could not be made. File camera URLs
// allow only letters, digits and "/_." in the path, so the prefix holds no
// other character (the part mkdtemp adds is letters and digits).
struct camera_dir {
    std::string path;
    explicit camera_dir(const std::string &prefix);
    ~camera_dir();
    camera_dir(const camera_dir &) = delete;
    camera_dir &operator=(const camera_dir &) = delete;
};

using ::count_of;
using ::run_command;

// A helper program (ffmpeg) run by a test; killed when the object goes.
class child_process {
  public:
    child_process() = default;
    ~child_process() { stop(); }
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    // Output goes to log_path. False when it could not be started.
    bool start(const std::vector<std::string> &argv, const std::string &log_path);
    void stop();

  private:
    int pid_ = -1;
};

using ::free_port;
using ::wait_listening;

// What ffprobe says about the first video stream of a movie.
struct movie_info {
    bool ok = false;
    std::string codec;
    long frames = 0;
    std::string text; // ffprobe's output, for messages
};
movie_info probe_movie(const std::string &path);

} // namespace e2e
