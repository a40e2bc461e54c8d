// Decoding of received pictures into planar YUV 4:2:0.
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "capture/netcam.hpp"
#include "capture/netcam_jpeg.hpp"
#include "netcam_support.hpp"

namespace {

// A client holding one new picture.
struct Client {
    netcam_context *nc = netcam_new_context();
    explicit Client(const std::string &jpeg, unsigned w = 0, unsigned h = 0) {
        nc->width = w;
        nc->height = h;
        put(jpeg);
    }
    ~Client() { netcam_free_context(nc); }
    // As the receiving thread hands a picture over, arrived ago_ms ago.
    void put(const std::string &jpeg, int ago_ms = 0) {
        while (nc->latest->size < jpeg.size())
            netcam_check_buffsize(nc->latest, jpeg.size());
        memcpy(nc->latest->ptr, jpeg.data(), jpeg.size());
        nc->latest->used = jpeg.size();
        gettimeofday(&nc->latest->image_time, nullptr);
        long long us = nc->latest->image_time.tv_usec - ago_ms * 1000LL;
        nc->latest->image_time.tv_sec += static_cast<time_t>(us / 1000000 - (us % 1000000 < 0));
        nc->latest->image_time.tv_usec = static_cast<suseconds_t>((us % 1000000 + 1000000) % 1000000);
        nc->imgcnt++;
    }
};

// libjpeg's fatal errors come back as results: no jump point to arm.
int decode(netcam_context *nc, unsigned char *image) {
    return netcam_proc_jpeg(nc, image);
}

TEST(NetcamJpeg, PlanesAndChromaSamples) {
    std::string jpeg = make_jpeg(4, 2, 3, true, 100);
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(jpeg, &w, &h);
    Client c(jpeg, 4, 2);
    std::vector<unsigned char> img(4 * 2 * 3 / 2, 0xAA);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(img[i], ycc[3 * i]) << i;
    // Chroma of the 2x2 blocks from their lower-right pixels (1,1) and (3,1).
    EXPECT_EQ(img[8], ycc[3 * (4 + 1) + 1]);
    EXPECT_EQ(img[9], ycc[3 * (4 + 3) + 1]);
    EXPECT_EQ(img[10], ycc[3 * (4 + 1) + 2]);
    EXPECT_EQ(img[11], ycc[3 * (4 + 3) + 2]);
}

TEST(NetcamJpeg, HeightIsCutToTheClientHeight) {
    std::string jpeg = make_jpeg(32, 40, 1);
    int w, h;
    std::vector<unsigned char> ycc = decode_ycbcr(jpeg, &w, &h);
    Client c(jpeg, 32, 32);
    std::vector<unsigned char> img(32 * 32 * 3 / 2);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    EXPECT_EQ(img[31 * 32 + 5], ycc[3 * (31 * 32 + 5)]);
}

TEST(NetcamJpeg, TruncatedPictureAndTheTolerantCheck) {
    std::string jpeg = make_jpeg(64, 64, 2);
    std::string cut = jpeg.substr(0, jpeg.size() * 2 / 3);
    std::vector<unsigned char> img(64 * 64 * 3 / 2);
    for (unsigned tolerant : {0u, 1u}) {
        SCOPED_TRACE(tolerant);
        Client c(cut, 64, 64);
        c.nc->netcam_tolerant_check = tolerant;
        EXPECT_EQ(decode(c.nc, img.data()), tolerant ? 0 : 10);
    }
}

// The picture with its frame header claiming another size.
std::string with_size(std::string jpeg, int w, int h) {
    size_t sof = jpeg.find("\xff\xc0");
    jpeg[sof + 5] = static_cast<char>(h >> 8);
    jpeg[sof + 6] = static_cast<char>(h & 255);
    jpeg[sof + 7] = static_cast<char>(w >> 8);
    jpeg[sof + 8] = static_cast<char>(w & 255);
    return jpeg;
}

struct BadCase {
    const char *name;
    std::string jpeg;
};

TEST(NetcamJpeg, BadPicturesGiveTen) {
    std::string good = make_jpeg(64, 48, 0);
    std::string corrupt = good.substr(0, 20) + std::string(400, '\x5a');
    const BadCase cases[] = {
        {"other width", make_jpeg(80, 48, 0)},
        {"fewer rows", make_jpeg(64, 32, 0)},
        {"corrupt", corrupt},
        {"not a jpeg", "hello, this is not a picture"},
        {"empty", ""},
        {"huge sides", with_size(good, 12288, 12288)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Client cl(c.jpeg, 64, 48);
        std::vector<unsigned char> img(64 * 48 * 3 / 2);
        EXPECT_EQ(decode(cl.nc, img.data()), 10);
        // The client decodes the next good picture again.
        cl.put(good);
        EXPECT_EQ(decode(cl.nc, img.data()), 0);
    }
}

TEST(NetcamJpeg, PictureWithoutBytesIsRefusedWhateverTheBufferHeldBefore) {
    // The three buffers take turns: after two good pictures the buffer the
    // next one lands in still holds the first. A picture of no bytes in it
    // must not be decoded from what is left there.
    std::string good = make_jpeg(64, 48, 0);
    Client c(good, 64, 48);
    std::vector<unsigned char> img(64 * 48 * 3 / 2);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    c.put(good);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    c.put("");
    EXPECT_EQ(decode(c.nc, img.data()), 10);
}

TEST(NetcamJpeg, NoNewPictureWaitsAndGivesSix) {
    Client c(make_jpeg(16, 16, 0), 16, 16);
    std::vector<unsigned char> img(16 * 16 * 3 / 2);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(decode(c.nc, img.data()), 6);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

// The pause of a camera behind its frame rate counts from when the picture
// it took arrived: a picture that waits for the camera ages, and one that
// came but is not taken yet changes nothing.
TEST(NetcamJpeg, PictureAgeIsThatOfThePictureTaken) {
    const std::string jpeg = make_jpeg(16, 16, 0);
    Client c(jpeg, 16, 16);
    EXPECT_EQ(netcam_picture_age_us(c.nc), -1); // none taken yet
    c.put(jpeg, 300);
    std::vector<unsigned char> img(16 * 16 * 3 / 2);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    EXPECT_GE(netcam_picture_age_us(c.nc), 300000);
    EXPECT_LT(netcam_picture_age_us(c.nc), 10300000);

    c.put(jpeg);
    EXPECT_GE(netcam_picture_age_us(c.nc), 300000);
    ASSERT_EQ(decode(c.nc, img.data()), 0);
    EXPECT_LT(netcam_picture_age_us(c.nc), 300000);
}

TEST(NetcamJpeg, DimensionsOfTheFirstPicture) {
    Client c(make_jpeg(48, 32, 0));
    EXPECT_EQ(netcam_get_dimensions(c.nc), 0);
    EXPECT_EQ(c.nc->width, 48u);
    EXPECT_EQ(c.nc->height, 32u);
    EXPECT_EQ(c.nc->JFIF_marker, 1);
}

} // namespace
