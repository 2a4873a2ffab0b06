/*
 * Turns index entries into local addresses and JSON rows, finds media on disk for the first
 * listing, answers the page's filtered and paged queries, and decides which paths may be read.
 * Listings come from LibIndex::withEntries, so they are used under the index's lock; rowAddresses
 * and appendRow write each row straight into wire JSON in the general writer's key order. Queries
 * parsed by libraryQueryFromJSON go through forPassing, which uses a LibrarySearchTexts for search
 * and prompt order; its caller takes texts.mu inside the index lock. AllowRule combines picked
 * files, allowed folders, the library and the viewable set, checks where a path really leads, and
 * reads through the handle it checked.
 */
#include "library/library.h"

#include "base/assert.h"

#include <algorithm>
#include <cmath>
#include <glib.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unistd.h>

#include "library/array_halves.h"
#include "pictures/imagecodec.h"
#include "recipe/filesource.h"
#include "recipe/readrecipe.h"

namespace lumora {

// ---- Local URLs -------------------------------------------------------------------------------

namespace {

// Form-style encoding: unreserved ASCII is kept, space becomes '+', and every other byte becomes
// %XX in upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9". Output is appended to `out`, which may
// already hold a prefix.
void appendQueryComponent(std::string& out, std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    const size_t start = out.size();
    // Grows the string to the worst case, three bytes per input byte, so the loop can write
    // through a raw pointer with no further allocation.
    out.resize(start + s.size() * 3);
    char* o = out.data() + start;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            *o++ = ch;
        } else if (c == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    // Shrinks back to what was really written; for "a b" that is 3 of the 9 bytes reserved.
    out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

std::string escapeQueryComponent(std::string_view s) {
    std::string out;
    appendQueryComponent(out, s);
    return out;
}

namespace {
// rowAddresses relies on the escaped path following kLocalPrefix directly, so it can copy that
// tail behind kThumbPrefix.
constexpr std::string_view kLocalPrefix = "/local?p=";
constexpr std::string_view kThumbPrefix = "/localthumb?p=";
}  // namespace

// An empty path gives an empty address rather than a bare prefix.
std::string localURL(std::string_view path) {
    if (path.empty()) return {};
    return std::string(kLocalPrefix) + escapeQueryComponent(path);
}

std::string gridThumbURL(std::string_view kind, std::string_view path) {
    if (path.empty()) return {};
    // Videos have no grid thumbnail of their own; the grid gets the full file's address.
    if (kind == "video") return localURL(path);
    return std::string(kThumbPrefix) + escapeQueryComponent(path);
}

// ---- Rows and entries -------------------------------------------------------------------------

namespace {

// The grid and full-view addresses of a row, into strings that keep their capacity between rows.
void rowAddresses(const LibEntry& e, std::string& thumb, std::string& full) {
    // Both are cleared first, so a row with nothing to show never keeps the previous row's
    // addresses.
    thumb.clear();
    full.clear();
    // A deleted entry is shown through its snapshot; with no snapshot both addresses stay empty.
    const std::string& shown = e.deleted ? e.snap : e.path;
    if (shown.empty()) return;
    full = kLocalPrefix;
    appendQueryComponent(full, shown);
    // Deleted rows and videos use the full address for the grid too.
    if (e.deleted || e.kind == "video") {
        thumb = full;
    } else {
        // The escaped path is written once, into `full`, and its tail is copied after the prefix.
        LUMORA_ASSERT(std::string_view(full).substr(0, kLocalPrefix.size()) == kLocalPrefix);
        thumb = kThumbPrefix;
        // For full "/local?p=a+b" this yields thumb "/localthumb?p=a+b".
        thumb.append(full, kLocalPrefix.size(), std::string::npos);
    }
}

}  // namespace

// Takes the entry by value and moves it into the row; savedPath stays empty for deleted entries,
// whose path no longer names a file.
LibRow libRowFor(LibEntry e) {
    LibRow r;
    rowAddresses(e, r.thumb, r.full);
    if (!e.deleted) r.savedPath = e.path;
    r.entry = std::move(e);
    return r;
}

// The general writer's form of a row; appendRow is the direct form and must produce the same
// members in the same order.
json libRowToJSON(const LibRow& row) {
    json o = libEntryToJSON(row.entry);
    o["savedPath"] = row.savedPath;
    o["thumb"] = row.thumb;
    o["full"] = row.full;
    return o;
}

namespace {

// One string member as dumpWireJSON spells it; the rare string that is not UTF-8 goes through
// the general writer, which replaces the bad bytes.
void appendWireString(std::string& out, const std::string& v) {
    // appendJSONString reports false for text that is not valid UTF-8, and only then is the slower
    // path taken.
    if (!appendJSONString(out, v, JSONEscapes::WireForm)) out += dumpWireJSON(json(v));
}

// Writes one row object straight into `out`. group, label, snap and url are left out when empty
// and deleted and hidden when false, as in library.json. A new member must be placed where its key
// falls alphabetically.
void appendRow(std::string& out, const LibEntry& e, const std::string& savedPath, const std::string& thumb,
               const std::string& full) {
    // `key` opens the object with '{' for the first member and separates the others with ','.
    bool first = true;
    auto key = [&](std::string_view k) {
        out += first ? '{' : ',';
        first = false;
        out += '"';
        out += k;
        out += "\":";
    };
    auto str = [&](std::string_view k, const std::string& v) {
        key(k);
        appendWireString(out, v);
    };
    // Members in the order of the general writer's objects: by key.
    if (e.deleted) {
        key("deleted");
        out += "true";
    }
    str("duration", e.duration);
    if (e.fav) {
        key("fav");
        out += "true";
    }
    str("full", full);
    if (!e.group.empty()) str("group", e.group);
    if (e.hidden) {
        key("hidden");
        out += "true";
    }
    str("id", e.id);
    str("kind", e.kind);
    if (!e.label.empty()) str("label", e.label);
    str("model", e.model);
    str("path", e.path);
    str("prompt", e.prompt);
    str("ratio", e.ratio);
    str("resolution", e.resolution);
    str("savedPath", savedPath);
    if (!e.snap.empty()) str("snap", e.snap);
    str("thumb", thumb);
    key("ts");
    // ts is written as a bare JSON integer.
    out += std::to_string(e.ts);
    if (!e.url.empty()) str("url", e.url);
    out += '}';
}

// Per-thread strings reused from row to row.
struct RowScratch {
    // `none` always stays empty; it is passed as savedPath for deleted entries.
    std::string thumb, full, none;
};

}  // namespace

// The rows already carry their addresses, so the per-writer scratch is not used here.
std::string libRowsWireJSON(const std::vector<LibRow>& rows) {
    return writeArrayInHalves<RowScratch>(rows.size(), 700, [&rows](size_t i, std::string& out, RowScratch&) {
        appendRow(out, rows[i].entry, rows[i].savedPath, rows[i].thumb, rows[i].full);
    });
}

// Writes the whole listing while the index holds its lock, reading the entries in place instead of
// copying them; each row's addresses are built in the writer's scratch.
std::string libraryWireJSON(LibIndex& lib, const std::vector<std::string>& folders) {
    std::string out;
    lib.withEntries(folders, [&out](const std::vector<const LibEntry*>& listing) {
        out =
            writeArrayInHalves<RowScratch>(listing.size(), 700, [&listing](size_t i, std::string& text, RowScratch& s) {
                const LibEntry& e = *listing[i];
                rowAddresses(e, s.thumb, s.full);
                appendRow(text, e, e.deleted ? s.none : e.path, s.thumb, s.full);
            });
    });
    return out;
}

// Ids are "loc_" plus the wall clock in nanoseconds, kept strictly increasing for the whole
// process. When the clock repeats or goes back the id is the last one plus one: with lastID 1000
// and ns 1000 the id is 1001. A failed compare_exchange_weak reloads `prev`, so the maximum is
// taken again against the newer value.
LibEntry libEntryFor(const std::string& path, const std::string& url, const ResultMeta& meta, Clock& clock) {
    static std::atomic<int64_t> lastID{0};
    const auto now = clock.wallNow();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t prev = lastID.load(std::memory_order_relaxed);
    int64_t id;
    do {
        id = std::max(ns, prev + 1);
    } while (!lastID.compare_exchange_weak(prev, id, std::memory_order_relaxed));
    LibEntry e;
    e.id = "loc_" + std::to_string(id);
    // ts is the same instant in whole seconds.
    e.ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    e.kind = meta.kind;
    e.model = meta.model;
    e.prompt = meta.prompt;
    e.ratio = meta.ratio;
    e.resolution = meta.resolution;
    e.duration = meta.duration;
    e.group = meta.group;
    e.label = meta.label;
    e.path = path;
    e.url = url;
    return e;
}

namespace {

// Only ASCII letters change; every other byte, including those of UTF-8 sequences, is copied
// unchanged.
std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The extension of the last path element, from its last dot ("" when none).
std::string_view extensionOf(std::string_view name) {
    size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Depth-first collection of media files into `out`. `seen` is shared by every configured folder,
// so a file reached through two of them is listed once; `visited` holds directories by device and
// inode.
struct Walker {
    std::vector<LibEntry>& out;
    std::set<std::string>& seen;
    std::set<std::pair<dev_t, ino_t>> visited;  // guards against bind-mount loops

    // What the file's own recipe says wins over what its name and header suggest.
    static void takeRecipe(LibEntry& e) {
        auto src = openFileSource(e.path);
        if (!src.ok()) return;
        const FoundRecipe found = readRecipe(*src.value);
        if (!found.ours) return;
        const Recipe& r = found.recipe;
        auto take = [](std::string& field, const std::string& v) {
            if (!v.empty()) field = v;
        };
        take(e.model, r.modelUsed.empty() ? r.model : r.modelUsed);
        take(e.prompt, r.prompt);
        take(e.ratio, r.ratio);
        take(e.resolution, r.resolution);
        take(e.duration, r.duration);
        take(e.group, r.group);
        take(e.label, r.label);
    }

    void walk(const std::string& dir, int depth) {
        // Stops the recursion at a fixed depth whatever the tree looks like.
        if (depth > 256) return;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        std::vector<std::string> names;
        // All names are read and the directory closed before any recursion, so no directory handle
        // stays open while deeper levels are walked.
        while (dirent* ent = ::readdir(d)) {
            std::string_view n = ent->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        ::closedir(d);
        // Sorting makes the walk order, and with it the index suffix in each id, the same on every
        // run.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (!validUTF8(name)) continue;  // a JSON round trip would turn the bad bytes into U+FFFD
            // Avoids a double slash when the folder is the root.
            const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
            struct stat st {};
            // lstat does not follow links: a link to a directory is neither a directory nor a
            // regular file here and is skipped.
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // A directory reached a second time, through a bind mount for instance, is not
                // walked again.
                if (visited.insert({st.st_dev, st.st_ino}).second) walk(full, depth + 1);
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;  // links, sockets, devices: not followed
            const std::string kind = mediaKindForName(name);
            if (kind.empty() || seen.count(full)) continue;
            seen.insert(full);
            const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            LibEntry e;
            // The position in `out` keeps ids unique when two files share a modification time,
            // e.g. "loc_5000000007_3".
            e.id = "loc_" + std::to_string(ns) + "_" + std::to_string(out.size());
            e.ts = st.st_mtim.tv_sec;
            e.kind = kind;
            e.prompt = promptFromFileName(name);
            // Only images get a ratio, read from their header.
            if (kind == "image") e.ratio = imageRatio(full);
            e.path = full;
            takeRecipe(e);
            out.push_back(std::move(e));
        }
    }
};

}  // namespace

// The extension is compared without regard to case: "A.JPEG" is an image, and "x.mov" gives "" so
// it is not listed.
std::string mediaKindForName(std::string_view name) {
    const std::string ext = lowerASCII(extensionOf(name));
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") return "image";
    if (ext == ".mp4") return "video";
    return {};
}

// Strips the folder, the extension, a leading six-digit "NNNNNN_" and a trailing "_digits".
// Example: "123456_a_cat_12.png" becomes "123456_a_cat_12", then "a_cat_12", then k stops at 5
// with '_' before it, giving "a_cat". A name made only of digits keeps them, since k reaches 0.
std::string promptFromFileName(std::string_view name) {
    size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    name.remove_suffix(extensionOf(name).size());
    if (name.size() >= 7 && std::all_of(name.begin(), name.begin() + 6, isDigit) && name[6] == '_')
        name.remove_prefix(7);
    size_t k = name.size();
    while (k > 0 && isDigit(name[k - 1])) --k;
    if (k < name.size() && k > 0 && name[k - 1] == '_') name = name.substr(0, k - 1);
    return std::string(name);
}

// Reduces width and height by their greatest common divisor: 1920×1080 has gcd 120 and gives
// "16:9". An unreadable header or a non-positive size gives "".
std::string imageRatio(const std::string& path) {
    auto h = readImageHeaderFile(path);
    if (!h.ok() || h.value.width <= 0 || h.value.height <= 0) return {};
    int g = std::gcd(h.value.width, h.value.height);
    return std::to_string(h.value.width / g) + ":" + std::to_string(h.value.height / g);
}

// Empty folders, folders that cannot be made absolute and folders that are not directories are
// skipped. The result is sorted newest first by seconds; the stable sort keeps the walk order
// among files of the same second.
std::vector<LibEntry> scanForMedia(const std::vector<std::string>& folders) {
    std::vector<LibEntry> out;
    std::set<std::string> seen;
    Walker w{out, seen, {}};
    for (const auto& f : folders) {
        if (f.empty()) continue;
        auto abs = absClean(f);
        if (!abs) continue;
        struct stat st {};
        if (::lstat(abs->c_str(), &st) != 0) continue;
        // A configured folder that is a link counts when its target is a directory; the walk then
        // uses the link's own path, so the entries' paths go through the link.
        if (S_ISLNK(st.st_mode) && (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) continue;
        if (!S_ISDIR(st.st_mode)) continue;
        // The configured folder itself may be a link (a download folder on another disk); links
        // below it are not followed.
        w.walk(*abs, 0);
    }
    std::stable_sort(out.begin(), out.end(), [](const LibEntry& a, const LibEntry& b) { return a.ts > b.ts; });
    return out;
}

// Copies the listing out of the index and then moves each entry into its row.
std::vector<LibRow> libraryRows(LibIndex& lib, const std::vector<std::string>& folders) {
    std::vector<LibEntry> entries = lib.entries(folders);
    std::vector<LibRow> rows;
    rows.reserve(entries.size());
    for (auto& e : entries) rows.push_back(libRowFor(std::move(e)));
    return rows;
}

// ---- One page of the listing ---------------------------------------------------------------------

namespace {

// The error returned for every malformed query.
const char* const kBadQuery = "素材查询的参数不对";

// Finds the first member with exactly this key (letter case matters). Absent or null gives false
// and leaves `out` as it was; the wrong type sets `bad`. Numbers are limited to ±9e15 and
// truncated toward zero: 12.9 gives 12 and -1e20 gives -9e15.
template <class T>
bool readMember(const json& q, std::string_view name, T& out, bool& bad) {
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (it.key() != name) continue;
        if (it->is_null()) return false;
        if constexpr (std::is_same_v<T, std::string>) {
            if (!it->is_string()) return bad = true, false;
            out = it->template get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!it->is_boolean()) return bad = true, false;
            out = it->template get<bool>();
        } else {
            if (!it->is_number()) return bad = true, false;
            const double d = it->template get<double>();
            if (!std::isfinite(d)) return bad = true, false;
            // Clamping before the cast keeps huge or infinite-looking doubles out of an int64
            // conversion.
            out = d <= -9e15 ? int64_t(-9e15) : d >= 9e15 ? int64_t(9e15) : static_cast<int64_t>(d);
        }
        return true;
    }
    return false;
}

// Trims white space of every script (the page's trim() does the same); `s` is valid UTF-8.
std::string_view trimSearchSpace(std::string_view s) {
    auto isSpaceAt = [](const char* p) { return g_unichar_isspace(g_utf8_get_char(p)); };
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e && isSpaceAt(b)) b = g_utf8_next_char(b);
    while (e > b) {
        const char* prev = g_utf8_find_prev_char(b, e);
        if (!prev || !isSpaceAt(prev)) break;
        e = prev;
    }
    return {b, static_cast<size_t>(e - b)};
}

// An entry with no kind counts as an image.
bool kindPasses(const LibraryQuery& q, const LibEntry& e) {
    if (q.kind == "all") return true;
    const std::string_view kind = e.kind.empty() ? std::string_view("image") : std::string_view(e.kind);
    return kind == q.kind;
}

// What one pass over the listing counts beside the rows: per model and per set, the rows that
// pass every filter but that one.
struct Facets {
    std::unordered_map<std::string_view, int64_t> models, groups;
};

// Walks the passing rows in the query's order; `use(entry)` for each. With `facets`, also counts
// them. The caller holds texts.mu.
template <class Use>
void forPassing(const std::vector<const LibEntry*>& listing, const LibraryQuery& q, LibrarySearchTexts& texts,
                Facets* facets, const Use& use) {
    // The search is lowered with the same function as the prepared texts and then trimmed, so a
    // search of spaces alone filters nothing.
    const std::string lowered = lowerForSearch(q.search);
    const std::string needle(trimSearchSpace(lowered));
    const bool prompts = q.sort == LibrarySort::PromptAZ;
    // The search texts are synced only when a search or the prompt order needs them.
    if (!needle.empty() || prompts) texts.sync(listing);
    const std::vector<uint32_t>* order = prompts ? &texts.byPrompt() : nullptr;
    const size_t n = listing.size();
    for (size_t k = 0; k < n; ++k) {
        // Prompt order comes from byPrompt; Oldest walks the newest-first listing backwards (n=5,
        // k=0 gives i=4); otherwise listing order.
        const size_t i = order ? (*order)[k] : q.sort == LibrarySort::Oldest ? n - 1 - k : k;
        const LibEntry* e = listing[i];
        switch (q.shown) {
            case LibraryShown::Shown:
                if (e->hidden) continue;
                break;
            case LibraryShown::Hidden:
                if (!e->hidden) continue;
                break;
            case LibraryShown::All:
                break;
        }
        if (!kindPasses(q, *e)) continue;
        if (q.favOnly && !e->fav) continue;
        if (q.from && e->ts < *q.from) continue;
        // from is inclusive and to exclusive: from=100, to=200 keeps ts 100 through 199.
        if (q.to && e->ts >= *q.to) continue;
        if (!needle.empty() && !texts.matches(i, needle)) continue;
        // The last two filters each leave out the facet that counts the choices in their place.
        const bool modelOk = !q.model || e->model == *q.model;
        const bool groupOk = !q.group || e->group == *q.group;
        if (facets) {
            // With the filter model=A, an entry of model B that passes the group filter still
            // counts under B, but it is not handed to `use`.
            if (groupOk && !e->model.empty()) ++facets->models[e->model];
            if (modelOk && !e->group.empty()) ++facets->groups[e->group];
        }
        if (modelOk && groupOk) use(*e);
    }
}

// Highest count first, ties by value in byte order; written as [{"value":…,"count":…}].
void appendFacet(std::string& out, const std::unordered_map<std::string_view, int64_t>& counts) {
    std::vector<std::pair<std::string_view, int64_t>> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    out += '[';
    for (size_t k = 0; k < sorted.size(); ++k) {
        if (k) out += ',';
        out += "{\"value\":";
        appendWireString(out, std::string(sorted[k].first));
        out += ",\"count\":" + std::to_string(sorted[k].second) + "}";
    }
    out += ']';
}

// Absent or null leaves `out` unchanged and returns false; a string that is not one of the choices
// sets `bad`.
template <class T>
bool readChoice(const json& q, std::string_view name, T& out, bool& bad,
                std::initializer_list<std::pair<std::string_view, T>> choices) {
    std::string text;
    if (!readMember(q, name, text, bad)) return false;
    for (const auto& [spelled, value] : choices) {
        if (text == spelled) {
            out = value;
            return true;
        }
    }
    bad = true;
    return false;
}

}  // namespace

// A null query gives the defaults and anything other than an object fails. Every member is read
// even after one is bad, and any bad member, or a kind other than all, image or video, fails the
// whole query.
Result<LibraryQuery> libraryQueryFromJSON(const json& q) {
    Result<LibraryQuery> r;
    LibraryQuery& out = r.value;
    if (q.is_null()) return r;
    if (!q.is_object()) return Result<LibraryQuery>::fail(Error::of(kBadQuery));
    bool bad = false;
    readMember(q, "search", out.search, bad);
    readMember(q, "kind", out.kind, bad);
    bool showHidden = false;
    // showHidden=true widens the view to All; a "shown" member, read next, overrides it.
    if (readMember(q, "showHidden", showHidden, bad) && showHidden) out.shown = LibraryShown::All;
    readChoice(q, "shown", out.shown, bad,
               {{"shown", LibraryShown::Shown}, {"hidden", LibraryShown::Hidden}, {"all", LibraryShown::All}});
    // One string is reused for group and model; each filter is set only when its member is
    // present.
    std::string text;
    if (readMember(q, "group", text, bad)) out.group = text;
    if (readMember(q, "model", text, bad)) out.model = text;
    int64_t when = 0;
    if (readMember(q, "from", when, bad)) out.from = when;
    if (readMember(q, "to", when, bad)) out.to = when;
    readMember(q, "fav", out.favOnly, bad);
    readChoice(q, "sort", out.sort, bad,
               {{"newest", LibrarySort::Newest}, {"oldest", LibrarySort::Oldest}, {"prompt", LibrarySort::PromptAZ}});
    readMember(q, "facets", out.facets, bad);
    readMember(q, "offset", out.offset, bad);
    readMember(q, "limit", out.limit, bad);
    if (bad || (out.kind != "all" && out.kind != "image" && out.kind != "video"))
        return Result<LibraryQuery>::fail(Error::of(kBadQuery));
    // offset is floored at 0 and limit clamped to 0..kLibraryQueryLimitMax.
    out.offset = std::max<int64_t>(0, out.offset);
    out.limit = std::clamp<int64_t>(out.limit, 0, kLibraryQueryLimitMax);
    return r;
}

// Invalid UTF-8 is first repaired by g_utf8_make_valid, then the text is lowered by Unicode rules,
// so the result can differ in byte length from the input. Both GLib buffers are freed; g_free
// ignores null.
std::string lowerForSearch(std::string_view s) {
    if (s.empty()) return {};
    const bool valid = g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
    gchar* fixed = valid ? nullptr : g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
    gchar* low = fixed ? g_utf8_strdown(fixed, -1) : g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(low ? low : "");
    g_free(low);
    g_free(fixed);
    return out;
}

// Checks, without building a string, that a prepared slot still fits the entry: same id, and a
// source that is prompt, model, group and label, each followed by kSep. The length test comes
// first so the comparison never reads past `rest`.
bool LibrarySearchTexts::same(const Prepared& p, const LibEntry& e) {
    if (p.id != e.id) return false;
    std::string_view rest = p.source;
    for (const std::string* field : {&e.prompt, &e.model, &e.group, &e.label}) {
        if (rest.size() < field->size() + 1 || rest.compare(0, field->size(), *field) != 0 ||
            rest[field->size()] != kSep)
            return false;
        rest.remove_prefix(field->size() + 1);
    }
    return rest.empty();
}

// The source joins the four fields, each ended by kSep; `lowered` is the whole source lowered for
// search.
LibrarySearchTexts::Prepared LibrarySearchTexts::prepare(const LibEntry& e) {
    Prepared p;
    p.id = e.id;
    for (const std::string* field : {&e.prompt, &e.model, &e.group, &e.label}) {
        p.source += *field;
        p.source += kSep;
    }
    p.lowered = lowerForSearch(p.source);
    return p;
}

// The fast path keeps every slot when the listing has the same size and each slot still fits its
// entry in place. Otherwise slots are matched by id, so unchanged entries keep their prepared text
// even after they move, and only new or changed ones are prepared again.
void LibrarySearchTexts::sync(const std::vector<const LibEntry*>& listing) {
    size_t i = 0;
    if (slots_.size() == listing.size())
        while (i < listing.size() && same(slots_[i], *listing[i])) ++i;
    if (i == listing.size()) return;  // unchanged: the usual case, one pass of comparisons
    // Any rebuild makes the prompt order stale.
    byPromptValid_ = false;
    std::unordered_map<std::string_view, size_t> byId;
    byId.reserve(slots_.size());
    for (size_t k = 0; k < slots_.size(); ++k) byId.emplace(slots_[k].id, k);
    std::vector<Prepared> next(listing.size());
    std::vector<bool> taken(slots_.size());
    for (size_t k = 0; k < listing.size(); ++k) {
        const LibEntry& e = *listing[k];
        auto it = byId.find(e.id);
        if (it != byId.end() && !taken[it->second] && same(slots_[it->second], e)) {
            taken[it->second] = true;  // an id listed twice prepares its second slot afresh
            next[k] = std::move(slots_[it->second]);
        } else {
            next[k] = prepare(e);
        }
    }
    slots_ = std::move(next);
}

// Slot indices by prompt in byte order, empty prompts last, equal prompts kept in listing order by
// the stable sort; reused until a sync rebuilds the slots.
const std::vector<uint32_t>& LibrarySearchTexts::byPrompt() {
    if (byPromptValid_ && byPrompt_.size() == slots_.size()) return byPrompt_;
    byPrompt_.resize(slots_.size());
    std::iota(byPrompt_.begin(), byPrompt_.end(), 0u);
    std::stable_sort(byPrompt_.begin(), byPrompt_.end(), [this](uint32_t a, uint32_t b) {
        const std::string_view pa = slots_[a].prompt(), pb = slots_[b].prompt();
        // An empty prompt sorts after every non-empty one.
        if (pa.empty() != pb.empty()) return pb.empty();
        return pa < pb;
    });
    byPromptValid_ = true;
    return byPrompt_;
}

// `needle` must be lowered the way the texts were, as forPassing does.
bool LibrarySearchTexts::matches(size_t i, std::string_view needle) const {
    const std::string& text = slots_[i].lowered;
    // Every field is ended by kSep and the needle holds none, so a match cannot straddle two
    // fields.
    if (needle.find(kSep) == std::string_view::npos) return text.find(needle) != std::string::npos;
    // A needle holding the separator byte: each field on its own.
    std::string_view rest = text;
    for (size_t end; (end = rest.find(kSep)) != std::string_view::npos; rest.remove_prefix(end + 1))
        if (rest.substr(0, end).find(needle) != std::string_view::npos) return true;
    return false;
}

// Builds {"rows":[…],"total":N,"withFile":M} with an optional "facets" object. total counts every
// passing row, not just the page. The index lock is taken first and texts.mu inside it.
std::string libraryQueryWireJSON(LibIndex& lib, const std::vector<std::string>& folders, const LibraryQuery& q,
                                 LibrarySearchTexts& texts) {
    std::string out = "{\"rows\":[";
    int64_t total = 0, withFile = 0;
    std::string thumb, full, none;
    Facets facets;
    lib.withEntries(folders, [&](const std::vector<const LibEntry*>& listing) {
        std::lock_guard lock(texts.mu);
        forPassing(listing, q, texts, q.facets ? &facets : nullptr, [&](const LibEntry& e) {
            // Only positions offset through offset+limit−1 are written: with offset 10 and limit
            // 5, the rows at totals 10 to 14, a comma before each but the first.
            if (total >= q.offset && total - q.offset < q.limit) {
                if (total > q.offset) out += ',';
                rowAddresses(e, thumb, full);
                appendRow(out, e, e.deleted ? none : e.path, thumb, full);
            }
            ++total;
            // withFile counts passing rows that still have a file.
            if (!e.deleted && !e.path.empty()) ++withFile;
        });
        if (q.facets) {
            // The counts' texts point into the entries: written while the listing is held.
            out += "],\"total\":" + std::to_string(total) + ",\"withFile\":" + std::to_string(withFile);
            out += ",\"facets\":{\"models\":";
            appendFacet(out, facets.models);
            out += ",\"groups\":";
            appendFacet(out, facets.groups);
            out += "}}";
        }
    });
    // Without facets the tail is added after the index lock is released, since it needs only the
    // counts.
    if (!q.facets) out += "],\"total\":" + std::to_string(total) + ",\"withFile\":" + std::to_string(withFile) + "}";
    return out;
}

// Three parallel arrays in the query's order, covering every passing row that has a file, with no
// paging: {"ids":["a"],"paths":["/p"],"kinds":["image"]}. An empty kind is reported as "image", as
// kindPasses treats it.
std::string libraryIdsWireJSON(LibIndex& lib, const std::vector<std::string>& folders, const LibraryQuery& q,
                               LibrarySearchTexts& texts) {
    std::string ids = "{\"ids\":[", paths = "],\"paths\":[", kinds = "],\"kinds\":[";
    bool first = true;
    lib.withEntries(folders, [&](const std::vector<const LibEntry*>& listing) {
        std::lock_guard lock(texts.mu);
        forPassing(listing, q, texts, nullptr, [&](const LibEntry& e) {
            if (e.deleted || e.path.empty()) return;
            if (!first) {
                ids += ',';
                paths += ',';
                kinds += ',';
            }
            first = false;
            appendWireString(ids, e.id);
            appendWireString(paths, e.path);
            appendWireString(kinds, e.kind.empty() ? std::string("image") : e.kind);
        });
    });
    return ids + paths + kinds + "]}";
}

// ---- The allow rule -----------------------------------------------------------------------------

bool pathTextAcceptable(std::string_view path) {
    // The path must be absolute and hold no control byte below 0x20 and no DEL; any other byte,
    // non-UTF-8 ones included, passes.
    if (path.empty() || path.front() != '/') return false;
    for (char ch : path) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Decides by the first bytes whether the data looks like a picture, video or audio file; the
// longest test reads 12 bytes and callers pass at most 16.
bool sniffsAsMedia(std::string_view h) {
    auto at = [&](size_t off, std::string_view magic) {
        return h.size() >= off + magic.size() && h.substr(off, magic.size()) == magic;
    };
    if (sniffImageFormat(h) != ImageFormat::Unknown) return true;
    if (at(4, "ftyp")) return true;              // MP4, MOV, M4A
    if (at(0, "\x1A\x45\xDF\xA3")) return true;  // WebM, Matroska
    if (at(0, "RIFF") && (at(8, "WAVE") || at(8, "AVI "))) return true;
    if (at(0, "OggS") || at(0, "fLaC") || at(0, "ID3")) return true;  // Ogg, FLAC, tagged MP3
    // MPEG audio or ADTS AAC frame sync.
    if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF && (static_cast<unsigned char>(h[1]) & 0xE0) == 0xE0)
        return true;
    return false;
}

namespace {

// The real location of an open file, from its descriptor.
std::string realOfFd(int fd, const std::string& fallback) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(link, buf, PATH_MAX);
    // readlink does not end the text with a zero, so the length it returns is used.
    if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
    char* r = ::realpath(fallback.c_str(), nullptr);
    if (!r) return {};
    std::string out = r;
    std::free(r);
    return out;
}

// Resolves every link on the way; empty when the path cannot be resolved, for instance when
// nothing is there.
std::string realOf(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string out = r;
    std::free(r);
    return out;
}

}  // namespace

// Absolute folder settings from both sources, plus the thumbnail folder, cleaned by text alone
// with no links resolved; recomputed on every call.
std::vector<std::string> AllowRule::allowedFolders() const {
    std::vector<std::string> out;
    std::vector<std::string> raw;
    if (s_.folders) raw = s_.folders();
    if (s_.dirs) {
        auto d = s_.dirs->all();
        raw.insert(raw.end(), d.begin(), d.end());
    }
    for (const auto& f : raw) {
        // An empty or relative setting would stand for the working folder: skipped.
        if (f.empty() || f.front() != '/') continue;
        out.push_back(cleanPath(f));
    }
    if (!s_.thumbsDir.empty() && s_.thumbsDir.front() == '/') out.push_back(cleanPath(s_.thumbsDir));
    return out;
}

// The first match decides: a picked file, then a path inside an allowed folder, then a library
// entry, then, only for viewing, a viewable path. Exact is the one basis callers do not check
// further.
AllowRule::Basis AllowRule::lexical(const std::string& cleaned, bool view) const {
    if (s_.picked && s_.picked->has(cleaned)) return Basis::Exact;
    for (const auto& f : allowedFolders())
        if (pathWithin(cleaned, f)) return Basis::Folder;
    if (s_.lib && s_.lib->has(cleaned)) return Basis::Library;
    if (view && s_.viewable && s_.viewable->has(cleaned)) return Basis::ViewOnly;
    return Basis::None;
}

// A path that leads through a link passes only when its real location lies in an allowed folder,
// as written or as resolved, or is itself a library path.
bool AllowRule::realPasses(const std::string& cleaned, const std::string& real) const {
    if (real.empty()) return false;
    if (real == cleaned) return true;  // no link on the way: the lexical decision stands
    for (const auto& f : allowedFolders()) {
        if (pathWithin(real, f)) return true;
        std::string rf = realOf(f);
        if (!rf.empty() && pathWithin(real, rf)) return true;
    }
    return s_.lib && s_.lib->has(real);
}

// Decides without opening anything. An Exact path is allowed without resolving it; any other basis
// needs its real location to pass.
bool AllowRule::isAllowedPath(std::string_view path) const {
    if (!pathTextAcceptable(path)) return false;
    const std::string cleaned = cleanPath(path);
    Basis b = lexical(cleaned, false);
    if (b == Basis::None) return false;
    if (b == Basis::Exact) return true;
    std::string real = realOf(cleaned);
    if (real.empty()) {
        // Nothing there (or a dangling link): nothing outside can be reached through it.
        struct stat st {};
        // When nothing is there, or the path is a dangling link, it is allowed, since it reaches
        // nothing; a path that exists but cannot be resolved is refused.
        return ::lstat(cleaned.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
    }
    return realPasses(cleaned, real);
}

AllowRule::Opened AllowRule::openForView(std::string_view path) const { return openChecked(path, true); }

AllowRule::Opened AllowRule::openForAction(std::string_view path) const { return openChecked(path, false); }

// Returns Forbidden for unacceptable text, no basis, a real location outside, or viewable data
// that is not media; NotFound when nothing is there or it is not a regular file. On success it
// carries the cleaned path, the real path, the stat and an open descriptor.
AllowRule::Opened AllowRule::openChecked(std::string_view path, bool view) const {
    Opened o;
    if (!pathTextAcceptable(path)) {
        o.status = Open::Forbidden;
        return o;
    }
    o.path = cleanPath(path);
    const Basis b = lexical(o.path, view);
    if (b == Basis::None) {
        o.status = Open::Forbidden;
        return o;
    }
    // Where the path really leads is checked before anything is opened for reading, so a link
    // inside an allowed folder never gets a file outside opened. The path is looked up once
    // (O_PATH opens nothing: a FIFO or device is never touched), its real location is read
    // from that handle, and the same handle is reopened for reading, so the file checked is
    // the file read.
    bool onlyViewable = false;
    UniqueFd found;
    // An Exact path skips the lookup and the real-location check and is opened by name further on.
    if (b != Basis::Exact) {
        found = UniqueFd(::open(o.path.c_str(), O_PATH | O_CLOEXEC));
        o.real = found.valid() ? realOfFd(found.get(), o.path) : std::string();
        if (o.real.empty()) {
            o.status = Open::NotFound;
            return o;
        }
        // A path admitted only for viewing, or whose real location fails, is let through only to
        // view a path in the viewable set, and must then sniff as media.
        if (b == Basis::ViewOnly || !realPasses(o.path, o.real)) {
            if (!(view && s_.viewable && s_.viewable->has(o.path))) {
                o.status = Open::Forbidden;
                return o;
            }
            onlyViewable = true;  // admitted by LocalURL as media: it must still be media
        }
        // Directories and devices are turned away on the lookup handle before anything is opened
        // for reading.
        if (::fstat(found.get(), &o.st) != 0 || !S_ISREG(o.st.st_mode)) {
            o.status = Open::NotFound;
            return o;
        }
    }
    // O_NONBLOCK: a FIFO put in place of a picture must not hang the request.
    constexpr int kRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd;
    bool ok = true;
    if (b == Basis::Exact) {
        fd = UniqueFd(::open(o.path.c_str(), kRead));
        o.real = o.path;
    } else {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", found.get());
        // Reopening through /proc gives the very file the lookup found, even if the name has
        // changed since.
        fd = UniqueFd(::open(self, kRead));
        // Without /proc: open by name and compare where the descriptor leads.
        if (!fd.valid() && errno == ENOENT) {
            fd = UniqueFd(::open(o.path.c_str(), kRead));
            // When the name now leads elsewhere, `ok` is false and the file is refused below.
            ok = fd.valid() && realOfFd(fd.get(), o.path) == o.real;  // replaced in between
        }
    }
    // The descriptor is examined again, so o.st describes the file actually opened.
    if (!fd.valid() || ::fstat(fd.get(), &o.st) != 0 || !S_ISREG(o.st.st_mode)) {
        o.status = Open::NotFound;
        return o;
    }
    if (ok && onlyViewable) {
        char head[16];
        // pread leaves the file position at 0 for whoever reads next.
        ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
        ok = n > 0 && sniffsAsMedia(std::string_view(head, static_cast<size_t>(n)));
    }
    if (!ok) {
        o.status = Open::Forbidden;
        return o;
    }
    // The reading descriptor goes to the caller; the lookup handle closes when `found` leaves
    // scope.
    o.fd = std::move(fd);
    o.status = Open::Ok;
    return o;
}

// Admits a path for viewing only when it opens, following links, as a regular file whose first
// bytes sniff as media; no folder or library rule is consulted. The descriptor is closed before
// returning, so the caller gets only the answer.
bool AllowRule::admitForView(std::string_view path) const {
    if (!pathTextAcceptable(path)) return false;
    const std::string cleaned = cleanPath(path);
    int fd = ::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        char head[16];
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        ok = n > 0 && sniffsAsMedia(std::string_view(head, static_cast<size_t>(n)));
    }
    ::close(fd);
    return ok;
}

}  // namespace lumora
