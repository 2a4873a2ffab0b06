/*
 * Saves generated results under a dated or user-picked folder, with names built from the saving
 * time and the request's label or prompt. resultFolder picks and creates the folder. claimName
 * walks candidate names and hands each one to a `take` callback that creates or renames without
 * replacing, so claiming a name and making the file are one step. Downloads go through
 * ResultTempFile: bytes fill a hidden ".lumora-<hex>.part" file, addRecipe may rebuild it with the
 * recipe inside, and place closes it and moves it onto a claimed name. sweepStaleTempFiles removes
 * such files once they are a day old.
 */
#include "generate/results.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pictures/imagecodec.h"
#include "recipe/embed.h"
#include "recipe/filesource.h"
#include "recipe/mp4.h"

namespace lumora {

namespace {

// claimName tries n = 0 through 10000, so 10001 names per call before it gives up.
constexpr int kMaxClaims = 10000;
// safeName stops after this many sequences as counted by charLen, so a cut never splits a
// well-formed UTF-8 character.
constexpr size_t kNameCodePoints = 40;

// Builds "what（path）：message" from the errno value `err`, not from the current errno, so callers
// can pass a saved or substituted code.
std::string sysText(const std::string& what, const std::string& path, int err) {
    return what + "（" + path + "）：" + std::strerror(err);
}

Error saveError(const std::string& why) { return Error::of("保存失败: " + why); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The length of the UTF-8 sequence starting at s[i]; invalid bytes count one each.
size_t charLen(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte decides the length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3 and 0xF0–0xF7 gives
    // 4. For example, 0xE4 >> 4 is 14, so the length is 3. A truncated sequence or a missing
    // continuation byte counts as 1, so callers always advance.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// localtime_r fills a local struct rather than a shared static one. Folder dates and name prefixes
// both come from the clock's wall time through here.
std::tm localTime(Clock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.wallNow());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// Pads to two digits, so 7 becomes "07".
std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// mkdir -p with 0755 for the folders made here.
Error makeFolders(const std::string& dir) {
    // Tries mkdir on every prefix that ends before a '/' and then on the whole path. Starting at i
    // = 1 skips the empty prefix of an absolute path, so "/a/b" tries "/a" and then "/a/b". mkdir
    // errors are only remembered; the final stat decides success, and a remembered errno is
    // preferred in the message.
    int lastErr = 0;
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) lastErr = errno;
    }
    // stat follows links, so a link to a folder passes the check.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return Error::of("创建下载目录失败: " + sysText("创建文件夹", dir, lastErr ? lastErr : errno));
    if (!S_ISDIR(st.st_mode)) return Error::of("创建下载目录失败: " + sysText("创建文件夹", dir, ENOTDIR));
    return {};
}

// Falls back from label to prompt to "未命名", each first passed through safeName.
std::string resultName(const GenerateRequest& req) {
    std::string name = safeName(req.label);
    if (name.empty()) name = safeName(req.prompt);
    if (name.empty()) name = "未命名";
    return name;
}

// Tries "HHMMSS_name.ext", then "HHMMSS_name_1.ext", … with `take`, which answers 0 when the
// name is ours now, EEXIST when it is taken, or another errno that ends the claim.
template <class Take>
Result<std::string> claimName(const SaveContext& ctx, const std::string& folder, std::string_view ext,
                              const GenerateRequest& req, Take take) {
    // The time is read again on every try, so a second that ticks over between tries changes the
    // prefix while n keeps counting. With "cat", ".png" and a time of 14:03:09, the tries are
    // "140309_cat.png", then "140309_cat_1.png", and so on.
    const std::string name = resultName(req);
    for (int n = 0; n <= kMaxClaims; ++n) {
        const std::tm tm = localTime(*ctx.clock);
        std::string file = twoDigits(tm.tm_hour) + twoDigits(tm.tm_min) + twoDigits(tm.tm_sec) + "_" + name;
        if (n > 0) file += "_" + std::to_string(n);
        file.append(ext);
        const std::string candidate = joinPath(folder, file);
        int err = take(candidate);
        if (err == 0) return {candidate, {}};
        // Only EEXIST moves on to the next name; any other code ends the claim at once.
        if (err != EEXIST) return Result<std::string>::fail(saveError(sysText("创建文件", candidate, err)));
    }
    return Result<std::string>::fail(saveError("同名文件太多（" + joinPath(folder, name) + "）"));
}

// Loops over short writes and retries EINTR. It returns 0 when everything was written, otherwise
// the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

// Each random byte becomes two lower-case hex digits, so 8 bytes give the 16 digits that
// isResultTempName expects. std::random_device fills the bytes only when RAND_bytes reports
// failure.
std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        std::random_device rd;
        for (auto& c : raw) c = static_cast<char>(rd());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace

// Only ASCII bytes are dropped, so multibyte UTF-8 passes whole. Trimming again catches space
// uncovered by removals: " : a" trims to ": a", loses ':' to become " a", and trims to "a".
std::string safeName(std::string_view text) {
    std::string s = trimUnicodeSpace(text);
    std::string kept;
    kept.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*' ||
            c == '"')
            continue;
        kept += c;
    }
    kept = trimUnicodeSpace(kept);
    size_t i = 0, count = 0;
    while (i < kept.size() && count < kNameCodePoints) {
        i += charLen(kept, i);
        ++count;
    }
    kept.resize(i);
    // "." and ".." would name the folder itself or its parent.
    if (kept.find_first_not_of('.') == std::string::npos) return {};
    return kept;
}

