// What the two systems' path grammars share (paths_posix.cpp, paths_win.cpp).
#include "base/paths.h"

#include <mutex>

namespace lumora {

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return cleanPath(name);
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

void PathSet::add(std::string_view path) {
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
