#include "film/compose.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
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

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A stream line, "Stream #0:1[0x2](und): Audio: aac (LC) (...), 44100 Hz, ...": its type
// ("Audio") and what follows the type. Only a line that starts so counts: a file name on the
// "Input" line or a metadata value may hold the same words.
struct StreamLine {
    std::string_view type, rest;
};
std::optional<StreamLine> streamLine(std::string_view line) {
    std::string_view t = trimLeft(line);
    if (t.rfind("Stream #", 0) != 0) return std::nullopt;
    size_t p = 8, n = digitRun(t, p);
    if (n == 0 || p + n >= t.size() || t[p + n] != ':') return std::nullopt;
    p += n + 1;
    if ((n = digitRun(t, p)) == 0) return std::nullopt;
    p += n;
    // An id in brackets and a language in parentheses may follow.
    while (p < t.size() && (t[p] == '[' || t[p] == '(')) {
        size_t close = t.find(t[p] == '[' ? ']' : ')', p);
        if (close == std::string_view::npos) return std::nullopt;
        p = close + 1;
    }
    if (t.substr(p, 2) != ": ") return std::nullopt;
    p += 2;
    size_t colon = t.find(": ", p);
    if (colon == std::string_view::npos) return std::nullopt;
    return StreamLine{t.substr(p, colon - p), t.substr(colon + 2)};
}

// The fields of a stream description split at ", " outside parentheses ("yuv420p(tv, bt709)"
// is one field).
std::vector<std::string_view> streamFields(std::string_view rest) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '(') ++depth;
        if (rest[i] == ')' && depth > 0) --depth;
        if (depth == 0 && rest[i] == ',' && i + 1 < rest.size() && rest[i + 1] == ' ') {
            out.push_back(rest.substr(start, i - start));
            start = i + 2;
        }
    }
    out.push_back(rest.substr(start));
    return out;
}

// "  Duration: 00:01:02.50, start: ..." -> 62.5; nothing for "N/A".
std::optional<double> findDuration(std::string_view line) {
    std::string_view t = trimLeft(line);
    if (t.rfind("Duration: ", 0) != 0) return std::nullopt;
    t.remove_prefix(10);
    int h = 0, m = 0;
    double sec = 0;
    auto r1 = std::from_chars(t.data(), t.data() + t.size(), h);
    if (r1.ec != std::errc() || r1.ptr == t.data() + t.size() || *r1.ptr != ':') return std::nullopt;
    auto r2 = std::from_chars(r1.ptr + 1, t.data() + t.size(), m);
    if (r2.ec != std::errc() || r2.ptr == t.data() + t.size() || *r2.ptr != ':') return std::nullopt;
    auto r3 = std::from_chars(r2.ptr + 1, t.data() + t.size(), sec, std::chars_format::fixed);
    if (r3.ec != std::errc()) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
}

}  // namespace

Result<VideoInfo> parseProbe(std::string_view text) {
    VideoInfo info;
    bool sized = false, sawVideoLine = false, sawDuration = false;
    while (!text.empty()) {
        size_t nl = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!sawDuration) {
            if (auto d = findDuration(line)) {
                sawDuration = true;
                info.seconds = *d;
            }
        }
        auto stream = streamLine(line);
        if (!stream) continue;
        if (stream->type == "Audio" && !info.hasAudio) {
            info.hasAudio = true;
            auto f = streamFields(stream->rest);
            info.audioCodec = f[0];
            if (f.size() > 1 && f[1].size() > 3 && f[1].substr(f[1].size() - 3) == " Hz") info.audioRate = toInt(f[1]);
            if (f.size() > 2) info.audioLayout = f[2];
        }
        if (stream->type == "Video" && !sawVideoLine) {
            sawVideoLine = true;
            auto f = streamFields(stream->rest);
            info.videoCodec = f[0];
            if (f.size() > 1) info.pixelFormat = f[1].substr(0, f[1].find('('));
            std::string_view t = trimLeft(line);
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
        // A stream copy keeps the first clip's decoder set-up: another codec, profile or pixel
        // format does not decode, another audio rate or layout plays at the wrong speed.
        if (v.videoCodec != first->videoCodec || v.pixelFormat != first->pixelFormat) return false;
        if (v.hasAudio && (v.audioCodec != first->audioCodec || v.audioRate != first->audioRate ||
                           v.audioLayout != first->audioLayout))
            return false;
    }
    return true;
}

