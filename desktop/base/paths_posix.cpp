/*
 * The POSIX grammar for the shared path helpers: a leading '/' makes a path rooted, and cleaning,
 * the absolute form, parent and base names all run through cleanSegments with that flag.
 */
#include "base/paths.h"

#include <unistd.h>

namespace lumora {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    // "/" alone leaves no segments and stays "/"; an unrooted path that cancels out, such as a/..,
    // gives "" and so ".".
    const std::string out = (rooted ? "/" : "") + cleanSegments(path, rooted);
    return out.empty() ? "." : out;
}

std::optional<std::string> absClean(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buf[4096];
    // A working directory that getcwd cannot report in 4096 bytes, or at all, gives nothing.
    if (!::getcwd(buf, sizeof buf)) return std::nullopt;
    return cleanPath(std::string(buf) + "/" + std::string(path));
}

bool isAbsClean(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    size_t i = 1;
    // A trailing '/' was rejected above, so every segment lies between separators; //a has an
    // empty first segment and fails.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        i = j + 1;
    }
    return true;
}

std::string parentDir(std::string_view path) {
    std::string clean = cleanPath(path);
    auto slash = clean.find_last_of('/');
    // Examples: a gives ".", /a gives "/", a/b gives "a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return clean.substr(0, slash);
}

std::string baseName(std::string_view path) {
    std::string clean = cleanPath(path);
    if (clean == "/") return "/";
    auto slash = clean.find_last_of('/');
    return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

bool pathWithin(std::string_view path, std::string_view dir) {
    if (dir.empty()) return false;
    if (path == dir) return true;
    if (dir == "/") return !path.empty() && path.front() == '/';
    // The '/' check keeps /a/bc from counting as inside /a/b.
    return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::string pathKey(std::string_view path) { return std::string(path); }

}  // namespace lumora
