/*
 * Reads whole files and replaces files atomically through a sibling ".tmp". Failures become
 * user-facing texts that name the path and the OS reason. writeFileAtomic writes the temporary
 * file, syncs it, closes it and renames it over the target, then syncs the directory. Each failed
 * write, sync, close or rename removes the temporary file.
 */
#include "base/fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora {

namespace {
// what: a short Chinese verb phrase ("写入"); the OS reason follows for the curious.
Error sysError(const std::string& what, const std::string& path, int err) {
    return Error::of(what + "文件失败（" + path + "）：" + std::strerror(err));
}

// Example: "/a/b" gives "/a", "/a" gives "/", and "b" gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::fail(sysError("打开", path, errno));
    Result<std::string> r;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd);
            return Result<std::string>::fail(sysError("读取", path, e));
        }
        if (n == 0) break;
        r.value.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return r;
}

Error writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string tmp = path + ".tmp";
    // O_NOFOLLOW refuses a symlink at the .tmp path; O_TRUNC discards the leftovers of an earlier
    // failed write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return sysError("打开", tmp, errno);
    // O_CREAT honours the umask and keeps the mode of an existing .tmp; set it exactly.
    (void)::fchmod(fd, mode);
    size_t off = 0;
    while (off < bytes.size()) {
        // write may take fewer bytes than asked for, so the loop continues from `off`.
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return sysError("写入", tmp, e);
        }
        off += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, so after a crash the target never names a
    // half-written file.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError("写入", tmp, e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("写入", tmp, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("替换", tmp, e);
    }
    // The directory sync makes the rename itself durable; its failure is ignored because the file
    // is already replaced.
    int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

bool fileExists(const std::string& path) {
    // Any stat failure, permission denied included, counts as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace lumora
