// Taking over an earlier installation, each figure next to its anchor in the same run:
//   offer   PreviousInstall over an earlier folder whose library.json holds 50,000 entries,
//           against one read and full parse of that file (target: under half)
//   adopt   AdoptPrevious of that library.json, a config.json and 5,000 thumbnails of about
//           40 KB, against `cp -r` of the same folder (target: at most 1.5 times); the
//           successor's start is recorded, not run
// Usage: lumora_adopt_bench [offer] [adopt]   (both when none is named)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fileio.h"
#include "big_library.h"
#include "config/adopt.h"
#include "timing.h"

using namespace lumora;
using Clock_ = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::median;
using bench::msSince;

namespace {

// mkdtemp replaces the trailing XXXXXX in place and creates the folder, so each call yields a
// fresh, distinct root under the system temp folder.
std::string tempRoot(const char* name) {
    std::string t = (fs::temp_directory_path() / (std::string("lumora-bench-") + name + "-XXXXXX")).string();
    return ::mkdtemp(t.data());
}

// A starter whose start ignores the request and returns a default Error, so an adopt that ends by
// launching a successor launches nothing and the timing covers only the takeover.
class NoStart : public ProcessStarter {
public:
    Error start(const SpawnRequest&) override { return {}; }
};

// An adopter of `prev` into `cur` whose successor start is only recorded.
std::unique_ptr<Adopter> adopterFor(const std::string& cur, const std::string& cfgHome) {
    RestartDeps d;
    d.starter = std::make_shared<NoStart>();
    d.clock = std::make_shared<RealClock>();
    d.quitDelay = std::chrono::milliseconds(0);
    AdoptEnv e;
    e.dataDir = cur;
    e.userConfigDir = cfgHome;
    e.restarter = std::make_shared<Restarter>(d);
    e.exePath = [] { return std::string("/opt/lumora/lumora"); };
    return std::make_unique<Adopter>(std::move(e));
}

// Members initialize in declaration order, so root must stay first because prev and cfgHome are
// built from it. One instance is shared by both benchmarks, and everything under root is removed
// when main returns.
struct Earlier {
    std::string root = tempRoot("adopt");
    std::string prev = root + "/prev";
    std::string cfgHome = root + "/config";
    Earlier() {
        fs::create_directories(prev);
        // Points cfgHome at prev; benchAdopt writes the same pointer again before each adopt, so
        // every iteration starts from it.
        writePointer(cfgHome, prev);
        const std::string text = serializeLibrary(bigLibrary(prev + "/图片", 50000));
        std::ofstream(prev + "/library.json", std::ios::binary) << text;
        std::ofstream(prev + "/config.json") << R"({"baseURL":"https://gw.example.com","concurrency":23})";
        std::printf("library.json: %.1f MB\n", text.size() / 1e6);
    }
    ~Earlier() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ec);
    }
};

void benchOffer(Earlier& e) {
    std::printf("\n== PreviousInstall, 50,000 entries in the earlier folder ==\n");
    const std::string cur = e.root + "/offer-cur";
    fs::create_directories(cur);
    auto a = adopterFor(cur, e.cfgHome);
    std::vector<double> ours, anchor;
    int64_t works = 0;
    size_t parsed = 0;
    // Seven rounds, each timing the anchor and then PreviousInstall back to back under the same
    // conditions. The medians are compared, while parsed and works keep the last round's figures.
    for (int i = 0; i < 7; ++i) {
        auto t0 = Clock_::now();
        auto text = readFile(e.prev + "/library.json");
        auto all = parseLibrary(text.value);
        anchor.push_back(msSince(t0));
        parsed = all.value.size();
        t0 = Clock_::now();
        auto offer = a->previous();
        ours.push_back(msSince(t0));
        // works is -1 when previous() returns an empty offer.
        works = offer ? offer->works : -1;
    }
    std::printf("anchor: read + full parse (%zu entries)  %8.1f ms\n", parsed, median(anchor));
    std::printf("PreviousInstall (works %lld)            %8.1f ms   ratio %.2f (target < 0.5)\n",
                static_cast<long long>(works), median(ours), median(ours) / median(anchor));
}

void benchAdopt(Earlier& e) {
    std::printf("\n== AdoptPrevious, library.json + 5,000 thumbnails of ~40 KB ==\n");
    // A fixed seed makes the thumbnail bytes the same on every run.
    std::mt19937 rng(7);
    std::string bytes(40 * 1024, '\0');
    // The thumbnails are added to prev only here, and main runs benchOffer before benchAdopt, so
    // PreviousInstall is timed without them.
    fs::create_directories(e.prev + "/thumbs");
    for (int i = 0; i < 5000; ++i) {
        for (auto& c : bytes) c = static_cast<char>(rng());
        char name[80];
        // The index is printed in hex and zero-padded to 64 characters; for example, 255 gives 62
        // zeros then ff.jpg. With the suffix and terminator that is 69 bytes, within name[80].
        std::snprintf(name, sizeof name, "%064x.jpg", i);
        std::ofstream(e.prev + "/thumbs/" + name, std::ios::binary) << bytes;
    }
    std::vector<double> ours, anchor;
    for (int i = 0; i < 3; ++i) {
        const std::string copy = e.root + "/cp-" + std::to_string(i);
        auto t0 = Clock_::now();
        int rc = std::system(("cp -r '" + e.prev + "' '" + copy + "'").c_str());
        anchor.push_back(msSince(t0));
        // A failed cp is only reported, and its time still enters the median.
        if (rc != 0) std::printf("cp -r failed\n");

        const std::string cur = e.root + "/cur-" + std::to_string(i);
        fs::create_directories(cur);
        writePointer(e.cfgHome, e.prev);
        auto a = adopterFor(cur, e.cfgHome);
        t0 = Clock_::now();
        Error err = a->adopt();
        ours.push_back(msSince(t0));
        if (err) std::printf("AdoptPrevious failed: %s\n", err.text().c_str());
        size_t n = 0;
        // directory_iterator throws if cur has no thumbs folder, which ends the run instead of
        // printing a count.
        for ([[maybe_unused]] const auto& f : fs::directory_iterator(cur + "/thumbs")) ++n;
        if (n != 5000) std::printf("only %zu thumbnails copied\n", n);
        fs::remove_all(copy);
        fs::remove_all(cur);
    }
    // Where the time goes: the durable copy of library.json and the thumbnails alone.
    const std::string parts = e.root + "/parts";
    fs::create_directories(parts);
    // These two steps run once each, outside the repeat loop, so they are single samples rather
    // than medians; their results are discarded.
    auto t0 = Clock_::now();
    (void)copyFileDurable(e.prev + "/library.json", parts + "/library.json");
    const double durable = msSince(t0);
    t0 = Clock_::now();
    (void)copyTree(e.prev + "/thumbs", parts + "/thumbs");
    std::printf("  of which: library.json written durably %.1f ms, thumbnails %.1f ms\n", durable, msSince(t0));
    fs::remove_all(parts);
    std::printf("anchor: cp -r of the folder        %8.1f ms\n", median(anchor));
    std::printf("AdoptPrevious (no restart)         %8.1f ms   ratio %.2f (target <= 1.5)\n", median(ours),
                median(ours) / median(anchor));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts(argv + 1, argv + argc);
    // With no arguments both benchmarks run; names other than offer and adopt are ignored.
    auto want = [&](const char* p) { return parts.empty() || std::find(parts.begin(), parts.end(), p) != parts.end(); };
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    Earlier e;
    if (want("offer")) benchOffer(e);
    if (want("adopt")) benchAdopt(e);
    return 0;
}
