// Crash consistency: the program, or a writer child driving one rewrite path of the real code
// (tests/tools/crash_writer.cpp, single-threaded, started with exec), is killed with SIGKILL at
// random moments, and after each kill, as at the next start:
//   - every file parses, and holds every change answered before the kill (plus, or not, the one
//     under way);
//   - no file that was whole is kept aside as unreadable (.bad-, .unreadable-);
//   - no temporary file is left once the next write is done.
// The paths: results recorded by the program into a big library (additions that copy the old
// file's rest), hide, show and delete marks (whole rewrites), config.json saves, and the
// adoption's copies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "config/secrets.h"
#include "config/store.h"
#include "tests/tools/crash_store_env.h"
#include "library/libindex.h"
#include "sim.h"
#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

constexpr int kSeeded = 50000;

// A library as a year of batches leaves it: long prompts, dated folders, gateway URLs.
std::string seededLibrary(int count = kSeeded) {
    std::vector<LibEntry> all;
    all.reserve(count);
    for (int i = 0; i < count; ++i) {
        LibEntry e;
        e.id = "loc_seed_" + std::to_string(i);
        e.ts = 1700000000 - i;
        e.kind = "image";
        e.model = "lumo-image-2";
        e.prompt = "海边的日落，远处有帆船，暖色调，电影感构图，细节丰富 " + std::to_string(i);
        e.ratio = "16:9";
        e.resolution = "2K";
        e.path = "/home/user/图片/2026-01-01/" + std::to_string(100000 + i) + "_海边的日落.png";
        e.url = "https://storage.example/results/" + std::to_string(i) + ".png?sig=abcdef0123456789";
        all.push_back(std::move(e));
    }
    return serializeLibrary(all);
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> namedIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().rfind(prefix, 0) == 0) out.push_back(f.path().filename().string());
    return out;
}

TEST(KilledAtRandom, EveryAnsweredResultSurvivesInABigLibrary) {
    sim::SimOptions so;
    so.taskMs = 0;
    so.threads = 64;
    so.faults = json{{"task_settled_on_create", true}};
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "killer"}, {"password", "killer123"}, {"credits", 1e7}});

    blackbox::TestFolder folder("lumora-kill");
    const std::string& root = folder.root;
    const std::string data = root + "/data";
    fs::create_directories(data);
    std::ofstream(data + "/config.json") << json{{"baseURL", gateway.url()}}.dump();
    const std::string library = data + "/library.json";
    { std::ofstream(library, std::ios::binary) << seededLibrary(); }

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const json request{
        {"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "截断测试"}, {"ratio", "1:1"}, {"resolution", "1K"}};
    std::set<std::string> answered;  // saved paths of every Generate that answered, over all rounds
    constexpr int kRounds = 5, kConcurrency = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        blackbox::ServedProgram program(root);
        ASSERT_TRUE(program.up());
        ASSERT_FALSE(program.call("Login", json::array({"killer", "killer123"}), 60).contains("error"));
        std::atomic<bool> stop{false};
        std::mutex mu;
        std::vector<std::thread> workers;
        for (int w = 0; w < kConcurrency; ++w)
            workers.emplace_back([&] {
                while (!stop) {
                    json r = program.call("Generate", json::array({request}), 60);
                    if (!r.contains("result")) continue;
                    std::lock_guard lock(mu);
                    answered.insert(r["result"].value("savedPath", ""));
                }
            });
        // Once results are being recorded (the first wait for the start-up read of the
        // library), kill at a random moment among the rewrites.
        const size_t before = answered.size();
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(mu);
                if (answered.size() > before) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
        program.stop(SIGKILL);
        stop = true;
        for (auto& t : workers) t.join();

        auto bytes = readFile(library);
        ASSERT_TRUE(bytes.ok());
        auto onDisk = parseLibrary(bytes.value);
        ASSERT_TRUE(onDisk.ok()) << "library.json does not parse after the kill";
        std::set<std::string> paths;
        int seeded = 0;
        for (const auto& e : onDisk.value) {
            paths.insert(e.path);
            seeded += e.id.rfind("loc_seed_", 0) == 0;
        }
        EXPECT_EQ(seeded, kSeeded);
        for (const auto& p : answered) EXPECT_TRUE(paths.count(p)) << "answered but not recorded: " << p;
        EXPECT_TRUE(namedIn(data, "library.json.bad-").empty()) << "a whole library.json was kept aside";
        std::printf("round %d: %zu answered so far, %zu entries on disk\n", round, answered.size(),
                    onDisk.value.size());
    }
    EXPECT_GT(answered.size(), 0u);

    // The next start sweeps the temporary files the killed programs left.
    blackbox::ServedProgram program(root);
    ASSERT_TRUE(program.up());
    ASSERT_FALSE(program.call("Login", json::array({"killer", "killer123"}), 60).contains("error"));
    ASSERT_TRUE(program.call("Generate", json::array({request}), 60).contains("result"));
    for (const auto& f : fs::directory_iterator(data))
        EXPECT_EQ(f.path().filename().string().find("library.json.tmp"), std::string::npos) << f.path();
}

