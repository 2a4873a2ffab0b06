// The composer's pure parts: the target frame, the probe parser, the command lines (also under
// a locale that writes a decimal comma), concat.txt and the join-without-transcoding test.
#include <clocale>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "film/compose.h"
#include "platform/childproc.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::TempDir;

// A still lasts 5 seconds by default, and a clip lasts 5 seconds.
FilmShot still(double s = 5) { return {"/m/still.png", "image", s}; }
FilmShot clip(const std::string& path) { return {path, "video", 5}; }

// With stills only, the shorter side is 1080 and the longer follows the ratio: 21:9 gives
// 1080·21/9 = 2520, and 1:7 gives 7560. Spaces around the numbers are allowed. An empty, zero or
// non-numeric ratio, or one whose long side would pass 8192 (1:1000 → 1,080,000), falls back to
// 1080×1920. Stills always run at 30 fps.
TEST(ComposeTarget, StillsOnlyFollowTheRatio) {
    struct Case {
        const char* ratio;
        int w, h;
    };
    for (Case c : {Case{"16:9", 1920, 1080}, Case{"9:16", 1080, 1920}, Case{"4:5", 1080, 1350},
                   Case{"21:9", 2520, 1080}, Case{"1:1", 1080, 1080}, Case{" 3 : 4 ", 1080, 1440}, Case{"", 1080, 1920},
                   Case{"0:5", 1080, 1920}, Case{"abc", 1080, 1920},
                   // A side above 8192 counts as an unusable ratio.
                   Case{"1:1000", 1080, 1920}, Case{"1000:1", 1080, 1920}, Case{"9223372036854775807:1", 1080, 1920},
                   Case{"1:7", 1080, 7560}}) {
        FilmTarget t = composeTarget({still(), still()}, {}, c.ratio);
        EXPECT_EQ(t.w, c.w) << c.ratio;
        EXPECT_EQ(t.h, c.h) << c.ratio;
        EXPECT_EQ(t.fps, 30) << c.ratio;
    }
}

// The first clip in shot order sets the frame even after stills, and the ratio is then ignored.
// Its odd width 853 is rounded down to 852, and its unknown rate (0) becomes 30.
TEST(ComposeTarget, FirstClipDecidesEvenIfStillsComeFirst) {
    std::map<std::string, VideoInfo> probes{{"/m/odd.mp4", {853, 480, 0, true}}, {"/m/b.mp4", {1280, 720, 24, true}}};
    FilmTarget t = composeTarget({still(), clip("/m/odd.mp4"), clip("/m/b.mp4")}, probes, "16:9");
    EXPECT_EQ(t.w, 852);  // an odd width cannot be encoded as yuv420p
    EXPECT_EQ(t.h, 480);
    EXPECT_EQ(t.fps, 30);  // unknown frame rate
    t = composeTarget({clip("/m/b.mp4"), clip("/m/odd.mp4")}, probes, "9:16");
    EXPECT_EQ(t.w, 1280);
    EXPECT_EQ(t.h, 720);
    EXPECT_EQ(t.fps, 24);
}

// Captured from Debian's ffmpeg 5.1 ("ffmpeg -hide_banner -i <file>").
constexpr const char* kProbeWithAudio =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':\n"
    "  Metadata:\n"
    "    major_brand     : isom\n"
    "    title           : , 10x10 ,\n"
    "  Duration: 00:00:00.50, start: 0.000000, bitrate: 160 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High 4:4:4 Predictive) (avc1 / 0x31637661), yuv444p(progressive), "
    "160x90 [SAR 1:1 DAR 16:9], 54 kb/s, 29.97 fps, 29.97 tbr, 30k tbn (default)\n"
    "    Metadata:\n"
    "      handler_name    : VideoHandler\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 72 kb/s (default)\n"
    "At least one output file must be specified\n";

