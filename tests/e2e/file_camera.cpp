/*
 * Simulates a camera by rewriting one JPEG file on a background thread, and gives the end-to-end
 * tests helpers to read pictures back, list and split output, and handle temporary folders, child
 * processes and movie probes. start draws the first picture and then starts a thread that redraws
 * the scene every period unless paused, sliding the square while moving. still, moving, pause,
 * resume and remove change the shared state under the same mutex the thread holds while drawing.
 * stop sets a flag, wakes the thread and joins it, and the destructor calls it. Each picture goes
 * to a temporary file that is then renamed over the path, so a reader never sees a half-written
 * one.
 */
#include "e2e/file_camera.hpp"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <jpeglib.h>
#include <sstream>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/movie_probe.hpp"

namespace e2e {

file_camera::file_camera(std::string path, int period_ms)
    : path_(std::move(path)), period_ms_(period_ms) {}

file_camera::~file_camera() {
    stop();
}

void file_camera::start(const scene_frame &f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_ = f;
        write_one();
    }
    // The thread starts only after the first picture exists, so the file is there from the start.
    // start is for one call per object: assigning a new thread while the old one is joinable
    // terminates the program.
    thread_ = std::thread([this] { run(); });
}

void file_camera::still() {
    std::lock_guard<std::mutex> lock(mutex_);
    moving_ = false;
    frame_.square_x = -1;
}

void file_camera::moving(int square_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    moving_ = true;
    frame_.square_size = square_size;
}

void file_camera::pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void file_camera::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
}

// Pausing first keeps the thread from writing the file back after it is unlinked.
void file_camera::remove() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
    unlink(path_.c_str());
}

void file_camera::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cond_.notify_all();
    // The joinable check lets stop run from the destructor when start was never called, and lets
    // it run twice.
    if (thread_.joinable()) thread_.join();
}

void file_camera::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The timed wait serves both as the period's sleep and as the wake-up from stop; a
        // spurious wake only writes a picture early.
        cond_.wait_for(lock, std::chrono::milliseconds(period_ms_));
        if (stop_) break;
        if (!paused_) write_one();
    }
}

// Called with mutex_ held.
void file_camera::write_one() {
    if (moving_) {
        // Steps of 13 and 7 pixels: two pictures taken up to a few rewrites
        // apart always show the square in clearly different places.
        int room_x = frame_.width - frame_.square_size - 20;
        int room_y = frame_.height - frame_.square_size - 70;
        // The modulo keeps the square inside the frame with margins; e.g. with room_x 100, steps
        // 0, 1, 2 and 8 give x of 10, 23, 36 and 14. room_x and room_y must be positive.
        frame_.square_x = 10 + (step_ * 13) % room_x;
        frame_.square_y = 30 + (step_ * 7) % room_y;
        step_++;
    }
    std::vector<unsigned char> jpeg = scene_jpeg(frame_);
    // Every version the same size: a reader that takes the size from one
    // version and the bytes from the next still gets a whole picture.
    const size_t padded = 64 * 1024;
    if (pad_ && jpeg.size() < padded) jpeg.resize(padded, 0);
    std::string tmp = path_ + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, jpeg.data(), jpeg.size()) == static_cast<ssize_t>(jpeg.size());
    struct timespec times[2];
    // mtime_ goes up by one second per picture, so every version has its own modification time
    // even when several are written within one real second.
    times[0].tv_sec = times[1].tv_sec = ++mtime_;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Putting ok last keeps futimens and close running after a failed write, so the descriptor is
    // always closed.
    ok = futimens(fd, times) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // The rename replaces the file in one step; writes_ counts only pictures that reached path.
    if (ok && rename(tmp.c_str(), path_.c_str()) == 0) writes_++;
}

namespace {

struct jpeg_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo) {
    // Jumps back to the setjmp in read_jpeg_luma instead of letting libjpeg's default handler end
    // the process; the cast works because mgr is the first member of jpeg_error.
    longjmp(reinterpret_cast<jpeg_error *>(cinfo->err)->jump, 1);
}

} // namespace

bool read_jpeg_luma(const std::string &path, luma_picture *out) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(fp);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, fp);
    jpeg_read_header(&cinfo, TRUE);
    // Asking for grayscale makes libjpeg output one luma byte per pixel, so each row fits width
    // bytes of out->y.
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->y.assign(static_cast<size_t>(out->width) * out->height, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->y[static_cast<size_t>(cinfo.output_scanline) * out->width];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(fp);
    return true;
}

int bright_pixels(const luma_picture &p) {
    int count = 0;
    // The bottom 40 rows are left out of the count; a picture 40 rows high or less gives 0.
    int rows = std::max(0, p.height - 40);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < p.width; c++)
            count += p.y[static_cast<size_t>(r) * p.width + c] > 200;
    return count;
}

std::vector<std::string> list_files(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        // lstat rather than stat, so symbolic links are skipped along with directories.
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name.size() < suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::stringstream ss(line);
    std::string w;
    while (ss >> w)
        words.push_back(w);
    return words;
}

int count_lines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const std::string &l : split_lines(text))
        n += l == line;
    return n;
}

std::string source_file(const std::string &name) {
    return std::string(TAVRIK_SOURCE_DIR) + "/tests/" + name;
}

camera_dir::camera_dir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    // When mkdtemp fails, path stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl.data())) path = tmpl;
}

camera_dir::~camera_dir() {
    if (!path.empty()) run_command("rm -rf '" + path + "'");
}

bool child_process::start(const std::vector<std::string> &argv, const std::string &log_path) {
    pid_ = spawn_logged(argv, log_path, SIGKILL);
    return pid_ > 0;
}

void child_process::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Resetting pid_ makes a second stop do nothing.
    pid_ = -1;
}

movie_info probe_movie(const std::string &path) {
    std::map<std::string, std::string> kv = movie_test::probe(path);
    movie_info info;
    // operator[] yields an empty string for a missing key, so a probe without codec_name gives ok
    // false, and a missing frame count gives 0 through atol.
    info.text = kv.count("error") ? kv["error"] : "";
    info.codec = kv["codec_name"];
    info.frames = atol(kv["nb_read_frames"].c_str());
    info.ok = !info.codec.empty();
    return info;
}

} // namespace e2e
