#pragma once
// The media library's bound methods: Library, LibraryQuery, LibraryIds and LocalURL.
#include <functional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "library/libindex.h"
#include "library/library.h"

namespace lumora {

struct LibraryDeps {
    LibIndex& lib;
    const AllowRule& allow;
    PathSet& viewable;
    LibrarySearchTexts& searchTexts;
    // The folders the first listing scans: the download folder, then the old default.
    std::function<std::vector<std::string>()> folders;
};

void bindLibraryMethods(const LibraryDeps& d, Bridge& bridge);

// The old default download folder: ~/Pictures/lumora.
std::string legacyDownloadDir();

}  // namespace lumora