// One run of lumora_crash_writer: its changes as it reported them, killed at a moment of the
// test's choosing.
class Writer {
public:
    explicit Writer(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{LUMORA_CRASH_WRITER};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = blackbox::spawnWith(argv, {}, out[1]);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Writer() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Reads its reports until one more change was answered (false: it ended or failed first).
    bool waitForAnswer() {
        const size_t before = answered.size();
        while (answered.size() == before)
            if (!readLine()) return false;
        return true;
    }
    // Reads until the next change begins.
    bool waitForBegin() {
        while (inFlight.empty())
            if (!readLine()) return false;
        return true;
    }
    // SIGKILL, then the reports it wrote before it died: a change reported done was answered.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (readLine()) {}
    }
    // Waits for it to end by itself; true when it ended well.
    bool finish() {
        while (readLine()) {}
        int status = 0;
        const bool ok =
            pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

    std::vector<std::string> answered;  // the changes answered, in order
    std::string inFlight;               // the change begun and not answered ("" for none)
    std::string failure;                // what it reported when a change failed

private:
    bool readLine() {
        std::string line;
        char c;
        ssize_t n;
        while ((n = ::read(out_, &c, 1)) == 1 && c != '\n') line += c;
        if (n != 1) return false;
        if (line.rfind("begin ", 0) == 0) {
            inFlight = line.substr(6);
        } else if (line == "done") {
            answered.push_back(inFlight);
            inFlight.clear();
        } else if (line.rfind("error ", 0) == 0) {
            failure = line.substr(6);
            ADD_FAILURE() << "the writer failed: " << failure;
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

// A moment to kill at, up to `maxMs` from now.
std::chrono::milliseconds someMoment(std::mt19937& rng, int maxMs) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, maxMs)(rng));
}

// The writers' entries in a library: which exist, hidden or deleted.
struct LibraryModel {
    std::map<std::string, bool> hasURL;                  // per id the writer added
    std::map<std::string, std::pair<bool, bool>> state;  // id -> hidden, deleted

