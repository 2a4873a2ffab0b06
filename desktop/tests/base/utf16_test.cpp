/*
 * Checks the UTF-8 and UTF-16 conversions: utf8ToUtf16 returns an empty optional for input that is
 * not UTF-8, while utf16ToUtf8 always yields text, putting a replacement character wherever a
 * surrogate has no partner.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
    for (const char* text : {"", "plain", "图片 2026", "e\xCC\x81", "😀 grin", "\xEF\xBF\xBF"}) {
        auto wide = utf8ToUtf16(text);
        ASSERT_TRUE(wide.has_value()) << text;
        EXPECT_EQ(utf16ToUtf8(*wide), text);
    }
    // A character above the basic plane becomes two code units; one inside it becomes a single
    // unit.
    EXPECT_EQ(*utf8ToUtf16("😀"), std::u16string(u"\xD83D\xDE00"));
    EXPECT_EQ(*utf8ToUtf16("图"), std::u16string(u"\x56FE"));
}

// Bytes that are not UTF-8 never become some other name.
TEST(Utf16, RefusesWhatIsNotUtf8) {
    for (const char* bad :
         {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE5\x9B", "a\xFF"}) {
        EXPECT_FALSE(utf8ToUtf16(bad).has_value()) << ::testing::PrintToString(bad);
    }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacement) {
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"a\xD800"
                                         u"b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lumora
