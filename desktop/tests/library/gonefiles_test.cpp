#include "library/gonefiles.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/test_support.h"

using namespace lumora;
using namespace lumora::testing;

namespace {

int64_t realNowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Gives the folder a modification time long past, so that the next change moves it for sure
// (two changes within one tick of the file system's clock could leave it as it was).
void ageFolder(const std::string& dir) {
    timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// One listing's answers for these paths.
std::vector<bool> round(GoneFiles& gone, const std::vector<std::string>& paths) {
    gone.beginRound();
    std::vector<bool> out;
    for (const auto& p : paths) out.push_back(gone.prunable(p));
    gone.endRound();
    return out;
}

}  // namespace

// A folder's names are kept from one listing to the next while it is unchanged, and read again
// as soon as it changes: a file removed or added later is seen either way.
TEST(GoneFiles, KeptListingIsReadAgainWhenTheFolderChanges) {
    TempDir dir;
    const std::string d = dir / "dl";
    spit(d + "/a.png", "a");
    spit(d + "/b.png", "b");
    ageFolder(d);
    // The clock runs an hour ahead: the folder's change time (just now) counts as settled.
    GoneFiles gone([] { return realNowNs() + 3600LL * 1000000000; });
    const std::vector<std::string> paths{d + "/a.png", d + "/b.png", d + "/c.png"};

    EXPECT_EQ(round(gone, paths), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(gone.listingsRead(), 1u);
    EXPECT_EQ(round(gone, paths), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(gone.listingsRead(), 1u) << "an unchanged folder is not read again";

    std::filesystem::remove(d + "/b.png");
    spit(d + "/c.png", "c");
    EXPECT_EQ(round(gone, paths), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(gone.listingsRead(), 2u);
}

// A folder that changed within the last seconds may change again without its times moving, so
// its names are never kept; with the real clock every listing reads it.
TEST(GoneFiles, FreshlyChangedFolderIsReadEveryTime) {
    TempDir dir;
    const std::string d = dir / "dl";
    spit(d + "/a.png", "a");
    GoneFiles gone;
    EXPECT_EQ(round(gone, {d + "/a.png", d + "/x.png"}), (std::vector<bool>{false, true}));
    EXPECT_EQ(round(gone, {d + "/a.png", d + "/x.png"}), (std::vector<bool>{false, true}));
    EXPECT_EQ(gone.listingsRead(), 2u);
}

// Only a file that is really gone under a reachable folder is dropped: links are asked on disk
// (a dangling one is gone), a folder that is not there or not a folder keeps its entries.
TEST(GoneFiles, AnswersByTheDiskForWhatTheListingCannotTell) {
    TempDir dir;
    const std::string d = dir / "dl";
    spit(d + "/real.png", "x");
    std::filesystem::create_symlink(d + "/real.png", d + "/link.png");
    std::filesystem::create_symlink(d + "/nowhere.png", d + "/dangling.png");
    std::filesystem::create_directories(d + "/sub");
    GoneFiles gone;
    EXPECT_EQ(round(gone, {d + "/link.png", d + "/dangling.png", d + "/sub", dir / "unplugged/a.png",
                           d + "/real.png/inside.png", "relative/a.png"}),
              (std::vector<bool>{false, true, false, false, false, false}));
}

// The last listing's answers stand only while every folder it asked about is as it was and
// settled, and no answer came from the disk; any change to a folder or its reach voids them.
TEST(GoneFiles, LastRoundHoldsOnlyWhileEveryFolderIsAsItWas) {
    TempDir dir;
    const std::string d = dir / "dl", away = dir / "unplugged";
    spit(d + "/a.png", "a");
    spit(d + "/b.png", "b");
    ageFolder(d);
    GoneFiles gone([] { return realNowNs() + 3600LL * 1000000000; });
    EXPECT_FALSE(gone.lastRoundStillHolds()) << "before any listing";
    const std::vector<std::string> paths{d + "/a.png", d + "/b.png", away + "/x.png"};

    EXPECT_EQ(round(gone, paths), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(gone.lastRoundStillHolds());
    EXPECT_TRUE(gone.lastRoundStillHolds()) << "asking reads nothing and changes nothing";

    std::filesystem::remove(d + "/b.png");
    EXPECT_FALSE(gone.lastRoundStillHolds()) << "a file removed from a listed folder";
    EXPECT_EQ(round(gone, paths), (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(gone.lastRoundStillHolds()) << "b.png was answered by the disk";
    EXPECT_EQ(round(gone, {d + "/a.png", away + "/x.png"}), (std::vector<bool>{false, false}));
    EXPECT_TRUE(gone.lastRoundStillHolds());

    std::filesystem::create_directories(away);
    EXPECT_FALSE(gone.lastRoundStillHolds()) << "an unreachable folder came back";

    struct Case {
        const char* what;
        std::vector<std::string> paths;
    };
    std::filesystem::create_symlink(d + "/a.png", d + "/link.png");
    ageFolder(d);
    for (const Case& c : {Case{"a link, asked on disk", {d + "/link.png"}},
                          Case{"a path that is not absolute and clean", {"relative/a.png"}}}) {
        round(gone, c.paths);
        EXPECT_FALSE(gone.lastRoundStillHolds()) << c.what;
    }

    GoneFiles realClock;
    round(realClock, {d + "/a.png"});
    EXPECT_FALSE(realClock.lastRoundStillHolds()) << "a folder changed within the last seconds is never trusted";
}
