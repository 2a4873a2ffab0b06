// The file layer on Windows: Win32 handles, wrapped in C runtime descriptors so the interface
// stays the one the areas use; every name goes through winpath::toWin32 (UTF-16, `\`).
#include "base/fileio.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/digest.h"
#include "base/paths.h"
#include "base/utf16.h"
#include "base/winpath.h"

namespace lumora {

namespace {
// Must match the mark in the POSIX file and in removeLeftoverTemps: a temporary name is the
// target's name, this mark, then exactly six characters.
const char* const kTempMark = ".tmp-";

// An empty result means winpath::toWin32 refused the name; createNew, fileExists and
// openForReading check for that, and other callers pass it on so the Win32 call fails.
std::wstring wide(const std::string& path) {
    auto w = winpath::toWin32(path);
    if (!w) return {};
    return {w->begin(), w->end()};
}

// Asks the system to allocate the message text, trims the trailing CR, LF and spaces it ends with,
// and falls back to "错误 <code>" when the system has no text for the code.
std::string systemText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // When FormatMessageW fails, `buf` stays null and `n` is 0, so the text is empty and the
    // numeric fallback applies.
    std::u16string text(buf ? reinterpret_cast<const char16_t*>(buf) : u"", n);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
    if (text.empty()) return "错误 " + std::to_string(code);
    return utf16ToUtf8(text);
}

// Same message shape as the POSIX sysError, with the system's text in place of strerror.
Error sysError(const std::string& what, const std::string& path, DWORD code) {
    return Error::of(what + "文件失败（" + path + "）：" + systemText(code));
}

// A descriptor owning `h`; the handle is closed when the descriptor is.
int adopt(HANDLE h, int flags) {
    // _O_BINARY keeps the C runtime from translating line ends. If adoption fails the handle is
    // closed here, so after the call the caller never owns `h` either way.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

// The handle stays owned by the descriptor; closing the descriptor closes it.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool writeAll(HANDLE h, const char* data, size_t size, DWORD& err) {
    while (size > 0) {
        // WriteFile takes a DWORD count, so a write goes out in pieces of at most 1 GiB; a 3 GiB
        // buffer takes three calls, each advancing by the bytes actually written.
        DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), done = 0;
        if (!WriteFile(h, data, piece, &done, nullptr)) {
            err = GetLastError();
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

// Another process reading the target (an antivirus scan, an indexer) makes a replace fail for
// a moment: retry a few times before giving up.
bool replaceFile(const std::wstring& from, const std::wstring& to, DWORD& err) {
    // Only access-denied and sharing-violation errors are retried, ten attempts in all, with waits
    // of 20, 40 … 180 ms between them (900 ms at most).
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 9) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
}

// Renames the open file over `to` with POSIX semantics (Windows 10 1809 and later on NTFS): the
// name is replaced even while another handle with delete sharing holds the old file, which then
// keeps reading its old bytes. False where the system or file system does not offer it.
bool renameOpenFile(HANDLE h, const std::wstring& to) {
    // FILE_RENAME_INFO with the flags word of Windows 10 1607 and later, and its class number
    // (FileRenameInfoEx), which MinGW's headers hide behind a version they never reach.
    struct RenameInfo {
        DWORD flags;
        HANDLE root;
        DWORD nameBytes;
        wchar_t name[1];
    };
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    // The buffer is zero-filled and sized from the struct, whose one-element `name` array leaves
    // room for a zero wchar_t after the copied name; `nameBytes` gives the length without it.
    std::string buf(sizeof(RenameInfo) + to.size() * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<RenameInfo*>(buf.data());
    info->flags = kReplaceIfExists | kPosixSemantics;
    info->root = nullptr;
    info->nameBytes = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), info->name);
    // False when the system or file system rejects the request; finishAtomic then falls back to a
    // move by name.
    return SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
}

// Flush, rename over `path`, close. Consumes `fd`; removes `tmp` on failure. Where the rename
// of the open file is not offered, a write-through move after closing it.
Error finishAtomic(int fd, const std::string& tmp, const std::string& path) {
    // Converted up front because every failure path below deletes the temporary file by this name.
    const std::wstring wtmp = wide(tmp);
    // FlushFileBuffers does the work of the POSIX fsync; no separate folder flush follows on this
    // system.
    if (!FlushFileBuffers(handleOf(fd))) {
        DWORD e = GetLastError();
        _close(fd);
        DeleteFileW(wtmp.c_str());
        return sysError("写入", tmp, e);
    }
    const std::wstring wpath = wide(path);
    // Renaming through the still-open handle works even while readers hold the old target, because
    // openForReading and readFile share delete access.
    if (renameOpenFile(handleOf(fd), wpath)) {
        _close(fd);
        return {};
    }
    // The fallback closes the handle first and moves by name; MOVEFILE_WRITE_THROUGH makes the
    // move return only once it is on disk.
    _close(fd);
    DWORD e = 0;
    if (!replaceFile(wtmp, wpath, e)) {
        DeleteFileW(wtmp.c_str());
        // After the retries, a busy target gets a message naming the target and telling the user
        // to try again, rather than the system text.
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
            return Error::of("替换文件失败（" + path + "）：文件正被别的程序占用，请稍后再试");
        return sysError("替换", tmp, e);
    }
    return {};
}

// An empty converted name is reported as ERROR_INVALID_NAME without calling the system.
HANDLE createNew(const std::string& path, DWORD& err) {
    const std::wstring w = wide(path);
    if (w.empty()) {
        err = ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    // CREATE_NEW never opens an existing file, and so never follows a link that is there.
    // DELETE access: the atomic write renames the file through this handle.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // `err` is set only on failure; createTemp relies on it to tell a name collision from other
    // errors.
    if (h == INVALID_HANDLE_VALUE) err = GetLastError();
    return h;
}

// `<path>.tmp-XXXXXX` created exclusively, six random letters and digits as mkostemp makes them.
Result<int> createTemp(const std::string& path, std::string& tmp) {
    // The 62 characters of the name alphabet; each random byte picks one by its remainder mod 62.
    static const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    DWORD err = ERROR_FILE_EXISTS;
    // Tries again only while the name collides with an existing file; any other error, or a
    // failure to get random bytes, stops the loop at once.
    for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
        unsigned char r[6];
        if (!randomBytes(r, sizeof r)) break;
        tmp = path + kTempMark;
        // Each byte becomes one character: byte 200 gives 200 % 62 = 14, which is 'O'.
        for (unsigned char c : r) tmp += letters[c % 62];
        HANDLE h = createNew(tmp, err);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = adopt(h, _O_WRONLY);
            if (fd < 0) return Result<int>::fail(Error::of("创建文件失败（" + tmp + "）"));
            return {fd, {}};
        }
    }
    return Result<int>::fail(sysError("创建", tmp, err));
}

