// The video job against the simulator: frame sizes, submission, polling with the 30-minute
// limit, failures, closing the program, and the saved .mp4 with its library entry.
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/generate/generate_test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace lumora::testing;

TEST(VideoSize, RatiosAndResolutions) {
    struct Case {
        std::string ratio, res, want;
    } cases[] = {
        {"9:16", "1080p", "1080x1920"},
        {"9:16", "480p", "720x1280"},
        {"", "720p", "1280x720"},
        {"21:9", "720p", "1680x720"},
        {"4:3", " 1080p ", "1440x1080"},
        {"1:1", "2K", "720x720"},
        {"9x16", "720p", "720x1280"},
        {"9X16", "1080p", "1080x1920"},
        {"16x9", "720p", "1280x720"},
        {"junk", "720p", "1280x720"},
        {"0:1", "720p", "1280x720"},
        {"1:99999999999999999", "720p", "1280x720"},  // the frame would overflow: unreadable
    };
    for (const auto& c : cases) EXPECT_EQ(videoSize(c.ratio, c.res), c.want) << c.ratio << " " << c.res;
}

class VideoJobTest : public GenerateTest {
protected:
    static GenerateRequest video(const std::string& prompt) {
        GenerateRequest r;
        r.kind = "video";
        r.model = "lumo-video-1";
        r.prompt = prompt;
        r.ratio = "9x16";
        r.resolution = "720p";
        r.duration = " 5s ";
        return r;
    }
};

TEST_F(VideoJobTest, APortraitVideoIsMadeSavedAsMP4AndRecorded) {
    SteppingClock clock(std::chrono::milliseconds(20));  // lets the simulator render meanwhile
    auto r = gen(&clock).generate(video("海浪"));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(fs::path(r.value.savedPath).extension(), ".mp4");
    EXPECT_EQ(r.value.thumb, localURL(r.value.savedPath));  // videos show the file itself
    const std::string head = slurp(r.value.savedPath).substr(4, 4);
    EXPECT_EQ(head, "ftyp");

    auto created = logged(*sim_, "/v1/videos", "POST");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]["json"],
              (json{{"model", "lumo-video-1"}, {"prompt", "海浪"}, {"seconds", "5s"}, {"size", "720x1280"}}));
    auto entries = lib_->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "video");
    EXPECT_EQ(entries[0].duration, " 5s ");
    // The library keeps the gateway's own content path, not the storage URL.
    EXPECT_EQ(entries[0].url.rfind("/v1/videos/video_", 0), 0u) << entries[0].url;
    EXPECT_EQ(entries[0].url.substr(entries[0].url.size() - 8), "/content");
    // Polled every 4 s of the job's clock.
    EXPECT_FALSE(logged(*sim_, entries[0].url.substr(0, entries[0].url.size() - 8), "GET").empty());
}

TEST_F(VideoJobTest, AJobWithoutItsOwnURLComesFromTheGatewaysContentPath) {
    sim_->setFaults({{"video_url_empty", true}});
    SteppingClock clock(std::chrono::milliseconds(20));
    GenerateRequest req = video("无地址");
    req.ratio = "16:9";
    auto r = gen(&clock).generate(req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    const std::string url = lib_->snapshot().at(0).url;
    auto content = logged(*sim_, url, "GET");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["credential"], "api-key");
    EXPECT_EQ(content[0]["status"], 200);
}

TEST_F(VideoJobTest, FailuresAndTheirTexts) {
    struct Case {
        json faults;
        std::string want;
    } cases[] = {
        {{{"video_fail", "上游超时了"}}, "上游超时了"},
        {{{"video_fail", "   "}}, "视频生成失败"},
        // A finished video that cannot be downloaded is an error, not an undownloaded result.
        {{{"storage", {{"status", 404}}}, {"relay_status", 500}}, "下载结果失败 (HTTP 404)"},
    };
    for (auto c : cases) {
        c.faults["video_ms"] = 0;
        sim_->resetFaults();
        sim_->setFaults(c.faults);
        SteppingClock clock(std::chrono::milliseconds(20));
        auto r = gen(&clock).generate(video("失败"));
        ASSERT_FALSE(r.ok()) << c.faults.dump();
        EXPECT_EQ(r.err.text(), c.want);
    }
    EXPECT_TRUE(regularFilesIn(downloadDir()).empty());
    EXPECT_TRUE(lib_->snapshot().empty());
}

TEST_F(VideoJobTest, ThirtyMinutesWithoutAVideo) {
    sim_->setFaults({{"video_never_settles", true}});
    auto start = clock_.now();
    auto r = gen().generate(video("慢"));
    ASSERT_FALSE(r.ok());
    std::smatch m;
    const std::string text = r.err.text();
    ASSERT_TRUE(
        std::regex_match(text, m, std::regex("等了 30 分钟还没出片，任务号 (video_[0-9]+)，可以稍后去网页端看结果")))
        << text;
    // The id named is the one that was polled.
    EXPECT_GT(logged(*sim_, "/v1/videos/" + m[1].str(), "GET").size(), 400u);
    EXPECT_GE(clock_.now() - start, std::chrono::minutes(30));
    // No cancel of any kind is sent for videos.
    for (const auto& e : sim_->requests())
        EXPECT_EQ(e["method"] == "GET" || e["path"] == "/v1/videos", true) << e.dump();
}

TEST_F(VideoJobTest, ClosingTheProgramEndsTheWait) {
    sim_->setFaults({{"video_never_settles", true}});
    RealClock real;
    Generator& g = gen(&real);
    Result<GenResult> r;
    std::thread job([&] { r = g.generate(video("关闭")); });
    ASSERT_TRUE(waitForLogged(*sim_, "/v1/videos", "POST"));
    life_->cancel();
    job.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "已取消");
}

}  // namespace
}  // namespace lumora
