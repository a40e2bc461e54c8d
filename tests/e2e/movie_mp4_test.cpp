// MP4 movies of the real daemon as people watch them: headless Chromium
// plays the movie of an event in a <video> element from a page this test
// serves, and a daemon killed with SIGKILL in the middle of an event leaves
// a movie that ffprobe reads and Chromium plays up to its last fragment.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/file_camera.hpp"
#include "output/ffmpeg.hpp"
#include "support/movie_probe.hpp"
#include "support/tavrik_process.hpp"

namespace {

using e2e::count_of;
using e2e::file_camera;

// A small HTTP/1.1 server on loopback for the browser: files of one folder
// (with byte ranges, as media players ask for them) and "/result?..." where
// the page reports what its <video> element did.
class page_server {
  public:
    explicit page_server(std::string root) : root_(std::move(root)) {
        listen_fd_ = listen_loopback(&port_);
        if (listen_fd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~page_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (std::thread &t : clients_)
            t.join();
        close(listen_fd_);
    }
    page_server(const page_server &) = delete;
    page_server &operator=(const page_server &) = delete;

    int port() const { return port_; }

    // The query of the first report whose "what" is final, or "" when none
    // came in time. Every report is kept in reports().
    std::string wait_final(double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return !final_.empty(); });
        return final_;
    }
    std::string reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            clients_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
    }

    static bool send_all(int fd, const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    static void reply(int fd, const std::string &status, const std::string &headers,
                      const std::string &body) {
        std::string head = "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n" + headers + "\r\n";
        if (send_all(fd, head.data(), head.size())) send_all(fd, body.data(), body.size());
    }

    void serve(int fd) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            req.append(buf, static_cast<size_t>(n));
        }
        size_t sp1 = req.find(' ');
        size_t sp2 = req.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);

        if (target.rfind("/result?", 0) == 0) {
            std::string query = target.substr(8);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reports_ += query + "\n";
                if (final_.empty() && query.find("what=meta") == std::string::npos) final_ = query;
            }
            cond_.notify_all();
            reply(fd, "204 No Content", "", "");
            return;
        }

        std::string name = target.substr(1, target.find('?') - 1);
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
            reply(fd, "404 Not Found", "", "");
            return;
        }
        std::vector<unsigned char> data = movie_test::read_file(root_ + "/" + name);
        struct stat st;
        if (stat((root_ + "/" + name).c_str(), &st) != 0) {
            reply(fd, "404 Not Found", "", "");
            return;
        }
        std::string type = name.size() > 4 && name.substr(name.size() - 4) == ".mp4"
                               ? "video/mp4"
                               : "text/html; charset=utf-8";
        std::string body(data.begin(), data.end());
        std::string headers = "Content-Type: " + type + "\r\nAccept-Ranges: bytes\r\n";

        // "Range: bytes=first-[last]", as media elements ask.
        size_t r = req.find("\r\nRange: bytes=");
        if (r != std::string::npos && !body.empty()) {
            size_t first = strtoul(req.c_str() + r + 15, nullptr, 10);
            size_t dash = req.find('-', r + 15);
            size_t last = body.size() - 1;
            if (dash != std::string::npos && isdigit(static_cast<unsigned char>(req[dash + 1])))
                last = std::min(last,
                                static_cast<size_t>(strtoul(req.c_str() + dash + 1, nullptr, 10)));
            if (first >= body.size() || first > last) {
                reply(fd, "416 Range Not Satisfiable",
                      "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n", "");
                return;
            }
            headers += "Content-Range: bytes " + std::to_string(first) + "-" +
                       std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n";
            reply(fd, "206 Partial Content", headers, body.substr(first, last - first + 1));
            return;
        }
        reply(fd, "200 OK", headers, body);
    }

    std::string root_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> clients_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::string reports_;
    std::string final_;
};

// The page: plays the movie named after '#' in a muted <video> element and
// reports its metadata, then how playback ended ("ended", "error" or
// "stalled" when time stops moving for 20 seconds).
const char *const kPlayerPage = R"(<!doctype html>
<html><head><title>movie</title></head><body>
<script>
const movie = location.hash.slice(1);
const v = document.createElement('video');
v.muted = true;
v.preload = 'auto';
let done = false, last = -1, still = 0;
function report(what) {
  if (done) return;
  if (what !== 'meta') done = true;
  const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : {totalVideoFrames: -1};
  const fields = {what: what, duration: v.duration, time: v.currentTime,
                  width: v.videoWidth, height: v.videoHeight,
                  frames: q.totalVideoFrames, error: v.error ? v.error.code : 0};
  fetch('/result?' + new URLSearchParams(fields).toString());
}
v.addEventListener('loadedmetadata', () => report('meta'));
v.addEventListener('ended', () => report('ended'));
v.addEventListener('error', () => report('error'));
setInterval(() => {
  if (v.currentTime === last) { if (++still >= 20) report('stalled'); }
  else { still = 0; last = v.currentTime; }
}, 1000);
v.src = movie;
document.body.appendChild(v);
v.play().catch(() => {});
</script></body></html>
)";

