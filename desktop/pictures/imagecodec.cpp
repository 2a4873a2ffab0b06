/*
 * Turns PNG, JPEG and WebP bytes into packed RGB or RGBA Image values, and Image values back into
 * JPEG or PNG bytes. Header reads and decodes both pick the format from the first bytes through
 * sniffImageFormat, then hand off to a per-format routine. Header walks see the data only through
 * a ReadAt callback, so a memory buffer and an open descriptor share one parser. The libjpeg and
 * libpng work runs in heap-held state structs because those libraries report fatal errors by
 * longjmp back to a setjmp frame. A picture over opts.maxPixels is refused from its header before
 * any pixel buffer is allocated.
 */
#include "pictures/imagecodec.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace lumora {

namespace {

Error notAnImage() { return Error::of("不是能识别的图片格式（只认 PNG、JPEG、WebP）"); }
Error damaged() { return Error::of("图片文件不完整或已损坏"); }
Error tooLarge(int64_t w, int64_t h) {
    return Error::of("图片尺寸 " + std::to_string(w) + "×" + std::to_string(h) + " 太大，超过一亿像素");
}

// Big-endian 32-bit read, the byte order PNG uses for IHDR width and height.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The per-side limits come before the product, so w*h is at most 1e8*1e8 and cannot overflow
// int64. Example: 20000×5001 passes each side but its 100,020,000 pixels exceed 1e8, so it is
// refused.
bool pixelsWithin(int64_t w, int64_t h, int64_t maxPixels) {
    return w > 0 && h > 0 && w <= maxPixels && h <= maxPixels && w * h <= maxPixels;
}

// Random access to the bytes of a file or a buffer, for header walks.
using ReadAt = std::function<size_t(uint64_t off, unsigned char* buf, size_t n)>;

// A PNG starts with 8 signature bytes, then the first chunk's 4-byte length and 4-byte type, so
// "IHDR" must be at offset 12 with width at 16 and height at 20. Sizes above 0x7fffffff are
// refused so that the cast to int stays positive.
Result<ImageHeader> pngHeader(const ReadAt& read) {
    unsigned char b[24];
    if (read(0, b, 24) < 24) return Result<ImageHeader>::fail(damaged());
    if (std::memcmp(b + 12, "IHDR", 4) != 0) return Result<ImageHeader>::fail(damaged());
    uint32_t w = be32(b + 16), h = be32(b + 20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return Result<ImageHeader>::fail(damaged());
    Result<ImageHeader> r;
    r.value = {ImageFormat::PNG, static_cast<int>(w), static_cast<int>(h)};
    return r;
}

// Walks the JPEG marker segments up to the first frame header (SOFn) without decoding.
Result<ImageHeader> jpegHeader(const ReadAt& read) {
    // Offset 2 skips the start-of-image marker that sniffing has already matched.
    uint64_t off = 2;
    unsigned char b[9];
    // The guard caps the walk at 100000 markers, so a file made of endless fill bytes or tiny
    // segments still ends in damaged().
    for (int guard = 0; guard < 100000; ++guard) {
        if (read(off, b, 2) < 2) break;
        if (b[0] != 0xFF) break;
        unsigned char marker = b[1];
        // Only one byte is consumed, so the next read starts at the following 0xFF and the run of
        // fill bytes shrinks one byte per step.
        if (marker == 0xFF) {  // fill byte
            off += 1;
            continue;
        }
        off += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) break;                         // end of image or scan before a frame
        if (read(off, b, 2) < 2) break;
        // The segment length counts its own two bytes, so off += len lands on the next marker, and
        // a length under 2 cannot move forward.
        uint32_t len = (uint32_t(b[0]) << 8) | b[1];
        if (len < 2) break;
        // 0xC4, 0xC8 and 0xCC share the 0xC0–0xCF range but are not frame headers, so they are
        // skipped like any other segment.
        bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // The five bytes after the length are precision, height and width, so b[0] (precision)
            // is skipped and height comes before width.
            if (len < 8 || read(off + 2, b, 5) < 5) break;
            int h = (b[1] << 8) | b[2];
            int w = (b[3] << 8) | b[4];
            if (w == 0 || h == 0) break;
            Result<ImageHeader> r;
            r.value = {ImageFormat::JPEG, w, h};
            return r;
        }
        off += len;
    }
    return Result<ImageHeader>::fail(damaged());
}

