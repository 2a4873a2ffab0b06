/*
 * Turns images pasted or dropped by the page as base64 data URLs into bytes or saved files.
 * `splitDataURL` splits the header from the payload and `decodeBase64` decodes the payload
 * strictly. `droppedFileBytes` stops there with a size cap. `saveInboundImage` also maps the media
 * type to an extension and opens a private per-user folder through `openPasteFolder`. It then
 * removes old pastes with `sweepInbound` and writes the bytes under a fresh name.
 * `defaultPasteFolder` picks that folder from the runtime directory or the temp directory.
 */
#include "generate/paste.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace lumora {

namespace {

// ASCII whitespace only; Unicode spaces are kept as part of the text.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only lowering, so media types and the "base64" marker compare case-insensitively.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Error folderError(const std::string& why) { return Error::of("建临时目录失败: " + why); }

std::string sysText(const std::string& what, const std::string& path, int err) {
    return what + "（" + path + "）：" + std::strerror(err);
}

// Nanoseconds since the epoch; used both for the age cutoff and for paste file names.
int64_t nanosOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// For "data:Image/PNG;charset=x;base64,AAAA", the media type is "image/png", taken from before the
// first ';' and lowered. The part after the last ';' must be "base64"; parameters between them are
// ignored. The payload is "AAAA".
Result<DataURL> splitDataURL(std::string_view text) {
    const Error bad = Error::of("不是图片数据");
    text = trim(text);
    if (text.substr(0, 5) != "data:") return Result<DataURL>::fail(bad);
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return Result<DataURL>::fail(bad);
    std::string_view header = text.substr(5, comma - 5);
    const size_t firstSemi = header.find(';');
    const size_t lastSemi = header.rfind(';');
    // A header with no ';' at all cannot carry the base64 marker, so "data:,text" is rejected.
    if (firstSemi == std::string_view::npos) return Result<DataURL>::fail(bad);
    if (lower(trim(header.substr(lastSemi + 1))) != "base64") return Result<DataURL>::fail(bad);
    DataURL out{lower(trim(header.substr(0, firstSemi))), std::string(text.substr(comma + 1))};
    // An empty media type or an empty payload is rejected even when the header is well formed.
    if (out.mediaType.empty() || out.payload.empty()) return Result<DataURL>::fail(bad);
    return {std::move(out), {}};
}

// Only these five types are accepted. Any other type gives an empty extension, which
// `saveInboundImage` rejects.
std::string pasteExtension(std::string_view mediaType) {
    if (mediaType == "image/png") return ".png";
    if (mediaType == "image/jpeg" || mediaType == "image/jpg") return ".jpg";
    if (mediaType == "image/webp") return ".webp";
    if (mediaType == "image/gif") return ".gif";
    if (mediaType == "image/bmp") return ".bmp";
    return {};
}

// Strict decoding: CR and LF are skipped; '=' may only fill the third or fourth slot of a group;
// nothing may follow a padded group; a partial final group fails. For example, "QQ==" gives quad
// 16,0,0,0 with pad 2 and decodes to the single byte 0x40.
Result<std::string> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    auto bad = [](size_t at) {
        return Result<std::string>::fail(Error::of("Base64 数据在第 " + std::to_string(at) + " 个字节处不对"));
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad[4];
    size_t n = 0;    // symbols in the current group
    size_t pad = 0;  // "=" seen in the current group
    bool ended = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') continue;
        if (ended) return bad(i);
        if (c == '=') {
            // '=' in the first or second slot of a group leaves too few bits for even one byte.
            if (n < 2) return bad(i);
            ++pad;
            quad[n++] = 0;
        } else {
            const int v = value(c);
            // A data symbol after '=' in the same group, as in "QQ=A", is rejected.
            if (v < 0 || pad > 0) return bad(i);
            quad[n++] = v;
        }
        if (n == 4) {
            const uint32_t word = static_cast<uint32_t>(quad[0]) << 18 | static_cast<uint32_t>(quad[1]) << 12 |
                                  static_cast<uint32_t>(quad[2]) << 6 | static_cast<uint32_t>(quad[3]);
            out += static_cast<char>(word >> 16 & 0xFF);
            if (pad < 2) out += static_cast<char>(word >> 8 & 0xFF);
            if (pad < 1) out += static_cast<char>(word & 0xFF);
            // A padded group ends the data; any later symbol other than CR or LF fails at the
            // `ended` check.
            if (pad > 0) ended = true;
            n = 0;
        }
    }
    // Leftover symbols mean the input was not a whole number of groups; the error position
    // reported is the text's length.
    if (n != 0) return bad(text.size());
    return {std::move(out), {}};
}

std::string defaultPasteFolder() {
    // The runtime directory is used only when it is an absolute path.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
        return joinPath(cleanPath(run), "lumora-paste");
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    // In the shared temp directory, the effective user ID in the name keeps each user's folder
    // apart.
    return joinPath(cleanPath(tmp), "lumora-paste-" + std::to_string(::geteuid()));
}

