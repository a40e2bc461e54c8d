// Pictures and masks: JPEG files and memory JPEGs decoded back, PPM and PGM
// bytes, the mask reader's errors, overlays and the preview picture.

#include "output/picture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "base/util.hpp"
#include "output/event.hpp"
#include "output/event_handlers.hpp"
#include "output_test_util.hpp"

using namespace output_test;

namespace {

// A copy of the picture that ends right before an inaccessible page, so
// reading one byte past it crashes even inside libjpeg's SIMD code, which
// the sanitizer does not see.
struct guarded_copy {
    // Points into the mapping so that the copy's last byte sits right before the protected page;
    // stays null when mmap fails, which the tests assert against.
    unsigned char *data = nullptr;
    void *map = MAP_FAILED;
    size_t map_size = 0;
    explicit guarded_copy(const std::vector<unsigned char> &src) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages and adds one guard page: with 4096-byte pages, 5000 bytes take
        // 2 pages and the mapping is 3 pages, 12288 bytes.
        const size_t pages = (src.size() + page - 1) / page;
        map_size = (pages + 1) * page;
        map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        auto *base = static_cast<unsigned char *>(map);
        // The page after the data is made inaccessible, so any read past the copy faults at once.
        mprotect(base + pages * page, page, PROT_NONE);
        // The copy ends flush with the guard page: in the example above it starts at offset 8192 -
        // 5000 = 3192.
        data = base + pages * page - src.size();
        memcpy(data, src.data(), src.size());
    }
    ~guarded_copy() {
        // Unmaps the whole mapping, the guard page included.
        if (map != MAP_FAILED) munmap(map, map_size);
    }
};

// Image geometry and a VIDEO_PALETTE type for one parameterised run.
struct size_case {
    int width, height, type;
};

class JpegFileTest : public ::testing::TestWithParam<size_case> {};

// Sizes that are not multiples of 16 must encode without reading outside the
// image (the image buffers are exactly sized, so the sanitizer would see it).
TEST_P(JpegFileTest, DecodesBackToTheSource) {
    const size_case c = GetParam();
    temp_dir dir;
    test_camera cam(c.width, c.height, c.type);
    // Quality 90 keeps the decoded picture close enough to the source for the error bounds checked
    // below.
    cam.cnt->conf.quality = 90;
    auto img = gradient_image(c.width, c.height, c.type);
    guarded_copy guarded(img);
    ASSERT_NE(guarded.data, nullptr);
    // The sub folder does not exist yet, so the write only succeeds if put_picture creates it.
    std::string path = dir.path + "/sub/pic.jpg";

    testing::internal::CaptureStderr();
    ASSERT_EQ(put_picture(cam.env(), path.c_str(), cam.image(guarded.data), FILETYPE_IMAGE),
              EVENT_OK);
    std::string log = testing::internal::GetCapturedStderr();
    // The success line must name the exact path written.
    EXPECT_NE(log.find("File of type 1 saved to: " + path), std::string::npos) << log;

    decoded_jpeg d = decode_jpeg(read_bytes(path));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // Grey pictures decode to one component, colour ones to three (YCbCr, as decode_jpeg asks
    // for).
    EXPECT_EQ(d.components, c.type == VIDEO_PALETTE_GREY ? 1 : 3);
    // Mean absolute difference below 2.5 luminance levels; chroma is compared against the
    // quarter-size planes with a looser bound of 4.
    EXPECT_LT(luma_error(d, img), 2.5);
    if (c.type != VIDEO_PALETTE_GREY) {
        EXPECT_LT(chroma_error(d, img), 4.0);
    }
}

// 33x17, 100x70 and 30x21 are multiples of 16 in neither dimension, while 64x40 is one in width
// only.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegFileTest,
                         ::testing::Values(size_case{64, 48, VIDEO_PALETTE_YUV420P},
                                           size_case{100, 70, VIDEO_PALETTE_YUV420P},
                                           size_case{33, 17, VIDEO_PALETTE_YUV420P},
                                           size_case{64, 40, VIDEO_PALETTE_YUV420P},
                                           size_case{64, 48, VIDEO_PALETTE_GREY},
                                           size_case{30, 21, VIDEO_PALETTE_GREY}));

