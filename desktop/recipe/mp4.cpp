/*
 * Reads and plans edits of the metadata item list at moov/udta/meta/ilst of an MP4 through a
 * ByteSource, without loading the media. Box headers are parsed into Box ranges level by level.
 * planMp4Recipe rebuilds only the moov box in memory, replacing each container on that path and
 * copying its other children. It returns an Mp4Edit of copy ranges plus the new moov bytes, which
 * applyMp4Edit later assembles into the file. readMp4Recipe walks the same path read-only.
 */
#include "recipe/mp4.h"

#include "recipe/recipe.h"

namespace lumora {

namespace {

// The mean and name strings that mark our freeform "----" item.
constexpr std::string_view kMean = "app.lumora";
constexpr std::string_view kName = "recipe";
// The comment item's four-byte type. The literal is split so that the hex escape cannot absorb the
// following c, which is itself a hex digit.
constexpr std::string_view kCmt =
    "\xA9"
    "cmt";
// Caps how many sibling boxes are read at one level, bounding the work each parse loop does.
constexpr int kMaxBoxesPerLevel = 4096;
// The largest data payload itemData reads, a little above the recipe limit.
constexpr size_t kMaxItemBytes = kMaxRecipeBytes + 64;

using R = Result<Mp4Edit>;

Error refused(const std::string& why) { return Error::of("写入生成参数失败：" + why); }

uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
// Reads eight big-endian bytes, for 64-bit box sizes and co64 offsets.
uint64_t be64(std::string_view s, size_t at) { return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4); }
void putBE32(std::string& out, uint32_t v) {
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}
// Overwrites four bytes in place; used to patch sizes and offsets after the bytes exist.
void setBE32(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v >> 24);
    s[at + 1] = char(v >> 16);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v);
}
void setBE64(std::string& s, size_t at, uint64_t v) {
    setBE32(s, at, uint32_t(v >> 32));
    setBE32(s, at + 4, uint32_t(v));
}

// A box located in the source. `hdr` is 8, or 16 with a 64-bit size, so the payload begins at
// start + hdr.
struct Box {
    std::string type;
    uint64_t start = 0, hdr = 0, end = 0;  // `end` is one past the box
    uint64_t payload() const { return start + hdr; }
};

// A box header at `at` within [at, limit) of `src`; a size of 0 runs to `limit`, which only a
// box at the top level (`toEnd`) may have.
std::optional<Box> readBoxHeader(ByteSource& src, uint64_t at, uint64_t limit, bool toEnd) {
    if (at + 8 > limit) return std::nullopt;
    std::string h;
    if (!src.readAt(at, 8, h)) return std::nullopt;
    Box b;
    b.type = h.substr(4, 4);
    b.start = at;
    // The size includes the header, so a box of size 8 is empty. A 32-bit size of 1 means a 64-bit
    // size follows the type.
    uint64_t size = be32(h, 0);
    b.hdr = 8;
    if (size == 1) {
        if (at + 16 > limit || !src.readAt(at + 8, 8, h)) return std::nullopt;
        size = be64(h, 0);
        b.hdr = 16;
    } else if (size == 0) {
        // A size of 0 is accepted only at the top level, where it runs to the end of the file.
        if (!toEnd) return std::nullopt;
        size = limit - at;
    }
    // A size smaller than the box's own header, or one that runs past the parent, is invalid; the
    // subtraction form avoids overflow.
    if (size < b.hdr || size > limit - at) return std::nullopt;
    b.end = at + size;
    return b;
}

// The boxes one after another in [from, to); trailing bytes too short for a header (the old
// QuickTime terminator of udta) end the list. Nothing when a box runs past `to`.
std::optional<std::vector<Box>> childBoxes(ByteSource& src, uint64_t from, uint64_t to, bool topLevel = false) {
    std::vector<Box> out;
    uint64_t at = from;
    while (at + 8 <= to) {
        // More than kMaxBoxesPerLevel siblings makes the whole level unreadable.
        if (out.size() >= static_cast<size_t>(kMaxBoxesPerLevel)) return std::nullopt;
        auto b = readBoxHeader(src, at, to, topLevel);
        if (!b) return std::nullopt;
        out.push_back(*b);
        at = b->end;
    }
    return out;
}

// Where the children of a meta box start: after version and flags (ISO), or at once
// (QuickTime, whose first child is hdlr).
uint64_t metaChildren(ByteSource& src, const Box& meta) {
    std::string peek;
    // If the payload's first bytes read as a box header of type hdlr, the meta has no
    // version/flags word; otherwise 4 bytes are skipped.
    if (meta.end - meta.payload() >= 8 && src.readAt(meta.payload(), 8, peek) && peek.substr(4, 4) == "hdlr")
        return meta.payload();
    return meta.payload() + 4;
}

