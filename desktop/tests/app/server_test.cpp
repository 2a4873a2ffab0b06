// The loopback server driven in-process on a free port, with a page and bridge of the test's own.
#include "app/server.h"

#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kIndex[] = "<!doctype html><html><head><script src=\"/bridge.js\"></script></head></html>";
constexpr char kScript[] = "console.log('page')";
constexpr char kStyle[] = "body{color:red}";
constexpr char kIcon[] = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const PageAsset kAssets[] = {
    {"/index.html", kIndex, sizeof(kIndex) - 1},
    {"/assets/index-1a2b.js", kScript, sizeof(kScript) - 1},
    {"/assets/index-1a2b.css", kStyle, sizeof(kStyle) - 1},
    {"/favicon.svg", kIcon, sizeof(kIcon) - 1},
};

// Lets a fixed number of calls meet: each waits until all have arrived. With fewer threads
// than callers it never opens, and the callers report a time-out.
class Meeting {
public:
    explicit Meeting(int n) : n_(n) {}
    bool arriveAndWait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        if (++arrived_ >= n_) cv_.notify_all();
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= n_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_;
    int arrived_ = 0;
};

struct SseMessage {
    uint64_t id = 0;
    json data;
};

// Reads the event stream on a thread of its own and collects its messages.
class SseReader {
public:
    SseReader(int port, const std::string& token, const std::string& client,
              std::optional<uint64_t> lastEventId = std::nullopt) {
        thread_ = std::thread([=, this] {
            httplib::Client c("127.0.0.1", port);
            httplib::Headers h{{"Authorization", "Bearer " + token}};
            if (lastEventId) h.emplace("Last-Event-ID", std::to_string(*lastEventId));
            auto r = c.Get(("/bridge/events?client=" + client).c_str(), h, [&](const char* d, size_t n) {
                std::lock_guard lock(mu_);
                buffer_.append(d, n);
                parse();
                cv_.notify_all();
                return !stop_.load();
            });
            std::lock_guard lock(mu_);
            if (r) status_ = r->status;
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~SseReader() {
        stop_ = true;
        thread_.join();
    }
    // Waits until at least `n` messages have come (or `limit` passed) and returns them all.
    std::vector<SseMessage> waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return messages_.size() >= n || ended_; });
        return messages_;
    }
    bool sawRetry() {
        std::lock_guard lock(mu_);
        return sawRetry_;
    }

private:
    void parse() {
        size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
            std::string frame = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            SseMessage m;
            bool hasData = false;
            size_t pos = 0;
            while (pos <= frame.size()) {
                size_t nl = frame.find('\n', pos);
                std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                pos = nl == std::string::npos ? frame.size() + 1 : nl + 1;
                if (line.rfind("id: ", 0) == 0) m.id = std::stoull(line.substr(4));
                if (line.rfind("retry: ", 0) == 0) sawRetry_ = true;
                if (line.rfind("data: ", 0) == 0) {
                    m.data = json::parse(line.substr(6));
                    hasData = true;
                }
            }
            if (hasData) messages_.push_back(std::move(m));
        }
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::string buffer_;
    std::vector<SseMessage> messages_;
    bool sawRetry_ = false;
    bool ended_ = false;
    int status_ = 0;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge_.add("Echo", [](const json& args) { return replyValue(args); });
        bridge_.add("Fail", [](const json&) { return replyError(Error::of("保存失败：磁盘已满")); });
        bridge_.add("Nothing", [](const json&) { return replyVoid(Error()); });
        // A result handed over as JSON text already (how large lists answer).
        bridge_.add("Text", [](const json&) { return replyJSONText(R"([{"a":"猫\n"},2])"); });
        bridge_.add("Throws", [](const json& args) {
            return replyValue(args.at(5));  // out of range: nlohmann throws
        });
        bridge_.add("Meet",
                    [this](const json&) { return replyValue(meeting_->arriveAndWait(20s) ? "met" : "timed out"); });
        bridge_.add("Hold", [this](const json&) {
            std::unique_lock lock(holdMu_);
            holding_ = true;
            holdCv_.notify_all();
            holdCv_.wait(lock, [&] { return released_; });
            return replyValue("released");
        });
        start({});
    }
    void TearDown() override {
        release();
        server_.reset();
    }

    void start(RouteHandler routes) {
        routes_ = routes;
        ServerOptions o;
        o.assets = kAssets;
        o.bridge = &bridge_;
        o.routes = std::move(routes);
        o.heartbeat = 50ms;
        o.limits = limits_;
        auto s = Server::start(std::move(o));
        ASSERT_TRUE(s.ok()) << s.err.text();
        server_ = std::move(s.value);
    }
    // A new server with the same routes and the current limits.
    void restart() {
        server_.reset();
        start(routes_);
    }
    void release() {
        std::lock_guard lock(holdMu_);
        released_ = true;
        holdCv_.notify_all();
    }
    void waitHolding() {
        std::unique_lock lock(holdMu_);
        ASSERT_TRUE(holdCv_.wait_for(lock, 10s, [&] { return holding_; }));
    }

    httplib::Client client() const { return httplib::Client("127.0.0.1", server_->port()); }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + server_->token()}}; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    httplib::Result postCall(const std::string& method, const std::string& body, const std::string& query = "") const {
        auto c = client();
        c.set_read_timeout(30, 0);  // a loaded machine may take a while to start every thread
        return c.Post(("/bridge/" + method + query).c_str(), auth(), body, "application/json");
    }

    Bridge bridge_;
    ServerLimits limits_;
    RouteHandler routes_;
    std::unique_ptr<Meeting> meeting_;
    std::mutex holdMu_;
    std::condition_variable holdCv_;
    bool holding_ = false;
    bool released_ = false;
    std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AccessNeedsTokenRightHostAndNoForeignOriginAndNeverSendsCors) {
    const std::string port = std::to_string(server_->port());
    const std::string token = server_->token();
    const std::string cookie = "lumora_" + port + "=" + token;
    struct Case {
        const char* name;
        std::string method;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", "GET", {}, 403},
        {"wrong bearer", "GET", {{"Authorization", "Bearer " + std::string(64, '0')}}, 403},
        {"bearer", "GET", {{"Authorization", "Bearer " + token}}, 200},
        {"cookie", "GET", {{"Cookie", "theme=dark; " + cookie}}, 200},
        {"cookie of another port", "GET", {{"Cookie", "lumora_1=" + token}}, 403},
        {"token as a bare cookie value", "GET", {{"Cookie", "lumora_" + port + "=x" + token}}, 403},
        {"localhost host", "GET", {{"Cookie", cookie}, {"Host", "localhost:" + port}}, 200},
        {"foreign host", "GET", {{"Cookie", cookie}, {"Host", "evil.example:" + port}}, 403},
        {"host without port", "GET", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, 403},
        {"host with another port", "GET", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}, 403},
        {"post without origin", "POST", {{"Cookie", cookie}}, 200},
        {"post from own origin", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port}}, 200},
        {"post from localhost origin", "POST", {{"Cookie", cookie}, {"Origin", "http://localhost:" + port}}, 200},
        {"post from foreign origin", "POST", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
        {"post from null origin", "POST", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
        {"post from own host on another port", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"post without token", "POST", {{"Origin", "http://127.0.0.1:" + port}}, 403},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        auto r =
            tc.method == "GET" ? c.Get("/", tc.headers) : c.Post("/bridge/Echo", tc.headers, "[1]", "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, tc.status);
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Credentials"));
        EXPECT_THAT(r->body, ::testing::Not(HasSubstr(token)));
        if (tc.status == 403) {
            EXPECT_TRUE(json::parse(r->body).contains("error"));
        }
    }
    // A preflight from another site gets nothing that would let it through.
    auto c = client();
    httplib::Headers preflight{
        {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}, {"Cookie", cookie}};
    auto r = c.Options("/bridge/Echo", preflight);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, TokenLinkSetsStrictHttpOnlyCookieAndRedirectsHome) {
    auto c = client();
    auto wrong = c.Get("/?token=abc");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));

    auto r = c.Get(("/?token=" + server_->token()).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    std::string set = r->get_header_value("Set-Cookie");
    const std::string pair = "lumora_" + std::to_string(server_->port()) + "=" + server_->token();
    EXPECT_EQ(set.rfind(pair + ";", 0), 0u) << set;
    EXPECT_THAT(set, HasSubstr("HttpOnly"));
    EXPECT_THAT(set, HasSubstr("SameSite=Strict"));
    EXPECT_THAT(set, HasSubstr("Path=/"));

    auto page = c.Get("/", {{"Cookie", pair}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, kIndex);
}

TEST_F(ServerTest, ServesEmbeddedPageWithTypesAndBridgeScript) {
    struct Case {
        std::string path;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/", "text/html; charset=utf-8", kIndex},
        {"/index.html", "text/html; charset=utf-8", kIndex},
        {"/assets/index-1a2b.js", "text/javascript; charset=utf-8", kScript},
        {"/assets/index-1a2b.css", "text/css; charset=utf-8", kStyle},
        {"/favicon.svg", "image/svg+xml", kIcon},
        {"/bridge.js", "text/javascript; charset=utf-8", std::string(bridgeScript())},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto c = client();
        auto r = c.Get(tc.path.c_str(), auth());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), tc.type);
        EXPECT_EQ(r->body, tc.body);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // The page's policy allows scripts from this server only.
    auto c = client();
    auto html = c.Get("/", auth());
    ASSERT_TRUE(html);
    std::string policy = html->get_header_value("Content-Security-Policy");
    auto at = policy.find("script-src ");
    ASSERT_NE(at, std::string::npos) << policy;
    EXPECT_EQ(policy.substr(at, policy.find(';', at) - at), "script-src 'self'");

    auto head = c.Head("/assets/index-1a2b.js", auth());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(sizeof(kScript) - 1));
    EXPECT_TRUE(head->body.empty());

    auto missing = c.Get("/assets/nope.js", auth());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(json::parse(missing->body).contains("error"));
}

