// How a camera raises events: the picture it names goes with the event, and
// the outcome the handlers report decides whether the thread goes on.

#include "camera/camera_event.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "camera/context.hpp"
#include "support/capture_stderr.hpp"

namespace {

constexpr int W = 32;
constexpr int H = 32;

class CameraEvent : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/tavrik-camera-event.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        cnt = context_new();
        cnt->conf = conf_template;
        malloc_strings(cnt);
        cnt->conf.filepath = mystrcpy(cnt->conf.filepath, dir.c_str());
        cnt->imgs.width = W;
        cnt->imgs.height = H;
        cnt->imgs.type = VIDEO_PALETTE_YUV420P;
        cnt->imgs.dovidisize = W * H;
        cnt->imgs.size = W * H * 3 / 2;
        pixels.assign(static_cast<size_t>(cnt->imgs.size), 128);
        out.assign(static_cast<size_t>(cnt->imgs.size), 0);
        cnt->alg.out = out.data();
        cnt->event_nr = 1;
        cnt->restart = 1;
    }
    void TearDown() override {
        conf_free_strings(cnt);
        free(cnt);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    image_data picture(int shot, int year) {
        image_data img{};
        img.image = pixels.data();
        img.shot = shot;
        img.timestamp_tm.tm_year = year - 1900;
        img.timestamp_tm.tm_mday = 1;
        return img;
    }

    std::string dir;
    context *cnt = nullptr;
    std::vector<unsigned char> pixels, out;
};

TEST_F(CameraEvent, OutcomeDecidesWhetherTheThreadGoesOn) {
    struct {
        int result;
        unsigned short finish, restart;
    } cases[] = {
        {EVENT_OK, 0, 1},
        {EVENT_FAILED, 0, 1},
        {EVENT_END_THREAD, 1, 1},
        {EVENT_END_CAMERA, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        cnt->finish = 0;
        cnt->restart = 1;
        camera_event_outcome(cnt, c.result);
        EXPECT_EQ(cnt->finish, c.finish);
        EXPECT_EQ(cnt->restart, c.restart);
    }
}

// A movie that cannot be opened ends the camera thread, which the
// supervisor then starts again.
TEST_F(CameraEvent, MovieThatCannotBeOpenedEndsTheThread) {
    std::string blocker = dir + "/file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    cnt->conf.filepath = mystrcpy(cnt->conf.filepath, blocker.c_str());
    cnt->conf.ffmpeg_cap_new = 1;
    image_data img = picture(1, 2024);

    capture_stderr log;
    camera_event(cnt, &img, EV_EVENT_START,
                 event_frame{frame_of(cnt->imgs, img.image), &img.timestamp_tm});
    EXPECT_NE(log.text().find("ffopen_open error creating (new) file"), std::string::npos)
        << log.text();
    EXPECT_EQ(cnt->finish, 1);
    EXPECT_EQ(cnt->restart, 1);
    EXPECT_EQ(cnt->output.movie.ffmpeg_new, nullptr);
}

// A frame saved from the ring is named from its own values and time, not
// from those of the newest frame the camera is working on.
TEST_F(CameraEvent, SavedFrameIsNamedFromThePictureItIsAbout) {
    cnt->new_img = PICMODE_ON;
    image_data newest = picture(9, 2030);
    image_data slot = picture(4, 2024);
    cnt->current_image = &newest;

    capture_stderr log;
    camera_event(cnt, &slot, EV_IMAGE_SAVE,
                 event_frame{frame_of(cnt->imgs, slot.image), &slot.timestamp_tm});
    EXPECT_TRUE(std::filesystem::exists(dir + "/01-20240101000000-04.jpg")) << log.text();
    EXPECT_EQ(cnt->finish, 0);
    EXPECT_EQ(cnt->current_image, &newest);
}

} // namespace
