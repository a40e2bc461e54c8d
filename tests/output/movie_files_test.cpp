// The names of the movies being written: a name is held from claim to
// release, whichever way the same file is spelt.

#include "output/movie_files.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returns the working directory, or an empty string when getcwd fails, which the first test
// refuses with an assert before building its relative spellings.
std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

TEST(MovieFiles, ANameIsHeldUntilReleasedHoweverItIsSpelt) {
    const std::string here = cwd();
    ASSERT_FALSE(here.empty());
    // held is claimed first and other is a second spelling; same_file says whether both spellings
    // name one file, in which case the second claim must be refused.
    struct spelling_case {
        std::string held;
        std::string other;
        bool same_file;
    } cases[] = {
        {"/srv/cam/out/01.avi", "/srv/cam/out/01.avi", true},
        {"/srv/cam/out/01.avi", "/srv/cam/out//01.avi", true},
        {"/srv/cam/out/01.avi", "/srv/cam/./out/./01.avi", true},
        {"/srv/cam/out/01.avi", "/srv/cam/x/../out/01.avi", true},
        {"out/01.avi", here + "/out/01.avi", true},
        {"./out/01.avi", "out//01.avi", true},
        {"/srv/cam/out/01.avi", "/srv/cam/out/01-2.avi", false},
        {"/srv/cam/out/01.avi", "/srv/cam/out/01.mpg", false},
        {"/srv/cam/out/01.avi", "/srv/cam/out2/01.avi", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.held + " and " + k.other);
        // Each case needs held to be free, so a failing assert here means an earlier case left a
        // claim behind.
        ASSERT_TRUE(movie_file_claim(k.held.c_str()));
        // A claim returns true only for a free name, so another spelling of a held file is refused
        // and a different file is granted.
        EXPECT_EQ(movie_file_claim(k.other.c_str()), !k.same_file);
        if (!k.same_file) movie_file_release(k.other.c_str());
        movie_file_release(k.held.c_str());
        // Free again for anyone.
        EXPECT_TRUE(movie_file_claim(k.other.c_str()));
        // Leaves nothing held, so the next case starts from an empty set of claims.
        movie_file_release(k.other.c_str());
    }
}

// Cameras claim at the same moment: exactly one gets each name.
TEST(MovieFiles, OneClaimWinsWhenCamerasRace) {
    // Eight threads each try all 200 names at the same time, so every name is contested by eight
    // claims.
    const int cameras = 8, names = 200;
    std::vector<std::vector<int>> won(cameras);
    std::vector<std::thread> threads;
    for (int c = 0; c < cameras; c++)
        threads.emplace_back([&, c] {
            for (int n = 0; n < names; n++) {
                std::string name = "/race/" + std::to_string(n) + ".avi";
                // won[c] is written only by thread c, so the vectors need no lock; they are read
                // only after every join.
                if (movie_file_claim(name.c_str())) won[c].push_back(n);
            }
        });
    for (auto &t : threads)
        t.join();
    // Counts how many threads won each name; any count other than one means two claims succeeded
    // or none did.
    std::vector<int> winners(names, 0);
    for (const auto &w : won)
        for (int n : w)
            winners[n]++;
    for (int n = 0; n < names; n++) {
        EXPECT_EQ(winners[n], 1) << n;
        // Releases every name so that later tests in the same process can claim them again.
        movie_file_release(("/race/" + std::to_string(n) + ".avi").c_str());
    }
}

} // namespace
