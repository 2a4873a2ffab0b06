/*
 * Checks a gateway for a newer build and replaces the running executable with it. check fetches
 * the manifest from the configured base address, caches it in upd_ under updMu_, and reports
 * whether its version is newer. apply lets one attempt run at a time, reuses the cached manifest
 * or checks again, and confirms the digest, the download's origin, the executable path and a
 * writable folder before downloadAndSwap. That step downloads to a .new sibling, verifies it,
 * swaps it in under the executable's name with the old file kept as .old, and asks the restarter
 * for a successor. cleanupOldExe later deletes the leftover .old file.
 */
#include "update/update.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "gateway/verified_download.h"

namespace lumora {

namespace {

constexpr const char* kNoBaseURL = "还没有设置服务器地址";
constexpr const char* kCheckNoResponse = "检查更新失败：连不上服务器";
constexpr const char* kUpToDate = "已经是最新版本";
constexpr const char* kNoDigest = "更新信息缺少校验值，拒绝安装";
constexpr const char* kBadBase = "服务器地址不对";
constexpr const char* kBadURL = "更新地址不对";
constexpr const char* kForeign = "更新地址不在本服务器上，已拒绝";
constexpr const char* kNotHTTPS = "服务器地址不是 https，不能自动更新，请手动下载新版";
constexpr const char* kPackaged = "这份程序是系统软件包安装的，请用系统的软件包管理器更新";
constexpr const char* kReadOnly = "程序所在文件夹不可写，没法自动更新。把软件挪到普通文件夹，或者手动下载新版";
constexpr const char* kDownloadNoResponse = "下载新版本失败：连不上服务器";
constexpr const char* kDigest = "新版本校验没通过，已放弃安装（下载可能被截断或篡改）";
constexpr const char* kNotForHere = "下载的新版本不是这台电脑能运行的程序，已放弃安装";
constexpr const char* kBusy = "已经在更新了，请等这一次完成";
constexpr const char* kRestartFailed = "新版本已装好，但自动重启失败——请手动重新打开";
constexpr const char* kNoExe = "找不到正在运行的程序文件，没法自动更新，请手动下载新版";

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

int64_t versionPart(std::string_view p) {
    // A part reads as a decimal number only when it is one whole: "19beta" counts as 0.
    if (p.empty() || p.size() > 18) return 0;
    // The 18-digit cap keeps v below 10^18, so v * 10 never overflows int64_t; an empty or longer
    // part also reads as 0.
    int64_t v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Splits on dots after trimming and dropping one leading 'v': "v1.10" gives [1, 10], "1..2" gives
// [1, 0, 2], and an empty string gives [0].
std::vector<int64_t> versionParts(std::string_view v) {
    v = trim(v);
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::vector<int64_t> out;
    while (true) {
        size_t dot = v.find('.');
        out.push_back(versionPart(v.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

Error sysError(int err) { return Error::of(std::strerror(err)); }

// Flushes the directory itself so renames made in it survive a crash; a failed open or fsync is
// ignored.
void syncDir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// Reads at most the first 24 bytes (the identification block plus e_type and e_machine) for
// elfRunsHere; an unopenable, empty or short file fails with kNotForHere.
Error vetELF(const std::string& path) {
    char head[EI_NIDENT + 8] = {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t n = fd.valid() ? ::read(fd.get(), head, sizeof head) : -1;
    if (n <= 0 || !elfRunsHere(std::string_view(head, static_cast<size_t>(n)))) return Error::of(kNotForHere);
    return {};
}

// Redirects are followed only on the gateway's own origin.
std::function<bool(const Url&)> stayOn(const std::optional<Url>& base) {
    // The base is captured by copy, so the predicate stays valid after the caller's optional is
    // gone; with no base, every redirect is refused.
    return [base](const Url& next) { return base && onGatewayOrigin(*base, next); };
}

// The answer came from the gateway itself, and is not a redirect left unfollowed.
bool answeredOnGateway(const std::optional<Url>& base, const HttpStream& resp) {
    auto answered = parseURL(resp.url());
    const int st = resp.status();
    // A 3xx carrying a Location header is a redirect that mayFollow refused, so resp describes the
    // refused hop; a 3xx without one counts as the gateway's own answer.
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    return base && answered && onGatewayOrigin(*base, *answered) && !(redirect && !resp.header("Location").empty());
}

}  // namespace

// Compares part by part as numbers, padding the shorter list with zeros: "1.2" equals "1.2.0",
// "v1.10" is newer than "1.9" because 10 > 9, and "1.19beta" equals "1.0".
int cmpVersion(std::string_view a, std::string_view b) {
    auto pa = versionParts(a), pb = versionParts(b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

// Needs a JSON object with a non-empty version string; a key that is absent leaves its field
// empty, but a key present with a non-string value rejects the whole manifest.
std::optional<UpdateManifest> parseUpdateManifest(std::string_view body) {
    auto parsed = parseJSON(body);
    if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
    UpdateManifest m;
    for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url},
                              std::pair{"sha256", &m.sha256}, std::pair{"notes", &m.notes}}) {
        const json* v = memberCI(parsed.value, key);
        if (!v) continue;
        if (!v->is_string()) return std::nullopt;
        *field = v->get<std::string>();
    }
    if (m.version.empty()) return std::nullopt;
    return m;
}

json toJSON(const UpdateInfo& info) {
    return json{
        {"current", info.current}, {"latest", info.latest}, {"available", info.available}, {"notes", info.notes}};
}

bool updateBaseAllowed(const Url& base) { return isTrustedDownloadURL(base); }

// The scheme must equal the base's, so http and https on the same host and port count as different
// origins.
bool onGatewayOrigin(const Url& base, const Url& addr) {
    return isWebScheme(addr) && addr.scheme == base.scheme && sameHostPort(base, addr);
}

// head needs at least 20 bytes because e_type is read from bytes 16-17 and e_machine from 18-19,
// in the host's byte order; the file must match this build's word size, byte order and
// architecture and be ET_EXEC or ET_DYN, the latter covering position-independent executables.
bool elfRunsHere(std::string_view head) {
    if (head.size() < 20 || head.substr(0, 4) != std::string_view(ELFMAG, SELFMAG)) return false;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
    const unsigned cls = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const unsigned order = ELFDATA2LSB;
    const unsigned machine = byte(18) | (byte(19) << 8);
#else
    const unsigned order = ELFDATA2MSB;
    const unsigned machine = (byte(18) << 8) | byte(19);
#endif
#if defined(__x86_64__)
    const unsigned ours = EM_X86_64;
#elif defined(__aarch64__)
    const unsigned ours = EM_AARCH64;
#elif defined(__i386__)
    const unsigned ours = EM_386;
#elif defined(__arm__)
    const unsigned ours = EM_ARM;
#elif defined(__riscv)
    const unsigned ours = EM_RISCV;
#else
    const unsigned ours = EM_NONE;
#endif
    const unsigned type = order == ELFDATA2LSB ? (byte(16) | (byte(17) << 8)) : ((byte(16) << 8) | byte(17));
    return byte(EI_CLASS) == cls && byte(EI_DATA) == order && machine == ours && (type == ET_EXEC || type == ET_DYN);
}

Result<UpdateInfo> Updater::check(const Lifetime& life) {
    using R = Result<UpdateInfo>;
    // The reply for nothing to install: latest equals current and available is false.
    UpdateInfo none{env_.currentVersion, env_.currentVersion, "", false};
    const std::string base = trimBaseURL(trimUnicodeSpace(env_.baseURL ? env_.baseURL() : std::string()));
    if (base.empty()) return R::fail(Error::of(kNoBaseURL));
    auto baseURL = parseURL(base);
    // An address that does not parse passes this test, but stayOn then refuses every redirect and
    // answeredOnGateway fails, so the check ends with kForeign.
    if (baseURL && !updateBaseAllowed(*baseURL)) return R::fail(Error::of(kNotHTTPS));

    HttpRequest req;
    req.url = base + kUpdateManifestPath;
    req.mayFollow = stayOn(baseURL);
    auto opened = env_.http->open(req, life);
    if (!opened.ok()) return R::fail(Error::of(kCheckNoResponse));
    auto& resp = *opened.value;
    // A manifest from elsewhere (a redirect that was not followed) is no manifest of this gateway.
    if (!answeredOnGateway(baseURL, resp)) return R::fail(Error::of(kForeign));
    // Any other status, such as a 404, means no update rather than an error; an unparsable
    // manifest below gives the same reply.
    if (resp.status() != 200) return {none, {}};
    auto body = resp.readAll(env_.maxManifestBytes);
    if (!body.ok()) return R::fail(wrap("检查更新失败", Error::of(kNoResponse), true));
    auto m = parseUpdateManifest(body.value);
    if (!m) return {none, {}};
    {
        std::lock_guard lock(updMu_);
        // Cached for applyHeld, which uses it instead of fetching again; each successful check
        // replaces it.
        upd_ = *m;
    }
    // available is true only for a strictly newer manifest version, so an equal or older one
    // reports false.
    return {{env_.currentVersion, m->version, m->notes, cmpVersion(m->version, env_.currentVersion) > 0}, {}};
}

Error Updater::apply(const Lifetime& life) {
    // The package manager owns an installed copy: refused before any probe or request.
    if (env_.systemInstalled && env_.systemInstalled()) return Error::of(kPackaged);
    // After a swap in this process every further apply only reports that the restart failed,
    // without downloading again.
    if (swapped_) return Error::of(kRestartFailed);
    // try_to_lock makes a concurrent apply fail at once with kBusy instead of waiting for the
    // running one.
    std::unique_lock one(applyMu_, std::try_to_lock);
    if (!one.owns_lock()) return Error::of(kBusy);
    // The restarter must also be free and not already starting a successor.
    auto turn = env_.restarter->tryTake();
    if (!turn || env_.restarter->started()) return Error::of(kRestartBusy);
    return applyHeld(life);
}

Error Updater::applyHeld(const Lifetime& life) {
    std::optional<UpdateManifest> m;
    {
        std::lock_guard lock(updMu_);
        m = upd_;
    }
    // check takes updMu_ itself, which is why the block above releases the lock before this call.
    if (!m) {
        auto checked = check(life);
        if (!checked.ok()) return checked.err;
        std::lock_guard lock(updMu_);
        m = upd_;
    }
    // Checked again for a cached manifest too: one whose version is equal to or older than the
    // current one ends here.
    if (!m || cmpVersion(m->version, env_.currentVersion) <= 0) return Error::of(kUpToDate);
    // A manifest without a digest is refused, since the download is verified against it.
    if (trim(m->sha256).empty()) return Error::of(kNoDigest);

    // The base is read again rather than taken from check, so an address changed since the check
    // applies here.
    auto base = parseURL(trimBaseURL(trimUnicodeSpace(env_.baseURL ? env_.baseURL() : std::string())));
    if (!base) return Error::of(kBadBase);
    if (!updateBaseAllowed(*base)) return Error::of(kNotHTTPS);
    const std::string ref(trim(m->url));
    // The manifest's url may be relative and is resolved against the base; an empty one is
    // kBadURL.
    auto from = ref.empty() ? std::nullopt : resolveURL(*base, ref);
    if (!from) return Error::of(kBadURL);
    if (!onGatewayOrigin(*base, *from)) return Error::of(kForeign);

    const std::string exe = env_.exePath ? env_.exePath() : std::string();
    // Only an absolute path is accepted; the .new and .old names and the folder are derived from
    // it.
    if (exe.empty() || exe.front() != '/') return Error::of(kNoExe);
    if (!env_.dirWritable || !env_.dirWritable(parentDir(exe))) return Error::of(kReadOnly);
    return downloadAndSwap(*from, *m, exe, life);
}

Error Updater::downloadAndSwap(const Url& from, const UpdateManifest& m, const std::string& exe, const Lifetime& life) {
    auto base = parseURL(trimBaseURL(trimUnicodeSpace(env_.baseURL())));
    HttpRequest req;
    req.url = from.full;
    req.mayFollow = stayOn(base);
    auto opened = env_.slow->open(req, life);
    if (!opened.ok()) return Error::of(kDownloadNoResponse);
    auto& resp = *opened.value;
    if (!answeredOnGateway(base, resp)) return Error::of(kForeign);
    if (resp.status() != 200) return Error::of("下载新版本失败（" + std::to_string(resp.status()) + "）");

    const std::string dir = parentDir(exe);
    // Both siblings sit in the executable's own folder, so the renames below stay on one file
    // system.
    const std::string fresh = exe + ".new", old = exe + ".old";
    VerifiedDownloadOptions o;
    o.bufferBytes = env_.chunkBytes;
    o.maxBytes = env_.maxBytes;
    o.announcedSize = resp.contentLength();
    o.reportUnknownSize = true;
    o.progress = env_.progress;
    o.mode = 0755;
    o.vet = vetELF;
    // failedAt names the step that stopped the download, and each step maps to its own message
    // below.
    auto got = downloadVerified(resp, fresh, m.sha256, o);
    switch (got.failedAt) {
        case DownloadStep::None:
            break;
        case DownloadStep::Read:
            // A read failure after cancellation is reported as cancelled rather than as a lost
            // connection.
            return wrap("下载新版本失败", Error::of(life.cancelled() ? "已取消" : kNoResponse), true);
        case DownloadStep::Digest:
            return Error::of(kDigest);
        case DownloadStep::Vet:
            // The vet's own Error, kNotForHere from vetELF, is returned as it is.
            return got.cause;
        case DownloadStep::Create:
        case DownloadStep::Write:
        case DownloadStep::Close:
        case DownloadStep::Rename:
            return wrap("写入新版本失败", got.cause, true);
    }

    // renameFn and linkFn replace the system calls when set; both are read as 0 on success with
    // errno set on failure.
    const auto renameFile = [this](const std::string& from, const std::string& to) {
        return env_.renameFn ? env_.renameFn(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
    };
    const auto linkFile = [this](const std::string& from, const std::string& to) {
        return env_.linkFn ? env_.linkFn(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str());
    };
    // The swap. From here on this process's own settings must not overwrite the successor's.
    // The running file gets its second name first, then one rename puts the new one in its
    // place: a process that dies at any moment leaves a whole program under the name. A file
    // system without hard links (FAT, exFAT) gets two renames instead.
    (void)::unlink(old.c_str());
    // A leftover .old is unlinked first because link fails when its target exists; after linking,
    // exe and old name the same file, so exe never goes missing.
    const bool linked = linkFile(exe, old) == 0;
    if (!linked) {
        const int err = errno;
        // Only these errors are taken to mean hard links are unavailable; any other failure aborts
        // with fresh removed and exe untouched.
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
            ::unlink(fresh.c_str());
            return wrap("替换失败", sysError(err), true);
        }
        // This fallback moves exe away, so until the next rename nothing exists under that name.
        if (renameFile(exe, old) != 0) {
            Error e = sysError(errno);
            ::unlink(fresh.c_str());
            return wrap("替换失败", e, true);
        }
    }
    // rename replaces exe in a single step with the new program.
    if (renameFile(fresh, exe) != 0) {
        Error e = sysError(errno);
        // Undo: after a link, exe still names the old program and only the extra name goes; after
        // the fallback rename, old is moved back to exe.
        if (linked)
            (void)::unlink(old.c_str());
        else
            (void)::rename(old.c_str(), exe.c_str());
        ::unlink(fresh.c_str());
        syncDir(dir);
        return wrap("替换失败", e, true);
    }
    syncDir(dir);
    // Set before the restart so a later apply does not swap again; onSwapped then stops this
    // process writing settings, as required above.
    swapped_ = true;
    if (env_.onSwapped) env_.onSwapped();
    if (env_.restarter->startSuccessor(exe, dir)) return Error::of(kRestartFailed);
    return {};
}

// Tries up to attempts times, pausing between tries; it stops when the file is gone, when an
// unlink succeeds, or when the sleep returns false, and never sleeps after the last try.
void cleanupOldExe(const std::string& exePath, Clock& clock, const Lifetime& life, int attempts,
                   std::chrono::milliseconds pause, const std::function<int(const char*)>& unlinkFn) {
    if (exePath.empty()) return;
    const std::string old = exePath + ".old";
    for (int i = 0; i < attempts; ++i) {
        struct stat st {};
        // Any lstat error other than ENOENT still goes on to the unlink.
        if (::lstat(old.c_str(), &st) != 0 && errno == ENOENT) return;
        int rc = unlinkFn ? unlinkFn(old.c_str()) : ::unlink(old.c_str());
        if (rc == 0) return;
        if (i + 1 < attempts && !clock.sleepFor(pause, life)) return;
    }
}

}  // namespace lumora