// Ends lines with CRLF and has no audio stream.
constexpr const char* kProbeSilent =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'b.mp4':\n"
    "  Duration: 00:00:01.00, start: 0.000000, bitrate: 20 kb/s\r\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 320x240, 17 kb/s, "
    "24 fps, 24 tbr, 12288 tbn (default)\r\n"
    "At least one output file must be specified\r\n";

// The title ", 10x10 ," in the metadata must not be read as the size; the size comes from the
// stream line.
TEST(ProbeParser, ReadsSizeRateAndAudio) {
    auto a = parseProbe(kProbeWithAudio);
    ASSERT_TRUE(a.ok()) << a.err.text();
    EXPECT_EQ(a.value.w, 160);
    EXPECT_EQ(a.value.h, 90);
    EXPECT_DOUBLE_EQ(a.value.fps, 29.97);
    EXPECT_TRUE(a.value.hasAudio);

    auto b = parseProbe(kProbeSilent);
    ASSERT_TRUE(b.ok()) << b.err.text();
    EXPECT_EQ(b.value.w, 320);
    EXPECT_EQ(b.value.h, 240);
    EXPECT_DOUBLE_EQ(b.value.fps, 24);
    EXPECT_FALSE(b.value.hasAudio);
}

TEST(ProbeParser, ReadsWhatAJoinMustFindEqual) {
    auto a = parseProbe(kProbeWithAudio);
    EXPECT_EQ(a.value.videoCodec, "h264 (High 4:4:4 Predictive) (avc1 / 0x31637661)");
    EXPECT_EQ(a.value.pixelFormat, "yuv444p");
    EXPECT_EQ(a.value.audioCodec, "aac (LC) (mp4a / 0x6134706D)");
    EXPECT_EQ(a.value.audioRate, 44100);
    EXPECT_EQ(a.value.audioLayout, "mono");
    EXPECT_DOUBLE_EQ(a.value.seconds, 0.5);

    // A pixel format with a comma inside its parentheses, a stream without id or language.
    auto b = parseProbe(
        "  Duration: 01:02:03.25, start: 0.000000, bitrate: 20 kb/s\n"
        "  Stream #0:0: Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p(tv, bt709), 640x360, 25 fps\n"
        "  Stream #0:1(eng): Audio: mp3 (mp4a / 0x6134706D), 48000 Hz, 5.1(side), fltp, 128 kb/s\n");
    ASSERT_TRUE(b.ok()) << b.err.text();
    EXPECT_EQ(b.value.videoCodec, "mpeg4 (Simple Profile) (mp4v / 0x7634706D)");
    EXPECT_EQ(b.value.pixelFormat, "yuv420p");
    EXPECT_EQ(b.value.w, 640);
    EXPECT_EQ(b.value.audioRate, 48000);
    EXPECT_EQ(b.value.audioLayout, "5.1(side)");
    EXPECT_DOUBLE_EQ(b.value.seconds, 3723.25);
    // A duration of N/A reads as 0 seconds.
    EXPECT_EQ(parseProbe("  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: png, 64x64\n").value.seconds, 0);
}

// Only a stream line tells of sound: the same words in the file's name or in its metadata do not.
TEST(ProbeParser, AudioOnlyFromAStreamLine) {
    // Each text adds "Stream … Audio" in the input's quoted name, in a metadata value, or on a
    // continuation line. None of them may count as an audio stream.
    for (const char* text : {
             "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/m/Stream #0:1 Audio.mp4':\n",
             "  Metadata:\n    comment         : Stream #0:1: Audio: aac\n",
             "    title           : x\n                    : Stream #0:1: Audio: aac\n",
         }) {
        auto r = parseProbe(std::string(text) + kProbeSilent);
        ASSERT_TRUE(r.ok()) << r.err.text();
        EXPECT_FALSE(r.value.hasAudio) << text;
    }
}

