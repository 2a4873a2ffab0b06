// Result downloads: retries and their waits, the relay and its credential, failures that end at
// once, bodies that are empty or too large, closing the program during a wait; and fetching a
// result again with RedownloadResult and RestoreResult.
#include <filesystem>
#include <future>
#include <thread>

#include "tests/generate/generate_test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace lumora::testing;

// A result host of the test: /flaky answers 503 `fails` times, then the bytes.
struct ResultHost {
    std::atomic<int> fails{0};
    std::atomic<int> flakyHits{0};
    TinyServer server{[this](httplib::Server& s, TinyServer&) {
        s.Get("/flaky.png", [this](const httplib::Request&, httplib::Response& res) {
            if (flakyHits++ < fails) {
                res.status = 503;
                return;
            }
            res.set_content("PNG-BYTES", "image/png");
        });
        s.Get("/forbidden.png", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
        s.Get("/broken.png", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        s.Get("/empty.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
        s.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size_t{300} << 20, "image/png", [](size_t, size_t len, httplib::DataSink& sink) {
                std::string zeros(std::min<size_t>(len, 65536), '\0');
                return sink.write(zeros.data(), zeros.size());
            });
        });
        s.Get(R"(/long\..*)",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("JPEG-BYTES", "image/jpeg"); });
    }};
    int hits(const std::string& path) const {
        int n = 0;
        for (const auto& s : server.seen())
            if (s.path == path) ++n;
        return n;
    }
};

class Fetch : public GenerateTest {
protected:
    ResultHost host_;
};

TEST_F(Fetch, RetriesWithGrowingWaitsUntilTheFifthAttempt) {
    host_.fails = 4;
    MemorySink sink;
    const auto start = clock_.now();
    auto r = client_->fetch(*life_, clock_, host_.server.url() + "/flaky.png", sink);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(sink.bytes, "PNG-BYTES");
    EXPECT_EQ(r.value.contentType, "image/png");
    EXPECT_EQ(clock_.now() - start, std::chrono::seconds(15));
    EXPECT_EQ(host_.hits("/flaky.png"), 5);
    // Another host's result carries no credential.
    for (const auto& s : host_.server.seen()) EXPECT_FALSE(s.hasAuthorization);

    // Five failures: the fifth's text, and then the relay (which refuses a foreign host).
    host_.fails = 100;
    host_.flakyHits = 0;
    sink.bytes.clear();
    auto failed = client_->fetch(*life_, clock_, host_.server.url() + "/flaky.png", sink);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.err.text(), "下载结果失败 (HTTP 503)");
    EXPECT_EQ(host_.flakyHits.load(), 5);
}

TEST_F(Fetch, ClientErrorsEndAtOnceAndTheRelayIsAskedWithTheKey) {
    MemorySink sink;
    const std::string url = host_.server.url() + "/forbidden.png";
    auto r = client_->fetch(*life_, clock_, url, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "下载结果失败 (HTTP 403)");  // the direct failure, not the relay's
    EXPECT_EQ(host_.hits("/forbidden.png"), 1);
    auto relay = logged(*sim_, "/v1/image-relay", "GET");
    ASSERT_EQ(relay.size(), 1u);
    EXPECT_EQ(relay[0]["credential"], "api-key");
    EXPECT_EQ(relay[0]["query"], "u=" + queryEscape(url));

    EXPECT_EQ(relayURLFor(url, sim_->url() + "/"), sim_->url() + "/v1/image-relay?u=" + queryEscape(url));
    EXPECT_EQ(relayURLFor("/v1/videos/x/content", sim_->url()), "");
    EXPECT_EQ(relayURLFor(sim_->url() + "/media/a.png", sim_->url()), "");
    EXPECT_EQ(relayURLFor(url, "  "), "");
    EXPECT_EQ(relayURLFor("file:///etc/passwd", sim_->url()), "");
}

TEST_F(Fetch, TheGatewaysOwnHostIsNotRelayed) {
    // The result host is the gateway here: the key goes along and no relay is asked.
    Client onHost(configFor(host_.server.url(), "", "the-key"));
    MemorySink sink;
    auto r = onHost.fetch(*life_, clock_, "/broken.png", sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "下载结果失败 (HTTP 500)");
    auto seen = host_.server.seen();
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.path, "/broken.png");
        EXPECT_EQ(s.authorization, "Bearer the-key");
    }
}

TEST_F(Fetch, EmptyAndOversizedBodiesAreFailures) {
    MemorySink sink;
    auto empty = client_->fetch(*life_, clock_, host_.server.url() + "/empty.png", sink);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.err.text(), "下载结果失败：内容是空的");

    auto huge = client_->fetch(*life_, clock_, host_.server.url() + "/huge.png", sink);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.err.text(), "下载结果失败：文件超过 256MB");
    EXPECT_EQ(host_.hits("/huge.png"), 1);  // refused from its declared length, not retried
    EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(Fetch, ClosingTheProgramDuringARetryWait) {
    host_.fails = 100;
    RealClock real;
    MemorySink sink;
    Result<Fetched> r;
    std::thread t([&] { r = client_->fetch(*life_, real, host_.server.url() + "/flaky.png", sink); });
    for (int i = 0; i < 500 && host_.flakyHits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    life_->cancel();
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "已取消");
    EXPECT_EQ(host_.flakyHits.load(), 1);
}

