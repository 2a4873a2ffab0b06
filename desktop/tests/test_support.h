#pragma once
// Small helpers shared by the unit tests: a private temporary folder and whole-file I/O.
// Builds on both systems: paths are UTF-8 text with `/` (the program's own form on Windows too).
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::testing {

// A fresh folder under the system temporary folder, removed when the test ends.
// UTF-8 text to a std::filesystem path (a std::string would be read in the ANSI code page on
// Windows).
inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// A std::filesystem path as UTF-8 text with `/` separators.
inline std::string textPath(const std::filesystem::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
}

class TempDir {
public:
    TempDir() {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::string name = "lumora-test-";
            for (int i = 0; i < 6; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
            std::error_code ec;
            // create_directory is false when the name is already taken: never share a folder.
            if (std::filesystem::create_directory(base / name, ec)) path_ = textPath(base / name);
        }
        if (path_.empty()) throw std::runtime_error("no temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(fsPath(path_), std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(fsPath(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `dir` that start with `prefix` (left-over part or temporary files).
inline std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    }
    return out;
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(fsPath(path).parent_path());
    std::ofstream(fsPath(path), std::ios::binary) << bytes;
}

#ifndef _WIN32
// Runs `body` in a child process of its own (a second program on the same files); its result
// is the child's exit status. Call before the test starts threads of its own.
inline pid_t forkChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// The child's exit status; -1 when it did not exit normally.
inline int waitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

}  // namespace lumora::testing
