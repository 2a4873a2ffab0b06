// The restart gap: from the answer of ApplyUpdate (and of AdoptPrevious) to the successor's first
// answered call, with nothing else running. The built program runs in serve mode from a copy of
// its own against the in-process simulator; this process is a child subreaper, so the successor
// becomes its child and is ended by its id. The gap holds the old process's pause before it
// quits (400 ms, so the answer reaches the page), its exit, the successor's wait for it and the
// successor's start.
// Usage: lumora_restart_bench [runs, default 5]
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "served_program.h"
#include "sim.h"
#include "timing.h"

using namespace lumora;
using namespace lumora::blackbox;
namespace fs = std::filesystem;
using bench::msSince;
using Steady = std::chrono::steady_clock;

namespace {

// From the answer to the successor's first answered call: its address line, then GetSettings.
double gapAfter(ServedProgram& p, const std::string& method, const std::string& exe) {
    json answered = p.call(method, json::array(), 120);
    const auto t0 = Steady::now();
    if (!answered.contains("result")) {
        std::fprintf(stderr, "%s: %s\n", method.c_str(), answered.dump().c_str());
        return -1;
    }
    if (!p.takeAddress(p.nextLine()) || !p.call("GetSettings").contains("result")) return -1;
    const double gap = msSince(t0);
    p.waitExit();
    endSuccessor(exe);
    return gap;
}

void report(const char* what, std::vector<double> gaps) {
    std::sort(gaps.begin(), gaps.end());
    std::printf("%-14s median %6.0f ms  min %6.0f  max %6.0f  over %zu runs  (target < 1500 ms)\n", what,
                gaps[gaps.size() / 2], gaps.front(), gaps.back(), gaps.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
    TestFolder f("lumora-restart-bench");
    // The same program with a few bytes appended, published as 1.7.0.
    {
        std::ifstream in(LUMORA_BIN, std::ios::binary);
        std::ofstream out(f.root + "/served", std::ios::binary);
        out << in.rdbuf() << "appended by the restart benchmark";
    }
    sim::SimOptions so;
    so.updateVersion = "1.7.0";
    so.updateFile = f.root + "/served";
    sim::GatewaySim gateway(so);
    if (!gateway.start()) return 1;

    std::vector<double> update, adopt;
    for (int i = 0; i < runs; ++i) {
        const std::string root = f.root + "/u" + std::to_string(i);
        const std::string exe = copyOfTheProgram(root);
        fs::create_directories(root + "/data");
        std::ofstream(root + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();
        ServedProgram p(root, {}, {}, exe, true);
        if (!p.up() || !p.call("CheckUpdate").contains("result")) return 1;
        const double gap = gapAfter(p, "ApplyUpdate", exe);
        if (gap < 0) return 1;
        update.push_back(gap);
    }
    for (int i = 0; i < runs; ++i) {
        // An earlier folder with a few records, named by the pointer file of the same user.
        const std::string root = f.root + "/a" + std::to_string(i);
        const std::string exe = copyOfTheProgram(root);
        const std::string earlier = root + "/earlier";
        fs::create_directories(earlier);
        std::ofstream(earlier + "/config.json") << json{{"baseURL", gateway.url()}}.dump();
        std::ofstream(earlier + "/library.json") << "[]";
        fs::create_directories(root + "/config/lumora");
        std::ofstream(root + "/config/lumora/lastdir.txt") << earlier;
        ServedProgram p(root, {}, {}, exe, true);
        if (!p.up() || !p.call("PreviousInstall")["result"].is_object()) {
            std::fprintf(stderr, "no earlier folder was offered\n");
            return 1;
        }
        const double gap = gapAfter(p, "AdoptPrevious", exe);
        if (gap < 0) return 1;
        adopt.push_back(gap);
    }
    report("ApplyUpdate", update);
    report("AdoptPrevious", adopt);
    return 0;
}