// Worked example: a FILETIME of exactly 116444736000000000 ticks gives 0 ns, the start of 1970.
int64_t fileTimeNs(const FILETIME& t) {
    // 100-ns steps since 1601 to nanoseconds since 1970.
    const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}
}  // namespace

// Shares read, write and delete access so the file can still be written or replaced while it is
// read. Unlike openForReading, it does not refuse links.
Result<std::string> readFile(const std::string& path) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result<std::string>::fail(sysError("打开", path, GetLastError()));
    Result<std::string> r;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD e = GetLastError();
            CloseHandle(h);
            return Result<std::string>::fail(sysError("读取", path, e));
        }
        // A successful synchronous read of zero bytes marks the end of the file.
        if (n == 0) break;
        r.value.append(buf, n);
    }
    CloseHandle(h);
    return r;
}

// The `startDisk` hint has no counterpart here: each piece is just written and the buffer emptied.
bool SpillWriter::flush(bool) {
    if (err_) return false;
    DWORD e = 0;
    if (!writeAll(handleOf(fd_), text.data(), text.size(), e)) {
        err_ = sysError("写入", tmp_, e);
        return false;
    }
    written_ += static_cast<off_t>(text.size());
    text.clear();
    return true;
}

// The same contract as the POSIX version. Each piece of at most kBound bytes is read with readAt
// at a moving offset and written after the bytes produced so far.
bool SpillWriter::copyFrom(int from, off_t offset, off_t length) {
    // No kernel copy between two open files here: through a buffer.
    if (!flush(false)) return false;
    std::string buf(kBound, '\0');
    while (length > 0) {
        int64_t n = readAt(from, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(length)), offset);
        if (n < 0) {
            err_ = sysError("读取", tmp_, GetLastError());
            return false;
        }
        if (n == 0) {
            err_ = Error::of("写入文件失败（" + tmp_ + "）：原文件比预期短");
            return false;
        }
        DWORD e = 0;
        if (!writeAll(handleOf(fd_), buf.data(), static_cast<size_t>(n), e)) {
            err_ = sysError("写入", tmp_, e);
            return false;
        }
        offset += n;
        length -= n;
        written_ += n;
    }
    return true;
}