// The content type is lower-cased and searched by substring in this order. So "IMAGE/JPEG" gives
// ".jpg", "video/mp4" gives ".mp4", and an unlisted type such as gif gives ".png".
std::string extFromContentType(std::string_view contentType) {
    const std::string ct = lower(contentType);
    if (ct.find("png") != std::string::npos) return ".png";
    if (ct.find("webp") != std::string::npos) return ".webp";
    if (ct.find("mp4") != std::string::npos) return ".mp4";
    if (ct.find("jpeg") != std::string::npos || ct.find("jpg") != std::string::npos) return ".jpg";
    return ".png";
}

std::string extFromURL(std::string_view url) {
    url = url.substr(0, url.find('?'));
    for (size_t i = url.size(); i-- > 0;) {
        const char c = url[i];
        if (c == '/' || c == '\\') return {};
        if (c == '.') {
            const std::string ext(url.substr(i));
            const std::string l = lower(ext);
            if (l == ".png" || l == ".jpg" || l == ".jpeg" || l == ".webp" || l == ".gif" || l == ".mp4") return ext;
            return {};
        }
    }
    return {};
}

// A saveDir is used only when absClean accepts it and it is one of ctx.dirs. Otherwise the base is
// a "year-month-day" folder under downloadDir; tm_year counts from 1900 and tm_mon from 0, hence
// the offsets. An empty or dots-only group keeps files directly in the base.
Result<std::string> resultFolder(const SaveContext& ctx, const GenerateRequest& req) {
    std::string base;
    if (!req.saveDir.empty() && ctx.dirs) {
        if (auto abs = absClean(req.saveDir); abs && ctx.dirs->has(*abs)) base = *abs;
    }
    if (base.empty()) {
        if (ctx.downloadDir.empty()) return Result<std::string>::fail(Error::of("创建下载目录失败: 没有设置下载目录"));
        const std::tm tm = localTime(*ctx.clock);
        base = joinPath(ctx.downloadDir, std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" +
                                             twoDigits(tm.tm_mday));
    }
    std::string folder = base;
    if (std::string group = safeName(req.group); !group.empty()) folder = joinPath(base, group);
    if (Error e = makeFolders(folder)) return Result<std::string>::fail(e);
    return {folder, {}};
}

Result<std::string> claimResultPath(const SaveContext& ctx, std::string_view ext, const GenerateRequest& req) {
    auto folder = resultFolder(ctx, req);
    if (!folder.ok()) return folder;
    // The claim creates an empty file exclusively and refuses a link at the name; EINTR retries
    // the same name.
    return claimName(ctx, folder.value, ext, req, [](const std::string& candidate) {
        for (;;) {
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return 0;
            }
            if (errno != EINTR) return errno;
        }
    });
}

// If the write fails, the temporary file's destructor closes and removes it as `tmp` leaves scope.
Result<std::string> saveResult(const SaveContext& ctx, std::string_view bytes, std::string_view contentType,
                               std::string_view ext, const GenerateRequest& req) {
    const std::string extension = ext.empty() ? extFromContentType(contentType) : std::string(ext);
    auto folder = resultFolder(ctx, req);
    if (!folder.ok()) return folder;
    auto tmp = ResultTempFile::create(folder.value);
    if (!tmp.ok()) return Result<std::string>::fail(tmp.err);
    if (Error e = tmp.value->write(bytes)) return Result<std::string>::fail(e);
    return tmp.value->place(ctx, extension, req);
}

