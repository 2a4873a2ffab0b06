/*
 * Checks the Windows path helpers: clean turns backslashes into slashes, upper-cases the drive
 * letter and resolves dot segments without climbing past a drive or //server/share root; root,
 * isAbsClean and within read that cleaned form, within ignoring case; nameRefused and pathAccepted
 * reject names Windows would store differently; toWin32 and fromWin32 convert to and from UTF-16
 * Win32 names, prefixing long absolute paths and never relative ones.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

namespace lumora::winpath {
namespace {

TEST(WinPath, CleanKeepsTheRootAndResolvesDots) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A drive-relative path such as "d:rel\x" gets no slash after its colon, and ".." under a UNC
    // share stops at the share and loses its trailing slash.
    for (const Case& c :
         {Case{"", "."}, Case{"c:\\Users\\a\\..\\b\\", "C:/Users/b"}, Case{"C:/", "C:/"}, Case{"C:\\..\\x", "C:/x"},
          Case{"C:/a//b/./c", "C:/a/b/c"}, Case{"\\\\srv\\share\\x\\..\\y", "//srv/share/y"},
          Case{"//srv/share/..", "//srv/share"}, Case{"//srv/share", "//srv/share"}, Case{"a\\..\\..\\b", "../b"},
          Case{"/x/../y", "/y"}, Case{"d:rel\\x", "D:rel/x"}, Case{"图片\\猫.png", "图片/猫.png"}}) {
        EXPECT_EQ(clean(c.in), c.out) << c.in;
    }
}

TEST(WinPath, RootsAndAbsolutePaths) {
    EXPECT_EQ(root("c:/x"), "C:/");
    EXPECT_EQ(root("\\\\srv\\share\\x"), "//srv/share/");
    // A server without a share, a drive without a slash and a path starting with a bare slash all
    // have an empty root.
    EXPECT_EQ(root("//srv"), "");
    EXPECT_EQ(root("C:x"), "");
    EXPECT_EQ(root("/x"), "");
    EXPECT_TRUE(isAbsClean("C:/Users/名字"));
    EXPECT_TRUE(isAbsClean("C:/"));
    EXPECT_FALSE(isAbsClean("C:\\Users"));
    // A trailing slash fails the check except on a bare drive root, as the line before shows.
    EXPECT_FALSE(isAbsClean("C:/Users/"));
    EXPECT_FALSE(isAbsClean("/Users"));
}

// Windows names ignore case: "under a folder" and the allow rule must too, on whole segments.
TEST(WinPath, WithinIgnoresCaseOnSegmentBoundaries) {
    EXPECT_TRUE(within("C:/Users/A/Pictures/x.png", "c:/users/a/pictures"));
    EXPECT_TRUE(within("C:/Users/A/Pictures", "C:/Users/a/PICTURES"));
    EXPECT_FALSE(within("C:/Users/A/Pictures2/x.png", "C:/Users/A/Pictures"));
    EXPECT_TRUE(within("D:/x", "D:/"));
    EXPECT_FALSE(within("D:/x", "C:/"));
    EXPECT_FALSE(within("C:/x", ""));
    EXPECT_TRUE(within("//srv/Share/a", "//SRV/share"));
}

TEST(WinPath, RefusesNamesWindowsWouldNotStoreAsGiven) {
    // Reserved device names fail with any extension or trailing space, as do stream colons,
    // trailing dots or spaces, wildcard, pipe, quote and control characters, and the empty name.
    for (const char* bad : {"CON", "con.txt", "Nul", "NUL .png", "aux.tar.gz", "COM1", "lpt9.log", "com\xC2\xB9", "a:b",
                            "x.png:hidden", "name.", "name ", "a|b", "a?b", "a*b", "a<b", "a\"b", "tab\there", ""}) {
        EXPECT_TRUE(nameRefused(bad)) << bad;
    }
    for (const char* good :
         {"console.txt", "CONx", "COM10", "LPT", "nul_ok", "图片.png", ".hidden", "a b.png", "..", "."}) {
        EXPECT_FALSE(nameRefused(good)) << good;
    }
    EXPECT_TRUE(pathAccepted("C:/Users/a/图片.png"));
    EXPECT_FALSE(pathAccepted("C:/Users/a/CON/x.png"));
    EXPECT_FALSE(pathAccepted("C:/Users/a/x.png:stream"));
    EXPECT_FALSE(pathAccepted("relative/x.png"));
}

TEST(WinPath, Win32NamesAndBack) {
    EXPECT_EQ(*toWin32("C:/Users/图片"), std::u16string(u"C:\\Users\\\x56FE\x7247"));
    const std::string longPath = "C:/" + std::string(300, 'a');
    EXPECT_EQ(toWin32(longPath)->substr(0, 7), std::u16string(u"\\\\?\\C:\\"));
    const std::string longUnc = "//srv/share/" + std::string(300, 'b');
    EXPECT_EQ(toWin32(longUnc)->substr(0, 12), std::u16string(u"\\\\?\\UNC\\srv\\"));
    EXPECT_EQ(toWin32(std::string(300, 'r'))->substr(0, 3), std::u16string(u"rrr"));  // relative: never prefixed
    EXPECT_FALSE(toWin32("C:/\xFF").has_value());
    EXPECT_EQ(fromWin32(u"\\\\?\\C:\\Users\\x"), "C:/Users/x");
    EXPECT_EQ(fromWin32(u"\\\\?\\UNC\\srv\\share\\x"), "//srv/share/x");
    // Round trip: fromWin32 strips the prefix, so cleaning the result gives the original path
    // back.
    EXPECT_EQ(clean(fromWin32(*toWin32(longPath))), longPath);
}

}  // namespace
}  // namespace lumora::winpath
