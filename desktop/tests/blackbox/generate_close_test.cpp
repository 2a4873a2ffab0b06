// Closing the program while image jobs wait: the built program in serve mode, signed in at the
// simulator, gets SIGTERM while three tasks that never settle are being polled. Every task's
// cancel request must reach the gateway before the process is gone, and the process must end
// within its grace period.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "tests/blackbox/served_program.h"
#include "sim.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

TEST(ClosingTheProgram, WaitingImageJobsCancelTheirTasksBeforeTheProcessEnds) {
    sim::SimOptions so;
    so.faults = json{{"task_never_settles", true}};
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "closer"}, {"password", "closer123"}, {"credits", 1000.0}});

    blackbox::TestFolder folder("lumora-close");
    const std::string& root = folder.root;
    std::filesystem::create_directories(root + "/data");
    std::ofstream(root + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();
    blackbox::ServedProgram program(root);
    ASSERT_TRUE(program.up());
    auto call = [&](const std::string& method, const json& a) { return program.call(method, a, 60); };
    ASSERT_FALSE(call("Login", json::array({"closer", "closer123"})).contains("error"));
    constexpr int kJobs = 3;
    std::vector<json> answers(kJobs);
    std::vector<std::thread> jobs;
    const json req{
        {"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "等待中"}, {"ratio", "1:1"}, {"resolution", "1K"}};
    for (int i = 0; i < kJobs; ++i) jobs.emplace_back([&, i] { answers[i] = call("Generate", json::array({req})); });

    // All three tasks created and polled at least once (the first poll comes 2 s after creation).
    std::set<std::string> created, polled;
    for (int i = 0; i < 1000 && (created.size() < kJobs || polled != created); ++i) {
        created.clear();
        polled.clear();
        for (const auto& e : gateway.requests()) {
            if (e["path"] == "/api/image-tasks/generations" && e["status"] == 200)
                created.insert(e["json"]["client_task_id"].get<std::string>());
            const std::string query = e.value("query", "");
            if (e["path"] == "/api/image-tasks" && e["method"] == "GET" && e["status"] == 200 &&
                query.rfind("ids=", 0) == 0)
                polled.insert(query.substr(4));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(created.size(), static_cast<size_t>(kJobs));
    ASSERT_EQ(polled, created);

    const auto closing = std::chrono::steady_clock::now();
    const int status = program.stop(SIGTERM);
    const auto took = std::chrono::steady_clock::now() - closing;
    for (auto& t : jobs) t.join();

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, std::chrono::seconds(7));
    std::set<std::string> cancelled;
    for (const auto& e : gateway.requests())
        if (e["path"] == "/api/image-tasks/cancel" && e["status"] == 200)
            for (const auto& id : e["json"]["ids"]) cancelled.insert(id.get<std::string>());
    EXPECT_EQ(cancelled, created);
    // Every job answers before the process ends, and says why it stopped.
    for (const auto& a : answers) {
        EXPECT_EQ(a.value("error", json()), "已取消") << a.dump();
        EXPECT_FALSE(a.contains("result")) << a.dump();
    }
}

}  // namespace
}  // namespace lumora
