// The image job against the gateway simulator with a test clock: task creation and polling,
// the synchronous fallback, the time limit and closing the program (both send a cancel
// request), the settled-error texts, undownloadable results, reference reuse through signed
// URLs, and many jobs finishing at once through the bridge.
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "tests/generate/generate_test_support.h"
#include "config/secrets.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace lumora::testing;

TEST(ImageSize, RatiosAndResolutions) {
    struct Case {
        std::string ratio, res, want;
    } cases[] = {
        {"16:9", "2K", "2048x1152"},
        {"16:9", "1K", "1024x576"},
        {"16:9", "", "1024x576"},
        {"16:9", "2k", "1024x576"},
        {"1024x1536", "4K", "1024x1536"},
        {"1024X1536", "1K", "1024X1536"},
        {"", "2K", ""},
        {"auto", "2K", "auto"},
        {"0:1", "2K", "0:1"},
        {"16:9:1", "2K", "16:9:1"},
        {"a:b", "2K", "a:b"},
        {" 4 : 5 ", "4K", "3277x4096"},
        {"5:4", "4K", "4096x3277"},
        {"2:3", "1K", "683x1024"},
        {"21:9", "2K", "2048x878"},
        {"+16:9", "2K", "+16:9"},
        {"9223372036854775807:9223372036854775806", "4K", "9223372036854775807:9223372036854775806"},
        {"99999999999999999999:1", "1K", "99999999999999999999:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(imageSize(c.ratio, c.res), c.want) << c.ratio << " " << c.res;
    EXPECT_EQ(newTaskID().size(), 28u);
    EXPECT_TRUE(std::regex_match(newTaskID(), std::regex("lmr-[0-9a-f]{24}")));
}

class ImageJob : public GenerateTest {};

TEST_F(ImageJob, BlankPromptSendsNothing) {
    auto r = gen().generate(image(" \n\t　"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "提示词不能为空");
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ImageJob, TaskIsPolledDownloadedSavedAndRecorded) {
    sim_->setFaults({{"task_ms", 0}});
    GenerateRequest req = image("一只猫");
    req.label = "猫";
    req.ratio = "16:9";
    req.transparent = true;
    auto r = gen().generate(req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_FALSE(r.value.undownloaded);
    EXPECT_EQ(fs::path(r.value.savedPath).extension(), ".png");
    EXPECT_EQ(fs::path(r.value.savedPath).filename().string().substr(6), "_猫.png");
    EXPECT_EQ(r.value.thumb, gridThumbURL("image", r.value.savedPath));
    EXPECT_EQ(r.value.full, localURL(r.value.savedPath));
    auto header = readImageHeaderFile(r.value.savedPath);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header.value.width, 1024);
    EXPECT_EQ(header.value.height, 576);

    auto created = logged(*sim_, "/api/image-tasks/generations", "POST");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["credential"], "api-key");
    const json& body = created[0]["json"];
    EXPECT_EQ(body["size"], "1024x576");
    EXPECT_EQ(body["resolution"], "1K");
    EXPECT_EQ(body["transparent"], true);
    const std::string id = body["client_task_id"];
    auto polls = logged(*sim_, "/api/image-tasks", "GET");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0]["query"], "ids=" + id);

    auto entries = lib_->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, r.value.savedPath);
    EXPECT_EQ(entries[0].label, "猫");
    EXPECT_EQ(entries[0].kind, "image");
    EXPECT_EQ(entries[0].url.rfind(sim_->storageURL() + "/files/", 0), 0u) << entries[0].url;
    // One file, and no temporary file left beside it.
    EXPECT_EQ(regularFilesIn(downloadDir()), std::vector<std::string>{r.value.savedPath});
}

