// The Linux sealer and values sealed on Windows.
#include "config/secrets.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace lumora {
namespace {

// A DPAPI blob (its fixed header: version 1 and the provider's GUID, then opaque bytes) copied
// from a Windows config reads as empty: the user signs in again.
TEST(SecretsPosix, AValueSealedOnWindowsReadsAsEmpty) {
    testing::TempDir dir;
    KeyFileSealer sealer(dir / "keys/seal.key");
    std::string dpapi =
        std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);
    dpapi += std::string(150, '\x33');
    EXPECT_EQ(openSecret(sealer, kSealPrefix + base64Encode(dpapi)), "");
    // The same sealer still seals and opens its own.
    auto sealed = sealSecret(sealer, "token");
    ASSERT_TRUE(sealed.ok()) << sealed.err.text();
    EXPECT_EQ(openSecret(sealer, sealed.value), "token");
}

}  // namespace
}  // namespace lumora
