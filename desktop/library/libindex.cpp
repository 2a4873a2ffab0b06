#include "library/libindex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace lumora {

namespace {

std::string trimSpace(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string indexKey(std::string_view path) {
    if (isAbsClean(path)) return std::string(path);
    if (auto abs = absClean(path)) return *abs;
    return cleanPath(path);
}

ordered_json libEntryToJSON(const LibEntry& e) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["ts"] = e.ts;
    o["kind"] = e.kind;
    o["model"] = e.model;
    o["prompt"] = e.prompt;
    o["ratio"] = e.ratio;
    o["resolution"] = e.resolution;
    o["duration"] = e.duration;
    if (!e.group.empty()) o["group"] = e.group;
    if (!e.label.empty()) o["label"] = e.label;
    o["path"] = e.path;
    if (!e.url.empty()) o["url"] = e.url;
    if (e.hidden) o["hidden"] = true;
    if (e.deleted) o["deleted"] = true;
    if (!e.snap.empty()) o["snap"] = e.snap;
    return o;
}

namespace {

// One entry as the file writer lays it out inside the array; false, with `out` left unfinished,
// when a member is not valid UTF-8.
bool appendEntry(std::string& out, const LibEntry& e) {
    out += "  {\n";
    bool first = true;
    auto key = [&](const char* k) {
        if (!first) out += ",\n";
        first = false;
        out += "    \"";
        out += k;
        out += "\": ";
    };
    bool utf8 = true;
    auto str = [&](const char* k, const std::string& v) {
        key(k);
        utf8 = utf8 && appendJSONString(out, v, JSONEscapes::FileForm);
    };
    str("id", e.id);
    key("ts");
    out += std::to_string(e.ts);
    str("kind", e.kind);
    str("model", e.model);
    str("prompt", e.prompt);
    str("ratio", e.ratio);
    str("resolution", e.resolution);
    str("duration", e.duration);
    if (!e.group.empty()) str("group", e.group);
    if (!e.label.empty()) str("label", e.label);
    str("path", e.path);
    if (!e.url.empty()) str("url", e.url);
    if (e.hidden) {
        key("hidden");
        out += "true";
    }
    if (e.deleted) {
        key("deleted");
        out += "true";
    }
    if (!e.snap.empty()) str("snap", e.snap);
    out += "\n  }";
    return utf8;
}

// The entry as appendEntry lays it out, with bytes that are not UTF-8 replaced the way the
// general writer does (rare: a file name from a foreign system).
void appendEntryAnyway(std::string& out, const LibEntry& e) {
    const size_t mark = out.size();
    if (appendEntry(out, e)) return;
    out.resize(mark);
    // The general writer's array of one, without its brackets, is the entry at array depth.
    const std::string one = dumpFileJSON(ordered_json::array({libEntryToJSON(e)}));
    out.append(one, 2, one.size() - 4);
}

}  // namespace

std::string serializeLibrary(const std::vector<LibEntry>& entries) {
    if (entries.empty()) return "[]";
    std::string out;
    out.reserve(entries.size() * 450);
    out += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ",\n";
        appendEntryAnyway(out, entries[i]);
    }
    out += "\n]";
    return out;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads library.json event by event into entries, without the document tree a general parse
// builds (several times the file's size in memory for a big library). The rules are the
// strict field readers': keys matched ignoring letter case (an exact key wins), unknown keys
// ignored whatever they hold, null counted as absent, a member of another type fails the file.
// `List` is where the entries go (any sequence with emplace_back and back).
template <class List>
class LibrarySax : public nlohmann::json_sax<json> {
public:
    List entries;
    std::string error;