TEST_F(ImageJob, ATaskSettledAtCreationIsNotPolled) {
    sim_->setFaults({{"task_settled_on_create", true}});
    auto r = gen().generate(image("p"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_TRUE(logged(*sim_, "/api/image-tasks", "GET").empty());
    EXPECT_TRUE(fs::exists(r.value.savedPath));
}

TEST_F(ImageJob, SynchronousFallbackWhenTheGatewayHasNoTasks) {
    writePNG(dir_ / "ref.png");
    struct Case {
        int status;
        bool withRef;
        std::string path;
    } cases[] = {{404, false, "/v1/images/generations"},
                 {405, false, "/v1/images/generations"},
                 {404, true, "/v1/images/edits"},
                 {405, true, "/v1/images/edits"}};
    for (const auto& c : cases) {
        sim_->clearRequests();
        sim_->setFaults({{"task_endpoints", c.status}});
        GenerateRequest req = image("fallback");
        if (c.withRef) req.refs = {dir_ / "ref.png"};
        auto r = gen().generate(req);
        ASSERT_TRUE(r.ok()) << c.status << ": " << r.err.text();
        EXPECT_TRUE(fs::exists(r.value.savedPath));
        auto sync = logged(*sim_, c.path, "POST");
        ASSERT_EQ(sync.size(), 1u) << c.path;
        if (c.withRef) {
            EXPECT_EQ(formFiles(sync[0], "image[]"), std::vector<std::string>{"ref.png"});
            EXPECT_EQ(formValues(sync[0], "response_format"), std::vector<std::string>{"url"});
        } else {
            EXPECT_EQ(sync[0]["json"]["n"], 1);
            EXPECT_EQ(sync[0]["json"]["response_format"], "url");
        }
    }
    EXPECT_EQ(lib_->snapshot().size(), 4u);

    // Any other refusal is final and passed on unchanged.
    sim_->resetFaults();
    GenerateRequest bad = image("p");
    bad.model = "nope";
    auto r = gen().generate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "模型不存在或已停用：nope");
    EXPECT_TRUE(logged(*sim_, "/v1/images/generations").empty());
}

TEST_F(ImageJob, AnUnsettledTaskIsCancelledAfterTwelveMinutes) {
    for (const json& faults : {json{{"task_never_settles", true}}, json{{"poll_empty_items", true}}}) {
        sim_->clearRequests();
        sim_->setFaults(faults);
        auto start = clock_.now();
        auto r = gen().generate(image("slow"));
        ASSERT_FALSE(r.ok());
        const std::string id = loggedTaskID();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(r.err.text(),
                  "等了 12 分钟还没出图，任务号 " + id + "，去网页端看看结果再决定要不要重出（直接重出会再扣一次钱）");
        EXPECT_GE(clock_.now() - start, std::chrono::minutes(12));
        EXPECT_LT(clock_.now() - start, std::chrono::minutes(12) + std::chrono::seconds(5));
        auto cancels = logged(*sim_, "/api/image-tasks/cancel", "POST");
        ASSERT_EQ(cancels.size(), 1u) << faults.dump();
        EXPECT_EQ(cancels[0]["json"]["ids"], json::array({id}));
        EXPECT_EQ(cancels[0]["status"], 200);
        sim_->resetFaults();
    }
}

TEST_F(ImageJob, ClosingTheProgramCancelsAWaitingTask) {
    sim_->setFaults({{"task_never_settles", true}});
    RealClock real;
    Generator& g = gen(&real);
    Result<GenResult> r;
    std::thread job([&] { r = g.generate(image("closing")); });
    ASSERT_TRUE(waitForLogged(*sim_, "/api/image-tasks/generations", "POST"));
    const auto closing = std::chrono::steady_clock::now();
    life_->cancel();
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "已取消");
    // The cancel request went out on its own lifetime and was answered before the job ended.
    auto cancels = logged(*sim_, "/api/image-tasks/cancel", "POST");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["status"], 200);
    EXPECT_EQ(cancels[0]["json"]["ids"], json::array({loggedTaskID()}));
}

TEST_F(ImageJob, SettledFailuresAndTheirTexts) {
    struct Case {
        json faults;
        std::string want;
    } cases[] = {
        {{{"task_outcome", "error"}, {"task_error", ""}}, "生成失败"},
        {{{"task_outcome", "error"}, {"task_error", "  上游说不行 \n"}}, "上游说不行"},
        {{{"task_outcome", "canceled"}}, "任务已取消"},
        {{{"task_outcome", "success_empty"}}, "生成失败"},
        {{{"task_outcome", "success_no_url"}}, "网关返回的结果没有可下载的地址"},
        {{{"insufficient_credits", true}}, "积分不足"},
    };
    for (auto c : cases) {
        c.faults["task_ms"] = 0;
        sim_->resetFaults();
        sim_->setFaults(c.faults);
        auto r = gen().generate(image("fails"));
        ASSERT_FALSE(r.ok()) << c.faults.dump();
        EXPECT_EQ(r.err.text(), c.want) << c.faults.dump();
    }
    EXPECT_TRUE(regularFilesIn(downloadDir()).empty());
    EXPECT_TRUE(lib_->snapshot().empty());
    EXPECT_TRUE(logged(*sim_, "/api/image-tasks/cancel").empty());
}

