// A single-threaded writer for the crash-consistency test (tests/blackbox/library_kill_test.cpp),
// which kills it with SIGKILL at random moments. It drives one rewrite path of the real code
// over a data folder, for ever or until its work is done, and reports on standard output
//   "begin <change>" before each change and "done" once the change is on disk (answered),
// so the test knows every change that was answered and the one that may have been under way.
//
//   lumora_crash_writer library <data folder> <seed>   additions in front of a big library
//       (the copy of the old file's rest), and hide, show and delete marks (whole rewrites)
//   lumora_crash_writer config <data folder> <seed>    config.json saves, sealed credentials
//   lumora_crash_writer adopt <data folder> <user config folder>
//       the adoption's copies of config.json, library.json and the thumbnails from the earlier
//       data folder the pointer in the user configuration folder names
//
// Changes: "add <id> <url or ->", "hide <id>", "show <id>", "delete <id>" (library);
// "save <n>" (config: theme "theme-<n>", token "token-<n>"); "adopt" (adoption).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/lifetime.h"
#include "base/fileio.h"
#include "config/adopt.h"
#include "config/secrets.h"
#include "config/store.h"
#include "library/libindex.h"
#include "tests/tools/crash_store_env.h"
#include "platform/restart.h"

using namespace lumora;

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void failed(const std::string& what) {
    say("error " + what);
    std::exit(1);
}

// The file of an entry this writer adds (never there: nothing is pruned without a listing).
std::string entryPath(const std::string& dir, const std::string& id) { return dir + "/files/" + id + ".png"; }

int library(const std::string& dir, unsigned seed) {
    LibIndex index(dir + "/library.json");
    std::mt19937 rng(seed);
    struct Mine {
        std::string id;
        bool url, hidden = false, deleted = false;
    };
    std::vector<Mine> mine;
    for (int n = 0;; ++n) {
        // Additions first and most often; marks on what this run added.
        const int pick = mine.empty() ? 0 : std::uniform_int_distribution<int>(0, 5)(rng);
        if (pick <= 2) {
            Mine m{"loc_crash_" + std::to_string(seed) + "_" + std::to_string(n), n % 3 != 0};
            LibEntry e;
            e.id = m.id;
            e.ts = 1800000000 + n;
            e.kind = "image";
            e.model = "lumo-image-2";
            e.prompt = "崩溃测试 " + std::to_string(n);
            e.ratio = "1:1";
            e.resolution = "1K";
            e.path = entryPath(dir, m.id);
            if (m.url) e.url = "https://storage.example/" + m.id + ".png";
            say("begin add " + m.id + " " + (m.url ? e.url : "-"));
            if (Error err = index.add(e)) failed(err.text());
            mine.push_back(m);
        } else {
            Mine& m = mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(rng)];
            if (m.id.empty()) continue;  // dropped by a delete
            const std::string path = entryPath(dir, m.id);
            if (pick == 3 && !m.hidden) {
                say("begin hide " + m.id);
                if (!index.setHidden({path}, true).ok()) failed("hide");
                m.hidden = true;
            } else if (pick == 4 && m.hidden) {
                say("begin show " + m.id);
                if (!index.showByID(m.id).ok()) failed("show");
                m.hidden = false;
            } else if (pick == 5 && !m.deleted) {
                say("begin delete " + m.id);
                if (Error err = index.markDeleted({{path, ""}})) failed(err.text());
                m.deleted = true;
                if (!m.url) m.id.clear();
            } else {
                continue;
            }
        }
        say("done");
    }
}

int config(const std::string& dir, unsigned seed) {
    auto store = Store::open(crashStoreEnv(dir));
    for (unsigned n = seed % 1000 * 1000;; ++n) {
        say("begin save " + std::to_string(n));
        Error err = store->updateCredentials([n](Config& c) {
            c.theme = "theme-" + std::to_string(n);
            c.token = "token-" + std::to_string(n);
            if (c.extraDirs.size() < 50) c.extraDirs.push_back("/home/user/批次/" + std::to_string(n));
        });
        if (err) failed(err.text());
        say("done");
    }
}

struct NoStart : ProcessStarter {
    Error start(const SpawnRequest&) override { return {}; }
};

int adopt(const std::string& dir, const std::string& userConfigDir) {
    RestartDeps deps;
    deps.starter = std::make_shared<NoStart>();
    deps.quit = [] {};
    deps.clock = std::make_shared<FakeClock>();
    AdoptEnv env;
    env.dataDir = dir;
    env.userConfigDir = userConfigDir;
    env.restarter = std::make_shared<Restarter>(deps);
    env.exePath = [] { return std::string("/bin/true"); };
    Adopter adopter(env);
    if (!adopter.previous()) failed("nothing offered");
    say("begin adopt");
    if (Error err = adopter.adopt()) failed(err.text());
    say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "library") return library(args[1], std::stoul(args[2]));
    if (args.size() == 3 && args[0] == "config") return config(args[1], std::stoul(args[2]));
    if (args.size() == 3 && args[0] == "adopt") return adopt(args[1], args[2]);
    std::fputs(
        "usage: lumora_crash_writer library|config <data folder> <seed>\n"
        "       lumora_crash_writer adopt <data folder> <user config folder>\n",
        stderr);
    return 2;
}