    // Applies one reported change ("add <id> <url or ->", "hide <id>", ...).
    void apply(const std::string& change) {
        std::istringstream in(change);
        std::string what, id, url;
        in >> what >> id >> url;
        if (what == "add") {
            hasURL[id] = url != "-";
            state[id] = {false, false};
        } else if (what == "hide") {
            state[id].first = true;
        } else if (what == "show") {
            state[id].first = false;
        } else if (what == "delete") {
            if (hasURL[id])
                state[id].second = true;
            else
                state.erase(id);
        }
    }
    bool operator==(const LibraryModel& o) const { return state == o.state; }
};

LibraryModel writersPart(const std::vector<LibEntry>& entries, const LibraryModel& known) {
    LibraryModel m;
    m.hasURL = known.hasURL;
    for (const auto& e : entries)
        if (e.id.rfind("loc_crash_", 0) == 0) m.state[e.id] = {e.hidden, e.deleted};
    return m;
}

std::string describe(const LibraryModel& m) {
    std::string out;
    for (const auto& [id, st] : m.state) out += id + (st.first ? " hidden" : "") + (st.second ? " deleted" : "") + "\n";
    return out;
}

// Additions in front of a library (the copy of the old file's rest) and hide, show and delete
// marks (whole rewrites), killed at random moments.
TEST(KilledAtRandom, LibraryAdditionsAndMarksAreWholeAndKeptAfterEveryKill) {
    blackbox::TestFolder folder("lumora-crash-library");
    const std::string data = folder.root + "/data";
    fs::create_directories(data);
    const std::string library = data + "/library.json";
    constexpr int kSeed = 5000;  // 2 MB: the copy goes in several pieces
    ASSERT_FALSE(writeFileAtomic(library, seededLibrary(kSeed), 0600));

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    LibraryModel model;
    int changes = 0, underWay = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Writer writer({"library", data, std::to_string(rng())});
        ASSERT_TRUE(writer.waitForAnswer()) << writer.failure;
        std::this_thread::sleep_for(someMoment(rng, 400));
        writer.kill();
        changes += static_cast<int>(writer.answered.size());

        for (const auto& c : writer.answered) model.apply(c);
        auto bytes = readFile(library);
        ASSERT_TRUE(bytes.ok());
        auto onDisk = parseLibrary(bytes.value);
        ASSERT_TRUE(onDisk.ok()) << "library.json does not parse after the kill";
        int seeded = 0;
        for (const auto& e : onDisk.value) seeded += e.id.rfind("loc_seed_", 0) == 0;
        EXPECT_EQ(seeded, kSeed);
        // The answered changes, and the one under way either wholly or not at all.
        const LibraryModel found = writersPart(onDisk.value, model);
        LibraryModel withInFlight = model;
        if (!writer.inFlight.empty()) withInFlight.apply(writer.inFlight);
        if (!(found == model)) {
            EXPECT_TRUE(found == withInFlight) << "on disk:\n"
                                               << describe(found) << "answered:\n"
                                               << describe(model) << "under way: " << writer.inFlight;
            model = withInFlight;
            ++underWay;
        }
        EXPECT_TRUE(namedIn(data, "library.json.bad-").empty()) << "a whole library.json was kept aside";

        // The next start's first write leaves no temporary file.
        LibIndex next(library);
        EXPECT_EQ(next.snapshot().size(), onDisk.value.size());
        LibEntry mark;
        mark.id = "loc_next_" + std::to_string(round);
        mark.kind = "image";
        mark.path = data + "/next.png";
        ASSERT_FALSE(next.add(mark));
        EXPECT_TRUE(namedIn(data, "library.json.tmp-").empty());
    }
    std::printf("%d changes answered over the kills, %d found on disk while under way\n", changes, underWay);
    EXPECT_GT(changes, 0);
}

// config.json saves with sealed credentials, killed at random moments.
TEST(KilledAtRandom, ConfigSavesAreWholeAndKeptAfterEveryKill) {
    blackbox::TestFolder folder("lumora-crash-config");
    const std::string data = folder.root + "/data";
    for (const char* d : {"data", "app", "home", "share"}) fs::create_directories(folder.root + "/" + d);

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string last;  // the save number the file holds
    int saves = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Writer writer({"config", data, std::to_string(round)});
        ASSERT_TRUE(writer.waitForAnswer()) << writer.failure;
        std::this_thread::sleep_for(someMoment(rng, 300));
        writer.kill();
        saves += static_cast<int>(writer.answered.size());

        const std::string answered = writer.answered.back().substr(5);  // "save <n>"
        const std::string underWay = writer.inFlight.empty() ? answered : writer.inFlight.substr(5);
        auto store = Store::open(crashStoreEnv(data));
        ASSERT_FALSE(store->corrupt()) << "config.json does not parse after the kill";
        const Config cfg = store->get();
        EXPECT_TRUE(cfg.theme == "theme-" + answered || cfg.theme == "theme-" + underWay) << cfg.theme;
        EXPECT_EQ(cfg.token, "token-" + cfg.theme.substr(6)) << "the sealed credential of that save";
        EXPECT_TRUE(namedIn(data, "config.json.unreadable-").empty()) << "a whole config.json was kept aside";

        // The next write leaves no temporary file.
        ASSERT_FALSE(store->update([](Config& c) { c.accent = "amber"; }));
        EXPECT_TRUE(namedIn(data, "config.json.tmp-").empty());
        last = cfg.theme;
    }
    std::printf("%d saves answered over the kills; the file last held %s\n", saves, last.c_str());
}

