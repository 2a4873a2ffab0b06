#pragma once
// The library as the page sees it (rows, the first-run scan of the download folders, new
// result entries), the rule of which local paths the page may have shown or acted on, and the
// local URL forms.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "library/libindex.h"
#include "base/lifetime.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace lumora {

// ---- Local URLs -------------------------------------------------------------------------------

// A query component: ASCII letters, digits and - _ . ~ kept, space as +, every other byte %XX.
std::string escapeQueryComponent(std::string_view s);
// "/local?p=<escaped path>", or "" for an empty path.
std::string localURL(std::string_view path);
// What a grid shows: videos from the file itself ("/local"), everything else as a thumbnail
// ("/localthumb"); "" for an empty path.
std::string gridThumbURL(std::string_view kind, std::string_view path);

// ---- Rows and entries -------------------------------------------------------------------------

struct LibRow {
    LibEntry entry;
    std::string savedPath;  // the file; "" for a deleted entry
    std::string thumb;      // grid picture, or the snapshot of a deleted entry
    std::string full;       // full view, or the snapshot of a deleted entry
};

LibRow libRowFor(LibEntry e);
json libRowToJSON(const LibRow& row);
// The rows as a JSON array, the same text as dumpWireJSON of their libRowToJSON objects, written
// directly: a large library answers in a fraction of the time.
std::string libRowsWireJSON(const std::vector<LibRow>& rows);

// The request fields a result entry records.
struct ResultMeta {
    std::string kind, model, prompt, ratio, resolution, duration, group, label;
};

// A new entry for a saved result: "loc_" + the time in nanoseconds, made unique across threads
// (two results within one clock tick get consecutive numbers), ts in seconds.
LibEntry libEntryFor(const std::string& path, const std::string& url, const ResultMeta& meta, Clock& clock);

// The media kind of a file name by its extension (compared in lower case): "image", "video"
// or "" when it is not media.
std::string mediaKindForName(std::string_view name);
// A scanned file's prompt: the name without extension, a leading "123456_" and a trailing
// "_<digits>" removed.
std::string promptFromFileName(std::string_view name);
// "w:h" reduced by the greatest common divisor from the picture header; "" when unreadable.
std::string imageRatio(const std::string& path);

// The first-run scan: every image and video below the folders (all depths, names in byte order,
// folder links never followed, names that are not UTF-8 skipped, each path once), newest first.
std::vector<LibEntry> scanForMedia(const std::vector<std::string>& folders);

// The rows the library view lists, newest first (hidden ones included).
std::vector<LibRow> libraryRows(LibIndex& lib, const std::vector<std::string>& folders);
// The same rows as the page receives them: libRowsWireJSON(libraryRows(…)), written straight from
// the index without building the rows.
std::string libraryWireJSON(LibIndex& lib, const std::vector<std::string>& folders);

// ---- One page of the listing ---------------------------------------------------------------------

// What a view asks of the listing: the rows that pass its filters, one slice at a time, so the
// page never holds the whole library. Every filter given must hold (they combine with "and").
enum class LibraryShown { Shown, Hidden, All };       // "shown" (default), "hidden", "all"
enum class LibrarySort { Newest, Oldest, PromptAZ };  // "newest" (default), "oldest", "prompt"
struct LibraryQuery {
    std::string search;        // matched lower-cased against prompt, model, group and label
    std::string kind = "all";  // "all", "image" or "video"
    LibraryShown shown = LibraryShown::Shown;
    std::optional<std::string> group;  // exact, when given ("" for rows outside any set)
    std::optional<std::string> model;  // exact, when given
    std::optional<int64_t> from;       // ts >= from, when given (seconds)
    std::optional<int64_t> to;         // ts < to, when given
    bool favOnly = false;
    LibrarySort sort = LibrarySort::Newest;
    bool facets = false;  // answer with the model and set counts as well
    int64_t offset = 0;
    int64_t limit = 200;
};
constexpr int64_t kLibraryQueryLimitMax = 500;

// Reads the page's query object (null reads as the defaults): unknown keys ignored, a member of
// the wrong type or an unknown kind, shown or sort fails; offset below 0 reads as 0, limit is
// clamped to 0..500. "showHidden": true (the older spelling) reads as shown "all" unless "shown"
// is given.
Result<LibraryQuery> libraryQueryFromJSON(const json& q);

// Lower case as the page's toLowerCase gives it, for every script; bytes that are not UTF-8 are
// replaced first.
std::string lowerForSearch(std::string_view s);

