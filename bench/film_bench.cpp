// The film composer against a plain sh script of the same ffmpeg commands, in the same run.
// Media: stills of W×H shown 5 s each, clips of W×H at 30 fps (5 s, with sound) and 30 s of
// music; the clips come first, so the film takes their size and every shot is encoded.
// The script is written from the composer's own command builders: the probes, the segments
// (one after another, or through `xargs -P2` / `-P4`), the join and the music. The composer
// runs in-process with 1, 2 and 4 encode slots. The two sides alternate; each figure is the
// median of the repeats. Each run happens in a child process so its peak memory is its own:
// the composer's resident peak and the largest single ffmpeg's peak are printed.
// A second part joins equal clips, where the composer copies streams (the fast path), against
// the script's concat of the same files.
// Usage: lumora_film_bench [--stills N] [--clips N] [--size WxH] [--repeats N] [--fast-clips N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "film/compose.h"
#ifdef LUMORA_BIN
#include "sim.h"
#include "tests/blackbox/served_program.h"
#endif

using namespace lumora;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

const char* kFFmpeg = "/usr/bin/ffmpeg";

struct Options {
    int stills = 10, clips = 4, w = 1080, h = 1920, repeats = 3, fastClips = 20;
};

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string commandLine(const std::vector<std::string>& args, bool quiet = true) {
    std::string line = kFFmpeg;
    if (quiet) line += " -loglevel error";
    for (const auto& a : args) line += " " + shellQuote(a);
    return line;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Media {
    std::vector<FilmShot> shots;
    std::string music;
};

// A clip of testsrc2 at 30 fps with a sine tone (AAC, 48 kHz stereo).
void makeClip(const std::string& out, const std::string& size, int seconds, int toneHz) {
    run(commandLine({"-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=s=" + size + ":r=30",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=f=" + std::to_string(toneHz) + ":r=48000",
                     "-t",
                     std::to_string(seconds),
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-ar",
                     "48000",
                     "-ac",
                     "2",
                     out}));
}

Media makeMedia(const fs::path& dir, const Options& o) {
    Media m;
    const std::string size = std::to_string(o.w) + "x" + std::to_string(o.h);
    for (int i = 0; i < o.clips; ++i) {
        const std::string clip = dir / ("clip-" + std::to_string(i) + ".mp4");
        makeClip(clip, size, 5, 300 + 40 * i);
        m.shots.push_back({clip, "video", 5});
    }
    for (int i = 0; i < o.stills; ++i) {
        const std::string still = dir / ("still-" + std::to_string(i) + ".png");
        run(commandLine({"-y", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=1", "-ss", std::to_string(i),
                         "-frames:v", "1", still}));
        m.shots.push_back({still, "image", 5});
    }
    m.music = dir / "music.m4a";
    run(commandLine({"-y", "-f", "lavfi", "-i", "sine=f=220:r=48000", "-t", "30", "-c:a", "aac", m.music}));
    return m;
}

// The composer's commands as one sh script.
std::string scriptFor(const Media& m, const FilmTarget& t, const fs::path& work, const std::string& out, int parallel) {
    std::string s = "set -e\ncd " + shellQuote(work) + "\n";
    for (const auto& shot : m.shots)
        if (shot.isVideo()) s += commandLine({"-hide_banner", "-i", shot.path}, false) + " 2>/dev/null || true\n";
    std::string concat;
    std::string jobs;
    for (size_t i = 0; i < m.shots.size(); ++i) {
        const auto& shot = m.shots[i];
        const std::string seg = (work / ("seg-" + std::to_string(i) + ".mp4")).string();
        const auto args = shot.isVideo() ? normalizeVideoArgs(shot.path, true, t, seg)
                                         : stillToClipArgs(shot.path, shot.seconds, t, seg);
        jobs += commandLine(args) + "\n";
        concat += concatLine(seg);
    }
    std::ofstream(work / "jobs.txt") << jobs;
    std::ofstream(work / "concat.txt") << concat;
    if (parallel <= 1)
        s += "sh jobs.txt\n";
    else
        s += "tr '\\n' '\\0' < jobs.txt | xargs -0 -P" + std::to_string(parallel) + " -n1 sh -c\n";
    s += commandLine(concatArgs(work.string())) + "\n";
    s += commandLine({"-hide_banner", "-i", (work / "joined.mp4").string()}, false) + " 2>/dev/null || true\n";
    s += commandLine(muxBGMArgs((work / "joined.mp4").string(), m.music, true, out)) + "\n";
    return s;
}

struct Measure {
    double seconds = -1;
    double cpu = 0;         // user + system seconds of the process and everything it waited for
    long selfPeakKiB = 0;   // the measured process itself
    long childPeakKiB = 0;  // the largest process it waited for
};

// Runs fn in a child that reports its own and its children's peak memory through a pipe.
template <class Fn>
Measure inChild(Fn fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const auto t0 = Steady::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const bool ok = fn();
        rusage self{}, kids{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &kids);
        auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        const double cpu = secs(self.ru_utime) + secs(self.ru_stime) + secs(kids.ru_utime) + secs(kids.ru_stime);
        long peaks[3] = {self.ru_maxrss, kids.ru_maxrss, long(cpu * 1000)};
        if (::write(fds[1], peaks, sizeof peaks) != sizeof peaks) _exit(2);
        _exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    long peaks[3] = {0, 0, 0};
    const bool got = ::read(fds[0], peaks, sizeof peaks) == sizeof peaks;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Measure m;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return m;
    m.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    m.selfPeakKiB = peaks[0];
    m.childPeakKiB = peaks[1];
    m.cpu = double(peaks[2]) / 1000;
    return m;
}

Measure runScript(const Media& m, const FilmTarget& t, const fs::path& root, int parallel) {
    const fs::path work = root / ("script-" + std::to_string(parallel));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string out = (root / "script-film.mp4").string();
    std::ofstream(work / "run.sh") << scriptFor(m, t, work, out, parallel);
    Measure r = inChild([&] { return run("sh " + shellQuote((work / "run.sh").string())); });
    fs::remove_all(work);
    fs::remove(out);
    return r;
}

Measure runComposer(const Media& m, const fs::path& root, int slots) {
    const fs::path films = root / "films";
    fs::create_directories(films);
    Measure r = inChild([&] {
        FilmSlots pool(slots);
        ComposeDeps d;
        d.ensureFFmpeg = [](const Lifetime&, const std::function<void(double)>&) {
            return Result<std::string>{kFFmpeg, {}};
        };
        d.allowed = [](std::string_view) { return true; };
        d.emit = [](double) {};
        d.claim = [&](const std::string& title) -> Result<std::string> {
            const std::string p = (films / (title + ".mp4")).string();
            std::ofstream(p).flush();
            return {p, {}};
        };
        d.record = [](const std::string&, const std::string&) {};
        d.tmpRoot = root.string();
        d.slots = &pool;
        auto film = composeFilm({"bench", "9:16", m.music, m.shots}, d, Lifetime::make());
        if (!film.ok()) std::fprintf(stderr, "composer: %s\n", film.err.text().c_str());
        return film.ok();
    });
    fs::remove_all(films);
    return r;
}

#ifdef LUMORA_BIN
// The same film through the built program in serve mode, signed in as the studio account: the
// wall time of the ComposeFilm call (the program's own four slots).
Measure runThroughBridge(const Media& m, const fs::path& root) {
    sim::GatewaySim gateway;
    if (!gateway.start()) return {};
    const fs::path home = root / "served";
    fs::create_directories(home / "data");
    std::ofstream(home / "data" / "config.json")
        << json{{"baseURL", gateway.url()}, {"downloadDir", root.string()}}.dump();
    blackbox::ServedProgram program(home.string());
    Measure r;
    if (!program.up() ||
        !program.call("Login", json::array({sim::kStudioUser, sim::kStudioPassword})).contains("result"))
        return r;
    json shots = json::array();
    for (const auto& s : m.shots) shots.push_back(json{{"path", s.path}, {"kind", s.kind}, {"seconds", s.seconds}});
    const json req{{"title", "bench"}, {"ratio", "9:16"}, {"bgm", m.music}, {"shots", shots}};
    const auto t0 = Steady::now();
    const json answer = program.call("ComposeFilm", json::array({req}), 3600);
    if (!answer.contains("result")) {
        std::fprintf(stderr, "ComposeFilm: %s\n", answer.dump().c_str());
        return r;
    }
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    fs::remove(answer["result"].value("savedPath", ""));
    fs::remove_all(home);
    return r;
}
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

long idlePeakKiB() {
    return inChild([] { return true; }).selfPeakKiB;
}

void compare(const char* label, int parallel, const std::function<Measure()>& script,
             const std::function<Measure()>& composer, int repeats) {
    std::vector<double> ts, tc, cs, cc;
    long selfPeak = 0, ffPeak = 0;
    for (int i = 0; i < repeats; ++i) {
        const Measure s = script();
        const Measure c = composer();
        if (s.seconds < 0 || c.seconds < 0) {
            std::printf("%s at %d: a run failed\n", label, parallel);
            std::exit(1);
        }
        ts.push_back(s.seconds);
        tc.push_back(c.seconds);
        cs.push_back(s.cpu);
        cc.push_back(c.cpu);
        selfPeak = std::max(selfPeak, c.selfPeakKiB);
        ffPeak = std::max({ffPeak, c.childPeakKiB, s.childPeakKiB});
    }
    const double ms = median(ts), mc = median(tc), cpus = median(cs), cpuc = median(cc);
    std::printf("%-10s %d  wall: script %7.2f s  composer %7.2f s  ratio %.3f", label, parallel, ms, mc, mc / ms);
    // Through the bridge the composer is another process: its CPU and memory are not this run's.
    if (cpuc > 0)
        std::printf(
            " | cpu: script %7.2f s  composer %7.2f s  ratio %.3f | composer peak %ld MiB  largest ffmpeg "
            "%ld MiB",
            cpus, cpuc, cpuc / cpus, selfPeak / 1024, ffPeak / 1024);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--stills") o.stills = std::atoi(v.c_str());
        if (k == "--clips") o.clips = std::max(1, std::atoi(v.c_str()));
        if (k == "--repeats") o.repeats = std::max(1, std::atoi(v.c_str()));
        if (k == "--fast-clips") o.fastClips = std::atoi(v.c_str());
        if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &o.w, &o.h);
    }
    const fs::path root = fs::temp_directory_path() / ("lumora-film-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::printf("film: %d stills + %d clips of %dx%d, 5 s each, 30 s of music; median of %d\n", o.stills, o.clips, o.w,
                o.h, o.repeats);
    const Media m = makeMedia(root, o);
    const FilmTarget t{o.w & ~1, o.h & ~1, 30};
    std::printf("composer idle peak %ld MiB\n", idlePeakKiB() / 1024);
    for (int p : {1, 2, 4})
        compare(
            "encode", p, [&] { return runScript(m, t, root, p); }, [&] { return runComposer(m, root, p); }, o.repeats);