    bool null() override {
        return value(Type::Null, [](LibEntry&, Field) {});
    }
    bool boolean(bool v) override {
        return value(Type::Bool, [&](LibEntry& e, Field f) { (f == Field::Hidden ? e.hidden : e.deleted) = v; });
    }
    bool number_integer(number_integer_t v) override {
        return value(Type::Int, [&](LibEntry& e, Field) { e.ts = v; });
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(INT64_MAX)) return value(Type::Other, [](LibEntry&, Field) {});
        return value(Type::Int, [&](LibEntry& e, Field) { e.ts = static_cast<int64_t>(v); });
    }
    bool number_float(number_float_t, const string_t&) override {
        return value(Type::Other, [](LibEntry&, Field) {});
    }
    bool string(string_t& v) override {
        return value(Type::String, [&](LibEntry& e, Field f) { *stringField(e, f) = std::move(v); });
    }
    bool binary(binary_t&) override { return fail("json: unexpected binary value"); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) return fail("json: cannot unmarshal into the library list");
        if (depth_ == 1) {
            entries.emplace_back();
            seen_ = 0;
        } else if (!open()) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (!open()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ != 2) return true;
        field_ = Field::None;
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (!equalsIgnoringCase(k, kFields[i].name)) continue;
            const uint32_t bit = 1u << i;
            // The exact key always counts; another spelling only while nothing set the field.
            if (k == kFields[i].name || !(seen_ & bit)) {
                field_ = kFields[i].field;
                fieldBit_ = bit;
            }
            break;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        return fail(ex.what());
    }

private:
    enum class Type { Null, Bool, Int, String, Other };
    enum class Field {
        None,
        Id,
        Ts,
        Kind,
        Model,
        Prompt,
        Ratio,
        Resolution,
        Duration,
        Group,
        Label,
        Path,
        Url,
        Hidden,
        Deleted,
        Snap
    };
    struct FieldName {
        const char* name;
        Field field;
        Type type;
    };
    static constexpr std::array<FieldName, 15> kFields{{
        {"id", Field::Id, Type::String},
        {"ts", Field::Ts, Type::Int},
        {"kind", Field::Kind, Type::String},
        {"model", Field::Model, Type::String},
        {"prompt", Field::Prompt, Type::String},
        {"ratio", Field::Ratio, Type::String},
        {"resolution", Field::Resolution, Type::String},
        {"duration", Field::Duration, Type::String},
        {"group", Field::Group, Type::String},
        {"label", Field::Label, Type::String},
        {"path", Field::Path, Type::String},
        {"url", Field::Url, Type::String},
        {"hidden", Field::Hidden, Type::Bool},
        {"deleted", Field::Deleted, Type::Bool},
        {"snap", Field::Snap, Type::String},
    }};

    static std::string* stringField(LibEntry& e, Field f) {
        switch (f) {
            case Field::Id:
                return &e.id;
            case Field::Kind:
                return &e.kind;
            case Field::Model:
                return &e.model;
            case Field::Prompt:
                return &e.prompt;
            case Field::Ratio:
                return &e.ratio;
            case Field::Resolution:
                return &e.resolution;
            case Field::Duration:
                return &e.duration;
            case Field::Group:
                return &e.group;
            case Field::Label:
                return &e.label;
            case Field::Path:
                return &e.path;
            case Field::Url:
                return &e.url;
            default:
                return &e.snap;
        }
    }
    static Type typeOf(Field f) {
        for (const auto& k : kFields)
            if (k.field == f) return k.type;
        return Type::Other;
    }

    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
    // A scalar: the top-level null, an array item (only null, skipped), or an entry's member.
    template <class Set>
    bool value(Type t, Set&& set) {
        if (depth_ == 0) return t == Type::Null || fail("json: cannot unmarshal into the library list");
        if (depth_ == 1) return t == Type::Null || fail("json: cannot unmarshal a library entry");
        if (depth_ > 2 || field_ == Field::None || t == Type::Null) return true;
        if (t != typeOf(field_)) return fail("json: cannot unmarshal the library field " + nameOf(field_));
        set(entries.back(), field_);
        seen_ |= fieldBit_;
        field_ = Field::None;
        return true;
    }
    // A container opened as a value inside the list: allowed only where it is ignored.
    bool open() {
        if (depth_ == 1) return fail("json: cannot unmarshal a library entry");
        if (depth_ == 2 && field_ != Field::None)
            return fail("json: cannot unmarshal the library field " + nameOf(field_));
        return true;
    }
    static std::string nameOf(Field f) {
        for (const auto& k : kFields)
            if (k.field == f) return k.name;
        return "?";
    }

    int depth_ = 0;
    Field field_ = Field::None;
    uint32_t fieldBit_ = 0;
    uint32_t seen_ = 0;  // fields set in the current entry
};

