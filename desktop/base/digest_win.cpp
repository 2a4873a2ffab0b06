/*
 * Computes SHA-256 and random bytes through Windows BCrypt. Both feed their input in pieces of at
 * most 2^30 bytes, because BCrypt counts lengths as ULONG.
 */
#include "base/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace lumora {

std::string sha256Hex(std::string_view bytes) {
    // The provider is opened once and kept for the life of the program (it is thread-safe).
    static const BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? h : nullptr;
    }();
    unsigned char md[32];
    BCRYPT_HASH_HANDLE hash = nullptr;
    // A provider that failed to open, or a hash that could not be created, yields an empty string.
    if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return {};
    // In pieces a ULONG can count.
    bool ok = true;
    size_t off = 0;
    while (ok && off < bytes.size()) {
        // Example: 3 GiB of input goes in as three pieces of 1 GiB each.
        ULONG piece = static_cast<ULONG>(std::min<size_t>(bytes.size() - off, 1u << 30));
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, (PUCHAR)(bytes.data() + off), piece, 0));
        off += piece;
    }
    // Finishing is skipped once any piece failed; the hash handle is destroyed either way.
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, md, sizeof md, 0));
    BCryptDestroyHash(hash);
    return ok ? hexDigits(md, sizeof md) : std::string();
}

bool randomBytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ULONG piece = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
        // A null algorithm handle with the system-preferred flag uses the default generator
        // without opening a provider.
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        p += piece;
        n -= piece;
    }
    return true;
}

}  // namespace lumora
