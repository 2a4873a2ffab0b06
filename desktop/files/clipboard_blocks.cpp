/*
 * Converts between in-memory pictures or UTF-8 paths and the raw little-endian byte blocks of two
 * clipboard formats. The put and get helpers write and read 16- and 32-bit little-endian fields at
 * fixed byte offsets. decodeUtf8 is the strict decoder shared by isUtf8 and hdropFromPath. The two
 * writers size a zeroed buffer, then lay down a header followed by pixel rows or UTF-16 units. The
 * two readers check the header fields and lengths they depend on before touching the data.
 */
#include "files/clipboard_blocks.h"

#include <cstring>

#include "base/utf16.h"

namespace lumora {

namespace {

// The buffer is sized by the caller first; these overwrite existing bytes and never grow it.
void put16(std::string& b, size_t off, uint16_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(std::string_view b, size_t off) {
    uint32_t v = 0;
    // Each byte goes through unsigned char before widening, so bytes of 0x80 and above do not
    // sign-extend into the upper bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
    return v;
}
uint16_t get16(std::string_view b, size_t off) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8));
}

Error badPathChars() { return Error::of("路径里有处理不了的字符"); }

// Strict UTF-8 to code points: no overlongs, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(std::string_view s, std::u32string& out) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // A sequence cut short at the end of the input fails instead of reading past it.
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry. E.g. C0 80 decodes to 0 with n = 2, which
        // is below 0x80, so that overlong form is rejected.
        static const char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += n;
    }
    return true;
}

}  // namespace

bool isUtf8(std::string_view s) {
    std::u32string ignored;
    return decodeUtf8(s, ignored);
}

Result<std::string> dibV5FromImage(const Image& img) {
    using R = Result<std::string>;
    const int64_t w = img.width, h = img.height;
    if (w <= 0 || h <= 0) return R::fail(Error::of("这张图是空的"));
    // Checked before any allocation. At this cap, w·h·4 still fits the 32-bit image-size field
    // written below.
    if (w * h > kMaxClipboardPixels) return R::fail(Error::of("这张图太大了，复制不了"));
    if ((img.channels != 3 && img.channels != 4) ||
        img.pixels.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * img.channels)
        return R::fail(Error::of("这张图是空的"));
    R r;
    std::string& b = r.value;
    // The zero fill leaves the header fields that are not written (resolution, colours used and
    // the rest) at zero.
    b.assign(kDibV5HeaderSize + static_cast<size_t>(w * h * 4), '\0');
    // Header fields at their byte offsets: size 124, width, then a positive height meaning
    // bottom-up rows. Next come 1 plane, 32 bits per pixel, bitfield compression and the image
    // byte count, then the red, green, blue and alpha masks at 40 to 52 and the colour-space tag
    // at 56.
    put32(b, 0, 124);
    put32(b, 4, static_cast<uint32_t>(w));
    put32(b, 8, static_cast<uint32_t>(h));
    put16(b, 12, 1);
    put16(b, 14, 32);
    put32(b, 16, 3);  // BI_BITFIELDS
    put32(b, 20, static_cast<uint32_t>(w * h * 4));
    put32(b, 40, 0x00FF0000);
    put32(b, 44, 0x0000FF00);
    put32(b, 48, 0x000000FF);
    put32(b, 52, 0xFF000000);
    put32(b, 56, 0x73524742);  // LCS_sRGB
    const int ch = img.channels;
    for (int64_t row = 0; row < h; ++row) {
        const uint8_t* s = img.pixels.data() + static_cast<size_t>(row * w * ch);
        // Source row 0 lands in the last stored row, which makes the block bottom-up, as its
        // positive height declares.
        auto* d = reinterpret_cast<uint8_t*>(b.data()) + kDibV5HeaderSize + static_cast<size_t>((h - 1 - row) * w * 4);
        for (int64_t x = 0; x < w; ++x, s += ch, d += 4) {
            uint8_t r8 = s[0], g8 = s[1], b8 = s[2];
            if (ch == 4) {
                // Flattening onto white with rounding: out = (c·a + 255·(255 − a) + 127) / 255.
                // E.g. c = 0 and a = 128 give (0 + 32385 + 127) / 255 = 127.
                const unsigned a = s[3], white = 255u * (255u - a);
                r8 = static_cast<uint8_t>((r8 * a + white + 127) / 255);
                g8 = static_cast<uint8_t>((g8 * a + white + 127) / 255);
                b8 = static_cast<uint8_t>((b8 * a + white + 127) / 255);
            }
            d[0] = b8;
            d[1] = g8;
            d[2] = r8;
            // Bytes go in blue, green, red order to match the masks. Alpha is written as 255
            // because transparency has already been flattened onto white.
            d[3] = 255;
        }
    }
    return r;
}

