#include "base/fileio.h"

#include "base/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora {

namespace {
// what: a short Chinese verb phrase ("写入"); the OS reason follows for the curious.
Error sysError(const std::string& what, const std::string& path, int err) {
    return Error::of(what + "文件失败（" + path + "）：" + std::strerror(err));
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every temporary name starts with this after the target's own name.
const char* const kTempMark = ".tmp-";

bool writeAll(int fd, const char* data, size_t size, int& err) {
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// fsync, close, rename over `path`, fsync the folder. Consumes `fd`; removes `tmp` on failure.
Error finishAtomic(int fd, const std::string& tmp, const std::string& path) {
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
    int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Creates `<path>.tmp-XXXXXX` exclusively (never an existing file, never through a link).
Result<int> createTemp(const std::string& path, mode_t mode, std::string& tmp) {
    tmp = path + kTempMark + "XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Result<int>::fail(sysError("创建", tmp, errno));
    // mkostemp makes it 0600; set the wanted mode exactly (the umask does not apply here).
    (void)::fchmod(fd, mode);
    return {fd, {}};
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
            if (errno == EINTR) continue;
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

bool SpillWriter::flush(bool startDisk) {
    if (err_) return false;
    int e = 0;
    if (!writeAll(fd_, text.data(), text.size(), e)) {
        err_ = sysError("写入", tmp_, e);
        return false;
    }
    // Start the disk on this piece now, so the final fsync has little left to wait for.
    if (startDisk) (void)::sync_file_range(fd_, written_, static_cast<off_t>(text.size()), SYNC_FILE_RANGE_WRITE);
    written_ += static_cast<off_t>(text.size());
    text.clear();
    return true;
}

bool SpillWriter::copyFrom(int from, off_t offset, off_t length) {
    // No early start of the disk here: the fsync follows the copy at once, and starting a small
    // head on its own, or the copy before the fsync, only made the caller wait longer (about 10
    // ms more per 21 MB rewrite on this disk).
    if (!flush(false)) return false;
    // The kernel copies page by page. Where the bytes land at another place within a page than
    // they come from (nearly always: a new head is rarely a whole number of pages), that copy and
    // the fsync after it took 6-8 ms longer per 21 MB than writing the same bytes from a buffer,
    // so the kernel copies only pieces that line up (which a file system may even share).
    static const off_t page = ::sysconf(_SC_PAGESIZE);
    bool byKernel = offset % page == written_ % page;
    std::string buf;
    while (length > 0) {
        ssize_t n = -1;
        if (byKernel) {
            n = ::copy_file_range(from, &offset, fd_, nullptr, static_cast<size_t>(length), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                byKernel = false;  // not between these two files here
                continue;
            }
        } else {
            buf.resize(kBound);
            n = ::pread(from, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(length)), offset);
            if (n < 0 && errno == EINTR) continue;
            int e = 0;
            if (n > 0 && !writeAll(fd_, buf.data(), static_cast<size_t>(n), e)) {
                err_ = sysError("写入", tmp_, e);
                return false;
            }
            if (n > 0) offset += n;
        }
        if (n < 0) {
            err_ = sysError("写入", tmp_, errno);
            return false;
        }
        if (n == 0) {  // the source ended early: the copy would be short
            err_ = Error::of("写入文件失败（" + tmp_ + "）：原文件比预期短");
            return false;
        }
        length -= n;
        written_ += n;
    }
    return true;
}

Error writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
    std::string tmp;
    auto fd = createTemp(path, mode, tmp);
    if (!fd.ok()) return fd.err;
    int e = 0;
    if (!writeAll(fd.value, bytes.data(), bytes.size(), e)) {
        ::close(fd.value);
        ::unlink(tmp.c_str());
        return sysError("写入", tmp, e);
    }
    return finishAtomic(fd.value, tmp, path);
}

Error writeFileAtomicStreamed(const std::string& path, mode_t mode, const std::function<bool(SpillWriter&)>& produce) {
    std::string tmp;
    auto fd = createTemp(path, mode, tmp);
    if (!fd.ok()) return fd.err;
    SpillWriter w(fd.value, tmp);
    w.text.reserve(SpillWriter::kBound + 64 * 1024);
    if (!produce(w) || !w.flush()) {
        ::close(fd.value);
        ::unlink(tmp.c_str());
        return w.error() ? w.error() : Error::of("写入文件失败（" + tmp + "）");
    }
    return finishAtomic(fd.value, tmp, path);
}

void removeLeftoverTemps(const std::string& path) {
    const std::string dir = parentOf(path);
    const std::string prefix = baseOf(path) + kTempMark;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        // Exactly the mkostemp form: the prefix and six more characters.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

Result<FileLock> FileLock::lockBeside(const std::string& path) {
    const std::string lockPath = path + ".lock";
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return Result<FileLock>::fail(sysError("锁定", lockPath, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Result<FileLock>::fail(sysError("锁定", lockPath, errno));
    }
    return {FileLock(std::move(fd)), {}};
}

FileIdentity FileIdentity::of(const std::string& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty() || dir == "/" || dir == ".") return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makeDirs(parentDir(dir), mode)) return false;
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

Result<UniqueFd> openForReading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return Result<UniqueFd>::fail(sysError("打开", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Result<UniqueFd>::fail(sysError("打开", path, errno));
    if (!S_ISREG(st.st_mode)) return Result<UniqueFd>::fail(Error::of("打开文件失败（" + path + "）：不是普通文件"));
    // O_NONBLOCK only kept a FIFO from blocking the open; reads of a regular file never block.
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return {std::move(fd), {}};
}

Result<UniqueFd> createExclusive(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return Result<UniqueFd>::fail(sysError("创建", path, errno));
    return {std::move(fd), {}};
}

int64_t readAt(int fd, void* buf, size_t n, int64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

std::optional<std::string> realPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    ::free(real);
    return out;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace lumora
