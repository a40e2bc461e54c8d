// Movie encoding: the codec/container table, refusals, timelapse append,
// file opening failures, the quantiser mode and the log callback. Every movie
// written is checked with ffprobe and decoded.

#include "output/ffmpeg.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/log.hpp"
#include "camera/context.hpp"
#include "support/movie_probe.hpp"

using namespace movie_test;

namespace {

constexpr int W = 160;
constexpr int H = 120;

struct name_buffer {
    char buf[PATH_MAX_TAVRIK];
    explicit name_buffer(const std::string &s) { snprintf(buf, sizeof(buf), "%s", s.c_str()); }
};

// Writes n frames of the scene, alternating the two ways of feeding frames.
void write_frames(ffmpeg *ff, std::vector<unsigned char> &fixed, int first, int n) {
    const size_t luma = static_cast<size_t>(W) * H;
    for (int i = first; i < first + n; ++i) {
        std::vector<unsigned char> img = scene(W, H, i);
        if (i % 2) {
            fixed = img; // the planes given at open now hold frame i
            ffmpeg_put_image(ff);
        } else {
            ffmpeg_put_other_image(ff, img.data(), img.data() + luma, img.data() + luma * 5 / 4);
        }
    }
}

ffmpeg *open_movie(const char *codec, char *name, std::vector<unsigned char> &fixed, int rate = 10,
                   int vbr = 0) {
    fixed.assign(static_cast<size_t>(W) * H * 3 / 2, 0);
    const size_t luma = static_cast<size_t>(W) * H;
    return ffmpeg_open(codec, name, fixed.data(), fixed.data() + luma, fixed.data() + luma * 5 / 4,
                       W, H, rate, 400000, vbr);
}

struct codec_case {
    const char *codec;
    const char *ext;
    const char *format_name;
    const char *codec_name; // nullptr: the container's own default
    const char *container;  // libavformat name, for the default
};

void PrintTo(const codec_case &k, std::ostream *os) {
    *os << k.codec;
}

std::string default_codec_name(const char *container) {
    const AVOutputFormat *of = av_guess_format(container, nullptr, nullptr);
    return of ? avcodec_get_name(of->video_codec) : "?";
}

class CodecTable : public ::testing::TestWithParam<codec_case> {};

// mov uses libx264 here, which holds frames back: the frame count also
// proves that the encoder is drained before the trailer.
TEST_P(CodecTable, WritesAPlayableMovieWithEveryFrame) {
    const codec_case &k = GetParam();
    scratch_dir dir;
    std::string base = dir.path + "/movie";
    name_buffer name(base);
    std::vector<unsigned char> fixed;

    // MPEG-1 knows a fixed set of rates only; the timelapse uses 24.
    ffmpeg *ff = open_movie(k.codec, name.buf, fixed, strcmp(k.codec, "mpeg1_tl") ? 10 : 24);
    ASSERT_NE(ff, nullptr);
    EXPECT_EQ(std::string(name.buf), base + k.ext);
    write_frames(ff, fixed, 0, 15);
    ffmpeg_close(ff);

    auto p = probe(name.buf);
    EXPECT_EQ(p["format_name"], k.format_name);
    EXPECT_EQ(p["codec_name"],
              k.codec_name ? std::string(k.codec_name) : default_codec_name(k.container));
    EXPECT_EQ(p["width"], std::to_string(W));
    EXPECT_EQ(p["height"], std::to_string(H));
    EXPECT_EQ(p["nb_read_frames"], "15");
    EXPECT_EQ(p["error"], "");
    EXPECT_EQ(decode_errors(name.buf), "");
}

INSTANTIATE_TEST_SUITE_P(
    Movies, CodecTable,
    ::testing::Values(codec_case{"mpeg4", ".avi", "avi", "mpeg4", "avi"},
                      codec_case{"msmpeg4", ".avi", "avi", "msmpeg4v2", "avi"},
                      codec_case{"swf", ".swf", "swf", "flv1", "swf"},
                      codec_case{"flv", ".flv", "flv", "flv1", "flv"},
                      codec_case{"ffv1", ".avi", "avi", "ffv1", "avi"},
                      codec_case{"mov", ".mov", "mov,mp4,m4a,3gp,3g2,mj2", nullptr, "mov"},
                      codec_case{"mpeg1_tl", ".mpg", "mpegvideo", "mpeg1video", "mpeg1video"}),
    [](const auto &info) { return std::string(info.param.codec); });

struct refusal_case {
    const char *codec;
    const char *message;
};

void PrintTo(const refusal_case &k, std::ostream *os) {
    *os << '"' << k.codec << '"';
}

class Refusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusals, LogsAndLeavesNoFile) {
    const refusal_case &k = GetParam();
    scratch_dir dir;
    std::string base = dir.path + "/movie";
    name_buffer name(base);
    std::vector<unsigned char> fixed;