Result<ImageHeader> webpHeader(const ReadAt& read) {
    // WebPGetFeatures parses from a partial buffer, so the first 4096 bytes are enough, and a
    // shorter file simply passes a smaller n.
    unsigned char b[4096];
    size_t n = read(0, b, sizeof b);
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(b, n, &f) != VP8_STATUS_OK || f.width <= 0 || f.height <= 0)
        return Result<ImageHeader>::fail(damaged());
    Result<ImageHeader> r;
    r.value = {ImageFormat::WebP, f.width, f.height};
    return r;
}

Result<ImageHeader> headerVia(const ReadAt& read) {
    unsigned char head[16];
    // Sixteen bytes cover every magic sniffImageFormat checks. A shorter read gives a shorter
    // view, which sniffs as Unknown rather than reading past the data.
    size_t n = read(0, head, sizeof head);
    switch (sniffImageFormat(std::string_view(reinterpret_cast<char*>(head), n))) {
        case ImageFormat::PNG:
            return pngHeader(read);
        case ImageFormat::JPEG:
            return jpegHeader(read);
        case ImageFormat::WebP:
            return webpHeader(read);
        default:
            return Result<ImageHeader>::fail(notAnImage());
    }
}

// pread may return fewer bytes than asked, so this loops until n bytes arrive. EINTR is retried,
// while 0 (end of file) or another error stops early. Callers compare the returned count with n.
size_t preadFull(int fd, uint64_t off, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

// ---- JPEG -----------------------------------------------------------------------------------
// libjpeg reports fatal errors through error_exit, which must not return: it longjmps back to
// the frame that called setjmp. Everything that frame touches after setjmp lives in JpegState
// (reached through a pointer that never changes), so nothing is indeterminate after the jump.

struct JpegErr {
    // pub must stay the first member, since libjpeg holds only &pub as cinfo->err and the handlers
    // cast that pointer back to JpegErr.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

void jpegQuiet(j_common_ptr, int) {}  // warnings (a truncated tail) are tolerated silently

// A progressive file with thousands of scans can take minutes to decode; real files have ~10.
void jpegProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // The monitor runs for compressors too, so the cast is used only after is_decompressor
    // confirms a decompress struct. Past 500 scans it aborts through the same jump as a library
    // error.
    if (d->is_decompressor && d->input_scan_number > 500) {
        auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "too many progressive scans");
        longjmp(err->jump, 1);
    }
}

// Allocated on the heap by decodeJPEG, so every field written before an error stays valid after
// longjmp returns to runJpegDecode.
struct JpegDecode {
    jpeg_decompress_struct cinfo;
    JpegErr err;
    jpeg_progress_mgr progress;
    const unsigned char* data = nullptr;
    size_t size = 0;
    DecodeOptions opts;
    Image out;
    std::vector<unsigned char> row;  // CMYK and grey scanlines before conversion
    bool cmyk = false;
    bool tooBig = false;
    int64_t fullW = 0, fullH = 0;
};

