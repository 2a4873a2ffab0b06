#pragma once
// Which indexed files are really gone (ENOENT or ENOTDIR) while their folder is still there; an
// unreachable folder (an unplugged disk) keeps its entries. Each folder is read once and its
// names looked up in memory. The names are kept from one listing to the next while the folder
// stays the same (device, inode, modification and change times), so a library of many thousand
// results is checked without reading every folder again each time it is shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora {

class GoneFiles {
public:
    // `wallNowNs` reads the wall clock the file system stamps changes with (tests move it).
    explicit GoneFiles(std::function<int64_t()> wallNowNs = {});
    ~GoneFiles();
    GoneFiles(const GoneFiles&) = delete;
    GoneFiles& operator=(const GoneFiles&) = delete;

    // Starts a listing: every folder is looked at again (once) before its names are trusted.
    void beginRound();
    // Whether the entry for this file should be dropped: the file is gone and its folder is
    // reachable. A name missing from a kept listing is confirmed on disk before it counts.
    bool prunable(const std::string& path);
    // Ends a listing: folders no entry asked about are forgotten.
    void endRound();
    // Whether every answer of the last listing still holds: each folder it asked about is as it
    // was then (reachable or not, same identity, settled) and no answer needed the disk. Stats
    // the folders, reads no listing.
    bool lastRoundStillHolds() const;
    // How many folder listings were read so far.
    uint64_t listingsRead() const { return listingsRead_; }

private:
    struct Folder;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    Folder& folder(std::string_view dir);
    void look(Folder& f, const std::string& dir);

    std::unordered_map<std::string, std::unique_ptr<Folder>, Hash, std::equal_to<>> folders_;
    std::function<int64_t()> wallNowNs_;
    uint64_t round_ = 0;
    uint64_t listingsRead_ = 0;
    bool exact_ = false;      // this round answered from settled listings only
    Folder* last_ = nullptr;  // entries of one folder mostly come one after another
    std::string lastDir_;
};

}  // namespace lumora
