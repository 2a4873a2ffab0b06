#include "library/gonefiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

#include "base/paths.h"

namespace lumora {

namespace {

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A folder changed this recently may change again within the same tick of the file system's
// clock (a second or two on some disks) without its times moving: it is read again next time.
constexpr int64_t kSettledAfterNs = 5LL * 1000000000;

bool fileGone(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

bool folderReachable(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct GoneFiles::Folder {
    struct Identity {
        uint64_t dev = 0, ino = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Identity&) const = default;
    };
    uint64_t round = 0;  // the listing it was last looked at in
    bool reachable = false;
    bool listed = false;   // `present` holds the folder's plain entries as of `seen`
    bool settled = false;  // `seen` was older than the reading: any later change shows in it
    Identity seen;

    // Names point into blocks that are never moved once written (a name is at most 255 bytes).
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = kBlock;
    std::unordered_set<std::string_view, Hash> present;  // files, folders and the like; not links

    std::string_view keep(const char* name, size_t len) {
        if (used + len > kBlock) {
            blocks.push_back(std::make_unique<char[]>(kBlock));
            used = 0;
        }
        char* at = blocks.back().get() + used;
        std::memcpy(at, name, len);
        used += len;
        return {at, len};
    }
    void forget() {
        listed = settled = false;
        present.clear();
        blocks.clear();
        used = kBlock;
    }
};

GoneFiles::GoneFiles(std::function<int64_t()> wallNowNs) : wallNowNs_(std::move(wallNowNs)) {
    if (!wallNowNs_)
        wallNowNs_ = [] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return nanos(now);
        };
}
GoneFiles::~GoneFiles() = default;

void GoneFiles::beginRound() {
    ++round_;
    last_ = nullptr;
    exact_ = true;
}

bool GoneFiles::lastRoundStillHolds() const {
    if (!exact_ || round_ == 0) return false;
    for (const auto& [dir, f] : folders_) {
        struct stat st {};
        const bool reachable = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (reachable != f->reachable) return false;
        if (!reachable) continue;
        const Folder::Identity id{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
        if (!f->listed || !f->settled || !(id == f->seen)) return false;
    }
    return true;
}

void GoneFiles::endRound() {
    for (auto it = folders_.begin(); it != folders_.end();)
        it = it->second->round == round_ ? std::next(it) : folders_.erase(it);
    last_ = nullptr;
}

GoneFiles::Folder& GoneFiles::folder(std::string_view dir) {
    auto it = folders_.find(dir);
    if (it == folders_.end()) it = folders_.emplace(std::string(dir), std::make_unique<Folder>()).first;
    Folder& f = *it->second;
    if (f.round != round_) look(f, it->first);
    return f;
}

void GoneFiles::look(Folder& f, const std::string& dir) {
    f.round = round_;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        f.reachable = false;
        f.forget();
        return;
    }
    f.reachable = true;
    const Folder::Identity id{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
    if (f.listed && f.settled && id == f.seen) return;
    f.forget();
    f.seen = id;
    f.settled = std::max(id.mtimeNs, id.ctimeNs) < wallNowNs_() - kSettledAfterNs;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;  // may be searched but not read: every name is asked on disk
    f.listed = true;
    ++listingsRead_;
    while (const dirent* de = ::readdir(listing))
        if (de->d_type != DT_LNK && de->d_type != DT_UNKNOWN)
            f.present.insert(f.keep(de->d_name, std::strlen(de->d_name)));
    ::closedir(listing);
}

bool GoneFiles::prunable(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (!isAbsClean(path) || slash == 0 || slash == std::string::npos) {
        exact_ = false;
        return fileGone(path) && folderReachable(parentDir(path));
    }
    const std::string_view dir(path.data(), slash);
    if (!last_ || lastDir_ != dir) {
        last_ = &folder(dir);
        lastDir_.assign(dir);
    }
    const Folder& f = *last_;
    if (!f.reachable) return false;  // keep
    if (!f.listed || !f.settled) exact_ = false;
    const std::string_view name(path.data() + slash + 1, path.size() - slash - 1);
    if (f.listed && f.present.count(name)) return false;
    exact_ = false;
    // Not listed, a link, or a type the listing does not tell: the disk decides (a dangling
    // link is gone too). Gone files are rare and leave the index once pruned.
    return fileGone(path);
}

}  // namespace lumora
