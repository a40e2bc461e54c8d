// "mp4" (H.264) and "hevc" (H.265) movies: what ffprobe reads in them, the
// fragmented layout that keeps a cut-off movie readable, the mapping of the
// rate options onto x264/x265, and a writer killed in the middle of a movie.

#include "output/ffmpeg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "camera/context.hpp"
#include "support/movie_probe.hpp"

using namespace movie_test;

// libx265 3.5 keeps about 1 kB of every encoder it opens (in
// x265_encoder_open, whatever the settings); that is the library's, and its
// stack cannot be told from others of the library (no frame pointers), so
// the library's leaks are not counted here. Its much larger leak of
// loop-filter rows without SAO is guarded by the settings test instead.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

constexpr int W = 320;
constexpr int H = 240;
constexpr int RATE = 10;
constexpr int BPS = 400000;
const std::string kMp4Formats = "mov,mp4,m4a,3gp,3g2,mj2";

struct name_buffer {
    char buf[PATH_MAX_TAVRIK];
    explicit name_buffer(const std::string &s) { snprintf(buf, sizeof(buf), "%s", s.c_str()); }
};

// Frame n: the moving-square scene with a fine texture that changes from
// frame to frame, so the encoder has to spend bits on every frame.
std::vector<unsigned char> textured(int n) {
    std::vector<unsigned char> img = scene(W, H, n % 60);
    unsigned seed = 7u + static_cast<unsigned>(n);
    for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
        seed = seed * 1103515245u + 12345u;
        img[i] = static_cast<unsigned char>(img[i] / 2 + (seed >> 26) * 2);
    }
    return img;
}

enum class content { plain, textured };

// Opens a movie, writes frames [0, n) alternating the two ways of feeding
// frames, and returns it still open.
ffmpeg *write_movie(const char *codec, char *name, std::vector<unsigned char> &fixed, int n,
                    content what = content::plain, int bps = BPS, int vbr = 0) {
    fixed.assign(static_cast<size_t>(W) * H * 3 / 2, 0);
    const size_t luma = static_cast<size_t>(W) * H;
    ffmpeg *ff = ffmpeg_open(codec, name, fixed.data(), fixed.data() + luma,
                             fixed.data() + luma * 5 / 4, W, H, RATE, bps, vbr);
    if (!ff) return nullptr;
    for (int i = 0; i < n; ++i) {
        std::vector<unsigned char> img = what == content::textured ? textured(i) : scene(W, H, i);
        if (i % 2) {
            fixed = img;
            ffmpeg_put_image(ff);
        } else {
            ffmpeg_put_other_image(ff, img.data(), img.data() + luma, img.data() + luma * 5 / 4);
        }
    }
    return ff;
}

// Indices of the key frames among the video packets, in file order, and the
// packet count.
std::pair<std::vector<int>, int> key_frames(const std::string &file) {
    std::string out = run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                  "packet=flags -of csv=p=0 " +
                                  quoted(file) + " 2>&1");
    std::vector<int> keys;
    int n = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (!line.empty()) {
            if (line[0] == 'K') keys.push_back(n);
            ++n;
        }
        pos = end + 1;
    }
    return {keys, n};
}

struct box {
    std::string type;
    size_t offset;
    size_t size;   // what the file holds of it
    bool complete; // the file holds all of it
};

// The top-level boxes of an MP4 file, in order. A box that runs past the end
// of the file (cut off) is listed with the size that is there.
std::vector<box> top_boxes(const std::vector<unsigned char> &d) {
    std::vector<box> out;
    size_t pos = 0;
    while (pos + 8 <= d.size()) {
        uint64_t size = (uint64_t{d[pos]} << 24) | (uint64_t{d[pos + 1]} << 16) |
                        (uint64_t{d[pos + 2]} << 8) | d[pos + 3];
        std::string type(reinterpret_cast<const char *>(&d[pos + 4]), 4);
        size_t header = 8;
        if (size == 1 && pos + 16 <= d.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | d[pos + 8 + i];
            header = 16;
        } else if (size == 0) {
            size = d.size() - pos;
        }
        if (size < header) break;
        size_t have = static_cast<size_t>(std::min<uint64_t>(size, d.size() - pos));
        out.push_back({type, pos, have, have == size});
        pos += have;
    }
    return out;
}

