// The path layer on Windows.
#include "base/paths.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(PathsWin, ParentAndBaseStopAtTheRoot) {
    EXPECT_EQ(parentDir("C:/Users/a"), "C:/Users");
    // Going up from a file just under a drive gives the drive root with its slash, the root is its
    // own parent, and a UNC path stops at //server/share/.
    EXPECT_EQ(parentDir("C:\\x"), "C:/");
    EXPECT_EQ(parentDir("C:/"), "C:/");
    EXPECT_EQ(parentDir("//srv/share/x"), "//srv/share/");
    EXPECT_EQ(baseName("C:\\Users\\图片.png"), "图片.png");
    EXPECT_EQ(baseName("C:/"), "C:/");
    EXPECT_EQ(joinPath("C:/Users", "a\\b.png"), "C:/Users/a/b.png");
}

TEST(PathsWin, AbsoluteFromTheCurrentFolderAndCaseBlindSets) {
    // The relative input is resolved against the current folder, so only its base name can be
    // fixed here.
    auto abs = absClean("shots\\..\\a.png");
    ASSERT_TRUE(abs.has_value());
    EXPECT_TRUE(isAbsClean(*abs)) << *abs;
    EXPECT_EQ(baseName(*abs), "a.png");
    PathSet set;
    set.add("C:\\Users\\A\\Pictures");
    EXPECT_TRUE(set.has("c:/users/a/pictures"));
    EXPECT_FALSE(set.has("C:/Users/A/Pictures2"));
    ASSERT_EQ(set.all().size(), 1u);
    // Lookups ignore case, but all() gives back the spelling first added, not a lowered one.
    EXPECT_EQ(set.all()[0], "C:/Users/A/Pictures");  // the spelling first added
    EXPECT_TRUE(pathWithin("C:/Users/A/Pictures/x.png", "c:/users/a/PICTURES"));
}

}  // namespace
}  // namespace lumora