// ---- ResultTempFile ------------------------------------------------------------------------------

bool isResultTempName(std::string_view name) {
    // The name must be exactly 8 + 16 + 5 = 29 bytes, with only 0–9 and a–f in the middle.
    constexpr std::string_view head = ".lumora-", tail = ".part";
    if (name.size() != head.size() + 16 + tail.size()) return false;
    if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
    for (char c : name.substr(head.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

// fdopendir takes over the descriptor it is given and closedir closes it, so listing uses a dup
// and dirFd stays open for fstatat, unlinkat and openat. Subfolders are entered only after the
// stream closes, so one level holds one stream. AT_SYMLINK_NOFOLLOW reports links as links, which
// are neither folders nor regular files, so they are skipped. At depth 0 subfolders are not
// entered.
int sweepFolder(int dirFd, int64_t cutoffSec, int depth) {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    int removed = 0;
    std::vector<std::string> below;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) below.push_back(name);
            continue;
        }
        if (!S_ISREG(st.st_mode) || !isResultTempName(name)) continue;
        // Whole seconds are compared, and <= removes a file that is exactly 24 hours old.
        if (static_cast<int64_t>(st.st_mtim.tv_sec) <= cutoffSec && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    for (const auto& name : below) {
        // O_NOFOLLOW makes the open fail on a link, so an entry swapped for a link after the stat
        // is not entered.
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        removed += sweepFolder(sub, cutoffSec, depth - 1);
        ::close(sub);
    }
    return removed;
}

}  // namespace

// cutoff is now minus 24 hours, in seconds since the epoch. An empty or unopenable root removes
// nothing and answers 0.
int sweepStaleTempFiles(const std::string& root, std::chrono::system_clock::time_point now, int depth) {
    if (root.empty()) return 0;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int64_t cutoff =
        std::chrono::duration_cast<std::chrono::seconds>((now - std::chrono::hours(24)).time_since_epoch()).count();
    const int removed = sweepFolder(fd, cutoff, depth);
    ::close(fd);
    return removed;
}

// Up to 8 fresh names are tried. EEXIST or EINTR moves on to a new name; any other error stops at
// once. fchmod sets 0644 regardless of the umask that masks open's mode; its result is ignored.
Result<std::unique_ptr<ResultTempFile>> ResultTempFile::create(const std::string& folder) {
    using R = Result<std::unique_ptr<ResultTempFile>>;
    for (int tries = 0; tries < 8; ++tries) {
        const std::string path = joinPath(folder, ".lumora-" + randomHex(8) + ".part");
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return R::fail(saveError(sysText("创建文件", path, errno)));
        }
        (void)::fchmod(fd, 0644);
        return {std::unique_ptr<ResultTempFile>(new ResultTempFile(path, fd)), {}};
    }
    return R::fail(saveError("临时文件名用完了（" + folder + "）"));
}

ResultTempFile::~ResultTempFile() { discard(); }

// Acts only while the descriptor is open. Once place sets fd_ to -1, the destructor leaves the
// path alone.
void ResultTempFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }
}

// Truncates and rewinds so a restarted download starts over. The first error sticks: every later
// reset or write returns it.
Error ResultTempFile::reset() {
    if (failure_) return failure_;
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
        failure_ = saveError(sysText("写入文件", path_, fd_ < 0 ? EBADF : errno));
    return failure_;
}

Error ResultTempFile::write(std::string_view chunk) {
    if (failure_) return failure_;
    if (fd_ < 0) return failure_ = saveError(sysText("写入文件", path_, EBADF));
    if (int err = writeAll(fd_, chunk)) failure_ = saveError(sysText("写入文件", path_, err));
    return failure_;
}