// The lower-cased search texts of each entry, made once and kept while the entry's texts are
// unchanged, so a search over a large library does not lower-case it again on every keystroke.
// The texts sit in listing order; a listing that moved (a result added in front) finds them
// again by id.
class LibrarySearchTexts {
public:
    // Brings the texts in line with the listing; after it, lowered(i) belongs to listing[i].
    void sync(const std::vector<const LibEntry*>& listing);
    // Whether listing[i]'s prompt, model, group or label contains `needle` (lowered, not empty).
    bool matches(size_t i, std::string_view needle) const;
    // The listing's positions ordered by lower-cased prompt (code point order, empty prompts
    // last, equal prompts in listing order); made once per listing and kept while it holds.
    const std::vector<uint32_t>& byPrompt();

    std::mutex mu;  // held by the queries around sync() and matches()

private:
    struct Prepared {
        std::string id;
        std::string source;   // prompt, model, group and label, each followed by kSep
        std::string lowered;  // the same, lower-cased (the separator stays)
        std::string_view prompt() const { return std::string_view(lowered).substr(0, lowered.find(kSep)); }
    };
    static constexpr char kSep = '\x1f';
    static bool same(const Prepared& p, const LibEntry& e);
    static Prepared prepare(const LibEntry& e);
    std::vector<Prepared> slots_;
    std::vector<uint32_t> byPrompt_;
    bool byPromptValid_ = false;
};

// The query's answer as the page receives it: {"rows":[…],"total":n,"withFile":m}; rows are the
// slice [offset, offset + limit) of the passing rows in the query's order, each exactly as
// Library gives it; total counts the passing rows, withFile those of them with a file. With
// `facets`, also "facets":{"models":[{"value":…,"count":n},…],"groups":[…]}: for each model
// (set), how many rows pass every filter but the model (set) filter itself, so the choices
// beside the one taken keep their counts; most rows first, then by value; empty values left out.
// Counted in the same pass over the listing as the rows.
std::string libraryQueryWireJSON(LibIndex& lib, const std::vector<std::string>& folders, const LibraryQuery& q,
                                 LibrarySearchTexts& texts);
// Every passing row with a file (offset and limit ignored), as three arrays of one length:
// {"ids":[…],"paths":[…],"kinds":[…]}.
std::string libraryIdsWireJSON(LibIndex& lib, const std::vector<std::string>& folders, const LibraryQuery& q,
                               LibrarySearchTexts& texts);

// ---- The allow rule -----------------------------------------------------------------------------

struct AllowSources {
    // Configured folders in order: the download folder, the old default one, the extra ones.
    std::function<std::vector<std::string>()> folders;
    const PathSet* picked = nullptr;    // files the user chose in a dialog
    const PathSet* dirs = nullptr;      // folders the user chose during this run
    const PathSet* viewable = nullptr;  // files LocalURL admitted, for viewing only
    std::string thumbsDir;
    LibIndex* lib = nullptr;
};

// Whether a path's text is acceptable at all: absolute, no NUL and no control character.
bool pathTextAcceptable(std::string_view path);

// Whether the first bytes of a file look like an image, a video or an audio file.
bool sniffsAsMedia(std::string_view head);

class AllowRule {
public:
    explicit AllowRule(AllowSources s) : s_(std::move(s)) {}

    // What deletion, hiding, export, clipboard and film composition may touch: a picked file,
    // anything inside an allowed folder or the thumbnail folder, or an indexed file. When the
    // path exists, its real location (links resolved) must pass as well.
    bool isAllowedPath(std::string_view path) const;

    enum class Open { Ok, Forbidden, NotFound };
    struct Opened {
        Open status = Open::NotFound;
        UniqueFd fd;       // the checked file, open when status is Ok
        std::string path;  // the cleaned absolute path that was opened
        std::string real;  // its real location
        struct stat st {};
    };
    // Opens a path for showing it (/local, /localthumb): the base rule plus the files LocalURL
    // admitted. The cleaned absolute path is opened exactly, then the opened file's real
    // location is checked, so a link or ".." inside an allowed folder cannot reach outside it.
    // Only regular files are opened.
    Opened openForView(std::string_view path) const;

    // Opens a path for an action that reads it (export, sized export, clipboard): the base rule
    // alone, checked the same way on the opened descriptor. The action reads that descriptor,
    // never the path again, so a file swapped in after the check is never read. Only regular
    // files are opened.
    Opened openForAction(std::string_view path) const;

    // LocalURL's admission: the path names an existing regular file that sniffs as media.
    bool admitForView(std::string_view path) const;

private:
    enum class Basis { None, Exact, ViewOnly, Folder, Library };
    Basis lexical(const std::string& cleaned, bool view) const;
    bool realPasses(const std::string& cleaned, const std::string& real) const;
    Opened openChecked(std::string_view path, bool view) const;
    std::vector<std::string> allowedFolders() const;

    AllowSources s_;
};

}  // namespace lumora