// Builds a box with an 8-byte header whose size field counts header plus payload.
std::string box(std::string_view type, std::string_view payload) {
    std::string out;
    putBE32(out, static_cast<uint32_t>(8 + payload.size()));
    out.append(type);
    out.append(payload);
    return out;
}

// An item's data box holds type indicator 1 (UTF-8 text), a zero locale, then the text, the layout
// that itemData reads back.
std::string dataBox(std::string_view text) {
    std::string p;
    putBE32(p, 1);  // UTF-8
    putBE32(p, 0);  // locale
    p.append(text);
    return box("data", p);
}

// A full box with zero version and flags followed by text, the form in which mean and name are
// written.
std::string fullBoxText(std::string_view type, std::string_view text) {
    std::string p(4, '\0');
    p.append(text);
    return box(type, p);
}

// Builds our items: a comment holding the prompt, when asked for and non-empty, and the freeform
// item whose mean and name mark it as ours, when the recipe is non-empty. Either can be missing,
// so the result may be empty.
std::string ourItems(std::string_view prompt, std::string_view recipeJSON, bool withComment) {
    std::string items;
    if (withComment && !prompt.empty()) items += box(kCmt, dataBox(prompt));
    if (!recipeJSON.empty())
        items += box("----", fullBoxText("mean", kMean) + fullBoxText("name", kName) + dataBox(recipeJSON));
    return items;
}

// A rebuilt container: its old header (size fixed below) and the new payload.
std::string rebuilt(ByteSource& src, const Box& b, uint64_t childrenAt, const std::string& payload, bool& ok) {
    // The head runs from the box start up to its children, so a meta keeps its version/flags word
    // and a 64-bit-size box keeps its longer header.
    std::string head;
    if (!src.readAt(b.start, static_cast<size_t>(childrenAt - b.start), head)) {
        ok = false;
        return {};
    }
    std::string out = head + payload;
    // The new size is patched into the header's own field: the 64-bit size at offset 8, otherwise
    // the 32-bit one at 0, which fails the plan past 4 GiB.
    if (b.hdr == 16)
        setBE64(out, 8, out.size());
    else if (out.size() > 0xFFFFFFFFull)
        ok = false;
    else
        setBE32(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}

// The text of an item's data box: [type(4), locale(4), text]; nothing when not UTF-8 text.
std::optional<std::string> itemData(ByteSource& src, const Box& item, uint64_t from) {
    auto kids = childBoxes(src, from, item.end);
    if (!kids) return std::nullopt;
    for (const Box& k : *kids) {
        if (k.type != "data") continue;
        const uint64_t n = k.end - k.payload();
        // Data shorter than type plus locale, or with more than kMaxItemBytes of text, is refused
        // before it is read.
        if (n < 8 || n - 8 > kMaxItemBytes) return std::nullopt;
        std::string d;
        if (!src.readAt(k.payload(), static_cast<size_t>(n), d)) return std::nullopt;
        // Only type indicator 1 counts as text; substr(8) drops the type and locale.
        if (be32(d, 0) != 1) return std::nullopt;
        return d.substr(8);
    }
    return std::nullopt;
}

// The text of a small full box such as mean or name, without its version and flags. Boxes over 260
// bytes read as nothing, which never equals our short strings.
std::optional<std::string> smallFullBoxText(ByteSource& src, const Box& b) {
    const uint64_t n = b.end - b.payload();
    if (n < 4 || n > 260) return std::nullopt;
    std::string d;
    if (!src.readAt(b.payload(), static_cast<size_t>(n), d)) return std::nullopt;
    return d.substr(4);
}

// True only when the "----" item has a mean and a name that both match ours; a later mean or name
// child overrides an earlier one.
bool isOurFreeform(ByteSource& src, const Box& item) {
    if (item.type != "----") return false;
    auto kids = childBoxes(src, item.payload(), item.end);
    if (!kids) return false;
    std::optional<std::string> mean, name;
    for (const Box& k : *kids) {
        if (k.type == "mean") mean = smallFullBoxText(src, k);
        if (k.type == "name") name = smallFullBoxText(src, k);
    }
    return mean == kMean && name == kName;
}

struct Path {
    std::optional<Box> moov, udta, meta, ilst;
    uint64_t metaKids = 0;
};

// Returns the first box of `type`, or nothing; later duplicates are ignored.
std::optional<Box> firstOf(const std::vector<Box>& boxes, std::string_view type) {
    for (const Box& b : boxes)
        if (b.type == type) return b;
    return std::nullopt;
}

// Adds `delta` to every chunk offset at or after `from` in the stco/co64 boxes of a moov held
// in memory (moovBytes[0] is the moov box's first byte).
bool shiftChunkOffsets(std::string& moov, uint64_t hdr, uint64_t from, int64_t delta) {
    // The moov is parsed in memory, so its children start at `hdr` and positions index `moov`
    // directly.
    StringSource mem(moov);
    auto traks = childBoxes(mem, hdr, moov.size());
    if (!traks) return false;
    for (const Box& trak : *traks) {
        if (trak.type != "trak") continue;
        auto tk = childBoxes(mem, trak.payload(), trak.end);
        auto mdia = tk ? firstOf(*tk, "mdia") : std::nullopt;
        auto md = mdia ? childBoxes(mem, mdia->payload(), mdia->end) : std::nullopt;
        auto minf = md ? firstOf(*md, "minf") : std::nullopt;
        auto mi = minf ? childBoxes(mem, minf->payload(), minf->end) : std::nullopt;
        auto stbl = mi ? firstOf(*mi, "stbl") : std::nullopt;
        auto st = stbl ? childBoxes(mem, stbl->payload(), stbl->end) : std::nullopt;
        if (!st) continue;
        for (const Box& b : *st) {
            const bool wide = b.type == "co64";
            if (b.type != "stco" && !wide) continue;
            const uint64_t p = b.payload();
            // stco and co64 are full boxes: version/flags, then a 32-bit entry count, so the entry
            // table starts at p + 8.
            if (b.end - p < 8) return false;
            const uint64_t count = be32(moov, p + 4);
            const uint64_t width = wide ? 8 : 4;
            // A count larger than the table can hold fails the whole shift rather than writing
            // past the box.
            if (count > (b.end - p - 8) / width) return false;
            for (uint64_t i = 0; i < count; ++i) {
                const size_t at = static_cast<size_t>(p + 8 + i * width);
                const uint64_t off = wide ? be64(moov, at) : be32(moov, at);
                // Offsets before `from` point at media before the old moov and do not move. With
                // moov ending at 5000 and growing by 300, an offset of 6000 becomes 6300 and one
                // of 100 stays 100.
                if (off < from) continue;
                // A negative delta works through unsigned wraparound: adding 2^64 - 300 equals
                // subtracting 300.
                const uint64_t moved = off + static_cast<uint64_t>(delta);
                if (wide)
                    setBE64(moov, at, moved);
                else if (moved > 0xFFFFFFFFull)
                    return false;
                else
                    setBE32(moov, at, static_cast<uint32_t>(moved));
            }
        }
    }
    return true;
}

}  // namespace