TEST_F(Fetch, RedownloadSavesWhatTheURLNames) {
    GenerateRequest req = image("再下一次");
    req.label = "重下";
    // The URL's "extension" is 300 letters: not a media extension, so the content type decides.
    auto r = gen().redownload(host_.server.url() + "/long." + std::string(300, 'a'), req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(fs::path(r.value.savedPath).extension(), ".jpg");
    EXPECT_EQ(slurp(r.value.savedPath), "JPEG-BYTES");
    auto entries = lib_->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].label, "重下");

    auto blank = gen().redownload("  ", req);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.err.text(), "没有可下载的地址");

    // A local file is never "downloaded": nothing is written, nothing recorded.
    const auto before = clock_.now();
    auto local = gen().redownload("file:///etc/passwd", req);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.err.text(), "下载结果失败");
    EXPECT_EQ(clock_.now(), before);  // and no retry waits for it
    EXPECT_EQ(regularFilesIn(downloadDir()).size(), 1u);
    EXPECT_EQ(lib_->snapshot().size(), 1u);
}

class Restore : public GenerateTest {
protected:
    // A generated result whose file the user deleted.
    LibEntry deletedResult() {
        sim_->setFaults({{"task_settled_on_create", true}});
        auto made = gen().generate(image("取回"));
        EXPECT_TRUE(made.ok()) << made.err.text();
        sim_->resetFaults();
        fs::remove(made.value.savedPath);
        EXPECT_FALSE(lib_->markDeleted({{made.value.savedPath, ""}}));
        sim_->clearRequests();
        return lib_->snapshot().at(0);
    }
    int storageGets() {
        int n = 0;
        for (const auto& e : sim_->requests())
            if (e["side"] == "storage") ++n;
        return n;
    }
};

TEST_F(Restore, ADeletedResultComesBackUnderANewName) {
    LibEntry e = deletedResult();
    ASSERT_TRUE(e.deleted);
    auto r = gen().restore(e.id);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_FALSE(r.value.entry.deleted);
    EXPECT_EQ(r.value.entry.id, e.id);
    EXPECT_EQ(r.value.savedPath, r.value.entry.path);
    EXPECT_TRUE(fs::exists(r.value.savedPath));
    EXPECT_EQ(fs::path(r.value.savedPath).extension(), ".png");
    EXPECT_EQ(r.value.thumb, gridThumbURL("image", r.value.savedPath));
    EXPECT_EQ(lib_->snapshot().size(), 1u);

    // Not deleted (any more): answered as it is, nothing downloaded.
    sim_->clearRequests();
    auto again = gen().restore(e.id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value.savedPath, r.value.savedPath);
    EXPECT_EQ(storageGets(), 0);
}

TEST_F(Restore, TwoCallsAtOnceDownloadOnce) {
    LibEntry e = deletedResult();
    sim_->setFaults({{"latency", {{"/files/", 300}}}});
    Generator& g = gen();
    auto a = std::async(std::launch::async, [&] { return g.restore(e.id); });
    auto b = std::async(std::launch::async, [&] { return g.restore(e.id); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra.ok()) << ra.err.text();
    ASSERT_TRUE(rb.ok()) << rb.err.text();
    EXPECT_EQ(ra.value.savedPath, rb.value.savedPath);
    EXPECT_EQ(storageGets(), 1);
    EXPECT_EQ(regularFilesIn(downloadDir()).size(), 1u);
    EXPECT_EQ(lib_->snapshot().size(), 1u);
}

// The index cannot be written: the page hears so, the entry stays deleted with its snapshot, and
// the file fetched for it does not stay behind unlisted.
TEST_F(Restore, AnIndexThatCannotBeWrittenFailsTheRestore) {
    LibEntry e = deletedResult();
    fs::remove(lib_->path() + ".lock");
    fs::create_directory(lib_->path() + ".lock");  // no rewrite can start, also for root
    auto r = gen().restore(e.id);
    fs::remove(lib_->path() + ".lock");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("写入媒体库失败：", 0), 0u) << r.err.text();
    EXPECT_EQ(storageGets(), 1);
    EXPECT_TRUE(lib_->find(e.id)->deleted);
    EXPECT_TRUE(regularFilesIn(downloadDir()).empty());
    auto again = gen().restore(e.id);
    ASSERT_TRUE(again.ok()) << again.err.text();
    EXPECT_FALSE(lib_->find(e.id)->deleted);
}

TEST_F(Restore, Failures) {
    LibEntry e = deletedResult();
    auto missing = gen().restore("loc_1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err.text(), "找不到这条记录");

    sim_->setFaults({{"storage", {{"status", 404}}}, {"relay_status", 500}});
    auto gone = gen().restore(e.id);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.err.text(), "服务器上取不到这张了（结果在服务器上有保留期限）：下载结果失败 (HTTP 404)");
    EXPECT_TRUE(lib_->find(e.id)->deleted);
    EXPECT_TRUE(regularFilesIn(downloadDir()).empty());

    // An entry without a URL is not kept as deleted by the index; one recorded that way by an
    // older version still is.
    LibEntry noURL = libEntryFor(dir_ / "old.png", "", ResultMeta{"image", "", "", "", "", "", "", ""}, clock_);
    noURL.deleted = true;
    ASSERT_FALSE(lib_->add(noURL));
    auto none = gen().restore(noURL.id);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.err.text(), "这条记录没有存下载地址，取不回来了");
}

}  // namespace
}  // namespace lumora