    testing::internal::CaptureStderr();
    ffmpeg *ff = open_movie(k.codec, name.buf, fixed);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ff, nullptr);
    EXPECT_NE(err.find(std::string("] ") + k.message + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::string(name.buf), base);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

INSTANTIATE_TEST_SUITE_P(
    Movies, Refusals,
    ::testing::Values(
        refusal_case{"MPEG4", "ffmpeg_video_codec option value MPEG4 is not supported"},
        refusal_case{"mpeg1", "*** mpeg1 support for normal videos has been disabled ***"},
        refusal_case{"", "ffmpeg_video_codec option value  is not supported"}),
    [](const auto &info) {
        return info.index == 0 ? "upper_case" : info.index == 1 ? "mpeg1" : "empty";
    });

size_t count_sequence_ends(const std::vector<unsigned char> &data) {
    size_t n = 0;
    for (size_t i = 0; i + 4 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb7) ++n;
    return n;
}

TEST(Timelapse, SecondOpenOfTheSameNameAppendsASecondSequence) {
    scratch_dir dir;
    std::string base = dir.path + "/20240101-timelapse";
    std::vector<unsigned char> fixed;

    name_buffer first(base);
    ffmpeg *ff = open_movie("mpeg1_tl", first.buf, fixed, 24);
    ASSERT_NE(ff, nullptr);
    write_frames(ff, fixed, 0, 6);
    ffmpeg_close(ff);
    std::vector<unsigned char> part1 = read_file(first.buf);

    name_buffer second(base);
    ff = open_movie("mpeg1_tl", second.buf, fixed, 24);
    ASSERT_NE(ff, nullptr);
    write_frames(ff, fixed, 6, 4);
    ffmpeg_close(ff);
    std::vector<unsigned char> whole = read_file(second.buf);

    ASSERT_EQ(std::string(first.buf), std::string(second.buf));
    ASSERT_GT(whole.size(), part1.size() + 4);
    // The first run is kept byte for byte, ends with the sequence end code,
    // and the second run starts with a fresh sequence header.
    EXPECT_TRUE(std::equal(part1.begin(), part1.end(), whole.begin()));
    const unsigned char end_code[] = {0, 0, 1, 0xb7};
    EXPECT_EQ(memcmp(part1.data() + part1.size() - 4, end_code, 4), 0);
    EXPECT_EQ(memcmp(whole.data() + whole.size() - 4, end_code, 4), 0);
    const unsigned char seq_header[] = {0, 0, 1, 0xb3};
    EXPECT_EQ(memcmp(whole.data() + part1.size(), seq_header, 4), 0);
    EXPECT_EQ(count_sequence_ends(whole), 2u);

    auto p = probe(second.buf);
    EXPECT_EQ(p["nb_read_frames"], "10");
    EXPECT_EQ(decode_errors(second.buf), "");
}

TEST(OpenFile, MissingTargetDirectoriesAreCreated) {
    scratch_dir dir;
    name_buffer name(dir.path + "/new/deeper/movie");
    std::vector<unsigned char> fixed;
    ffmpeg *ff = open_movie("mpeg4", name.buf, fixed);
    ASSERT_NE(ff, nullptr);
    write_frames(ff, fixed, 0, 3);
    ffmpeg_close(ff);
    EXPECT_EQ(probe(name.buf)["nb_read_frames"], "3");
    EXPECT_EQ(decode_errors(name.buf), "");
}

// The callbacks every movie file is written through (encoded and stream
// copy alike): all bytes land, seeking goes back for the muxer's rewrites,
// AVSEEK_SIZE is the file's size, and failures come back as AVERROR codes.
TEST(FileAccess, WritesSeeksAndReportsErrors) {
    scratch_dir dir;
    std::string path = dir.path + "/out.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    const int size = static_cast<int>(data.size());
    EXPECT_EQ(file_write(&fd, data.data(), size), size);
    EXPECT_EQ(file_seek(&fd, 0, AVSEEK_SIZE), size);
    EXPECT_EQ(file_seek(&fd, 4, SEEK_SET | AVSEEK_FORCE), 4);
    uint8_t patch[2] = {0xab, 0xcd};
    EXPECT_EQ(file_write(&fd, patch, 2), 2);
    EXPECT_EQ(file_seek(&fd, 0, SEEK_END), size);
    close(fd);
    std::vector<unsigned char> back = read_file(path);
    ASSERT_EQ(back.size(), data.size());
    data[4] = 0xab;
    data[5] = 0xcd;
    EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);

    int closed = fd;
    EXPECT_EQ(file_write(&closed, patch, 2), AVERROR(EBADF));
    EXPECT_EQ(file_seek(&closed, 0, AVSEEK_SIZE), AVERROR(EBADF));
    EXPECT_EQ(file_seek(&closed, 0, SEEK_SET), AVERROR(EBADF));
}