#ifdef LUMORA_BIN
    compare(
        "bridge", 4, [&] { return runScript(m, t, root, 4); }, [&] { return runThroughBridge(m, root); }, o.repeats);
#endif

    if (o.fastClips > 0) {
        // Equal clips of 10 s at 1080p: the composer joins them without an encode.
        Media fast;
        const std::string clip = (root / "fast-0.mp4").string();
        makeClip(clip, "1920x1080", 10, 440);
        for (int i = 0; i < o.fastClips; ++i) {
            const std::string copy = (root / ("fast-" + std::to_string(i) + ".mp4")).string();
            if (i > 0) fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
            fast.shots.push_back({copy, "video", 10});
        }
        auto concatScript = [&] {
            const fs::path work = root / "fast-script";
            fs::remove_all(work);
            fs::create_directories(work);
            std::string list;
            for (const auto& s : fast.shots) list += concatLine(s.path);
            std::ofstream(work / "concat.txt") << list;
            std::string s;
            for (const auto& shot : fast.shots)
                s += commandLine({"-hide_banner", "-i", shot.path}, false) + " 2>/dev/null || true\n";
            s += commandLine(concatArgs(work.string())) + "\n";
            std::ofstream(work / "run.sh") << s;
            Measure r = inChild([&] { return run("sh " + shellQuote((work / "run.sh").string())); });
            fs::remove_all(work);
            return r;
        };
        auto composeFast = [&] {
            Media noMusic = fast;
            noMusic.music.clear();
            return runComposer(noMusic, root, 4);
        };
        compare("fast path", 4, concatScript, composeFast, o.repeats);
    }
    fs::remove_all(root);
    return 0;
}
