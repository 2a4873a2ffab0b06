/*
 * Decides, from a reference image's file details and its first 32 bytes, whether it may be
 * uploaded, giving a user-facing sentence for the problem found or an empty string when there is
 * none. referenceProblem checks in a fixed order: a regular file, no more than kMaxReferenceBytes,
 * an image signature, then the limits for its format. GIF and BMP files, and files whose header
 * cannot be read, get only the smaller byte limit; the other formats are judged by the pixel count
 * their header gives. checkReferences stops at the first path with a problem.
 */
#include "gateway/refcheck.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pictures/imagecodec.h"
#include "base/paths.h"

namespace lumora {

namespace {

// Megabytes to one decimal, e.g. 70,000,000 bytes is 66.76 MiB and prints as "66.8".
std::string mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

std::string quoted(const std::string& path) { return "参考图「" + baseName(path) + "」"; }

// "BM" alone is two letters a text file may start with; a real bitmap also names one of the
// known header sizes at offset 14.
bool bitmapHeader(std::string_view head) {
    // Bytes 14 to 17 are read as a little-endian 32-bit number, e.g. 28 00 00 00 gives 40, so
    // fewer than 18 bytes can never match.
    if (head.size() < 18) return false;
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
    const uint32_t dib = b(14) | b(15) << 8 | b(16) << 16 | b(17) << 24;
    return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

// Closes the descriptor on every return path of referenceProblem, early or not.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool referenceLooksLikeImage(std::string_view head) {
    const ImageFormat f = sniffImageFormat(head);
    return f != ImageFormat::Unknown && (f != ImageFormat::BMP || bitmapHeader(head));
}

std::string referenceUnreadableText(const std::string& path) { return quoted(path) + "读不到了，请重新选择"; }

std::string referenceNotImageText(const std::string& path) {
    return quoted(path) + "不是图片（只能用 PNG、JPG、WebP、GIF 或 BMP），请换一张";
}

std::string referenceProblem(const std::string& path) {
    struct stat st {};
    // Only regular files: a folder, a device or a pipe is never read (a pipe would block).
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return referenceUnreadableText(path);
    const int64_t size = st.st_size;
    if (size > kMaxReferenceBytes) return quoted(path) + "有 " + mib(size) + "MB，超过 64MB 上限，请先压缩或换一张";

    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return referenceUnreadableText(path);
    char head[32];
    ssize_t n = ::pread(f.fd, head, sizeof head, 0);
    // A short read is kept: a file under 32 bytes is judged by the bytes it has, and too few for
    // any signature means it is not an image.
    if (n < 0) return referenceUnreadableText(path);
    const std::string_view got(head, static_cast<size_t>(n));
    if (!referenceLooksLikeImage(got)) return referenceNotImageText(path);
    const ImageFormat format = sniffImageFormat(got);

    const std::string tooBigForFormat =
        quoted(path) + "有 " + mib(size) + "MB，这种格式超过 20MB 传不上去，请转成 JPG/PNG 或压缩后再用";
    if (format == ImageFormat::GIF || format == ImageFormat::BMP)
        return size > kMaxUndecodableReferenceBytes ? tooBigForFormat : std::string();
    auto header = readImageHeaderFd(f.fd);
    if (!header.ok()) return size > kMaxUndecodableReferenceBytes ? tooBigForFormat : std::string();
    // The product is taken in 64 bits, so 20000×20000 gives 400,000,000 without overflow and is
    // refused.
    const int64_t pixels = static_cast<int64_t>(header.value.width) * header.value.height;
    if (pixels > kMaxReferencePixels)
        return quoted(path) + "尺寸 " + std::to_string(header.value.width) + "×" + std::to_string(header.value.height) +
               " 太大，请先缩小后再用";
    return {};
}

Error checkReferences(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (std::string problem = referenceProblem(p); !problem.empty()) return Error::of(problem);
    return {};
}

}  // namespace lumora
