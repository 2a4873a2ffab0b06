/*
 * Rewrites a PNG, JPEG or WebP file's bytes so that they carry a recipe and an XMP packet, without
 * re-encoding the image. Each format has a parser and a writer. The parser only indexes the file
 * into chunks or segments that view the input. The writer walks that index, copies each kept
 * piece's original byte range, leaves out pieces of ours from an earlier write, and splices in
 * newly built ones. An existing XMP packet is merged with the new fields through mergeXmpPacket;
 * otherwise a fresh one comes from buildXmpPacket. A parse failure returns an error and no bytes.
 */
#include "recipe/embed.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lumora {

namespace {

using R = Result<std::string>;

// Error for a file whose structure these parsers reject; `format` is put into the message.
Error unreadable(const char* format) { return Error::of(std::string("写入生成参数失败：") + format + " 文件读不懂"); }

// Reads four bytes at `at` as a big-endian number; the caller must have checked that at + 4 fits.
uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
// Little-endian counterpart, used for RIFF sizes and the VP8L header bits.
uint32_t le32(std::string_view s, size_t at) {
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}
// Appends `v` as four big-endian bytes, as PNG stores lengths and CRCs.
void putBE32(std::string& out, uint32_t v) {
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}
void putLE32(std::string& out, uint32_t v) {
    out += char(v);
    out += char(v >> 8);
    out += char(v >> 16);
    out += char(v >> 24);
}
// Appends the low three bytes of `v` little-endian, as VP8X stores canvas width and height minus
// one.
void putLE24(std::string& out, uint32_t v) {
    out += char(v);
    out += char(v >> 8);
    out += char(v >> 16);
}

// ---- PNG ---------------------------------------------------------------------------------------

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// One chunk located in the file: `type` and `data` view the input, and [start, end) is the byte
// range copied verbatim when the chunk is kept.
struct PngChunk {
    std::string_view type, data;
    size_t start = 0, end = 0;  // the whole chunk with length and CRC
};

// Indexes the chunks after the signature. Each chunk is a 4-byte length, a 4-byte type, the data
// and a 4-byte CRC, so a chunk of length 13 at offset 8 spans 8 to 33. CRCs are not checked. A
// length that runs past the end, or a missing IEND, makes the whole file unreadable.
std::optional<std::vector<PngChunk>> pngChunks(std::string_view png) {
    if (png.substr(0, 8) != kPngSignature) return std::nullopt;
    std::vector<PngChunk> chunks;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t len = be32(png, at);
        // Written as a subtraction so a huge length cannot wrap around; the loop condition
        // guarantees that png.size() - at is at least 12.
        if (len > png.size() - at - 12) return std::nullopt;
        PngChunk c{png.substr(at + 4, 4), png.substr(at + 8, len), at, at + 12 + len};
        chunks.push_back(c);
        at = c.end;
        if (c.type == "IEND") return chunks;
    }
    return std::nullopt;  // no IEND: a truncated file
}

// Builds a complete chunk. The CRC covers the type and the data but not the length, hence the
// 4-byte skip.
std::string pngChunk(std::string_view type, std::string_view data) {
    std::string out;
    putBE32(out, static_cast<uint32_t>(data.size()));
    out.append(type);
    out.append(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(4 + data.size()));
    putBE32(out, static_cast<uint32_t>(crc));
    return out;
}

// An uncompressed iTXt: keyword, no language, no translated keyword.
std::string itxt(std::string_view keyword, std::string_view text) {
    std::string data(keyword);
    data += '\0';
    data += '\0';  // not compressed
    data += '\0';  // method
    data += '\0';  // language
    data += '\0';  // translated keyword
    data.append(text);
    return pngChunk("iTXt", data);
}

// The keyword of a text chunk, and for an uncompressed iTXt its text.
std::string_view textKeyword(std::string_view data) { return data.substr(0, data.find('\0')); }

