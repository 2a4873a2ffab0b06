#pragma once
// The Windows path grammar as pure logic (tested on both systems; paths_win.cpp and every
// *_win.cpp layer use it). Inside the program a Windows path is UTF-8 with `/` separators:
// "C:/Users/名字/Pictures" or "//server/share/folder"; `\` is read as `/`. Only at a Win32 call
// does it become UTF-16 with `\`, long ones with the `\\?\` prefix.
#include <optional>
#include <string>
#include <string_view>

namespace lumora::winpath {

// "C:/", "//server/share/" or "" (relative, or rooted without a drive: "/x", "C:x").
std::string root(std::string_view path);
bool isAbsolute(std::string_view path);
// `\` to `/`, repeated separators collapsed, "." and ".." resolved (never above the root), the
// drive letter upper-case, no trailing separator except the root's own. "" becomes ".".
std::string clean(std::string_view path);
// Already in clean()'s form and absolute.
bool isAbsClean(std::string_view path);
// Whether `path` is `dir` or inside it, names compared without regard to case (ASCII letters:
// the names this compares lexically; the file system's own folding is the real path's work).
bool within(std::string_view path, std::string_view dir);
// Names equal without regard to (ASCII) case.
bool sameName(std::string_view a, std::string_view b);
// A name (one path segment) Windows would not store as given: a device name (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, with or without an extension), an alternate data stream or drive
// (`:`), a trailing dot or space, a character Windows forbids (<>"|?* and controls).
bool nameRefused(std::string_view name);
// Every segment of an absolute, cleaned path passes nameRefused().
bool pathAccepted(std::string_view path);
// The UTF-16 name for a Win32 call: `\` separators, and for an absolute path of 260 characters
// or more the `\\?\` (or `\\?\UNC\`) form. Nothing when the text is not valid UTF-8.
std::optional<std::u16string> toWin32(std::string_view path);
// Back from a Win32 name: `\\?\` and `\\?\UNC\` prefixes dropped, `/` separators, UTF-8.
std::string fromWin32(std::u16string_view name);

}  // namespace lumora::winpath
