/*
 * Checks the lexical path helpers: cleanPath folds repeated slashes and dot segments from the text
 * alone, pathWithin matches a folder case-exactly and only on whole segments, and PathSet stores
 * each added path made absolute against the working folder and cleaned.
 */
#include "base/paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Paths, CleanIsLexical) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." at the root is dropped ("/../x" gives "/x"), but one that climbs out of a relative
    // path is kept ("a/../../b" gives "../b").
    for (const Case& c : {Case{"", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"/a/./b/../c", "/a/c"},
                          Case{"/../x", "/x"}, Case{"a/../../b", "../b"}, Case{"./", "."}, Case{"a/b/..", "a"}}) {
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    }
}

TEST(Paths, ContainmentIsExactAndOnSegmentBoundaries) {
    EXPECT_TRUE(pathWithin("/home/u/Pictures/a.png", "/home/u/Pictures"));
    EXPECT_TRUE(pathWithin("/home/u/Pictures", "/home/u/Pictures"));
    EXPECT_FALSE(pathWithin("/home/u/Pictures2/a.png", "/home/u/Pictures"));
    EXPECT_FALSE(pathWithin("/home/u/pictures/a.png", "/home/u/Pictures"));
    EXPECT_TRUE(pathWithin("/x", "/"));
    // An empty folder contains nothing, not even an absolute path.
    EXPECT_FALSE(pathWithin("/x", ""));
}

TEST(PathSet, StoresRelativePathsAbsoluteAndCleaned) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    PathSet set;
    set.add("shots/../a.png");
    // has() compares against the stored absolute, cleaned form, so neither the raw relative
    // spelling nor a bare base name finds it.
    EXPECT_FALSE(set.has("shots/../a.png"));
    EXPECT_FALSE(set.has("a.png"));
    EXPECT_TRUE(set.has(cleanPath(std::string(cwd) + "/a.png")));
    set.add("/tmp//B.png");
    EXPECT_TRUE(set.has("/tmp/B.png"));
    EXPECT_FALSE(set.has("/tmp/b.png"));
    EXPECT_EQ(set.all().size(), 2u);
}

}  // namespace
}  // namespace lumora
