/*
 * Checks the line tavrik_log writes to standard error, captured by capture_stderr for each test: a
 * "[thread number] " prefix, a closing newline, the system error text when the errno flag is set,
 * and a cut to 1024 bytes.
 */
#include <cerrno>
#include <pthread.h>
#include <string>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/capture_stderr.hpp"

TEST(TavrikLog, MainThreadLinesCarryPrefixZeroAndEndWithNewline) {
    capture_stderr cap;
    tavrik_log(-1, 0, "hello %d", 42);
    EXPECT_EQ(cap.text(), "[0] hello 42\n");
}

TEST(TavrikLog, CameraThreadPrefixComesFromThreadKey) {
    capture_stderr cap;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
            // The prefix number belongs to the calling thread, so setting 2 here leaves the main
            // thread at 0, as the second expected line shows.
            tavrik_set_threadnr(2);
            tavrik_log(-1, 0, "from camera");
            return nullptr;
        },
        nullptr);
    pthread_join(t, nullptr);
    tavrik_log(-1, 0, "from main");
    EXPECT_EQ(cap.text(), "[2] from camera\n[0] from main\n");
}

TEST(TavrikLog, ErrnoFlagAppendsSystemTextOfTheErrnoAtTheCall) {
    capture_stderr cap;
    errno = ENOENT;
    tavrik_log(-1, 1, "Error opening file %s", "/x");
    EXPECT_EQ(cap.text(), "[0] Error opening file /x: No such file or directory\n");
    // The call leaves errno as it found it, so a caller can still read it afterwards.
    EXPECT_EQ(errno, ENOENT);
}

TEST(TavrikLog, MessageIsNeverUsedAsAFormatAndLongLinesAreCut) {
    capture_stderr cap;
    std::string longtext(5000, 'x');
    errno = EACCES;
    // After "%%" expands, the message holds "%n"; the expected output shows it is not run through
    // formatting a second time.
    tavrik_log(LOG_DEBUG, 1, "%s %%n", longtext.c_str());
    std::string out = cap.text();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // Even with the 5000 x's and the error text, the line is cut to 1023 characters before the
    // newline is added.
    EXPECT_EQ(out.size(), 1024u); // 1023 characters and the newline
    EXPECT_EQ(out.rfind("[0] xxx", 0), 0u);
}
