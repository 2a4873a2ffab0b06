#pragma once
// Deleting results: to the recycle bin, permanently when the bin refuses, and never a folder.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonio.h"
#include "platform/trash.h"

namespace lumora {

struct DeleteResult {
    int64_t recycled = 0;
    int64_t permanent = 0;
    int64_t failed = 0;
};
json deleteResultToJSON(const DeleteResult& r);

struct DeleteDeps {
    // The allow rule (the base rule only: never what a page-named view adds).
    std::function<bool(const std::string& path)> allowed;
    // A snapshot thumbnail of the file before it goes; its path or empty text.
    std::function<std::string(const std::string& absPath)> snapshot;
    Trash* trash = nullptr;
    // Marks the library entries of these files deleted (absolute path -> snapshot path).
    std::function<void(const std::map<std::string, std::string>& gone)> markDeleted;
};

// Every path is handled once, in order: not allowed -> failed; already gone (ENOENT or
// ENOTDIR) -> marked, not counted; a folder -> failed, nothing deleted; else snapshot, then the
// trash, else unlink (never recursive). The counts are in value even when err is set; err is
// "有 %d 个文件没能删掉（可能正被别的程序占用，或已不在允许的目录里）".
Result<DeleteResult> deleteFiles(const std::vector<std::string>& paths, const DeleteDeps& deps);

}  // namespace lumora
