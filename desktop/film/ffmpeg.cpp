/*
 * Finds an ffmpeg program to run, or fetches one from the configured server when none is found.
 * findFFmpeg searches in a fixed order: an environment override, then the program's folder, the
 * data folder and the search path, or for an installed build the search path before the data
 * folder. ensureFFmpeg uses what findFFmpeg returns; otherwise it waits for the process-wide
 * download turn, searches again and calls download. download reads a manifest for the expected
 * SHA-256 and size, then fetches the executable and hands it to downloadVerified, which checks it
 * with vetRunsHere. Each failure is mapped to a message for the user.
 */
#include "film/ffmpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/jsonio.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "gateway/verified_download.h"
#include "platform/childproc.h"

namespace lumora {

namespace {

constexpr const char* kNoBaseURL = "还没有设置服务器地址，装不了合成组件";
constexpr const char* kNoResponse = "下载合成组件失败：连不上服务器";
constexpr const char* kNotPublished = "服务器上还没有发布合成组件（ffmpeg），联系管理员或稍后再试";
constexpr const char* kNotHTTPS = "服务器地址不是 https，不能下载合成组件";
constexpr const char* kDigestMismatch = "合成组件校验没通过，已放弃（下载可能被截断或篡改），重试一次试试";
constexpr const char* kWontRun = "下载的合成组件在这台电脑上运行不了，已放弃";

// Any kind of entry counts, and stat follows symlinks, so a link to an existing file counts as
// well.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// access checks execute permission for the process's real user, and stat follows symlinks to the
// file they point at.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Entries are tried in order and the first executable wins; an empty result means none matched.
// For "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x are tried.
std::string onSearchPath(std::string_view searchPath, std::string_view name) {
    while (true) {
        size_t colon = searchPath.find(':');
        std::string_view dir = searchPath.substr(0, colon);
        // An empty entry would mean the working folder: never a place to take a program from.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = joinPath(dir, name);
            if (isExecutableFile(candidate)) return candidate;
        }
        // The last entry has now been tried, whether or not it had a trailing colon.
        if (colon == std::string_view::npos) return "";
        searchPath.remove_prefix(colon + 1);
    }
}

// The answering URL must be one a published executable may come from.
bool trusted(std::string_view url) {
    // A URL that fails to parse counts as untrusted.
    auto u = parseURL(url);
    return u && isTrustedDownloadURL(*u);
}

// A downloaded build must be a program of this machine: an ELF file or a script, answering
// "-version" with success.
Error vetRunsHere(const std::string& part, std::chrono::milliseconds limit) {
    // The buffer is zeroed, so a file of two or three bytes cannot pass the ELF test on leftover
    // bytes. A file shorter than two bytes is refused.
    char head[4] = {};
    {
        UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid() || ::read(fd.get(), head, sizeof head) < 2) return Error::of(kWontRun);
    }
    const bool elf = head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool script = head[0] == '#' && head[1] == '!';
    if (!elf && !script) return Error::of(kWontRun);
    ChildOptions o;
    o.timeLimit = limit;
    o.keepBytes = 4096;
    auto life = Lifetime::make();
    // The check runs under its own fresh lifetime, so only the time limit can stop it. Any failed
    // or timed-out run is reported as kWontRun.
    if (!runChild({part, "-version"}, o, *life).succeeded()) return Error::of(kWontRun);
    return {};
}

// One download at a time in this process: two would write the same part file.
// One download at a time in the process. A flag under a plain mutex, not a timed mutex: the
// waiter checks its lifetime every 100 ms either way, and ThreadSanitizer cannot follow a timed
// lock.
struct DownloadTurn {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
};
// A function-local static is built once, and its initialisation is thread-safe.
DownloadTurn& downloadTurn() {
    static DownloadTurn turn;
    return turn;
}

