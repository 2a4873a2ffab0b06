#include "library/thumbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "pictures/imagescale.h"
#include "base/digest.h"
#include "base/paths.h"

namespace lumora {

namespace {
std::optional<std::string> readRegularFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto bytes = readAllFd(fd, 64u << 20);
        if (bytes.ok()) out = std::move(bytes.value);
    }
    ::close(fd);
    return out;
}

std::string cleanedKey(std::string_view path) {
    auto abs = absClean(path);
    return abs ? *abs : cleanPath(path);
}
}  // namespace

std::string thumbCachePath(const std::string& thumbsDir, std::string_view path, int64_t mtimeNs) {
    const std::string key = cleanedKey(path) + "|" + std::to_string(mtimeNs) + "|" + std::to_string(kThumbEdge);
    return joinPath(thumbsDir, sha256Hex(key) + ".jpg");
}

std::string snapshotFilePath(const std::string& thumbsDir, std::string_view path) {
    return joinPath(thumbsDir, "gone_" + sha256Hex(cleanedKey(path)) + ".jpg");
}

Result<Image> thumbCanvas(std::string_view bytes, bool fullDecode) {
    auto header = readImageHeader(bytes);
    if (!header.ok()) return Result<Image>::fail(header.err);
    const Size target = thumbSize(header.value.width, header.value.height, kThumbEdge);
    DecodeOptions opts;
    if (!fullDecode) {
        // The reduced JPEG decode keeps at least twice the target on each side, which holds the
        // thumbnail within a grey level of the full decode.
        opts.minWidth = target.width * 2;
        opts.minHeight = target.height * 2;
    }
    auto img = decodeImage(bytes, opts);
    if (!img.ok()) return Result<Image>::fail(img.err);
    if (img.value.width <= 0 || img.value.height <= 0) return Result<Image>::fail(Error::of("空图"));
    Result<Image> r;
    if (img.value.channels == 3 && img.value.width == target.width && img.value.height == target.height) {
        r.value = std::move(img.value);
    } else {
        r.value = resizeOverWhite(img.value, target.width, target.height);
    }
    return r;
}

Result<std::string> makeThumbFromBytes(std::string_view bytes) {
    auto canvas = thumbCanvas(bytes);
    if (!canvas.ok()) return Result<std::string>::fail(canvas.err);
    return encodeJPEG(canvas.value, kThumbQuality);
}

Result<std::string> makeThumb(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Result<std::string>::fail(Error::of("打不开图片文件：" + std::string(std::strerror(errno))));
    auto bytes = readAllFd(fd, 1ull << 30);
    ::close(fd);
    if (!bytes.ok()) return Result<std::string>::fail(bytes.err);
    return makeThumbFromBytes(bytes.value);
}

ThumbCache::ThumbCache(std::string thumbsDir, int maxMaking) : dir_(std::move(thumbsDir)) {
    if (maxMaking <= 0) maxMaking = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    slots_ = std::make_unique<std::counting_semaphore<1024>>(std::min(maxMaking, 1024));
}

namespace {
// One making slot, given back on every way out (an exception included).
class SlotHold {
public:
    SlotHold(std::counting_semaphore<1024>& slots, std::atomic<int>& making, std::atomic<int>& peak)
        : slots_(slots), making_(making) {
        slots_.acquire();
        const int now = making_.fetch_add(1) + 1;
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
    }
    ~SlotHold() {
        making_.fetch_sub(1);
        slots_.release();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    std::counting_semaphore<1024>& slots_;
    std::atomic<int>& making_;
};

// Runs `make`; an exception (a huge picture under a memory limit) becomes an error value.
template <class Make>
Result<std::string> madeOrError(const Make& make) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        return Result<std::string>::fail(Error::of("缩略图没做成：内存不够"));
    } catch (const std::exception& e) {
        return Result<std::string>::fail(Error::of(std::string("缩略图没做成：") + e.what()));
    }
}
}  // namespace

Result<std::string> ThumbCache::makeLimited(int fd) {
    // Only the picture's own format is read; anything that does not sniff as one is refused
    // before the whole file is read.
    char head[16];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ImageFormat f = n > 0 ? sniffImageFormat(std::string_view(head, static_cast<size_t>(n))) : ImageFormat::Unknown;
    if (f != ImageFormat::PNG && f != ImageFormat::JPEG && f != ImageFormat::WebP)
        return Result<std::string>::fail(Error::of("不是能做缩略图的图片"));
    Result<std::string> r = madeOrError([&] {
        SlotHold slot(*slots_, making_, peak_);
        if (whileMaking_) whileMaking_();
        auto bytes = readAllFd(fd, 1ull << 30);
        return bytes.ok() ? makeThumbFromBytes(bytes.value) : Result<std::string>::fail(bytes.err);
    });
    if (r.ok()) made_.fetch_add(1);
    return r;
}

Result<std::string> ThumbCache::makeAndStore(int fd, const std::string& cachePath) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lock(flightsMu_);
        auto& slot = flights_[cachePath];
        if (!slot) {
            slot = std::make_shared<Flight>();
            leader = true;
        }
        flight = slot;
    }
    if (!leader) {
        std::unique_lock lock(flight->mu);
        flight->cv.wait(lock, [&] { return flight->done; });
        return flight->result;
    }
    // The flight ends on every way out, so no later request for this picture waits for ever;
    // followers get the leader's result, or this failure when making it threw.
    struct EndFlight {
        ThumbCache& cache;
        const std::string& key;
        Flight& flight;
        Result<std::string> result = Result<std::string>::fail(Error::of("缩略图没做成"));
        ~EndFlight() {
            {
                std::lock_guard lock(flight.mu);
                flight.result = std::move(result);
                flight.done = true;
            }
            flight.cv.notify_all();
            std::lock_guard lock(cache.flightsMu_);
            cache.flights_.erase(key);
        }
    } end{*this, cachePath, *flight};
    // A request that finished just before this one may have stored it already.
    Result<std::string> r = madeOrError([&] {
        if (auto cached = readRegularFile(cachePath)) return Result<std::string>{std::move(*cached), {}};
        auto made = makeLimited(fd);
        if (made.ok()) (void)store(cachePath, made.value);
        return made;
    });
    end.result = r;
    return r;
}

bool ThumbCache::store(const std::string& target, const std::string& bytes) {
    if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        // The data folder itself may be missing in a fresh setup.
        std::string parent = parentDir(dir_);
        (void)::mkdir(parent.c_str(), 0700);
        if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    std::string tmp = joinPath(parentDir(target), ".tmp-" + baseName(target) + "-XXXXXX");
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    size_t off = 0;
    bool ok = true;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Checked before it gets its name: all bytes there and on disk, so a crash never leaves a
    // short picture under a name that is cached for a year.
    struct stat st {};
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fdatasync(fd) == 0 && ::fstat(fd, &st) == 0 &&
         static_cast<size_t>(st.st_size) == bytes.size();
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

std::string ThumbCache::snapshotThumb(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string bytes;
    auto cached = readRegularFile(thumbCachePath(dir_, path, mtimeNs));
    if (cached) {
        bytes = std::move(*cached);
    } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return {};
        auto made = makeLimited(fd);
        ::close(fd);
        if (!made.ok()) return {};
        bytes = std::move(made.value);
    }
    const std::string snap = snapshotFilePath(dir_, path);
    return store(snap, bytes) ? snap : std::string();
}

}  // namespace lumora
