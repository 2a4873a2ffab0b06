// Killing the program (SIGKILL) at random moments while a batch of results is being recorded
// into a big library: library.json is always either the old or the new file, it always parses,
// nothing it held before is lost, and every Generate that answered has its entry in it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "library/libindex.h"
#include "sim.h"
#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

constexpr int kSeeded = 50000;

// A library as a year of batches leaves it: long prompts, dated folders, gateway URLs.
std::string seededLibrary() {
    std::vector<LibEntry> all;
    all.reserve(kSeeded);
    for (int i = 0; i < kSeeded; ++i) {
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

TEST(LibraryUnderKill, EveryAnsweredResultSurvivesAKillAtAnyMoment) {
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

}  // namespace
}  // namespace lumora
