#pragma once
// Writing a new file under a free name: "photo.png", then "photo (2).png", "photo (3).png", …
// up to " (999)". Every name is claimed with an exclusive create, so two exports running at the
// same time never overwrite each other (nor anything else); a copy is streamed, checked on
// close, and a failed one leaves no partial file behind.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lumora {

inline constexpr int kMaxNameCounter = 999;

// Stem and extension of a base name; the extension runs from the last dot (none without one).
std::pair<std::string, std::string> splitExt(std::string_view name);
// Candidate n for a name: n = 1 the name itself, n >= 2 "stem (n)ext".
std::string candidateName(std::string_view name, int n);

// Copies the regular file `src` into `folder` under its own base name or the first free
// candidate, permissions 0644. Returns the path written.
Result<std::string> copyFileInto(const std::string& src, const std::string& folder);
// The same from a regular file already open (and checked) as `srcFd`, read from its start,
// under the base name `name`. The descriptor stays the caller's.
Result<std::string> copyOpenFileInto(int srcFd, const std::string& name, const std::string& folder);

// Writes `bytes` as a new file `name` (or the first free candidate) in `folder`, 0644.
Result<std::string> writeNewFileInto(const std::string& folder, const std::string& name, std::string_view bytes);

}  // namespace lumora