// Any read, sniff, plan or embed failure returns no error and leaves the file as downloaded.
// Pieces that carry bytes are written as they are. Pieces without bytes copy `length` bytes from
// `offset` of the current file in chunks of up to 1,048,576 bytes. The new file is created in the
// same folder, or "." when the path has no slash.
Error ResultTempFile::addRecipe(const Recipe& recipe) {
    // Pictures are rewritten in memory; larger files than this keep no recipe.
    constexpr uint64_t kMaxPictureBytes = 256ull << 20;
    if (failure_ || fd_ < 0) return failure_;
    auto src = fdSource(fd_);
    std::string head;
    // Reads up to the first 12 bytes, or fewer when the file is shorter, for sniffing.
    if (!src->readAt(0, static_cast<size_t>(std::min<uint64_t>(src->size(), 12)), head)) return {};
    const std::string json = recipeToJSON(recipe);
    std::vector<Mp4Piece> pieces;
    if (looksLikeMp4(head)) {
        auto plan = planMp4Recipe(*src, recipe.prompt, json);
        if (!plan.ok()) return {};
        pieces = std::move(plan.value.pieces);
    } else {
        // An unknown format or a file above 268,435,456 bytes stays as it came.
        if (sniffImageFormat(head) == ImageFormat::Unknown || src->size() > kMaxPictureBytes) return {};
        std::string bytes;
        if (!src->readAt(0, static_cast<size_t>(src->size()), bytes)) return {};
        auto out = embedRecipeImage(bytes, {recipe.prompt, "Lumora " + recipe.version, json});
        if (!out.ok()) return {};
        pieces.push_back({0, 0, std::move(out.value)});
    }
    const size_t slash = path_.rfind('/');
    auto next = ResultTempFile::create(slash == std::string::npos ? std::string(".") : path_.substr(0, slash));
    // Returning here lets `next`'s destructor remove the partial copy. This file keeps its
    // contents, but failure_ is now set, so place discards it.
    if (!next.ok()) return failure_ = next.err;
    std::string buf;
    for (const auto& p : pieces) {
        if (!p.bytes.empty()) {
            if (Error e = next.value->write(p.bytes)) return failure_ = e;
            continue;
        }
        for (uint64_t done = 0; done < p.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(p.length - done, 1 << 20));
            if (!src->readAt(p.offset + done, n, buf)) return failure_ = saveError(sysText("读取文件", path_, EIO));
            if (Error e = next.value->write(buf)) return failure_ = e;
            done += n;
        }
    }
    // The new file takes this one's place; the old one goes.
    ::close(fd_);
    ::unlink(path_.c_str());
    path_ = std::move(next.value->path_);
    fd_ = next.value->fd_;
    // Clearing next's descriptor stops its destructor from closing or unlinking the file this
    // object now owns.
    next.value->fd_ = -1;
    return {};
}

// A failed close counts as a write error because close can report a write the system deferred. fd_
// becomes -1 before any rename, so the destructor never touches the path afterwards. If the folder
// cannot be made, the temporary file is removed.
Result<std::string> ResultTempFile::place(const SaveContext& ctx, std::string_view ext, const GenerateRequest& req) {
    using R = Result<std::string>;
    if (failure_) {
        discard();
        return R::fail(failure_);
    }
    if (::close(fd_) != 0) {
        int err = errno;
        fd_ = -1;
        ::unlink(path_.c_str());
        return R::fail(saveError(sysText("写入文件", path_, err)));
    }
    fd_ = -1;
    auto folder = resultFolder(ctx, req);
    if (!folder.ok()) {
        ::unlink(path_.c_str());
        return folder;
    }
    // The rename that refuses to replace is the claim itself.
    bool noReplace = true;
    auto placed = claimName(ctx, folder.value, ext, req, [&](const std::string& candidate) {
        if (noReplace) {
            // A rename with RENAME_NOREPLACE claims and moves in one step. EINVAL, ENOSYS or
            // ENOTSUP means the flag is unsupported; noReplace is captured by reference, so later
            // candidates go straight to the fallback.
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return 0;
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
            noReplace = false;  // a file system without it: claim by creating, then replace
        }
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        if (::rename(path_.c_str(), candidate.c_str()) == 0) return 0;
        int err = errno;
        ::unlink(candidate.c_str());
        // A failed rename removes the placeholder. EEXIST is turned into EIO so that claimName
        // ends here instead of reading it as a taken name.
        return err == EEXIST ? EIO : err;
    });
    // Only failure needs cleanup; after success the temporary path no longer exists.
    if (!placed.ok()) ::unlink(path_.c_str());
    return placed;
}

}  // namespace lumora
