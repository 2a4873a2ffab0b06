#pragma once
// The recipe in an MP4 file: moov/udta/meta/ilst with "©cmt" (the prompt) and the freeform
// item "----:app.lumora:recipe" (the JSON). Only the moov box is read and rebuilt; the media
// samples are never read. When moov sits before the media, every chunk offset (stco/co64) is
// moved by the bytes added, so the file still plays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumora {

// A file read by position; nothing is read that is not asked for.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly `n` bytes at `offset` into `out` (replacing it), or false.
    virtual bool readAt(uint64_t offset, size_t n, std::string& out) = 0;
};

class StringSource : public ByteSource {
public:
    explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool readAt(uint64_t offset, size_t n, std::string& out) override;

private:
    std::string_view bytes_;
};

// The new file as pieces: ranges of the old file and new bytes, in order.
struct Mp4Piece {
    uint64_t offset = 0, length = 0;  // a range of the old file, when `bytes` is empty
    std::string bytes;
};
struct Mp4Edit {
    std::vector<Mp4Piece> pieces;
    uint64_t newSize = 0;
};

// moov above this is refused (a normal one is well under a megabyte).
inline constexpr uint64_t kMaxMoovBytes = 64ull << 20;

// The edit that puts our two items into the file (an earlier recipe of ours and the comment
// that came with it replaced; a comment of the file's own kept). Fragmented files and files
// whose offsets would no longer fit are refused.
Result<Mp4Edit> planMp4Recipe(ByteSource& src, std::string_view prompt, std::string_view recipeJSON);
// The whole new file in memory (tests, small files).
Result<std::string> applyMp4Edit(ByteSource& src, const Mp4Edit& edit);

struct Mp4Found {
    std::optional<std::string> comment;     // ©cmt
    std::optional<std::string> recipeJSON;  // ----:app.lumora:recipe, at most kMaxRecipeBytes
};
// Walks box headers to moov/udta/meta/ilst and reads those two items only.
Mp4Found readMp4Recipe(ByteSource& src);

// Whether the first bytes look like an ISO media file (a box "ftyp" first).
bool looksLikeMp4(std::string_view head);

}  // namespace lumora
