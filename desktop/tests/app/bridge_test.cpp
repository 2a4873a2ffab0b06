#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "bridge/bridge.h"

namespace lumora {
namespace {

// A second binding of a name must not replace the first silently: start-up refuses it by name.
TEST(BridgeNames, ASecondBindingOfANameIsRefusedByNameAndTheFirstStays) {
    Bridge bridge;
    bridge.add("Library", [](const json&) { return replyValue("first"); });
    bridge.add("Generate", [](const json&) { return replyValue("other"); });
    EXPECT_FALSE(bridge.checkNames());

    bridge.add("Library", [](const json&) { return replyValue("second"); });
    Error dup = bridge.checkNames();
    ASSERT_TRUE(dup);
    EXPECT_NE(dup.text().find("Library"), std::string::npos) << dup.text();
    EXPECT_EQ(bridge.call("Library", json::array()).result, "first");
    EXPECT_EQ(bridge.names().size(), 2u);
}

// Integer arguments as the wire carries them, read as integer fields are everywhere: nothing
// out of range or fractional is converted into another number (1e300 would be undefined
// behaviour, 18446744073709551615 would read as -1).
TEST(BridgeArgs, IntegersFollowTheJSONReadingRules) {
    struct Case {
        const char* wire;
        std::optional<int64_t> want;  // nothing: an argument error
    };
    const Case cases[] = {
        {"[5]", 5},
        {"[-7]", -7},
        {"[]", 0},
        {"[null]", 0},
        {"[9223372036854775807]", INT64_MAX},
        {"[-9223372036854775808]", INT64_MIN},
        {"[9223372036854775808]", std::nullopt},
        {"[18446744073709551615]", std::nullopt},
        {"[1e300]", std::nullopt},
        {"[-1e300]", std::nullopt},
        {"[1e3]", std::nullopt},
        {"[2.0]", std::nullopt},
        {"[2.5]", std::nullopt},
        {"[\"5\"]", std::nullopt},
        {"[true]", std::nullopt},
    };
    for (const Case& c : cases) {
        auto args = parseJSON(c.wire);
        ASSERT_TRUE(args.ok()) << c.wire;
        int64_t got = 42;
        Error e = argInt(args.value, 0, got);
        if (c.want) {
            EXPECT_FALSE(e) << c.wire << ": " << e.text();
            EXPECT_EQ(got, *c.want) << c.wire;
        } else {
            EXPECT_EQ(e.text(), "参数错误：第 1 个参数类型不对") << c.wire << " read as " << got;
        }
    }
}

}  // namespace
}  // namespace lumora
