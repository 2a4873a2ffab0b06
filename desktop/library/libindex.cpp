#include "library/libindex.h"

#include <algorithm>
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

}  // namespace

std::string serializeLibrary(const std::vector<LibEntry>& entries) {
    if (entries.empty()) return "[]";
    std::string out;
    out.reserve(entries.size() * 450);
    out += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ",\n";
        if (!appendEntry(out, entries[i])) {
            // Rare (a name that is not UTF-8): the general writer replaces bad bytes.
            ordered_json arr = ordered_json::array();
            for (const auto& e : entries) arr.push_back(libEntryToJSON(e));
            return dumpFileJSON(arr);
        }
    }
    out += "\n]";
    return out;
}

Result<std::vector<LibEntry>> parseLibrary(std::string_view text) {
    using R = Result<std::vector<LibEntry>>;
    auto parsed = parseJSON(text);
    if (!parsed.ok()) return R::fail(parsed.err);
    R r;
    if (parsed.value.is_null()) return r;
    if (!parsed.value.is_array()) return R::fail(Error::of("json: cannot unmarshal into the library list"));
    r.value.reserve(parsed.value.size());
    for (const auto& item : parsed.value) {
        if (item.is_null()) continue;
        if (!item.is_object()) return R::fail(Error::of("json: cannot unmarshal a library entry"));
        LibEntry e;
        FieldReader f(item);
        f.str("id", e.id)
            .integer("ts", e.ts)
            .str("kind", e.kind)
            .str("model", e.model)
            .str("prompt", e.prompt)
            .str("ratio", e.ratio)
            .str("resolution", e.resolution)
            .str("duration", e.duration)
            .str("group", e.group)
            .str("label", e.label)
            .str("path", e.path)
            .str("url", e.url)
            .boolean("hidden", e.hidden)
            .boolean("deleted", e.deleted)
            .str("snap", e.snap);
        if (f.error()) return R::fail(f.error());
        r.value.push_back(std::move(e));
    }
    return r;
}

LibIndex::LibIndex(std::string path, Scanner scanner) : path_(std::move(path)), scanner_(std::move(scanner)) {}

LibIndex::FileId LibIndex::statFile() const {
    FileId id;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        id.statErrno = errno;
        return id;
    }
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

