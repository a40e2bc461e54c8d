/*
 * Checks mystrftime, which expands the program's own specifiers from a camera context and its
 * current image alongside the standard strftime ones. The fixture fixes every value, so each
 * expected string can be traced back to SetUp: %v is event_nr 3 shown as "03", %q is shot 4, %D
 * diffs, %N noise, %o threshold and %Q total_labels. The expand helper also checks that the
 * returned count matches the string that was written.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "camera/context.hpp"
#include "base/log.hpp"
#include "base/util.hpp"

namespace {

struct strftime_fixture : ::testing::Test {
    context cnt{};
    image_data img{};
    struct tm tm {};

    void SetUp() override {
        context_init(&cnt);
        cnt.current_image = &img;
        cnt.event_nr = 3;
        cnt.alg.noise = 17;
        cnt.alg.threshold = 1500;
        img.shot = 4;
        img.diffs = 2500;
        // The table expects "%K %L %i %J" to give "10 20 30 40", which are the first four coord
        // values in that order.
        img.location = coord{10, 20, 30, 40, 0, 0, 0, 0};
        img.total_labels = 6;
        tm.tm_year = 2026 - 1900;
        // tm_mon counts from 0, so 11 prints as "12" under %m.
        tm.tm_mon = 11;
        tm.tm_mday = 17;
        tm.tm_hour = 9;
        tm.tm_min = 5;
        tm.tm_sec = 7;
    }

    std::string expand(const char *fmt, const char *filename = nullptr, int sqltype = 0,
                       size_t max = 4096) {
        char buf[4096];
        // Filling the buffer with 'Z' first means a missing terminator shows up as stray
        // characters instead of passing by accident.
        memset(buf, 'Z', sizeof(buf));
        size_t n = mystrftime(&cnt, buf, max, fmt, &tm, filename, sqltype);
        EXPECT_EQ(n, strlen(buf));
        return buf;
    }
};

struct strftime_case {
    const char *format;
    const char *filename;
    int sqltype;
    const char *event_text;
    const char *expected;
};

} // namespace

TEST_F(strftime_fixture, SpecifierTable) {
    // When a specifier has no value (empty event text, null filename, sqltype 0), it produces
    // nothing and the next character is copied literally, so "%C%v" yields "%v" and not "03".
    const strftime_case cases[] = {
        {"%v", nullptr, 0, "", "03"},
        {"%q", nullptr, 0, "", "04"},
        {"%t", nullptr, 0, "", "0"},
        {"%D %N %o %Q", nullptr, 0, "", "2500 17 1500 6"},
        {"%i %J %K %L", nullptr, 0, "", "30 40 10 20"},
        {"%Y%m%d%H%M%S", nullptr, 0, "", "20261217090507"},
        {"%v-%Y%m%d%H%M%S-%q", nullptr, 0, "", "03-20261217090507-04"},
        {"%%v", nullptr, 0, "", "%v"},
        {"100%", nullptr, 0, "", "100%"},
        {"%f|%n", "/tmp/a.jpg", 1, "", "/tmp/a.jpg|1"},
        {"%C", nullptr, 0, "evt", "evt"},
        // No value: the specifier vanishes and the next character is copied as is.
        {"%C-%v", nullptr, 0, "", "-03"},
        {"%C%v", nullptr, 0, "", "%v"},
        {"%f%v", nullptr, 0, "", "%v"},
        {"%n%v", nullptr, 5 - 5, "", "%v"},
        {"a%C", nullptr, 0, "", "a"},
        {"a%Cb%q", nullptr, 0, "", "ab04"},
        {"%f", "", 0, "", ""},
        {"%n", nullptr, 32, "", "32"},
        {"plain", nullptr, 0, "", "plain"},
    };
    for (const auto &c : cases) {
        // Each case sets its own event text, because %C reads it from the context and an empty
        // text counts as "no value".
        snprintf(cnt.text_event_string, sizeof(cnt.text_event_string), "%s", c.event_text);
        EXPECT_EQ(expand(c.format, c.filename, c.sqltype), c.expected) << "format " << c.format;
    }
}

TEST_F(strftime_fixture, EventNumberWiderThanTwoDigits) {
    cnt.event_nr = 123;
    // %v pads to at least two digits but never cuts a wider number.
    EXPECT_EQ(expand("%v"), "123");
}

TEST_F(strftime_fixture, NullFormatGivesEmptyStringAndZero) {
    char buf[16] = "junk";
    EXPECT_EQ(mystrftime(&cnt, buf, sizeof(buf), nullptr, &tm, nullptr, 0), 0u);
    EXPECT_STREQ(buf, "");
}

TEST_F(strftime_fixture, ThreadNumberComesFromTheCallingThread) {
    // %t reads the number set on the calling thread; it is reset to 0 so that later tests on this
    // thread see the main thread's number again.
    tavrik_set_threadnr(7);
    EXPECT_EQ(expand("cam%t"), "cam7");
    tavrik_set_threadnr(0);
}

TEST_F(strftime_fixture, ResultThatDoesNotFitGivesZero) {
    char buf[8];
    // With an 8-byte buffer, 10 characters do not fit and give 0, while 7 characters plus the
    // terminator fit exactly and give 7.
    EXPECT_EQ(mystrftime(&cnt, buf, sizeof(buf), "0123456789", &tm, nullptr, 0), 0u);
    EXPECT_EQ(mystrftime(&cnt, buf, sizeof(buf), "0123456", &tm, nullptr, 0), 7u);
}

TEST_F(strftime_fixture, HugeExpansionsNeverOverrunTheBuffers) {
    // Every %f inserts 4000 characters: the intermediate format is cut, and
    // the result does not fit the 4096-byte output.
    std::string name(4000, 'n');
    std::string fmt;
    for (int i = 0; i < 10; i++)
        fmt += "%f";
    char buf[4096];
    // Ten %f of 4000 characters each would expand to 40000; like the 10000-character plain format
    // below, the call returns 4095, one less than the buffer size.
    EXPECT_EQ(mystrftime(&cnt, buf, sizeof(buf), fmt.c_str(), &tm, name.c_str(), 0), 4095u);
    std::string huge(10000, 'x');
    EXPECT_EQ(mystrftime(&cnt, buf, sizeof(buf), huge.c_str(), &tm, nullptr, 0), 4095u);
}
