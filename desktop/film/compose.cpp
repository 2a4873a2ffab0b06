#include "film/compose.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/fileio.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "gateway/client.h"
#include "platform/childproc.h"

namespace lumora {

// ---- The request ---------------------------------------------------------------------------------

Result<ComposeRequest> composeRequestFromJSON(const json& v) {
    using R = Result<ComposeRequest>;
    ComposeRequest r;
    if (Error e = expectRecord(v, "ComposeRequest")) return R::fail(e);
    if (v.is_null()) return {std::move(r), {}};
    if (Error e = FieldReader(v).str("title", r.title).str("ratio", r.ratio).str("bgm", r.bgm).error())
        return R::fail(e);
    const json* shots = memberCI(v, "shots");
    if (!shots) return {std::move(r), {}};
    if (!shots->is_array()) return R::fail(memberTypeError("shots", *shots, "[]FilmShot"));
    for (const json& s : *shots) {
        if (Error e = expectRecord(s, "FilmShot")) return R::fail(e);
        FilmShot shot;
        if (!s.is_null()) {
            Error e =
                FieldReader(s).str("path", shot.path).str("kind", shot.kind).number("seconds", shot.seconds).error();
            if (e) return R::fail(e);
        }
        r.shots.push_back(std::move(shot));
    }
    return {std::move(r), {}};
}

// ---- Pure parts ------------------------------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t digitRun(std::string_view s, size_t at) {
    size_t n = 0;
    while (at + n < s.size() && isDigit(s[at + n])) ++n;
    return n;
}

int toInt(std::string_view digits) {
    int v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

// ", <W>x<H>" followed by a space, comma or "[", each side 2 to 5 digits.
std::optional<std::pair<int, int>> findSize(std::string_view line) {
    for (size_t at = line.find(", "); at != std::string_view::npos; at = line.find(", ", at + 1)) {
        size_t w0 = at + 2, wn = digitRun(line, w0);
        if (wn < 2 || wn > 5 || w0 + wn >= line.size() || line[w0 + wn] != 'x') continue;
        size_t h0 = w0 + wn + 1, hn = digitRun(line, h0);
        if (hn < 2 || hn > 5 || h0 + hn >= line.size()) continue;
        char after = line[h0 + hn];
        if (after != ' ' && after != ',' && after != '[') continue;
        return std::make_pair(toInt(line.substr(w0, wn)), toInt(line.substr(h0, hn)));
    }
    return std::nullopt;
}

// ", <number> fps"
std::optional<double> findFPS(std::string_view line) {
    for (size_t at = line.find(", "); at != std::string_view::npos; at = line.find(", ", at + 1)) {
        size_t b = at + 2, e = b;
        while (e < line.size() && (isDigit(line[e]) || line[e] == '.')) ++e;
        if (e == b || line.substr(e, 4) != " fps") continue;
        double v = 0;
        std::from_chars(line.data() + b, line.data() + e, v);
        return v;
    }
    return std::nullopt;
}

// "Stream #<n>:<n>" somewhere in the line and "Audio" after it.
bool isAudioStreamLine(std::string_view line) {
    for (size_t at = line.find("Stream #"); at != std::string_view::npos; at = line.find("Stream #", at + 1)) {
        size_t p = at + 8, n = digitRun(line, p);
        if (n == 0 || p + n >= line.size() || line[p + n] != ':') continue;
        size_t q = p + n + 1, m = digitRun(line, q);
        if (m == 0) continue;
        if (line.find("Audio", q + m) != std::string_view::npos) return true;
    }
    return false;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

}  // namespace

Result<VideoInfo> parseProbe(std::string_view text) {
    VideoInfo info;
    bool sized = false, sawVideoLine = false;
    while (!text.empty()) {
        size_t nl = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!info.hasAudio && isAudioStreamLine(line)) info.hasAudio = true;
        std::string_view t = trimLeft(line);
        if (!sawVideoLine && t.rfind("Stream #", 0) == 0 && t.find("Video:") != std::string_view::npos) {
            sawVideoLine = true;
            if (auto size = findSize(t)) {
                info.w = size->first;
                info.h = size->second;
                sized = true;
            }
            if (auto fps = findFPS(t)) info.fps = *fps;
        }
    }
    if (!sized) return Result<VideoInfo>::fail(Error::of("识别不出画面尺寸"));
    return {info, {}};
}

