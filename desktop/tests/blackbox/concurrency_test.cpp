// Many calls at once in the built program, as a busy page makes them: image generations at the
// simulator, library listings, thumbnails of the new results (two requests per picture) and
// settings saves, all together. Every answer must be
// right and the program must end cleanly. The ThreadSanitizer build runs this test against its
// own build of the program (./lumora.sh test), where any data race ends the program at once.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// GET of a local route with the run's token: the status and Content-Type.
std::pair<int, std::string> getRoute(const blackbox::ServedProgram& p, const std::string& pathAndQuery) {
    httplib::Client cli("127.0.0.1", p.port());
    cli.set_read_timeout(60, 0);
    cli.set_url_encode(false);  // the program's URL is escaped already ("+" is a space)
    auto res = cli.Get(pathAndQuery, {{"Authorization", "Bearer " + p.token()}});
    if (!res) return {-1, ""};
    return {res->status, res->get_header_value("Content-Type")};
}

TEST(ConcurrentCalls, GenerateLibraryThumbnailsAndSettingsSavesTogether) {
    sim::SimOptions so;
    so.taskMs = 200;
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "busy"}, {"password", "busy1234"}, {"credits", 1000.0}});

    blackbox::TestFolder folder("lumora-concurrent");
    const std::string& root = folder.root;
    std::filesystem::create_directories(root + "/data");
    std::ofstream(root + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();
    blackbox::ServedProgram program(root);
    ASSERT_TRUE(program.up());
    auto call = [&](const std::string& method, const json& args = json::array()) {
        return program.call(method, args, 120);
    };

    constexpr int kGenerations = 6;
    std::atomic<int> generating{kGenerations};
    std::vector<json> generated(kGenerations);
    std::vector<std::vector<std::pair<int, std::string>>> thumbs(kGenerations);
    const json signedIn = call("Login", json::array({"busy", "busy1234"}));
    ASSERT_FALSE(signedIn.contains("error")) << signedIn.dump();
    std::vector<std::thread> threads;

    for (int i = 0; i < kGenerations; ++i) {
        threads.emplace_back([&, i] {
            const json req{{"kind", "image"},
                           {"model", "lumo-image-2"},
                           {"prompt", "并发 " + std::to_string(i)},
                           {"ratio", i % 2 ? "16:9" : "1:1"},
                           {"resolution", "1K"}};
            generated[i] = call("Generate", json::array({req}));
            --generating;
            const json result = generated[i].value("result", json::object());
            const std::string thumb = result.is_object() ? result.value("thumb", "") : "";
            if (thumb.empty()) return;
            // Two requests for one new picture at the same moment: one thumbnail made, both served.
            std::pair<int, std::string> second;
            std::thread other([&] { second = getRoute(program, thumb); });
            thumbs[i].push_back(getRoute(program, thumb));
            other.join();
            thumbs[i].push_back(second);
        });
    }
    std::vector<json> listings, saves;
    std::mutex seenMu;
    threads.emplace_back([&] {
        while (generating > 0) {
            json l = call("Library");
            std::lock_guard lock(seenMu);
            listings.push_back(std::move(l));
        }
    });
    threads.emplace_back([&] {
        for (int n = 1; generating > 0; n = n % 50 + 1) {
            json s = call("SaveSettings", json::array({json{{"concurrency", n}, {"pageSize", 60}, {"theme", "dark"}}}));
            json g = call("GetSettings");
            std::lock_guard lock(seenMu);
            saves.push_back(std::move(s));
            saves.push_back(std::move(g));
        }
    });
    for (auto& t : threads) t.join();

    std::set<std::string> saved;
    for (int i = 0; i < kGenerations; ++i) {
        ASSERT_TRUE(generated[i].contains("result")) << generated[i].dump();
        saved.insert(generated[i]["result"]["savedPath"].get<std::string>());
        ASSERT_EQ(thumbs[i].size(), 2u);
        for (const auto& [status, type] : thumbs[i]) {
            EXPECT_EQ(status, 200) << i;
            EXPECT_EQ(type, "image/jpeg") << i;
        }
    }
    EXPECT_EQ(saved.size(), static_cast<size_t>(kGenerations));
    for (const auto& l : listings) EXPECT_TRUE(l.contains("result") && l["result"].is_array()) << l.dump();
    for (const auto& s : saves) EXPECT_FALSE(s.contains("error") || s.contains("transport")) << s.dump();

    // The library holds every result once.
    json library = call("Library");
    ASSERT_TRUE(library["result"].is_array()) << library.dump();
    std::set<std::string> listed;
    for (const auto& row : library["result"]) listed.insert(row.value("savedPath", ""));
    for (const auto& path : saved) EXPECT_TRUE(listed.count(path)) << path;

    const int status = program.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace lumora