// The mode is ignored because permission modes do not apply on this system.
Error writeFileAtomic(const std::string& path, const std::string& bytes, mode_t) {
    std::string tmp;
    auto fd = createTemp(path, tmp);
    if (!fd.ok()) return fd.err;
    DWORD e = 0;
    if (!writeAll(handleOf(fd.value), bytes.data(), bytes.size(), e)) {
        _close(fd.value);
        DeleteFileW(wide(tmp).c_str());
        return sysError("写入", tmp, e);
    }
    return finishAtomic(fd.value, tmp, path);
}

Error writeFileAtomicStreamed(const std::string& path, mode_t, const std::function<bool(SpillWriter&)>& produce) {
    std::string tmp;
    auto fd = createTemp(path, tmp);
    if (!fd.ok()) return fd.err;
    SpillWriter w(fd.value, tmp);
    w.text.reserve(SpillWriter::kBound + 64 * 1024);
    // A producer that gives up or a failed final flush closes and deletes the temporary file; the
    // writer's own error is preferred over the generic one.
    if (!produce(w) || !w.flush()) {
        _close(fd.value);
        DeleteFileW(wide(tmp).c_str());
        return w.error() ? w.error() : Error::of("写入文件失败（" + tmp + "）");
    }
    return finishAtomic(fd.value, tmp, path);
}