FilmTarget composeTarget(const std::vector<FilmShot>& shots, const std::map<std::string, VideoInfo>& probes,
                         std::string_view ratio) {
    for (const auto& s : shots) {
        if (!s.isVideo()) continue;
        auto it = probes.find(s.path);
        if (it == probes.end()) continue;
        // An odd size cannot be padded into by yuv420p encodes; a pixel less is invisible.
        return {it->second.w & ~1, it->second.h & ~1, it->second.fps > 0 ? it->second.fps : 30.0};
    }
    const FilmTarget fallback{1080, 1920, 30};
    auto parsed = parseRatio(ratio);
    if (!parsed) return fallback;
    const __int128 wr = parsed->first, hr = parsed->second;
    __int128 w = 1080, h = 1080;
    if (hr > wr)
        h = hr * 1080 / wr;
    else
        w = wr * 1080 / hr;
    if (w > kMaxFilmSide || h > kMaxFilmSide || w < 2 || h < 2) return fallback;
    return {static_cast<int>(w) & ~1, static_cast<int>(h) & ~1, 30};
}

std::string fixedText(double v, int decimals) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

double stillSeconds(double seconds) {
    if (!(seconds >= 1)) return 1;  // NaN too
    return std::min(seconds, 60.0);
}

std::string videoFilter(const FilmTarget& t) {
    const std::string w = std::to_string(t.w), h = std::to_string(t.h);
    return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
           ":(ow-iw)/2:(oh-ih)/2,setsar=1";
}

std::vector<std::string> encodeTail() {
    return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20",   "-pix_fmt", "yuv420p",   "-c:a",
            "aac",  "-ar",     "48000",   "-ac",      "2",    "-b:a", "128k",     "-movflags", "+faststart"};
}

namespace {
constexpr const char* kSilence = "anullsrc=r=48000:cl=stereo";

std::vector<std::string> withTail(std::vector<std::string> head, const std::string& out) {
    for (auto& a : encodeTail()) head.push_back(std::move(a));
    head.push_back(out);
    return head;
}
}  // namespace

std::vector<std::string> stillToClipArgs(const std::string& image, double seconds, const FilmTarget& t,
                                         const std::string& segment) {
    const std::string f = fixedText(t.fps, 3), d = fixedText(stillSeconds(seconds), 2);
    return withTail({"-y", "-loop", "1",  "-framerate", f,     "-t",           d,    "-i", image,      "-f", "lavfi",
                     "-t", d,       "-i", kSilence,     "-vf", videoFilter(t), "-r", f,    "-shortest"},
                    segment);
}

std::vector<std::string> stillCheckArgs(const std::string& image) {
    return {"-v", "error", "-xerror", "-i", image, "-frames:v", "1", "-f", "null", "-"};
}

std::vector<std::string> normalizeVideoArgs(const std::string& video, bool hasAudio, const FilmTarget& t,
                                            const std::string& segment) {
    const std::string f = fixedText(t.fps, 3);
    if (hasAudio) return withTail({"-y", "-i", video, "-vf", videoFilter(t), "-r", f}, segment);
    return withTail({"-y", "-i", video, "-f", "lavfi", "-i", kSilence, "-shortest", "-vf", videoFilter(t), "-r", f},
                    segment);
}

std::vector<std::string> concatArgs(const std::string& workDir) {
    return {"-y",
            "-f",
            "concat",
            "-safe",
            "0",
            "-i",
            joinPath(workDir, "concat.txt"),
            "-c",
            "copy",
            "-movflags",
            "+faststart",
            joinPath(workDir, "joined.mp4")};
}

