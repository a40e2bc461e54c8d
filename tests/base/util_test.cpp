/*
 * Tests create_path, myfopen, myrealloc and base64_encode, using real directories under /tmp and
 * capturing standard error to check the logged text. Each temp_dir gets a fresh, unique directory
 * from mkdtemp and removes it with rm -rf when it goes out of scope, so every test starts from an
 * empty tree. The base64 tests check the encoder two ways: against known vectors for each input
 * length modulo three, and by decoding all 256 byte values independently.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/util.hpp"
#include "support/capture_stderr.hpp"

namespace {

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/tavrik-util-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place; path copies that name before tmpl goes out
        // of scope.
        path = mkdtemp(tmpl);
    }
    // The result of system is thrown away, so a failed cleanup never fails a test;
    // [[maybe_unused]] only keeps rc from raising a warning.
    ~temp_dir() { [[maybe_unused]] int rc = system(("rm -rf '" + path + "'").c_str()); }
};

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

} // namespace

TEST(CreatePath, CreatesEveryDirectoryButTheLastComponent) {
    temp_dir t;
    std::string file = t.path + "/a/b/c.jpg";
    EXPECT_EQ(create_path(file.c_str()), 0);
    EXPECT_TRUE(is_dir(t.path + "/a"));
    EXPECT_TRUE(is_dir(t.path + "/a/b"));
    // The last component is treated as a file name: its directories are made, but the file itself
    // is not.
    EXPECT_FALSE(exists(file));
    // Existing directories are fine.
    EXPECT_EQ(create_path(file.c_str()), 0);
}

TEST(CreatePath, PathWithoutSlashCreatesNothing) {
    temp_dir t;
    // Working inside the temp directory means anything created by mistake would land where the
    // check looks; the test moves back to "/" because the directory is deleted at the end of the
    // scope.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    EXPECT_EQ(create_path("c.jpg"), 0);
    EXPECT_FALSE(exists(t.path + "/c.jpg"));
    ASSERT_EQ(chdir("/"), 0);
}

TEST(CreatePath, FailureNamesTheDirectoryAndStops) {
    temp_dir t;
    std::string blocker = t.path + "/file";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    capture_stderr cap;
    // blocker is a regular file, so creating blocker/sub fails; the call returns -1, and the
    // message names the first directory it could not make.
    EXPECT_EQ(create_path((blocker + "/sub/x.jpg").c_str()), -1);
    EXPECT_NE(cap.text().find("Problem creating directory " + blocker + "/sub"), std::string::npos);
}

TEST(MyFopen, CreatesMissingLeafDirectory) {
    temp_dir t;
    std::string file = t.path + "/new/dir/pic.jpg";
    FILE *f = myfopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(exists(file));
}

TEST(MyFopen, UncreatableDirectoryLogsOnlyTheDirectoryProblem) {
    temp_dir t;
    std::string blocker = t.path + "/file";
    fclose(fopen(blocker.c_str(), "w"));
    capture_stderr cap;
    // ENOTDIR rather than ENOENT: the open error is logged.
    EXPECT_EQ(myfopen((blocker + "/x.jpg").c_str(), "w"), nullptr);
    EXPECT_NE(cap.text().find("Error opening file"), std::string::npos);

    // A missing directory that cannot be created (the proc filesystem takes
    // no new directories, even from root): only that problem is logged.
    capture_stderr cap2;
    EXPECT_EQ(myfopen("/proc/tavrik-missing/x.jpg", "w"), nullptr);
    std::string out = cap2.text();
    EXPECT_NE(out.find("Problem creating directory /proc/tavrik-missing"), std::string::npos);
    // Once the directory cannot be made, the open is not attempted, so only the directory problem
    // is logged.
    EXPECT_EQ(out.find("Error opening file"), std::string::npos);
}

TEST(MyRealloc, SizeZeroFreesWarnsAndReturnsNull) {
    capture_stderr cap;
    void *p = mymalloc(16);
    // Size 0 frees p, logs a warning naming the caller's label and returns null; p must not be
    // used after this.
    EXPECT_EQ(myrealloc(p, 0, "tester"), nullptr);
    EXPECT_NE(cap.text().find("Warning! Function tester tries to resize memoryblock at"),
              std::string::npos);
    // A null pointer with a nonzero size acts as a plain allocation.
    void *q = myrealloc(nullptr, 32, "tester");
    ASSERT_NE(q, nullptr);
    free(q);
}

TEST(Base64, KnownVectorsForEveryLengthModThree) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto &c : cases) {
        int len = static_cast<int>(strlen(c.in));
        // The output is (len + 2) / 3 * 4 characters plus a terminator; for "foob", len 4 gives 8
        // + 1 = 9. The '#' fill makes a missing terminator fail EXPECT_STREQ.
        std::string store((len + 2) / 3 * 4 + 1, '#');
        base64_encode(c.in, store.data(), len);
        EXPECT_STREQ(store.c_str(), c.out) << c.in;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    char in[256];
    for (int i = 0; i < 256; i++)
        in[i] = static_cast<char>(i);
    // 256 bytes form 86 groups, so 344 characters plus the terminator: 345 bytes.
    char out[(256 + 2) / 3 * 4 + 1];
    base64_encode(in, out, 256);
    ASSERT_EQ(strlen(out), sizeof(out) - 1);

    // Decode with an independent table walk and compare.
    std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string decoded;
    unsigned bits = 0;
    int nbits = 0;
    // The 342 characters before the "==" padding carry 2052 bits, which give 256 whole bytes with
    // 4 bits left over.
    for (const char *p = out; *p && *p != '='; ++p) {
        // bits keeps shifting left, but only its low nbits + 6 bits (14 at most) are ever read, so
        // high bits lost off the top of the unsigned value do not matter.
        bits = (bits << 6) | static_cast<unsigned>(alphabet.find(*p));
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            decoded.push_back(static_cast<char>((bits >> nbits) & 0xff));
        }
    }
    ASSERT_EQ(decoded.size(), 256u);
    EXPECT_EQ(memcmp(decoded.data(), in, 256), 0);
}
