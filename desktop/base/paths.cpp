// What the two systems' path grammars share (paths_posix.cpp, paths_win.cpp).
#include "base/paths.h"

#include <mutex>

namespace lumora {

// Example: unrooted a/../../b gives ../b, since the second .. has nothing to take back; rooted
// /../b gives b and the caller adds the root. A .. never takes back a kept .., so ../.. stays.
std::string cleanSegments(std::string_view rest, bool rooted) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view seg = rest.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(seg);
            }
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    // Otherwise cleaning merges the doubled separator, so dir joined with /x gives dir/x.
    if (dir.empty()) return cleanPath(name);
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

void PathSet::add(std::string_view path) {
    // Made absolute before the lock is taken; emplace keeps an existing entry, so the first
    // spelling added stays.
    auto abs = absClean(path);
    if (!abs) return;
    std::unique_lock lock(mu_);
    std::string key = pathKey(*abs);
    m_.emplace(std::move(key), std::move(*abs));
}

bool PathSet::has(std::string_view path) const {
    std::shared_lock lock(mu_);
    return m_.count(pathKey(path)) > 0;
}

std::vector<std::string> PathSet::all() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(m_.size());
    for (const auto& [key, path] : m_) out.push_back(path);
    return out;
}

}  // namespace lumora
