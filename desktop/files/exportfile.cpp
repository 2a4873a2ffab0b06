/*
 * Creates a new file in a folder under the first name nobody holds, tried in order as "name",
 * "name (2)" and so on up to kMaxNameCounter, and fills it either by streaming a regular file or
 * from bytes in memory. createUnique claims the name and opens it, writeAll (or the copy loop)
 * fills it, and finish closes it. The descriptor is held in NewFile from the claim until finish,
 * which runs on success and failure alike and removes the file again if anything went wrong.
 */
#include "files/exportfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"

namespace lumora {

namespace {

// The message is built from `err` passed in, so the caller must capture errno before any other
// call can change it.
Error sysError(const std::string& what, const std::string& path, int err) {
    return Error::of(what + "失败（" + path + "）：" + std::strerror(err));
}

// fd is -1 before creation and again after finish closes it.
struct NewFile {
    int fd = -1;
    std::string path;
};

// Claims the first free candidate with O_EXCL. A name taken by anything (file, folder, dangling
// link) is skipped; any other failure ends the search.
Result<NewFile> createUnique(const std::string& folder, const std::string& name) {
    for (int n = 1; n <= kMaxNameCounter; ++n) {
        std::string path = joinPath(folder, candidateName(name, n));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // The mode passed to open is reduced by the umask, so fchmod sets 0644 exactly.
        if (fd >= 0) {
            (void)::fchmod(fd, 0644);
            Result<NewFile> r;
            r.value = {fd, std::move(path)};
            return r;
        }
        // Decrementing cancels the loop's increment, so the same candidate is tried again.
        if (errno == EINTR) {
            --n;
            continue;
        }
        if (errno != EEXIST) return Result<NewFile>::fail(sysError("创建文件", path, errno));
    }
    return Result<NewFile>::fail(Error::of("文件夹里同名的文件太多了（" + name + "）"));
}

// A short write advances p and n and writes the rest. A zero-byte write is turned into EIO so the
// loop cannot spin forever, and errno is left set for the caller's sysError.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Closes the new file; on any earlier failure (or a failing close) it is removed again.
Error finish(NewFile& f, Error err) {
    // An error from close is reported only when there was no earlier error, so the first failure
    // is the one returned.
    if (::close(f.fd) != 0 && !err) err = sysError("写入", f.path, errno);
    f.fd = -1;
    if (err) ::unlink(f.path.c_str());
    return err;
}

}  // namespace

std::pair<std::string, std::string> splitExt(std::string_view name) {
    // The last dot counts, so "a.tar.gz" splits into ("a.tar", ".gz"), and ".bashrc" splits into
    // ("", ".bashrc").
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string candidateName(std::string_view name, int n) {
    if (n <= 1) return std::string(name);
    auto [stem, ext] = splitExt(name);
    // For example, ("photo.png", 3) gives "photo (3).png".
    return stem + " (" + std::to_string(n) + ")" + ext;
}

Result<std::string> copyFileInto(const std::string& src, const std::string& folder) {
    using R = Result<std::string>;
    // O_NONBLOCK: a FIFO must not hang the call; it is refused below as not a regular file.
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid()) return R::fail(sysError("打开", src, errno));
    return copyOpenFileInto(in.get(), baseName(src), folder);
}

Result<std::string> copyOpenFileInto(int srcFd, const std::string& name, const std::string& folder) {
    using R = Result<std::string>;
    struct stat st {};
    // An fstat failure and a non-regular file get the same message.
    if (::fstat(srcFd, &st) != 0 || !S_ISREG(st.st_mode)) return R::fail(Error::of("不是普通文件：" + name));
    auto out = createUnique(folder, name);
    if (!out.ok()) return R::fail(out.err);
    std::vector<char> buf(1 << 20);
    Error err;
    for (off_t at = 0;;) {
        // pread reads at an explicit offset, so the copy starts at byte 0 whatever the
        // descriptor's position is, and that position is left unchanged.
        ssize_t n = ::pread(srcFd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = sysError("读取", name, errno);
            break;
        }
        if (n == 0) break;
        at += n;
        if (!writeAll(out.value.fd, buf.data(), static_cast<size_t>(n))) {
            err = sysError("写入", out.value.path, errno);
            break;
        }
    }
    std::string path = out.value.path;
    // finish always closes the output; on error it also unlinks it, so no partial copy remains.
    if (Error e = finish(out.value, std::move(err))) return R::fail(e);
    R r;
    r.value = std::move(path);
    return r;
}

Result<std::string> writeNewFileInto(const std::string& folder, const std::string& name, std::string_view bytes) {
    using R = Result<std::string>;
    auto out = createUnique(folder, name);
    if (!out.ok()) return R::fail(out.err);
    Error err;
    // Empty bytes write nothing and still leave a new empty file.
    if (!writeAll(out.value.fd, bytes.data(), bytes.size())) err = sysError("写入", out.value.path, errno);
    std::string path = out.value.path;
    if (Error e = finish(out.value, std::move(err))) return R::fail(e);
    R r;
    r.value = std::move(path);
    return r;
}

}  // namespace lumora
