// The Windows path grammar (base/winpath.h) behind the shared interface.
#include "base/paths.h"

#include <windows.h>

#include "base/utf16.h"
#include "base/winpath.h"

namespace lumora {

std::string cleanPath(std::string_view path) { return winpath::clean(path); }

std::optional<std::string> absClean(std::string_view path) {
    if (winpath::isAbsolute(path)) return winpath::clean(path);
    auto w = winpath::toWin32(path);
    if (!w) return std::nullopt;
    std::wstring name(w->begin(), w->end());
    // The first call returns the size needed including the terminator, the second the length
    // without it; n >= full.size() means the result no longer fit.
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::nullopt;
    // The reinterpret_cast relies on wchar_t being 16 bits on Windows.
    return winpath::clean(winpath::fromWin32(std::u16string_view(reinterpret_cast<const char16_t*>(full.data()), n)));
}

bool isAbsClean(std::string_view p) { return winpath::isAbsClean(p); }

std::string parentDir(std::string_view path) {
    std::string clean = winpath::clean(path);
    const std::string root = winpath::root(clean);
    // A path that is its own root, with or without the root's trailing slash, is returned as its
    // parent.
    if (!root.empty() && (clean + "/" == root || clean == root)) return clean;
    auto slash = clean.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash + 1 == root.size()) return root;  // "C:/x" -> "C:/"
    if (slash == 0) return "/";
    return clean.substr(0, slash);
}

std::string baseName(std::string_view path) {
    std::string clean = winpath::clean(path);
    const std::string root = winpath::root(clean);
    // The same rule for the base name: a bare root is its own base name.
    if (!root.empty() && (clean + "/" == root || clean == root)) return clean;
    auto slash = clean.find_last_of('/');
    return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool pathWithin(std::string_view path, std::string_view dir) { return winpath::within(path, dir); }

// Only ASCII A-Z are folded; other letters keep their case, so keys differing only in non-ASCII
// case stay distinct.
std::string pathKey(std::string_view path) {
    std::string key(path);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace lumora
