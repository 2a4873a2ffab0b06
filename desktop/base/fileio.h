#pragma once
// Whole-file reads and the one atomic write every rewritten file goes through.
#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace lumora {

// Reads a whole file. The error text names the path.
Result<std::string> readFile(const std::string& path);

// Writes `<path>.tmp` with `mode`, flushes and fsyncs it, renames it over `path` and fsyncs
// the folder. On failure the old file is untouched and the .tmp is removed.
Error writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode);

bool fileExists(const std::string& path);

}  // namespace lumora
