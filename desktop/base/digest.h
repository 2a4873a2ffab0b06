#pragma once
// The SHA-256 of some bytes as 64 lower-case hex digits: cache names, downloads checked against
// a published digest. The system's cryptography does the work (digest_posix.cpp: OpenSSL,
// digest_win.cpp: BCrypt).
#include <cstddef>
#include <string>
#include <string_view>

namespace lumora {

std::string sha256Hex(std::string_view bytes);
// Bytes as lower-case hex digits, two per byte (a digest computed piece by piece).
std::string hexDigits(const unsigned char* bytes, size_t n);
// Fills `out` with `n` bytes from the system's cryptographic generator; false when it failed.
bool randomBytes(void* out, size_t n);

}  // namespace lumora
