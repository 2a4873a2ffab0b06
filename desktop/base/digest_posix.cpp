/*
 * Computes SHA-256 and fills random bytes through OpenSSL's EVP digest and RAND generator.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lumora {

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hexDigits(md, len);
}

// RAND_bytes reports success only by returning 1; any other result becomes false.
bool randomBytes(void* out, size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

}  // namespace lumora
