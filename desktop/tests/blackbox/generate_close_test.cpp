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

#include "jsonio.h"
#include "sim.h"

extern char** environ;

namespace lumora {
namespace {

namespace fs = std::filesystem;

TEST(ClosingTheProgram, WaitingImageJobsCancelTheirTasksBeforeTheProcessEnds) {
    sim::SimOptions so;
    so.faults = json{{"task_never_settles", true}};
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "closer"}, {"password", "closer123"}, {"credits", 1000.0}});

    std::string root = (fs::temp_directory_path() / "lumora-close-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(root.data()));
    for (const char* d : {"data", "home", "config"}) fs::create_directories(root + "/" + d);
    std::ofstream(root + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();

    // lumora --serve: the first line of output is the address with the token.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args{LUMORA_BIN, "--serve", "--port", "0", "--data-dir", root + "/data"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("WAYLAND_DISPLAY=", 0) != 0 && kv.rfind("HOME=", 0) != 0 &&
            kv.rfind("XDG_CONFIG_HOME=", 0) != 0)
            env.push_back(kv);
    }
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_CONFIG_HOME=" + root + "/config");
    env.push_back("GSETTINGS_BACKEND=memory");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto at = line.find("/?token=");
    ASSERT_TRUE(line.rfind("http://127.0.0.1:", 0) == 0 && at != std::string::npos) << line;
    const int port = std::stoi(line.substr(17, at - 17));
    const std::string token = line.substr(at + 8);
    auto call = [&](const std::string& method, const json& a) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(60, 0);
        auto res = cli.Post("/bridge/" + method, {{"Authorization", "Bearer " + token}}, a.dump(), "application/json");
        return res ? json::parse(res->body, nullptr, false) : json{{"transport", "no answer"}};
    };

    ASSERT_FALSE(call("Login", json::array({"closer", "closer123"})).contains("error"));
    constexpr int kJobs = 3;
    std::vector<json> answers(kJobs);
    std::vector<std::thread> jobs;
    const json req{{"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "等待中"}, {"ratio", "1:1"}, {"resolution", "1K"}};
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
            if (e["path"] == "/api/image-tasks" && e["method"] == "GET" && e["status"] == 200 && query.rfind("ids=", 0) == 0)
                polled.insert(query.substr(4));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(created.size(), static_cast<size_t>(kJobs));
    ASSERT_EQ(polled, created);

    const auto closing = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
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

    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace lumora
