#include "library/array_halves.h"

#include <new>
#include <string>

#include <gtest/gtest.h>

namespace lumora {
namespace {

struct NoScratch {};

// Both halves written together give the same text as one loop; an item that throws in either
// half reaches the caller as the exception (the other half is joined first), instead of
// ending the process.
TEST(ArrayHalves, EitherHalfMayThrowWithoutEndingTheProcess) {
    constexpr size_t kItems = 10000;
    auto items = [](size_t throwAt) {
        return [throwAt](size_t i, std::string& out, NoScratch&) {
            if (i == throwAt) throw std::bad_alloc();
            out += std::to_string(i);
        };
    };
    std::string plain = "[";
    for (size_t i = 0; i < kItems; ++i) plain += (i ? "," : "") + std::to_string(i);
    plain += "]";
    EXPECT_EQ(writeArrayInHalves<NoScratch>(kItems, 6, items(kItems)), plain);
    EXPECT_EQ(writeArrayInHalves<NoScratch>(3, 6, items(kItems)), "[0,1,2]");
    EXPECT_EQ(writeArrayInHalves<NoScratch>(0, 6, items(kItems)), "[]");
    for (size_t throwAt : {size_t{10}, kItems - 1}) {
        SCOPED_TRACE(throwAt);
        EXPECT_THROW(writeArrayInHalves<NoScratch>(kItems, 6, items(throwAt)), std::bad_alloc);
    }
}

}  // namespace
}  // namespace lumora