TEST(JpegTest, HigherQualityIsLargerAndCloser) {
    test_camera cam(64, 64);
    std::vector<unsigned char> img = gradient_image(64, 64, VIDEO_PALETTE_YUV420P);
    // Noise on the luminance gives the encoder detail to lose at low quality, so the two qualities
    // differ in size and error.
    unsigned seed = 7;
    for (int i = 0; i < 64 * 64; i++) {
        // A linear congruential step; the top byte modulo 40 adds 0 to 39 levels, wrapping through
        // the unsigned char cast.
        seed = seed * 1103515245 + 12345;
        img[i] = static_cast<unsigned char>(img[i] + (seed >> 24) % 40);
    }
    // Twice the raw image size as capacity, so both encodings fit.
    std::vector<unsigned char> buf(img.size() * 2);
    int low =
        put_picture_memory(buf.data(), static_cast<int>(buf.size()), cam.image(img.data()), 10);
    // Copied out before the second call reuses buf.
    std::vector<unsigned char> jpeg_low(buf.begin(), buf.begin() + low);
    int high =
        put_picture_memory(buf.data(), static_cast<int>(buf.size()), cam.image(img.data()), 95);
    std::vector<unsigned char> jpeg_high(buf.begin(), buf.begin() + high);

    ASSERT_GT(low, 0);
    ASSERT_GT(high, low);
    decoded_jpeg dl = decode_jpeg(jpeg_low), dh = decode_jpeg(jpeg_high);
    ASSERT_TRUE(dl.ok && dh.ok);
    // At quality 10 the mean luminance error must be more than twice that at quality 95.
    EXPECT_GT(luma_error(dl, img), 2 * luma_error(dh, img));
}

TEST(JpegTest, MemoryJpegNeverWritesPastItsCapacity) {
    struct {
        int width, height, type, capacity, quality;
        bool fits;
    } cases[] = {
        {64, 48, VIDEO_PALETTE_YUV420P, 64 * 48 * 3 / 2, 75, true},
        {64, 48, VIDEO_PALETTE_GREY, 64 * 48, 75, true},
        {16, 16, VIDEO_PALETTE_YUV420P, 200, 100, false},
        {64, 48, VIDEO_PALETTE_GREY, 300, 100, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type
                                        << " capacity " << c.capacity);
        test_camera cam(c.width, c.height, c.type);
        auto img = gradient_image(c.width, c.height, c.type);
        unsigned seed = 1;
        for (int i = 0; i < c.width * c.height; i++) {
            seed = seed * 1103515245 + 12345;
            // Pure random luminance, the top byte of each step, which compresses badly and so
            // tests the capacity limit.
            img[i] = static_cast<unsigned char>(seed >> 24);
        }
        // Room before and after the destination that must stay untouched.
        const size_t guard = 64;
        // 64 bytes of 0xA5 on each side of the destination act as guards that a write out of
        // bounds would overwrite.
        std::vector<unsigned char> buf(guard + c.capacity + guard, 0xA5);

        testing::internal::CaptureStderr();
        int len =
            put_picture_memory(buf.data() + guard, c.capacity, cam.image(img.data()), c.quality);
        // The log is discarded; only the buffer contents are judged.
        testing::internal::GetCapturedStderr();

        // The guards are checked in every case, including those where encoding fails.
        for (size_t i = 0; i < guard; i++) {
            ASSERT_EQ(buf[i], 0xA5);
            ASSERT_EQ(buf[guard + c.capacity + i], 0xA5);
        }
        // When the picture does not fit, the length must be 0; only the guards are checked then.
        if (!c.fits) {
            EXPECT_EQ(len, 0);
            continue;
        }
        ASSERT_GT(len, 0);
        ASSERT_LE(len, c.capacity);
        // Bytes past the reported length must be untouched too, so the encoder writes no more than
        // it reports.
        for (int i = len; i < c.capacity; i++)
            ASSERT_EQ(buf[guard + i], 0xA5);
        decoded_jpeg d =
            decode_jpeg(std::vector<unsigned char>(buf.begin() + guard, buf.begin() + guard + len));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
    }
}

