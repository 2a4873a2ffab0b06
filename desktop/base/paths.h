#pragma once
// Path helpers: lexical cleaning, making absolute, and the run-time path sets. Each system has
// its grammar (paths_posix.cpp; paths_win.cpp: "C:/x" and "//server/share/x", `\` read as `/`,
// names compared without regard to case).
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumora {

// Lexical clean: collapses repeated separators, resolves "." and "..", drops a trailing
// separator. "" becomes ".".
std::string cleanPath(std::string_view path);
// The '/'-separated segments of `rest` joined again without "" and "." and with each ".." taken
// back; a ".." that climbs above the start is kept only when the path is not rooted. Both
// systems' cleaning goes through it.
std::string cleanSegments(std::string_view rest, bool rooted);

// Absolute (relative paths against the current working directory) and cleaned; nothing when
// the working directory cannot be read.
std::optional<std::string> absClean(std::string_view path);

// Already absolute and clean: no empty, "." or ".." segment and no trailing separator (cleanPath
// would leave it as it is).
bool isAbsClean(std::string_view p);

std::string joinPath(std::string_view dir, std::string_view name);
std::string parentDir(std::string_view path);
std::string baseName(std::string_view path);

// Whether `path` is `dir` or inside it. Both must be absolute and cleaned. Linux file systems
// are case-sensitive, so this compares exactly; Windows compares without regard to case.
bool pathWithin(std::string_view path, std::string_view dir);

// The form in which two cleaned paths are compared as keys: as is on Linux, letters folded to
// lower case on Windows.
std::string pathKey(std::string_view path);

// A set of absolute, cleaned paths, only growing, never persisted.
class PathSet {
public:
    // Stores the absolute, cleaned form; a path that cannot be made absolute is ignored.
    void add(std::string_view path);
    // Membership by pathKey(); the argument is not otherwise normalised.
    bool has(std::string_view path) const;
    std::vector<std::string> all() const;

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::string> m_;  // pathKey -> the path as first added
};

}  // namespace lumora