std::map<std::string, std::string> parse_query(const std::string &q) {
    std::map<std::string, std::string> kv;
    size_t pos = 0;
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string::npos) amp = q.size();
        std::string part = q.substr(pos, amp - pos);
        size_t eq = part.find('=');
        if (eq != std::string::npos) kv[part.substr(0, eq)] = part.substr(eq + 1);
        pos = amp + 1;
    }
    return kv;
}

const char *chromium_path() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// What the browser's <video> element made of a movie.
struct playback {
    bool reported = false;
    std::map<std::string, std::string> result; // the final report
    std::string all;                           // every report, for messages
};

// Serves the movie next to the player page and has a fresh headless
// Chromium play it. Chromium and its helpers run in a process group of
// their own, ended as a whole afterwards.
playback play_in_chromium(const std::string &movie, const std::string &scratch) {
    playback out;
    const char *chromium = chromium_path();
    if (!chromium) {
        ADD_FAILURE() << "chromium is not installed (./scripts/install-deps installs it)";
        return out;
    }
    std::string root = scratch + "/www";
    std::string profile = scratch + "/chromium-profile";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(profile);
    std::filesystem::copy_file(movie, root + "/movie.mp4");
    {
        FILE *f = fopen((root + "/player.html").c_str(), "w");
        if (!f) {
            ADD_FAILURE() << "cannot write the page";
            return out;
        }
        fputs(kPlayerPage, f);
        fclose(f);
    }
    page_server server(root);
    if (server.port() <= 0) {
        ADD_FAILURE() << "page server did not start";
        return out;
    }
    std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/player.html#movie.mp4";
    std::vector<std::string> args = chromium_command(chromium, profile);
    args.insert(args.end(), {"--mute-audio", "--autoplay-policy=no-user-gesture-required", url});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = scratch + "/chromium.log";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return out;
    }
    setpgid(pid, pid);

    std::string final_report = server.wait_final(90);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    out.all = server.reports();
    out.reported = !final_report.empty();
    out.result = parse_query(final_report);
    if (!out.reported)
        ADD_FAILURE() << "no result from the page; reports:\n"
                      << out.all << "chromium log:\n"
                      << e2e::read_text(log);
    return out;
}

// ffprobe: codec, frame count, frame rate and duration of the movie.
struct probed {
    std::string codec;
    std::string format;
    long frames = 0;
    double rate = 0;
    double duration = 0;
    std::string errors;
};

probed probe_mp4(const std::string &path) {
    std::string out = e2e::run_command(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=codec_name,nb_read_frames,r_frame_rate:format=format_name,duration "
        "-of default=nw=1 " +
        movie_test::quoted(path) + " 2>&1");
    probed p;
    for (const std::string &line : e2e::split_lines(out)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            p.errors += line + "\n";
            continue;
        }
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name") p.codec = v;
        if (k == "format_name") p.format = v;
        if (k == "nb_read_frames") p.frames = atol(v.c_str());
        if (k == "duration") p.duration = atof(v.c_str());
        if (k == "r_frame_rate") {
            size_t slash = v.find('/');
            double den = slash == std::string::npos ? 1 : atof(v.c_str() + slash + 1);
            p.rate = den > 0 ? atof(v.c_str()) / den : 0;
        }
    }
    return p;
}

// Lines "<kind> <args...>" the event commands wrote.
std::vector<std::vector<std::string>> lines_of(const std::string &path, const std::string &kind) {
    std::vector<std::vector<std::string>> out;
    for (const std::string &line : e2e::split_lines(e2e::read_text(path))) {
        std::vector<std::string> w = e2e::split_words(line);
        if (!w.empty() && w[0] == kind) out.push_back(w);
    }
    return out;
}

// The daemon on a file camera at one frame a second, writing mp4 movies.
class Mp4Run : public ::testing::Test {
  protected:
    void SetUp() override {
        // File camera URLs allow only letters, digits and "/_." in the path.
        ASSERT_FALSE(camdir.empty());
        cam = std::make_unique<file_camera>(camdir + "/cam.jpg");
        out = proc.path("out");
        cmds = proc.path("commands.txt");
    }

    void TearDown() override {
        cam.reset();
        proc.stop(15);
        if (HasFailure()) ADD_FAILURE() << "daemon log:\n" << proc.log();
    }

    void start(const std::string &extra) {
        std::string conf = "netcam_url file://" + camdir + "/cam.jpg\n" +
                           "framerate 2\nminimum_frame_time 1\n" + "target_dir " + out + "\n" +
                           "text_right\nquiet on\n" + "ffmpeg_cap_new on\n" +
                           "ffmpeg_video_codec mp4\n" + "on_picture_save echo picture %f >> " +
                           cmds + "\n" + "on_movie_start echo movie %f >> " + cmds + "\n" +
                           "on_movie_end echo movieend %f >> " + cmds + "\n" + extra;
        cam->start(scene_frame{});
        proc.write_file("tavrik.conf", conf);
        ASSERT_TRUE(proc.start({"-n", "-d", "6", "-c", proc.path("tavrik.conf")}));
        ASSERT_TRUE(proc.wait_for_log("] Thread 1 started", 15)) << proc.log();
    }