// A picture file holds exactly the JPEG the memory encoder makes of the
// same image: the file writer only changes how the bytes reach the disk.
// Pictures larger than the writer's first buffer, and grey ones, included.
TEST(JpegTest, FileHoldsTheSameBytesAsTheMemoryJpeg) {
    const struct {
        int width, height, type, quality;
        bool noisy;
    } cases[] = {
        {64, 48, VIDEO_PALETTE_YUV420P, 75, false},
        {100, 70, VIDEO_PALETTE_YUV420P, 90, true},
        {64, 48, VIDEO_PALETTE_GREY, 50, true},
        {640, 480, VIDEO_PALETTE_YUV420P, 100, true}, // several times the first buffer
        {320, 240, VIDEO_PALETTE_GREY, 100, true},
    };
    temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " type " << c.type);
        test_camera cam(c.width, c.height, c.type);
        cam.cnt->conf.quality = c.quality;
        auto img = gradient_image(c.width, c.height, c.type);
        unsigned seed = 5;
        // With noisy set, noise covers every plane, chroma included, up to 63 levels.
        for (size_t i = 0; c.noisy && i < img.size(); i++) {
            seed = seed * 1103515245 + 12345;
            img[i] = static_cast<unsigned char>(img[i] + (seed >> 24) % 64);
        }
        // Four times the raw size plus 4096 bytes, so the memory encoding always fits.
        std::vector<unsigned char> mem(img.size() * 4 + 4096);
        int len = put_picture_memory(mem.data(), static_cast<int>(mem.size()),
                                     cam.image(img.data()), c.quality);
        ASSERT_GT(len, 0);
        // Trimmed to the JPEG's length so the file can be compared byte for byte.
        mem.resize(static_cast<size_t>(len));

        // The same path serves every case; each put_picture writes it afresh before it is read.
        std::string path = dir.path + "/pic.jpg";
        testing::internal::CaptureStderr();
        ASSERT_EQ(put_picture(cam.env(), path.c_str(), cam.image(img.data()), FILETYPE_IMAGE),
                  EVENT_OK);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_bytes(path), mem);
    }
}

// A stream that takes no bytes (a full disk): JPEG and PPM fail with the
// write's errno and log nothing themselves, since a full disk fails every
// frame and put_picture logs it once a minute.
TEST(JpegTest, FailedWriteIsReportedToTheCaller) {
    // /dev/full opens for writing, but each write to it fails with ENOSPC.
    FILE *full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    test_camera cam(64, 48);
    auto img = gradient_image(64, 48, VIDEO_PALETTE_YUV420P);
    // Unbuffered, so the failing write happens inside put_picture_fd and not later at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    testing::internal::CaptureStderr();
    // 0 asks for a JPEG, 1 for a PPM.
    for (int ppm : {0, 1}) {
        // errno is cleared so that an ENOSPC afterwards can only come from this call.
        errno = 0;
        EXPECT_EQ(put_picture_fd(full, cam.image(img.data()), 75, ppm), -1) << ppm;
        EXPECT_EQ(errno, ENOSPC) << ppm;
    }
    std::string log = testing::internal::GetCapturedStderr();
    fclose(full);
    // Neither writer logs anything on its own.
    EXPECT_EQ(log, "");
}

