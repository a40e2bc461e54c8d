#pragma once
// Frames to stream and a JPEG decoder to check what comes back, shared by the
// stream tests.

#include <csetjmp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace stream_test {

// A smooth YUV 4:2:0 (type 15) or grey (type 1) picture: gradients that JPEG
// keeps close, so decoded pixels can be compared with the source.
inline std::vector<unsigned char> smooth_frame(int w, int h, int type) {
    size_t luma = static_cast<size_t>(w) * h;
    size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
    std::vector<unsigned char> f(type == 15 ? luma + 2 * chroma : luma);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[static_cast<size_t>(y) * w + x] =
                static_cast<unsigned char>(40 + x * 150 / w + y * 40 / h);
    if (type == 15) {
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                f[luma + static_cast<size_t>(y) * (w / 2) + x] =
                    static_cast<unsigned char>(90 + y * 60 / (h / 2));
                f[luma + chroma + static_cast<size_t>(y) * (w / 2) + x] =
                    static_cast<unsigned char>(170 - x * 60 / (w / 2));
            }
    }
    return f;
}

// Random bytes: the worst case for JPEG size.
inline std::vector<unsigned char> noise_frame(size_t size, uint32_t seed = 12345) {
    std::vector<unsigned char> f(size);
    for (auto &b : f) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return f;
}

// A copy of a frame that ends right at an inaccessible page, so that any read
// past its end faults. libjpeg's SIMD code is invisible to AddressSanitizer;
// this catches it all the same.
class guarded_frame {
  public:
    explicit guarded_frame(const std::vector<unsigned char> &src) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = (src.size() + page - 1) / page;
        len_ = (pages + 1) * page;
        void *m = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            len_ = 0;
            return;
        }
        map_ = static_cast<unsigned char *>(m);
        mprotect(map_ + pages * page, page, PROT_NONE);
        data_ = map_ + pages * page - src.size();
        std::copy(src.begin(), src.end(), data_);
    }
    ~guarded_frame() {
        if (map_) munmap(map_, len_);
    }
    guarded_frame(const guarded_frame &) = delete;
    guarded_frame &operator=(const guarded_frame &) = delete;
    unsigned char *data() const { return data_; }

  private:
    unsigned char *map_ = nullptr;
    unsigned char *data_ = nullptr;
    size_t len_ = 0;
};

struct decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<unsigned char> pixels; // interleaved Y[Cb Cr] per pixel
};

struct decode_error {
    jpeg_error_mgr pub;
    jmp_buf env;
};

inline void decode_error_exit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<decode_error *>(cinfo->err)->env, 1);
}

inline void decode_quiet(j_common_ptr) {}

// Decodes to YCbCr (or grey) without colour conversion, so values compare
// directly with the source planes.
inline decoded decode_jpeg(const unsigned char *data, size_t len) {
    decoded out;
    jpeg_decompress_struct cinfo;
    decode_error jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = decode_error_exit;
    jerr.pub.output_message = decode_quiet;
    if (setjmp(jerr.env)) {
        jpeg_destroy_decompress(&cinfo);
        out.ok = false;
        return out;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char *>(data), static_cast<unsigned long>(len));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return out;
    }
    if (cinfo.num_components == 3) cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.components = cinfo.output_components;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() +
                       static_cast<size_t>(cinfo.output_scanline) * out.width * out.components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out.ok = true;
    return out;
}

inline decoded decode_jpeg(const std::string &s) {
    return decode_jpeg(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Mean absolute difference per channel (Y, Cb, Cr) between a decoded picture
// and the source frame it came from.
inline std::vector<double> mean_error(const decoded &d, const std::vector<unsigned char> &src,
                                      int w, int h) {
    std::vector<double> sum(d.components, 0.0);
    size_t luma = static_cast<size_t>(w) * h;
    size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const unsigned char *p = &d.pixels[(static_cast<size_t>(y) * w + x) * d.components];
            sum[0] += std::abs(p[0] - src[static_cast<size_t>(y) * w + x]);
            if (d.components == 3) {
                size_t c = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
                sum[1] += std::abs(p[1] - src[luma + c]);
                sum[2] += std::abs(p[2] - src[luma + chroma + c]);
            }
        }
    for (auto &s : sum)
        s /= static_cast<double>(luma);
    return sum;
}

} // namespace stream_test