// Returns an iTXt chunk's text only when its compression flag is zero. It skips the keyword's NUL,
// the flag and the method byte, then the NUL-terminated language and translated keyword. A
// compressed or malformed chunk gives nothing, so a compressed packet is never handed to the
// merge.
std::optional<std::string_view> plainITXt(std::string_view data) {
    size_t at = data.find('\0');
    if (at == std::string_view::npos || at + 3 > data.size() || data[at + 1] != 0) return std::nullopt;
    at += 3;
    for (int i = 0; i < 2; ++i) {
        at = data.find('\0', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    return data.substr(at);
}

// ---- JPEG --------------------------------------------------------------------------------------

struct JpegSegment {
    uint8_t marker = 0;
    std::string_view payload;  // after the length
    size_t start = 0, end = 0;
};

// The segments up to the start of scan; `scanStart` is where SOS begins (everything from there
// on is copied as it is).
std::optional<std::vector<JpegSegment>> jpegSegments(std::string_view jpeg, size_t& scanStart) {
    // A JPEG begins with the FF D8 start-of-image marker; segments are scanned from offset 2.
    if (jpeg.size() < 4 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8) return std::nullopt;
    std::vector<JpegSegment> segs;
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        // Only a marker may appear between segments; anything else makes the file unreadable.
        if (uint8_t(jpeg[at]) != 0xFF) return std::nullopt;
        size_t m = at + 1;
        while (m < jpeg.size() && uint8_t(jpeg[m]) == 0xFF) ++m;  // fill bytes
        // Makes sure the marker byte and both length bytes are in bounds before they are read.
        if (m + 3 > jpeg.size()) return std::nullopt;
        const uint8_t marker = uint8_t(jpeg[m]);
        // Start of scan or end of image ends the header part. `scanStart` is the FF that opens it,
        // so fill bytes and the scan are copied unchanged.
        if (marker == 0xDA || marker == 0xD9) {
            scanStart = at;
            return segs;
        }
        // Restart markers and TEM carry no length, so the segment is just its marker bytes.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            segs.push_back({marker, {}, at, m + 1});
            at = m + 1;
            continue;
        }
        // The length counts its own two bytes but not the marker. Bytes 00 10 give len 16, a
        // 14-byte payload, and the next marker at m + 17.
        const size_t len = (size_t(uint8_t(jpeg[m + 1])) << 8) | uint8_t(jpeg[m + 2]);
        if (len < 2 || m + 1 + len > jpeg.size()) return std::nullopt;
        segs.push_back({marker, jpeg.substr(m + 3, len - 2), at, m + 1 + len});
        at = m + 1 + len;
    }
    return std::nullopt;
}

// An APP1 segment whose payload starts with the XMP namespace header; an EXIF APP1 segment does
// not match.
bool isJpegXmp(const JpegSegment& s) {
    return s.marker == 0xE1 && s.payload.substr(0, kJpegXmpHeader.size()) == kJpegXmpHeader;
}

// ---- WebP --------------------------------------------------------------------------------------

struct RiffChunk {
    std::string_view fourcc, data;
    size_t start = 0, end = 0;  // with header and padding
};

// Indexes the chunks inside the RIFF. The size field at offset 4 counts from offset 8, so the RIFF
// ends at that size plus 8, and bytes after that end are not indexed. Each chunk is a fourcc, a
// 32-bit length and the data padded to an even length, so a length of 5 at `at` ends at at + 14. A
// missing pad is clamped to the RIFF end; data that overruns it is unreadable.
std::optional<std::vector<RiffChunk>> webpChunks(std::string_view webp) {
    if (webp.size() < 12 || webp.substr(0, 4) != "RIFF" || webp.substr(8, 4) != "WEBP") return std::nullopt;
    // Computed in 64 bits so a size near 4 GiB cannot wrap when 8 is added.
    const uint64_t riffEnd = uint64_t(le32(webp, 4)) + 8;
    if (riffEnd > webp.size() || riffEnd < 12) return std::nullopt;
    std::vector<RiffChunk> chunks;
    size_t at = 12;
    while (at + 8 <= riffEnd) {
        const uint64_t len = le32(webp, at + 4);
        const uint64_t end = at + 8 + len + (len & 1);
        if (at + 8 + len > riffEnd) return std::nullopt;
        chunks.push_back(
            {webp.substr(at, 4), webp.substr(at + 8, len), at, static_cast<size_t>(std::min<uint64_t>(end, riffEnd))});
        at = chunks.back().end;
    }
    if (chunks.empty()) return std::nullopt;
    return chunks;
}

// Writes a chunk with its length and, after odd-length data, the pad byte RIFF requires; the pad
// is not counted in the length.
void putRiffChunk(std::string& out, std::string_view fourcc, std::string_view data) {
    out.append(fourcc);
    putLE32(out, static_cast<uint32_t>(data.size()));
    out.append(data);
    if (data.size() & 1) out += '\0';
}

// Canvas size and alpha of a simple file's image chunk.
struct Canvas {
    uint32_t width = 0, height = 0;
    bool alpha = false;
};