template <class List>
Result<List> parseLibraryAs(std::string_view text) {
    using R = Result<List>;
    LibrarySax<List> sax;
    bool ok = false;
    try {
        // The lexer skips a leading byte-order mark itself.
        ok = json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const json::exception& e) {
        return R::fail(Error::of(e.what()));
    }
    if (!ok) return R::fail(Error::of(sax.error.empty() ? "json: cannot read the library" : sax.error));
    return {std::move(sax.entries), {}};
}

}  // namespace

Result<std::vector<LibEntry>> parseLibrary(std::string_view text) {
    return parseLibraryAs<std::vector<LibEntry>>(text);
}

LibIndex::LibIndex(std::string path, Scanner scanner, std::function<int64_t()> wallNowNs)
    : path_(std::move(path)), scanner_(std::move(scanner)), gone_(std::move(wallNowNs)) {}

LibIndex::~LibIndex() {
    if (loader_.joinable()) loader_.join();
}

void LibIndex::loadInBackground() {
    if (loader_.joinable()) return;
    loader_ = std::thread([this] {
        std::lock_guard lock(mu_);
        read();
    });
}

LibIndex::FileId LibIndex::FileId::of(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

LibIndex::FileId LibIndex::statFile() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        FileId id;
        id.statErrno = errno;
        return id;
    }
    return FileId::of(st);
}

const LibIndex::Entries& LibIndex::read() {
    FileId id = statFile();
    if (cached_ && id == cacheId_) return cache_;
    cached_ = true;
    cacheId_ = id;
    ++entriesGen_;
    cache_.clear();
    keys_.clear();
    badFile_ = false;
    fromFile_ = false;
    unreadable_ = Error();
    // A file that is there but cannot be read reads as empty, and nothing may replace it: the
    // next write would silently empty the user's history.
    auto refuse = [this](const std::string& why) {
        cached_ = false;  // unreadable now, perhaps readable on the next call
        unreadable_ = Error::of("媒体库文件读不出来（" + why + "），这次不改写它，免得把以前的记录清空");
        return std::cref(cache_);
    };
    if (!id.exists) {
        if (id.missing()) return cache_;
        return refuse(path_ + "：" + std::strerror(id.statErrno));
    }
    auto bytes = readFile(path_);
    if (!bytes.ok()) return refuse(bytes.err.text());
    // Parsed straight into the index's own kind of list: no second copy of 50,000 entries.
    auto parsed = parseLibraryAs<Entries>(bytes.value);
    if (!parsed.ok()) {
        // Reads as empty; the file is kept aside before anything replaces it.
        badFile_ = trimSpace(bytes.value).size() > 0 && trimSpace(bytes.value) != "\xEF\xBB\xBF";
        return cache_;
    }
    cache_ = std::move(parsed.value);
    fromFile_ = true;
    for (const auto& e : cache_) keys_.insert(indexKey(e.path));
    return cache_;
}

void LibIndex::keepBadFileAside() {
    if (!badFile_) return;
    if (!(statFile() == cacheId_)) {  // replaced meanwhile: nothing of ours to keep
        badFile_ = false;
        return;
    }
    const std::string base = path_ + ".bad-" + std::to_string(static_cast<long long>(::time(nullptr)));
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        if (::link(path_.c_str(), aside.c_str()) == 0) {
            (void)::chmod(aside.c_str(), 0600);
            badFile_ = false;
            return;
        }
        if (errno == EEXIST) continue;
        // No hard links here (some mounted file systems): copy the bytes instead.
        auto bytes = readFile(path_);
        if (!bytes.ok()) return;
        int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        bool ok = ::write(fd, bytes.value.data(), bytes.value.size()) == static_cast<ssize_t>(bytes.value.size());
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        if (ok)
            badFile_ = false;
        else
            ::unlink(aside.c_str());
        return;
    }
}