std::vector<std::string> box_types(const std::vector<box> &boxes) {
    std::vector<std::string> t;
    for (const box &b : boxes)
        t.push_back(b.type);
    return t;
}

bool contains(const std::vector<unsigned char> &d, size_t from, size_t len, const char *what) {
    std::string hay(reinterpret_cast<const char *>(d.data()) + from, len);
    return hay.find(what) != std::string::npos;
}

// Samples in a movie fragment: the sample count of the trun inside its moof
// (one track, one trun), or -1.
int fragment_samples(const std::vector<unsigned char> &d, const box &moof) {
    std::string hay(reinterpret_cast<const char *>(d.data()) + moof.offset, moof.size);
    size_t p = hay.find("trun");
    if (p == std::string::npos || p + 12 > hay.size()) return -1;
    const unsigned char *c = d.data() + moof.offset + p + 8; // after version and flags
    return static_cast<int>((uint32_t{c[0]} << 24) | (uint32_t{c[1]} << 16) |
                            (uint32_t{c[2]} << 8) | c[3]);
}

// The settings line x264 and x265 put into the stream ("... options: a=1 b=2").
std::map<std::string, std::string> encoder_settings(const std::vector<unsigned char> &d) {
    std::string all(reinterpret_cast<const char *>(d.data()), d.size());
    std::map<std::string, std::string> kv;
    size_t p = all.find("options: ");
    if (p == std::string::npos) return kv;
    p += 9;
    size_t end = p;
    while (end < all.size() && all[end] >= 0x20 && all[end] < 0x7f)
        ++end;
    std::string line = all.substr(p, end - p);
    size_t pos = 0;
    while (pos < line.size()) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos) sp = line.size();
        std::string word = line.substr(pos, sp - pos);
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            kv[word.substr(0, eq)] = word.substr(eq + 1);
        else if (!word.empty())
            kv[word] = "on"; // x265's switches: "sao", "no-sao"
        pos = sp + 1;
    }
    return kv;
}

struct mp4_case {
    const char *codec;
    const char *codec_name;
    const char *profile;
    const char *sample_entry; // the one every player of the codec takes
};

void PrintTo(const mp4_case &k, std::ostream *os) {
    *os << k.codec;
}

const mp4_case kMp4Cases[] = {{"mp4", "h264", "High", "avc1"}, {"hevc", "hevc", "Main", "hvc1"}};

class Mp4Movie : public ::testing::TestWithParam<mp4_case> {};

// Every frame is there, in the codec, profile and pixel format browsers
// take, with the moov ahead of the media so playback can start while the
// file downloads, one fragment per key frame and a key frame at least every
// two seconds.
TEST_P(Mp4Movie, IsAFragmentedMp4WithEveryFrame) {
    const mp4_case &k = GetParam();
    scratch_dir dir;
    std::string base = dir.path + "/movie";
    name_buffer name(base);
    std::vector<unsigned char> fixed;
    constexpr int kFrames = 45;
    ffmpeg *ff = write_movie(k.codec, name.buf, fixed, kFrames);
    ASSERT_NE(ff, nullptr);
    EXPECT_EQ(std::string(name.buf), base + ".mp4");
    ffmpeg_close(ff);

    auto p = probe(name.buf, "stream=codec_name,codec_tag_string,profile,pix_fmt,width,height,"
                             "nb_read_frames:format=format_name,duration");
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(p["format_name"], kMp4Formats);
    EXPECT_EQ(p["codec_name"], k.codec_name);
    EXPECT_EQ(p["profile"], k.profile);
    EXPECT_EQ(p["codec_tag_string"], k.sample_entry);
    EXPECT_EQ(p["pix_fmt"], "yuv420p");
    EXPECT_EQ(p["width"], std::to_string(W));
    EXPECT_EQ(p["height"], std::to_string(H));
    EXPECT_EQ(p["nb_read_frames"], std::to_string(kFrames));
    EXPECT_NEAR(atof(p["duration"].c_str()), static_cast<double>(kFrames) / RATE, 0.05);
    EXPECT_EQ(decode_errors(name.buf), "");

    std::vector<unsigned char> data = read_file(name.buf);
    std::vector<box> boxes = top_boxes(data);
    std::vector<std::string> types = box_types(boxes);
    ASSERT_GE(types.size(), 5u) << ::testing::PrintToString(types);
    EXPECT_EQ(types[0], "ftyp");
    EXPECT_EQ(types[1], "moov");
    EXPECT_TRUE(contains(data, boxes[1].offset, boxes[1].size, "mvex")) << "moov without mvex";
    // moof/mdat pairs, then the fragment index a normally closed file ends with.
    EXPECT_EQ(types.back(), "mfra");
    EXPECT_EQ(types.size() % 2, 1u) << ::testing::PrintToString(types);
    auto [keys, packets] = key_frames(name.buf);
    EXPECT_EQ(packets, kFrames);
    // Each fragment starts with a key frame and lasts at most two seconds.
    int first = 0;
    for (size_t i = 2; i + 1 < types.size(); i += 2) {
        EXPECT_EQ(types[i], "moof") << ::testing::PrintToString(types);
        EXPECT_EQ(types[i + 1], "mdat") << ::testing::PrintToString(types);
        int n = fragment_samples(data, boxes[i]);
        EXPECT_GT(n, 0) << "fragment at frame " << first;
        EXPECT_LE(n, FFMPEG_KEYFRAME_SECONDS * RATE) << "fragment at frame " << first;
        EXPECT_NE(std::find(keys.begin(), keys.end(), first), keys.end())
            << "fragment at frame " << first << " starts without a key frame";
        first += std::max(n, 1);
    }
    EXPECT_EQ(first, kFrames);
    // The moving square is no scene cut: key frames come at the interval.
    EXPECT_EQ(keys, (std::vector<int>{0, 20, 40}));
}

