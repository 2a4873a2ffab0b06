/*
 * Compares the running executable's folder, read from /proc/self/exe with links resolved, against
 * the configured install bin folder, which LUMORA_INSTALL_ROOT may prefix. Both sides are cleaned
 * before comparing.
 */
#include "config/install_prefix.h"

#include <unistd.h>

#include <cstdlib>

#include "base/build_config.h"
#include "base/paths.h"

namespace lumora {

namespace {

std::string resolved(const std::string& path) {
    // With a null buffer realpath allocates the result, freed below; a path that cannot be
    // resolved comes back unchanged.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

}  // namespace

bool runsFromInstallPrefix(const std::string& exeDir, const std::string& installBinDir) {
    if (exeDir.empty() || installBinDir.empty()) return false;
    auto exe = absClean(exeDir);
    auto bin = absClean(installBinDir);
    return exe && bin && *exe == *bin;
}

std::string runningExeDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A failed or empty read falls back to ".", which will not match an absolute install folder.
    if (n <= 0) return ".";
    buf[n] = '\0';
    return parentDir(resolved(buf));
}

std::string systemInstallBinDir() {
    std::string bin = LUMORA_INSTALL_BINDIR;
    if (const char* root = std::getenv("LUMORA_INSTALL_ROOT"); root && root[0] == '/') bin = std::string(root) + bin;
    return resolved(bin);
}

}  // namespace lumora
