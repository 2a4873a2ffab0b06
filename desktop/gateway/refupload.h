#pragma once
// References on their way up: the bytes to send for one reference (large pictures shrunk to a
// long edge of 2048 and re-encoded), the file parts of a form, and whether the gateway's own
// signed URL of an earlier result can be sent instead of the file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/client.h"
#include "base/error.h"
#include "pictures/imagecodec.h"

namespace lumora {

inline constexpr int kUploadEdge = 2048;
inline constexpr int64_t kReencodeBytes = 3 << 20;  // 3,145,728
inline constexpr int kUploadJPEGQuality = 90;
inline constexpr std::chrono::minutes kSignedURLMargin{5};

struct LoadedReference {
    std::string fileName;
    std::string bytes;
};

// The bytes to upload for one reference and the name to give them. Shrinking and re-encoding
// never fail the load: the file goes up unchanged instead. Errors: "打不开参考图 %s".
Result<LoadedReference> loadReference(const std::string& path);

// One file part per path, in order; the first failure ends it.
Error writeReferenceFiles(MultipartForm& form, std::string_view field, const std::vector<std::string>& paths);

// Scaled with Catmull-Rom so that the longer side is `edge`.
Image fitEdge(const Image& img, int edge);

// The recorded gateway URL of a result when it may be sent instead of the file: http(s) with a
// host, a "sig", and an "exp" (if readable) at least five minutes ahead. "" when not.
std::string referenceURL(std::string_view recorded, std::string_view baseURL,
                         std::chrono::system_clock::time_point now);

// The first value of a query parameter (percent-decoded); nothing when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

}  // namespace lumora
