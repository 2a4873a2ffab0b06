// The recipe written at save time: the saved result carries the request, the references by
// their bytes, the gateway's task id and the program's version; the pixels are the ones the
// gateway sent; with the setting off the file is the download byte for byte.
#include "base/version.h"
#include "base/digest.h"
#include "recipe/filesource.h"
#include "recipe/readrecipe.h"
#include "tests/generate/generate_test_support.h"

namespace lumora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class RecipeAtSave : public GenerateTest {
protected:
    FoundRecipe recipeOf(const std::string& path) {
        auto src = openFileSource(path);
        EXPECT_TRUE(src.ok()) << src.err.text();
        return src.ok() ? readRecipe(*src.value) : FoundRecipe{};
    }
    // The result's bytes as the gateway serves them.
    std::string downloaded(const std::string& path) {
        auto entries = lib_->snapshot();
        for (const auto& e : entries) {
            if (e.path != path) continue;
            MemorySink sink;
            auto got = client_->fetch(*life_, clock_, e.url, sink);
            EXPECT_TRUE(got.ok()) << got.err.text();
            return sink.bytes;
        }
        ADD_FAILURE() << "no library entry for " << path;
        return {};
    }
};

TEST_F(RecipeAtSave, AnImageCarriesItsWholeRecipeAndTheGatewaysPixels) {
    sim_->setFaults({{"task_ms", 0}});
    const std::string ref = dir_ / "refs/产品 正面.png";
    fs::create_directories(dir_ / "refs");
    writePNG(ref, 20, 12);
    GenerateRequest req = image("一只猫，\"引号\" <b>&");
    req.refs = {ref};
    req.transparent = true;
    req.group = "主图";
    req.label = "正面";
    auto r = gen().generate(req);
    ASSERT_TRUE(r.ok()) << r.err.text();

    FoundRecipe found = recipeOf(r.value.savedPath);
    ASSERT_TRUE(found.ours);
    const Recipe& rec = found.recipe;
    EXPECT_EQ(rec.kind, "image");
    EXPECT_EQ(rec.model, req.model);
    EXPECT_EQ(rec.prompt, req.prompt);
    EXPECT_EQ(rec.ratio, "1:1");
    EXPECT_EQ(rec.resolution, "1K");
    EXPECT_TRUE(rec.transparent);
    EXPECT_EQ(rec.group, "主图");
    EXPECT_EQ(rec.label, "正面");
    EXPECT_EQ(rec.taskId, loggedTaskID("/api/image-tasks/edits"));  // references go up as a form
    EXPECT_EQ(rec.version, kAppVersion);
    EXPECT_EQ(rec.time.size(), 20u) << rec.time;
    ASSERT_EQ(rec.refs.size(), 1u);
    const std::string refBytes = slurp(ref);
    EXPECT_EQ(rec.refs[0], (RecipeRef{sha256Hex(refBytes), "产品 正面.png", static_cast<int64_t>(refBytes.size())}));
    // Nothing of the machine's folders is written into the file.
    EXPECT_EQ(slurp(r.value.savedPath).find(dir_.path()), std::string::npos);

    const std::string original = downloaded(r.value.savedPath);
    EXPECT_NE(slurp(r.value.savedPath), original);
    auto a = decodeImageFile(r.value.savedPath), b = decodeImage(original);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a.value.pixels == b.value.pixels);
    // One file, and no temporary file left beside it.
    EXPECT_EQ(regularFilesIn(downloadDir()), std::vector<std::string>{r.value.savedPath});
}

TEST_F(RecipeAtSave, WithTheSettingOffTheFileIsTheDownload) {
    sim_->setFaults({{"task_ms", 0}});
    writeRecipe_ = false;
    auto r = gen().generate(image("一只猫"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_FALSE(recipeOf(r.value.savedPath).ours);
    EXPECT_EQ(slurp(r.value.savedPath), downloaded(r.value.savedPath));
}

TEST_F(RecipeAtSave, AVideoCarriesItsRecipeWithTheJobId) {
    SteppingClock clock(std::chrono::milliseconds(20));  // lets the simulator render meanwhile
    GenerateRequest req;
    req.kind = "video";
    req.model = "lumo-video-1";
    req.prompt = "海浪拍岸";
    req.ratio = "9:16";
    req.resolution = "720p";
    req.duration = "5s";
    auto r = gen(&clock).generate(req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    FoundRecipe found = recipeOf(r.value.savedPath);
    ASSERT_TRUE(found.ours);
    EXPECT_EQ(found.recipe.kind, "video");
    EXPECT_EQ(found.recipe.prompt, "海浪拍岸");
    EXPECT_EQ(found.recipe.duration, "5s");
    auto entries = lib_->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(found.recipe.taskId, "");
    EXPECT_NE(entries[0].url.find(found.recipe.taskId), std::string::npos) << entries[0].url;
    EXPECT_EQ(regularFilesIn(downloadDir()), std::vector<std::string>{r.value.savedPath});
}

}  // namespace
}  // namespace lumora