// Returns false on a libjpeg error (message in st->err.message) or a refused size.
bool runJpegDecode(JpegDecode* st) {
    jpeg_decompress_struct* c = &st->cinfo;
    c->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = jpegErrorExit;
    st->err.pub.emit_message = jpegQuiet;
    st->err.message[0] = 0;
    // setjmp comes before jpeg_create_decompress, so any error from creation onward lands here and
    // destroys the struct once.
    if (setjmp(st->err.jump)) {
        jpeg_destroy_decompress(c);
        return false;
    }
    jpeg_create_decompress(c);
    st->progress.progress_monitor = jpegProgress;
    c->progress = &st->progress;
    // Bounds libjpeg's own working memory (coefficient buffers of progressive files).
    c->mem->max_memory_to_use = 2000L * 1000L * 1000L;
    jpeg_mem_src(c, st->data, static_cast<unsigned long>(st->size));
    jpeg_read_header(c, TRUE);
    st->fullW = c->image_width;
    st->fullH = c->image_height;
    // The size is checked after jpeg_read_header but before jpeg_start_decompress, so an oversized
    // picture costs no pixel buffer. tooBig tells decodeJPEG to report the size instead of a
    // libjpeg message.
    if (!pixelsWithin(st->fullW, st->fullH, st->opts.maxPixels)) {
        st->tooBig = true;
        jpeg_destroy_decompress(c);
        return false;
    }
    // CMYK and YCCK are asked for as CMYK and converted to RGB by hand below. Every other colour
    // space is asked for as RGB.
    st->cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = st->cmyk ? JCS_CMYK : JCS_RGB;
    c->scale_num = 8;
    c->scale_denom = 8;
    // The loop takes the smallest num/8 whose rounded-up size still meets both minimums. Example:
    // a 4000×3000 picture with minimums 1600×1600 gives 2000×1500 at 4/8 (too low), so the loop
    // picks 5/8 for 2500×1875. When nothing below 8/8 fits, the scale stays 8/8.
    if (st->opts.minWidth > 0 || st->opts.minHeight > 0) {
        const int64_t needW = std::min<int64_t>(st->opts.minWidth, st->fullW);
        const int64_t needH = std::min<int64_t>(st->opts.minHeight, st->fullH);
        for (unsigned num = 1; num < 8; ++num) {
            // libjpeg rounds scaled sizes up.
            int64_t w = (st->fullW * num + 7) / 8, h = (st->fullH * num + 7) / 8;
            if (w >= needW && h >= needH) {
                c->scale_num = num;
                break;
            }
        }
    }
    jpeg_start_decompress(c);
    // Three-component output goes straight into the picture row. Other component counts pass
    // through `row` and are expanded to RGB.
    const int comps = c->output_components;
    const int w = static_cast<int>(c->output_width), h = static_cast<int>(c->output_height);
    st->out.width = w;
    st->out.height = h;
    st->out.channels = 3;
    st->out.pixels.resize(static_cast<size_t>(w) * h * 3);
    std::vector<unsigned char>& row = st->row;
    row.resize(static_cast<size_t>(w) * comps);
    while (c->output_scanline < c->output_height) {
        unsigned y = c->output_scanline;
        unsigned char* dst = st->out.pixels.data() + static_cast<size_t>(y) * w * 3;
        if (comps == 3) {
            JSAMPROW rp = dst;
            jpeg_read_scanlines(c, &rp, 1);
        } else {
            JSAMPROW rp = row.data();
            jpeg_read_scanlines(c, &rp, 1);
            if (comps == 4) {
                // Adobe writes CMYK inverted, which is what nearly every CMYK JPEG is.
                const bool inverted = c->saw_Adobe_marker;
                for (int x = 0; x < w; ++x) {
                    unsigned C = row[x * 4], M = row[x * 4 + 1], Y = row[x * 4 + 2], K = row[x * 4 + 3];
                    if (!inverted) {
                        C = 255 - C;
                        M = 255 - M;
                        Y = 255 - Y;
                        K = 255 - K;
                    }
                    // Each channel is scaled by K with rounding. Example: C=255, K=128 gives
                    // (32640+127)/255 = 128.
                    dst[x * 3] = static_cast<unsigned char>((C * K + 127) / 255);
                    dst[x * 3 + 1] = static_cast<unsigned char>((M * K + 127) / 255);
                    dst[x * 3 + 2] = static_cast<unsigned char>((Y * K + 127) / 255);
                }
            } else {
                for (int x = 0; x < w; ++x) dst[x * 3] = dst[x * 3 + 1] = dst[x * 3 + 2] = row[x];
            }
        }
    }
    // Finishing reads up to the end-of-image marker. Its errors still jump back to the setjmp
    // above.
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
    return true;
}

