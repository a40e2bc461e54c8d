/*
 * Runs a shell script inside a VM booted by the run-in-vivid-vm harness, then reads on the host
 * what the script left in a per-run folder below the build tree. vm_run makes that folder when
 * constructed. run writes script.sh (a cd into the folder, the shell prelude, then the caller's
 * script), spawns the harness and polls until it ends. The stamped readers then parse the
 * uptime-prefixed files that the prelude's mark and start_daemon produce. The destructor removes
 * the folder unless keep, a failed test or TAVRIK_HW_KEEP asks otherwise. The free functions
 * decode JPEG, PPM and multipart captures into rgb_picture and measure colour bars and luma for
 * checks.
 */
#include "hw/vivid_vm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>

#include "support/test_util.hpp"

namespace hw {

namespace fs = std::filesystem;

// Shell helpers pasted before every script. start_daemon sends the daemon's standard error through
// a FIFO into stamp, which prefixes each line with the guest uptime. It keeps both pids in
// pid_NAME and stamp_NAME variables through eval, so stop_daemon can find them by name.
// stop_daemon waits for the daemon and records its status. It then waits for the stamp reader, so
// the log is complete before the mark. wait_log and wait_file poll ten times a second, so S
// seconds becomes S*10 tries; S=3 gives 30 tries of 0.1 s each.
const char *const script_prelude = R"SH(
mark() { read up _ < /proc/uptime; echo "$up $*" >> marks.txt; }
stamp() {
    while IFS= read -r l || [ -n "$l" ]; do
        read up _ < /proc/uptime
        printf '%s %s\n' "$up" "$l"
    done
}
start_daemon() {
    rm -f "/tmp/$1.fifo"; mkfifo "/tmp/$1.fifo"
    stamp < "/tmp/$1.fifo" > "$1.log" &
    eval "stamp_$1=\$!"
    "$TAVRIK" -n -c "$PWD/$1.conf" 2> "/tmp/$1.fifo" &
    eval "pid_$1=\$!"
    mark "started $1"
}
stop_daemon() {
    eval "p=\$pid_$1; s=\$stamp_$1"
    kill -TERM "$p" 2> /dev/null
    ( sleep 20; kill -KILL "$p" 2> /dev/null ) &
    w=$!
    wait "$p"
    echo $? > "$1.status"
    kill "$w" 2> /dev/null
    wait "$s"
    mark "stopped $1"
}
wait_log() {
    n=$(( $3 * 10 ))
    while ! grep -qF -- "$2" "$1.log" 2> /dev/null; do
        n=$((n - 1))
        if [ $n -le 0 ]; then mark "timeout $1: $2"; return 1; fi
        sleep 0.1
    done
}
wait_file() {
    n=$(( $2 * 10 ))
    while :; do
        for f in $1; do [ -e "$f" ] && return 0; done
        n=$((n - 1))
        if [ $n -le 0 ]; then mark "timeout file $1"; return 1; fi
        sleep 0.1
    done
}
# (busybox wget's own -T crashes; timeout bounds it instead)
get() { timeout 15 wget -q -O "$2" "$1" || echo "wget failed: $1" >&2; }
grab() { timeout "$3" wget -q -O "$2" "$1" 2> /dev/null; true; }
ctl() { v4l2-ctl -d "${DEV:-/dev/video0}" "$@"; }
)SH";