TEST(ProbeParser, LongMetadataLineAndMissingSize) {
    // A 200,000-character metadata line holding "99x99" is skipped, and the size still comes from
    // the stream line.
    std::string text = "  Metadata:\n    comment         : " + std::string(200000, 'x') + ", 99x99 ,\n" + kProbeSilent;
    auto r = parseProbe(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value.w, 320);

    auto none = parseProbe("Input #0, wav, from 'x.wav':\n  Stream #0:0: Audio: pcm_s16le, 44100 Hz, 1 channels\n");
    EXPECT_EQ(none.err.text(), "识别不出画面尺寸");
    // A stream line without a usable size: the first video line decides, a later one does not.
    auto odd = parseProbe("  Stream #0:0: Video: h264, 1x1, 5 fps\n  Stream #0:1: Video: png, 64x64, 1 fps\n");
    EXPECT_EQ(odd.err.text(), "识别不出画面尺寸");
    // Without an "fps" field the rate is 0; the "tbr" value is not used in its place.
    auto noFPS = parseProbe("  Stream #0:0: Video: png, rgb24, 64x64 [SAR 1:1 DAR 1:1], 90k tbr\n");
    ASSERT_TRUE(noFPS.ok());
    EXPECT_EQ(noFPS.value.fps, 0);
}

TEST(ConcatList, OnlyQuotesAreEscaped) {
    // The path is wrapped in single quotes and each quote becomes '\'' ; a backslash is kept as it
    // is.
    EXPECT_EQ(concatLine("/a/it's\\b.mp4"), "file '/a/it'\\''s\\b.mp4'\n");
    EXPECT_EQ(concatLine("/w/seg-000.mp4"), "file '/w/seg-000.mp4'\n");
}

// Clips that look alike in size, rate and sound presence but differ in codec, profile, pixel
// format, audio codec, rate or layout are encoded, not joined as they are.
TEST(FastPath, SameCodecsOnly) {
    // The base clip: 1280×720 at 25 fps with AAC stereo at 48 kHz, lasting 2 seconds.
    const VideoInfo base{
        1280,     720,   25, true, "h264 (High) (avc1 / 0x31637661)", "yuv420p", "aac (LC) (mp4a / 0x6134706D)",
        "stereo", 48000, 2};
    struct Case {
        const char* name;
        std::function<void(VideoInfo&)> change;
        bool joins;
    };
    std::vector<Case> cases{
        {"identical", [](VideoInfo&) {}, true},
        {"other length", [](VideoInfo& v) { v.seconds = 7; }, true},
        {"MPEG-4 Part 2", [](VideoInfo& v) { v.videoCodec = "mpeg4 (Simple Profile) (mp4v / 0x7634706D)"; }, false},
        {"other profile", [](VideoInfo& v) { v.videoCodec = "h264 (Constrained Baseline) (avc1 / 0x31637661)"; },
         false},
        {"other pixel format", [](VideoInfo& v) { v.pixelFormat = "yuv444p"; }, false},
        {"44.1 kHz", [](VideoInfo& v) { v.audioRate = 44100; }, false},
        {"mono", [](VideoInfo& v) { v.audioLayout = "mono"; }, false},
        {"other audio codec", [](VideoInfo& v) { v.audioCodec = "mp3 (mp4a / 0x6134706D)"; }, false},
    };
    // Each case changes one field of the second clip only; length alone never blocks a join.
    for (const auto& c : cases) {
        VideoInfo other = base;
        c.change(other);
        std::map<std::string, VideoInfo> probes{{"/m/a.mp4", base}, {"/m/b.mp4", other}};
        EXPECT_EQ(canJoinDirectly({clip("/m/a.mp4"), clip("/m/b.mp4")}, probes), c.joins) << c.name;
    }
    // Without sound, the audio fields of silent clips are not compared.
    VideoInfo silentA = base, silentB = base;
    silentA.hasAudio = silentB.hasAudio = false;
    silentB.audioRate = 0;
    EXPECT_TRUE(canJoinDirectly({clip("/m/a.mp4"), clip("/m/b.mp4")}, {{"/m/a.mp4", silentA}, {"/m/b.mp4", silentB}}));
}