TEST_F(ServerTest, SynchronousCallsAnswerResultOrErrorAndRefuseBadRequests) {
    struct Case {
        std::string method;
        std::string body;
        int status;
        json answer;
    };
    const std::vector<Case> cases = {
        {"Echo", R"([1,"二",{"k":null}])", 200, json{{"result", json::parse(R"([1,"二",{"k":null}])")}}},
        {"Echo", "[]", 200, json{{"result", json::array()}}},
        {"Nothing", "[]", 200, json{{"result", nullptr}}},
        {"Text", "[]", 200, json{{"result", json::parse(R"([{"a":"猫\n"},2])")}}},
        {"Fail", "[]", 200, json{{"error", "保存失败：磁盘已满"}}},
        {"Unknown", "[]", 404, json{{"error", "未知的调用: Unknown"}}},
        {"Echo", "{}", 400, json()},
        {"Echo", "", 400, json()},
        {"Echo", "[1,", 400, json()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.body);
        auto r = postCall(tc.method, tc.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        json got = json::parse(r->body);
        if (tc.answer.is_null())
            EXPECT_TRUE(got["error"].is_string()) << r->body;
        else
            EXPECT_EQ(got, tc.answer);
    }
    // A method that throws answers with an error instead of taking the server down.
    auto r = postCall("Throws", "[]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(json::parse(r->body).value("error", ""), HasSubstr("内部错误"));
}

TEST_F(ServerTest, AsyncCallsReturnAtOnceAndResultsAndEventsArriveOnTheStream) {
    SseReader stream(server_->port(), server_->token(), "page1");
    struct Case {
        std::string method;
        std::string body;
        json expect;  // the message's fields besides kind and id
    };
    const std::vector<Case> cases = {
        {"Echo", R"(["你好",2])", json{{"result", json::parse(R"(["你好",2])")}}},
        {"Fail", "[]", json{{"error", "保存失败：磁盘已满"}}},
        {"Nothing", "[]", json{{"result", nullptr}}},
        {"Text", "[]", json{{"result", json::parse(R"([{"a":"猫\n"},2])")}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = postCall(cases[i].method, cases[i].body, "?client=page1&call=" + std::to_string(i + 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202);
    }
    server_->emit("composeProgress", json{{"stage", "合成"}, {"percent", 40}});
    auto got = stream.waitFor(cases.size() + 1);
    ASSERT_EQ(got.size(), cases.size() + 1);
    EXPECT_TRUE(stream.sawRetry());
    std::map<uint64_t, json> results;
    bool sawEvent = false;
    uint64_t lastId = 0;
    for (const auto& m : got) {
        EXPECT_GT(m.id, lastId);  // ids only grow
        lastId = m.id;
        if (m.data["kind"] == "event") {
            EXPECT_EQ(m.data["name"], "composeProgress");
            EXPECT_EQ(m.data["data"]["percent"], 40);
            sawEvent = true;
        } else {
            ASSERT_EQ(m.data["kind"], "result");
            json rest = m.data;
            rest.erase("kind");
            rest.erase("id");
            results[m.data["id"].get<uint64_t>()] = rest;
        }
    }
    EXPECT_TRUE(sawEvent);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i + 1], cases[i].expect) << cases[i].method;

    // The same refusals as the synchronous form, answered on the POST itself.
    auto unknown = postCall("Unknown", "[]", "?client=page1&call=9");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    auto badBody = postCall("Echo", "{}", "?client=page1&call=9");
    ASSERT_TRUE(badBody);
    EXPECT_EQ(badBody->status, 400);
    auto noCallId = postCall("Echo", "[]", "?client=page1");
    ASSERT_TRUE(noCallId);
    EXPECT_EQ(noCallId->status, 400);
}

TEST_F(ServerTest, ResultsWaitForThePageAndAreSentAgainAfterAReconnect) {
    // Posted before the page's stream is open: kept until it connects.
    ASSERT_EQ(postCall("Echo", "[7]", "?client=late&call=1")->status, 202);
    uint64_t firstId = 0;
    {
        SseReader stream(server_->port(), server_->token(), "late");
        auto got = stream.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data["result"], json::array({7}));
        firstId = got[0].id;
        ASSERT_EQ(postCall("Echo", "[8]", "?client=late&call=2")->status, 202);
        ASSERT_EQ(stream.waitFor(2).size(), 2u);
    }
    // A reconnect that says it saw only the first message gets the second again, once.
    SseReader again(server_->port(), server_->token(), "late", firstId);
    auto got = again.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data["id"], 2);
    EXPECT_EQ(got[0].data["result"], json::array({8}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(again.waitFor(2, 100ms).size(), 1u);
}

TEST_F(ServerTest, EveryCallRunsOnItsOwnThreadWhileAStreamAndSlowAnswersAreOpen) {
    // 70 async and 70 synchronous calls that each wait for all the others: a fixed pool smaller
    // than that never lets them meet.
    constexpr int kAsync = 70, kSync = 70;
    meeting_ = std::make_unique<Meeting>(kAsync + kSync);
    SseReader stream(server_->port(), server_->token(), "busy");
    for (int i = 1; i <= kAsync; ++i)
        ASSERT_EQ(postCall("Meet", "[]", "?client=busy&call=" + std::to_string(i))->status, 202);
    std::vector<std::future<std::string>> sync;
    for (int i = 0; i < kSync; ++i)
        sync.push_back(std::async(std::launch::async, [this] {
            auto r = postCall("Meet", "[]");
            return r ? r->body : std::string("no answer");
        }));
    const json met = {{"result", "met"}};
    for (auto& f : sync) EXPECT_EQ(json::parse(f.get()), met);
    auto got = stream.waitFor(kAsync, 30s);
    ASSERT_EQ(got.size(), static_cast<size_t>(kAsync));
    for (const auto& m : got) EXPECT_EQ(m.data["result"], "met");
}

TEST_F(ServerTest, CountsRunningCallsAndRefusesNewOnesWhenEnding) {
    EXPECT_EQ(server_->runningCalls(), 0);
    ASSERT_EQ(postCall("Hold", "[]", "?client=c&call=1")->status, 202);
    waitHolding();
    EXPECT_EQ(server_->runningCalls(), 1);
    EXPECT_FALSE(server_->waitForCalls(50ms));
    server_->refuseCalls();
    auto refused = postCall("Echo", "[]");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    release();
    EXPECT_TRUE(server_->waitForCalls(10s));
    EXPECT_EQ(server_->runningCalls(), 0);
}

class RouteTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server_.reset();
        // 3 MB of a known pattern, larger than one read chunk.
        content_.resize(3 * 1024 * 1024 + 17);
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
        testing::spit(dir_ / "clip.mp4", content_);
        testing::spit(dir_ / "decoy.mp4", std::string(content_.size(), 'z'));
        testing::spit(dir_ / "short.mp4", content_.substr(0, 1024 * 1024));
        start([this](const RouteRequest& req) -> std::optional<RouteResponse> {
            {
                std::lock_guard lock(seenMu_);
                seen_ = req;
            }
            RouteResponse r;
            if (req.path == "/local") {
                r.status = 206;
                r.headers["Content-Type"] = "video/mp4";
                r.headers["Content-Range"] =
                    "bytes 100-" + std::to_string(content_.size() - 1) + "/" + std::to_string(content_.size());
                r.headers["Content-Length"] = "1";  // wrong on purpose: the server counts itself
                // The name is only for messages: the bytes must come from the handler's descriptor.
                // shrunk_: the file holds 1 MB by the time it is sent, less than the route promised.
                const std::string name = shrunk_ ? dir_ / "short.mp4" : dir_ / "clip.mp4";
                auto fd = std::make_shared<const UniqueFd>(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd->valid()) return std::nullopt;
                r.file = FileRange{fd, dir_ / "decoy.mp4", 100, content_.size() - 100};
                return r;
            }
            if (req.path == "/gone") {  // a handler that names a file without opening it
                r.file = FileRange{nullptr, dir_ / "clip.mp4", 0, 10};
                return r;
            }
            if (req.path == "/remote") {
                r.headers["Content-Type"] = "image/png";
                r.stream = [](const std::function<bool(const char*, size_t)>& sink) {
                    return sink("part1-", 6) && sink("part2-", 6) && sink("end", 3);
                };
                return r;
            }
            if (req.path == "/stall") {  // the upstream sends a little, then nothing
                r.headers["Content-Type"] = "video/mp4";
                r.stream = [this](const std::function<bool(const char*, size_t)>& sink) {
                    if (!sink("first", 5)) return false;
                    std::unique_lock lock(stallMu_);
                    stallCv_.wait_for(lock, 30s, [&] { return stallAborted_; });
                    return false;
                };
                r.abort = [this] {
                    std::lock_guard lock(stallMu_);
                    stallAborted_ = true;
                    stallCv_.notify_all();
                };
                return r;
            }
            if (req.path == "/broken") {  // the upstream fails half way
                r.headers["Content-Type"] = "image/png";
                r.stream = [](const std::function<bool(const char*, size_t)>& sink) {
                    return sink("part1-", 6) && false;
                };
                return r;
            }
            if (req.path == "/plain") {
                r.status = 400;
                r.headers["Content-Type"] = "text/plain; charset=utf-8";
                r.body = "缺少参数";
                return r;
            }
            return std::nullopt;
        });
    }
    testing::TempDir dir_;
    std::string content_;
    std::atomic<bool> shrunk_{false};
    std::mutex stallMu_;
    std::condition_variable stallCv_;
    bool stallAborted_ = false;
    std::mutex seenMu_;
    RouteRequest seen_;
};

TEST_F(RouteTest, FileRangesStreamExactlyTheBytesTheHandlerChose) {
    auto c = client();
    auto h = auth();
    h.emplace("Range", "bytes=100-");
    auto r = c.Get("/local?p=%2Ftmp%2F%E5%9B%BE.mp4&x=1", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value_count("Content-Range"), 1u);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(content_.size() - 100));
    EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
    EXPECT_TRUE(r->body == content_.substr(100)) << "body differs, size " << r->body.size();
    {
        std::lock_guard lock(seenMu_);
        EXPECT_EQ(seen_.method, "GET");
        EXPECT_EQ(seen_.param("p"), "/tmp/图.mp4");
        EXPECT_EQ(seen_.path, "/local");
        EXPECT_EQ(seen_.header("range"), "bytes=100-");
    }

    auto head = c.Head("/local", auth());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content_.size() - 100));
    EXPECT_TRUE(head->body.empty());
    {
        std::lock_guard lock(seenMu_);
        EXPECT_EQ(seen_.method, "HEAD");
    }
}

