// Downloading ffmpeg from the gateway: the program's provisioning (stream, SHA-256, write, fsync,
// rename, the check that it runs) against `curl -s URL | tee FILE | sha256sum` of the same bytes
// from the same simulator, in the same run, alternating; median of the repeats.
// The served file is Debian's ffmpeg padded to the size asked for, so it still runs.
// Usage: lumora_ffmpeg_download_bench [MiB, default 200] [repeats, default 3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "film/ffmpeg.h"
#include "gateway/client.h"
#include "padded_elf.h"
#include "sim.h"
#include "timing.h"

using namespace lumora;
namespace fs = std::filesystem;
using bench::median;
using bench::secondsSince;
using Steady = std::chrono::steady_clock;

namespace {}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path root = fs::temp_directory_path() / ("lumora-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "exe");
    fs::create_directories(root / "data");

    const fs::path served = root / "served";
    bench::writePaddedElf("/usr/bin/ffmpeg", served, mib);

    sim::GatewaySim gateway;
    if (!gateway.start()) {
        std::fprintf(stderr, "the simulator could not bind its ports\n");
        return 1;
    }
    gateway.setFaults(json{{"ffmpeg_file", served.string()}});
    Config cfg;
    cfg.baseURL = gateway.url();
    Client client(cfg);

    FFmpegEnv env;
    env.exeDir = (root / "exe").string();
    env.dataDir = (root / "data").string();
    env.dirWritable = [](const std::string&) { return true; };
    env.baseURL = [&] { return gateway.url(); };
    env.http = &client.http();
    env.slow = &client.slow();

    const std::string url = gateway.url() + "/assets/desktop/ffmpeg.exe";
    const std::string anchorOut = (root / "curl-copy").string();
    // The anchor asks for the manifest too: the simulator hashes the served file to answer it.
    const std::string anchor = "curl -s -o /dev/null '" + gateway.url() + kFFmpegManifestPath + "' && curl -s -o - '" +
                               url + "' | tee '" + anchorOut + "' | sha256sum > /dev/null";
    std::printf("ffmpeg download: %.1f MiB from the simulator, median of %d\n",
                double(fs::file_size(served)) / (1 << 20), repeats);

    // The program makes the file durable before it renames it; the same with an fsync of the copy.
    const std::string anchorSynced = anchor + " && sync '" + anchorOut + "'";
    std::vector<double> ours, theirs, theirsSynced;
    int events = 0;
    for (int i = 0; i < repeats; ++i) {
        fs::remove(root / "exe" / "ffmpeg.exe");
        auto life = Lifetime::make();
        events = 0;
        auto t0 = Steady::now();
        auto r = ensureFFmpeg(env, *life, [&](double) { ++events; });
        ours.push_back(secondsSince(t0));
        if (!r.ok()) {
            std::fprintf(stderr, "provisioning failed: %s\n", r.err.text().c_str());
            return 1;
        }
        t0 = Steady::now();
        if (std::system(anchor.c_str()) != 0) {
            std::fprintf(stderr, "the anchor failed\n");
            return 1;
        }
        theirs.push_back(secondsSince(t0));
        fs::remove(anchorOut);
        t0 = Steady::now();
        if (std::system(anchorSynced.c_str()) != 0) {
            std::fprintf(stderr, "the anchor failed\n");
            return 1;
        }
        theirsSynced.push_back(secondsSince(t0));
        fs::remove(anchorOut);
    }
    const double mo = median(ours), mt = median(theirs), ms = median(theirsSynced);
    const double size = double(fs::file_size(served)) / (1 << 20);
    std::printf("program  %6.2f s  %7.1f MiB/s  (%d progress events)\n", mo, size / mo, events);
    std::printf("anchor   %6.2f s  %7.1f MiB/s  (manifest, then curl | tee | sha256sum)\n", mt, size / mt);
    std::printf("anchor   %6.2f s  %7.1f MiB/s  (the same, then sync of the file)\n", ms, size / ms);
    std::printf("program's speed is %.0f%% of the anchor's (target >= 90%%), %.0f%% of the synced anchor's\n",
                100 * mt / mo, 100 * ms / mo);
    fs::remove_all(root);
    return 0;
}
