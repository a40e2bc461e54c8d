#pragma once
// The real tavrik binary against the kernel's vivid driver: one boot of a
// small VM (run-in-vivid-vm) runs a shell script that starts the daemon,
// works vivid's controls and fetches from the daemon's servers; everything
// it leaves lands in a folder of the build tree, which the VM shares at the
// same path, and the test reads it on the host afterwards.

#include <map>
#include <string>
#include <vector>

namespace hw {

// Shell functions every script may use (busybox sh in the VM):
//   mark TEXT              appends "UPTIME TEXT" to marks.txt
//   start_daemon NAME      runs tavrik on NAME.conf; its standard error, each
//                          line prefixed with the uptime, goes to NAME.log
//   stop_daemon NAME       SIGTERM (SIGKILL after 20 s); status to NAME.status
//   wait_log NAME TEXT S   waits up to S seconds for TEXT in NAME.log; 1 = never
//   wait_file GLOB S       waits up to S seconds for a file matching GLOB
//   get URL FILE           one HTTP GET with busybox wget, body to FILE
//   grab URL FILE S        reads an endless reply (the stream) for S seconds
//   ctl ARGS...            v4l2-ctl on $DEV (default /dev/video0)
// The script runs in the run folder; $TAVRIK is the binary.
extern const char *const script_prelude;

// One line of a daemon log or of marks.txt: guest uptime and text.
struct stamped_line {
    double t = 0;
    std::string text;
};

struct vm_options {
    std::string vivid_opts;
    int timeout = 600; // seconds for the script, boot excluded
    int mem = 1280;    // MiB; the sanitizer build needs room for its shadow and quarantine
};

// A folder below the build tree for one boot, removed afterwards unless
// TAVRIK_HW_KEEP is set or a check failed.
class vm_run {
  public:
    explicit vm_run(const std::string &name);
    ~vm_run();
    vm_run(const vm_run &) = delete;
    vm_run &operator=(const vm_run &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    void write_file(const std::string &rel, const std::string &text) const;
    std::string read_file(const std::string &rel) const;
    bool exists(const std::string &rel) const;

    // Boots the VM and runs the prelude plus script there. Returns the
    // script's exit status, 124 on timeout, 125 when the VM failed.
    int run(const std::string &script, const vm_options &opt);
    // What the harness and the script wrote to standard output and error.
    const std::string &output() const { return output_; }

    // Lines of a file written with uptimes first (logs, marks, event commands).
    std::vector<stamped_line> stamped(const std::string &rel) const;
    std::vector<stamped_line> log_lines(const std::string &daemon) const;
    std::vector<stamped_line> marks() const;
    // Time of the first mark whose text starts with text, or -1.
    double mark_time(const std::string &text) const;
    // Time of the first log line at or after from containing text, or -1.
    double log_time(const std::string &daemon, const std::string &text, double from = 0) const;
    // Log lines containing text.
    int log_count(const std::string &daemon, const std::string &text) const;
    // The daemon's exit status as stop_daemon recorded it, or -1.
    int daemon_status(const std::string &daemon) const;
    // Regular files below rel (relative paths, sorted) ending in suffix.
    std::vector<std::string> files(const std::string &rel, const std::string &suffix = "") const;

    // Keep the folder for a look after the test.
    void keep() { keep_ = true; }

  private:
    std::string dir_;
    std::string output_;
    bool keep_ = false;
};

// An RGB picture, three bytes a pixel.
struct rgb_picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> px;
};

bool decode_jpeg(const std::vector<unsigned char> &data, rgb_picture *out);
bool read_jpeg(const std::string &path, rgb_picture *out);
bool read_ppm(const std::string &path, rgb_picture *out);
// The complete JPEG pictures in a multipart stream capture, in order.
std::vector<std::vector<unsigned char>> stream_pictures(const std::string &path);

// Mean red, green, blue of the centre of each of vivid's eight colour bars
// (bars of width / 8, away from their edges and from the top and bottom).
struct bar_means {
    double c[8][3];
};
bar_means colour_bars(const rgb_picture &p);

// vivid's 75% colour bars in order: white, yellow, cyan, green, magenta,
// red, blue, black; each channel 191 or 0.
extern const int bar_rgb75[8][3];
extern const char *const bar_names[8];

// Mean of the luma (0.299 R + 0.587 G + 0.114 B) over the whole picture.
double mean_luma(const rgb_picture &p);

} // namespace hw