TEST_F(RouteTest, TheQueryIsDecodedExactlyOnce) {
    auto c = client();
    c.set_url_encode(false);  // sent exactly as written
    auto r = c.Get("/plain?p=%252Fetc%2Fpasswd+x&q=a%26b%3Dc&flag&bad=%zz%4", auth());
    ASSERT_TRUE(r);
    std::lock_guard lock(seenMu_);
    EXPECT_EQ(seen_.path, "/plain");
    EXPECT_EQ(seen_.param("p"), "%2Fetc/passwd x");  // %25 stays a percent sign: never decoded twice
    EXPECT_EQ(seen_.param("q"), "a&b=c");
    EXPECT_EQ(seen_.query.count("flag"), 1u);
    EXPECT_EQ(seen_.param("bad"), "%zz%4");  // broken escapes are kept as sent
}

TEST_F(RouteTest, StreamsStringBodiesMissingFilesAndUnknownPaths) {
    auto c = client();
    auto stream = c.Get("/remote?u=x", auth());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 200);
    EXPECT_EQ(stream->body, "part1-part2-end");
    EXPECT_EQ(stream->get_header_value("Content-Type"), "image/png");

    // A stream that fails is cut off, never ended as if it were whole.
    auto broken = c.Get("/broken", auth());
    EXPECT_FALSE(broken && broken->status == 200 && broken->body == "part1-");

    auto plain = c.Get("/plain", auth());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    EXPECT_EQ(plain->body, "缺少参数");

    auto gone = c.Get("/gone", auth());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 500);
    EXPECT_EQ(gone->body.find("aaaa"), std::string::npos);

    auto none = c.Get("/elsewhere", auth());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);

    // The routes sit behind the same gate as everything else.
    auto locked = c.Get("/remote?u=x");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, 403);
}

