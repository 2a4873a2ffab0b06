// Credentials sealed with DPAPI for the current user (under Wine: the test's private prefix).
#include "config/secrets.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(SecretsWin, DpapiRoundTripAndRefusals) {
    auto sealer = makeUserSealer();
    auto sealed = sealSecret(*sealer, "sk-密钥-123");
    ASSERT_TRUE(sealed.ok()) << sealed.err.text();
    ASSERT_TRUE(isSealed(sealed.value));
    EXPECT_EQ(sealed.value.find("sk-"), std::string::npos);
    EXPECT_EQ(openSecret(*sealer, sealed.value), "sk-密钥-123");

    // One byte of the sealed data, its HMAC or its signature changed (the blob's last 64 bytes):
    // refused, read as empty (sign in again), never a crash. Wine does not check every header
    // field (the master key's id, the algorithms), so the header is left alone here.
    std::string blob;
    ASSERT_TRUE(base64Decode(sealed.value.substr(9), blob));
    ASSERT_GT(blob.size(), 64u);
    for (size_t at = blob.size() - 64; at < blob.size(); ++at) {
        std::string bad = blob;
        bad[at] ^= 0x20;
        EXPECT_EQ(openSecret(*sealer, kSealPrefix + base64Encode(bad)), "") << at << " of " << blob.size();
    }
}

// A value sealed by the Linux build (a version byte, a nonce, AES-GCM) is "sealed elsewhere".
TEST(SecretsWin, AValueSealedOnLinuxReadsAsEmpty) {
    std::string linuxBlob(1 + 12 + 5 + 16, '\x5a');
    linuxBlob[0] = 1;
    auto sealer = makeUserSealer();
    EXPECT_EQ(openSecret(*sealer, kSealPrefix + base64Encode(linuxBlob)), "");
}

}  // namespace
}  // namespace lumora