// The wildcard search only narrows the listing; the exact length check below keeps only names of
// the prefix plus six characters.
void removeLeftoverTemps(const std::string& path) {
    const std::string dir = parentDir(path);
    const std::string prefix = baseName(path) + kTempMark;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide(joinPath(dir, prefix + "*")).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // cFileName is UTF-16. It is compared after conversion to UTF-8, where the six generated
        // characters are ASCII and each takes one byte.
        const std::string name = utf16ToUtf8(reinterpret_cast<const char16_t*>(found.cFileName));
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            DeleteFileW(wide(joinPath(dir, name)).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

Result<FileLock> FileLock::lockBeside(const std::string& path) {
    const std::string lockPath = path + ".lock";
    // OPEN_ALWAYS creates the lock file on first use. FILE_FLAG_OPEN_REPARSE_POINT opens a link
    // itself rather than its target, so the attribute check below can refuse it.
    HANDLE h = CreateFileW(wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result<FileLock>::fail(sysError("锁定", lockPath, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        return Result<FileLock>::fail(Error::of("锁定文件失败（" + lockPath + "）：是一个链接"));
    }
    // The lock range starts at offset 0.
    OVERLAPPED at{};
    // The whole range: closing the handle releases it.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        return Result<FileLock>::fail(sysError("锁定", lockPath, e));
    }
    // From here on the UniqueFd owns the handle; closing it releases the lock.
    int fd = adopt(h, _O_RDWR);
    if (fd < 0) return Result<FileLock>::fail(Error::of("锁定文件失败（" + lockPath + "）"));
    return {FileLock(UniqueFd(fd)), {}};
}

FileIdentity FileIdentity::of(const std::string& path) {
    FileIdentity id;
    // FILE_READ_ATTRIBUTES with backup semantics opens folders too; without the reparse-point
    // flag, links are followed, like stat.
    HANDLE h =
        CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        id.exists = true;
        // The volume serial number and 64-bit file index play the parts of st_dev and st_ino; a
        // file renamed into place brings its own index.
        id.dev = info.dwVolumeSerialNumber;
        id.ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        // The last-write time, converted so two identities compare in nanoseconds as on POSIX.
        id.mtimeNs = fileTimeNs(info.ftLastWriteTime);
    }
    CloseHandle(h);
    return id;
}

// An empty path, ".", or a root as winpath names it counts as already made, which ends the
// recursion. The mode is ignored; CreateDirectoryW gets default security.
bool makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty() || dir == "." || (winpath::isAbsolute(dir) && winpath::clean(dir) == winpath::root(dir)) ||
        winpath::clean(dir) + "/" == winpath::root(dir))
        return true;
    DWORD attrs = GetFileAttributesW(wide(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!makeDirs(parentDir(dir), mode)) return false;
    // ERROR_ALREADY_EXISTS counts as success, so a folder made by someone else between the check
    // and the create is accepted.
    return CreateDirectoryW(wide(dir).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// A name toWin32 refuses never exists.
bool fileExists(const std::string& path) {
    const std::wstring w = wide(path);
    return !w.empty() && GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<UniqueFd> openForReading(const std::string& path) {
    const std::wstring w = wide(path);
    // Refused before any system call, with its own message.
    if (w.empty()) return Result<UniqueFd>::fail(Error::of("打开文件失败（" + path + "）：文件名无效"));
    // Delete and rename sharing: the program's own atomic replace must never wait for a reader.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Result<UniqueFd>::fail(sysError("打开", path, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    // Only a disk file with none of the link, folder or device attributes passes. The two open
    // flags let a link or folder be opened so it can be refused here with this message.
    const bool regular =
        GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    if (!regular) {
        CloseHandle(h);
        return Result<UniqueFd>::fail(Error::of("打开文件失败（" + path + "）：不是普通文件"));
    }
    int fd = adopt(h, _O_RDONLY);
    if (fd < 0) return Result<UniqueFd>::fail(Error::of("打开文件失败（" + path + "）"));
    return {UniqueFd(fd), {}};
}

Result<UniqueFd> createExclusive(const std::string& path, mode_t) {
    DWORD err = 0;
    HANDLE h = createNew(path, err);
    if (h == INVALID_HANDLE_VALUE) return Result<UniqueFd>::fail(sysError("创建", path, err));
    int fd = adopt(h, _O_WRONLY);
    if (fd < 0) return Result<UniqueFd>::fail(Error::of("创建文件失败（" + path + "）"));
    return {UniqueFd(fd), {}};
}

// The OVERLAPPED offset, split into low and high DWORDs, makes this a read at `offset`. The count
// is capped at 1 GiB to fit a DWORD, and ERROR_HANDLE_EOF is reported as 0, meaning the end.
int64_t readAt(int fd, void* buf, size_t n, int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(handleOf(fd), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

std::optional<std::string> realPath(const std::string& path) {
    HANDLE h =
        CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    // If 512 wide characters are too few, the first call returns the size needed including the
    // terminator; the buffer grows to that and the call is made again.
    std::wstring buf(512, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    // Zero is a failure; a result still not smaller than the buffer means the name would not fit.
    if (n == 0 || n >= buf.size()) return std::nullopt;
    // winpath::fromWin32 turns the system's UTF-16 name back into the program's own form.
    return winpath::fromWin32(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
}

}  // namespace lumora
