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
    // Stopped by a cancel before every path was handled; `done` then lists the files that went
    // (or were gone already), the rest is untouched.
    bool cancelled = false;
    std::vector<std::string> done;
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
    // Asked before each file: true stops the run there.
    std::function<bool()> cancelled;
    // After each distinct path: how many are handled, of how many.
    std::function<void(int64_t handled, int64_t total)> progress;
};

// Every path is handled once, in order: not allowed -> failed; already gone (ENOENT or
// ENOTDIR) -> marked, not counted; a folder -> failed, nothing deleted; else snapshot, then the
// trash, else unlink (never recursive). The index is updated once, for every file that went,
// also after a cancel. The counts are in value even when err is set; err is
// "有 %d 个文件没能删掉（可能正被别的程序占用，或已不在允许的目录里）".
Result<DeleteResult> deleteFiles(const std::vector<std::string>& paths, const DeleteDeps& deps);

}  // namespace lumora