void LibIndex::rebuildKeys() {
    keys_.clear();
    for (const auto& e : cache_) keys_.insert(indexKey(e.path));
}

Error LibIndex::writeEntries() {
    // Copying needs at least one old entry after the new ones: the rest of "[\n  ]" is not one.
    if (prepended_ > 0 && cache_.size() > prepended_) {
        // Entries laid in front of the file as it is on disk: the new ones are written, the
        // rest is copied from the old file (SpillWriter::copyFrom) instead of being written out
        // again from the entries.
        // Only from a file in this writer's own layout ("[\n" first) that the entries were read
        // from and that nobody replaced since.
        UniqueFd old(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        char head[2] = {0, 0};
        if (old.valid() && ::fstat(old.get(), &st) == 0 && onDisk_.exists && FileId::of(st) == onDisk_ &&
            st.st_size > 4 && ::pread(old.get(), head, 2, 0) == 2 && head[0] == '[' && head[1] == '\n') {
            const size_t added = prepended_;
            return writeFileAtomicStreamed(path_, 0600, [&](SpillWriter& w) {
                w.text += "[\n";
                for (size_t i = 0; i < added; ++i) {
                    appendEntryAnyway(w.text, cache_[i]);
                    w.text += ",\n";
                }
                const bool copied = w.copyFrom(old.get(), 2, st.st_size - 2);
                // Let go of the old file before the rename, so the rename frees it at once
                // instead of leaving it open past its unlinking.
                old.reset();
                return copied;
            });
        }
    }
    return writeFileAtomicStreamed(path_, 0600, [this](SpillWriter& w) {
        if (cache_.empty()) {
            w.text += "[]";
            return true;
        }
        w.text += "[\n";
        for (size_t i = 0; i < cache_.size(); ++i) {
            if (i) w.text += ",\n";
            appendEntryAnyway(w.text, cache_[i]);
            if (!w.spill()) return false;
        }
        w.text += "\n]";
        return true;
    });
}

Error LibIndex::commit(const Change& change) {
    auto lock = FileLock::lockBeside(path_);
    if (!lock.ok()) return Error::of("写入媒体库失败：" + lock.err.text());
    read();  // another program may have changed the file since we last looked
    if (unreadable_) return unreadable_;
    keepBadFileAside();
    if (badFile_) return Error::of("媒体库文件读不懂，也没能先把它另存一份，这次不改写它");
    if (!sweptTemps_) {
        removeLeftoverTemps(path_);  // a writer that died mid-write; none can be writing now
        sweptTemps_ = true;
    }
    // The old file's rest may be copied only when its bytes are what cache_ was parsed from;
    // a damaged file kept aside above reads as empty and must never be copied.
    onDisk_ = cached_ && fromFile_ ? cacheId_ : FileId{};
    prepended_ = 0;
    if (!change(cache_)) return {};
    ++entriesGen_;
    if (Error e = writeEntries()) {
        cached_ = false;  // the change is not on disk: the next look reads the file again
        return Error::of("写入媒体库失败：" + e.text());
    }
    ++rewrites_;
    cacheId_ = statFile();
    cached_ = cacheId_.exists;
    fromFile_ = cached_;  // the file is now exactly the entries just written
    badFile_ = false;
    return {};
}

bool LibIndex::applyBatch(const std::vector<Pending*>& batch, Entries& entries) {
    // Additions in a row go in front together, each copied once; the last one queued (the
    // newest) ends up first.
    std::vector<const LibEntry*> front;
    bool changed = false, keysStale = false;
    auto layFront = [&] {
        if (front.empty()) return;
        for (const LibEntry* e : front) entries.push_front(*e);
        front.clear();
        changed = true;
    };
    for (Pending* p : batch) {
        if (p->added) {
            front.push_back(p->added);
            continue;
        }
        layFront();
        if (p->change(entries)) changed = keysStale = true;
    }
    for (const LibEntry* e : front) keys_.insert(indexKey(e->path));
    const size_t laid = front.size();
    layFront();
    if (keysStale) rebuildKeys();
    // Only additions: the file becomes them in front of what it was.
    const bool onlyAdded = std::all_of(batch.begin(), batch.end(), [](const Pending* p) { return p->added; });
    prepended_ = onlyAdded ? laid : 0;
    return changed;
}

Error LibIndex::submit(Pending& p) {
    std::unique_lock queue(queueMu_);
    queue_.push_back(&p);
    while (!p.done && writing_) queueCv_.wait(queue);
    if (p.done) return p.err;
    // No rewrite running and ours still queued: this caller writes everything queued so far.
    writing_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    writingCount_ = batch.size();
    queue.unlock();
    Error err;
    {
        std::lock_guard lock(mu_);
        err = commit([&](Entries& entries) { return applyBatch(batch, entries); });
    }
    queue.lock();
    for (Pending* b : batch) {
        b->err = err;
        b->done = true;  // b's owner may return as soon as the queue lock is free
    }
    writing_ = false;
    writingCount_ = 0;
    queueCv_.notify_all();
    return err;
}

size_t LibIndex::changesInFlight() {
    std::lock_guard queue(queueMu_);
    return queue_.size() + writingCount_;
}

Error LibIndex::add(const LibEntry& e) {
    Pending p;
    p.added = &e;
    return submit(p);
}

bool LibIndex::has(std::string_view path) {
    const std::string key = indexKey(path);
    std::lock_guard lock(mu_);
    read();
    return keys_.count(key) > 0;
}

Error LibIndex::markDeleted(const std::map<std::string, std::string>& deleted) {
    if (deleted.empty()) return {};
    std::map<std::string, std::string> byKey;
    for (const auto& [p, snap] : deleted) byKey[indexKey(p)] = snap;
    Pending p;
    p.change = [&byKey](Entries& entries) {
        bool matched = false;
        Entries next;
        for (auto& e : entries) {
            auto it = byKey.find(indexKey(e.path));
            if (it != byKey.end()) {
                matched = true;
                if (trimSpace(e.url).empty()) continue;  // could never be restored
                e.deleted = true;
                e.snap = it->second;
            }
            next.push_back(std::move(e));
        }
        entries = std::move(next);
        return matched;
    };
    return submit(p);
}

Result<int> LibIndex::setHidden(const std::vector<std::string>& paths, bool hidden) {
    if (paths.empty()) return {0, {}};
    std::unordered_set<std::string> keys;
    for (const auto& path : paths) keys.insert(indexKey(path));
    int changed = 0;
    Pending p;
    p.change = [&](Entries& entries) {
        changed = 0;
        for (auto& e : entries) {
            if (e.hidden != hidden && keys.count(indexKey(e.path))) {
                e.hidden = hidden;
                ++changed;
            }
        }
        return changed > 0;
    };
    if (Error err = submit(p)) return Result<int>::fail(err);
    return {changed, {}};
}

Result<bool> LibIndex::showByID(const std::string& id) {
    bool found = false;
    Pending p;
    p.change = [&](Entries& entries) {
        for (auto& e : entries) {
            if (e.id == id && e.hidden) {
                e.hidden = false;
                return found = true;
            }
        }
        return found = false;
    };
    if (Error err = submit(p)) return Result<bool>::fail(err);
    return {found, {}};
}

Result<std::optional<LibEntry>> LibIndex::restore(const std::string& id, const std::string& newPath) {
    using R = Result<std::optional<LibEntry>>;
    std::optional<LibEntry> restored;
    std::string oldSnap;
    Pending p;
    p.change = [&](Entries& entries) {
        restored.reset();
        for (auto& e : entries) {
            if (e.id != id || !e.deleted) continue;
            oldSnap = e.snap;
            e.path = newPath;
            e.deleted = false;
            e.snap.clear();
            restored = e;
            return true;
        }
        return false;
    };
    if (Error err = submit(p)) return R::fail(err);
    // Only now does nothing on disk point at the snapshot any more.
    if (restored && !oldSnap.empty()) (void)::unlink(oldSnap.c_str());
    return {restored, {}};
}

std::optional<LibEntry> LibIndex::find(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const auto& e : read())
        if (e.id == id) return e;
    return std::nullopt;
}