// Reads the canvas from the first frame's header so a VP8X chunk can be built for a file that
// lacks one; any other fourcc gives nothing.
std::optional<Canvas> simpleCanvas(const RiffChunk& c) {
    const std::string_view d = c.data;
    if (c.fourcc == "VP8 ") {
        // Frame tag (3 bytes), start code 9d 01 2a, then 14-bit width and height.
        if (d.size() < 10 || uint8_t(d[3]) != 0x9d || uint8_t(d[4]) != 0x01 || uint8_t(d[5]) != 0x2a)
            return std::nullopt;
        Canvas cv;
        // The mask keeps the 14 size bits and drops the top two bits of the 16-bit field.
        cv.width = (uint32_t(uint8_t(d[6])) | (uint32_t(uint8_t(d[7])) << 8)) & 0x3FFF;
        cv.height = (uint32_t(uint8_t(d[8])) | (uint32_t(uint8_t(d[9])) << 8)) & 0x3FFF;
        if (cv.width == 0 || cv.height == 0) return std::nullopt;
        return cv;
    }
    if (c.fourcc == "VP8L") {
        // Signature 0x2f, then width-1 (14 bits), height-1 (14 bits), alpha (1 bit).
        if (d.size() < 5 || uint8_t(d[0]) != 0x2f) return std::nullopt;
        // VP8L stores width and height minus one: low 14 bits of 0x1FF give a width of 512.
        const uint32_t bits = le32(d, 1);
        Canvas cv;
        cv.width = (bits & 0x3FFF) + 1;
        cv.height = ((bits >> 14) & 0x3FFF) + 1;
        cv.alpha = (bits >> 28) & 1;
        return cv;
    }
    return std::nullopt;
}

}  // namespace

// Copies every chunk except earlier ones of ours. Right after IHDR it inserts the recipe iTXt,
// when the recipe is not empty, and an XMP iTXt. Only the first XMP iTXt is considered for
// merging. When that chunk is uncompressed, its merged text replaces every XMP iTXt; otherwise the
// file's XMP stays and a fresh packet is added beside it.
Result<std::string> embedRecipePNG(std::string_view png, const XmpFields& meta) {
    auto chunks = pngChunks(png);
    // IHDR must come first, because the new chunks are inserted right after it.
    if (!chunks || chunks->front().type != "IHDR") return R::fail(unreadable("PNG"));
    XmpFields xmp = meta;
    // Cleared only in the XMP copy; `meta.recipeJSON` is still written to the recipe chunk below.
    xmp.recipeJSON.clear();  // the recipe has a chunk of its own
    std::optional<std::string> merged;
    for (const auto& c : *chunks) {
        if (c.type == "iTXt" && textKeyword(c.data) == kPngXmpKeyword) {
            // A compressed packet of the file's own is kept as it is; ours goes beside it.
            if (auto text = plainITXt(c.data)) merged = mergeXmpPacket(*text, xmp);
            break;
        }
    }
    std::string out;
    out.reserve(png.size() + meta.recipeJSON.size() + meta.description.size() + 1024);
    out.append(kPngSignature);
    for (const auto& c : *chunks) {
        if (c.type == "iTXt") {
            const std::string_view key = textKeyword(c.data);
            if (key == kPngRecipeKeyword) continue;  // an earlier recipe of ours
            if (key == kPngXmpKeyword && merged) continue;
        }
        out.append(png.substr(c.start, c.end - c.start));
        if (c.type == "IHDR") {
            if (!meta.recipeJSON.empty()) out += itxt(kPngRecipeKeyword, meta.recipeJSON);
            out += itxt(kPngXmpKeyword, merged ? *merged : buildXmpPacket(xmp));
        }
    }
    // Substr from IEND's end gives the bytes after it, or an empty view when IEND closes the file.
    out.append(png.substr(chunks->back().end));  // whatever followed IEND
    return {std::move(out), {}};
}

// Keeps the marker stream before the scan and puts exactly one XMP APP1 segment into it. The scan
// and everything after it are copied unchanged. Unlike PNG, `meta` is passed whole, recipeJSON
// included.
Result<std::string> embedRecipeJPEG(std::string_view jpeg, const XmpFields& meta) {
    size_t scanStart = 0;
    auto segs = jpegSegments(jpeg, scanStart);
    if (!segs) return R::fail(unreadable("JPEG"));
    std::optional<std::string> packet;
    for (const auto& s : *segs) {
        if (isJpegXmp(s)) {
            // Only the first XMP segment is merged; any others are dropped below.
            packet = mergeXmpPacket(s.payload.substr(kJpegXmpHeader.size()), meta);
            break;
        }
    }
    if (!packet) packet = buildXmpPacket(meta);
    std::string segment = "\xFF\xE1";
    // The length field counts itself. The 29-byte header plus a 1000-byte packet gives 1031,
    // written 04 07; anything over 65535 cannot be expressed and fails.
    const size_t len = 2 + kJpegXmpHeader.size() + packet->size();
    if (len > 0xFFFF) return R::fail(Error::of("写入生成参数失败：生成参数太长，JPEG 的 XMP 段放不下"));
    segment += char(len >> 8);
    segment += char(len & 0xFF);
    segment.append(kJpegXmpHeader);
    segment += *packet;

    std::string out;
    out.reserve(jpeg.size() + segment.size());
    out.append(jpeg.substr(0, 2));
    bool placed = false;
    for (const auto& s : *segs) {
        // Each XMP segment of the file is either replaced by ours, if ours is not out yet, or
        // dropped, so the result holds exactly one.
        if (isJpegXmp(s)) {
            if (!placed) out += segment;  // the file's own packet, merged with ours, in its place
            placed = true;
            continue;
        }
        // Ours goes after the leading APPn segments (JFIF, EXIF, ICC …), before the tables.
        if (!placed && !(s.marker >= 0xE0 && s.marker <= 0xEF)) {
            out += segment;
            placed = true;
        }
        out.append(jpeg.substr(s.start, s.end - s.start));
    }
    // A file with only APPn segments before the scan gets ours just before SOS.
    if (!placed) out += segment;
    out.append(jpeg.substr(scanStart));
    return {std::move(out), {}};
}

