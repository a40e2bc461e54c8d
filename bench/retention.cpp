// Cost of the retention bookkeeping on the camera thread, next to what the
// camera already pays per picture: announcing a file (one lstat and one
// index line) against writing a 13 KB picture, and the once-a-second check
// of the limits with 100,000 recordings known. Also the worker's start-up
// read of an index of 100,000 files and the memory it takes per recording.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "output/retention.hpp"

namespace {

struct bench_dir {
    std::string path;
    bench_dir() {
        // In memory, so the disk's mood does not drown the bookkeeping.
        char templ[] = "/dev/shm/tavrik-retention-bench.XXXXXX";
        if (mkdtemp(templ)) path = templ;
    }
    ~bench_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::string picture(13 * 1024, 'p');

void write_picture(const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return;
    fwrite(picture.data(), 1, picture.size(), f);
    fclose(f);
}

// What the camera does for every picture already.
void BM_write_picture(benchmark::State &state) {
    bench_dir dir;
    long i = 0;
    for (auto _ : state) {
        const std::string path = dir.path + "/01-20240101120000-" + std::to_string(i % 64) + ".jpg";
        write_picture(path);
        i++;
    }
}
BENCHMARK(BM_write_picture);

// The same picture, announced to retention.
void BM_write_and_announce_picture(benchmark::State &state) {
    bench_dir dir;
    retention *r = retention_open(dir.path.c_str(), "1", 1);
    retention_wait_idle(r);
    long i = 0;
    for (auto _ : state) {
        const std::string path = dir.path + "/01-20240101120000-" + std::to_string(i % 64) + ".jpg";
        write_picture(path);
        retention_file_new(r, path.c_str(), 1, static_cast<int>(i / 64), 1700000000 + i);
        i++;
    }
    retention_close(r);
}
BENCHMARK(BM_write_and_announce_picture);

// Writes an index of n pictures (empty files) the way a long run leaves it.
void make_recordings(const std::string &dir, int n) {
    std::ofstream idx(dir + "/.tavrik-recordings-1");
    idx << retention_index_header();
    for (int i = 0; i < n; i++) {
        const std::string name =
            std::to_string(i / 20) + "-20240101120000-" + std::to_string(i % 20) + ".jpg";
        std::ofstream(dir + "/" + name).put('x');
        idx << "A 1 " << i / 20 << " 1 " << 1700000000 + i << " 1 " << name << "\n";
    }
}

void BM_tick_100k(benchmark::State &state) {
    bench_dir dir;
    make_recordings(dir.path, 100000);
    retention *r = retention_open(dir.path.c_str(), "1", 1);
    retention_wait_idle(r);
    retention_limits l{};
    retention_parse_size("10G", &l.max_size);
    retention_parse_size("1M", &l.min_free);
    l.max_age_days = 30;
    for (auto _ : state)
        benchmark::DoNotOptimize(retention_tick(r, &l, 1700000000 + 100000, nullptr));
    retention_close(r);
}
BENCHMARK(BM_tick_100k);

void BM_load_100k(benchmark::State &state) {
    bench_dir dir;
    make_recordings(dir.path, 100000);
    size_t heap = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        retention *r = retention_open(dir.path.c_str(), "1", 1);
        retention_wait_idle(r);
        heap = mallinfo2().uordblks - before;
        state.PauseTiming();
        retention_close(r);
        state.ResumeTiming();
    }
    state.counters["heap_bytes_per_recording"] = static_cast<double>(heap) / 100000;
}
BENCHMARK(BM_load_100k)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
