// Pictures, each operation alternated with its anchors in one process
// (counters are medians of alternated batches):
//
// BM_put_picture_memory: JPEG encoding of a 640x480 4:2:0 frame into memory,
//   as the stream server does for every streamed frame.
//   x_memcpy   its time / a memcpy of the same raw frame
//   x_libjpeg  its time / libjpeg-turbo encoding the same planes into memory
//              with the same settings (the floor of any JPEG encoder here)
//
// BM_put_picture_file: a camera frame saved as a new JPEG file through
//   put_picture, as for every saved frame of an event (file created, picture
//   written, the new-file event raised with its log line).
//   x_libjpeg         its time / libjpeg-turbo encoding the same frame into
//                     memory (no file at all)
//   before_x_libjpeg  the earlier writer (libjpeg's stream destination on a
//                     buffered stream, one write per 4 KiB) / the same floor
//   *_ms              milliseconds per picture of each
// The frames are recorded scene pictures as the network decoder delivers
// them; files go to a folder under /tmp (on the disk the daemon would use;
// the files of a batch are removed between batches, untimed). Both writers
// give the same bytes, which the benchmark checks before timing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench_support.hpp"
#include "camera/context.hpp"
#include "capture/jpeg_decode.hpp"
#include "conf/config.hpp"
#include "frame/frame.hpp"
#include "output/event.hpp"
#include "output/event_handlers.hpp"
#include "output/picture.hpp"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr size_t kSize = kWidth * kHeight * 3 / 2;

// Source and destination staggered so they do not alias modulo 4 KiB.
struct frames {
    std::vector<unsigned char> block = std::vector<unsigned char>(2 * kSize + 8192);
    unsigned char *src = block.data() + 64;
    unsigned char *dst = block.data() + kSize + 4096 + 192;
    frames() {
        unsigned seed = 1;
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                seed = seed * 1103515245 + 12345;
                src[y * kWidth + x] = static_cast<unsigned char>(16 + x / 4 + y / 8 + (seed >> 28));
            }
        memset(src + kWidth * kHeight, 128, kSize - kWidth * kHeight);
    }
};

void BM_memcpy_frame(benchmark::State &state) {
    frames f;
    for (auto _ : state) {
        memcpy(f.dst, f.src, kSize);
        benchmark::DoNotOptimize(f.dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_memcpy_frame);

void BM_put_picture_memory(benchmark::State &state) {
    frames f;
    frame image;
    image.data = f.src;
    image.width = kWidth;
    image.height = kHeight;
    image.palette = VIDEO_PALETTE_YUV420P;
    const int quality = static_cast<int>(state.range(0));
    auto encode = [&] {
        benchmark::DoNotOptimize(
            put_picture_memory(f.dst, static_cast<int>(kSize), image, quality));
    };
    for (auto _ : state)
        encode();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);

    bench::memory_encoder floor(kSize * 2);
    const auto t = bench::alternate({encode,
                                     [&] {
                                         memcpy(f.dst, f.src, kSize);
                                         benchmark::ClobberMemory();
                                     },
                                     [&] { floor.encode(image, quality); }});
    state.counters["x_memcpy"] = t[0] / t[1];
    state.counters["x_libjpeg"] = t[0] / t[2];
}
BENCHMARK(BM_put_picture_memory)->Arg(50)->Arg(90);

// The writer before pictures went out in one call: libjpeg's stream
// destination on a buffered stream, then the same new-file event.
int earlier_put_picture(const event_env &env, const char *file, const frame &image) {
    FILE *picture = myfopen(file, "w");
    if (!picture) return -1;
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    bench::setup_420(&c, image.width, image.height, env.conf.quality);
    jpeg_stdio_dest(&c, picture);
    jpeg_start_compress(&c, TRUE);
    bench::write_bands(&c, image);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    if (fclose(picture) != 0) return -1;
    return event(env, EV_FILE_NEW, event_file{file, FILETYPE_IMAGE});
}

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::vector<unsigned char> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void BM_put_picture_file(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    constexpr int FRAMES = 8;
    const auto pictures = bench::record(w, h, FRAMES);
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<std::vector<unsigned char>> planes(FRAMES, std::vector<unsigned char>(size));
    std::vector<frame> images(FRAMES);
    for (int i = 0; i < FRAMES; i++) {
        images[i].data = planes[i].data();
        images[i].width = w;
        images[i].height = h;
        jpeg_decode_yuv420(pictures[i].data(), pictures[i].size(), 0, images[i]);
    }

    context *cnt = context_new();
    cnt->conf = conf_template;
    malloc_strings(cnt);
    event_values values{};
    values.lastrate = 25;
    const event_env env{cnt->output, cnt->conf, values};
    const int quality = cnt->conf.quality;

    bench::scratch_dir dir;
    bench::quiet_stderr quiet;
    int serial = 0;
    auto next_name = [&] { return dir.path + "/" + std::to_string(serial++) + ".jpg"; };

    // Both writers give the same file.
    const std::string a = next_name(), b = next_name();
    put_picture(env, a.c_str(), images[0], FILETYPE_IMAGE);
    earlier_put_picture(env, b.c_str(), images[0]);
    if (file_bytes(a).empty() || file_bytes(a) != file_bytes(b)) {
        state.SkipWithError("the two writers wrote different files");
    } else {
        size_t n_new = 0, n_old = 0, n_floor = 0;
        auto save = [&] {
            const std::string name = next_name();
            benchmark::DoNotOptimize(
                put_picture(env, name.c_str(), images[n_new++ % FRAMES], FILETYPE_IMAGE));
        };
        auto save_before = [&] {
            const std::string name = next_name();
            benchmark::DoNotOptimize(
                earlier_put_picture(env, name.c_str(), images[n_old++ % FRAMES]));
        };
        bench::memory_encoder floor(size * 2);
        auto encode_floor = [&] { floor.encode(images[n_floor++ % FRAMES], quality); };

        int written = 0;
        for (auto _ : state) {
            save();
            if (++written % 64 == 0) {
                state.PauseTiming();
                dir.empty();
                state.ResumeTiming();
            }
        }
        dir.empty();
        const auto t =
            bench::alternate({save, save_before, encode_floor}, 15, 3, 1, [&] { dir.empty(); });
        state.counters["x_libjpeg"] = t[0] / t[2];
        state.counters["before_x_libjpeg"] = t[1] / t[2];
        state.counters["after_x_before"] = t[0] / t[1];
        state.counters["save_ms"] = t[0] / 1e6;
        state.counters["before_ms"] = t[1] / 1e6;
        state.counters["libjpeg_ms"] = t[2] / 1e6;
    }
    conf_free_strings(cnt);
    free(cnt);
}
BENCHMARK(BM_put_picture_file)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

} // namespace