// Same bounds rule as the file source: fails rather than returning fewer than n bytes.
bool StringSource::readAt(uint64_t offset, size_t n, std::string& out) {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    out.assign(bytes_.substr(static_cast<size_t>(offset), n));
    return true;
}

// Only checks that the first box's type is ftyp; its size is not examined.
bool looksLikeMp4(std::string_view head) { return head.size() >= 8 && head.substr(4, 4) == "ftyp"; }

// Plans writing the recipe without touching the media. It checks the top-level layout, finds or
// creates udta, meta and ilst inside moov, and rebuilds them bottom-up. The returned pieces copy
// everything outside moov unchanged.
Result<Mp4Edit> planMp4Recipe(ByteSource& src, std::string_view prompt, std::string_view recipeJSON) {
    const uint64_t size = src.size();
    auto top = childBoxes(src, 0, size, true);
    if (!top || top->empty() || top->front().type != "ftyp") return R::fail(refused("MP4 文件读不懂"));
    std::optional<Box> moov;
    bool mediaAfterMoov = false;
    for (const Box& b : *top) {
        // Fragmented files are refused, since the only offsets adjusted below are the stco/co64
        // entries inside moov.
        if (b.type == "moof" || b.type == "sidx" || b.type == "mfra")
            return R::fail(refused("分片的 MP4 不写生成参数"));
        if (b.type == "moov") {
            if (moov) return R::fail(refused("MP4 文件里有两个 moov"));
            moov = b;
        } else if (moov && b.type == "mdat") {
            mediaAfterMoov = true;
        }
    }
    if (!moov) return R::fail(refused("MP4 文件里没有 moov"));
    // The whole moov is rebuilt in memory, so its size is capped at kMaxMoovBytes.
    if (moov->end - moov->start > kMaxMoovBytes) return R::fail(refused("MP4 的 moov 太大"));

    auto moovKids = childBoxes(src, moov->payload(), moov->end);
    if (!moovKids) return R::fail(refused("MP4 文件读不懂"));
    const auto udta = firstOf(*moovKids, "udta");
    std::optional<std::vector<Box>> udtaKids;
    // Each level that is present must parse; a missing level is created further down instead.
    if (udta && !(udtaKids = childBoxes(src, udta->payload(), udta->end))) return R::fail(refused("MP4 文件读不懂"));
    const auto meta = udtaKids ? firstOf(*udtaKids, "meta") : std::nullopt;
    const uint64_t metaAt = meta ? metaChildren(src, *meta) : 0;
    std::optional<std::vector<Box>> metaKids;
    if (meta && !(metaKids = childBoxes(src, metaAt, meta->end))) return R::fail(refused("MP4 文件读不懂"));
    const auto ilst = metaKids ? firstOf(*metaKids, "ilst") : std::nullopt;
    std::optional<std::vector<Box>> items;
    if (ilst && !(items = childBoxes(src, ilst->payload(), ilst->end))) return R::fail(refused("MP4 文件读不懂"));

    // The new ilst: the file's items, less an earlier recipe of ours (and the comment written
    // with it), then ours.
    // The comment is ours when it says what our earlier recipe's prompt said.
    std::optional<std::string> ourOldPrompt;
    // The prompt of an earlier recipe of ours, read from its JSON, so that the comment written
    // with it can be recognised. A recipe that does not parse leaves this unset, and every comment
    // is then kept.
    if (items)
        for (const Box& it : *items)
            if (isOurFreeform(src, it))
                if (auto text = itemData(src, it, it.payload()))
                    if (auto old = recipeFromJSON(*text); old.ok()) ourOldPrompt = old.value.prompt;
    std::string ilstPayload;
    bool keepsComment = false;
    std::string piece;
    if (items) {
        for (const Box& it : *items) {
            if (isOurFreeform(src, it)) continue;
            if (it.type == kCmt) {
                // A comment equal to the old prompt was ours and is dropped. Any other comment is
                // kept, and then no comment of ours is added, so the file's own comment stays the
                // only one.
                if (ourOldPrompt && itemData(src, it, it.payload()) == *ourOldPrompt) continue;
                keepsComment = true;
            }
            if (!src.readAt(it.start, static_cast<size_t>(it.end - it.start), piece))
                return R::fail(refused("MP4 文件读不懂"));
            ilstPayload += piece;
        }
    }
    ilstPayload += ourItems(prompt, recipeJSON, !keepsComment);

    bool ok = true;
    // An existing ilst keeps its header; a new one is a plain box.
    std::string newIlst = ilst ? rebuilt(src, *ilst, ilst->payload(), ilstPayload, ok) : box("ilst", ilstPayload);

    // Up the path: each container keeps its other children in their places.
    auto replaceChild = [&](const std::vector<Box>& kids, const std::optional<Box>& old, const std::string& fresh) {
        // Rebuilds a parent's payload: the child that starts where `old` started is replaced by
        // `fresh`, and the others are copied in order. With no old child, `fresh` is appended
        // last. A failed read clears `ok`, which fails the plan.
        std::string payload;
        bool placed = false;
        for (const Box& k : kids) {
            if (old && k.start == old->start) {
                payload += fresh;
                placed = true;
                continue;
            }
            if (!src.readAt(k.start, static_cast<size_t>(k.end - k.start), piece)) ok = false;
            payload += piece;
        }
        if (!placed) payload += fresh;
        return payload;
    };

    std::string newMeta;
    if (meta) {
        std::string payload = replaceChild(*metaKids, ilst, newIlst);
        newMeta = rebuilt(src, *meta, metaAt, payload, ok);
    } else {
        // A new meta gets a zero version/flags word, an hdlr box with handler type mdir, then the
        // ilst.
        std::string hdlr(4, '\0');  // version and flags
        hdlr.append(4, '\0');       // pre_defined
        hdlr += "mdir";
        hdlr += "appl";
        hdlr.append(8, '\0');
        hdlr += '\0';  // an empty name
        newMeta = box("meta", std::string(4, '\0') + box("hdlr", hdlr) + newIlst);
    }
    std::string newUdta =
        udta ? rebuilt(src, *udta, udta->payload(), replaceChild(*udtaKids, meta, newMeta), ok) : box("udta", newMeta);
    // Bytes after the last child of udta (a QuickTime terminator) stay where they were.
    if (udta && ok) {
        // Trailing bytes start after udta's last child, or at its payload start when it had no
        // children. They are appended and the size is patched again.
        const uint64_t kidsEnd = udtaKids->empty() ? udta->payload() : udtaKids->back().end;
        if (kidsEnd < udta->end) {
            if (!src.readAt(kidsEnd, static_cast<size_t>(udta->end - kidsEnd), piece)) ok = false;
            newUdta += piece;
            if (udta->hdr == 16)
                setBE64(newUdta, 8, newUdta.size());
            else
                setBE32(newUdta, 0, static_cast<uint32_t>(newUdta.size()));
        }
    }
    std::string newMoov = rebuilt(src, *moov, moov->payload(), replaceChild(*moovKids, udta, newUdta), ok);
    if (!ok) return R::fail(refused("MP4 文件读不懂"));

    // How much moov grew or shrank; adding 300 bytes of items gives +300.
    const int64_t delta = static_cast<int64_t>(newMoov.size()) - static_cast<int64_t>(moov->end - moov->start);
    // Offsets need shifting only when media lies after moov; otherwise nothing in the file moves.
    if (mediaAfterMoov && delta != 0 && !shiftChunkOffsets(newMoov, moov->hdr, moov->end, delta))
        return R::fail(refused("MP4 的数据位置放不下"));

    Mp4Edit edit;
    // The pieces are the bytes before moov copied from the source, the new moov, and the rest
    // copied, so the media is never held in memory here.
    if (moov->start > 0) edit.pieces.push_back({0, moov->start, {}});
    edit.pieces.push_back({0, 0, std::move(newMoov)});
    if (moov->end < size) edit.pieces.push_back({moov->end, size - moov->end, {}});
    // A piece with bytes counts their size; a copy piece counts its length.
    for (const auto& p : edit.pieces) edit.newSize += p.bytes.empty() ? p.length : p.bytes.size();
    return {std::move(edit), {}};
}

