#pragma once
// The SHA-256 of some bytes as 64 lower-case hex digits: cache names, downloads checked against
// a published digest.
#include <string>
#include <string_view>

namespace lumora {

std::string sha256Hex(std::string_view bytes);

}  // namespace lumora
