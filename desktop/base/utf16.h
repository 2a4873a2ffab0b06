#pragma once
// UTF-8 <-> UTF-16, for the Windows layers: every name handed to a Win32 or file-system call is
// converted here explicitly (a narrow path would be read byte by byte in the ANSI code page).
// Pure logic, tested on both systems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Nothing for bytes that are not valid UTF-8 (overlong forms, surrogates, beyond U+10FFFF,
// cut sequences): a name that cannot be converted exactly is never opened under another name.
std::optional<std::u16string> utf8ToUtf16(std::string_view s);
// Unpaired surrogates (possible in Windows names) become U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);
// One code point (at most U+10FFFF, not a surrogate) as UTF-8 at the end of `out`.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace lumora
