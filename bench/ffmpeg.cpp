// Cost per frame of encoding an mpeg4 movie through ffmpeg_put_other_image,
// against libavcodec's mpeg4 encoder driven directly with the movie's own
// settings on the same frames, alternated in one process (batches of whole
// groups of pictures, medians). The wrapper adds the container and the file
// writes; the counter x_direct (wrapper / direct) shows what that costs.
// BM_avcodec_direct times the direct encoder alone.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/util.hpp"
#include "bench_support.hpp"
#include "frame/frame.hpp"
#include "output/ffmpeg.hpp"

namespace {

constexpr int RATE = 10;
constexpr int BPS = 400000;
constexpr int FRAMES = 16; // cycled

void BM_ffmpeg_put_other_image(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto frames = bench::noisy_frames(w, h, FRAMES);
    // Y is the first luma bytes; in 4:2:0 each chroma plane holds luma/4 bytes, so U starts at
    // luma and V at luma*5/4 (640x480: U at 307200, V at 384000, 460800 bytes in all).
    const size_t luma = static_cast<size_t>(w) * h;
    bench::scratch_dir tmp;
    char name[PATH_MAX_TAVRIK];
    snprintf(name, sizeof(name), "%s/bench", tmp.path.c_str());
    auto &f0 = frames[0];
    // The movie is opened on frame 0's planes; each later put passes its own frame's planes.
    ffmpeg *ff = ffmpeg_open("mpeg4", name, f0.data(), f0.data() + luma, f0.data() + luma * 5 / 4,
                             w, h, RATE, BPS, 0);
    if (!ff) {
        state.SkipWithError("ffmpeg_open failed");
        return;
    }
    bench::direct_encoder direct;
    // The direct encoder is built from the open movie's codec context, so it needs ff first, and
    // ff must be closed on this early return.
    if (!direct.open(ff->c)) {
        ffmpeg_close(ff);
        state.SkipWithError("the movie's encoder cannot be opened directly");
        return;
    }
    // Separate counters let each lambda walk the same frames in the same order, whatever the
    // interleaving.
    size_t n = 0, n_direct = 0;
    auto put = [&] {
        auto &f = frames[n++ % FRAMES];
        ffmpeg_put_other_image(ff, f.data(), f.data() + luma, f.data() + luma * 5 / 4);
    };
    frame image;
    image.width = w;
    image.height = h;
    auto put_direct = [&] {
        image.data = frames[n_direct++ % FRAMES].data();
        direct.put(image);
    };
    // Only this loop feeds the benchmark's own time; ff stays open because the alternation below
    // still writes to it.
    for (auto _ : state)
        put();
    // t[0] is the wrapper and t[1] the direct encoder, in list order; the counters divide by 1e6
    // to report milliseconds.
    const auto t = bench::alternate({put, put_direct}, 15, 20, 12);
    // Closed only after the alternation, since put writes through ff.
    ffmpeg_close(ff);
    // Counts frames of the timed loop only, not those of the alternation.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["x_direct"] = t[0] / t[1];
    state.counters["wrapper_ms"] = t[0] / 1e6;
    state.counters["direct_ms"] = t[1] / 1e6;
}

// The same encoder, the same settings, the same non-refcounted frames; the
// packets are dropped.
void BM_avcodec_direct(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    auto frames = bench::noisy_frames(w, h, FRAMES);
    const size_t luma = static_cast<size_t>(w) * h;

    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->bit_rate = BPS;
    c->width = w;
    c->height = h;
    c->time_base = AVRational{1, RATE};
    c->framerate = AVRational{RATE, 1};
    c->gop_size = 12;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        state.SkipWithError("avcodec_open2 failed");
        avcodec_free_context(&c);
        return;
    }
    // The frame owns no buffer: its data pointers are aimed at the cycled vectors on each pass,
    // and the strides equal the plane widths because the planes are packed.
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    frame->linesize[0] = w;
    frame->linesize[1] = w / 2;
    frame->linesize[2] = w / 2;
    int64_t pts = 0;
    size_t n = 0;
    for (auto _ : state) {
        auto &f = frames[n++ % FRAMES];
        frame->data[0] = f.data();
        frame->data[1] = f.data() + luma;
        frame->data[2] = f.data() + luma * 5 / 4;
        // Each frame gets a strictly increasing pts in the 1/RATE time base.
        frame->pts = pts++;
        avcodec_send_frame(c, frame);
        // Drains every packet the encoder has ready; the loop ends when it asks for more input.
        while (avcodec_receive_packet(c, pkt) == 0) {
            benchmark::DoNotOptimize(pkt->data);
            av_packet_unref(pkt);
        }
    }
    // The null frame flushes the delayed packets, untimed, before the context is freed.
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, pkt) == 0)
        av_packet_unref(pkt);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_ffmpeg_put_other_image)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_avcodec_direct)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