DecodeCheck parseDecodeCheck(std::string_view text) {
    DecodeCheck out;
    while (!text.empty()) {
        size_t nl = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trimLeft(line);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (line.empty()) continue;
        // The progress lines: "frame=  100 fps=... time=00:00:04.00 ..." and, for sound only,
        // "size=N/A time=00:00:04.02 ...".
        if (line.rfind("frame=", 0) == 0 || line.rfind("size=", 0) == 0) {
            size_t at = line.find("time=");
            if (at == std::string_view::npos) continue;
            std::string d = "Duration: " + std::string(line.substr(at + 5, line.find(' ', at) - at - 5));
            if (auto secs = findDuration(d)) out.seconds = *secs;
            continue;
        }
        // The null output's own complaints about timestamps are not the film's decoding.
        if (line.rfind("[null @", 0) == 0) continue;
        out.errors.emplace_back(line);
    }
    return out;
}

std::vector<std::string> decodeCheckArgs(const std::string& film, const char* stream) {
    return {"-v", "error", "-nostdin", "-stats", "-i", film, "-map", std::string("0:") + stream + ":0",
            "-f", "null",  "-"};
}

double filmLengthSlack(size_t shots, double fps) {
    const double frame = fps > 0 ? 1 / fps : 1 / 24.0;
    return 0.1 + static_cast<double>(shots) * (frame + 1024 / 48000.0);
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

// ---- Worker threads ----------------------------------------------------------------------------------

Error startSystemThread(std::thread& out, std::function<void()> fn) {
    try {
        out = std::thread(std::move(fn));
        return {};
    } catch (const std::system_error& e) {
        return Error::of(e.what());
    }
}

Error runWorkerPool(size_t jobs, size_t workers, const std::function<void(size_t)>& job, const ThreadStarter& start) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next.fetch_add(1); i < jobs; i = next.fetch_add(1)) job(i);
    };
    std::vector<std::thread> threads;
    Error firstFailure;
    for (size_t n = std::min(jobs, workers); threads.size() < n;) {
        std::thread t;
        if (Error e = start ? start(t, work) : startSystemThread(t, work)) {
            firstFailure = e;
            break;  // the system is short of threads: those running share the jobs
        }
        threads.push_back(std::move(t));
    }
    for (auto& t : threads) t.join();
    if (threads.empty() && jobs > 0) return wrap("系统资源不够，开不了转码线程", firstFailure, true);
    return {};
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
    explicit CompositionLife(const LifetimePtr& parent) : life_(parent->child()) {}
    // The timer that ends the lifetime when the time limit passes.
    Error start(std::chrono::milliseconds limit, const ThreadStarter& starter) {
        auto timer = [this, limit] {
            if (!life_->waitFor(limit)) {
                timedOut_ = true;
                life_->cancel();
            }
        };
        Error e = starter ? starter(timer_, timer) : startSystemThread(timer_, timer);
        return e ? wrap("系统资源不够，合成没能开始", e, true) : Error{};
    }
    ~CompositionLife() {
        life_->cancel();
        if (timer_.joinable()) timer_.join();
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
        // Absolute: concat.txt names the segments, and concat reads a relative name against the
        // list's own folder, not the working folder (TMPDIR may well be relative).
        auto abs = absClean(root);
        if (!abs) return Result<std::unique_ptr<WorkDir>>::fail(Error::of("找不到临时文件夹：" + root));
        std::string tmpl = joinPath(*abs, "lmr-film-XXXXXX");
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

// The extension a link keeps (ffmpeg picks a picture's reader by it): letters and digits only.
std::string plainExtension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (ext.size() < 2 || ext.size() > 8) return "";
    for (size_t i = 1; i < ext.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return "";
    return ext;
}

// ffmpeg reads a "%d" anywhere in a path as a numbered sequence ("x%d/a.png" opens "x0/a.png",
// a folder the allow rule never saw), so it never gets the user's path: each input is a link
// with a plain name in the work folder to the real location that was checked.
Result<std::string> plainLink(const WorkDir& work, const std::string& name, const std::string& real) {
    const std::string link = work / (name + plainExtension(real));
    if (::symlink(real.c_str(), link.c_str()) != 0)
        return Result<std::string>::fail(wrap("准备分镜文件失败", sysError(errno), true));
    return {link, {}};
}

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
                                                     const FilmTarget& target, const WorkDir& work, bool asTheyAre) {
        using R = Result<std::vector<std::string>>;
        if (asTheyAre) {
            emit_(0.85);
            return {inputs, {}};
        }
        FilmSlots& slots = d_.slots ? *d_.slots : processFilmSlots();
        const size_t n = shots.size();
        std::vector<std::string> segments(n);
        std::vector<Error> errors(n);
        std::mutex doneMu;
        size_t finished = 0;
        // A few workers take the shots in turn: a film of thousands of shots starts no more threads
        // than one of four.
        Error pool = runWorkerPool(
            n, kSegmentWorkers,
            [&](size_t i) {
                char name[32];
                std::snprintf(name, sizeof name, "seg-%03zu.mp4", i);
                const std::string segment = work / name;
                if (!slots.acquire(cl_.life())) {
                    errors[i] = Error::of(cl_.endedText());
                } else {
                    const FilmShot& s = shots[i];
                    errors[i] = s.isVideo() ? normalizeVideo(inputs[i], probes.at(s.path).hasAudio, target, segment)
                                            : stillToClip(inputs[i], s.seconds, target, segment);
                    slots.release();
                }
                if (!errors[i]) segments[i] = segment;
                std::lock_guard lock(doneMu);
                emit_(segmentProgress(++finished, n));
            },
            d_.startThread);
        if (pool) return R::fail(pool);
        for (size_t i = 0; i < n; ++i)
            if (errors[i]) return R::fail(wrap("第 " + std::to_string(i + 1) + " 镜转码失败", errors[i], true));
        return {std::move(segments), {}};
    }

    Error stillToClip(const std::string& image, double seconds, const FilmTarget& t, const std::string& segment) const {
        if (Error e = stillReadable(image)) return e;
        return runFF(stillToClipArgs(image, seconds, t, segment));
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

    // A finished film must decode without an error and last as long as its shots together
    // (`expected` < 0: unknown, not compared). Its longer stream counts: a clip's sound may
    // well end before its picture, and the next shot starts after the longer of the two.
    Error checkFilm(const std::string& film, double expected, size_t shots, double fps) const {
        auto probed = probeVideo(film);
        if (!probed.ok()) return probed.err;
        struct Stream {
            const char* which;  // ffmpeg's stream letter
            const char* name;
        };
        std::vector<Stream> streams{{"v", "画面"}};
        if (probed.value.hasAudio) streams.push_back({"a", "声音"});
        double longest = -1;
        for (const Stream& st : streams) {
            ChildOptions o;
            o.keep = ChildOptions::Keep::Tail;
            o.keepBytes = 16 * 1024;
            auto r = runChild(argv(decodeCheckArgs(film, st.which)), o, cl_.life());
            if (r.end == ChildEnd::Cancelled || r.end == ChildEnd::TimedOut) return Error::of(cl_.endedText());
            if (r.end == ChildEnd::StartFailed) return wrap("启动合成组件失败", r.startError, true);
            std::string_view said = r.output;
            if (r.outputCut) said.remove_prefix(std::min(said.size(), said.find_first_of("\r\n")));  // a cut line
            DecodeCheck d = parseDecodeCheck(said);
            if (!d.errors.empty() || !r.succeeded())
                return Error::of(std::string(st.name) + "有解不出来的地方" +
                                 (d.errors.empty() ? "" : "（" + std::string(utf8Tail(d.errors.front(), 200)) + "）"));
            if (d.seconds < 0) return Error::of(std::string(st.name) + "读不出长度");
            longest = std::max(longest, d.seconds);
        }
        if (expected > 0 && std::fabs(longest - expected) > filmLengthSlack(shots, fps))
            return Error::of("成片长 " + fixedText(longest, 2) + " 秒，应为 " + fixedText(expected, 2) + " 秒");
        return {};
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

    CompositionLife cl(parent);
    if (Error e = cl.start(deps.timeLimit, deps.startThread)) return R::fail(e);
    ForwardEmitter emit(deps.emit);
    auto ff = deps.ensureFFmpeg(cl.life(), [&](double f) { emit(0.15 * std::clamp(f, 0.0, 1.0)); });
    if (!ff.ok()) return R::fail(ff.err);
    emit(0.15);

    auto work = WorkDir::make(deps.tmpRoot);
    if (!work.ok()) return R::fail(work.err);
    const WorkDir& dir = *work.value;
    Composer c(deps, cl, ff.value, emit);

    // What ffmpeg reads: links to the checked files' real locations, in shot order.
    std::vector<std::string> inputs;
    for (size_t i = 0; i < req.shots.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "in-%03zu", i);
        auto link = plainLink(dir, name, realLocation(req.shots[i].path));
        if (!link.ok()) return R::fail(link.err);
        inputs.push_back(link.value);
    }
    std::string bgm;
    if (!req.bgm.empty()) {
        auto link = plainLink(dir, "music", realLocation(req.bgm));
        if (!link.ok()) return R::fail(link.err);
        bgm = link.value;
    }

    std::map<std::string, VideoInfo> probes;
    for (size_t i = 0; i < req.shots.size(); ++i) {
        const FilmShot& s = req.shots[i];
        if (!s.isVideo() || probes.count(s.path)) continue;
        auto p = c.probeVideo(inputs[i]);
        if (!p.ok()) return R::fail(Error::of("读不懂分镜文件 " + baseName(s.path) + "：" + p.err.text()));
        probes[s.path] = p.value;
    }
    const FilmTarget target = composeTarget(req.shots, probes, req.ratio);

    // The length the film should have; 0 when a clip's is unknown.
    double expected = 0;
    for (const auto& s : req.shots) {
        const double len = s.isVideo() ? probes[s.path].seconds : stillSeconds(s.seconds);
        if (!(len > 0) || expected < 0) {
            expected = -1;
            continue;
        }
        expected += len;
    }

    // Clips that look alike are joined as they are; when that join fails or the film it makes
    // does not play whole (a damaged clip, a difference the probe does not show), they are
    // encoded after all.
    bool asTheyAre = canJoinDirectly(req.shots, probes);
    std::string final;
    for (;; asTheyAre = false) {
        auto segments = c.prepareSegments(req.shots, inputs, probes, target, dir, asTheyAre);
        if (!segments.ok()) return R::fail(segments.err);
        if (Error e = c.concatCopy(segments.value, dir)) {
            if (asTheyAre && !cl.life().cancelled()) continue;
            return R::fail(wrap("拼接失败", e, true));
        }
        emit(0.9);

        final = dir / "joined.mp4";
        if (!bgm.empty()) {
            const std::string mixed = dir / "with-bgm.mp4";
            if (Error e = c.muxBGM(final, bgm, mixed)) return R::fail(wrap("混入背景音乐失败", e, true));
            final = mixed;
            emit(0.97);
        }
        Error checked = c.checkFilm(final, expected, req.shots.size(), target.fps);
        if (!checked) break;
        if (!asTheyAre || cl.life().cancelled()) return R::fail(wrap("成片检查没通过", checked, true));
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
