#pragma once
// A ByteSource over a file on disk: reads by position, nothing more than asked for.
#include <memory>
#include <string>

#include "base/error.h"
#include "recipe/mp4.h"

namespace lumora {

// Opens `path` for reading (not following a final link); the error names the path.
Result<std::unique_ptr<ByteSource>> openFileSource(const std::string& path);
// Over an open descriptor the caller keeps; its offset is not moved.
std::unique_ptr<ByteSource> fdSource(int fd);

}  // namespace lumora