// A directory in which creating a file gives EACCES. Root passes mode bits,
// so for root a folder of sysfs is used: sysfs refuses to create files with
// EACCES whoever asks. Empty when neither works here.
std::string unwritable_dir(const std::string &scratch) {
    std::string locked = scratch + "/locked";
    mkdir(locked.c_str(), 0555);
    for (const std::string &d : {locked, std::string("/sys")}) {
        std::string probe_file = d + "/tavrik-probe";
        int fd = open(probe_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            close(fd);
            unlink(probe_file.c_str());
            continue;
        }
        if (errno == EACCES) return d;
    }
    return "";
}

enum class blocked_by { access, plain_file, dangling_link };

struct open_failure_case {
    const char *name;
    const char *codec;
    blocked_by cause;
};

void PrintTo(const open_failure_case &k, std::ostream *os) {
    *os << k.name;
}

class OpenFailures : public ::testing::TestWithParam<open_failure_case> {};

TEST_P(OpenFailures, AreLoggedAndReturnNull) {
    const open_failure_case &k = GetParam();
    scratch_dir dir;
    std::string folder = dir.path;
    std::string ext = strcmp(k.codec, "mpeg1_tl") == 0 ? ".mpg" : ".avi";
    std::string expected;
    switch (k.cause) {
    case blocked_by::access:
        folder = unwritable_dir(dir.path);
        if (folder.empty()) GTEST_SKIP() << "no directory here refuses file creation with EACCES";
        expected = "] url_fopen - error opening file " + folder + "/movie" + ext +
                   " ... check access rights to target directory: Permission denied\n";
        break;
    case blocked_by::plain_file: {
        // A regular file where a directory should be: ENOTDIR.
        folder = dir.path + "/plainfile";
        FILE *f = fopen(folder.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        expected = "] Error opening file " + folder + "/movie" + ext + ": Not a directory\n";
        break;
    }
    case blocked_by::dangling_link:
        // The movie name is a link into a folder that does not exist:
        // creating the movie's own directories cannot help, the second try
        // fails as the first did.
        ASSERT_EQ(symlink((dir.path + "/gone/target").c_str(), (dir.path + "/movie" + ext).c_str()),
                  0);
        expected = "] url_fopen - error opening file " + folder + "/movie" + ext +
                   ": No such file or directory\n";
        break;
    }
    name_buffer name(folder + "/movie");
    std::vector<unsigned char> fixed;

    testing::internal::CaptureStderr();
    ffmpeg *ff = open_movie(k.codec, name.buf, fixed, 24);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ff, nullptr);
    EXPECT_EQ(std::string(name.buf), folder + "/movie" + ext);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(name.buf));
}

INSTANTIATE_TEST_SUITE_P(
    Movies, OpenFailures,
    ::testing::Values(open_failure_case{"access_avi", "mpeg4", blocked_by::access},
                      open_failure_case{"access_timelapse", "mpeg1_tl", blocked_by::access},
                      open_failure_case{"not_a_dir", "mpeg4", blocked_by::plain_file},
                      open_failure_case{"dangling_link_avi", "mpeg4", blocked_by::dangling_link},
                      open_failure_case{"dangling_link_timelapse", "mpeg1_tl",
                                        blocked_by::dangling_link}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Quantiser, FixedQuantiserFollowsTheOptionValue) {
    // 2 is the finest quantiser, 31 the coarsest; both ignore the bit rate.
    scratch_dir dir;
    std::vector<unsigned char> fixed;
    std::vector<size_t> sizes;
    for (int vbr : {2, 31}) {
        name_buffer name(dir.path + "/q" + std::to_string(vbr));
        ffmpeg *ff = open_movie("mpeg4", name.buf, fixed, 10, vbr);
        ASSERT_NE(ff, nullptr);
        // Texture that changes every frame, so the quantiser decides the size.
        unsigned seed = 1;
        for (int n = 0; n < 10; ++n) {
            for (size_t i = 0; i < static_cast<size_t>(W) * H; ++i) {
                seed = seed * 1103515245u + 12345u;
                fixed[i] = static_cast<unsigned char>(seed >> 24);
            }
            ffmpeg_put_image(ff);
        }
        ffmpeg_close(ff);
        EXPECT_EQ(decode_errors(name.buf), "");
        sizes.push_back(read_file(name.buf).size());
    }
    EXPECT_GT(sizes[0], sizes[1] * 2);
}

// Full-range levels (what frames carry) in the limited range of video, by
// the plain rule: 16 + round(Y * 219 / 255), 128 + round((C - 128) * 224 / 255).
std::vector<unsigned char> limited_levels(std::vector<unsigned char> img) {
    const size_t luma = static_cast<size_t>(W) * H;
    for (size_t i = 0; i < img.size(); ++i)
        img[i] =
            static_cast<unsigned char>(i < luma ? 16 + std::lround(img[i] * 219.0 / 255)
                                                : 128 + std::lround((img[i] - 128) * 224.0 / 255));
    return img;
}

TEST(Lossless, PlanesReachTheFileInTheLimitedRange) {
    // ffv1 is lossless: the decoded frames must be exactly the planes given,
    // brought to the limited range, whichever way they were fed.
    scratch_dir dir;
    name_buffer name(dir.path + "/exact");
    std::vector<unsigned char> fixed;
    ffmpeg *ff = open_movie("ffv1", name.buf, fixed);
    ASSERT_NE(ff, nullptr);
    write_frames(ff, fixed, 0, 4);
    ffmpeg_close(ff);

    std::string raw = decode_raw(name.buf);
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        std::vector<unsigned char> img = limited_levels(scene(W, H, i));
        expected.append(img.begin(), img.end());
    }
    ASSERT_EQ(raw.size(), expected.size());
    EXPECT_TRUE(raw == expected);
}

