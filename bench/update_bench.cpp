// Installing an update from the gateway: the program's check and apply (manifest, stream with
// SHA-256 in chunks, the ELF check, write, fsync, renames, the successor's start recorded, not
// run) against a sh script of curl -o, sha256sum, chmod and two mv of the same bytes from the
// same simulator, in the same run, alternating; median of the repeats. The program runs in a
// child process, so its peak memory is its own (the simulator holds the served file).
// Usage: lumora_update_bench [MiB, default 100] [repeats, default 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "gateway/client.h"
#include "padded_elf.h"
#include "sim.h"
#include "timing.h"
#include "platform/restart.h"
#include "update/update.h"

using namespace lumora;
namespace fs = std::filesystem;
using bench::median;
using bench::secondsSince;
using Steady = std::chrono::steady_clock;

namespace {

// Records the successor's start instead of making it: the benchmark measures the install.
class RecordingStarter : public ProcessStarter {
public:
    Error start(const SpawnRequest&) override { return {}; }
};

struct Applied {
    bool ok = false;
    double seconds = 0;
    long peakKiB = 0;     // the child's resident peak
    long atStartKiB = 0;  // its resident memory before the update began
    int events = 0;
};

// Check and apply in a child process; what it measured comes back through a pipe.
Applied applyInChild(const std::string& base, const std::string& exe) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        Config cfg;
        cfg.baseURL = base;
        Client client(cfg);
        RestartDeps deps;
        deps.starter = std::make_shared<RecordingStarter>();
        deps.clock = std::make_shared<RealClock>();
        deps.quit = [] {};
        deps.pid = ::getpid();
        std::atomic<int> events{0};
        UpdateEnv env;
        env.currentVersion = "1.6.19";
        env.baseURL = [base] { return base; };
        env.http = &client.http();
        env.slow = &client.slow();
        env.exePath = [exe] { return exe; };
        env.systemInstalled = [] { return false; };
        env.dirWritable = [](const std::string&) { return true; };
        env.progress = [&](double) { ++events; };
        env.onSwapped = [] {};
        env.restarter = std::make_shared<Restarter>(deps);
        Updater updater(std::move(env));
        auto life = Lifetime::make();
        const auto t0 = Steady::now();
        const bool ok = updater.check(*life).ok() && !updater.apply(*life);
        const double seconds = secondsSince(t0);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long out[4] = {ok ? 1L : 0L, long(seconds * 1e6), after.ru_maxrss, events.load()};
        const long start = before.ru_maxrss;
        if (::write(fds[1], out, sizeof out) != sizeof out || ::write(fds[1], &start, sizeof start) != sizeof start)
            _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    long out[4] = {0, 0, 0, 0}, start = 0;
    const bool got =
        ::read(fds[0], out, sizeof out) == sizeof out && ::read(fds[0], &start, sizeof start) == sizeof start;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Applied a;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return a;
    a.ok = out[0] == 1;
    a.seconds = double(out[1]) / 1e6;
    a.peakKiB = out[2];
    a.events = int(out[3]);
    a.atStartKiB = start;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path root = fs::temp_directory_path() / ("lumora-update-bench-" + std::to_string(::getpid()));
    const fs::path app = root / "app";
    fs::create_directories(app);
    const fs::path served = root / "served";
    bench::writePaddedElf("/usr/bin/ffmpeg", served, mib);
    const double size = double(fs::file_size(served)) / (1 << 20);

    sim::GatewaySim gateway;
    if (!gateway.start()) {
        std::fprintf(stderr, "the simulator could not bind its ports\n");
        return 1;
    }
    gateway.setFaults(json{{"update_file", served.string()}, {"update_manifest", json{{"version", "1.7.0"}}}});

    const std::string exe = (app / "lumora").string();
    auto freshExe = [&] {
        fs::remove(app / "lumora.old");
        fs::remove(app / "lumora.new");
        fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
    };
    // The same steps by hand: the manifest, the bytes to a new file, their digest, the mode, the
    // running file aside and the new one in its place; then the same with a sync of the file.
    const std::string dir = "'" + app.string() + "'";
    const std::string anchor = "curl -s -o /dev/null '" + gateway.url() +
                               "/assets/desktop/latest.json' && curl -s -o " + dir + "/lumora.new '" + gateway.url() +
                               "/assets/desktop/lumora-1.6.19' && sha256sum " + dir +
                               "/lumora.new > /dev/null && chmod 755 " + dir + "/lumora.new && mv " + dir + "/lumora " +
                               dir + "/lumora.old && mv " + dir + "/lumora.new " + dir + "/lumora";
    const std::string anchorSynced = anchor + " && sync " + dir + "/lumora";
    std::printf("update: %.1f MiB from the simulator, median of %d\n", size, repeats);

    std::vector<double> ours, theirs, theirsSynced;
    Applied last;
    long grew = 0;  // the most a child's resident peak rose above what it started with
    for (int i = 0; i < repeats; ++i) {
        freshExe();
        last = applyInChild(gateway.url(), exe);
        if (!last.ok || fs::file_size(exe) != fs::file_size(served)) {
            std::fprintf(stderr, "the update failed\n");
            return 1;
        }
        ours.push_back(last.seconds);
        grew = std::max(grew, last.peakKiB - last.atStartKiB);
        for (auto* times : {&theirs, &theirsSynced}) {
            freshExe();
            const auto t0 = Steady::now();
            if (std::system((times == &theirs ? anchor : anchorSynced).c_str()) != 0) {
                std::fprintf(stderr, "the anchor failed\n");
                return 1;
            }
            times->push_back(secondsSince(t0));
        }
    }
    const double mo = median(ours), mt = median(theirs), ms = median(theirsSynced);
    // A forked child starts with the parent's resident pages (the simulator's copies of the served
    // file among them): its own memory is how far its peak rose above that.
    std::printf("program  %6.2f s  (%d progress events, one per %.0f KiB; resident peak %.1f MiB above its start)\n",
                mo, last.events, size * 1024 / std::max(1, last.events), double(grew) / 1024);
    std::printf("anchor   %6.2f s  (manifest, curl -o, sha256sum, chmod, mv, mv)\n", mt);
    std::printf("anchor   %6.2f s  (the same, then sync of the file)\n", ms);
    std::printf(
        "program / anchor %.2f (target <= 1.5), / synced anchor %.2f; memory %.1f MiB against the file + 60 "
        "MiB = %.1f MiB\n",
        mo / mt, mo / ms, double(grew) / 1024, size + 60);
    fs::remove_all(root);
    return 0;
}
