#pragma once
// Grid thumbnails: JPEG pictures of at most 800 pixels on the longer edge, on white, made on
// first request and cached in the data folder's "thumbs" folder under a name derived from the
// source path and its modification time; and the snapshot kept for a deleted result.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pictures/imagecodec.h"

namespace lumora {

inline constexpr int kThumbEdge = 800;
inline constexpr int kThumbQuality = 85;

// <thumbsDir>/<sha256 of "<cleaned path>|<mtime ns>|800">.jpg. The path keeps its letter case:
// on Linux A.png and a.png are two files with two thumbnails.
std::string thumbCachePath(const std::string& thumbsDir, std::string_view path, int64_t mtimeNs);
// <thumbsDir>/gone_<sha256 of the cleaned path>.jpg
std::string snapshotFilePath(const std::string& thumbsDir, std::string_view path);

// The thumbnail of a picture's bytes: decoded (a large JPEG at a reduced DCT scale that stays
// at least twice the thumbnail size), scaled with Catmull-Rom onto white, JPEG quality 85.
// Errors: not a PNG/JPEG/WebP, damaged, over the pixel limit, "空图".
Result<std::string> makeThumbFromBytes(std::string_view bytes);
// Same for a file.
Result<std::string> makeThumb(const std::string& path);
// The canvas before JPEG encoding (tests compare it with other scalers); `fullDecode` turns the
// reduced-scale JPEG decoding off.
Result<Image> thumbCanvas(std::string_view bytes, bool fullDecode = false);

class ThumbCache {
public:
    // `maxMaking`: thumbnails made at once; 0 means one per processor core.
    explicit ThumbCache(std::string thumbsDir, int maxMaking = 0);

    const std::string& dir() const { return dir_; }

    // The thumbnail of an open source whose cache file is `cachePath`: made once however many
    // requests ask at the same time (they share the result), and stored (temporary name, then
    // rename) for later requests. A store failure is ignored.
    Result<std::string> makeAndStore(int fd, const std::string& cachePath);

    // Before a file is deleted: a copy of its thumbnail (cached, or made now) kept as the
    // snapshot file. Returns its path, or "" when there is no thumbnail to keep (a video).
    std::string snapshotThumb(const std::string& path);

    // Thumbnails made so far (not served from the cache).
    int64_t made() const { return made_.load(); }
    // The most thumbnails ever made at the same moment.
    int peakMaking() const { return peak_.load(); }
    // Tests: called by each maker while it holds its slot, before it reads the source.
    void setWhileMaking(std::function<void()> hook) { whileMaking_ = std::move(hook); }

private:
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Result<std::string> result;
    };
    Result<std::string> makeLimited(int fd);
    bool store(const std::string& target, const std::string& bytes);

    std::string dir_;
    std::unique_ptr<std::counting_semaphore<1024>> slots_;
    std::mutex flightsMu_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    std::atomic<int64_t> made_{0};
    std::atomic<int> making_{0};
    std::atomic<int> peak_{0};
    std::function<void()> whileMaking_;
};

}  // namespace lumora
