// URLs of the FFmpeg-based network cameras: what the libraries get and what
// the log shows.

#include <gtest/gtest.h>
#include <string>

#include "capture/netcam_av_url.hpp"

namespace {

TEST(NetcamAvUrl, CredentialsGoEncodedToTheLibrariesAndMaskedToTheLog) {
    struct {
        const char *url;
        const char *userpass;
        const char *for_libraries;
        const char *shown;
    } cases[] = {
        {"rtsp://cam/s", nullptr, "rtsp://cam/s", "rtsp://cam/s"},
        {"RTSP://u:p@cam:554/s?x=1#f", nullptr, "rtsp://u:p@cam:554/s?x=1#f",
         "RTSP://*****@cam:554/s?x=1#f"},
        // netcam_userpass: split at the first colon, every part encoded.
        {"rtsp://cam/s", "al ice:p@ss:w/rd%", "rtsp://al%20ice:p%40ss%3Aw%2Frd%25@cam/s",
         "rtsp://*****@cam/s"},
        {"rtsp://old:one@cam/s", "new:two", "rtsp://new:two@cam/s", "rtsp://*****@cam/s"},
        // In the URL, encoded or not: an "@" in the password is still the
        // password's.
        {"rtsp://u:p%40ss@cam/s", nullptr, "rtsp://u:p%40ss@cam/s", "rtsp://*****@cam/s"},
        {"rtsp://u:p@ss@cam/s", nullptr, "rtsp://u:p%40ss@cam/s", "rtsp://*****@cam/s"},
        {"rtsp://user@cam/s", nullptr, "rtsp://user@cam/s", "rtsp://*****@cam/s"},
        {"https://[::1]:8443/mjpg", nullptr, "https://[::1]:8443/mjpg", "https://[::1]:8443/mjpg"},
        {"rtsps://cam", "", "rtsps://cam", "rtsps://cam"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        netcam_av_url u;
        ASSERT_EQ(netcam_av_url_parse(c.url, c.userpass, &u), 0);
        EXPECT_EQ(u.url, c.for_libraries);
        EXPECT_EQ(u.shown, c.shown);
    }
}

TEST(NetcamAvUrl, RefusedUrls) {
    for (const char *url :
         {"rtsp://", "rtsp://:554/s", "rtsp://[::1/s", "rtsp://u:p@/s", "rtsp://cam/a b",
          "rtsp://cam/a\r\nCSeq: 9", "http://cam/s", "ftp://cam/s", "cam/s", "://cam/s"}) {
        netcam_av_url u;
        EXPECT_EQ(netcam_av_url_parse(url, nullptr, &u), -1) << url;
    }
    netcam_av_url u;
    EXPECT_EQ(netcam_av_url_parse(nullptr, nullptr, &u), -1);
}

} // namespace