std::vector<std::string> muxBGMArgs(const std::string& joined, const std::string& bgm, bool joinedHasAudio,
                                    const std::string& out) {
    std::vector<std::string> a{"-y", "-i", joined, "-stream_loop", "-1", "-i", bgm};
    if (joinedHasAudio) {
        for (const char* s :
             {"-filter_complex", "[1:a]volume=0.25[b];[0:a][b]amix=inputs=2:duration=first:dropout_transition=0[a]",
              "-map", "0:v", "-map", "[a]"})
            a.emplace_back(s);
    } else {
        for (const char* s : {"-map", "0:v", "-map", "1:a", "-shortest"}) a.emplace_back(s);
    }
    for (const char* s :
         {"-c:v", "copy", "-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "128k", "-movflags", "+faststart"})
        a.emplace_back(s);
    a.push_back(out);
    return a;
}

std::string concatLine(std::string_view path) {
    // Inside single quotes the concat list takes every byte literally, backslashes included
    // (a file-name character here); only a quote has to close, escape and reopen.
    std::string out = "file '";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'\n";
    return out;
}

bool canJoinDirectly(const std::vector<FilmShot>& shots, const std::map<std::string, VideoInfo>& probes) {
    if (shots.empty()) return false;
    const VideoInfo* first = nullptr;
    for (const auto& s : shots) {
        if (!s.isVideo()) return false;
        auto it = probes.find(s.path);
        if (it == probes.end()) return false;
        const VideoInfo& v = it->second;
        if (!first) {
            first = &v;
            continue;
        }
        if (v.w != first->w || v.h != first->h || v.hasAudio != first->hasAudio) return false;
        if (!(std::fabs(v.fps - first->fps) < 0.05)) return false;
    }
    return true;
}

double segmentProgress(size_t finished, size_t total) {
    if (total == 0) return 0.85;
    return 0.15 + 0.7 * static_cast<double>(finished) / static_cast<double>(total);
}

std::string filmDuration(const std::vector<FilmShot>& shots) {
    double sum = 0;
    for (const auto& s : shots) sum += s.seconds;
    return std::to_string(static_cast<int64_t>(sum)) + "s";
}

// ---- Slots -------------------------------------------------------------------------------------------

bool FilmSlots::acquire(const Lifetime& life) {
    std::unique_lock lock(mu_);
    while (free_ == 0) {
        if (life.cancelled()) return false;
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (life.cancelled()) return false;
    --free_;
    most_ = std::max(most_, ++held_);
    return true;
}

void FilmSlots::release() {
    {
        std::lock_guard lock(mu_);
        ++free_;
        --held_;
    }
    cv_.notify_one();
}

int FilmSlots::running() const {
    std::lock_guard lock(mu_);
    return held_;
}

int FilmSlots::mostRunning() const {
    std::lock_guard lock(mu_);
    return most_;
}

FilmSlots& processFilmSlots() {
    static FilmSlots slots(4);
    return slots;
}

// ---- Moving the film into place ---------------------------------------------------------------------

namespace {

Error sysError(int err) { return Error::of(std::strerror(err)); }

// Copies the whole of `in` into `out` (both at offset 0).
Error copyContents(int in, int out) {
    bool plain = false;
    for (;;) {
        ssize_t n =
            plain ? ::sendfile(out, in, nullptr, 1 << 30) : ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        // Between different file systems the kernel may refuse copy_file_range; sendfile copies
        // between any two regular files.
        if (!plain && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            plain = true;
            continue;
        }
        return sysError(errno);
    }
}

}  // namespace

Error movePath(const std::string& src, const std::string& dst) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return {};
    if (errno != EXDEV) return sysError(errno);
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return sysError(errno);
    // Into the claimed file only: it must still be there.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!out.valid()) return sysError(errno);
    Error e = copyContents(in.get(), out.get());
    if (!e && ::close(out.release()) != 0) e = sysError(errno);
    if (e) {
        ::unlink(dst.c_str());
        return e;
    }
    if (::unlink(src.c_str()) != 0) return sysError(errno);
    return {};
}

// ---- The run -----------------------------------------------------------------------------------------

namespace {

bool hasControlChar(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The location ffmpeg is given: absolute, cleaned and with links resolved, so a page text can
// never reach it as a protocol or an option.
std::string realLocation(const std::string& path) {
    std::string cleaned = absClean(path).value_or(cleanPath(path));
    if (char* real = ::realpath(cleaned.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    return cleaned;
}

// A lifetime that ends with its parent, when the film is done, or when the time limit passes.
class CompositionLife {
public:
    CompositionLife(const LifetimePtr& parent, std::chrono::milliseconds limit) : life_(parent->child()) {
        timer_ = std::thread([this, limit] {
            if (!life_->waitFor(limit)) {
                timedOut_ = true;
                life_->cancel();
            }
        });
    }
    ~CompositionLife() {
        life_->cancel();
        timer_.join();
    }
    CompositionLife(const CompositionLife&) = delete;
    CompositionLife& operator=(const CompositionLife&) = delete;

    const Lifetime& life() const { return *life_; }
    // The text of a run cut short by the end of the lifetime.
    std::string endedText() const { return timedOut_ ? kFilmTimedOut : "已取消"; }

private:
    LifetimePtr life_;
    std::atomic<bool> timedOut_{false};
    std::thread timer_;
};

// Progress events that never go back.
class ForwardEmitter {
public:
    explicit ForwardEmitter(const std::function<void(double)>& emit) : emit_(emit) {}
    void operator()(double v) {
        std::lock_guard lock(mu_);
        v = std::clamp(v, 0.0, 1.0);
        if (v < last_) return;
        last_ = v;
        if (emit_) emit_(v);
    }

private:
    const std::function<void(double)>& emit_;
    std::mutex mu_;
    double last_ = 0;
};

// The private folder of one composition, removed with everything in it.
class WorkDir {
public:
    static Result<std::unique_ptr<WorkDir>> make(std::string root) {
        if (root.empty()) {
            const char* t = std::getenv("TMPDIR");
            root = t && *t ? t : "/tmp";
        }
        std::string tmpl = joinPath(root, "lmr-film-XXXXXX");
        if (!::mkdtemp(tmpl.data())) return Result<std::unique_ptr<WorkDir>>::fail(sysError(errno));
        return {std::unique_ptr<WorkDir>(new WorkDir(tmpl)), {}};
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return joinPath(path_, name); }

private:
    explicit WorkDir(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

class Composer {
public:
    Composer(const ComposeDeps& d, const CompositionLife& cl, std::string ffmpeg, ForwardEmitter& emit)
        : d_(d), cl_(cl), ffmpeg_(std::move(ffmpeg)), emit_(emit) {}

    // `runFF`: success on exit status 0; otherwise the cause and the end of what ffmpeg said.
    Error runFF(const std::vector<std::string>& args) const {
        ChildOptions o;
        o.keep = ChildOptions::Keep::Tail;
        o.keepBytes = 4096;
        auto r = runChild(argv(args), o, cl_.life());
        switch (r.end) {
            case ChildEnd::Exited:
                if (r.code == 0) return {};
                return withTail("ffmpeg 退出码 " + std::to_string(r.code), r.output);
            case ChildEnd::Signaled:
                return withTail("ffmpeg 被信号 " + std::to_string(r.code) + " 结束", r.output);
            case ChildEnd::TimedOut:
            case ChildEnd::Cancelled:
                return Error::of(cl_.endedText());
            case ChildEnd::StartFailed:
                break;
        }
        return wrap("启动合成组件失败", r.startError, true);
    }

    // `probeVideo`: what ffmpeg says about the file, whatever its exit status.
    Result<VideoInfo> probeVideo(const std::string& path) const {
        ChildOptions o;
        o.keep = ChildOptions::Keep::Head;
        o.keepBytes = 1 << 20;
        auto r = runChild(argv({"-hide_banner", "-i", path}), o, cl_.life());
        if (r.end == ChildEnd::Cancelled || r.end == ChildEnd::TimedOut)
            return Result<VideoInfo>::fail(Error::of(cl_.endedText()));
        if (r.end == ChildEnd::StartFailed)
            return Result<VideoInfo>::fail(wrap("启动合成组件失败", r.startError, true));
        return parseProbe(r.output);
    }

    // `prepareSegments`: one segment per shot, four encodes at most across the process.
    Result<std::vector<std::string>> prepareSegments(const std::vector<FilmShot>& shots,
                                                     const std::vector<std::string>& inputs,
                                                     const std::map<std::string, VideoInfo>& probes,
                                                     const FilmTarget& target, const WorkDir& work) {
        using R = Result<std::vector<std::string>>;
        if (canJoinDirectly(shots, probes)) {
            emit_(0.85);
            return {inputs, {}};
        }
        FilmSlots& slots = d_.slots ? *d_.slots : processFilmSlots();
        const size_t n = shots.size();
        std::vector<std::string> segments(n);
        std::vector<Error> errors(n);
        std::mutex doneMu;
        size_t finished = 0;
        std::vector<std::thread> workers;
        workers.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            workers.emplace_back([&, i] {
                char name[32];
                std::snprintf(name, sizeof name, "seg-%03zu.mp4", i);
                const std::string segment = work / name;
                if (!slots.acquire(cl_.life())) {
                    errors[i] = Error::of(cl_.endedText());
                } else {
                    const FilmShot& s = shots[i];
                    errors[i] = s.isVideo() ? normalizeVideo(inputs[i], probes.at(s.path).hasAudio, target, segment)
                                            : stillToClip(inputs[i], i, s.seconds, target, work, segment);
                    slots.release();
                }
                if (!errors[i]) segments[i] = segment;
                std::lock_guard lock(doneMu);
                emit_(segmentProgress(++finished, n));
            });
        }
        for (auto& w : workers) w.join();
        for (size_t i = 0; i < n; ++i)
            if (errors[i]) return R::fail(wrap("第 " + std::to_string(i + 1) + " 镜转码失败", errors[i], true));
        return {std::move(segments), {}};
    }

    Error stillToClip(const std::string& image, size_t index, double seconds, const FilmTarget& t, const WorkDir& work,
                      const std::string& segment) const {
        std::string input = image;
        // ffmpeg reads "%d" in a picture's name as a numbered sequence: give it a plain name.
        if (baseName(image).find('%') != std::string::npos) {
            std::string ext = std::filesystem::path(image).extension().string();
            if (ext.find('%') != std::string::npos) ext.clear();
            char name[32];
            std::snprintf(name, sizeof name, "still-%03zu", index);
            input = work / (std::string(name) + ext);
            if (::symlink(image.c_str(), input.c_str()) != 0) return wrap("启动合成组件失败", sysError(errno), true);
        }
        if (Error e = stillReadable(input)) return e;
        return runFF(stillToClipArgs(input, seconds, t, segment));
    }

    // The encode loops its still ("-loop 1"): one ffmpeg cannot decode makes it retry until the
    // time limit, half an hour later. One plain decode first, in a process of its own (the
    // picture's pixels never sit in this one). A file that cannot be opened is left to the
    // encode, which names that fault itself.
    Error stillReadable(const std::string& image) const {
        if (::access(image.c_str(), R_OK) != 0) return {};
        Error e = runFF(stillCheckArgs(image));
        if (!e || cl_.life().cancelled()) return e;
        return wrap("图片读不出来", e, true);
    }

    Error normalizeVideo(const std::string& video, bool hasAudio, const FilmTarget& t,
                         const std::string& segment) const {
        return runFF(normalizeVideoArgs(video, hasAudio, t, segment));
    }

    Error concatCopy(const std::vector<std::string>& segments, const WorkDir& work) const {
        std::string list;
        for (const auto& s : segments) list += concatLine(s);
        if (Error e = writeFileAtomic(work / "concat.txt", list, 0600)) return e;
        return runFF(concatArgs(work.path()));
    }

    Error muxBGM(const std::string& joined, const std::string& bgm, const std::string& out) const {
        auto probed = probeVideo(joined);
        // A film that cannot be probed is taken to be silent.
        const bool hasAudio = probed.ok() && probed.value.hasAudio;
        return runFF(muxBGMArgs(joined, bgm, hasAudio, out));
    }

private:
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> a{ffmpeg_};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    static Error withTail(const std::string& cause, std::string_view output) {
        std::string_view tail = utf8Tail(output, 400);
        while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
        while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.remove_suffix(1);
        return Error::of(cause + "\n" + std::string(tail));
    }

    const ComposeDeps& d_;
    const CompositionLife& cl_;
    std::string ffmpeg_;
    ForwardEmitter& emit_;
};

Error check(const ComposeRequest& req, const ComposeDeps& d) {
    if (req.shots.empty()) return Error::of("没有可以合成的分镜");
    for (const auto& s : req.shots) {
        if (s.path.empty()) return Error::of("还有分镜没出片");
        // A line feed would also break concat.txt.
        if (hasControlChar(s.path) || !d.allowed(s.path))
            return Error::of("分镜文件不在允许的目录里：" + baseName(s.path));
    }
    if (!req.bgm.empty() && (hasControlChar(req.bgm) || !d.allowed(req.bgm)))
        return Error::of("背景音乐请重新选择一次");
    return {};
}

}  // namespace

Result<std::string> composeFilm(const ComposeRequest& req, const ComposeDeps& deps, const LifetimePtr& parent) {
    using R = Result<std::string>;
    if (Error e = check(req, deps)) return R::fail(e);

    // What ffmpeg reads: the checked files' real locations, keyed by the shot's own path text.
    std::vector<std::string> inputs;
    for (const auto& s : req.shots) inputs.push_back(realLocation(s.path));
    const std::string bgm = req.bgm.empty() ? "" : realLocation(req.bgm);

    CompositionLife cl(parent, deps.timeLimit);
    ForwardEmitter emit(deps.emit);
    auto ff = deps.ensureFFmpeg(cl.life(), [&](double f) { emit(0.15 * std::clamp(f, 0.0, 1.0)); });
    if (!ff.ok()) return R::fail(ff.err);
    emit(0.15);

    auto work = WorkDir::make(deps.tmpRoot);
    if (!work.ok()) return R::fail(work.err);
    const WorkDir& dir = *work.value;
    Composer c(deps, cl, ff.value, emit);

    std::map<std::string, VideoInfo> probes;
    for (size_t i = 0; i < req.shots.size(); ++i) {
        const FilmShot& s = req.shots[i];
        if (!s.isVideo() || probes.count(s.path)) continue;
        auto p = c.probeVideo(inputs[i]);
        if (!p.ok()) return R::fail(Error::of("读不懂分镜文件 " + baseName(s.path) + "：" + p.err.text()));
        probes[s.path] = p.value;
    }
    const FilmTarget target = composeTarget(req.shots, probes, req.ratio);

    auto segments = c.prepareSegments(req.shots, inputs, probes, target, dir);
    if (!segments.ok()) return R::fail(segments.err);
    if (Error e = c.concatCopy(segments.value, dir)) return R::fail(wrap("拼接失败", e, true));
    emit(0.9);

    std::string final = dir / "joined.mp4";
    if (!bgm.empty()) {
        const std::string mixed = dir / "with-bgm.mp4";
        if (Error e = c.muxBGM(final, bgm, mixed)) return R::fail(wrap("混入背景音乐失败", e, true));
        final = mixed;
        emit(0.97);
    }

    std::string title = trimUnicodeSpace(req.title);
    if (title.empty()) title = kDefaultFilmTitle;
    auto claimed = deps.claim(title);
    if (!claimed.ok()) return R::fail(claimed.err);
    if (Error e = movePath(final, claimed.value)) {
        ::unlink(claimed.value.c_str());
        return R::fail(wrap("保存成片失败", e, true));
    }
    if (deps.record) deps.record(claimed.value, title);
    emit(1.0);
    return {claimed.value, {}};
}

}  // namespace lumora