TEST(PictureTest, UnknownImageTypeWritesNothing) {
    temp_dir dir;
    test_camera cam(16, 16);
    // A type the code does not know; the log line quoted below names it.
    cam.cnt->imgs.type = 7;
    std::vector<unsigned char> img(16 * 16 * 3 / 2, 0);
    std::string path = dir.path + "/x.jpg";
    unsigned char dest[1024];

    testing::internal::CaptureStderr();
    EXPECT_EQ(put_picture(cam.env(), path.c_str(), cam.image(img.data()), FILETYPE_IMAGE),
              EVENT_FAILED);
    // The memory encoder returns 0 for the same type.
    EXPECT_EQ(put_picture_memory(dest, sizeof(dest), cam.image(img.data()), 50), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // Each of the two calls logs the line once, hence two.
    EXPECT_EQ(count_of(log, "Unknow image type 7"), 2) << log;
    EXPECT_EQ(log.find("File of type"), std::string::npos);
    // No file may be left behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(PictureTest, UnwritableDirectoryIsLoggedAndNothingAnnounced) {
    temp_dir dir;
    test_camera cam(16, 16);
    auto img = gradient_image(16, 16, VIDEO_PALETTE_YUV420P);
    // A regular file where a directory should be: ENOTDIR, not a permission error.
    write_bytes(dir.path + "/file", "x");
    // Creating the folder dir/file fails because a regular file already has that name.
    std::string path = dir.path + "/file/pic.jpg";

    testing::internal::CaptureStderr();
    // Logged and reported; the camera goes on.
    EXPECT_EQ(put_picture(cam.env(), path.c_str(), cam.image(img.data()), FILETYPE_IMAGE),
              EVENT_FAILED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Can't write picture to file " + path), std::string::npos) << log;
    EXPECT_EQ(log.find("File of type"), std::string::npos);
}

// Writes the image as a PPM into a temporary folder and returns its bytes, read before the folder
// is removed; conf.ppm stays 1 on the camera afterwards.
std::vector<unsigned char> ppm_of(test_camera &cam, std::vector<unsigned char> &img) {
    temp_dir dir;
    cam.cnt->conf.ppm = 1;
    std::string path = dir.path + "/p.ppm";
    testing::internal::CaptureStderr();
    EXPECT_EQ(put_picture(cam.env(), path.c_str(), cam.image(img.data()), FILETYPE_IMAGE),
              EVENT_OK);
    testing::internal::GetCapturedStderr();
    return read_bytes(path);
}

// Frames carry full-range levels, as JPEG does: black is 0, white 255.
TEST(PpmTest, FullRangeYuvToRgbBytes) {
    // Four pixels per row; the left 2x2 block neutral, the right one red:
    // R = 81 + 1.402 * 112, G = 81 - 0.344136 * -38 - 0.714136 * 112,
    // B = 81 + 1.772 * -38, rounded.
    test_camera cam(4, 2);
    // Eight luminance bytes in two rows of four, then one U and one V sample for each 2x2 block:
    // left block 128 and 128, right block 90 and 240.
    std::vector<unsigned char> img = {0,  255, 81,        81, 16,        235,
                                      81, 81,  /*U*/ 128, 90, /*V*/ 128, 240};
    std::string header = "P6\n4 2\n255\n";
    std::vector<unsigned char> expect(header.begin(), header.end());
    // Left pixels come out grey with R = G = B = Y; right pixels give R = 81 + 157.0 = 238, G = 81
    // + 13.1 - 80.0 = 14 and B = 81 - 67.3 = 14.
    for (int v : {0,  0,  0,  255, 255, 255, 238, 14, 14, 238, 14, 14,
                  16, 16, 16, 235, 235, 235, 238, 14, 14, 238, 14, 14})
        expect.push_back(static_cast<unsigned char>(v));
    EXPECT_EQ(ppm_of(cam, img), expect);
}

TEST(PpmTest, GreyImageIsWrittenWithNeutralChroma) {
    test_camera cam(2, 1, VIDEO_PALETTE_GREY);
    // 16 and 235 stay 16 and 235 on every channel: neutral chroma and full range change nothing.
    std::vector<unsigned char> img = {16, 235};
    std::string header = "P6\n2 1\n255\n";
    std::vector<unsigned char> expect(header.begin(), header.end());
    for (int v : {16, 16, 16, 235, 235, 235})
        expect.push_back(static_cast<unsigned char>(v));
    EXPECT_EQ(ppm_of(cam, img), expect);
}

// A JPEG and a PPM of the same frame show the same colours: libjpeg's
// decoder (what every viewer uses) and the PPM writer read the levels alike.
TEST(PpmTest, SameColoursAsTheJpegOfTheFrame) {
    // 16x16 blocks in a 64x32 picture make four columns and two rows; each chroma sample covers
    // 2x2 pixels, so chroma is flat inside every block.
    const int w = 64, h = 32; // eight flat 16x16 blocks
    test_camera cam(w, h);
    // Y, U, V triples, from black and white to saturated colours.
    const int blocks[8][3] = {{0, 128, 128}, {255, 128, 128}, {16, 128, 128}, {235, 128, 128},
                              {81, 90, 240}, {145, 54, 34},   {41, 240, 110}, {180, 160, 60}};
    std::vector<unsigned char> img(w * h * 3 / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Block index is its row times four plus its column.
            const int *b = blocks[(y / 16) * 4 + x / 16];
            img[y * w + x] = static_cast<unsigned char>(b[0]);
            // The U plane starts after the w*h luminance bytes and the V plane a quarter of that
            // further on, at w*h*5/4.
            img[w * h + (y / 2) * (w / 2) + x / 2] = static_cast<unsigned char>(b[1]);
            img[w * h * 5 / 4 + (y / 2) * (w / 2) + x / 2] = static_cast<unsigned char>(b[2]);
        }
    std::vector<unsigned char> ppm = ppm_of(cam, img);
    const size_t header = std::string("P6\n64 32\n255\n").size();
    ASSERT_EQ(ppm.size(), header + w * h * 3);

    temp_dir dir;
    // ppm_of left ppm set to 1; resetting it makes the same call write a JPEG.
    cam.cnt->conf.ppm = 0;
    // Quality 100 keeps the JPEG's colours close to the frame's.
    cam.cnt->conf.quality = 100;
    std::string path = dir.path + "/p.jpg";
    testing::internal::CaptureStderr();
    ASSERT_EQ(put_picture(cam.env(), path.c_str(), cam.image(img.data()), FILETYPE_IMAGE),
              EVENT_OK);
    testing::internal::GetCapturedStderr();
    std::vector<unsigned char> jpg = read_bytes(path);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), jpg.size());
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    // libjpeg's decoder does the YCbCr to RGB conversion here, to compare with the PPM writer's
    // own.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    std::vector<unsigned char> rgb(w * h * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + cinfo.output_scanline * w * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);

    // The middle of each block, away from the smoothing of chroma edges.
    for (int b = 0; b < 8; b++) {
        // Centre pixel of block b: block 5 has x = 24 and y = 24.
        int x = (b % 4) * 16 + 8, y = (b / 4) * 16 + 8;
        for (int c = 0; c < 3; c++) {
            int from_ppm = ppm[header + (y * w + x) * 3 + c], from_jpeg = rgb[(y * w + x) * 3 + c];
            // The two conversions may differ by at most 2 levels per channel.
            EXPECT_NEAR(from_ppm, from_jpeg, 2) << "block " << b << " channel " << c;
        }
    }
}

