// The camera record's modes derived from option texts.

#include <gtest/gtest.h>

#include "camera/context.hpp"

// Checks how option texts map to picture and box modes: "BEST" and "First" show that case is
// ignored, an unknown text or a null pointer gives PICMODE_OFF, and a null pointer gives
// BOXMODE_OFF.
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
