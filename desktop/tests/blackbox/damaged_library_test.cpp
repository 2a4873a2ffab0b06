// A library.json that does not parse, met by the real program: the first result saved after it
// makes a new file that holds that result and parses, the damaged bytes are kept aside, and the
// next start lists the result.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "library/libindex.h"
#include "sim.h"
#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

TEST(DamagedLibrary, TheFirstSaveAfterItMakesAWholeNewFile) {
    sim::SimOptions so;
    so.taskMs = 0;
    // The simulator's fault settles each task as soon as it is created, and with taskMs at 0 a
    // single Generate call comes back with a saved result.
    so.faults = json{{"task_settled_on_create", true}};
    sim::GatewaySim gateway(so);
    ASSERT_TRUE(gateway.start());
    gateway.addAccount(json{{"username", "damaged"}, {"password", "damaged123"}, {"credits", 1000}});

    blackbox::TestFolder folder("lumora-damaged");
    const std::string data = folder.root + "/data";
    fs::create_directories(data);
    std::ofstream(data + "/config.json") << json{{"baseURL", gateway.url()}}.dump();
    // A valid first entry, then a cut-off second one, so the whole file fails to parse; these
    // exact bytes are later compared with the copy kept aside.
    const std::string damaged =
        "[\n  {\n    \"id\": \"loc_1\",\n    \"ts\": 1,\n    \"kind\": \"image\",\n    \"path\": \"/nowhere/a.png\"\n"
        "  },\n  {broken";
    { std::ofstream(data + "/library.json", std::ios::binary) << damaged; }

    std::string saved;
    {
        blackbox::ServedProgram program(folder.root);
        ASSERT_TRUE(program.up());
        json listed = program.call("Library");
        ASSERT_TRUE(listed.contains("result")) << listed.dump();
        // A library that does not parse is listed as an empty result, not as an error.
        EXPECT_TRUE(listed["result"].empty());
        ASSERT_FALSE(program.call("Login", json::array({"damaged", "damaged123"}), 60).contains("error"));
        json r = program.call("Generate",
                              json::array({json{{"kind", "image"},
                                                {"model", "lumo-image-2"},
                                                {"prompt", "损坏之后"},
                                                {"ratio", "1:1"},
                                                {"resolution", "1K"}}}),
                              60);
        ASSERT_TRUE(r.contains("result")) << r.dump();
        saved = r["result"].value("savedPath", "");
        ASSERT_FALSE(saved.empty());
    }
    // The program went out of scope above, so the file is read only after it has ended; exactly
    // one entry, the new result, means nothing from the damaged file (loc_1) was carried into the
    // new one.
    auto onDisk = parseLibrary(blackbox::readAll(data + "/library.json"));
    ASSERT_TRUE(onDisk.ok()) << blackbox::readAll(data + "/library.json");
    ASSERT_EQ(onDisk.value.size(), 1u);
    EXPECT_EQ(onDisk.value[0].path, saved);
    int kept = 0;
    for (const auto& f : fs::directory_iterator(data)) {
        // rfind at position 0 is a prefix test, so only files named library.json.bad-<something>
        // count as kept copies.
        if (f.path().filename().string().rfind("library.json.bad-", 0) != 0) continue;
        ++kept;
        EXPECT_EQ(blackbox::readAll(f.path()), damaged);
    }
    EXPECT_EQ(kept, 1);

    blackbox::ServedProgram again(folder.root);
    ASSERT_TRUE(again.up());
    json listed = again.call("Library");
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["result"][0].value("path", ""), saved);
    // On the second start the new file must parse whole; a second kept copy would mean it too was
    // judged damaged.
    kept = 0;
    for (const auto& f : fs::directory_iterator(data))
        kept += f.path().filename().string().rfind("library.json.bad-", 0) == 0;
    EXPECT_EQ(kept, 1) << "the new file was kept aside as damaged too";
}

}  // namespace
}  // namespace lumora
