// Stream-copy movies from packets of a real H.264 encoder: the file as
// ffprobe and ffmpeg read it, with the packets' own timing.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/movie_copy.hpp"
#include "support/capture_stderr.hpp"
#include "support/movie_probe.hpp"

namespace {

constexpr int W = 96, H = 64;

// Irregular camera timing in 1/90000 s: 8000 and 4000 ticks in turn.
int64_t pts_of(int n) {
    return 90000 + n * 6000 + (n % 2) * 2000;
}

// n frames of the moving-box scene through libx264, a key frame every 10;
// the parameter sets go to *par (as a camera's announcement does).
std::vector<AVPacket *> encode(int n, AVCodecParameters *par) {
    std::vector<AVPacket *> out;
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    EXPECT_NE(codec, nullptr);
    if (!codec) return out;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->width = W;
    c->height = H;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 90000};
    c->gop_size = 10;
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", "log=-1:scenecut=0", 0);
    EXPECT_EQ(avcodec_open2(c, codec, nullptr), 0);
    avcodec_parameters_from_context(par, c);
    AVFrame *f = av_frame_alloc();
    auto drain = [&]() {
        for (;;) {
            AVPacket *p = av_packet_alloc();
            if (avcodec_receive_packet(c, p) < 0) {
                av_packet_free(&p);
                return;
            }
            out.push_back(p);
        }
    };
    for (int i = 0; i < n; i++) {
        std::vector<unsigned char> img = movie_test::scene(W, H, i % 20);
        f->format = AV_PIX_FMT_YUV420P;
        f->width = W;
        f->height = H;
        f->data[0] = img.data();
        f->data[1] = img.data() + W * H;
        f->data[2] = img.data() + W * H * 5 / 4;
        f->linesize[0] = W;
        f->linesize[1] = f->linesize[2] = W / 2;
        f->pts = pts_of(i);
        EXPECT_EQ(avcodec_send_frame(c, f), 0);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

TEST(MovieCopy, PacketsFromAKeyFrameWithTheirOwnTiming) {
    AVCodecParameters *par = avcodec_parameters_alloc();
    std::vector<AVPacket *> pkts = encode(30, par);
    ASSERT_EQ(pkts.size(), 30u);
    ASSERT_TRUE(pkts[10]->flags & AV_PKT_FLAG_KEY);
    ASSERT_FALSE(pkts[11]->flags & AV_PKT_FLAG_KEY);

    movie_test::scratch_dir dir;
    // The folder does not exist yet.
    char name[512];
    snprintf(name, sizeof(name), "%s/2024/event 1", dir.path.c_str());
    movie_copy *m = movie_copy_open(name, par, 1, 90000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(name), dir.path + "/2024/event 1.mp4");
    for (int i = 10; i < 25; i++)
        EXPECT_EQ(movie_copy_put(m, pkts[static_cast<size_t>(i)]), 0);
    EXPECT_EQ(movie_copy_frames(m), 15);
    EXPECT_EQ(movie_copy_close(m), 0);

    auto info = movie_test::probe(name);
    EXPECT_EQ(info["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["width"], std::to_string(W));
    EXPECT_EQ(info["height"], std::to_string(H));
    EXPECT_EQ(info["nb_read_frames"], "15");
    EXPECT_EQ(movie_test::decode_errors(name), "");

    // Each picture when the camera stamped it, counted from the first; the
    // last one lasts as long as the one before, which the file's length shows.
    std::string times = run_command("ffprobe -v error -select_streams v:0 -show_entries "
                                    "packet=pts -of csv=p=0 " +
                                    movie_test::quoted(name));
    std::string want;
    for (int i = 10; i < 25; i++)
        want += std::to_string(pts_of(i) - pts_of(10)) + "\n";
    EXPECT_EQ(times, want);
    std::string length = run_command("ffprobe -v error -show_entries format=duration -of "
                                     "csv=p=0 " +
                                     movie_test::quoted(name));
    EXPECT_EQ(length, "0.977778\n"); // (84000 + 4000) / 90000 s

    for (AVPacket *p : pkts)
        av_packet_free(&p);
    avcodec_parameters_free(&par);
}

TEST(MovieCopy, RefusesWhatItCannotWrite) {
    movie_test::scratch_dir dir;
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->width = W;
    par->height = H;
    char name[512];

    {
        // No parameter sets announced: the MP4 header cannot be written.
        par->codec_id = AV_CODEC_ID_H264;
        capture_stderr err;
        snprintf(name, sizeof(name), "%s/a", dir.path.c_str());
        EXPECT_EQ(movie_copy_open(name, par, 1, 90000), nullptr);
        EXPECT_NE(err.text().find("announced no parameter sets"), std::string::npos) << err.text();
    }
    {
        par->codec_id = AV_CODEC_ID_MJPEG;
        capture_stderr err;
        snprintf(name, sizeof(name), "%s/b", dir.path.c_str());
        EXPECT_EQ(movie_copy_open(name, par, 1, 90000), nullptr);
        EXPECT_NE(err.text().find("take H.264 or H.265, not mjpeg"), std::string::npos)
            << err.text();
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    avcodec_parameters_free(&par);
}

} // namespace