TEST(DecodeCheck, ErrorsAndHowFarItGot) {
    // Progress lines are separated by \r, and the last time= value gives how far decoding got:
    // 00:00:04.04 gives 4.04 seconds.
    auto clean = parseDecodeCheck(
        "frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.08 bitrate=N/A speed=41.5x    \r"
        "frame=  100 fps=0.0 q=-0.0 Lsize=N/A time=00:00:04.04 bitrate=N/A speed=56.2x    \n");
    EXPECT_TRUE(clean.errors.empty());
    EXPECT_DOUBLE_EQ(clean.seconds, 4.04);
    auto sound = parseDecodeCheck("size=N/A time=00:01:03.71 bitrate=N/A speed=73.5x    \n");
    EXPECT_DOUBLE_EQ(sound.seconds, 63.71);
    // Lines in square brackets and "Error while decoding" lines are the candidates. Only two of
    // the three are counted as errors, and the first is kept verbatim. The seconds still come from
    // the last progress line.
    auto broken = parseDecodeCheck(
        "[h264 @ 0x55b3ed582840] no frame!\n"
        "[null @ 0x5639e8aec980] Application provided invalid, non monotonically increasing dts to muxer\n"
        "frame=   20 fps=0.0 q=-0.0 size=N/A time=00:00:00.80 bitrate=N/A speed=41.5x    \r"
        "Error while decoding stream #0:0: Invalid data found when processing input\n");
    ASSERT_EQ(broken.errors.size(), 2u);
    EXPECT_EQ(broken.errors[0], "[h264 @ 0x55b3ed582840] no frame!");
    EXPECT_DOUBLE_EQ(broken.seconds, 0.8);
    // Text with no progress at all gives −1 seconds. Passing "a" to decodeCheckArgs maps only the
    // first audio stream.
    EXPECT_EQ(parseDecodeCheck("").seconds, -1);
    EXPECT_EQ(decodeCheckArgs("/w/joined.mp4", "a"),
              (std::vector<std::string>{"-v", "error", "-nostdin", "-stats", "-i", "/w/joined.mp4", "-map", "0:a:0",
                                        "-f", "null", "-"}));
}

TEST(FastPath, MatchingClipsOnly) {
    // Frame rates 0.04 apart still join and 0.05 apart do not. Missing sound in one clip, any
    // still in the list, or a different frame size also rules out a direct join.
    auto probes = [](double fps2, bool audio2) {
        return std::map<std::string, VideoInfo>{{"/m/a.mp4", {1280, 720, 24.00, true}},
                                                {"/m/b.mp4", {1280, 720, fps2, audio2}}};
    };
    std::vector<FilmShot> two{clip("/m/a.mp4"), clip("/m/b.mp4")};
    EXPECT_TRUE(canJoinDirectly(two, probes(24.04, true)));
    EXPECT_FALSE(canJoinDirectly(two, probes(24.05, true)));
    EXPECT_FALSE(canJoinDirectly(two, probes(24.00, false)));
    EXPECT_FALSE(canJoinDirectly({clip("/m/a.mp4"), clip("/m/b.mp4"), still()}, probes(24.00, true)));
    std::map<std::string, VideoInfo> sized{{"/m/a.mp4", {1280, 720, 24, true}}, {"/m/b.mp4", {1920, 1080, 24, true}}};
    EXPECT_FALSE(canJoinDirectly(two, sized));
}

