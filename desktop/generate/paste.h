#pragma once
// Pasted and dropped pictures arrive from the page as data URLs and become files in a private
// folder: $XDG_RUNTIME_DIR/lumora-paste, or lumora-paste-<uid> in the temporary folder. The
// folder must be a real folder (not a link) of this user with mode 0700; files in it are made
// exclusively, never through a link, readable by the user only. Each paste sweeps away the
// regular files of that folder that are a day old.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumora {

inline constexpr size_t kMaxPasteBytes = 32u << 20;  // 33,554,432
inline constexpr std::chrono::hours kPasteMaxAge{24};

struct DataURL {
    std::string mediaType;  // lower case
    std::string payload;    // Base64, not decoded
};

// "data:<type>[;…];base64,<payload>"; anything else fails with "不是图片数据".
Result<DataURL> splitDataURL(std::string_view text);
// ".png", ".jpg", ".webp", ".gif" or ".bmp" for the accepted media types; "" otherwise.
std::string pasteExtension(std::string_view mediaType);
// Standard Base64 with padding; line breaks are skipped.
Result<std::string> decodeBase64(std::string_view text);

// The paste folder for this user, from the environment.
std::string defaultPasteFolder();

// Opens the folder, making it first when missing; fails with "建临时目录失败: %w" unless it is
// a real folder owned by this user with mode 0700. The descriptor is the caller's to close.
Result<int> openPasteFolder(const std::string& folder);

// Deletes the regular files of the open folder whose modification time is `kPasteMaxAge` or
// more before `now`. Links, folders and anything unreadable stay.
void sweepInbound(int dirFd, std::chrono::system_clock::time_point now);

// The bytes of a file dropped from outside the program, as its data URL (any media type), at
// most kMaxPasteBytes. Errors: "不是图片数据", "文件太大了（上限 32 MB）", "拖进来的文件读不出来: %w".
Result<std::string> droppedFileBytes(std::string_view dataURL);

// Stores a pasted picture as "paste-<ns><ext>" in `folder` and returns its path.
Result<std::string> saveInboundImage(std::string_view dataURL, const std::string& folder,
                                     std::chrono::system_clock::time_point now);

}  // namespace lumora