Result<Image> decodeJPEG(std::string_view bytes, const DecodeOptions& opts) {
    auto st = std::make_unique<JpegDecode>();
    st->data = reinterpret_cast<const unsigned char*>(bytes.data());
    st->size = bytes.size();
    st->opts = opts;
    if (!runJpegDecode(st.get())) {
        if (st->tooBig) return Result<Image>::fail(tooLarge(st->fullW, st->fullH));
        return Result<Image>::fail(Error::of(std::string("JPEG 解码失败：") + st->err.message));
    }
    Result<Image> r;
    r.value = std::move(st->out);
    return r;
}

struct JpegEncode {
    jpeg_compress_struct cinfo;
    JpegErr err;
    const Image* img = nullptr;
    int quality = 85;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
};

bool runJpegEncode(JpegEncode* st) {
    jpeg_compress_struct* c = &st->cinfo;
    c->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = jpegErrorExit;
    st->err.pub.emit_message = jpegQuiet;
    st->err.message[0] = 0;
    if (setjmp(st->err.jump)) {
        jpeg_destroy_compress(c);
        return false;
    }
    jpeg_create_compress(c);
    jpeg_mem_dest(c, &st->buf, &st->size);
    c->image_width = static_cast<JDIMENSION>(st->img->width);
    c->image_height = static_cast<JDIMENSION>(st->img->height);
    c->input_components = st->img->channels;
    // With four channels, JCS_EXT_RGBX lets libjpeg read RGBA rows directly and skip the alpha
    // byte, which is why callers must composite first.
    c->in_color_space = st->img->channels == 4 ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(c);
    // The TRUE argument forces baseline quantisation tables (values limited to 8 bits).
    jpeg_set_quality(c, st->quality, TRUE);  // baseline tables
    c->optimize_coding = FALSE;
    jpeg_start_compress(c, TRUE);
    const size_t stride = st->img->stride();
    while (c->next_scanline < c->image_height) {
        // jpeg_write_scanlines takes a non-const row pointer even though it only reads it, hence
        // the const_cast.
        JSAMPROW rp = const_cast<unsigned char*>(st->img->pixels.data() + c->next_scanline * stride);
        jpeg_write_scanlines(c, &rp, 1);
    }
    jpeg_finish_compress(c);
    jpeg_destroy_compress(c);
    return true;
}

// ---- PNG ------------------------------------------------------------------------------------

Result<Image> decodePNG(std::string_view bytes, const DecodeOptions& opts) {
    // The simplified libpng API: begin_read parses only the header, so the pixel check below comes
    // before any buffer exists.
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
        std::string msg = img.message;
        png_image_free(&img);
        return Result<Image>::fail(Error::of("PNG 解码失败：" + msg));
    }
    if (!pixelsWithin(img.width, img.height, opts.maxPixels)) {
        Error e = tooLarge(img.width, img.height);
        png_image_free(&img);
        return Result<Image>::fail(e);
    }
    const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Requesting RGB or RGBA makes libpng convert palette, grey and 16-bit sources to 8-bit
    // channels. Alpha is kept only when the file carries it, including tRNS transparency.
    img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    Result<Image> r;
    r.value.width = static_cast<int>(img.width);
    r.value.height = static_cast<int>(img.height);
    r.value.channels = alpha ? 4 : 3;
    r.value.pixels.resize(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows are packed tightly, which matches Image's layout and the size
    // PNG_IMAGE_SIZE gave.
    if (!png_image_finish_read(&img, nullptr, r.value.pixels.data(), 0, nullptr)) {
        std::string msg = img.message;
        png_image_free(&img);
        return Result<Image>::fail(Error::of("PNG 解码失败：" + msg));
    }
    png_image_free(&img);
    return r;
}

// ---- WebP -----------------------------------------------------------------------------------

Result<Image> decodeWebP(std::string_view bytes, const DecodeOptions& opts) {
    auto data = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return Result<Image>::fail(damaged());
    // Animated files are refused because the Into decoders below handle only still images.
    if (f.has_animation) return Result<Image>::fail(Error::of("不支持动态 WebP"));
    if (!pixelsWithin(f.width, f.height, opts.maxPixels)) return Result<Image>::fail(tooLarge(f.width, f.height));
    Result<Image> r;
    Image& out = r.value;
    out.width = f.width;
    out.height = f.height;
    out.channels = f.has_alpha ? 4 : 3;
    out.pixels.resize(out.stride() * static_cast<size_t>(out.height));
    const int stride = static_cast<int>(out.stride());
    // The Into decoders write into the prepared buffer with the given stride and return null on
    // any decode failure or size mismatch.
    uint8_t* ok = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), stride)
                              : WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), stride);
    if (!ok) return Result<Image>::fail(damaged());
    return r;
}

}  // namespace