Result<std::string> hdropFromPath(std::string_view path) {
    using R = Result<std::string>;
    // An embedded zero would end the path early inside the zero-terminated list, so it is refused.
    if (path.find('\0') != std::string_view::npos) return R::fail(badPathChars());
    std::u32string cps;
    if (!decodeUtf8(path, cps)) return R::fail(badPathChars());
    std::u16string units;
    for (char32_t cp : cps) {
        // A code point above the BMP becomes a surrogate pair. E.g. U+1F600 minus 0x10000 is
        // 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    R r;
    std::string& b = r.value;
    // Room for the header, the path's UTF-16 units with their zero terminator, and one more zero
    // unit that ends the list; the zero fill supplies both terminators.
    b.assign(kDropFilesHeaderSize + 2 * (units.size() + 1) + 2, '\0');
    // At 0, the offset of the file list, right after the 20-byte header; at 16, the wide-character
    // flag. The point fields in between stay zero.
    put32(b, 0, 20);
    put32(b, 16, 1);
    for (size_t i = 0; i < units.size(); ++i) put16(b, kDropFilesHeaderSize + 2 * i, units[i]);
    return r;
}

Result<Image> imageFromDibV5(std::string_view b) {
    using R = Result<Image>;
    if (b.size() < kDibV5HeaderSize || get32(b, 0) != 124 || get16(b, 14) != 32)
        return R::fail(Error::of("剪贴板数据格式不对"));
    // Width and height are read as signed 32-bit values; a negative height marks top-down rows.
    const int64_t w = static_cast<int32_t>(get32(b, 4));
    const int64_t hRaw = static_cast<int32_t>(get32(b, 8));
    const bool bottomUp = hRaw > 0;
    const int64_t h = bottomUp ? hRaw : -hRaw;
    // Bounds the pixel count before multiplying by 4 or allocating, and requires every row to be
    // present right after the 124-byte header.
    if (w <= 0 || h <= 0 || w * h > kMaxClipboardPixels || b.size() < kDibV5HeaderSize + static_cast<size_t>(w * h * 4))
        return R::fail(Error::of("剪贴板数据格式不对"));
    R r;
    Image& img = r.value;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    // Only the blue, green and red bytes of each pixel are read. The fourth byte and the masks are
    // ignored, so the result is opaque RGB.
    img.channels = 3;
    img.pixels.resize(static_cast<size_t>(w * h * 3));
    for (int64_t row = 0; row < h; ++row) {
        // In a bottom-up block, output row 0 comes from the last stored row.
        const int64_t stored = bottomUp ? h - 1 - row : row;
        const auto* s =
            reinterpret_cast<const uint8_t*>(b.data()) + kDibV5HeaderSize + static_cast<size_t>(stored * w * 4);
        uint8_t* d = img.pixels.data() + static_cast<size_t>(row * w * 3);
        for (int64_t x = 0; x < w; ++x, s += 4, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    return r;
}

Result<std::string> pathFromHdrop(std::string_view b) {
    using R = Result<std::string>;
    if (b.size() < kDropFilesHeaderSize + 2) return R::fail(Error::of("剪贴板数据格式不对"));
    const uint32_t off = get32(b, 0);
    // Requires the wide flag, and a list offset that lies inside the block at or after the end of
    // the header.
    if (get32(b, 16) != 1 || off < kDropFilesHeaderSize || off >= b.size())
        return R::fail(Error::of("剪贴板数据格式不对"));
    R r;
    std::string& out = r.value;
    size_t i = off;
    for (;;) {
        // Every read is bounds-checked, so a list with no zero terminator fails instead of running
        // off the end.
        if (i + 2 > b.size()) return R::fail(Error::of("剪贴板数据格式不对"));
        char32_t cp = get16(b, i);
        i += 2;
        if (cp == 0) break;
        // A high surrogate must be followed by a low one; a lone low surrogate fails in the branch
        // below.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 2 > b.size()) return R::fail(Error::of("剪贴板数据格式不对"));
            const char32_t lo = get16(b, i);
            if (lo < 0xDC00 || lo > 0xDFFF) return R::fail(Error::of("剪贴板数据格式不对"));
            i += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return R::fail(Error::of("剪贴板数据格式不对"));
        }
        appendUtf8(out, static_cast<uint32_t>(cp));
    }
    // A list whose first entry is empty gives no path, and that counts as malformed.
    if (out.empty()) return R::fail(Error::of("剪贴板数据格式不对"));
    return r;
}

}  // namespace lumora