// A PPM larger than the writer's chunk: every row once, in order.
TEST(PpmTest, LargePictureKeepsEveryRowInOrder) {
    // 60,000 grey pixels become 180,000 RGB bytes.
    const int w = 200, h = 300; // 180,000 bytes of pixels
    test_camera cam(w, h, VIDEO_PALETTE_GREY);
    std::vector<unsigned char> img(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            img[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(16 + y % 220);
    std::vector<unsigned char> ppm = ppm_of(cam, img);
    const std::string header = "P6\n200 300\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + static_cast<size_t>(w) * h * 3);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), ppm.begin()));
    for (int y = 0; y < h; y++) {
        // Full-range grey: R = G = B = Y.
        const int want = 16 + y % 220;
        const unsigned char *row = ppm.data() + header.size() + static_cast<size_t>(y) * w * 3;
        for (int i = 0; i < w * 3; i++)
            ASSERT_EQ(row[i], want) << "row " << y << " byte " << i;
    }
}

// The name becomes the test's parameter name; loads says whether a mask must come back.
struct pgm_case {
    const char *name;
    std::string content;
    bool loads;
    const char *log; // expected log text, or nullptr for none
};

// n bytes all of the given value.
std::string pgm_data(int n, unsigned char value) {
    return std::string(static_cast<size_t>(n), static_cast<char>(value));
}

class PgmTest : public ::testing::TestWithParam<pgm_case> {};

TEST_P(PgmTest, ReadsOrRejectsWithAClearLine) {
    const pgm_case &c = GetParam();
    // fmemopen takes a char pointer; the stream is opened read only.
    FILE *f = fmemopen(const_cast<char *>(c.content.data()), c.content.size(), "r");
    // Empty content is read from /dev/null instead, so the reader sees a stream that ends at once.
    if (c.content.empty()) f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    // Asks for a 4x2 mask, so a file of any other size must be refused.
    unsigned char *mask = get_pgm(f, 4, 2);
    std::string log = testing::internal::GetCapturedStderr();
    fclose(f);

    EXPECT_EQ(mask != nullptr, c.loads) << log;
    if (c.log) {
        // The expected line must appear exactly once.
        EXPECT_EQ(count_of(log, c.log), 1) << log;
    } else {
        EXPECT_EQ(log, "");
    }
    // free of a null mask does nothing.
    free(mask);
}

// ShortData still yields a mask while logging the short read; EndsInHeader fails without any log
// line.
INSTANTIATE_TEST_SUITE_P(
    Files, PgmTest,
    ::testing::Values(
        pgm_case{"Good", "P5\n# made by hand\n4 2\n255\n" + pgm_data(8, 9), true, nullptr},
        pgm_case{"CommentsAroundSize", "P5\n#a\n#b\n4 2\n# c\n255\n" + pgm_data(8, 9), true,
                 nullptr},
        pgm_case{"WrongSize", "P5\n8 2\n255\n" + pgm_data(16, 9), false,
                 "Wrong image size 8x2 should be 4x2"},
        pgm_case{"HeaderOnOneLine", "P5 4 2 255\n" + pgm_data(8, 0), false,
                 "Failed reading size in pgm file"},
        pgm_case{"NotPgm", "P6\n4 2\n255\n", false, "This is not a ppm file, starts with 'P6'"},
        pgm_case{"Empty", "", false, "Could not read from ppm file"},
        pgm_case{"NoMaximum", "P5\n4 2\nabc\n", false, "Failed reading maximum value in pgm file"},
        pgm_case{"MaximumZero", "P5\n4 2\n0\n" + pgm_data(8, 0), false,
                 "Invalid maximum value 0 in pgm file"},
        pgm_case{"MaximumTwoBytes", "P5\n4 2\n65535\n" + pgm_data(16, 0), false,
                 "Invalid maximum value 65535 in pgm file"},
        pgm_case{"ShortData", "P5\n4 2\n255\n" + pgm_data(3, 9), true,
                 "Failed reading image data from pgm file"},
        pgm_case{"EndsInHeader", "P5\n4 2\n", false, nullptr}),
    [](const testing::TestParamInfo<pgm_case> &info) { return std::string(info.param.name); });

TEST(PgmScaleTest, MaximumOneScalesToFullRange) {
    // The string is built with an explicit length because it holds NUL bytes; with a maximum of 1,
    // 0 and 1 must scale to 0 and 255.
    std::string content = "P5\n4 2\n1\n" + std::string("\0\1\0\1\1\1\0\0", 8);
    FILE *f = fmemopen(content.data(), content.size(), "r");
    unsigned char *mask = get_pgm(f, 4, 2);
    fclose(f);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(mask, mask + 8),
              (std::vector<unsigned char>{0, 255, 0, 255, 255, 255, 0, 0}));
    free(mask);
}

TEST(FixedMaskTest, WritesAnAllWhiteMaskThatReadsBack) {
    temp_dir dir;
    test_camera cam(6, 4);
    std::string path = dir.path + "/masks/mask.pgm";
    cam.set(cam.cnt->conf.mask_file, path.c_str());

    testing::internal::CaptureStderr();
    // The masks folder does not exist yet; the file is read back below, so it must have been
    // created.
    put_fixed_mask(path.c_str(), cam.image(cam.out.data()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Creating empty mask " + path), std::string::npos) << log;
    EXPECT_NE(log.find("Please edit this file and re-run tavrik to enable mask feature"),
              std::string::npos);

    // Header "P5\n6 4\n255\n" followed by 24 bytes of 255, one for each pixel of the 6x4 camera.
    std::vector<unsigned char> expect = {'P', '5', '\n', '6', ' ', '4', '\n', '2', '5', '5', '\n'};
    expect.insert(expect.end(), 24, 255);
    EXPECT_EQ(read_bytes(path), expect);

    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned char *mask = get_pgm(f, 6, 4);
    fclose(f);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(mask, mask + 24), std::vector<unsigned char>(24, 255));
    free(mask);
}

class OverlayTest : public ::testing::Test {
  protected:
    // 4x4 YUV image: luminance 100, chroma 128.
    OverlayTest() : cam(4, 4) {
        // 24 bytes: 16 of luminance and four each of U and V for a 4x4 picture.
        img.assign(24, 128);
        std::fill(img.begin(), img.begin() + 16, 100);
    }
    // u and v read the chroma of 2x2 block (bx, by): U from offset 16, V from offset 20.
    unsigned char u(int bx, int by) { return img[16 + by * 2 + bx]; }
    unsigned char v(int bx, int by) { return img[20 + by * 2 + bx]; }
    test_camera cam;
    std::vector<unsigned char> img;
};

TEST_F(OverlayTest, SmartMaskPaintsItsBlocksRed) {
    std::vector<unsigned char> smask(16, 255);
    // A zero in the smart mask marks a pixel; the whole 2x2 block around it is coloured.
    smask[1 * 4 + 3] = 0; // pixel (3, 1): block (1, 0)
    overlay_smartmask(cam.image(img.data()), smask.data());
    // Red means V at 255 with U left at 128, and only the marked pixel's luminance drops to 0.
    EXPECT_EQ(u(1, 0), 128);
    EXPECT_EQ(v(1, 0), 255);
    EXPECT_EQ(u(0, 0), 128);
    EXPECT_EQ(v(0, 0), 128);
    EXPECT_EQ(v(1, 1), 128);
    EXPECT_EQ(img[1 * 4 + 3], 0);
    // Exactly one luminance byte is changed.
    EXPECT_EQ(std::count(img.begin(), img.begin() + 16, 0), 1);
}

TEST_F(OverlayTest, LargeLabelsPaintTheirBlocksBlue) {
    std::vector<int> labels(16, 0);
    // The label with the 0x8000 bit set is painted; label 5 without it is not.
    labels[2 * 4 + 0] = 0x8000 | 3; // pixel (0, 2): block (0, 1)
    labels[0] = 5;                  // a small label stays as it is
    overlay_largest_label(cam.image(img.data()), labels.data());
    // Blue means U at 255 with V left at 128; the labelled pixel's luminance becomes 0.
    EXPECT_EQ(u(0, 1), 255);
    EXPECT_EQ(v(0, 1), 128);
    EXPECT_EQ(u(0, 0), 128);
    EXPECT_EQ(img[2 * 4], 0);
    EXPECT_EQ(img[0], 100);
}

TEST_F(OverlayTest, GreyImagesOnlyGetLuminance) {
    test_camera grey(4, 4, VIDEO_PALETTE_GREY);
    // The buffer holds only the luminance plane, so no chroma may be written.
    std::vector<unsigned char> g(16, 100); // exactly the luminance plane
    std::vector<unsigned char> smask(16, 255);
    smask[5] = 0;
    overlay_smartmask(grey.image(g.data()), smask.data());
    EXPECT_EQ(g[5], 0);
    // Only pixel 5 changes.
    EXPECT_EQ(std::count(g.begin(), g.end(), 100), 15);
}

TEST_F(OverlayTest, FixedMaskWhitensMaskedAreas) {
    // The expected values fit adding 255 minus the mask value, saturated at 255: 100 + 255 is
    // capped to 255, 100 + 55 = 155, and 255 leaves 100.
    std::vector<unsigned char> mask(16, 255);
    mask[0] = 0;
    mask[1] = 200;
    std::fill(cam.out.begin(), cam.out.begin() + 16, 100);
    overlay_fixed_mask(cam.image(cam.out.data()), mask.data());
    EXPECT_EQ(cam.out[0], 255);
    EXPECT_EQ(cam.out[1], 155);
    EXPECT_EQ(cam.out[2], 100);
}

class PreviewTest : public ::testing::Test {
  protected:
    // dir is declared first, so it exists before the constructor body stores its path as the file
    // path.
    PreviewTest() : cam(32, 32), img(gradient_image(32, 32, VIDEO_PALETTE_YUV420P)) {
        cam.set(cam.cnt->conf.filepath, dir.path.c_str());
        image_data &p = cam.cnt->imgs.preview_image;
        p.image = img.data();
        // diffs 500 and shot 7 differ from the current image's shot 1, so the results show which
        // image's values were used.
        p.diffs = 500;
        p.shot = 7;
        p.timestamp_tm = make_tm(2024, 5, 6, 7, 8, 9);
        cam.current.shot = 1;
        cam.cnt->event_nr = 5;
    }
    std::string save() {
        testing::internal::CaptureStderr();
        // Keeps the outcome in result and returns what was logged.
        result = preview_save(cam.env(), cam.cnt->imgs.preview_image);
        return testing::internal::GetCapturedStderr();
    }
    temp_dir dir;
    test_camera cam;
    std::vector<unsigned char> img;
    int result = -1;
};

// The name, the SQL row and the commands take the preview's values, not
// those of the camera's current image.
TEST_F(PreviewTest, NamedFromThePreviewImage) {
    // The expected output shows %q becomes the shot, 07, and %D the diffs, 500; the command runs
    // as a child process.
    cam.set(cam.cnt->conf.on_picture_save, "echo %q %D > %f.values");
    save();
    EXPECT_EQ(result, EVENT_OK);
    // Event 05, the preview's timestamp and its shot 07.
    std::string picture = dir.path + "/05-20240506070809-07.jpg";
    EXPECT_TRUE(decode_jpeg(read_bytes(picture)).ok);
    int status = 0;
    // Waits for the on_picture_save child; status 0 means the command succeeded.
    ASSERT_GT(reap_one_child(&status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(picture + ".values"), "07 500\n");
    // Saving the preview leaves the camera's current image pointer as it was.
    EXPECT_EQ(cam.cnt->current_image, &cam.current);
}

TEST_F(PreviewTest, NoDovidiNoPicture) {
    // With no diffs nothing is written and nothing is logged.
    cam.cnt->imgs.preview_image.diffs = 0;
    EXPECT_EQ(save(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(PreviewTest, PreviewNameWithoutMovieIsLiteral) {
    // With no movie open, jpegpath is used as it stands: preview.jpg in the file path.
    cam.set(cam.cnt->conf.jpegpath, "preview");
    save();
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/preview.jpg"));
}

TEST_F(PreviewTest, PreviewNameFollowsTheOpenMovie) {
    cam.set(cam.cnt->conf.jpegpath, "preview");
    cam.cnt->conf.ppm = 1;
    // Only tested for NULL here; the movie itself is not touched.
    cam.cnt->output.movie.ffmpeg_new = reinterpret_cast<ffmpeg *>(&cam);
    // The open movie's name; with ppm set the preview takes its base name and the .ppm extension.
    snprintf(cam.cnt->output.movie.newfilename, sizeof(cam.cnt->output.movie.newfilename),
             "%s/05-20240506070809.avi", dir.path.c_str());
    std::string log = save();
    EXPECT_NE(log.find("File of type 1 saved to: " + dir.path + "/05-20240506070809.ppm"),
              std::string::npos)
        << log;
    // The second byte is '6', as a P6 header has.
    EXPECT_EQ(read_bytes(dir.path + "/05-20240506070809.ppm").at(1), '6');
}

} // namespace
