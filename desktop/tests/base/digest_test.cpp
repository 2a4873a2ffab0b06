#include "base/digest.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Digest, Sha256KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, RandomBytesFillTheBuffer) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    // Two draws of 256 bits are equal, or all zero, with negligible chance.
    EXPECT_NE(hexDigits(a, 32), hexDigits(b, 32));
    EXPECT_NE(hexDigits(a, 32), std::string(64, '0'));
}

}  // namespace
}  // namespace lumora