namespace {

// Returns the fallback both when the variable is unset and when it is set to an empty string, so
// an exported but empty ASAN_OPTIONS still gets the defaults.
std::string env_or(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

} // namespace

// mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable
// NUL-terminated buffer. On failure the test is marked failed and dir_ falls back to the hw-runs
// base itself. That failure also makes the destructor keep the folder, so the base is not removed.
vm_run::vm_run(const std::string &name) {
    std::string base = std::string(TAVRIK_BINARY_DIR) + "/hw-runs";
    fs::create_directories(base);
    std::string tmpl = base + "/" + name + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char *p = mkdtemp(buf.data());
    EXPECT_NE(p, nullptr) << "mkdtemp " << tmpl << ": " << strerror(errno);
    dir_ = p ? p : base;
}

// A run is kept when the current test has failed or when any test of the current suite has failed
// so far. Removal errors go into the error_code overload, so the destructor does not throw.
vm_run::~vm_run() {
    bool failed = ::testing::Test::HasFailure() ||
                  (::testing::UnitTest::GetInstance()->current_test_suite() &&
                   ::testing::UnitTest::GetInstance()->current_test_suite()->failed_test_count());
    if (keep_ || failed || getenv("TAVRIK_HW_KEEP")) {
        fprintf(stderr, "vivid VM run kept in %s\n", dir_.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Creates any missing parent folders first, so rel may name a nested path. Binary mode writes the
// text byte for byte.
void vm_run::write_file(const std::string &rel, const std::string &text) const {
    fs::path p = path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A file that is absent or cannot be opened yields an empty string. daemon_status and the stamped
// readers treat that as nothing recorded.
std::string vm_run::read_file(const std::string &rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool vm_run::exists(const std::string &rel) const {
    return fs::exists(path(rel));
}

// The script is prefixed with a cd into the run folder, exiting 125 if that fails, and then the
// prelude. It is handed to the harness along with the build tree to share, the two binaries to
// install and the sanitizer options. Those options come from the host environment when set.
int vm_run::run(const std::string &script, const vm_options &opt) {
    write_file("script.sh",
               std::string("cd '") + dir_ + "' || exit 125\n" + script_prelude + script);
    std::string harness = std::string(TAVRIK_SOURCE_DIR) + "/tests/hw/run-in-vivid-vm";
    std::vector<std::string> args = {
        harness,
        "--share",
        TAVRIK_BINARY_DIR,
        "--timeout",
        std::to_string(opt.timeout),
        "--mem",
        std::to_string(opt.mem),
        "--with",
        "v4l2-ctl",
        "--with",
        TAVRIK_EXE,
        "--env",
        std::string("TAVRIK=") + TAVRIK_EXE,
        "--env",
        "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"),
        "--env",
        "UBSAN_OPTIONS=" + env_or("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")};
    if (!opt.vivid_opts.empty()) {
        args.push_back("--vivid-opts");
        args.push_back(opt.vivid_opts);
    }
    // Everything after -- is the command the harness runs in the guest. The script path works
    // there because the build tree is shared at the same path.
    args.insert(args.end(), {"--", "sh", path("script.sh")});

    std::string out_path = path("vm-output.txt");
    pid_t pid = spawn_logged(args, out_path, SIGTERM);
    // A negative pid means the harness could not be started, which is reported with the VM failure
    // code 125.
    if (pid < 0) return 125;
    // The harness bounds the script itself; this only guards against a
    // harness that hangs, with room for installing packages and booting.
    int status = -1;
    // Polls every 100 ms instead of blocking, so the loop can give up. The limit is the script
    // timeout plus 420 s; the default 600 s gives up after 1020 s, then stops the harness and
    // returns 124.
    for (int waited_ms = 0;; waited_ms += 100) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (waited_ms > (opt.timeout + 420) * 1000) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            output_ = read_file("vm-output.txt") + "\n(harness did not end; stopped)\n";
            return 124;
        }
        usleep(100 * 1000);
    }
    output_ = read_file("vm-output.txt");
    // A harness ended by a signal maps to 128 plus the signal number, the way shells report it;
    // SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Parses lines of the form UPTIME TEXT. A line is kept only when strtod consumes exactly the
// characters before the first space. Lines with no space, or with a prefix like "12.5x", are
// skipped silently.
std::vector<stamped_line> read_stamped(const std::string &text) {
    std::vector<stamped_line> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        stamped_line l;
        char *end = nullptr;
        l.t = strtod(line.c_str(), &end);
        if (end != line.c_str() + sp) continue;
        l.text = line.substr(sp + 1);
        out.push_back(l);
    }
    return out;
}

} // namespace

std::vector<stamped_line> vm_run::stamped(const std::string &rel) const {
    return read_stamped(read_file(rel));
}

std::vector<stamped_line> vm_run::log_lines(const std::string &daemon) const {
    return stamped(daemon + ".log");
}

std::vector<stamped_line> vm_run::marks() const {
    return stamped("marks.txt");
}

// rfind(text, 0) == 0 is a prefix test, so mark_time("started a") also matches a mark "started
// ab". The first match in file order wins.
double vm_run::mark_time(const std::string &text) const {
    for (const auto &m : marks())
        if (m.text.rfind(text, 0) == 0) return m.t;
    return -1;
}

// Uses a substring match, unlike mark_time. Lines stamped before from are skipped, so the search
// can begin at a mark's time.
double vm_run::log_time(const std::string &daemon, const std::string &text, double from) const {
    for (const auto &l : log_lines(daemon))
        if (l.t >= from && l.text.find(text) != std::string::npos) return l.t;
    return -1;
}

int vm_run::log_count(const std::string &daemon, const std::string &text) const {
    int n = 0;
    for (const auto &l : log_lines(daemon))
        if (l.text.find(text) != std::string::npos) n++;
    return n;
}

// An absent or empty status file gives -1. atoi reads the number stop_daemon echoed and stops at
// its trailing newline.
int vm_run::daemon_status(const std::string &daemon) const {
    std::string s = read_file(daemon + ".status");
    if (s.empty()) return -1;
    return atoi(s.c_str());
}

// An error, such as rel not existing, ends the walk and keeps what was collected so far.
// is_regular_file follows links, so symlinks are excluded separately. Paths are made relative to
// the run folder, not to rel, and sorted so the order does not depend on the directory listing.
// The empty default suffix matches every regular file.
std::vector<std::string> vm_run::files(const std::string &rel, const std::string &suffix) const {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path root = path(rel);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        std::string name = it->path().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(fs::relative(it->path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The library's error manager is the first member, so the pointer libjpeg holds in cinfo->err can
// be cast back to the whole struct to reach the jump buffer.
struct jpeg_error {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process, with a jump back into
// decode_jpeg's setjmp.
void on_jpeg_error(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<jpeg_error *>(cinfo->err)->jump, 1);
}

std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Input shorter than four bytes is refused before the library is touched. After that, any libjpeg
// error longjmps to the setjmp, which destroys the decompressor and returns false.
bool decode_jpeg(const std::vector<unsigned char> &data, rgb_picture *out) {
    if (data.size() < 4) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Set after the header is read and before decompression starts, so grey and colour JPEGs alike
    // come out at three bytes a pixel. Each scanline below is then decoded straight into its own
    // row of px.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    out->px.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->px.data() + static_cast<size_t>(cinfo.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool read_jpeg(const std::string &path, rgb_picture *out) {
    return decode_jpeg(read_bytes(path), out);
}

// Accepts only a maxval of 255. %n records where the header ended, and one byte more skips the
// single whitespace after the maxval. For "P6\n160 120\n255\n", n is 14, the pixels start at 15,
// and 160*120*3 = 57600 bytes must follow or the file is refused.
bool read_ppm(const std::string &path, rgb_picture *out) {
    std::vector<unsigned char> d = read_bytes(path);
    // "P6\n%d %d\n255\n" then the pixels.
    int w = 0, h = 0, max = 0, n = 0;
    if (sscanf(reinterpret_cast<const char *>(d.data()), "P6 %d %d %d%n", &w, &h, &max, &n) != 3 ||
        max != 255 || w <= 0 || h <= 0)
        return false;
    size_t start = static_cast<size_t>(n) + 1;
    size_t bytes = static_cast<size_t>(w) * h * 3;
    if (d.size() < start + bytes) return false;
    out->width = w;
    out->height = h;
    out->px.assign(d.begin() + static_cast<long>(start),
                   d.begin() + static_cast<long>(start + bytes));
    return true;
}

// Finds each Content-Length header and takes that many bytes after the next blank line as one
// picture. With length 5 and the body at offset 100, bytes 100 to 104 are taken and the next
// search starts at 105, past the picture's data. A zero, negative or unparsable length, a header
// with no blank line after it, or a picture cut short ends the scan.
std::vector<std::vector<unsigned char>> stream_pictures(const std::string &path) {
    std::vector<std::vector<unsigned char>> out;
    std::vector<unsigned char> d = read_bytes(path);
    std::string s(d.begin(), d.end());
    const std::string key = "Content-Length:";
    for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + 1)) {
        long len = atol(s.c_str() + p + key.size());
        size_t body = s.find("\r\n\r\n", p);
        if (len <= 0 || body == std::string::npos) break;
        body += 4;
        if (body + static_cast<size_t>(len) > s.size()) break; // cut off by the end of the capture
        out.emplace_back(d.begin() + static_cast<long>(body),
                         d.begin() + static_cast<long>(body + len));
        p = body + static_cast<size_t>(len) - 1;
    }
    return out;
}

// Indexed like bar_names, so bar b's expected channels and its name share an index.
const int bar_rgb75[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
const char *const bar_names[8] = {"white",   "yellow", "cyan", "green",
                                  "magenta", "red",    "blue", "black"};

// Each bar is width/8 columns wide. Only its middle in x (a quarter of the bar width is skipped at
// each side) and the middle half in y are averaged, to stay clear of edges. With width 640, bw is
// 80 and bar 2 averages x from 180 to 219. A picture too small to leave any pixel, such as width
// below 8, gives -1 for every channel.
bar_means colour_bars(const rgb_picture &p) {
    bar_means m{};
    int bw = p.width / 8;
    for (int b = 0; b < 8; b++) {
        double sum[3] = {0, 0, 0};
        long n = 0;
        for (int y = p.height / 4; y < p.height * 3 / 4; y++)
            for (int x = b * bw + bw / 4; x < (b + 1) * bw - bw / 4; x++) {
                const unsigned char *q = &p.px[(static_cast<size_t>(y) * p.width + x) * 3];
                for (int c = 0; c < 3; c++)
                    sum[c] += q[c];
                n++;
            }
        for (int c = 0; c < 3; c++)
            m.c[b][c] = n ? sum[c] / n : -1;
    }
    return m;
}

// Applies the luma weights to every pixel. An empty picture returns 0 instead of dividing by zero.
double mean_luma(const rgb_picture &p) {
    double sum = 0;
    size_t n = p.px.size() / 3;
    for (size_t i = 0; i < n; i++)
        sum += 0.299 * p.px[3 * i] + 0.587 * p.px[3 * i + 1] + 0.114 * p.px[3 * i + 2];
    return n ? sum / n : 0;
}

} // namespace hw
