#pragma once
// Whole-file reads, the one atomic write every rewritten file goes through, the advisory lock
// that serialises the rewrites of one file between processes, and the few ways of opening a
// file the program needs. One implementation per system: fileio_posix.cpp (descriptors) and
// fileio_win.cpp (Win32 handles behind C runtime descriptors, names converted to UTF-16;
// permission modes do not apply there).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace lumora {

// Reads a whole file. The error text names the path.
Result<std::string> readFile(const std::string& path);

// The bytes of a file being written, handed to the file in pieces so a big file never sits in
// memory whole: the producer appends to `text` and calls `spill()` now and then; once `text`
// holds at least the bound it goes to the file and is emptied (its capacity kept).
class SpillWriter {
public:
    static constexpr size_t kBound = 1 << 20;
    std::string text;
    // False once a write failed; the producer may stop early then.
    bool spill() { return text.size() < kBound || flush(); }
    // Writes what was produced; `startDisk` also starts the disk on it, for long streamed writes.
    bool flush(bool startDisk = true);
    // Appends `length` bytes of the open file `from` at `offset` after what was produced so far
    // (an unchanged part of the file being replaced): copied by the kernel when they land at the
    // same place within a page as they come from, through a buffer otherwise.
    bool copyFrom(int from, off_t offset, off_t length);
    const Error& error() const { return err_; }

private:
    friend Error writeFileAtomicStreamed(const std::string&, mode_t, const std::function<bool(SpillWriter&)>&);
    SpillWriter(int fd, std::string tmp) : fd_(fd), tmp_(std::move(tmp)) {}
    int fd_;
    std::string tmp_;
    off_t written_ = 0;
    Error err_;
};

// Writes a uniquely named `<path>.tmp-XXXXXX` (created exclusively beside the target) with
// `mode`, fsyncs it, renames it over `path` and fsyncs the folder. Two writers never share a
// temporary file. On failure the old file is untouched and the temporary file is removed.
Error writeFileAtomic(const std::string& path, const std::string& bytes, mode_t mode);
// The same, with the bytes produced piece by piece into a bounded buffer; `produce` returns
// false to give up (the error is then the writer's, or a generic one).
Error writeFileAtomicStreamed(const std::string& path, mode_t mode, const std::function<bool(SpillWriter&)>& produce);

// Removes temporary files that writeFileAtomic left beside `path` when a process died while
// writing. Only safe while holding the file's FileLock (every writer holds it meanwhile).
void removeLeftoverTemps(const std::string& path);

// An exclusive advisory lock (flock) on `<path>.lock`, held until it goes out of scope. Every
// process that rewrites `path` takes it from re-reading the file to the rename, so no change
// of one process is lost to another's. The lock file itself stays (removing it would let two
// processes lock two different files).
class FileLock {
public:
    static Result<FileLock> lockBeside(const std::string& path);
    FileLock() = default;
    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;
    bool held() const { return fd_.valid(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

// What tells one version of a file from another without reading it: a rename puts a new inode
// in place, and an edit in place changes the size or the modification time.
struct FileIdentity {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = -1, mtimeNs = 0;
    static FileIdentity of(const std::string& path);
    bool operator==(const FileIdentity&) const = default;
};

bool fileExists(const std::string& path);

// Opens an existing regular file for reading. A link (on Windows any reparse point), a folder
// or a special file is refused. On Windows others may still rename or delete the file, so the
// program's own atomic replace is never blocked by a reader it holds.
Result<UniqueFd> openForReading(const std::string& path);
// Creates `path` for writing, exclusively: never an existing file, never through a link.
Result<UniqueFd> createExclusive(const std::string& path, mode_t mode);
// Reads up to `n` bytes of `fd` at `offset`; the bytes read, 0 at the end, -1 on an error.
int64_t readAt(int fd, void* buf, size_t n, int64_t offset);
// The real path of an existing file or folder: links resolved, as the system names it.
std::optional<std::string> realPath(const std::string& path);

// mkdir -p: the missing folders are made with `mode`; false when one could not be made or a
// part of the path is not a folder.
bool makeDirs(const std::string& dir, mode_t mode);

}  // namespace lumora
