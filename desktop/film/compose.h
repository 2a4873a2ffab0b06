#pragma once
// The film composer: an ordered list of stills and clips becomes one MP4 of one size, frame
// rate and audio format, optionally with music looped under it. All media work is ffmpeg's;
// this unit decides the target, builds the command lines, runs them (at most four encodes at
// once in the whole process) and reports progress from 0.15 to 1.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/lifetime.h"
#include "base/error.h"
#include "base/jsonio.h"

namespace lumora {

struct FilmShot {
    std::string path;
    std::string kind;  // "video" for a clip; anything else is a still
    double seconds = 0;
    bool isVideo() const { return kind == "video"; }
};

struct ComposeRequest {
    std::string title, ratio, bgm;
    std::vector<FilmShot> shots;
};

// Strict: a member of the wrong JSON type fails the whole request.
Result<ComposeRequest> composeRequestFromJSON(const json& v);

// ---- Pure parts --------------------------------------------------------------------------------

struct VideoInfo {
    int w = 0, h = 0;
    double fps = 0;  // 0 when the probe found none
    bool hasAudio = false;
    // What a join by stream copy must find equal, as the probe names it: the video codec with its
    // profile and tag ("h264 (High) (avc1 / 0x31637661)") and pixel format; the first audio
    // stream's codec, sample rate and channel layout.
    std::string videoCodec, pixelFormat;
    std::string audioCodec, audioLayout;
    int audioRate = 0;
    double seconds = 0;  // the file's "Duration"; 0 when unknown
};

struct FilmTarget {
    int w = 0, h = 0;
    double fps = 30;
};

inline constexpr const char* kDefaultFilmTitle = "短剧成片";
inline constexpr int kMaxFilmSide = 8192;

// The first clip's size (rounded down to even) and frame rate (30 when unknown); with no clip,
// the ratio's frame of 1080 on the short side, 1080 × 1920 when the ratio is unusable.
FilmTarget composeTarget(const std::vector<FilmShot>& shots, const std::map<std::string, VideoInfo>& probes,
                         std::string_view ratio);

// What "ffmpeg -hide_banner -i <file>" printed. Error "识别不出画面尺寸" without a size.
Result<VideoInfo> parseProbe(std::string_view text);

// Fixed-point text with a dot whatever the locale ("30.000", "5.00").
std::string fixedText(double v, int decimals);
// A still's time on screen, clamped to 1..60 seconds.
double stillSeconds(double seconds);

std::string videoFilter(const FilmTarget& t);
std::vector<std::string> encodeTail();
std::vector<std::string> stillToClipArgs(const std::string& image, double seconds, const FilmTarget& t,
                                         const std::string& segment);
// One decode of a still, nothing written: fails on a picture ffmpeg cannot read.
std::vector<std::string> stillCheckArgs(const std::string& image);
std::vector<std::string> normalizeVideoArgs(const std::string& video, bool hasAudio, const FilmTarget& t,
                                            const std::string& segment);
std::vector<std::string> concatArgs(const std::string& workDir);
std::vector<std::string> muxBGMArgs(const std::string& joined, const std::string& bgm, bool joinedHasAudio,
                                    const std::string& out);
// One line of concat.txt: "file '<path>'\n", a single quote written as '\''.
std::string concatLine(std::string_view path);

// Whether the clips can be joined as they are: all clips, same size, frame rates within 0.05
// of the first, same video codec, profile and pixel format, same audio presence and, with
// audio, the same audio codec, rate and layout.
bool canJoinDirectly(const std::vector<FilmShot>& shots, const std::map<std::string, VideoInfo>& probes);

// What one decode of a stream ("-v error -stats ... -f null -") said: the error lines and how
// far it got (the last "time=", -1 when none).
struct DecodeCheck {
    std::vector<std::string> errors;
    double seconds = -1;
};
DecodeCheck parseDecodeCheck(std::string_view text);
std::vector<std::string> decodeCheckArgs(const std::string& film, const char* stream);  // "v" or "a"

// How far a film may stray from the expected length: a frame and an audio block per shot, plus
// a tenth of a second.
double filmLengthSlack(size_t shots, double fps);

// Progress after `finished` of `total` segments: 0.15 .. 0.85.
double segmentProgress(size_t finished, size_t total);

// "%ds" of the summed seconds, truncated.
std::string filmDuration(const std::vector<FilmShot>& shots);

// ---- The run -----------------------------------------------------------------------------------

// The encode slots of the process: two films at once still run at most `n` ffmpeg encodes.
class FilmSlots {
public:
    explicit FilmSlots(int n) : free_(n) {}
    // False when the lifetime ended first.
    bool acquire(const Lifetime& life);
    void release();
    int running() const;
    int mostRunning() const;  // the highest number held at once so far

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int free_;
    int held_ = 0;
    int most_ = 0;
};
FilmSlots& processFilmSlots();  // four slots

// Starts a thread running `fn` into `out`; a thread the system cannot start is an error text,
// never an exception.
using ThreadStarter = std::function<Error(std::thread& out, std::function<void()> fn)>;
Error startSystemThread(std::thread& out, std::function<void()> fn);

// Runs job(0) .. job(jobs - 1) on at most `workers` threads, each taking the next job until none
// is left, and returns once every thread has ended. A thread that cannot be started leaves its
// share to those that did; when none starts, no job runs and the error says why.
Error runWorkerPool(size_t jobs, size_t workers, const std::function<void(size_t)>& job, const ThreadStarter& start);

// Segments encoded at once by one film (the process-wide slots bound all films together).
inline constexpr size_t kSegmentWorkers = 4;

struct ComposeDeps {
    // Provisioning with download progress (0..1).
    std::function<Result<std::string>(const Lifetime&, const std::function<void(double)>&)> ensureFFmpeg;
    std::function<bool(std::string_view path)> allowed;  // the allow rule
    std::function<void(double)> emit;                    // "composeProgress"
    // Claims the film's path (an empty file) for the title.
    std::function<Result<std::string>(const std::string& title)> claim;
    // Records the saved film; a failure there does not fail the film.
    std::function<void(const std::string& path, const std::string& title)> record;
    std::string tmpRoot;         // $TMPDIR or /tmp when empty
    FilmSlots* slots = nullptr;  // processFilmSlots() when null
    std::chrono::milliseconds timeLimit{30 * 60 * 1000};
    ThreadStarter startThread;  // startSystemThread when empty
};

inline constexpr const char* kFilmTimedOut = "合成超过 30 分钟，已停止";

// ComposeFilm without the bridge: the saved path, or the error the page shows.
Result<std::string> composeFilm(const ComposeRequest& req, const ComposeDeps& deps, const LifetimePtr& parent);

// Moves a finished file onto `dst`, an existing (claimed) file: a rename, or across file
// systems a copy into it; `src` is gone on success.
Error movePath(const std::string& src, const std::string& dst);

}  // namespace lumora
