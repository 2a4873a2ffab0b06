#pragma once
// The library index: every result the program produced (and the media its first listing found
// on disk), kept in library.json in the data folder. Every operation behaves as if it read the
// file; the parsed entries are kept in memory and reused only while the file's identity
// (device, inode, size, modification time in nanoseconds) is unchanged, so a change made by
// another process is seen on the next call. Every change rewrites the file whole, but changes
// that arrive while a rewrite is under way wait for the next one, which takes them all at once
// (each caller still returns only once its change is on disk). Rewrites hold a lock file beside
// library.json from re-reading it to the rename, so two programs on one data folder lose
// nothing of each other's.
#include <atomic>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "library/gonefiles.h"
#include "base/jsonio.h"

namespace lumora {

struct LibEntry {
    std::string id;
    int64_t ts = 0;    // seconds since 1970
    std::string kind;  // "image" or "video"
    std::string model;
    std::string prompt;
    std::string ratio;
    std::string resolution;
    std::string duration;
    std::string group;  // omitted in the file when empty
    std::string label;  // omitted when empty
    std::string path;
    std::string url;       // omitted when empty
    bool hidden = false;   // omitted when false
    bool deleted = false;  // omitted when false
    std::string snap;      // omitted when empty

    bool operator==(const LibEntry&) const = default;
};

// The key under which two paths name the same indexed file: absolute (against the working
// folder) and cleaned. Linux file systems are case-sensitive, so letter case is kept: A.png and
// a.png are two files.
std::string indexKey(std::string_view path);

// library.json text for a list (two-space indentation, no final line feed, <, > and & escaped,
// "[]" when empty).
std::string serializeLibrary(const std::vector<LibEntry>& entries);
// Strict: a JSON array of objects (null reads as empty); keys matched without regard to letter
// case, unknown keys ignored, a member of the wrong type fails the whole file.
Result<std::vector<LibEntry>> parseLibrary(std::string_view text);
ordered_json libEntryToJSON(const LibEntry& e);

class LibIndex {
public:
    // The first-run scan `entries` runs when library.json does not exist yet.
    using Scanner = std::function<std::vector<LibEntry>(const std::vector<std::string>& folders)>;

    // `wallNowNs` is the wall clock the check for gone files compares folder times with (tests
    // move it).
    explicit LibIndex(std::string path, Scanner scanner = {}, std::function<int64_t()> wallNowNs = {});
    ~LibIndex();
    LibIndex(const LibIndex&) = delete;
    LibIndex& operator=(const LibIndex&) = delete;

    const std::string& path() const { return path_; }

    // Reads the file on a thread of its own, so the first change of a session does not pay for
    // it; whatever needs the entries before it is done waits for it.
    void loadInBackground();

    // Puts the entry in front and writes the file.
    Error add(const LibEntry& e);
    // Whether any entry (hidden and deleted included) has the path's index key.
    bool has(std::string_view path);
    // path -> snapshot path ("" for none). Entries with a URL are kept, marked deleted, with the
    // snapshot; entries without one are dropped.
    Error markDeleted(const std::map<std::string, std::string>& deleted);
    // Sets `hidden` on the entries of these paths; how many changed, or the write's error.
    Result<int> setHidden(const std::vector<std::string>& paths, bool hidden);
    // Clears `hidden` on the first hidden entry with this id; false when there is none.
    Result<bool> showByID(const std::string& id);
    // Brings the first deleted entry with this id back under `newPath` (none when there is no
    // such entry); its snapshot file is removed once the index no longer points at it.
    Result<std::optional<LibEntry>> restore(const std::string& id, const std::string& newPath);
    std::optional<LibEntry> find(const std::string& id);
    // index key -> URL of the newest image result recorded for each path that has one.
    std::map<std::string, std::string> urlsFor(const std::vector<std::string>& paths);
    // The listing: first-run scan when library.json is missing, pruning of entries whose file is
    // gone while its folder is reachable, then newest first (stable by ts).
    std::vector<LibEntry> entries(const std::vector<std::string>& folders);
    // The same listing handed to `use` without copying it; the index is locked meanwhile, so
    // `use` must not call back into it.
    void withEntries(const std::vector<std::string>& folders,
                     const std::function<void(const std::vector<const LibEntry*>&)>& use);

    // The entries in file order, as every operation sees them (for tests and tools).
    std::vector<LibEntry> snapshot();
    // How many times this index rewrote the file (for benchmarks).
    uint64_t rewrites() const { return rewrites_.load(); }
    // Changes handed in whose rewrite has not finished yet (for tests).
    size_t changesInFlight();

private:
    // The entries in file order, newest first. A deque, so an addition lays its entries in front
    // without moving the 50,000 behind them.
    using Entries = std::deque<LibEntry>;
    // A change applied to the entries as they are on disk at the moment of the rewrite; true when
    // it changed something.
    using Change = std::function<bool(Entries&)>;
    // One caller's change waiting for the rewrite that takes it (lives on the caller's stack).
    struct Pending {
        const LibEntry* added = nullptr;  // an addition, laid in front, or
        Change change;                    // any other change
        bool done = false;
        Error err;
    };
    struct FileId {
        bool exists = false;
        int statErrno = 0;  // why it could not be looked at, when it does not exist
        uint64_t dev = 0, ino = 0;
        int64_t size = -1, mtimeNs = 0;
        bool operator==(const FileId&) const = default;
        // Really not there, as opposed to there but out of reach (a link loop, no permission).
        bool missing() const { return !exists && (statErrno == ENOENT || statErrno == ENOTDIR); }
        static FileId of(const struct stat& st);
    };
    FileId statFile() const;
    // Brings the cache up to date with the file; returns the entries. mu_ held.
    const Entries& read();
    // Queues the change and returns once a rewrite holding it is on disk (or failed): the first
    // caller to find no rewrite running makes the next one for everything queued.
    Error submit(Pending& p);
    bool applyBatch(const std::vector<Pending*>& batch, Entries& entries);
    // Takes the lock file, brings the entries up to date with the file, applies `change` and,
    // when it changed something, rewrites the file. mu_ held.
    Error commit(const Change& change);
    // Writes the entries into a temporary file and renames it into place. mu_ held.
    Error writeEntries();
    void rebuildKeys();
    void keepBadFileAside();

    std::string path_;
    Scanner scanner_;
    std::mutex mu_;
    bool cached_ = false;
    FileId cacheId_;
    Entries cache_;
    std::unordered_set<std::string> keys_;  // index keys of cache_
    bool badFile_ = false;                  // the file at cacheId_ did not parse
    bool fromFile_ = false;                 // cache_ is exactly what the file at cacheId_ holds
    Error unreadable_;                      // the file is there but could not be read: no write
    GoneFiles gone_;                        // folder listings kept between listings
    uint64_t entriesGen_ = 1;               // moves whenever cache_ changes
    FileId onDisk_;                         // the file cache_ was read from, during a commit
    size_t prepended_ = 0;                  // entries the commit's change laid in front, and nothing else
    uint64_t goneCheckedGen_ = 0;           // cache_ as of a check that found no file gone
    bool sweptTemps_ = false;               // leftovers of a writer that died were removed

    std::mutex queueMu_;  // guards queue_ and writing_; never waited on while mu_ is held
    std::condition_variable queueCv_;
    std::vector<Pending*> queue_;
    bool writing_ = false;
    size_t writingCount_ = 0;  // changes in the rewrite under way
    std::atomic<uint64_t> rewrites_{0};
    std::thread loader_;
};

}  // namespace lumora