ImageFormat sniffImageFormat(std::string_view h) {
    // The length check comes first, so a head too short for a magic fails that magic instead of
    // reading past it. WebP therefore needs 12 bytes.
    auto at = [&](size_t off, std::string_view magic) {
        return h.size() >= off + magic.size() && h.substr(off, magic.size()) == magic;
    };
    if (at(0, "\x89PNG\r\n\x1a\n")) return ImageFormat::PNG;
    if (at(0, "\xFF\xD8\xFF")) return ImageFormat::JPEG;
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::WebP;
    // GIF and BMP are recognised only so callers can name them; headerVia and decodeImage both
    // refuse them as notAnImage.
    if (at(0, "GIF87a") || at(0, "GIF89a")) return ImageFormat::GIF;
    if (at(0, "BM")) return ImageFormat::BMP;
    return ImageFormat::Unknown;
}

const char* imageFormatName(ImageFormat f) {
    switch (f) {
        case ImageFormat::PNG:
            return "png";
        case ImageFormat::JPEG:
            return "jpeg";
        case ImageFormat::WebP:
            return "webp";
        case ImageFormat::GIF:
            return "gif";
        case ImageFormat::BMP:
            return "bmp";
        default:
            return "";
    }
}

bool Image::opaque() const {
    if (channels != 4) return true;
    // Alpha is every fourth byte starting at index 3, and the first non-255 value ends the scan.
    for (size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255) return false;
    return true;
}

Result<ImageHeader> readImageHeader(std::string_view bytes) {
    return headerVia([&](uint64_t off, unsigned char* buf, size_t n) -> size_t {
        // An offset past the end yields 0, and a read near the end is clipped, so header parsers
        // see a short count just as they would at a file's end.
        if (off >= bytes.size()) return 0;
        size_t k = std::min<size_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
    });
}

Result<ImageHeader> readImageHeaderFd(int fd) {
    return headerVia([fd](uint64_t off, unsigned char* buf, size_t n) { return preadFull(fd, off, buf, n); });
}

Result<ImageHeader> readImageHeaderFile(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO. The S_ISREG check then refuses FIFOs,
    // directories and devices before anything is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Result<ImageHeader>::fail(Error::of("打不开图片文件：" + std::string(std::strerror(errno))));
    struct stat st {};
    Result<ImageHeader> r;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        r = Result<ImageHeader>::fail(notAnImage());
    else
        r = readImageHeaderFd(fd);
    ::close(fd);
    return r;
}

Result<Image> decodeImage(std::string_view bytes, const DecodeOptions& opts) {
    // substr clamps to the available length, so input shorter than 16 bytes still sniffs safely.
    switch (sniffImageFormat(bytes.substr(0, 16))) {
        case ImageFormat::PNG:
            return decodePNG(bytes, opts);
        case ImageFormat::JPEG:
            return decodeJPEG(bytes, opts);
        case ImageFormat::WebP:
            return decodeWebP(bytes, opts);
        default:
            return Result<Image>::fail(notAnImage());
    }
}

Result<std::string> readAllFd(int fd, uint64_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Result<std::string>::fail(Error::of("读不到文件信息：" + std::string(std::strerror(errno))));
    // The limit is checked against fstat's size before the buffer is allocated.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return Result<std::string>::fail(Error::of("文件太大"));
    Result<std::string> r;
    r.value.resize(static_cast<size_t>(st.st_size));
    size_t got = preadFull(fd, 0, reinterpret_cast<unsigned char*>(r.value.data()), r.value.size());
    // Truncating to the bytes actually read keeps the string free of unread zero padding.
    r.value.resize(got);  // a file that shrank meanwhile decodes as truncated
    return r;
}