TEST(Lossless, EveryLevelFollowsTheRule) {
    // All 256 levels in every plane, at every offset within a row, so the
    // vector path, the row ends and the scalar tail all meet every value.
    scratch_dir dir;
    name_buffer name(dir.path + "/ramp");
    std::vector<unsigned char> fixed;
    ffmpeg *ff = open_movie("ffv1", name.buf, fixed);
    ASSERT_NE(ff, nullptr);
    std::vector<unsigned char> img(fixed.size());
    for (int f = 0; f < 3; ++f) {
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = static_cast<unsigned char>((i * 7 + f * 101) % 256);
        ffmpeg_put_other_image(ff, img.data(), img.data() + static_cast<size_t>(W) * H,
                               img.data() + static_cast<size_t>(W) * H * 5 / 4);
    }
    ffmpeg_close(ff);

    std::string raw = decode_raw(name.buf);
    std::string expected;
    for (int f = 0; f < 3; ++f) {
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = static_cast<unsigned char>((i * 7 + f * 101) % 256);
        std::vector<unsigned char> lim = limited_levels(img);
        expected.append(lim.begin(), lim.end());
    }
    ASSERT_EQ(raw.size(), expected.size());
    EXPECT_TRUE(raw == expected);
}

class Levels : public ::testing::TestWithParam<const char *> {};

// Frames carry full-range levels: a player must show black as black, white
// as white and every grey in between as the grey it is.
TEST_P(Levels, PlayersShowTheFramesLevels) {
    scratch_dir dir;
    name_buffer name(dir.path + "/levels");
    std::vector<unsigned char> fixed;
    ffmpeg *ff = open_movie(GetParam(), name.buf, fixed, strcmp(GetParam(), "mpeg1_tl") ? 10 : 24);
    ASSERT_NE(ff, nullptr);
    // Eight upright bars of grey, 20 pixels wide.
    const int greys[8] = {0, 16, 64, 128, 160, 192, 235, 255};
    const size_t luma = static_cast<size_t>(W) * H;
    std::vector<unsigned char> img(luma * 3 / 2, 128);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            img[static_cast<size_t>(y) * W + x] = static_cast<unsigned char>(greys[x / 20]);
    for (int i = 0; i < 10; ++i)
        ffmpeg_put_other_image(ff, img.data(), img.data() + luma, img.data() + luma * 5 / 4);
    ffmpeg_close(ff);

    // ffmpeg's own conversion to RGB, as a player makes it.
    std::string rgb = run_command("ffmpeg -nostdin -v error -i " + quoted(name.buf) +
                                  " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    ASSERT_EQ(rgb.size(), luma * 3);
    for (int b = 0; b < 8; ++b) {
        size_t px = (static_cast<size_t>(H / 2) * W + b * 20 + 10) * 3;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(static_cast<unsigned char>(rgb[px + c]), greys[b], 3)
                << "grey " << greys[b] << " channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, Levels,
                         ::testing::Values("mpeg4", "mov", "ffv1", "mpeg1_tl", "mp4"),
                         [](const auto &info) { return std::string(info.param); });

TEST(LibraryLog, ReachesTheLogOnlyWithADebugLevel) {
    ffmpeg_init();
    unsigned short saved = debug_level;

    debug_level = 0;
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "library says %d\n", 42);
    std::string quiet = testing::internal::GetCapturedStderr();

    debug_level = 1;
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "library says %d\n", 42);
    std::string loud = testing::internal::GetCapturedStderr();

    debug_level = saved;
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(loud, "[0] ffmpeg_avcodec_log: library says 42 - flag 16\n");
}

} // namespace
