#include <gtest/gtest.h>

#include "app/bridge.h"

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

}  // namespace
}  // namespace lumora
