#pragma once
// The file actions: deleting, hiding and showing results, the file dialogs, exporting (plain
// and at fixed sizes), the file manager and the clipboard.
#include <functional>

#include "base/lifetime.h"
#include "base/paths.h"
#include "bridge/bridge.h"
#include "config/store.h"
#include "library/libindex.h"
#include "library/library.h"
#include "library/thumbs.h"
#include "platform/filelayers.h"

namespace lumora {

struct FilesDeps {
    Store& store;
    LibIndex& lib;
    const AllowRule& allow;
    ThumbCache& thumbs;
    FileLayers& files;                      // trash, file manager, dialogs, clipboard
    PathSet& picked;                        // files the page chose
    PathSet& dirs;                          // folders the page chose
    std::function<LifetimePtr()> lifetime;  // the running request's
    // An event to the page ("bulkProgress"); nothing while no shell is there.
    std::function<void(const std::string&, const json&)> emit;
};

void bindFileMethods(const FilesDeps& d, Bridge& bridge);

}  // namespace lumora