// The adoption's copies of an earlier data folder, killed at random moments: what was copied is
// whole, the earlier folder is untouched, and the next writes leave no temporary file.
TEST(KilledAtRandom, AdoptionCopiesAreWholeAfterEveryKill) {
    blackbox::TestFolder folder("lumora-crash-adopt");
    const std::string root = folder.root, prev = root + "/prev", userConfig = root + "/config";
    for (const char* d : {"prev/thumbs", "config/lumora", "app", "home", "share"})
        fs::create_directories(root + "/" + d);
    const std::string config = json{{"baseURL", "https://gateway.example"}, {"theme", "light"}}.dump(2);
    const std::string library = seededLibrary(20000);
    ASSERT_FALSE(writeFileAtomic(prev + "/config.json", config, 0600));
    ASSERT_FALSE(writeFileAtomic(prev + "/library.json", library, 0600));
    for (int i = 0; i < 20; ++i)
        ASSERT_FALSE(writeFileAtomic(prev + "/thumbs/" + std::to_string(i) + ".jpg", std::string(100000, 'j'), 0600));
    ASSERT_FALSE(writeFileAtomic(userConfig + "/lumora/lastdir.txt", prev, 0600));

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int whole = 0, torn = 0;
    auto took = std::chrono::milliseconds(0);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string data = root + "/data-" + std::to_string(round);
        fs::create_directories(data);
        Writer writer({"adopt", data, userConfig});
        ASSERT_TRUE(writer.waitForBegin()) << writer.failure;
        if (round == 0) {
            // The first adoption runs to its end: how long one takes.
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(writer.finish()) << writer.failure;
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        } else {
            // Later adoptions find the earlier folder in the page cache: about half the first's time.
            std::this_thread::sleep_for(someMoment(rng, static_cast<int>(took.count() * 3 / 4) + 1));
            writer.kill();
        }
        const bool answered = !writer.answered.empty();
        (answered ? whole : torn)++;

        EXPECT_EQ(blackbox::readAll(prev + "/config.json"), config);
        EXPECT_EQ(blackbox::readAll(prev + "/library.json"), library);
        for (const auto& [name, bytes] : {std::pair{"config.json", config}, std::pair{"library.json", library}}) {
            const bool there = fs::exists(data + "/" + name);
            EXPECT_TRUE(there || !answered) << name << " missing after the adoption answered";
            if (there) EXPECT_EQ(blackbox::readAll(data + "/" + name), bytes) << name << " is not whole";
        }

        // The next start's writes leave no temporary file and keep nothing aside.
        LibIndex index(data + "/library.json");
        LibEntry mark;
        mark.id = "loc_next";
        mark.kind = "image";
        mark.path = data + "/next.png";
        ASSERT_FALSE(index.add(mark));
        auto store = Store::open(crashStoreEnv(data));
        EXPECT_FALSE(store->corrupt());
        ASSERT_FALSE(store->update([](Config& c) { c.accent = "amber"; }));
        EXPECT_TRUE(namedIn(data, "library.json.tmp-").empty());
        EXPECT_TRUE(namedIn(data, "config.json.tmp-").empty());
        EXPECT_TRUE(namedIn(data, "library.json.bad-").empty());
        EXPECT_TRUE(namedIn(data, "config.json.unreadable-").empty());
    }
    std::printf("adoption: %lld ms whole; %d answered, %d killed before the answer\n",
                static_cast<long long>(took.count()), whole, torn);
}

}  // namespace
}  // namespace lumora
