#include "gateway/verified_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/digest.h"
#include "base/unique_fd.h"

namespace lumora {

namespace {

Error sysError(int err) { return Error::of(std::strerror(err)); }

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Progress that only moves forward and stays within [0, 1].
class ForwardProgress {
public:
    explicit ForwardProgress(std::function<void(double)> fn) : fn_(std::move(fn)) {}
    void report(double f) {
        if (!fn_) return;
        f = std::clamp(f, 0.0, 1.0);
        if (f < last_) return;
        last_ = f;
        fn_(f);
    }

private:
    std::function<void(double)> fn_;
    double last_ = 0;
};

Error writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysError(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

constexpr char kPartMark[] = ".part-";
// A part file is a leftover when no download holds it and it has not changed for this long.
constexpr int64_t kStalePartSeconds = 60;

// Removes the part files that downloads of `finalPath` left behind when their process died.
void removeStaleParts(const std::string& finalPath) {
    const auto slash = finalPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
    const std::string prefix = finalPath.substr(slash == std::string::npos ? 0 : slash + 1) + std::string(kPartMark);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    while (const dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        // Exactly the mkostemp form: the prefix and six more characters.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        UniqueFd f(::openat(::dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!f.valid()) continue;
        struct stat st {};
        if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - static_cast<int64_t>(st.st_mtim.tv_sec) < kStalePartSeconds) continue;
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a download is still writing it
        (void)::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

}  // namespace

bool digestMatches(std::string_view computedHex, std::string_view publishedHex) {
    publishedHex = trimSpace(publishedHex);
    if (publishedHex.empty() || computedHex.size() != publishedHex.size()) return false;
    for (size_t i = 0; i < computedHex.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(computedHex[i])) !=
            std::tolower(static_cast<unsigned char>(publishedHex[i])))
            return false;
    return true;
}

VerifiedDownloadResult downloadVerified(HttpStream& body, const std::string& finalPath, std::string_view sha256Hex,
                                        const VerifiedDownloadOptions& opts) {
    VerifiedDownloadResult out;
    removeStaleParts(finalPath);
    // A part file of this call alone: two downloads of one file (two programs, two data
    // folders) never write, vet or rename each other's. mkostemp creates it exclusively, 0600.
    std::string part = finalPath + kPartMark + "XXXXXX";
    UniqueFd fd(::mkostemp(part.data(), O_CLOEXEC));
    if (!fd.valid()) {
        out.failedAt = DownloadStep::Create;
        out.cause = sysError(errno);
        return out;
    }
    struct stat made {};
    (void)::fstat(fd.get(), &made);
    // Locked until this call returns (through a read-only descriptor, which stays open while
    // the vet runs the file), so another download's clean-up never takes it for a leftover.
    UniqueFd hold(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (hold.valid()) (void)::flock(hold.get(), LOCK_EX);
    auto fail = [&](DownloadStep step, Error cause, bool removePart) {
        if (removePart) ::unlink(part.c_str());
        out.failedAt = step;
        out.cause = std::move(cause);
        return out;
    };
    // Whether the part name still names the file this call made (and no one put another there).
    auto stillOurs = [&] {
        struct stat now {};
        return ::lstat(part.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino;
    };

    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return fail(DownloadStep::Write, Error::of("SHA-256 unavailable"), true);

    ForwardProgress progress(opts.progress);
    std::vector<char> buf(std::max<size_t>(opts.bufferBytes, 1));
    uint64_t budget = opts.maxBytes;
    bool ended = false;
    while (!ended) {
        // Fill the buffer (or reach the end), then write, hash and report once.
        size_t filled = 0;
        while (filled < buf.size() && budget > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size() - filled, budget));
            auto got = body.read(buf.data() + filled, want);
            if (!got.ok()) {
                // What arrived before the break is of no use: the download is abandoned.
                fd.reset();
                return fail(DownloadStep::Read, got.err, true);
            }
            if (got.value == 0) {
                ended = true;
                break;
            }
            filled += got.value;
            budget -= got.value;
        }
        if (budget == 0) ended = true;
        if (filled == 0) break;
        if (Error e = writeAll(fd.get(), buf.data(), filled)) {
            fd.reset();
            return fail(DownloadStep::Write, e, true);
        }
        EVP_DigestUpdate(md.get(), buf.data(), filled);
        out.bytes += filled;
        if (opts.announcedSize > 0)
            progress.report(static_cast<double>(out.bytes) / static_cast<double>(opts.announcedSize));
        else if (opts.reportUnknownSize && opts.progress)
            opts.progress(-1);
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    if (!digestMatches(hexDigits(digest, len), sha256Hex)) {
        fd.reset();
        return fail(DownloadStep::Digest, Error::of("digest mismatch"), true);
    }
    if (opts.mode != 0 && ::fchmod(fd.get(), opts.mode) != 0) {
        int err = errno;
        fd.reset();
        return fail(DownloadStep::Write, sysError(err), true);
    }
    // On disk before it can be renamed into place: a crash never leaves a short file there.
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        fd.reset();
        return fail(DownloadStep::Write, sysError(err), true);
    }
    // Closed before the vet: a file still open for writing cannot be executed (ETXTBSY).
    if (::close(fd.release()) != 0) return fail(DownloadStep::Close, sysError(errno), true);
    if (!stillOurs()) return fail(DownloadStep::Rename, Error::of("the part file was replaced"), false);
    if (opts.vet) {
        if (Error e = opts.vet(part)) return fail(DownloadStep::Vet, e, true);
    }
    if (!stillOurs()) return fail(DownloadStep::Rename, Error::of("the part file was replaced"), false);
    if (::rename(part.c_str(), finalPath.c_str()) != 0) return fail(DownloadStep::Rename, sysError(errno), true);
    progress.report(1);
    return out;
}

}  // namespace lumora
