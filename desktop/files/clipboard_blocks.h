#pragma once
// The two clipboard blocks a copy produces, byte for byte as the Windows clipboard takes them:
// CF_DIBV5 (a 124-byte BITMAPV5HEADER and bottom-up BGRA rows, alpha 255, transparency
// flattened onto white) for an image, CF_HDROP (a DROPFILES header and the UTF-16LE path list)
// for any other file. Pure functions; the platform backend turns them into its own formats.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pictures/imagecodec.h"

namespace lumora {

inline constexpr int64_t kMaxClipboardPixels = 0x7800000;  // 125,829,120
inline constexpr size_t kDibV5HeaderSize = 124;
inline constexpr size_t kDropFilesHeaderSize = 20;

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(std::string_view s);

// Errors: "这张图是空的", "这张图太大了，复制不了".
Result<std::string> dibV5FromImage(const Image& img);
// Error: "路径里有处理不了的字符" (a zero character or bytes that are not UTF-8).
Result<std::string> hdropFromPath(std::string_view path);

// The reverse, for backends: the opaque RGB picture of a CF_DIBV5 block, and the first path of
// a CF_HDROP block as UTF-8. Malformed blocks are errors.
Result<Image> imageFromDibV5(std::string_view block);
Result<std::string> pathFromHdrop(std::string_view block);

}  // namespace lumora