    // Detection is on once the camera has read about a dozen pictures.
    bool settle() const {
        for (double t = 0; t < 40; t += 0.1) {
            if (count_of(proc.log(), "processing new file image") >= 12) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    bool wait_for(const std::string &kind, size_t count, double seconds) const {
        for (double t = 0; t < seconds; t += 0.1) {
            if (lines_of(cmds, kind).size() >= count) return true;
            sleep_seconds(0.1);
        }
        return false;
    }

    // The one movie the daemon announced.
    std::string movie_path() const {
        auto movies = lines_of(cmds, "movie");
        EXPECT_EQ(movies.size(), 1u) << e2e::read_text(cmds);
        return movies.empty() || movies[0].size() < 2 ? "" : movies[0][1];
    }

    tavrik_process proc;
    e2e::camera_dir folder{"tavrik_mp4_"};
    const std::string &camdir = folder.path;
    std::string out, cmds;
    std::unique_ptr<file_camera> cam;
};

TEST_F(Mp4Run, EventMoviePlaysInChromiumToItsEnd) {
    start("gap 2\n");
    ASSERT_TRUE(settle());
    cam->moving();
    sleep_seconds(5);
    cam->still();
    ASSERT_TRUE(wait_for("movieend", 1, 15)) << e2e::read_text(cmds);
    proc.signal(SIGTERM);
    proc.wait(20);

    std::string movie = movie_path();
    ASSERT_FALSE(movie.empty());
    EXPECT_EQ(movie.substr(movie.size() - 4), ".mp4");
    probed p = probe_mp4(movie);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.format, "mov,mp4,m4a,3gp,3g2,mj2");
    // One movie frame per saved picture.
    size_t pictures = lines_of(cmds, "picture").size();
    EXPECT_GE(pictures, 3u);
    EXPECT_EQ(p.frames, static_cast<long>(pictures));
    EXPECT_EQ(movie_test::decode_errors(movie), "");

    playback b = play_in_chromium(movie, proc.dir());
    ASSERT_TRUE(b.reported);
    EXPECT_EQ(b.result["what"], "ended") << b.all;
    EXPECT_EQ(b.result["error"], "0") << b.all;
    EXPECT_EQ(b.result["width"], "320") << b.all;
    EXPECT_EQ(b.result["height"], "240") << b.all;
    double duration = atof(b.result["duration"].c_str());
    EXPECT_GT(duration, 0) << b.all;
    EXPECT_NEAR(duration, p.duration, 0.1) << b.all;
    EXPECT_NEAR(atof(b.result["time"].c_str()), duration, 0.1) << b.all;
    EXPECT_GT(atol(b.result["frames"].c_str()), 0) << b.all;
}

// SIGKILL halfway through an event: nothing is closed, yet the movie holds
// every fragment completed before (a key frame, and so a fragment, every two
// seconds of movie), ffprobe reads them and Chromium plays them to the end.
TEST_F(Mp4Run, KilledMidEventLeavesAMovieThatPlaysToItsLastFragment) {
    start("gap 60\n");
    ASSERT_TRUE(settle());
    cam->moving();
    ASSERT_TRUE(wait_for("picture", 14, 40)) << e2e::read_text(cmds);
    ASSERT_TRUE(proc.signal(SIGKILL));
    int status = proc.wait(10);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    sleep_seconds(0.5); // picture commands started before the kill
    EXPECT_TRUE(lines_of(cmds, "movieend").empty());

    std::string movie = movie_path();
    ASSERT_FALSE(movie.empty());
    probed p = probe_mp4(movie);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    ASSERT_GT(p.rate, 0);
    const long pictures = static_cast<long>(lines_of(cmds, "picture").size());
    // At most the fragment being written is lost: one key-frame interval,
    // plus the frame whose picture was saved just before the kill.
    const long interval = static_cast<long>(FFMPEG_KEYFRAME_SECONDS * p.rate + 0.5);
    EXPECT_GE(p.frames, pictures - interval - 1) << pictures << " pictures";
    EXPECT_LE(p.frames, pictures);
    EXPECT_GT(p.frames, pictures / 2) << pictures << " pictures";
    EXPECT_EQ(movie_test::decode_errors(movie), "");

    playback b = play_in_chromium(movie, proc.dir());
    ASSERT_TRUE(b.reported);
    EXPECT_EQ(b.result["what"], "ended") << b.all;
    EXPECT_EQ(b.result["error"], "0") << b.all;
    EXPECT_EQ(b.result["width"], "320") << b.all;
    double duration = atof(b.result["duration"].c_str());
    EXPECT_NEAR(duration, static_cast<double>(p.frames) / p.rate, 0.1) << b.all;
    EXPECT_NEAR(atof(b.result["time"].c_str()), duration, 0.1) << b.all;
}

} // namespace