Result<Image> decodeImageFile(const std::string& path, const DecodeOptions& opts) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Result<Image>::fail(Error::of("打不开图片文件：" + std::string(std::strerror(errno))));
    // A compressed picture is far smaller than its pixels; 1 GiB of file is beyond any image
    // that passes the pixel limit.
    auto bytes = readAllFd(fd, 1ull << 30);
    ::close(fd);
    if (!bytes.ok()) return Result<Image>::fail(bytes.err);
    return decodeImage(bytes.value, opts);
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
    // The size check guarantees every row the encoder reads lies inside pixels.
    if (img.empty() || (img.channels != 3 && img.channels != 4) || img.pixels.size() < img.stride() * img.height)
        return Result<std::string>::fail(Error::of("图片编码失败：空图"));
    auto st = std::make_unique<JpegEncode>();
    st->img = &img;
    // Out-of-range qualities are clamped, so 0 encodes as 1 and 150 as 100.
    st->quality = std::clamp(quality, 1, 100);
    bool ok = runJpegEncode(st.get());
    Result<std::string> r;
    if (ok) r.value.assign(reinterpret_cast<char*>(st->buf), st->size);
    // jpeg_mem_dest allocated buf with malloc and it is freed on both paths. After a failure the
    // result is only the error.
    std::free(st->buf);
    if (!ok) return Result<std::string>::fail(Error::of(std::string("JPEG 编码失败：") + st->err.message));
    return r;
}

namespace {

// One pass through libpng's writer into memory (the simplified API compresses twice to learn
// the size first). Errors longjmp back here; the state they touch lives behind `st`.
struct PngEncode {
    // png and info are reset to null by png_destroy_write_struct, which both the success and the
    // error paths call.
    png_structp png = nullptr;
    png_infop info = nullptr;
    const Image* img = nullptr;
    int level = 6;
    std::string out;
    std::string message;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    // Each chunk libpng produces is appended to out, so the PNG is built in one pass with no
    // second compression.
    static_cast<PngEncode*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
// libpng's error callback must not return. The message is saved in the PngEncode state before
// png_longjmp goes back to runPngEncode.
void pngError(png_structp png, png_const_charp msg) {
    static_cast<PngEncode*>(png_get_error_ptr(png))->message = msg ? msg : "";
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

bool runPngEncode(PngEncode* st) {
    st->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, pngError, pngWarning);
    if (!st->png) return false;
    st->info = png_create_info_struct(st->png);
    // The setjmp is set only once info exists, so errors from png_set_IHDR to png_write_end all
    // unwind here and free both structs.
    if (!st->info || setjmp(png_jmpbuf(st->png))) {
        png_destroy_write_struct(&st->png, &st->info);
        return false;
    }
    png_set_write_fn(st->png, st, pngWrite, pngFlush);
    png_set_compression_level(st->png, st->level);
    const Image& img = *st->img;
    png_set_IHDR(st->png, st->info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
                 img.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(st->png, st->info);
    const size_t stride = img.stride();
    // Rows are written top to bottom, one stride apart, matching Image's packed layout.
    for (int y = 0; y < img.height; ++y)
        png_write_row(st->png, const_cast<png_bytep>(img.pixels.data() + static_cast<size_t>(y) * stride));
    png_write_end(st->png, st->info);
    png_destroy_write_struct(&st->png, &st->info);
    return true;
}

}  // namespace

Result<std::string> encodePNG(const Image& img, int zlibLevel) {
    if (img.empty() || (img.channels != 3 && img.channels != 4) || img.pixels.size() < img.stride() * img.height)
        return Result<std::string>::fail(Error::of("图片编码失败：空图"));
    auto st = std::make_unique<PngEncode>();
    st->img = &img;
    st->level = std::clamp(zlibLevel, 0, 9);
    // Half the raw pixel size is only an initial capacity guess; out grows past it when needed.
    st->out.reserve(img.pixels.size() / 2);
    if (!runPngEncode(st.get())) return Result<std::string>::fail(Error::of("PNG 编码失败：" + st->message));
    Result<std::string> r;
    r.value = std::move(st->out);
    return r;
}

}  // namespace lumora
