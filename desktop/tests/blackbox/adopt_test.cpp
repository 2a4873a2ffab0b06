// Taking over an earlier copy's records with the built program, run from a copy of its own: an
// earlier data folder with a sealed sign-in, its own settings, 25 library entries and
// thumbnails; a fresh folder for the same user is offered it, and after AdoptPrevious the
// successor (same output, ended by its id: the test is a child subreaper) restores the session
// with the earlier settings and library.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "served_program.h"
#include "sim.h"

namespace lumora::blackbox {
namespace {

namespace fs = std::filesystem;

json libraryOf(int rows, const std::string& dir) {
    json list = json::array();
    for (int i = 0; i < rows; ++i)
        list.push_back(json{{"id", "loc_" + std::to_string(i)},
                            {"ts", 1754000000000 + i},
                            {"kind", "image"},
                            {"model", "nano-banana-2"},
                            {"prompt", "第 " + std::to_string(i) + " 张"},
                            {"ratio", "1:1"},
                            {"resolution", "1K"},
                            {"duration", ""},
                            {"path", dir + "/" + std::to_string(i) + ".png"}});
    return list;
}

TEST(AdoptBlackBox, AFreshFolderTakesOverTheEarlierOneAndRestartsIntoIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TestFolder f("lumora-adopt");
    const std::string exe = copyOfTheProgram(f.root);

    sim::SimOptions so;
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "adopter"}, {"password", "adopter123"}, {"credits", 100.0}});

    // The earlier copy: signed in (the token sealed in its config.json), concurrency 23, 25
    // entries, a thumbnail.
    const std::string earlier = f.root + "/earlier";
    fs::create_directories(earlier + "/data/thumbs");
    std::ofstream(earlier + "/data/config.json") << json{{"baseURL", gateway.url()}}.dump();
    std::ofstream(earlier + "/data/library.json") << libraryOf(25, earlier + "/data/图片").dump();
    std::ofstream(earlier + "/data/thumbs/a.jpg") << "thumb";
    {
        ServedProgram p(earlier, {}, {}, exe);
        ASSERT_TRUE(p.up());
        ASSERT_TRUE(p.call("Login", json::array({"adopter", "adopter123"})).contains("result"));
        json s = p.call("GetSettings");
        ASSERT_TRUE(s.contains("result")) << s.dump();
        s["result"]["concurrency"] = 23;
        ASSERT_TRUE(p.call("SaveSettings", json::array({s["result"]})).contains("result"));
        const std::string pointer = earlier + "/config/lumora/lastdir.txt";
        for (int i = 0; i < 200 && readAll(pointer) != earlier + "/data"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(readAll(pointer), earlier + "/data");
    }
    const json sealed = json::parse(readAll(earlier + "/data/config.json"));
    ASSERT_NE(sealed.value("token", ""), "");
    ASSERT_EQ(sealed["token"].get<std::string>().find("adopter"), std::string::npos);

    // A fresh folder for the same user (same home, configuration and seal key).
    const std::vector<std::string> sameUser{"HOME=" + earlier + "/home", "XDG_CONFIG_HOME=" + earlier + "/config",
                                            "XDG_DATA_HOME=" + earlier + "/share"};
    const std::string freshRoot = f.root + "/fresh";
    ServedProgram c(freshRoot, {}, sameUser, exe, true);
    ASSERT_TRUE(c.up());
    json offer = c.call("PreviousInstall");
    ASSERT_TRUE(offer.contains("result")) << offer.dump();
    EXPECT_EQ(offer["result"], (json{{"dir", earlier + "/data"}, {"works", 25}}));

    json adopted = c.call("AdoptPrevious");
    ASSERT_TRUE(adopted.contains("result")) << adopted.dump();
    const int status = c.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The successor prints its address on the same output and runs on the fresh folder.
    ASSERT_TRUE(c.takeAddress(c.nextLine()));
    json session = c.call("Restore");
    ASSERT_TRUE(session.contains("result")) << session.dump();
    ASSERT_TRUE(session["result"].is_object()) << session.dump();
    EXPECT_EQ(session["result"]["user"]["name"], "adopter") << session.dump();
    json settings = c.call("GetSettings");
    EXPECT_EQ(settings["result"]["concurrency"], 23);
    json library = c.call("Library");
    ASSERT_TRUE(library.contains("result")) << library.dump().substr(0, 300);
    ASSERT_TRUE(library["result"].is_array()) << library.dump().substr(0, 300);
    EXPECT_EQ(library["result"].size(), 25u);
    EXPECT_EQ(readAll(freshRoot + "/data/thumbs/a.jpg"), "thumb");
    EXPECT_TRUE(c.call("PreviousInstall")["result"].is_null());
    EXPECT_TRUE(endSuccessor(exe));
}

}  // namespace
}  // namespace lumora::blackbox