// Assembles the planned file in memory in piece order. A piece without bytes is copied from `src`,
// which must be the source the plan was made from, since the offsets refer to it.
Result<std::string> applyMp4Edit(ByteSource& src, const Mp4Edit& edit) {
    std::string out, piece;
    out.reserve(static_cast<size_t>(edit.newSize));
    for (const auto& p : edit.pieces) {
        if (!p.bytes.empty()) {
            out += p.bytes;
            continue;
        }
        if (!src.readAt(p.offset, static_cast<size_t>(p.length), piece))
            return Result<std::string>::fail(refused("MP4 文件读不全"));
        out += piece;
    }
    return {std::move(out), {}};
}

// Looks up our recipe and the first comment. When any level is unreadable, it returns what was
// found so far, without an error.
Mp4Found readMp4Recipe(ByteSource& src) {
    Mp4Found found;
    const uint64_t size = src.size();
    // Top-level boxes by their headers only: the media in mdat is stepped over.
    std::optional<Box> moov;
    uint64_t at = 0;
    // Only headers are read here, so mdat is stepped over; the walk stops at the first moov or
    // after kMaxBoxesPerLevel boxes.
    for (int n = 0; n < kMaxBoxesPerLevel && at + 8 <= size; ++n) {
        auto b = readBoxHeader(src, at, size, true);
        if (!b) return found;
        if (n == 0 && b->type != "ftyp") return found;
        if (b->type == "moov") {
            moov = b;
            break;
        }
        at = b->end;
    }
    if (!moov) return found;
    auto kids = childBoxes(src, moov->payload(), moov->end);
    auto udta = kids ? firstOf(*kids, "udta") : std::nullopt;
    auto uk = udta ? childBoxes(src, udta->payload(), udta->end) : std::nullopt;
    auto meta = uk ? firstOf(*uk, "meta") : std::nullopt;
    auto mk = meta ? childBoxes(src, metaChildren(src, *meta), meta->end) : std::nullopt;
    auto ilst = mk ? firstOf(*mk, "ilst") : std::nullopt;
    auto items = ilst ? childBoxes(src, ilst->payload(), ilst->end) : std::nullopt;
    if (!items) return found;
    for (const Box& it : *items) {
        // The first comment item is taken even if it is not ours; only the first freeform item of
        // ours counts.
        if (it.type == kCmt && !found.comment) {
            found.comment = itemData(src, it, it.payload());
        } else if (it.type == "----" && !found.recipeJSON && isOurFreeform(src, it)) {
            auto text = itemData(src, it, it.payload());
            // A recipe larger than kMaxRecipeBytes is ignored.
            if (text && text->size() <= kMaxRecipeBytes) found.recipeJSON = std::move(text);
        }
    }
    return found;
}

}  // namespace lumora
