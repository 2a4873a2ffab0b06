#include "config/adopt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace lumora {

namespace {

Error sysError(const std::string& what, const std::string& path, int err) {
    return Error::of(what + "文件失败（" + path + "）：" + std::strerror(err));
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string trimmed(const std::string& s) {
    const char* space = " \t\r\n\f\v";
    auto first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The elements of the top-level array in `t`, found by a walk over its structure (strings
// skipped whole, brackets matched, commas at the first level counted): no document is built,
// so a library of 50,000 entries is counted in a fraction of a full parse. -1 when the text is
// no array or its structure is broken (cut short, unbalanced, an empty element, trailing text);
// scalars are not checked further.
int64_t countArrayElements(std::string_view t) {
    size_t i = 0;
    const size_t n = t.size();
    while (i < n && isSpace(t[i])) ++i;
    if (i == n || t[i] != '[') return -1;
    std::string open = "[";  // the brackets still open
    int64_t rows = 0;
    bool element = false;  // the current first-level element has begun
    for (++i; i < n; ++i) {
        const char c = t[i];
        if (isSpace(c)) continue;
        const bool top = open.size() == 1;
        if (c == '"') {
            for (;;) {
                const void* q = std::memchr(t.data() + i + 1, '"', n - i - 1);
                if (!q) return -1;
                size_t end = static_cast<size_t>(static_cast<const char*>(q) - t.data());
                size_t slashes = 0;
                while (end - slashes > i + 1 && t[end - slashes - 1] == '\\') ++slashes;
                i = end;
                if (slashes % 2 == 0) break;
            }
            if (top) element = true;
        } else if (c == '[' || c == '{') {
            if (top) element = true;
            open += c;
        } else if (c == ']' || c == '}') {
            if (open.back() != (c == ']' ? '[' : '{')) return -1;
            open.pop_back();
            if (open.empty()) {
                if (!element && rows > 0) return -1;  // "[1,]"
                while (++i < n)
                    if (!isSpace(t[i])) return -1;
                return rows + (element ? 1 : 0);
            }
        } else if (c == ',') {
            if (top) {
                if (!element) return -1;
                ++rows;
                element = false;
            }
        } else if (top) {
            element = true;
        }
    }
    return -1;  // cut short
}

// Copies the rest of `in` to `out`; the kernel's copy first, plain reads and writes where the
// file systems do not allow it.
bool copyBytes(int in, int out, int& err) {
    bool kernel = true;
    std::vector<char> buf;
    for (;;) {
        if (kernel) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n == 0) return true;
            if (n > 0) continue;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                err = errno;
                return false;
            }
            kernel = false;
            buf.resize(1 << 16);
        }
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            off += w;
        }
    }
}

// What one copyTree call made, removed again (newest first) when it aborts.
struct Undo {
    std::vector<std::pair<std::string, bool>> made;  // path, is a folder
    void rollback() {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->second) {
                (void)::rmdir(it->first.c_str());
            } else {
                (void)::unlink(it->first.c_str());
            }
        }
    }
};

// Makes `dir` and its missing parents (0700), noting each one made.
Error makeDirsNoted(const std::string& dir, Undo& undo) {
    if (dir.empty() || dir == "/" || dir == ".") return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysError("创建文件夹", dir, ENOTDIR);
    }
    if (Error e = makeDirsNoted(parentDir(dir), undo)) return e;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST && isDir(dir)) return {};
        return sysError("创建文件夹", dir, errno);
    }
    undo.made.emplace_back(dir, true);
    return {};
}

Result<std::vector<std::string>> sortedNames(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Result<std::vector<std::string>>::fail(sysError("读取文件夹", dir, errno));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int err = errno;
    ::closedir(d);
    if (err) return Result<std::vector<std::string>>::fail(sysError("读取文件夹", dir, err));
    std::sort(names.begin(), names.end());
    return {std::move(names), {}};
}

Error copyTreeInto(const std::string& source, const std::string& target, const CopyFileFn& copy, Undo& undo) {
    auto names = sortedNames(source);
    if (!names.ok()) return names.err;
    for (const std::string& name : names.value) {
        const std::string from = joinPath(source, name);
        const std::string to = joinPath(target, name);
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) return sysError("读取", from, errno);
        if (S_ISDIR(st.st_mode)) {
            if (!exists(to)) {
                if (::mkdir(to.c_str(), 0700) != 0) return sysError("创建文件夹", to, errno);
                undo.made.emplace_back(to, true);
            }
            if (Error e = copyTreeInto(from, to, copy, undo)) return e;
        } else if (S_ISREG(st.st_mode)) {
            if (exists(to)) continue;  // the target's own file stays
            Error e = copy(from, to);
            // A partial copy is ours too.
            if (exists(to)) undo.made.emplace_back(to, false);
            if (e) return e;
        }
    }
    return {};
}

}  // namespace

std::string pointerPath(const std::string& userConfigDir) {
    if (userConfigDir.empty()) return {};
    return joinPath(userConfigDir, "lumora/lastdir.txt");
}

std::string readPointer(const std::string& userConfigDir) {
    const std::string path = pointerPath(userConfigDir);
    if (path.empty()) return {};
    auto bytes = readFile(path);
    return bytes.ok() ? trimmed(bytes.value) : std::string();
}

void writePointer(const std::string& userConfigDir, const std::string& folder) {
    const std::string path = pointerPath(userConfigDir);
    if (path.empty() || !makeDirs(parentDir(path), 0700)) return;
    (void)writeFileAtomic(path, folder, 0600);
}