// Rewrites the RIFF in this order: VP8X first, then the image and the other chunks in their order,
// minus any old XMP chunk, and ours last. The RIFF size is written once the total length is known.
Result<std::string> embedRecipeWebP(std::string_view webp, const XmpFields& meta) {
    auto chunks = webpChunks(webp);
    if (!chunks) return R::fail(unreadable("WebP"));
    std::optional<std::string> packet;
    for (const auto& c : *chunks) {
        if (c.fourcc == "XMP ") {
            packet = mergeXmpPacket(c.data, meta);
            break;
        }
    }
    if (!packet) packet = buildXmpPacket(meta);

    // The 0000 holds the place of the RIFF size, which is patched at the end.
    std::string out = "RIFF0000WEBP";
    const RiffChunk& first = chunks->front();
    // An extended file already has a canvas; only the XMP bit of its flags byte is set and the
    // rest is kept.
    if (first.fourcc == "VP8X") {
        if (first.data.size() < 10) return R::fail(unreadable("WebP"));
        std::string vp8x(first.data);
        vp8x[0] = char(uint8_t(vp8x[0]) | 0x04);  // XMP present
        putRiffChunk(out, "VP8X", vp8x);
    } else {
        // A simple file must become extended, since only VP8X can flag an XMP chunk. The new
        // 10-byte VP8X holds the XMP flag, the alpha flag 0x10 taken from a VP8L header, three
        // reserved bytes and the canvas size minus one, e.g. 511 for 512 pixels.
        auto canvas = simpleCanvas(first);
        if (!canvas) return R::fail(unreadable("WebP"));
        std::string vp8x;
        vp8x += char(0x04 | (canvas->alpha ? 0x10 : 0));
        vp8x.append(3, '\0');
        putLE24(vp8x, canvas->width - 1);
        putLE24(vp8x, canvas->height - 1);
        putRiffChunk(out, "VP8X", vp8x);
        out.append(webp.substr(first.start, first.end - first.start));
        // When the pad byte was clamped off at the RIFF end, `end - start` equals header plus
        // data. The pad is then added back so the next chunk starts at an even offset.
        if (first.data.size() & 1 && first.end - first.start == 8 + first.data.size()) out += '\0';
    }
    for (size_t i = 1; i < chunks->size(); ++i) {
        const RiffChunk& c = (*chunks)[i];
        if (c.fourcc == "XMP ") continue;
        out.append(webp.substr(c.start, c.end - c.start));
        if (c.data.size() & 1 && c.end - c.start == 8 + c.data.size()) out += '\0';
    }
    putRiffChunk(out, "XMP ", *packet);
    // The RIFF size excludes the RIFF tag and the size field itself.
    const uint32_t riffSize = static_cast<uint32_t>(out.size() - 8);
    std::string size;
    putLE32(size, riffSize);
    out.replace(4, 4, size);
    return {std::move(out), {}};
}

// Dispatches by signature: a JPEG must start FF D8 FF, and a WebP needs the RIFF and WEBP tags at
// offsets 0 and 8.
Result<std::string> embedRecipeImage(std::string_view bytes, const XmpFields& meta) {
    if (bytes.substr(0, 8) == kPngSignature) return embedRecipePNG(bytes, meta);
    if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xD8 && uint8_t(bytes[2]) == 0xFF)
        return embedRecipeJPEG(bytes, meta);
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        return embedRecipeWebP(bytes, meta);
    return R::fail(Error::of("写入生成参数失败：不是 PNG、JPEG 或 WebP 图片"));
}

}  // namespace lumora
