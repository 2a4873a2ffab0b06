// Self-update of the built program, run from a copy of its own: the simulator publishes the
// copy with a few bytes appended as 1.7.0; ApplyUpdate swaps it in, the old process ends, and
// the successor prints its address on the same output and serves the same data. The test is a
// child subreaper, so the successor becomes its child and is ended by its process id.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "served_program.h"
#include "sim.h"

namespace lumora::blackbox {
namespace {

namespace fs = std::filesystem;

TEST(UpdateBlackBox, SwapsRestartsAndKeepsTheData) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TestFolder f("lumora-update");
    const std::string exe = copyOfTheProgram(f.root);
    // The same program with a few bytes appended: it still runs, with another digest.
    const std::string served = readAll(LUMORA_BIN) + "appended by the update test";
    std::ofstream(f.root + "/served", std::ios::binary) << served;

    sim::SimOptions so;
    so.updateVersion = "1.7.0";
    so.updateFile = f.root + "/served";
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    fs::create_directories(f.root + "/data");
    std::ofstream(f.root + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();

    ServedProgram p(f.root, {}, {}, exe, true);
    ASSERT_TRUE(p.up());
    const int firstPort = p.port();
    ASSERT_TRUE(p.call("SaveSettings", json::array({json{{"concurrency", 23}, {"pageSize", 60}, {"theme", "light"}}}))
                    .contains("result"));
    json check = p.call("CheckUpdate");
    ASSERT_TRUE(check.contains("result")) << check.dump();
    EXPECT_EQ(check["result"]["available"], true);
    EXPECT_EQ(check["result"]["latest"], "1.7.0");

    json applied = p.call("ApplyUpdate", json::array(), 120);
    ASSERT_TRUE(applied.contains("result")) << applied.dump();
    const int status = p.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The successor's address line arrives on the same output.
    ASSERT_TRUE(p.takeAddress(p.nextLine()));
    EXPECT_NE(p.port(), firstPort);  // --port 0 again: any free port
    json settings = p.call("GetSettings");
    ASSERT_TRUE(settings.contains("result")) << settings.dump();
    EXPECT_EQ(settings["result"]["concurrency"], 23);
    EXPECT_EQ(settings["result"]["theme"], "light");
    EXPECT_EQ(sha256Hex(readAll(exe)), sha256Hex(served));
    for (int i = 0; i < 100 && fs::exists(exe + ".old"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(exe + ".old"));
    EXPECT_FALSE(fs::exists(exe + ".new"));

    // The successor is our child now (subreaper): end it by its id.
    EXPECT_TRUE(endSuccessor(exe));
}

TEST(UpdateBlackBox, PlainHttpElsewhereIsRefusedByName) {
    TestFolder f("lumora-update-http");
    fs::create_directories(f.root + "/data");
    std::ofstream(f.root + "/data/config.json") << json{{"baseURL", "http://gateway.example.invalid"}}.dump();
    ServedProgram p(f.root);
    ASSERT_TRUE(p.up());
    const std::string refusal = "服务器地址不是 https，不能自动更新，请手动下载新版";
    EXPECT_EQ(p.call("CheckUpdate").value("error", ""), refusal);
    EXPECT_EQ(p.call("ApplyUpdate").value("error", ""), refusal);
}

}  // namespace
}  // namespace lumora::blackbox
