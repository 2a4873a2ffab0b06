// Whole compositions with Debian's ffmpeg behind a stand-in script that logs every command line
// (and fails on cue). Media stay tiny: at most 320×240 and one second.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "film/compose.h"
#include "library/library.h"
#include "platform/childproc.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void runOrFail(std::vector<std::string> argv) {
    auto life = Lifetime::make();
    auto r = runChild(argv, {}, *life);
    ASSERT_TRUE(r.succeeded()) << argv.back() << "\n" << r.output;
}

void makeMedia(const std::string& out, const std::string& video, const std::string& audio, double seconds) {
    std::vector<std::string> a{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    if (!video.empty()) a.insert(a.end(), {"-f", "lavfi", "-i", video});
    if (!audio.empty()) a.insert(a.end(), {"-f", "lavfi", "-i", audio});
    a.insert(a.end(), {"-t", fixedText(seconds, 2)});
    if (out.size() > 4 && out.substr(out.size() - 4) == ".png") {
        a.insert(a.end(), {"-frames:v", "1"});
    } else if (!video.empty()) {
        // 4:4:4 allows the odd width of a clip that needs rounding.
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
    }
    a.push_back(out);
    runOrFail(a);
}

// A one-second 160×120 clip at 25 fps with a sine tone, in the given video codec.
void makeClip(const std::string& out, const std::vector<std::string>& videoCodec, int audioRate) {
    std::vector<std::string> a{"/usr/bin/ffmpeg",
                               "-hide_banner",
                               "-loglevel",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=s=160x120:r=25",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=f=440:r=" + std::to_string(audioRate),
                               "-t",
                               "1"};
    a.insert(a.end(), videoCodec.begin(), videoCodec.end());
    a.insert(a.end(), {"-c:a", "aac", out});
    runOrFail(a);
}

// What a plain decode of every stream says at the error level: nothing for a sound file.
std::string decodeErrors(const std::string& film) {
    auto life = Lifetime::make();
    std::istringstream said(
        runChild({"/usr/bin/ffmpeg", "-v", "error", "-i", film, "-f", "null", "-"}, {}, *life).output);
    std::string errors;
    for (std::string line; std::getline(said, line);)
        if (line.rfind("[null @", 0) != 0) errors += line + "\n";  // the null output's timestamp remarks
    return errors;
}

std::string ffprobe(const std::string& file, const std::string& entries, const std::string& streams = "") {
    std::vector<std::string> a{"/usr/bin/ffprobe", "-v", "error"};
    if (!streams.empty()) a.insert(a.end(), {"-select_streams", streams});
    a.insert(a.end(), {"-show_entries", entries, "-of", "default=nw=1", file});
    auto life = Lifetime::make();
    return runChild(a, {}, *life).output;
}

// The colour at the centre of a film's first frame: "red", "green", "blue" or the bytes seen.
std::string centreColour(const std::string& film) {
    auto life = Lifetime::make();
    auto r = runChild({"/usr/bin/ffmpeg", "-v", "error", "-i", film, "-frames:v", "1", "-vf", "crop=2:2", "-f",
                       "rawvideo", "-pix_fmt", "rgb24", "-"},
                      {}, *life);
    if (!r.succeeded() || r.output.size() < 3) return "unreadable: " + r.output;
    const int c[3] = {static_cast<unsigned char>(r.output[0]), static_cast<unsigned char>(r.output[1]),
                      static_cast<unsigned char>(r.output[2])};
    const char* names[3] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i)
        if (c[i] > 180 && c[(i + 1) % 3] < 80 && c[(i + 2) % 3] < 80) return names[i];
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// The media every test shares, made once.
struct Media {
    TempDir dir;
    std::string wide, tall, oddClip, silentClip, music, broken, percentStill, damagedPng, truncatedPng;
    std::string h264Clip, mpeg4Clip, rate44Clip, damagedClip;
    Media() {
        wide = dir / "wide.png";
        tall = dir / "tall.png";
        oddClip = dir / "odd clip's.mp4";
        silentClip = dir / "silent.mp4";
        music = dir / "music.m4a";
        broken = dir / "broken.png";
        percentStill = dir / "shot%d.png";
        makeMedia(wide, "color=c=red:s=160x90", "", 1);
        makeMedia(tall, "color=c=blue:s=90x160", "", 1);
        makeMedia(oddClip, "testsrc=s=161x120:r=25", "sine=f=440:r=44100", 0.6);
        makeMedia(silentClip, "testsrc=s=160x120:r=25", "", 0.8);
        makeMedia(music, "", "sine=f=220:r=44100", 0.4);
        testing::spit(broken, "not a picture");
        fs::copy_file(wide, percentStill);
        // A real PNG's header with its pixel data overwritten, and one cut short.
        std::string png = testing::slurp(wide);
        std::string damaged = png;
        const size_t idat = damaged.find("IDAT");
        for (size_t i = idat + 12; i < damaged.size() - 16; ++i) damaged[i] = 0x55;
        damagedPng = dir / "damaged.png";
        testing::spit(damagedPng, damaged);
        truncatedPng = dir / "truncated.png";
        testing::spit(truncatedPng, png.substr(0, png.size() / 2));
        // Alike in size, frame rate and sound presence; not joinable as they are.
        const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
        h264Clip = dir / "h264.mp4";
        mpeg4Clip = dir / "mpeg4.mp4";
        rate44Clip = dir / "rate44.mp4";
        makeClip(h264Clip, h264, 48000);
        makeClip(mpeg4Clip, {"-c:v", "mpeg4"}, 48000);
        makeClip(rate44Clip, h264, 44100);
        // The H.264 clip with a stretch of its media data overwritten: its header still probes
        // like the first.
        std::string clipBytes = testing::slurp(h264Clip);
        const size_t mdat = clipBytes.find("mdat");
        const size_t from = mdat + (clipBytes.size() - mdat) / 3;
        for (size_t i = from; i < from + 3000 && i < clipBytes.size(); ++i) clipBytes[i] = 0x55;
        damagedClip = dir / "damaged.mp4";
        testing::spit(damagedClip, clipBytes);
    }
};
Media& media() {
    static Media* m = new Media;
    return *m;
}

// The stand-in ffmpeg: logs its arguments one line per run, counts how many run at once, and
// fails when an argument contains the cue.
std::string writeStandIn(const TempDir& dir, const std::string& failCue = "", double pause = 0) {
    std::string path = dir / "ffmpeg-standin";
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "log='" << (dir / "argv.log") << "'\nrun='" << (dir / "running") << "'\n"
      << "mkdir -p \"$run\"; touch \"$run/$$\"\n"
      << "n=0; for p in $(ls \"$run\"); do kill -0 $p 2>/dev/null && n=$((n+1)); done\n"
      << "echo \"$n $*\" >> \"$log\"\n";
    if (!failCue.empty())
        s << "case \"$*\" in *'" << failCue
          << "'*) echo 'cue: failing on purpose' >&2; rm -f \"$run/$$\"; exit 1;; esac\n";
    if (pause > 0) s << "sleep " << pause << "\n";
    // exec: the stand-in is the ffmpeg process itself, so it dies with the program.
    s << "exec /usr/bin/ffmpeg \"$@\"\n";
    testing::spit(path, s.str());
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> logLines(const TempDir& dir) {
    std::ifstream in(dir / "argv.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Compose : public ::testing::Test {
protected:
    void SetUp() override {
        media();
        downloads_ = tmp_ / "downloads";
        work_ = tmp_ / "work";
        fs::create_directories(downloads_);
        fs::create_directories(work_);
        ffmpeg_ = writeStandIn(tmp_);
    }

    ComposeDeps deps() {
        ComposeDeps d;
        d.ensureFFmpeg = [this](const Lifetime&, const std::function<void(double)>&) {
            return Result<std::string>{ffmpeg_, {}};
        };
        d.allowed = [](std::string_view p) {
            return !p.empty() && p.front() == '/' && p.find("/lumora-test-") != std::string_view::npos &&
                   p.find("notpicked") == std::string_view::npos;
        };
        d.emit = [this](double v) {
            std::lock_guard lock(mu_);
            events_.push_back(v);
        };
        d.claim = [this](const std::string& title) -> Result<std::string> {
            std::string p = downloads_ + "/" + title + ".mp4";
            testing::spit(p, "");
            return {p, {}};
        };
        d.record = [this](const std::string& path, const std::string& title) {
            recorded_.push_back(path + "|" + title);
        };
        d.tmpRoot = work_;
        d.slots = &slots_;
        return d;
    }

    Result<std::string> compose(const ComposeRequest& req) { return composeFilm(req, deps(), Lifetime::make()); }

    void expectNothingLeft() {
        EXPECT_TRUE(fs::is_empty(downloads_)) << "a film or placeholder remained";
        EXPECT_TRUE(fs::is_empty(work_)) << "a work folder remained";
        EXPECT_TRUE(recorded_.empty());
        // A stand-in killed mid-run leaves its marker; its process must be gone.
        if (!fs::exists(tmp_ / "running")) return;
        for (const auto& e : fs::directory_iterator(tmp_ / "running")) {
            EXPECT_NE(::kill(std::stoi(e.path().filename().string()), 0), 0) << "an ffmpeg is still running";
        }
    }

    TempDir tmp_;
    std::string downloads_, work_, ffmpeg_;
    FilmSlots slots_{4};
    std::mutex mu_;
    std::vector<double> events_;
    std::vector<std::string> recorded_;
};

TEST_F(Compose, MixedFilm) {
    const Media& m = media();
    ComposeRequest req{
        "  混合 ",
        "9:16",
        m.music,
        {{m.wide, "image", 0.3}, {m.oddClip, "video", 0}, {m.tall, "image", 1}, {m.silentClip, "video", 0}}};
    auto r = compose(req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, downloads_ + "/混合.mp4");
    EXPECT_EQ(recorded_, std::vector<std::string>{r.value + "|混合"});

    // The first clip fixes the frame, rounded down to even, and its frame rate.
    EXPECT_EQ(ffprobe(r.value, "stream=codec_name,width,height", "v:0"), "codec_name=h264\nwidth=160\nheight=120\n");
    // Joins shift timestamps a little, so the container's guess of the rate is near, not exact.
    std::string rate = ffprobe(r.value, "stream=avg_frame_rate", "v:0");
    rate = rate.substr(rate.find('=') + 1);
    const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    EXPECT_NEAR(fps, 25, 0.3) << rate;
    EXPECT_EQ(ffprobe(r.value, "stream=codec_name,sample_rate,channels", "a:0"),
              "codec_name=aac\nsample_rate=48000\nchannels=2\n");
    // 1 + 0.6 + 1 + 0.8 seconds.
    std::string d = ffprobe(r.value, "format=duration");
    double seconds = std::stod(d.substr(d.find('=') + 1));
    EXPECT_NEAR(seconds, 3.4, 0.2);

    EXPECT_TRUE(fs::is_empty(work_)) << "the work folder remained";
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), 0.15);
    EXPECT_EQ(events_.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(events_.begin(), events_.end()));
    // ffmpeg read every input through a plain-named link in the work folder, never by the path
    // the page gave.
    bool sawLink = false;
    for (const auto& l : logLines(tmp_)) {
        EXPECT_EQ(l.find(m.dir.path()), std::string::npos) << l;
        sawLink = sawLink || l.find("/in-001.mp4") != std::string::npos;
    }
    EXPECT_TRUE(sawLink);
}

TEST_F(Compose, MatchingClipsAreJoinedWithoutTranscoding) {
    const Media& m = media();
    auto r = compose({"", "", "", {{m.silentClip, "video", 1}, {m.silentClip, "video", 1}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(fs::path(r.value).filename(), "短剧成片.mp4");
    for (const auto& l : logLines(tmp_)) EXPECT_EQ(l.find("libx264"), std::string::npos) << l;
    EXPECT_TRUE(std::find(events_.begin(), events_.end(), 0.85) != events_.end());
}

// Clips of one size, frame rate and sound presence that a stream copy cannot join: the second
// in MPEG-4 Part 2, or with its sound at 44.1 kHz. They are encoded, and the film plays whole.
TEST_F(Compose, ClipsThatDifferInCodecOrSoundAreEncoded) {
    const Media& m = media();
    for (const std::string& second : {m.mpeg4Clip, m.rate44Clip}) {
        SCOPED_TRACE(second);
        fs::remove(tmp_ / "argv.log");
        auto r = compose({"t", "", "", {{m.h264Clip, "video", 1}, {second, "video", 1}}});
        ASSERT_TRUE(r.ok()) << r.err.text();
        int encodes = 0;
        for (const auto& l : logLines(tmp_)) encodes += l.find("libx264") != std::string::npos;
        EXPECT_EQ(encodes, 2);
        EXPECT_EQ(decodeErrors(r.value), "");
        auto seconds = [&](const char* stream) {
            std::string d = ffprobe(r.value, "stream=duration", stream);
            return std::stod(d.substr(d.find('=') + 1));
        };
        EXPECT_NEAR(seconds("v:0"), 2.0, 0.1);
        EXPECT_NEAR(seconds("a:0"), 2.0, 0.1);
        fs::remove(r.value);
    }
}

// A clip whose frames are damaged probes like a sound one and would be joined as it is: the
// film that makes comes out short. The check after the join sees it, and the clips are encoded.
TEST_F(Compose, FilmThatDoesNotPlayWholeIsEncodedInstead) {
    const Media& m = media();
    auto r = compose({"t", "", "", {{m.h264Clip, "video", 1}, {m.damagedClip, "video", 1}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    const auto lines = logLines(tmp_);
    auto at = [&](const char* word) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(word) != std::string::npos; });
    };
    ASSERT_NE(at("concat"), lines.end());
    ASSERT_NE(at("libx264"), lines.end());
    EXPECT_LT(at("concat"), at("libx264")) << "joined as they are first";
    EXPECT_EQ(decodeErrors(r.value), "");
    std::string d = ffprobe(r.value, "format=duration");
    EXPECT_NEAR(std::stod(d.substr(d.find('=') + 1)), 2.0, 0.15);
    EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Compose, StillNamedLikeASequenceIsRead) {
    auto r = compose({"百分号", "1:1", "", {{media().percentStill, "image", 1}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(ffprobe(r.value, "stream=width,height", "v:0"), "width=1080\nheight=1080\n");
}

// ffmpeg's picture reader takes a "%d" anywhere in a path as a picture number. Under the real
// allow rule, over a folder of shots: "x%d" must not lead into "x0", a link to a private folder;
// "100%dpics" is an ordinary folder; of the siblings "p%d" and "p0" the film shows "p%d"'s picture.
TEST_F(Compose, PercentInAFolderNameIsTakenLiterally) {
    const std::string shots = tmp_ / "shots", elsewhere = tmp_ / "private";
    fs::create_directories(elsewhere);
    fs::create_directories(shots);
    makeMedia(elsewhere + "/secret.png", "color=c=green:s=64x64", "", 1);
    fs::create_directory_symlink(elsewhere, shots + "/x0");
    makeMedia(tmp_ / "red.png", "color=c=red:s=64x64", "", 1);
    makeMedia(tmp_ / "blue.png", "color=c=blue:s=64x64", "", 1);
    for (const char* d : {"/100%dpics", "/p%d", "/p0"}) fs::create_directories(shots + d);
    // Copied in: ffmpeg would write to "p%d" as a pattern, too.
    fs::copy_file(tmp_ / "red.png", shots + "/100%dpics/a.png");
    fs::copy_file(tmp_ / "blue.png", shots + "/p%d/a.png");
    fs::copy_file(tmp_ / "red.png", shots + "/p0/a.png");

    AllowRule rule(AllowSources{[shots] { return std::vector<std::string>{shots}; }});
    ComposeDeps d = deps();
    d.allowed = [&rule](std::string_view p) { return rule.isAllowedPath(p); };
    auto film = [&](const std::string& still) {
        return composeFilm({"百分号", "1:1", "", {{still, "image", 1}}}, d, Lifetime::make());
    };

    auto direct = film(shots + "/x0/secret.png");
    EXPECT_EQ(direct.err.text(), "分镜文件不在允许的目录里：secret.png");
    auto around = film(shots + "/x%d/secret.png");
    ASSERT_FALSE(around.ok()) << "composed " << centreColour(around.value);
    EXPECT_EQ(around.err.text().rfind("第 1 镜转码失败：", 0), 0u) << around.err.text();

    auto hundred = film(shots + "/100%dpics/a.png");
    ASSERT_TRUE(hundred.ok()) << hundred.err.text();
    EXPECT_EQ(centreColour(hundred.value), "red");

    auto sibling = film(shots + "/p%d/a.png");
    ASSERT_TRUE(sibling.ok()) << sibling.err.text();
    EXPECT_EQ(centreColour(sibling.value), "blue");
    EXPECT_TRUE(fs::is_empty(work_));
}

// concat reads the segments' names against concat.txt's own folder, so a relative temporary
// folder must still give it absolute ones.
TEST_F(Compose, RelativeTemporaryFolder) {
    ComposeDeps d = deps();
    d.tmpRoot = fs::relative(work_, fs::current_path()).string();
    ASSERT_NE(d.tmpRoot.front(), '/');
    const Media& m = media();
    auto r = composeFilm({"相对", "", "", {{m.silentClip, "video", 1}, {m.wide, "image", 1}}}, d, Lifetime::make());
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Compose, FailingShotIsNamedAfterAllRan) {
    const Media& m = media();
    // A small clip first keeps the frame (and the encodes) small.
    auto r = compose({"t",
                      "16:9",
                      "",
                      {{m.silentClip, "video", 1},
                       {m.tall, "image", 1},
                       {m.dir / "missing.png", "image", 1},
                       {m.wide, "image", 1}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("第 3 镜转码失败：ffmpeg 退出码 ", 0), 0u) << r.err.text();
    EXPECT_NE(r.err.text().find('\n'), std::string::npos);  // the end of ffmpeg's words follows
    int encodes = 0;
    for (const auto& l : logLines(tmp_)) encodes += l.find("libx264") != std::string::npos;
    EXPECT_EQ(encodes, 4);
    expectNothingLeft();
}

// ffmpeg would loop an undecodable still until the time limit: it is refused before its encode.
TEST_F(Compose, DamagedStillIsRefusedBeforeItsEncode) {
    const Media& m = media();
    for (const std::string& still : {m.damagedPng, m.truncatedPng}) {
        SCOPED_TRACE(still);
        ComposeDeps d = deps();
        d.timeLimit = std::chrono::seconds(60);  // without the check this run would end here
        auto r = composeFilm({"t", "16:9", "", {{m.wide, "image", 1}, {still, "image", 1}}}, d, Lifetime::make());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.err.text().rfind("第 2 镜转码失败：图片读不出来：", 0), 0u) << r.err.text();
        for (const auto& l : logLines(tmp_)) {
            if (l.find("/in-001.png") == std::string::npos) continue;
            EXPECT_EQ(l.find("libx264"), std::string::npos) << l;
        }
        expectNothingLeft();
    }
}

TEST_F(Compose, JoinAndMusicFailures) {
    const Media& m = media();
    ffmpeg_ = writeStandIn(tmp_, "concat");
    auto joined = compose({"t", "", "", {{m.silentClip, "video", 1}}});
    EXPECT_EQ(joined.err.text().rfind("拼接失败：ffmpeg 退出码 1\n", 0), 0u) << joined.err.text();
    EXPECT_NE(joined.err.text().find("cue: failing on purpose"), std::string::npos);
    expectNothingLeft();

    ffmpeg_ = writeStandIn(tmp_);
    auto music = compose({"t", "", m.broken, {{m.silentClip, "video", 1}}});
    EXPECT_EQ(music.err.text().rfind("混入背景音乐失败：ffmpeg 退出码 ", 0), 0u) << music.err.text();
    expectNothingLeft();
}

TEST_F(Compose, RequestChecks) {
    const Media& m = media();
    struct Case {
        ComposeRequest req;
        std::string want;
    };
    std::vector<Case> cases{
        {{"t", "", "", {}}, "没有可以合成的分镜"},
        {{"t", "", "", {{m.wide, "image", 1}, {"", "image", 1}}}, "还有分镜没出片"},
        {{"t", "", "", {{"concat:/etc/passwd|x", "video", 1}}}, "分镜文件不在允许的目录里：passwd|x"},
        {{"t", "", "", {{m.dir / "a\nb.png", "image", 1}}}, "分镜文件不在允许的目录里：a\nb.png"},
        {{"t", "", m.dir / "notpicked.mp3", {{m.wide, "image", 1}}}, "背景音乐请重新选择一次"},
    };
    for (auto& c : cases) {
        auto r = compose(c.req);
        EXPECT_EQ(r.err.text(), c.want);
    }
    EXPECT_TRUE(logLines(tmp_).empty()) << "ffmpeg ran for a refused request";
    expectNothingLeft();
}

TEST_F(Compose, EightShotsUseFourSlotsAndCopyAcrossFileSystems) {
    ffmpeg_ = writeStandIn(tmp_, "", 0.3);
    const Media& m = media();
    ComposeRequest req{"八张", "16:9", "", {}};
    req.shots.push_back({m.silentClip, "video", 1});  // keeps the frame small
    for (int i = 0; i < 7; ++i) req.shots.push_back({i % 2 ? m.wide : m.tall, "image", 1});
    ComposeDeps d = deps();
    d.tmpRoot = "/dev/shm";  // the film is copied out of tmpfs
    auto r = composeFilm(req, d, Lifetime::make());
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(slots_.mostRunning(), 4);
    int most = 0;
    for (const auto& l : logLines(tmp_)) most = std::max(most, std::stoi(l));
    EXPECT_LE(most, 4);
    EXPECT_GT(fs::file_size(r.value), 0u);
    for (const auto& e : fs::directory_iterator("/dev/shm"))
        EXPECT_EQ(e.path().filename().string().rfind("lmr-film-", 0), std::string::npos) << e.path();
    EXPECT_TRUE(std::is_sorted(events_.begin(), events_.end()));
    EXPECT_EQ(events_.back(), 1.0);
}

TEST_F(Compose, TimeLimitStopsTheRun) {
    ffmpeg_ = writeStandIn(tmp_, "", 5);
    ComposeDeps d = deps();
    d.timeLimit = std::chrono::milliseconds(400);
    auto r = composeFilm({"t", "", "", {{media().wide, "image", 1}}}, d, Lifetime::make());
    EXPECT_EQ(r.err.text(), "第 1 镜转码失败：合成超过 30 分钟，已停止");
    expectNothingLeft();
}

TEST_F(Compose, MissingFFmpegProgram) {
    ComposeDeps d = deps();
    d.ensureFFmpeg = [](const Lifetime&, const std::function<void(double)>&) {
        return Result<std::string>{"/nonexistent/ffmpeg", {}};
    };
    auto r = composeFilm({"t", "", "", {{media().silentClip, "video", 1}}}, d, Lifetime::make());
    EXPECT_EQ(r.err.text().rfind("读不懂分镜文件 silent.mp4：启动合成组件失败：", 0), 0u) << r.err.text();
    expectNothingLeft();
}

TEST(WorkerPool, EveryJobOnceOnAFewThreads) {
    std::mutex mu;
    std::vector<int> runs(100);
    std::set<std::thread::id> threads;
    ASSERT_FALSE(runWorkerPool(100, 4,
                               [&](size_t i) {
                                   std::lock_guard lock(mu);
                                   ++runs[i];
                                   threads.insert(std::this_thread::get_id());
                               },
                               {}));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 100);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A system short of threads: the ones that started do all the jobs; with none, an error text.
TEST(WorkerPool, ThreadsThatCannotStart) {
    for (int canStart : {0, 1, 2}) {
        SCOPED_TRACE(canStart);
        int started = 0;
        ThreadStarter start = [&](std::thread& out, std::function<void()> fn) -> Error {
            if (started == canStart) return Error::of("Resource temporarily unavailable");
            ++started;
            return startSystemThread(out, std::move(fn));
        };
        std::atomic<int> ran{0};
        Error e = runWorkerPool(
            10, 4, [&](size_t) { ++ran; }, start);
        if (canStart == 0) {
            EXPECT_EQ(e.text(), "系统资源不够，开不了转码线程：Resource temporarily unavailable");
            EXPECT_EQ(ran, 0);
        } else {
            EXPECT_FALSE(e) << e.text();
            EXPECT_EQ(ran, 10);
        }
    }
}

TEST_F(Compose, NoThreadForTheFilmIsAnErrorText) {
    const Media& m = media();
    for (int canStart : {0, 1}) {  // not even the time limit's timer; the timer but no worker
        SCOPED_TRACE(canStart);
        int started = 0;
        ComposeDeps d = deps();
        d.startThread = [&](std::thread& out, std::function<void()> fn) -> Error {
            if (started == canStart) return Error::of("Resource temporarily unavailable");
            ++started;
            return startSystemThread(out, std::move(fn));
        };
        auto r = composeFilm({"t", "16:9", "", {{m.wide, "image", 1}}}, d, Lifetime::make());
        EXPECT_EQ(r.err.text(), canStart == 0 ? "系统资源不够，合成没能开始：Resource temporarily unavailable"
                                              : "系统资源不够，开不了转码线程：Resource temporarily unavailable");
        expectNothingLeft();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMORA_FILM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMORA_FILM_SANITIZED 1
#endif
#endif

// 2,000 shots in a process whose address space holds a few hundred thread stacks, not thousands:
// the film ends with its own error and the process goes on. The test runs itself again as a
// child under `ulimit -v`, where the composition happens.
TEST(FilmPool, ThousandsOfShotsUnderAnAddressSpaceLimit) {
#ifdef LUMORA_FILM_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
    if (std::getenv("LUMORA_FILM_POOL_CHILD")) {
        TempDir t;
        testing::spit(t / "still.png", "not read: ffmpeg never starts");
        ComposeRequest req{"很多镜", "16:9", "", {}};
        for (int i = 0; i < 2000; ++i) req.shots.push_back({t / "still.png", "image", 1});
        ComposeDeps d;
        d.ensureFFmpeg = [](const Lifetime&, const std::function<void(double)>&) {
            return Result<std::string>{"/nonexistent/ffmpeg", {}};
        };
        d.allowed = [](std::string_view) { return true; };
        d.claim = [](const std::string&) { return Result<std::string>::fail(Error::of("not reached")); };
        d.tmpRoot = t.path();
        FilmSlots slots(4);
        d.slots = &slots;
        auto r = composeFilm(req, d, Lifetime::make());
        EXPECT_EQ(r.err.text().rfind("第 1 镜转码失败：", 0), 0u) << r.err.text();
        return;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto life = Lifetime::make();
    auto r = runChild({"/bin/sh", "-c",
                       "ulimit -v 4000000 && LUMORA_FILM_POOL_CHILD=1 exec \"$0\" "
                       "--gtest_filter=FilmPool.ThousandsOfShotsUnderAnAddressSpaceLimit",
                       self},
                      {}, *life);
    EXPECT_TRUE(r.succeeded()) << "ended " << static_cast<int>(r.end) << " " << r.code << "\n" << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(MovePath, CopiesIntoTheClaimedFileAcrossFileSystems) {
    TempDir t;
    std::string src = "/dev/shm/lumora-move-" + std::to_string(::getpid());
    testing::spit(src, "film bytes");
    std::string dst = t / "claimed.mp4";
    testing::spit(dst, "");
    ASSERT_FALSE(movePath(src, dst));
    EXPECT_EQ(testing::slurp(dst), "film bytes");
    EXPECT_FALSE(fs::exists(src));
    // The claimed file is never created anew: gone means failure, and nothing is left.
    testing::spit(src, "film bytes");
    fs::remove(dst);
    EXPECT_TRUE(movePath(src, dst).failed());
    EXPECT_FALSE(fs::exists(dst));
    fs::remove(src);
}

}  // namespace
}  // namespace lumora
