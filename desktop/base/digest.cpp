/*
 * Turns raw bytes into lower-case hex, two digits per byte, high half first.
 */
#include "base/digest.h"

namespace lumora {

std::string hexDigits(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // Example: byte 0x3c gives '3' here, then 'c'.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace lumora
