// How options reach a camera: published records, the camera's copy taken once
// per pass, setting options for one camera or all, and the tracking record;
// the modes derived from option texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "camera/context.hpp"
#include "conf/config.hpp"

namespace {

// A main context and two cameras, each publishing the defaults.
struct options_fixture : ::testing::Test {
    context *list[4] = {};

    void SetUp() override {
        for (int i = 0; i < 3; i++) {
            list[i] = context_new();
            list[i]->threadnr = i;
            context_use_options(list[i], conf_snapshot(conf_template));
        }
    }
    void TearDown() override {
        for (context *c : list)
            context_delete(c);
    }
};

} // namespace

TEST_F(options_fixture, CameraTakesANewRecordOnlyWhenOneWasPublished) {
    context *cam = list[1];
    EXPECT_FALSE(context_take_options(cam));
    // The camera's own fallback in its copy stays until something new comes.
    cam->conf.rotate_deg = 0;
    cam->conf.lightswitch = 100;
    EXPECT_FALSE(context_take_options(cam));
    EXPECT_EQ(cam->conf.lightswitch, 100);

    ASSERT_EQ(context_set_option(list, 1, "threshold", "2345", "test"), 0);
    // Published, but not in the camera's copy before its next pass.
    EXPECT_EQ(context_options(cam)->max_changes, 2345);
    EXPECT_EQ(cam->conf.max_changes, 1500);
    EXPECT_TRUE(context_take_options(cam));
    EXPECT_EQ(cam->conf.max_changes, 2345);
    EXPECT_EQ(cam->conf.lightswitch, 0);
    EXPECT_FALSE(context_take_options(cam));
}

TEST_F(options_fixture, ThreadZeroSetsEveryContextOtherNumbersOnlyTheirOwn) {
    ASSERT_EQ(context_set_option(list, 0, "gap", "7", "test"), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(context_options(list[i])->gap, 7) << i;
    ASSERT_EQ(context_set_option(list, 2, "gap", "9", "test"), 0);
    EXPECT_EQ(context_options(list[0])->gap, 7);
    EXPECT_EQ(context_options(list[1])->gap, 7);
    EXPECT_EQ(context_options(list[2])->gap, 9);
    // Refused: nothing changes anywhere.
    EXPECT_EQ(context_set_option(list, 0, "gap", "never", "test"), -1);
    EXPECT_EQ(context_options(list[2])->gap, 9);
    EXPECT_EQ(context_set_option(list, 0, "thread", "/etc/x.conf", "test"), -2);
}

TEST_F(options_fixture, SnapshotIntervalDecidesWhetherAnAlarmAsksForASnapshot) {
    EXPECT_EQ(list[1]->alarm_snapshots, 0);
    ASSERT_EQ(context_set_option(list, 1, "snapshot_interval", "60", "test"), 0);
    EXPECT_EQ(list[1]->alarm_snapshots, 1);
    EXPECT_EQ(list[2]->alarm_snapshots, 0);
    ASSERT_EQ(context_set_option(list, 0, "snapshot_interval", "0", "test"), 0);
    EXPECT_EQ(list[1]->alarm_snapshots, 0);
}

TEST_F(options_fixture, TrackingOptionsReachTheTrackingRecordWithTheCopy) {
    context *cam = list[1];
    EXPECT_EQ(cam->track.speed, 255);
    EXPECT_EQ(cam->track.dev, -1);
    ASSERT_EQ(context_set_option(list, 1, "track_type", "1", "test"), 0);
    ASSERT_EQ(context_set_option(list, 1, "track_port", "/dev/ttyS7", "test"), 0);
    ASSERT_EQ(context_set_option(list, 1, "track_auto", "on", "test"), 0);
    ASSERT_EQ(context_set_option(list, 1, "track_speed", "100", "test"), 0);
    EXPECT_EQ(cam->track.type, 0);
    context_take_options(cam);
    EXPECT_EQ(cam->track.type, 1);
    EXPECT_STREQ(cam->track.port, "/dev/ttyS7");
    EXPECT_EQ(cam->track.active, 1);
    EXPECT_EQ(cam->track.speed, 100);
    EXPECT_EQ(cam->track.stepsize, 40);
    EXPECT_EQ(cam->track.dev, -1); // state, not an option
}

TEST_F(options_fixture, CameraChangingItsOwnOptionChangesNoOther) {
    ASSERT_EQ(context_set_own_option(list[2], "width", "640"), 0);
    EXPECT_EQ(list[2]->conf.width, 640);
    EXPECT_EQ(context_options(list[2])->width, 640);
    EXPECT_EQ(context_options(list[1])->width, 352);
    EXPECT_EQ(context_options(list[0])->width, 352);
    EXPECT_EQ(context_set_own_option(list[2], "width", "641"), -1);
    EXPECT_EQ(context_options(list[2])->width, 640);
}

TEST(HandMadeContext, OptionsAreItsOwnCopy) {
    context *cnt = context_new();
    cnt->conf = conf_template;
    malloc_strings(cnt);
    EXPECT_EQ(context_options(cnt).get(), &cnt->conf);
    EXPECT_FALSE(context_take_options(cnt));
    ASSERT_EQ(context_set_own_option(cnt, "text_left", "mine"), 0);
    EXPECT_STREQ(cnt->conf.text_left, "mine");
    ASSERT_EQ(context_set_own_option(cnt, "track_move_wait", "3"), 0);
    EXPECT_EQ(cnt->track.move_wait, 3);
    EXPECT_EQ(context_set_own_option(cnt, "quality", "0"), -1);
    EXPECT_EQ(cnt->conf.quality, 75);
    conf_free_strings(cnt);
    context_delete(cnt);
}

TEST(OutputModes, DerivedFromOptionTexts) {
    EXPECT_EQ(picmode_from_option("on"), PICMODE_ON);
    EXPECT_EQ(picmode_from_option("BEST"), PICMODE_BEST);
    EXPECT_EQ(picmode_from_option("First"), PICMODE_FIRST);
    EXPECT_EQ(picmode_from_option("center"), PICMODE_CENTER);
    EXPECT_EQ(picmode_from_option("sometimes"), PICMODE_OFF);
    EXPECT_EQ(picmode_from_option(nullptr), PICMODE_OFF);
    EXPECT_EQ(boxmode_from_option("on"), BOXMODE_ON);
    EXPECT_EQ(boxmode_from_option("preview"), BOXMODE_PREVIEW);
    EXPECT_EQ(boxmode_from_option("off"), BOXMODE_OFF);
    EXPECT_EQ(boxmode_from_option(nullptr), BOXMODE_OFF);
}