TEST(Progress, SegmentsSpreadOverTheMiddle) {
    // Segments spread over 0.15 to 0.85: with 2 of 4 done, 0.15 + 0.7 · 2/4 = 0.5.
    EXPECT_DOUBLE_EQ(segmentProgress(0, 4), 0.15);
    EXPECT_DOUBLE_EQ(segmentProgress(2, 4), 0.5);
    EXPECT_DOUBLE_EQ(segmentProgress(4, 4), 0.85);
    // The shots total 15.5 seconds, shown as "15s".
    EXPECT_EQ(filmDuration({{"", "image", 5}, {"", "video", 4.5}, {"", "image", 6}}), "15s");
}

// A null shot becomes an empty shot rather than an error. Wrong types fail the whole request:
// shots as an object, a number as a shot, seconds as a string, title as a number, or an array at
// the top level.
TEST(ComposeRequestDecode, StrictTypes) {
    auto ok = composeRequestFromJSON(json::parse(
        R"({"title":" 我的片 ","ratio":"9:16","bgm":"","shots":[{"path":"/a.png","kind":"image","seconds":2.5},null]})"));
    ASSERT_TRUE(ok.ok()) << ok.err.text();
    ASSERT_EQ(ok.value.shots.size(), 2u);
    EXPECT_EQ(ok.value.shots[0].seconds, 2.5);
    EXPECT_TRUE(ok.value.shots[1].path.empty());
    for (const char* bad :
         {R"({"shots":{}})", R"({"shots":[1]})", R"({"shots":[{"seconds":"5"}]})", R"({"title":3})", R"([1])"})
        EXPECT_FALSE(composeRequestFromJSON(json::parse(bad)).ok()) << bad;
}