std::map<std::string, std::string> LibIndex::urlsFor(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    if (paths.empty()) return out;
    std::unordered_set<std::string> wanted;
    for (const auto& p : paths) wanted.insert(indexKey(p));
    std::lock_guard lock(mu_);
    for (const auto& e : read()) {
        if (e.deleted || e.kind == "video" || trimSpace(e.url).empty()) continue;
        std::string key = indexKey(e.path);
        if (wanted.count(key) && !out.count(key)) out.emplace(std::move(key), e.url);
    }
    return out;
}

std::vector<LibEntry> LibIndex::snapshot() {
    std::lock_guard lock(mu_);
    const Entries& entries = read();
    return {entries.begin(), entries.end()};
}

std::vector<LibEntry> LibIndex::entries(const std::vector<std::string>& folders) {
    std::vector<LibEntry> out;
    withEntries(folders, [&out](const std::vector<const LibEntry*>& listing) {
        out.reserve(listing.size());
        for (const LibEntry* e : listing) out.push_back(*e);
    });
    return out;
}

void LibIndex::withEntries(const std::vector<std::string>& folders,
                           const std::function<void(const std::vector<const LibEntry*>&)>& use) {
    std::lock_guard lock(mu_);
    if (statFile().missing()) {
        std::vector<LibEntry> found;
        if (scanner_) found = scanner_(folders);
        // Written only if no other program made the file meanwhile; errors leave it for next time.
        (void)commit([&](Entries& entries) {
            if (!cacheId_.missing()) return false;
            entries.assign(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
            rebuildKeys();
            return true;
        });
    }
    // The check for gone files asks about every entry; while neither the entries nor any of
    // their folders changed since a check that found none, its answer still stands.
    std::unordered_set<std::string> gonePaths;
    read();  // another program may have changed the file: that counts as a change
    if (goneCheckedGen_ != entriesGen_ || !gone_.lastRoundStillHolds()) {
        goneCheckedGen_ = 0;
        gone_.beginRound();
        for (const auto& e : read())
            if (!e.deleted && gone_.prunable(e.path)) gonePaths.insert(e.path);
        gone_.endRound();
        if (gonePaths.empty()) goneCheckedGen_ = entriesGen_;
    }
    auto isGone = [&](const LibEntry& e) { return !gonePaths.empty() && !e.deleted && gonePaths.count(e.path) > 0; };
    if (!gonePaths.empty()) {
        // Listed without the gone files even when the file cannot be rewritten now.
        (void)commit([&](Entries& entries) {
            const size_t before = entries.size();
            std::erase_if(entries, isGone);
            if (entries.size() == before) return false;
            rebuildKeys();
            return true;
        });
    }
    std::vector<const LibEntry*> listing;
    listing.reserve(cache_.size());
    for (const auto& e : read())
        if (!isGone(e)) listing.push_back(&e);
    auto newerFirst = [](const LibEntry* a, const LibEntry* b) { return a->ts > b->ts; };
    // The file is kept newest first, so the listing is usually in order already.
    if (!std::is_sorted(listing.begin(), listing.end(), newerFirst))
        std::stable_sort(listing.begin(), listing.end(), newerFirst);
    use(listing);
}

}  // namespace lumora
