#pragma once
// Downloads an executable the gateway publishes (ffmpeg, the program's own update) so that
// nothing half-written or unverified is ever found under its final name: the body is streamed
// through one reused buffer into a part file of its own ("<final>.part-XXXXXX", created
// exclusively) while it is hashed (SHA-256), checked against the published digest, vetted by
// the caller, and only then renamed over the final name. Two downloads of one file never share
// a part file. Every failure removes the part file; part files left by a process that died are
// removed by a later download of the same file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "gateway/client.h"

namespace lumora {

struct VerifiedDownloadOptions {
    size_t bufferBytes = 512 * 1024;       // progress is reported once per filled buffer
    uint64_t maxBytes = 300ull << 20;      // the body is read no further; a cut body fails the digest
    int64_t announcedSize = 0;             // > 0: intermediate progress as received ÷ announced
    bool reportUnknownSize = false;        // announcedSize <= 0: −1 after each filled buffer
    std::function<void(double)> progress;  // fractions in [0, 1], never decreasing; may be empty
    mode_t mode = 0;                       // set on the verified part file (0: left at 0600)
    // Runs on the verified, closed part file before the rename; an error abandons the download.
    std::function<Error(const std::string& partPath)> vet;
};

enum class DownloadStep {
    None,
    Create,  // the part file could not be created
    Write,   // writing it failed
    Read,    // the body broke off (also time-out or cancellation)
    Close,   // closing it failed
    Digest,  // the digest differs
    Vet,     // the caller's check refused it
    Rename,  // it could not be put in place
};

struct VerifiedDownloadResult {
    DownloadStep failedAt = DownloadStep::None;
    Error cause;  // the underlying error (system or transfer words; the vet's own text)
    uint64_t bytes = 0;
    bool ok() const { return failedAt == DownloadStep::None; }
};

// Lower-case hexadecimal SHA-256 of a published digest compared with one computed here:
// white space around the published one is ignored, letter case too.
bool digestMatches(std::string_view computedHex, std::string_view publishedHex);

// Streams `body` to a new part file beside `finalPath` (0600, a unique name this call created),
// verifies it against `sha256Hex`, syncs it to disk and renames it to `finalPath`, after
// checking that the part name still names the file this call wrote. Reports 1 at the end of a
// success.
VerifiedDownloadResult downloadVerified(HttpStream& body, const std::string& finalPath, std::string_view sha256Hex,
                                        const VerifiedDownloadOptions& opts);

}  // namespace lumora
