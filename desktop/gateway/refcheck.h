#pragma once
// The checks every reference image passes before anything is uploaded: it must still be there,
// be an image by its first bytes, and stay within the sizes the gateway takes. Every problem is
// a sentence beginning with "参考图「" and the file's name; the page's queue does not retry
// tasks that fail with one of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumora {

inline constexpr int64_t kMaxReferenceBytes = 64 << 20;             // 67,108,864
inline constexpr int64_t kMaxUndecodableReferenceBytes = 20 << 20;  // GIF, BMP, broken headers
inline constexpr int64_t kMaxReferencePixels = 100'000'000;

// The problem of one reference as a user-facing text; "" when there is none. Only the file's
// details and its header are read: no pixel buffer is made.
std::string referenceProblem(const std::string& path);

// The first reference with a problem fails with that problem's text.
Error checkReferences(const std::vector<std::string>& paths);

// PNG, JPEG, WebP, GIF or BMP by the first bytes of the file (32 are enough).
bool referenceLooksLikeImage(std::string_view head);

// The text for a reference that cannot be read (missing, not a regular file, unreadable).
std::string referenceUnreadableText(const std::string& path);
// The text for a file whose first bytes are not those of a PNG, JPEG, WebP, GIF or BMP image.
std::string referenceNotImageText(const std::string& path);

}  // namespace lumora