// kill -9 (or a power cut) while a movie is being written: every fragment
// completed before is in the file and plays. The writer is a child that
// writes 45 frames at 10 a second (key frames at 0, 20 and 40 at least) and
// is then killed without closing anything.
TEST_P(Mp4Movie, KilledWriterLeavesEveryCompletedFragment) {
    const mp4_case &k = GetParam();
    scratch_dir dir;
    name_buffer name(dir.path + "/killed");
    constexpr int kFrames = 45;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<unsigned char> fixed;
        ffmpeg *ff = write_movie(k.codec, name.buf, fixed, kFrames);
        if (!ff) _exit(3);
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    std::string file = dir.path + "/killed.mp4";
    auto p = probe(file, "stream=codec_name,width,height,nb_read_frames");
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(p["codec_name"], k.codec_name);
    EXPECT_EQ(p["width"], std::to_string(W));
    int frames = atoi(p["nb_read_frames"].c_str());
    EXPECT_GE(frames, 40);
    EXPECT_LT(frames, kFrames) << "the open fragment cannot be in the file";
    EXPECT_EQ(decode_errors(file), "");
    std::vector<box> boxes = top_boxes(read_file(file));
    std::vector<std::string> types = box_types(boxes);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], "ftyp");
    EXPECT_EQ(types[1], "moov");
    EXPECT_EQ(types.back(), "mdat") << "the file ends with a whole fragment";
    EXPECT_TRUE(boxes.back().complete) << "the file ends with a whole fragment";
}

INSTANTIATE_TEST_SUITE_P(H26x, Mp4Movie, ::testing::ValuesIn(kMp4Cases),
                         [](const auto &info) { return std::string(info.param.codec); });

// ffmpeg_bps and ffmpeg_variable_bitrate reach the encoder's rate control:
// 0 is a constant bit rate of ffmpeg_bps (average and buffer), 2..31 a
// constant quality with the CRF of ffmpeg_vbr_crf, whatever the bit rate.
class Mp4RateControl : public ::testing::TestWithParam<mp4_case> {};

struct written {
    std::map<std::string, std::string> settings;
    double kbps = 0;
};

written write_and_read(const char *codec, const std::string &path, int bps, int vbr) {
    name_buffer name(path);
    std::vector<unsigned char> fixed;
    constexpr int kFrames = 60;
    written w;
    ffmpeg *ff = write_movie(codec, name.buf, fixed, kFrames, content::textured, bps, vbr);
    EXPECT_NE(ff, nullptr);
    if (!ff) return w;
    ffmpeg_close(ff);
    std::vector<unsigned char> data = read_file(name.buf);
    w.settings = encoder_settings(data);
    w.kbps = static_cast<double>(data.size()) * 8 / 1000 / (static_cast<double>(kFrames) / RATE);
    return w;
}