void rememberDataDir(const std::string& userConfigDir, const std::string& folder) {
    if (!fileExists(joinPath(folder, "config.json"))) return;
    if (readPointer(userConfigDir) == folder) return;  // nothing to rewrite
    writePointer(userConfigDir, folder);
}

bool sameDir(const std::string& a, const std::string& b) {
    auto ca = absClean(a), cb = absClean(b);
    if (ca && cb && *ca == *cb) return true;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int64_t countLibraryRows(const std::string& path) {
    // Mapped, not read: a copy of a large index would cost more than the count.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    const size_t size = static_cast<size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return 0;
    std::string_view text(static_cast<const char*>(mapped), size);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const int64_t rows = countArrayElements(text);
    ::munmap(mapped, size);
    return rows > 0 ? rows : 0;
}

Error copyFile(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return sysError("读取", source, errno);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return sysError("写入", target, errno);
    int err = 0;
    bool copied = copyBytes(in.get(), out, err);
    if (::close(out) != 0 && copied) {
        copied = false;
        err = errno;
    }
    if (!copied) return sysError("复制", target, err);
    return {};
}

Error copyFileDurable(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return sysError("读取", source, errno);
    Error readErr;
    Error e = writeFileAtomicStreamed(target, 0600, [&](SpillWriter& w) {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                readErr = sysError("读取", source, errno);
                return false;
            }
            w.text.append(buf, static_cast<size_t>(n));
            if (!w.spill()) return false;
        }
    });
    return readErr ? readErr : e;
}

Error copyTree(const std::string& source, const std::string& target, const CopyFileFn& copy) {
    Undo undo;
    Error e = makeDirsNoted(target, undo);
    if (!e) e = copyTreeInto(source, target, copy, undo);
    if (e) undo.rollback();
    return e;
}

Adopter::Adopter(AdoptEnv env) : env_(std::move(env)) {
    if (!env_.copyRecord) env_.copyRecord = copyFileDurable;
    if (!env_.copyTreeFile) env_.copyTreeFile = copyFile;
}

std::optional<std::string> Adopter::offeredDir() const {
    const std::string& c = env_.dataDir;
    const std::string prev = readPointer(env_.userConfigDir);
    if (prev.empty()) return std::nullopt;
    // A config.json this start moved here from the folder the pointer names is still that
    // folder's: its library, thumbnails and page storage are offered all the same.
    const bool movedHere = !env_.legacyMovedFrom.empty() && sameDir(prev, env_.legacyMovedFrom);
    if (isFile(joinPath(c, "library.json")) || (!movedHere && isFile(joinPath(c, "config.json")))) return std::nullopt;
    if (sameDir(prev, c)) return std::nullopt;
    if (!isFile(joinPath(prev, "library.json")) && !isFile(joinPath(prev, "config.json"))) return std::nullopt;
    return prev;
}

std::optional<PrevInstall> Adopter::previous() const {
    auto dir = offeredDir();
    if (!dir) return std::nullopt;
    return PrevInstall{*dir, countLibraryRows(joinPath(*dir, "library.json"))};
}

Error Adopter::copyRecords(const std::string& prev) {
    const std::string& c = env_.dataDir;
    // From here on this process's settings in memory must not overwrite the adopted ones.
    const bool stoppedHere = env_.stopConfigWrites && env_.stopConfigWrites();
    bool copiedConfig = false;
    for (const char* name : {"config.json", "library.json"}) {
        const std::string from = joinPath(prev, name);
        const std::string to = joinPath(c, name);
        if (!isFile(from)) continue;
        Error e;
        {
            // The rewrites of this process and of any other on this folder wait for the copy.
            auto lock = FileLock::lockBeside(to);
            e = lock.ok() ? env_.copyRecord(from, to) : lock.err;
        }
        if (e) {
            // Nothing half adopted: C had no configuration before this copy.
            if (copiedConfig) (void)::unlink(joinPath(c, "config.json").c_str());
            if (stoppedHere && env_.resumeConfigWrites) env_.resumeConfigWrites();
            return e;
        }
        copiedConfig = copiedConfig || std::string(name) == "config.json";
    }
    const std::string thumbs = joinPath(prev, "thumbs");
    if (isDir(thumbs)) (void)copyTree(thumbs, joinPath(c, "thumbs"), env_.copyTreeFile);
    if (env_.snapshotPageStorage) env_.snapshotPageStorage(prev, env_.port ? env_.port(prev) : 0, c);
    return {};
}

Error Adopter::adopt() {
    std::lock_guard lock(mu_);
    if (env_.restarter->started()) return {};  // handing over already
    auto turn = env_.restarter->tryTake();
    if (!turn) return Error::of(kRestartBusy);
    if (!copied_) {
        auto prev = offeredDir();  // the count is the offer's, not needed here
        // Nothing done is no success: the page would wait for a restart that never comes.
        if (!prev) return Error::of(kNothingToAdopt);
        if (Error e = copyRecords(*prev)) return e;
        copied_ = true;
    }
    const std::string exe = env_.exePath ? env_.exePath() : std::string();
    if (exe.empty() || env_.restarter->startSuccessor(exe, parentDir(exe))) return Error::of(kAdoptedNoRestart);
    return {};
}

void Adopter::dismiss() { writePointer(env_.userConfigDir, env_.dataDir); }

}  // namespace lumora
