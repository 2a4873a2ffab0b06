#include <gtest/gtest.h>

#include "base/jsonio.h"

using namespace lumora;

namespace {

std::string fast(std::string_view s, JSONEscapes form) {
    std::string out;
    if (!appendJSONString(out, s, form)) return "(refused)";
    return out;
}

}  // namespace

// The string writer skips eight bytes at a time when none needs an escape: every byte that does
// must still be found wherever it sits in such a word, and the text must equal the general
// writer's in both forms.
TEST(JSONStringWriter, SpellsEveryByteAsTheGeneralWriterAtEveryPosition) {
    const std::string filler = "abcdefghijklmnopqrstu猫";  // 24 bytes, UTF-8 at the end
    for (int c = 1; c < 0x80; ++c) {
        for (size_t at = 0; at < 17; ++at) {
            std::string s = filler;
            s[at] = static_cast<char>(c);
            SCOPED_TRACE("byte " + std::to_string(c) + " at " + std::to_string(at));
            ASSERT_EQ(fast(s, JSONEscapes::WireForm), dumpWireJSON(json(s)));
            ASSERT_EQ(fast(s, JSONEscapes::FileForm), dumpFileJSON(ordered_json(s)));
        }
    }
    // Short strings (no whole word) and runs of escapes next to each other.
    for (std::string s : {std::string(""), std::string("<"), std::string("\"\\\n\t\x01<>&"),
                          std::string("0123456\x1f") + "89abcdef\"" + "&&&&&&&&&"}) {
        EXPECT_EQ(fast(s, JSONEscapes::WireForm), dumpWireJSON(json(s)));
        EXPECT_EQ(fast(s, JSONEscapes::FileForm), dumpFileJSON(ordered_json(s)));
    }
}

// Validation rides along with the escaping: a string that is not UTF-8 appends nothing, so the
// caller can hand it to the general writer instead.
TEST(JSONStringWriter, RefusesWhatIsNotUTF8AndLeavesTheTextAsItWas) {
    for (std::string bad : {std::string("\xff"), std::string("abcdefgh\xc3"), std::string("\xed\xa0\x80"),
                            std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80"), std::string("\xe7\x8c")}) {
        std::string out = "[1,";
        EXPECT_FALSE(appendJSONString(out, bad, JSONEscapes::WireForm));
        EXPECT_EQ(out, "[1,");
        EXPECT_FALSE(validUTF8(bad));
    }
    // Multi-byte characters across the eight-byte steps.
    for (std::string good :
         {std::string("a猫"), std::string("abcdefg猫\xf0\x9f\x90\x88z"), std::string("\xc2\x80\xdf\xbf")}) {
        std::string out;
        EXPECT_TRUE(appendJSONString(out, good, JSONEscapes::WireForm));
        EXPECT_EQ(out, dumpWireJSON(json(good)));
        EXPECT_TRUE(validUTF8(good));
    }
}
