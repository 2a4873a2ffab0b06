/*
 * Implements ByteSource reads on a POSIX file descriptor. openFileSource opens and checks a
 * regular file and hands back an FdSource that owns the descriptor. fdSource wraps a caller's
 * descriptor without owning it. The size is taken once by fstat when the source is made, and reads
 * use pread, so the descriptor's offset is never moved.
 */
#include "recipe/filesource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora {

namespace {

class FdSource : public ByteSource {
public:
    FdSource(int fd, uint64_t size, bool owned) : fd_(fd), size_(size), owned_(owned) {}
    ~FdSource() override {
        if (owned_) ::close(fd_);
    }
    uint64_t size() const override { return size_; }
    // Fills `out` with exactly n bytes from `offset` or fails, with a bounds check written to
    // avoid overflow. pread is retried after EINTR and continued after short reads. A return of 0,
    // meaning the file is now shorter than the recorded size, fails.
    bool readAt(uint64_t offset, size_t n, std::string& out) override {
        if (offset > size_ || n > size_ - offset) return false;
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
    bool owned_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> openFileSource(const std::string& path) {
    using R = Result<std::unique_ptr<ByteSource>>;
    // O_NOFOLLOW refuses a symbolic link as the final path component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return R::fail(Error::of("打不开文件（" + path + "）：" + std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return R::fail(Error::of("打不开文件（" + path + "）：不是普通文件"));
    }
    // Marked as owned, so the descriptor is closed together with the source.
    return {std::make_unique<FdSource>(fd, static_cast<uint64_t>(st.st_size), true), {}};
}

std::unique_ptr<ByteSource> fdSource(int fd) {
    struct stat st {};
    // When fstat fails the size is 0, so every read of more than zero bytes fails.
    const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return std::make_unique<FdSource>(fd, size, false);
}

}  // namespace lumora