// ---- raw sockets: requests written exactly as a slow or broken client would -----------------
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{0, 100 * 1000};  // reads wait at most 100 ms at a time
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads what is there now; false once the server has closed the connection (or reset it).
bool readSome(int fd, std::string* into = nullptr) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (into) into->append(buf, static_cast<size_t>(n));
    }
}

// Reads until the server closes the connection or `limit` passes; true when it closed.
bool readUntilClosed(int fd, std::chrono::milliseconds limit, std::string* into = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
        if (!readSome(fd, into)) return true;
    return false;
}

TEST_F(RouteTest, AFileThatEndsBeforeThePromisedLengthEndsTheAnswer) {
    // The route promised 3 MB; the file holds 1 MB by the time it is read (it shrank). The
    // answer must end (the connection closed: the length cannot be kept), never wait for ever.
    {
        shrunk_ = true;
        int fd = connectTo(server_->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /local HTTP/1.1\r\nHost: " + hostPort() + "\r\nAuthorization: Bearer " +
                                    server_->token() + "\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(readUntilClosed(fd, 15s, &got)) << "still open after " << got.size() << " bytes";
        ::close(fd);
        auto body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_THAT(got.substr(0, body), HasSubstr("Content-Length: " + std::to_string(content_.size() - 100)));
        // What the file still held was sent, from the route's offset, and nothing else.
        EXPECT_TRUE(got.substr(body + 4) == content_.substr(100, 1024 * 1024 - 100)) << got.size() - body - 4;
    }
    // The server still answers (no thread is stuck in a loop holding it up).
    shrunk_ = false;
    auto r = client().Get("/plain", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(RouteTest, AStalledStreamIsCutAndItsSourceToldToStop) {
    limits_.stall = 300ms;
    restart();
    auto c = client();
    c.set_read_timeout(20, 0);
    auto before = std::chrono::steady_clock::now();
    auto r = c.Get("/stall", auth());
    EXPECT_FALSE(r && r->status == 200 && r->body == "first") << "a stalled answer must not end as if whole";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    std::unique_lock lock(stallMu_);
    EXPECT_TRUE(stallCv_.wait_for(lock, 10s, [&] { return stallAborted_; }));
}

TEST_F(ServerTest, AHeadOfTheEventStreamLeavesThePagesStreamAlone) {
    SseReader stream(server_->port(), server_->token(), "page");
    ASSERT_EQ(postCall("Echo", "[1]", "?client=page&call=1")->status, 202);
    ASSERT_EQ(stream.waitFor(1).size(), 1u);
    auto head = client().Head("/bridge/events?client=page", auth());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Type"), "text/event-stream");
    // The page's own stream still carries its answers.
    ASSERT_EQ(postCall("Echo", "[2]", "?client=page&call=2")->status, 202);
    auto got = stream.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data["result"], json::array({2}));
}

TEST_F(ServerTest, AResyncTellsWhichCallsRunAndGivesTheAnswersStillKept) {
    // 260 answers: the first four fall out of what is kept (256). Each call is answered before
    // the next is made: calls run on threads of their own, and the kept answers are the last
    // ones to finish, not the last ones asked.
    SseReader stream(server_->port(), server_->token(), "away");
    for (int i = 1; i <= 260; ++i) {
        ASSERT_EQ(postCall("Echo", "[" + std::to_string(i) + "]", "?client=away&call=" + std::to_string(i))->status,
                  202);
        ASSERT_EQ(stream.waitFor(static_cast<size_t>(i), 30s).size(), static_cast<size_t>(i));
    }
    ASSERT_EQ(postCall("Hold", "[]", "?client=away&call=1000")->status, 202);
    waitHolding();

    auto r = postCall("resync", "[1,5,260,1000,5000]", "?client=away");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json got = json::parse(r->body);
    EXPECT_EQ(got["running"], json::array({1000}));
    std::map<uint64_t, json> answers;
    for (const auto& a : got["answers"]) answers[a["id"].get<uint64_t>()] = a;
    ASSERT_EQ(answers.size(), 2u) << r->body;  // 1 is gone, 5000 never ran
    EXPECT_EQ(answers[5]["result"], json::array({5}));
    EXPECT_EQ(answers[260]["result"], json::array({260}));

    // Once the held call ends its answer is kept too.
    release();
    ASSERT_EQ(stream.waitFor(261).size(), 261u);
    got = json::parse(postCall("resync", "[1000]", "?client=away")->body);
    EXPECT_EQ(got["running"], json::array());
    ASSERT_EQ(got["answers"].size(), 1u);
    EXPECT_EQ(got["answers"][0]["result"], "released");

    // A page the server does not know, and bad requests.
    EXPECT_EQ(json::parse(postCall("resync", "[1]", "?client=stranger")->body),
              json::parse(R"({"running":[],"answers":[]})"));
    EXPECT_EQ(postCall("resync", "[\"1\"]", "?client=away")->status, 400);
    EXPECT_EQ(postCall("resync", "{}", "?client=away")->status, 400);
    EXPECT_EQ(postCall("resync", "[1]")->status, 400);
}

class LimitTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server_.reset();
        limits_.connections = 8;
        limits_.headers = 500ms;
        limits_.body = 500ms;
        limits_.bodyBytes = 1024;
        start({});
    }
    // Sends `first`, then one byte of `trickle` every 100 ms; the time until the server
    // closed the connection, or nothing when it stayed open for 5 s.
    std::optional<std::chrono::milliseconds> trickle(const std::string& first, const std::string& bytes) {
        int fd = connectTo(server_->port());
        if (fd < 0) return std::nullopt;
        auto start = std::chrono::steady_clock::now();
        bool closed = !sendAll(fd, first);
        for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 5s; ++i) {
            closed = !sendAll(fd, std::string(1, bytes[i % bytes.size()])) || !readSome(fd);
        }
        ::close(fd);
        if (!closed) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
};

