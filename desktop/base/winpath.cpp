/*
 * Implements the Windows path grammar on UTF-8 text with `/` separators. root() recognises a drive
 * root or a //server/share root, and isAbsolute, clean, isAbsClean and pathAccepted build on it.
 * The name checks and the case-insensitive comparisons fold only ASCII letters. toWin32 and
 * fromWin32 convert at the Win32 boundary.
 */
#include "base/winpath.h"

#include <vector>

#include "base/paths.h"
#include "base/utf16.h"

namespace lumora::winpath {

namespace {
// Folds only ASCII A-Z, so bytes of multi-byte UTF-8 sequences never change.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string slashes(std::string_view p) {
    std::string s(p);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

bool driveAt(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}
}  // namespace

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string root(std::string_view path) {
    const std::string s = slashes(path);
    // Masking bit 0x20 upper-cases the ASCII drive letter: "c:\x" gives "C:/". A "C:" not followed
    // by a slash falls through to "".
    if (driveAt(s) && s.size() >= 3 && s[2] == '/') return std::string(1, static_cast<char>(s[0] & ~0x20)) + ":/";
    // Three leading slashes are no UNC root. "//srv/share/a" gives "//srv/share/", while "//srv"
    // and "//srv/" give "" because the share name is missing.
    if (s.size() > 2 && s[0] == '/' && s[1] == '/' && s[2] != '/') {
        // //server/share: both names present.
        size_t server = s.find('/', 2);
        if (server == std::string::npos || server == 2) return "";
        size_t share = s.find('/', server + 1);
        std::string_view shareName =
            std::string_view(s).substr(server + 1, share == std::string::npos ? std::string::npos : share - server - 1);
        if (shareName.empty()) return "";
        return s.substr(0, share == std::string::npos ? s.size() : share) + "/";
    }
    return "";
}

bool isAbsolute(std::string_view path) { return !root(path).empty(); }

std::string clean(std::string_view path) {
    if (path.empty()) return ".";
    const std::string s = slashes(path);
    std::string head = root(s);
    size_t start = head.size();
    bool rooted = !head.empty();
    if (!rooted && driveAt(s)) {  // "C:x": relative to that drive's own folder; kept as written
        head = std::string(1, static_cast<char>(s[0] & ~0x20)) + ":";
        start = 2;
    } else if (!rooted && s[0] == '/') {
        head = "/";
        start = 1;
        rooted = true;
    }
    const std::string joined = cleanSegments(std::string_view(s).substr(std::min(start, s.size())), rooted);
    std::string out = head;
    // Only the root is left. "C:/" and "/" are returned as they are, and "//srv/share/" loses its
    // final slash.
    if (rooted && out.back() == '/' && joined.empty()) {
        if (out.size() > 3 && out[0] == '/') out.pop_back();  // "//server/share"
        return out;
    }
    out += joined;
    return out.empty() ? "." : out;
}

bool isAbsClean(std::string_view path) { return isAbsolute(path) && clean(path) == path; }

bool within(std::string_view path, std::string_view dir) {
    if (dir.empty() || path.size() < dir.size()) return false;
    if (!sameName(path.substr(0, dir.size()), dir)) return false;
    if (path.size() == dir.size()) return true;
    // The match must end at a separator: "C:/ab" is not within "C:/a", but everything under "C:/"
    // is, since that dir ends in '/'.
    return dir.back() == '/' || path[dir.size()] == '/';
}

bool nameRefused(std::string_view name) {
    if (name.empty()) return true;
    for (unsigned char c : name)
        if (c < 32 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*' || c == ':' || c == '/' ||
            c == '\\')
            return true;
    // A trailing dot or space is refused, except for the segments "." and "..".
    if (name.back() == '.' || name.back() == ' ') return name != "." && name != "..";
    // A device name stays a device with any extension and with spaces before it ("NUL .txt").
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const char* dev : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (sameName(stem, dev)) return true;
    // Any ASCII digit after COM or LPT counts, so "lpt3.log" is refused.
    if (stem.size() == 4 && (sameName(stem.substr(0, 3), "com") || sameName(stem.substr(0, 3), "lpt")) &&
        stem[3] >= '0' && stem[3] <= '9')
        return true;
    // COM¹ COM² COM³ (superscript digits, UTF-8 C2 B9 / C2 B2 / C2 B3) are devices too.
    if (stem.size() == 5 && (sameName(stem.substr(0, 3), "com") || sameName(stem.substr(0, 3), "lpt")) &&
        static_cast<unsigned char>(stem[3]) == 0xC2) {
        auto d = static_cast<unsigned char>(stem[4]);
        if (d == 0xB9 || d == 0xB2 || d == 0xB3) return true;
    }
    return false;
}

bool pathAccepted(std::string_view path) {
    const std::string r = root(path);
    if (r.empty()) return false;
    std::string_view rest = path.substr(r.size());
    size_t i = 0;
    // An empty segment from doubled slashes is refused, but a slash at the very end ends the loop
    // without checking an empty last segment.
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        if (nameRefused(rest.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

std::optional<std::u16string> toWin32(std::string_view path) {
    auto wide = utf8ToUtf16(path);
    if (!wide) return std::nullopt;
    for (char16_t& c : *wide)
        if (c == u'/') c = u'\\';
    // The length counts UTF-16 units, not bytes. A UNC path drops its two leading backslashes:
    // "//srv/share/a" becomes "\\?\UNC\srv\share\a".
    if (wide->size() >= 260 && isAbsolute(path)) {
        if ((*wide)[0] == u'\\') return u"\\\\?\\UNC\\" + wide->substr(2);
        return u"\\\\?\\" + *wide;
    }
    return wide;
}

std::string fromWin32(std::u16string_view name) {
    std::u16string_view n = name;
    std::string prefix;
    // The UNC form gets its "//" back before the separators are turned.
    if (n.substr(0, 8) == u"\\\\?\\UNC\\") {
        n.remove_prefix(8);
        prefix = "//";
    } else if (n.substr(0, 4) == u"\\\\?\\") {
        n.remove_prefix(4);
    }
    std::string out = prefix + utf16ToUtf8(n);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace lumora::winpath