const std::vector<LibEntry>& LibIndex::read() {
    FileId id = statFile();
    if (cached_ && id == cacheId_) return cache_;
    cached_ = true;
    cacheId_ = id;
    cache_.clear();
    keys_.clear();
    text_.clear();
    badFile_ = false;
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
    auto parsed = parseLibrary(bytes.value);
    if (!parsed.ok()) {
        // Reads as empty; the file is kept aside before anything replaces it.
        badFile_ = trimSpace(bytes.value).size() > 0 && trimSpace(bytes.value) != "\xEF\xBB\xBF";
        return cache_;
    }
    cache_ = std::move(parsed.value);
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

Error LibIndex::write(std::vector<LibEntry> entries) {
    read();
    if (unreadable_) return unreadable_;
    keepBadFileAside();
    if (badFile_) return Error::of("媒体库文件读不懂，也没能先把它另存一份，这次不改写它");
    std::string bytes = serializeLibrary(entries);
    if (Error e = writeFileAtomic(path_, bytes, 0600)) {
        cached_ = false;
        return Error::of("写入媒体库失败：" + e.text());
    }
    text_ = std::move(bytes);
    cache_ = std::move(entries);
    keys_.clear();
    for (const auto& e : cache_) keys_.insert(indexKey(e.path));
    cacheId_ = statFile();
    cached_ = cacheId_.exists;
    badFile_ = false;
    return {};
}

Error LibIndex::add(const LibEntry& e) {
    std::lock_guard lock(mu_);
    read();
    if (unreadable_) return unreadable_;
    keepBadFileAside();
    if (badFile_) return Error::of("媒体库文件读不懂，也没能先把它另存一份，这次不改写它");
    // The new entry goes in front: when the file is the text we wrote last, only the new
    // entry is laid out and the rest of the text follows as it was.
    std::string bytes;
    if (!text_.empty() && text_.size() > 4 && !cache_.empty()) {
        bytes.reserve(text_.size() + 1024);
        bytes += "[\n";
        if (appendEntry(bytes, e)) {
            bytes += ",\n";
            bytes.append(text_, 2, std::string::npos);
        } else {
            bytes.clear();  // not UTF-8: the whole list goes through the general writer
        }
    }
    cache_.insert(cache_.begin(), e);
    if (bytes.empty()) bytes = serializeLibrary(cache_);
    if (Error err = writeFileAtomic(path_, bytes, 0600)) {
        cache_.erase(cache_.begin());
        cached_ = false;
        return Error::of("写入媒体库失败：" + err.text());
    }
    text_ = std::move(bytes);
    keys_.insert(indexKey(e.path));
    cacheId_ = statFile();
    cached_ = cacheId_.exists;
    return {};
}

bool LibIndex::has(std::string_view path) {
    const std::string key = indexKey(path);
    std::lock_guard lock(mu_);
    read();
    return keys_.count(key) > 0;
}

void LibIndex::markDeleted(const std::map<std::string, std::string>& deleted) {
    if (deleted.empty()) return;
    std::map<std::string, std::string> byKey;
    for (const auto& [p, snap] : deleted) byKey[indexKey(p)] = snap;
    std::lock_guard lock(mu_);
    std::vector<LibEntry> next;
    bool matched = false;
    for (const auto& e : read()) {
        auto it = byKey.find(indexKey(e.path));
        if (it == byKey.end()) {
            next.push_back(e);
            continue;
        }
        matched = true;
        if (trimSpace(e.url).empty()) continue;  // could never be restored
        LibEntry kept = e;
        kept.deleted = true;
        kept.snap = it->second;
        next.push_back(std::move(kept));
    }
    if (matched) (void)write(std::move(next));
}

int LibIndex::setHidden(const std::vector<std::string>& paths, bool hidden) {
    if (paths.empty()) return 0;
    std::unordered_set<std::string> keys;
    for (const auto& p : paths) keys.insert(indexKey(p));
    std::lock_guard lock(mu_);
    std::vector<LibEntry> next = read();
    int changed = 0;
    for (auto& e : next) {
        if (e.hidden != hidden && keys.count(indexKey(e.path))) {
            e.hidden = hidden;
            ++changed;
        }
    }
    if (changed > 0) (void)write(std::move(next));
    return changed;
}

bool LibIndex::showByID(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<LibEntry> next = read();
    for (auto& e : next) {
        if (e.id == id && e.hidden) {
            e.hidden = false;
            (void)write(std::move(next));
            return true;
        }
    }
    return false;
}

std::optional<LibEntry> LibIndex::restore(const std::string& id, const std::string& newPath) {
    std::lock_guard lock(mu_);
    std::vector<LibEntry> next = read();
    for (auto& e : next) {
        if (e.id != id || !e.deleted) continue;
        if (!e.snap.empty()) (void)::unlink(e.snap.c_str());
        e.path = newPath;
        e.deleted = false;
        e.snap.clear();
        LibEntry out = e;
        (void)write(std::move(next));
        return out;
    }
    return std::nullopt;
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
    return read();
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
        (void)write(std::move(found));
    }
    const std::vector<LibEntry>* all = &read();
    std::vector<char> keep(all->size(), 1);
    gone_.beginRound();
    for (size_t i = 0; i < all->size(); ++i)
        if (!(*all)[i].deleted && gone_.prunable((*all)[i].path)) keep[i] = 0;
    gone_.endRound();
    std::vector<LibEntry> remaining;  // in the file's own order
    if (std::find(keep.begin(), keep.end(), 0) != keep.end()) {
        remaining.reserve(all->size());
        for (size_t i = 0; i < all->size(); ++i)
            if (keep[i]) remaining.push_back((*all)[i]);
        // Listed without the gone files even when the file cannot be rewritten now.
        all = write(remaining) ? &remaining : &cache_;
    }
    std::vector<const LibEntry*> listing;
    listing.reserve(all->size());
    for (const auto& e : *all) listing.push_back(&e);
    auto newerFirst = [](const LibEntry* a, const LibEntry* b) { return a->ts > b->ts; };
    // The file is kept newest first, so the listing is usually in order already.
    if (!std::is_sorted(listing.begin(), listing.end(), newerFirst))
        std::stable_sort(listing.begin(), listing.end(), newerFirst);
    use(listing);
}

}  // namespace lumora