TEST_F(LimitTest, RequestsThatTrickleInAreClosedAtTheirDeadline) {
    const std::string authLine = "Authorization: Bearer " + server_->token() + "\r\n";
    struct Case {
        const char* name;
        std::string first;
        std::string trickled;
    };
    const std::vector<Case> cases = {
        {"request line", "GET /", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"headers", "GET / HTTP/1.1\r\nHost: " + hostPort() + "\r\n", "X-Slow: aaaaaaaaaaaaaaaaaa\r\n"},
        {"body",
         "POST /bridge/Echo HTTP/1.1\r\nHost: " + hostPort() + "\r\n" + authLine +
             "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n[",
         "1,"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto closedAfter = trickle(tc.first, tc.trickled);
        ASSERT_TRUE(closedAfter) << "still open after 5 s";
        EXPECT_LT(*closedAfter, 3s);
    }
}

TEST_F(LimitTest, BodiesOverTheLimitAreRefusedAndOneAtTheLimitIsTaken) {
    std::string atLimit = "[\"" + std::string(1020, 'x') + "\"]";
    ASSERT_EQ(atLimit.size(), 1024u);
    auto ok = postCall("Echo", atLimit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    // A declared length over the limit is refused before the body is read.
    int fd = connectTo(server_->port());
    ASSERT_TRUE(sendAll(fd, "POST /bridge/Echo HTTP/1.1\r\nHost: " + hostPort() + "\r\nAuthorization: Bearer " +
                                server_->token() + "\r\nContent-Length: 209715200\r\n\r\n"));
    std::string got;
    readUntilClosed(fd, 5s, &got);
    ::close(fd);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 413"));

    // Without a declared length (chunked), the body is cut off when it grows past the limit.
    fd = connectTo(server_->port());
    ASSERT_TRUE(sendAll(fd, "POST /bridge/Echo HTTP/1.1\r\nHost: " + hostPort() + "\r\nAuthorization: Bearer " +
                                server_->token() + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    bool cut = false;
    got.clear();
    for (int i = 0; i < 1000 && !cut; ++i)
        cut = !sendAll(fd, "100\r\n" + std::string(256, 'x') + "\r\n") || !readSome(fd, &got);
    if (!cut) cut = readUntilClosed(fd, 5s, &got);
    ::close(fd);
    EXPECT_TRUE(cut || got.rfind("HTTP/1.1 413", 0) == 0) << got;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(LimitTest, OthersFillingEveryConnectionDoNotLockThePageOut) {
    limits_.headers = 30s;  // the idle sockets stay until the limit on connections moves them
    restart();
    SseReader stream(server_->port(), server_->token(), "page");
    ASSERT_EQ(postCall("Echo", "[0]", "?client=page&call=1")->status, 202);
    ASSERT_EQ(stream.waitFor(1).size(), 1u);
    // Thirty idle sockets, many more than the eight allowed.
    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(connectTo(server_->port()));
    std::this_thread::sleep_for(200ms);
    // The page's stream and new calls still get through.
    for (int i = 2; i <= 4; ++i) {
        auto r = postCall("Echo", "[" + std::to_string(i) + "]", "?client=page&call=" + std::to_string(i));
        ASSERT_TRUE(r) << "call " << i;
        EXPECT_EQ(r->status, 202);
    }
    EXPECT_EQ(stream.waitFor(4).size(), 4u);
    // At most the limit of them is still open.
    int open = 0;
    for (int fd : idle) {
        if (fd >= 0 && readSome(fd)) ++open;
        if (fd >= 0) ::close(fd);
    }
    EXPECT_LE(open, 8);
}

// A listening socket on 127.0.0.1; port 0 picks a free one.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int want) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(want));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(ServerPorts, DataFolderPortIsStableInRangeAndNearbyPortsFollow) {
    const std::string a = "/home/ann/Lumora", b = "/home/ann/Lumora2";
    EXPECT_EQ(portForDataDir(a), portForDataDir(a));
    EXPECT_NE(portForDataDir(a), portForDataDir(b));
    for (const auto& dir : {a, b, std::string("/"), std::string("/opt/lumora/数据")}) {
        auto ports = candidatePorts(dir, 8);
        ASSERT_EQ(ports.size(), 8u);
        EXPECT_EQ(ports[0], portForDataDir(dir));
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_GE(ports[i], 20000);
            EXPECT_LT(ports[i], 30000);
            if (i > 0) {
                EXPECT_EQ(ports[i], ports[i - 1] == 29999 ? 20000 : ports[i - 1] + 1);
            }
        }
    }
}

TEST(ServerPorts, TakesTheNextPortWhenTheFirstIsHeldAndNeverSharesOne) {
    Bridge bridge;
    Listener held(0);
    ASSERT_GT(held.port, 0);
    Listener spare(0);  // find a second free port, then let it go
    int next = spare.port;
    ::close(spare.fd);
    spare.fd = -1;

    ServerOptions o;
    o.bridge = &bridge;
    o.ports = {held.port, next};
    auto s = Server::start(o);
    ASSERT_TRUE(s.ok()) << s.err.text();
    EXPECT_EQ(s.value->port(), next);
    EXPECT_EQ(s.value->origin(), "http://127.0.0.1:" + std::to_string(next));
    EXPECT_EQ(s.value->startURL(), s.value->origin() + "/?token=" + s.value->token());

    // A second server may not bind the port the first one serves on.
    ServerOptions again;
    again.bridge = &bridge;
    again.ports = {next};
    auto second = Server::start(again);
    EXPECT_FALSE(second.ok());
    EXPECT_THAT(second.err.text(), HasSubstr(std::to_string(next)));
}

TEST(ServerToken, FreshRandomHexEachTime) {
    std::string a = newToken(), b = newToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lumora
