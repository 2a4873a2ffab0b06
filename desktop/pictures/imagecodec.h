#pragma once
// Picture files in and out: PNG (libpng), JPEG (libjpeg-turbo) and WebP (libwebp). The format
// is always chosen by the file's first bytes, never by its name. Every decoder reads the header
// first and refuses a picture above kMaxImagePixels before any pixel buffer is allocated; a
// corrupt or truncated file is an error value, never a crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumora {

inline constexpr int64_t kMaxImagePixels = 100'000'000;

enum class ImageFormat { Unknown, PNG, JPEG, WebP, GIF, BMP };

// By magic bytes; `head` is the start of the file (12 bytes are enough).
ImageFormat sniffImageFormat(std::string_view head);
// "png", "jpeg", "webp", "gif", "bmp" or "".
const char* imageFormatName(ImageFormat f);

struct ImageHeader {
    ImageFormat format = ImageFormat::Unknown;
    int width = 0;
    int height = 0;
};

// Reads only the header. Succeeds for PNG, JPEG and WebP; any other content (GIF, BMP, video,
// text) is an error. Width and height are positive on success; the pixel limit is not applied
// here (callers that report a size need the real one).
Result<ImageHeader> readImageHeader(std::string_view bytes);
Result<ImageHeader> readImageHeaderFile(const std::string& path);
Result<ImageHeader> readImageHeaderFd(int fd);

// Pixels, row-major without padding. channels 3: RGB, opaque. channels 4: RGBA, not
// premultiplied.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<uint8_t> pixels;

    size_t stride() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
    bool empty() const { return width <= 0 || height <= 0; }
    // Every pixel fully opaque (always true for RGB).
    bool opaque() const;
};

struct DecodeOptions {
    int64_t maxPixels = kMaxImagePixels;
    // JPEG only: decode at a reduced DCT scale (1/8 .. 8/8) as long as the decoded picture stays
    // at least this wide and this high (or at its full size when that is smaller). 0: full size.
    int minWidth = 0;
    int minHeight = 0;
};

// Decodes PNG, JPEG or WebP. JPEG gives RGB; PNG and WebP give RGB when the file has no alpha
// and RGBA otherwise. Animated WebP is refused.
Result<Image> decodeImage(std::string_view bytes, const DecodeOptions& opts = {});
Result<Image> decodeImageFile(const std::string& path, const DecodeOptions& opts = {});

// Baseline JPEG, 4:2:0, at `quality` (1-100). An alpha channel is ignored: composite first.
Result<std::string> encodeJPEG(const Image& img, int quality);
// PNG, RGB or RGBA as the image holds; zlib level 6 is libpng's default compression.
Result<std::string> encodePNG(const Image& img, int zlibLevel = 6);

// The whole content of an open descriptor from its start (pread, the offset is untouched),
// refusing files above `maxBytes`.
Result<std::string> readAllFd(int fd, uint64_t maxBytes);

}  // namespace lumora