Result<int> openPasteFolder(const std::string& folder) {
    // `mkdir` is subject to the umask. An existing folder is accepted here and checked below, like
    // a new one.
    bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return Result<int>::fail(folderError(sysText("创建文件夹", folder, errno)));
    // With O_NOFOLLOW, a folder path that is a symlink fails with ELOOP and is reported as not a
    // real folder.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP || e == ENOTDIR) return Result<int>::fail(folderError(folder + " 不是一个真正的文件夹"));
        return Result<int>::fail(folderError(sysText("打开文件夹", folder, e)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Result<int>::fail(folderError(folder + " 不是一个真正的文件夹"));
    }
    // A folder owned by another user is refused, even if its mode is 0700.
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return Result<int>::fail(folderError(folder + " 属于别的用户"));
    }
    // A folder made just now gets exactly 0700 whatever the umask.
    if (made && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) st.st_mode = (st.st_mode & ~07777) | 0700;
    // An existing folder with any other mode is refused rather than changed; only a folder made by
    // this call is fixed.
    if ((st.st_mode & 07777) != 0700) {
        ::close(fd);
        return Result<int>::fail(folderError(folder + " 的权限不是 0700"));
    }
    // The caller owns the returned descriptor and must close it.
    return {fd, {}};
}

void sweepInbound(int dirFd, std::chrono::system_clock::time_point now) {
    // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so a duplicate
    // is used and `dirFd` stays open for the caller.
    int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    ::rewinddir(dir);
    // Files whose mtime is at or before now minus `kPasteMaxAge` are removed.
    const int64_t cutoff = nanosOf(now - kPasteMaxAge);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Checked without following links, and only regular files are removed; symlinks and
        // subfolders stay.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        // A failed unlink is ignored; the sweep is best effort and never fails the paste.
        if (mtime <= cutoff) ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::closedir(dir);
}

Result<std::string> droppedFileBytes(std::string_view dataURL) {
    using R = Result<std::string>;
    auto parts = splitDataURL(dataURL);
    if (!parts.ok()) return R::fail(parts.err);
    const Error tooBig = Error::of("文件太大了（上限 " + std::to_string(kMaxPasteBytes >> 20) + " MB）");
    // Before decoding, the size is estimated from the encoded length at 3 bytes per 4 symbols.
    // Padding can make that estimate up to 2 bytes too high, hence the +2. The exact check follows
    // decoding.
    if (parts.value.payload.size() / 4 * 3 > kMaxPasteBytes + 2) return R::fail(tooBig);
    auto bytes = decodeBase64(parts.value.payload);
    if (!bytes.ok()) return R::fail(wrap("拖进来的文件读不出来", bytes.err));
    if (bytes.value.size() > kMaxPasteBytes) return R::fail(tooBig);
    return bytes;
}

Result<std::string> saveInboundImage(std::string_view dataURL, const std::string& folder,
                                     std::chrono::system_clock::time_point now) {
    using R = Result<std::string>;
    auto parts = splitDataURL(dataURL);
    if (!parts.ok()) return R::fail(parts.err);
    const std::string ext = pasteExtension(parts.value.mediaType);
    if (ext.empty()) return R::fail(Error::of("不支持的图片格式: " + parts.value.mediaType));
    const Error tooBig = Error::of("图片太大了（上限 " + std::to_string(kMaxPasteBytes >> 20) + " MB）");
    // The same estimate, here without the slack for padding; the exact size is checked again after
    // decoding.
    if (parts.value.payload.size() / 4 * 3 > kMaxPasteBytes) return R::fail(tooBig);
    auto bytes = decodeBase64(parts.value.payload);
    if (!bytes.ok()) return R::fail(wrap("剪贴板里的图片读不出来", bytes.err));
    // A payload that decodes to no bytes gets its own message rather than being saved as an empty
    // file.
    if (bytes.value.empty()) return R::fail(Error::of("剪贴板里没有图片"));
    if (bytes.value.size() > kMaxPasteBytes) return R::fail(tooBig);

    auto dir = openPasteFolder(folder);
    if (!dir.ok()) return R::fail(dir.err);
    const int dirFd = dir.value;
    // Every save first removes old pastes, so the folder does not grow across runs.
    sweepInbound(dirFd, now);

    // A new name every time: a clash (same nanosecond) moves on to the next number.
    int64_t stamp = nanosOf(now);
    // Up to 1000 names are tried: stamp, stamp+1, and so on.
    for (int tries = 0; tries < 1000; ++tries, ++stamp) {
        const std::string name = "paste-" + std::to_string(stamp) + ext;
        // O_EXCL never overwrites an existing file, O_NOFOLLOW refuses a symlink in the name's
        // place, and the file is created readable only by its owner.
        int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            int e = errno;
            ::close(dirFd);
            return R::fail(Error::of("保存失败: " + sysText("创建文件", joinPath(folder, name), e)));
        }
        const std::string& b = bytes.value;
        size_t off = 0;
        int err = 0;
        while (off < b.size()) {
            // `write` may write only part of the buffer, so the loop continues from `off`. An
            // interrupted call is retried.
            ssize_t n = ::write(fd, b.data() + off, b.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += static_cast<size_t>(n);
        }
        // An error reported by `close` counts as a failed write, unless a write error was already
        // recorded.
        if (::close(fd) != 0 && err == 0) err = errno;
        // On any write or close error, the partial file is removed before failing.
        if (err != 0) {
            ::unlinkat(dirFd, name.c_str(), 0);
            ::close(dirFd);
            return R::fail(Error::of("保存失败: " + sysText("写入文件", joinPath(folder, name), err)));
        }
        ::close(dirFd);
        // The path is built from the folder and the name; the file's descriptor is already closed.
        return {joinPath(folder, name), {}};
    }
    ::close(dirFd);
    // Reached only after 1000 consecutive names already existed.
    return R::fail(Error::of("保存失败: 同名文件太多"));
}

}  // namespace lumora