TEST_P(Mp4RateControl, BitRateAndQualityReachTheEncoder) {
    const mp4_case &k = GetParam();
    const bool hevc = strcmp(k.codec, "hevc") == 0;
    scratch_dir dir;

    // Constant bit rate: the settings carry it, and the file is that big.
    for (int bps : {200000, 800000}) {
        written w = write_and_read(k.codec, dir.path + "/cbr" + std::to_string(bps), bps, 0);
        const std::string kb = std::to_string(bps / 1000);
        EXPECT_EQ(w.settings["bitrate"], kb) << bps;
        EXPECT_EQ(w.settings[hevc ? "vbv-maxrate" : "vbv_maxrate"], kb) << bps;
        EXPECT_EQ(w.settings[hevc ? "vbv-bufsize" : "vbv_bufsize"], kb) << bps;
        if (!hevc) {
            EXPECT_EQ(w.settings["rc"], "cbr");
        }
        EXPECT_GT(w.kbps, bps / 1000 * 0.6) << bps;
        EXPECT_LT(w.kbps, bps / 1000 * 1.25) << bps;
        // A key frame every two seconds, nothing held back.
        EXPECT_EQ(w.settings["keyint"], std::to_string(FFMPEG_KEYFRAME_SECONDS * RATE));
        EXPECT_EQ(w.settings["bframes"], "0");
        // Without SAO libx265 leaks a few hundred kB per movie.
        if (hevc) {
            EXPECT_EQ(w.settings["sao"], "on");
        }
    }

    // Constant quality: the CRF of the table below, the bit rate ignored.
    struct quality_case {
        int vbr;
        const char *crf;
    };
    const quality_case qualities[] = {{2, "16.0"}, {10, "30.0"}, {31, "40.0"}};
    std::map<int, double> kbps;
    for (const quality_case &q : qualities) {
        written w = write_and_read(k.codec, dir.path + "/q" + std::to_string(q.vbr), BPS, q.vbr);
        EXPECT_EQ(w.settings["crf"], q.crf) << q.vbr;
        if (!hevc) {
            EXPECT_EQ(w.settings["rc"], "crf") << q.vbr;
        }
        // No rate cap: the bit rate option plays no part.
        const std::string cap = w.settings[hevc ? "vbv-maxrate" : "vbv_maxrate"];
        EXPECT_TRUE(cap.empty() || cap == "0") << q.vbr << ": " << cap;
        kbps[q.vbr] = w.kbps;
    }
    EXPECT_GT(kbps[2], kbps[10] * 2);
    EXPECT_GT(kbps[10], kbps[31] * 2);
    written other_bps = write_and_read(k.codec, dir.path + "/q10b", BPS * 4, 10);
    EXPECT_NEAR(other_bps.kbps, kbps[10], kbps[10] * 0.01) << "the bit rate changed a CRF movie";
}

INSTANTIATE_TEST_SUITE_P(H26x, Mp4RateControl, ::testing::ValuesIn(kMp4Cases),
                         [](const auto &info) { return std::string(info.param.codec); });

TEST(Mp4Quantiser, ToCrfFollowsTheStepSize) {
    // Two quantisers a factor 2 apart are 6 CRF steps apart; values outside
    // 2..31 take the nearest end.
    const int table[][2] = {{2, 16},  {4, 22},  {5, 24}, {8, 28},  {10, 30},
                            {16, 34}, {31, 40}, {1, 16}, {-5, 16}, {99, 40}};
    for (const auto &row : table)
        EXPECT_EQ(ffmpeg_vbr_crf(row[0]), row[1]) << "quantiser " << row[0];
}

// The new names are exact like the others.
TEST(Mp4Names, OtherSpellingsAreRefused) {
    for (const char *codec : {"MP4", "h264", "x264", "h265", "HEVC", "mp4 "}) {
        scratch_dir dir;
        std::string base = dir.path + "/movie";
        name_buffer name(base);
        std::vector<unsigned char> fixed;
        testing::internal::CaptureStderr();
        ffmpeg *ff = write_movie(codec, name.buf, fixed, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ff, nullptr) << codec;
        EXPECT_NE(err.find(std::string("] ffmpeg_video_codec option value ") + codec +
                           " is not supported\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(std::string(name.buf), base);
    }
}

} // namespace
