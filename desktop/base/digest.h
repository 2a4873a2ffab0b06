#pragma once
// The SHA-256 of some bytes as 64 lower-case hex digits: cache names, downloads checked against
// a published digest.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumora {

std::string sha256Hex(std::string_view bytes);
// Bytes as lower-case hex digits, two per byte (a digest computed piece by piece).
std::string hexDigits(const unsigned char* bytes, size_t n);

}  // namespace lumora
