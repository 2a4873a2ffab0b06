#include "base/lifetime.h"

#include <vector>

#include <gtest/gtest.h>

namespace lumora {
namespace {

// One child per /remote request for the life of the program: children that are gone are not
// kept, while the ones still alive go on ending with their parent.
TEST(Lifetime, ChildrenThatAreGoneAreNotKept) {
    auto app = Lifetime::make();
    std::vector<LifetimePtr> alive;
    for (int i = 0; i < 100; ++i) alive.push_back(app->child());
    for (int i = 0; i < 100000; ++i) {
        auto request = app->child();
        if (i % 2) request->cancel();  // some end on their own before they go
    }
    EXPECT_LE(app->childrenHeld(), 2 * alive.size() + 16);
    EXPECT_GE(app->childrenHeld(), alive.size());

    auto ownEnd = app->child();
    ownEnd->cancel();
    app->cancel();
    for (const auto& kid : alive) EXPECT_TRUE(kid->cancelled());
    EXPECT_TRUE(app->child()->cancelled());  // a child of an ended lifetime starts ended
}

}  // namespace
}  // namespace lumora