Result<std::string> download(const FFmpegEnv& env, const Lifetime& life, const std::function<void(double)>& progress) {
    using R = Result<std::string>;
    // The baseURL callback is optional. An address that is empty after trimming fails before any
    // request is made.
    const std::string base = trimBaseURL(trimUnicodeSpace(env.baseURL ? env.baseURL() : std::string()));
    if (base.empty()) return R::fail(Error::of(kNoBaseURL));
    auto baseURL = parseURL(base);
    // A base that does not parse gets past this check; the URL that actually answers is checked at
    // each response below.
    if (baseURL && !isTrustedDownloadURL(*baseURL)) return R::fail(Error::of(kNotHTTPS));

    // The manifest.
    HttpRequest mreq;
    mreq.url = base + kFFmpegManifestPath;
    FFmpegManifest manifest;
    {
        auto opened = env.http->open(mreq, life);
        if (!opened.ok()) return R::fail(Error::of(kNoResponse));
        auto& resp = *opened.value;
        // resp.url() is the address that answered, so a redirect to an untrusted place is refused
        // here.
        if (!trusted(resp.url())) return R::fail(Error::of(kNotHTTPS));
        if (resp.status() == 200) {
            auto body = resp.readAll(env.maxManifestBytes);
            if (body.ok()) manifest = parseFFmpegManifest(body.value);
        }
    }
    if (trimUnicodeSpace(manifest.sha256).empty()) return R::fail(Error::of(kNotPublished));

    // The executable.
    HttpRequest xreq;
    xreq.url = base + kFFmpegExePath;
    // The executable is fetched through env.slow, the client's second transport, not env.http.
    auto opened = env.slow->open(xreq, life);
    if (!opened.ok()) return R::fail(Error::of(kNoResponse));
    auto& resp = *opened.value;
    if (!trusted(resp.url())) return R::fail(Error::of(kNotHTTPS));
    if (resp.status() != 200) return R::fail(Error::of("下载合成组件失败（" + std::to_string(resp.status()) + "）"));

    // As root the installed program's folder is writable too, but it is the package manager's.
    const bool besideProgram = !env.installed && env.dirWritable && env.dirWritable(env.exeDir);
    const std::string folder = besideProgram ? env.exeDir : env.dataDir;
    const std::string target = joinPath(folder, kFFmpegExeName);
    VerifiedDownloadOptions o;
    o.bufferBytes = env.bufferBytes;
    o.maxBytes = env.maxExeBytes;
    o.announcedSize = manifest.size;
    o.progress = progress;
    o.mode = 0755;
    // The lambda captures env by reference, which holds because downloadVerified is called and
    // returns within this call.
    o.vet = [&](const std::string& part) { return vetRunsHere(part, env.versionCheckLimit); };
    auto got = downloadVerified(resp, target, manifest.sha256, o);
    // Create and Write failures become a write error, Read a download error and Digest the fixed
    // mismatch text. Vet, Close and Rename return their cause unchanged.
    switch (got.failedAt) {
        case DownloadStep::None:
            return {target, {}};
        case DownloadStep::Create:
        case DownloadStep::Write:
            return R::fail(wrap("写入合成组件失败", got.cause, true));
        case DownloadStep::Read:
            return R::fail(wrap("下载合成组件失败", got.cause, true));
        case DownloadStep::Digest:
            return R::fail(Error::of(kDigestMismatch));
        case DownloadStep::Vet:
        case DownloadStep::Close:
        case DownloadStep::Rename:
            return R::fail(got.cause);
    }
    // Reached only for a failedAt value outside the listed cases.
    return R::fail(got.cause);
}

}  // namespace

FFmpegManifest parseFFmpegManifest(std::string_view body) {
    FFmpegManifest m;
    // Parsing does not throw: invalid JSON yields a discarded value, which is not an object, so an
    // empty manifest comes back.
    json v = json::parse(body, nullptr, false);
    if (!v.is_object()) return m;
    // A key whose value has the wrong type is ignored and keeps its default; a repeated key takes
    // its last value.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "sha256" && it->is_string()) m.sha256 = it->get<std::string>();
        if (it.key() == "size" && it->is_number_integer()) m.size = it->get<int64_t>();
    }
    return m;
}

FFmpegEnv systemFFmpegEnv(std::string exeDir, bool installed, std::string dataDir,
                          std::function<bool(const std::string&)> dirWritable, std::function<std::string()> baseURL,
                          const Client& client) {
    FFmpegEnv env;
    env.exeDir = std::move(exeDir);
    env.installed = installed;
    env.dataDir = std::move(dataDir);
    // The environment is read once, when the env is built.
    if (const char* v = std::getenv("LUMORA_FFMPEG")) env.override = v;
    if (const char* v = std::getenv("PATH")) env.searchPath = v;
    env.dirWritable = std::move(dirWritable);
    env.baseURL = std::move(baseURL);
    env.http = &client.http();
    env.slow = &client.slow();
    return env;
}

std::string findFFmpeg(const FFmpegEnv& env) {
    // The override is taken if it merely exists; unlike the other candidates, it is not checked
    // for being executable.
    if (!env.override.empty() && exists(env.override)) return env.override;
    auto kept = [](const std::string& dir) {
        std::string candidate = dir.empty() ? "" : joinPath(dir, kFFmpegExeName);
        return !candidate.empty() && isExecutableFile(candidate) ? candidate : std::string();
    };
    // An installed build never looks in exeDir.
    if (env.installed) {
        // The system's ffmpeg is kept up to date by the package manager: it wins over a download.
        if (std::string onPath = onSearchPath(env.searchPath, "ffmpeg"); !onPath.empty()) return onPath;
        return kept(env.dataDir);
    }
    for (const std::string* dir : {&env.exeDir, &env.dataDir})
        if (std::string found = kept(*dir); !found.empty()) return found;
    return onSearchPath(env.searchPath, "ffmpeg");
}

Result<std::string> ensureFFmpeg(const FFmpegEnv& env, const Lifetime& life,
                                 const std::function<void(double)>& progress) {
    if (std::string found = findFFmpeg(env); !found.empty()) return {found, {}};
    DownloadTurn& turn = downloadTurn();
    {
        std::unique_lock lock(turn.mu);
        // Waiting in 100 ms steps lets a cancelled caller leave while another download holds the
        // turn. It returns without taking the turn.
        while (turn.busy) {
            if (life.cancelled()) return Result<std::string>::fail(Error::of("已取消"));
            turn.cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        turn.busy = true;
    }
    // The destructor clears busy on every return after this point, failures included, and wakes
    // every waiter.
    struct Release {
        DownloadTurn& turn;
        ~Release() {
            {
                std::lock_guard lock(turn.mu);
                turn.busy = false;
            }
            turn.cv.notify_all();
        }
    } release{turn};
    // Another caller may have installed it while this one waited.
    if (std::string found = findFFmpeg(env); !found.empty()) return {found, {}};
    return download(env, life, progress);
}

}  // namespace lumora