TEST_F(ImageJob, AResultThatCannotBeDownloadedIsHandedBackAsItsURL) {
    sim_->setFaults({{"task_ms", 0}, {"storage", {{"status", 403}}}, {"relay_status", 500}});
    auto r = gen().generate(image("elsewhere"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_TRUE(r.value.undownloaded);
    EXPECT_EQ(r.value.resultURL.rfind(sim_->storageURL() + "/files/", 0), 0u) << r.value.resultURL;
    EXPECT_EQ(r.value.savedPath, "");
    EXPECT_EQ(r.value.thumb, "");
    const json j = genResultToJSON(r.value);
    EXPECT_EQ(j["undownloaded"], true);
    EXPECT_EQ(j["resultUrl"], r.value.resultURL);
    EXPECT_TRUE(regularFilesIn(downloadDir()).empty());
    EXPECT_TRUE(lib_->snapshot().empty());
    // 403 is not retried; the relay is asked next, with the key.
    int storageGets = 0;
    for (const auto& e : sim_->requests())
        if (e["side"] == "storage") ++storageGets;
    EXPECT_EQ(storageGets, 1);
    auto relay = logged(*sim_, "/v1/image-relay", "GET");
    ASSERT_FALSE(relay.empty());
    EXPECT_EQ(relay[0]["credential"], "api-key");

    const json ok = genResultToJSON(GenResult{"/p.png", "/t", "/f", false, ""});
    EXPECT_FALSE(ok.contains("undownloaded"));
    EXPECT_FALSE(ok.contains("resultUrl"));
}

TEST_F(ImageJob, AnEarlierResultGoesUpAsItsSignedURL) {
    sim_->setFaults({{"task_ms", 0}});
    auto first = gen().generate(image("source"));
    ASSERT_TRUE(first.ok()) << first.err.text();
    const std::string url = lib_->snapshot().at(0).url;

    sim_->clearRequests();
    GenerateRequest again = image("variation");
    again.refs = {first.value.savedPath};
    auto second = gen().generate(again);
    ASSERT_TRUE(second.ok()) << second.err.text();
    auto edits = logged(*sim_, "/api/image-tasks/edits", "POST");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(formValues(edits[0], "image_url[]"), std::vector<std::string>{url});
    EXPECT_TRUE(formFiles(edits[0], "image[]").empty());
    // Field order of the form.
    std::vector<std::string> names;
    for (const auto& p : edits[0]["form"]) names.push_back(p["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"client_task_id", "model", "prompt", "size", "resolution", "image_url[]"}));

    // With a second reference that has no recorded URL, both go up as files.
    writePNG(dir_ / "plain.png");
    sim_->clearRequests();
    again.refs = {first.value.savedPath, dir_ / "plain.png"};
    ASSERT_TRUE(gen().generate(again).ok());
    edits = logged(*sim_, "/api/image-tasks/edits", "POST");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_TRUE(formValues(edits[0], "image_url[]").empty());
    EXPECT_EQ(formFiles(edits[0], "image[]").size(), 2u);
}

TEST_F(ImageJob, ExpiredUnsignedOrRefusedURLsSendFiles) {
    // A URL that expires within five minutes.
    sim_->setFaults({{"task_ms", 0}, {"url_ttl_seconds", 60}});
    auto shortLived = gen().generate(image("short"));
    ASSERT_TRUE(shortLived.ok()) << shortLived.err.text();
    // A recorded URL without a signature.
    writePNG(dir_ / "unsigned.png");
    LibEntry plain = libEntryFor(dir_ / "unsigned.png", sim_->storageURL() + "/files/img_999999.png",
                                 ResultMeta{"image", "", "", "", "", "", "", ""}, clock_);
    ASSERT_FALSE(lib_->add(plain));
    sim_->setFaults({{"url_ttl_seconds", nullptr}});

    for (const std::string& ref : {shortLived.value.savedPath, std::string(dir_ / "unsigned.png")}) {
        sim_->clearRequests();
        GenerateRequest req = image("uses files");
        req.refs = {ref};
        ASSERT_TRUE(gen().generate(req).ok()) << ref;
        auto edits = logged(*sim_, "/api/image-tasks/edits", "POST");
        ASSERT_EQ(edits.size(), 1u) << ref;
        EXPECT_TRUE(formValues(edits[0], "image_url[]").empty()) << ref;
        EXPECT_EQ(formFiles(edits[0], "image[]").size(), 1u) << ref;
    }

    // A valid URL that the gateway refuses with 400: once more with the file.
    auto fresh = gen().generate(image("fresh"));
    ASSERT_TRUE(fresh.ok());
    sim_->clearRequests();
    sim_->setFaults({{"url_edit_400", true}});
    GenerateRequest req = image("retry with files");
    req.refs = {fresh.value.savedPath};
    auto r = gen().generate(req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    auto edits = logged(*sim_, "/api/image-tasks/edits", "POST");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0]["status"], 400);
    EXPECT_EQ(formValues(edits[0], "image_url[]").size(), 1u);
    EXPECT_EQ(edits[1]["status"], 200);
    EXPECT_EQ(formFiles(edits[1], "image[]").size(), 1u);
    EXPECT_TRUE(formValues(edits[1], "image_url[]").empty());
}

TEST_F(ImageJob, ReferenceProblemsStopTheRequest) {
    spit(dir_ / "id_rsa", "-----BEGIN RSA PRIVATE KEY-----\n");
    GenerateRequest req = image("p");
    req.refs = {dir_ / "id_rsa"};
    auto r = gen().generate(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("参考图「id_rsa」", 0), 0u) << r.err.text();
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(ImageJob, TwentyJobsFinishingInTheSameSecondThroughTheBridge) {
    sim_->setFaults({{"task_settled_on_create", true}});
    StoreEnv env;
    env.exeDir = dir_ / "app";
    env.dataDirOverride = dir_ / "appdata";
    env.defaultBaseURL = sim_->url();
    env.dirWritable = [](const std::string&) { return true; };
    env.unixNow = [] { return int64_t{1700000000}; };
    env.sealer = std::make_shared<KeyFileSealer>(dir_ / "keys/seal.key");
    AppOptions opts;
    opts.storeEnv = env;
    opts.clock = std::make_shared<FakeClock>();  // stands still: every file in the same second
    std::unique_ptr<App> app(App::create(opts));
    app->client().setAPIKey(creds_.key);

    constexpr int kJobs = 20;
    std::vector<BridgeReply> replies(kJobs);
    std::vector<std::thread> threads;
    const json req{
        {"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "同一秒"}, {"ratio", "1:1"}, {"resolution", "1K"}};
    for (int i = 0; i < kJobs; ++i)
        threads.emplace_back([&, i] { replies[i] = app->bridge().call("Generate", json::array({req})); });
    for (auto& t : threads) t.join();

    std::set<std::string> paths;
    for (const auto& r : replies) {
        ASSERT_FALSE(r.error) << *r.error;
        paths.insert(r.result["savedPath"].get<std::string>());
    }
    EXPECT_EQ(paths.size(), static_cast<size_t>(kJobs));
    for (const auto& p : paths) EXPECT_GT(fs::file_size(p), 0u) << p;
    auto entries = app->lib().snapshot();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kJobs));
    std::set<std::string> ids, entryPaths;
    for (const auto& e : entries) {
        ids.insert(e.id);
        entryPaths.insert(e.path);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(entryPaths, paths);
    EXPECT_EQ(regularFilesIn(app->cfg().get().downloadDir).size(), static_cast<size_t>(kJobs));

    // The other bound methods of the area answer through the same bridge.
    auto check = app->bridge().call("CheckReference", json::array({dir_ / "nothing.png"}));
    ASSERT_FALSE(check.error);
    EXPECT_EQ(check.result, "参考图「nothing.png」读不到了，请重新选择");
    auto wrongType = app->bridge().call("Generate", json::array({json{{"prompt", 5}}}));
    ASSERT_TRUE(wrongType.error);
    EXPECT_TRUE(logged(*sim_, "/v1/images/generations").empty());
}

}  // namespace
}  // namespace lumora