// Every builder's argument list, checked word for word.
void expectGoldenArgs() {
    // The target frame used by the still builders.
    const FilmTarget t{1080, 1920, 30};
    const std::string V =
        "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,setsar=1";
    std::vector<std::string> E{"-c:v",     "libx264", "-preset", "veryfast", "-crf",      "20",
                               "-pix_fmt", "yuv420p", "-c:a",    "aac",      "-ar",       "48000",
                               "-ac",      "2",       "-b:a",    "128k",     "-movflags", "+faststart"};
    EXPECT_EQ(encodeTail(), E);
    auto withE = [&](std::vector<std::string> head, const std::string& out) {
        head.insert(head.end(), E.begin(), E.end());
        head.push_back(out);
        return head;
    };
    struct StillCase {
        double seconds;
        const char* d;
    };
    // Seconds are clamped to 1–60 and written with two decimals: 0.3 → "1.00", 90 → "60.00", 2.345
    // → "2.35". The still is looped at the target rate, paired with a silent stereo source of the
    // same length, scaled and padded to the frame, and ended by -shortest.
    for (StillCase c : {StillCase{0.3, "1.00"}, StillCase{5, "5.00"}, StillCase{90, "60.00"}, StillCase{2.345, "2.35"}})
        EXPECT_EQ(stillToClipArgs("/m/a.png", c.seconds, t, "/w/seg-000.mp4"),
                  withE({"-y",    "-loop", "1",  "-framerate", "30.000",
                         "-t",    c.d,     "-i", "/m/a.png",   "-f",
                         "lavfi", "-t",    c.d,  "-i",         "anullsrc=r=48000:cl=stereo",
                         "-vf",   V,       "-r", "30.000",     "-shortest"},
                        "/w/seg-000.mp4"));
    EXPECT_EQ(stillCheckArgs("/m/a.png"), (std::vector<std::string>{"-v", "error", "-xerror", "-i", "/m/a.png",
                                                                    "-frames:v", "1", "-f", "null", "-"}));
    // A fractional rate is written with three decimals: "29.970".
    const FilmTarget ntsc{852, 480, 29.97};
    const std::string V2 =
        "scale=852:480:force_original_aspect_ratio=decrease,pad=852:480:(ow-iw)/2:(oh-ih)/2,setsar=1";
    // With sound, the clip's own audio is kept. Without sound, a silent stereo source is added as
    // a second input and -shortest ends the segment with the video.
    EXPECT_EQ(normalizeVideoArgs("/m/v.mp4", true, ntsc, "/w/seg-001.mp4"),
              withE({"-y", "-i", "/m/v.mp4", "-vf", V2, "-r", "29.970"}, "/w/seg-001.mp4"));
    EXPECT_EQ(normalizeVideoArgs("/m/v.mp4", false, ntsc, "/w/seg-001.mp4"),
              withE({"-y", "-i", "/m/v.mp4", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-shortest", "-vf", V2,
                     "-r", "29.970"},
                    "/w/seg-001.mp4"));
    // -safe 0 lets concat.txt hold absolute paths, and -c copy joins the segments without
    // re-encoding.
    EXPECT_EQ(concatArgs("/w"), (std::vector<std::string>{"-y", "-f", "concat", "-safe", "0", "-i", "/w/concat.txt",
                                                          "-c", "copy", "-movflags", "+faststart", "/w/joined.mp4"}));
    const std::vector<std::string> audioTail{"-c:v", "copy", "-c:a", "aac",       "-ar",        "48000",          "-ac",
                                             "2",    "-b:a", "128k", "-movflags", "+faststart", "/w/with-bgm.mp4"};
    // With film sound, the music is looped without end, lowered to 0.25 and mixed in.
    // duration=first ends the mix with the film's own audio.
    std::vector<std::string> mixed{"-y",
                                   "-i",
                                   "/w/joined.mp4",
                                   "-stream_loop",
                                   "-1",
                                   "-i",
                                   "/m/bgm.mp3",
                                   "-filter_complex",
                                   "[1:a]volume=0.25[b];[0:a][b]amix=inputs=2:duration=first:dropout_transition=0[a]",
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "[a]"};
    mixed.insert(mixed.end(), audioTail.begin(), audioTail.end());
    EXPECT_EQ(muxBGMArgs("/w/joined.mp4", "/m/bgm.mp3", true, "/w/with-bgm.mp4"), mixed);
    // Without film sound, the looped music becomes the only track, and -shortest cuts it at the
    // end of the video.
    std::vector<std::string> only{"-y",         "-i",   "/w/joined.mp4", "-stream_loop", "-1",  "-i",
                                  "/m/bgm.mp3", "-map", "0:v",           "-map",         "1:a", "-shortest"};
    only.insert(only.end(), audioTail.begin(), audioTail.end());
    EXPECT_EQ(muxBGMArgs("/w/joined.mp4", "/m/bgm.mp3", false, "/w/with-bgm.mp4"), only);
}

TEST(ComposeArgs, Golden) { expectGoldenArgs(); }

// GTK sets the user's locale; under a decimal comma the numbers must not change. The locale is
// built into a private folder so the test needs nothing installed system-wide beyond the
// locale sources.
TEST(ComposeArgs, GoldenUnderACommaLocale) {
    TempDir dir;
    auto life = Lifetime::make();
    auto built =
        runChild({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"}, ChildOptions{}, *life);
    ASSERT_TRUE(built.end == ChildEnd::Exited && (built.code == 0 || built.code == 1)) << built.output;
    const char* oldLocPath = std::getenv("LOCPATH");
    std::string saved = oldLocPath ? oldLocPath : "";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    // Switches the whole process to the comma locale. The setlocale(LC_ALL, "C") below restores it
    // so later tests format numbers with a point.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.3f", 30.0);
    EXPECT_STREQ(probe, "30,000");  // the locale really writes a comma
    // The same golden lists and the probe parse must give identical results under the comma
    // locale.
    expectGoldenArgs();
    auto parsed = parseProbe(kProbeWithAudio);
    EXPECT_DOUBLE_EQ(parsed.value.fps, 29.97);
    std::setlocale(LC_ALL, "C");
    if (oldLocPath)
        ::setenv("LOCPATH", saved.c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

}  // namespace
}  // namespace lumora
