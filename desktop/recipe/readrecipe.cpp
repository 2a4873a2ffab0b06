/*
 * Reads what a PNG, JPEG, WebP or MP4 file says about how it was made and picks one answer.
 * readRecipe matches the first bytes against each signature and hands the source to one walker.
 * That walker steps over chunks or segments by their headers and reads only the metadata pieces it
 * wants into a shared Pieces record. XMP and EXIF data are decoded on the way in by takeXmp and
 * takeExif. choose then ranks the record: a recipe of ours that parses wins, otherwise the first
 * usable prompt text.
 */
#include "recipe/readrecipe.h"

#include <zlib.h>

#include <cstdint>
#include <optional>

#include "base/jsonio.h"
#include "recipe/embed.h"
#include "recipe/xmp.h"

namespace lumora {

namespace {

// Other metadata pieces (XMP packets, EXIF blocks, text chunks) above this are stepped over.
constexpr size_t kMaxPieceBytes = 1 << 20;
// Caps the pieces a walker steps over, so a file of countless tiny chunks still ends after 4096
// steps.
constexpr int kMaxPieces = 4096;

uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint32_t le32(std::string_view s, size_t at) {
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

// What one file holds, before choosing.
struct Pieces {
    // The first value found for each member is kept and later ones are dropped, so the earliest
    // piece in the file wins.
    std::optional<std::string> recipeJSON, parameters, xmpDescription, exifDescription, exifComment, comment;
    void takeXmp(std::string_view packet) {
        XmpRead x = parseXmp(packet);
        if (x.recipeJSON && !recipeJSON) recipeJSON = std::move(x.recipeJSON);
        if (x.description && !xmpDescription) xmpDescription = std::move(x.description);
    }
    void takeExif(std::string_view tiff);
};

// Valid UTF-8 passes unchanged; otherwise each byte is read as Latin-1, so 0xE9 becomes the two
// bytes 0xC3 0xA9 and ASCII stays one byte.
std::string latin1ToUTF8(std::string_view s) {
    if (validUTF8(s)) return std::string(s);
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Gives the text only when the zlib stream reaches its end; output growing past `limit` or a
// stream that stops early gives nullopt.
std::optional<std::string> inflateBounded(std::string_view in, size_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - z.avail_out);
        if (out.size() > limit) {
            rc = Z_BUF_ERROR;
            break;
        }
        // No input is left and the inflater did not fill the buffer, so no more output can come;
        // rc stays Z_OK and the result below is nullopt.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated stream
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// ---- EXIF --------------------------------------------------------------------------------------

struct Tiff {
    std::string_view s;
    bool little = true;
    uint32_t u16(size_t at) const {
        return little ? uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8)
                      : (uint32_t(uint8_t(s[at])) << 8) | uint32_t(uint8_t(s[at + 1]));
    }
    uint32_t u32(size_t at) const { return little ? le32(s, at) : be32(s, at); }
};

struct IfdValue {
    uint32_t type = 0, count = 0;
    std::string_view bytes;
};

// Tag `tag` of the IFD at `ifd`; only types whose data lie inside the block.
std::optional<IfdValue> ifdTag(const Tiff& t, uint32_t ifd, uint32_t tag) {
    // An offset below 8 would point into the TIFF header itself; the two-byte entry count must
    // also fit.
    if (ifd < 8 || size_t(ifd) + 2 > t.s.size()) return std::nullopt;
    const uint32_t n = t.u16(ifd);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = size_t(ifd) + 2 + size_t(i) * 12;
        if (e + 12 > t.s.size()) return std::nullopt;
        if (t.u16(e) != tag) continue;
        IfdValue v;
        v.type = t.u16(e + 2);
        v.count = t.u32(e + 4);
        // Each entry is 12 bytes: tag, type, count, then the value or its offset. Types other than
        // SHORT and LONG count one byte per item, so 20 characters of ASCII give len 20.
        const uint32_t unit = v.type == 3 ? 2 : v.type == 4 ? 4 : 1;  // SHORT, LONG, bytes
        const uint64_t len = uint64_t(v.count) * unit;
        // Up to four bytes sit in the entry itself; longer data lies at the offset stored there,
        // and the check below is written as a subtraction so offset plus length cannot wrap.
        if (len <= 4) {
            v.bytes = t.s.substr(e + 8, static_cast<size_t>(len));
        } else {
            const uint32_t off = t.u32(e + 8);
            if (off > t.s.size() || len > t.s.size() - off) return std::nullopt;
            v.bytes = t.s.substr(off, static_cast<size_t>(len));
        }
        return v;
    }
    return std::nullopt;
}

std::string trimNuls(std::string_view s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> utf16ToUTF8(std::string_view s, bool little) {
    std::string out;
    // An odd trailing byte is ignored. A high surrogate needs a low one after it: D83D DE00 gives
    // 0x1F600, written as four UTF-8 bytes; a lone surrogate fails the whole text, and a NUL code
    // unit ends it.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        uint32_t u = little ? uint32_t(uint8_t(s[i])) | (uint32_t(uint8_t(s[i + 1])) << 8)
                            : (uint32_t(uint8_t(s[i])) << 8) | uint32_t(uint8_t(s[i + 1]));
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            uint32_t lo = little ? uint32_t(uint8_t(s[i + 2])) | (uint32_t(uint8_t(s[i + 3])) << 8)
                                 : (uint32_t(uint8_t(s[i + 2])) << 8) | uint32_t(uint8_t(s[i + 3]));
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return std::nullopt;
        }
        if (u == 0) break;
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | (u >> 6));
            out += char(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        } else {
            out += char(0xF0 | (u >> 18));
            out += char(0x80 | ((u >> 12) & 0x3F));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

void Pieces::takeExif(std::string_view block) {
    // A block may begin with the six-byte Exif marker before the TIFF header; both forms are
    // accepted.
    if (block.substr(0, 6) == std::string_view("Exif\0\0", 6)) block.remove_prefix(6);
    if (block.size() < 8 || block.size() > kMaxPieceBytes) return;
    // Byte order comes from "II*\0" (little-endian) or "MM\0*" (big-endian); anything else is not
    // TIFF and is skipped.
    Tiff t{block, block.substr(0, 4) == std::string_view("II*\0", 4)};
    if (!t.little && block.substr(0, 4) != std::string_view("MM\0*", 4)) return;
    const uint32_t ifd0 = t.u32(4);
    // Tag 0x010E, ImageDescription, is taken only as ASCII type and only when not empty after
    // trimming.
    if (auto d = ifdTag(t, ifd0, 0x010E); d && d->type == 2 && !exifDescription) {
        std::string text = latin1ToUTF8(trimNuls(d->bytes));
        if (!text.empty()) exifDescription = std::move(text);
    }
    auto sub = ifdTag(t, ifd0, 0x8769);
    if (!sub || sub->type != 4 || sub->count != 1) return;
    // The Exif IFD pointer is one LONG, so its value sits in the entry itself; its position in the
    // block is recovered from the view to read the sub-IFD offset in the file's byte order, and
    // UserComment (0x9286) is sought there.
    auto c = ifdTag(t, t.u32(static_cast<size_t>(sub->bytes.data() - block.data())), 0x9286);
    if (!c || c->bytes.size() < 8 || exifComment) return;
    // UserComment starts with an eight-byte character code: UNICODE is read as UTF-16 in the
    // block's byte order, ASCII or all zeros as Latin-1, and any other code leaves the comment
    // unset.
    const std::string_view code = c->bytes.substr(0, 8), body = c->bytes.substr(8);
    std::optional<std::string> text;
    if (code == std::string_view("UNICODE\0", 8))
        text = utf16ToUTF8(body, t.little);
    else if (code == std::string_view("ASCII\0\0\0", 8) || code == std::string_view("\0\0\0\0\0\0\0\0", 8))
        text = latin1ToUTF8(trimNuls(body));
    if (text && !text->empty() && validUTF8(*text)) exifComment = std::move(text);
}

// ---- Formats -----------------------------------------------------------------------------------

void readPNG(ByteSource& src, Pieces& p) {
    const uint64_t size = src.size();
    // Chunks follow the eight-byte signature; each is length, type, data and a CRC, 12 bytes
    // beyond its data, so 30 data bytes move the walk 42 bytes on.
    uint64_t at = 8;
    std::string head, data;
    for (int n = 0; n < kMaxPieces && at + 12 <= size; ++n) {
        if (!src.readAt(at, 8, head)) return;
        const uint64_t len = be32(head, 0);
        const std::string_view type = std::string_view(head).substr(4, 4);
        // The loop keeps at + 12 <= size, so this subtraction cannot wrap; a chunk running past
        // the end, or IEND, stops the walk.
        if (len > size - at - 12 || type == "IEND") return;
        const bool text = type == "tEXt" || type == "iTXt" || type == "zTXt";
        if ((text || type == "eXIf") && len <= kMaxPieceBytes && src.readAt(at + 8, static_cast<size_t>(len), data)) {
            if (type == "eXIf") {
                p.takeExif(data);
            } else {
                const size_t z = data.find('\0');
                const std::string_view key = std::string_view(data).substr(0, z);
                std::optional<std::string> value;
                // zTXt has a compression-method byte after the keyword's NUL, so its stream starts
                // at z + 2.
                if (z != std::string::npos && type == "tEXt") {
                    value = latin1ToUTF8(std::string_view(data).substr(z + 1));
                } else if (z != std::string::npos && type == "zTXt" && z + 2 <= data.size()) {
                    value = inflateBounded(std::string_view(data).substr(z + 2), kMaxPieceBytes);
                    if (value) value = latin1ToUTF8(*value);
                } else if (z != std::string::npos && type == "iTXt" && z + 3 <= data.size()) {
                    // After the keyword's NUL come a compression flag and a method byte, then a
                    // language tag and a translated keyword each ended by NUL; the text follows
                    // the second of those.
                    const bool compressed = data[z + 1] != 0;
                    size_t t = data.find('\0', z + 3);
                    if (t != std::string::npos) t = data.find('\0', t + 1);
                    if (t != std::string::npos) {
                        const std::string_view body = std::string_view(data).substr(t + 1);
                        value = compressed ? inflateBounded(body, kMaxPieceBytes) : std::optional<std::string>(body);
                        if (value && !validUTF8(*value)) value.reset();
                    }
                }
                // Only the first recipe, "parameters" and "Description" values are kept; every XMP
                // packet is passed on, and takeXmp keeps only its own first finds.
                if (value) {
                    if (key == kPngRecipeKeyword && !p.recipeJSON)
                        p.recipeJSON = std::move(value);
                    else if (key == "parameters" && !p.parameters)
                        p.parameters = std::move(value);
                    else if (key == kPngXmpKeyword)
                        p.takeXmp(*value);
                    else if (key == "Description" && !p.xmpDescription)
                        p.xmpDescription = std::move(value);
                }
            }
        }
        at += 12 + len;
    }
}

void readJPEG(ByteSource& src, Pieces& p) {
    const uint64_t size = src.size();
    uint64_t at = 2;
    std::string head, data;
    for (int n = 0; n < kMaxPieces && at + 4 <= size; ++n) {
        if (!src.readAt(at, 2, head) || uint8_t(head[0]) != 0xFF) return;
        const uint8_t marker = uint8_t(head[1]);
        // A run of 0xFF fill bytes may sit between segments; stepping one byte brings the next
        // 0xFF under the reader.
        if (marker == 0xFF) {  // a fill byte
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return;  // the scan: no more metadata before it
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (!src.readAt(at + 2, 2, head)) return;
        const uint64_t len = (uint64_t(uint8_t(head[0])) << 8) | uint8_t(head[1]);
        // The length counts its own two bytes but not the marker: FF E1 00 10 gives 14 data bytes
        // read at at + 4 and the next marker at at + 18.
        if (len < 2 || at + 2 + len > size) return;
        if (marker == 0xE1 && src.readAt(at + 4, static_cast<size_t>(len - 2), data)) {
            if (data.compare(0, kJpegXmpHeader.size(), kJpegXmpHeader) == 0)
                p.takeXmp(std::string_view(data).substr(kJpegXmpHeader.size()));
            else if (data.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0)
                p.takeExif(data);
        }
        at += 2 + len;
    }
}

void readWebP(ByteSource& src, Pieces& p) {
    std::string head, data;
    if (!src.readAt(4, 4, head)) return;
    // The RIFF size at offset 4 counts from offset 8, so the walk ends at that size plus 8, or at
    // the file's end if that comes sooner.
    const uint64_t end = std::min<uint64_t>(uint64_t(le32(head, 0)) + 8, src.size());
    uint64_t at = 12;
    for (int n = 0; n < kMaxPieces && at + 8 <= end; ++n) {
        if (!src.readAt(at, 8, head)) return;
        const uint64_t len = le32(head, 4);
        if (len > end - at - 8) return;
        const std::string_view fourcc = std::string_view(head).substr(0, 4);
        if ((fourcc == "XMP " || fourcc == "EXIF") && len <= kMaxPieceBytes &&
            src.readAt(at + 8, static_cast<size_t>(len), data)) {
            if (fourcc == "XMP ")
                p.takeXmp(data);
            else
                p.takeExif(data);
        }
        // Chunk data is padded to an even length: 5 data bytes take 8 + 5 + 1 = 14 bytes.
        at += 8 + len + (len & 1);
    }
}

// Our recipe wins only if it fits kMaxRecipeBytes and recipeFromJSON accepts it; one that fails is
// dropped, not used as a prompt.
FoundRecipe choose(Pieces& p) {
    FoundRecipe f;
    if (p.recipeJSON && p.recipeJSON->size() <= kMaxRecipeBytes) {
        if (auto r = recipeFromJSON(*p.recipeJSON); r.ok()) {
            f.found = f.ours = true;
            f.source = "lumora";
            f.recipe = std::move(r.value);
            return f;
        }
    }
    // Takes the first source, in call order, whose trimmed text is neither empty nor over
    // kMaxRecipeBytes; every later call then returns at once.
    auto prompt = [&](std::optional<std::string>& text, const char* source) {
        if (f.found || !text) return;
        std::string t = trimText(*text);
        if (t.empty() || t.size() > kMaxRecipeBytes) return;
        f.found = true;
        f.source = source;
        f.recipe.prompt = std::move(t);
    };
    // Cut to the prompt first, so a "parameters" text holding only settings trims to empty and
    // yields to the next source.
    if (p.parameters) p.parameters = promptOfParameters(*p.parameters);
    prompt(p.parameters, "parameters");
    prompt(p.xmpDescription, "xmp");
    prompt(p.exifDescription, "exif");
    prompt(p.exifComment, "exif");
    prompt(p.comment, "comment");
    return f;
}

}  // namespace

std::string promptOfParameters(std::string_view text) {
    // Only the first "Negative prompt:" counts, and only at the start of the text or of a line;
    // otherwise the cut goes to the start of the last "Steps:" line.
    size_t cut = text.find("Negative prompt:");
    if (cut != std::string_view::npos && cut > 0 && text[cut - 1] != '\n') cut = std::string_view::npos;
    if (cut == std::string_view::npos) {
        cut = text.rfind("\nSteps:");
        if (cut != std::string_view::npos) ++cut;
    }
    // For "a cat\nNegative prompt: dog\nSteps: 20" the cut is 6, giving "a cat" after trimming;
    // text with neither marker is only trimmed.
    if (cut != std::string_view::npos) text = text.substr(0, cut);
    return trimText(text);
}

FoundRecipe readRecipe(ByteSource& src) {
    Pieces p;
    std::string head;
    // Twelve bytes cover every signature checked below; each branch checks how many bytes actually
    // came.
    if (!src.readAt(0, static_cast<size_t>(std::min<uint64_t>(src.size(), 12)), head)) return {};
    if (head.size() >= 8 && head.compare(0, 8, std::string_view("\x89PNG\r\n\x1a\n", 8)) == 0) {
        readPNG(src, p);
    } else if (head.size() >= 3 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8 && uint8_t(head[2]) == 0xFF) {
        readJPEG(src, p);
    } else if (head.size() >= 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0) {
        readWebP(src, p);
    } else if (looksLikeMp4(head)) {
        // The MP4 comment joins the prompt sources and is ranked last in choose.
        Mp4Found m = readMp4Recipe(src);
        p.recipeJSON = std::move(m.recipeJSON);
        p.comment = std::move(m.comment);
    }
    return choose(p);
}

json foundRecipeToJSON(const FoundRecipe& f) {
    // The recipe is parsed back so the record nests it as an object; if that parse fails, an empty
    // object takes its place.
    json recipe = json::parse(recipeToJSON(f.recipe), nullptr, false);
    if (recipe.is_discarded()) recipe = json::object();
    return json{{"found", f.found}, {"ours", f.ours}, {"source", f.source}, {"recipe", std::move(recipe)}};
}

FoundRecipe readRecipeBytes(std::string_view bytes) {
    StringSource src(bytes);
    return readRecipe(src);
}

}  // namespace lumora
