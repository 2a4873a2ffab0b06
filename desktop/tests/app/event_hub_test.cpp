// The event stream's hub on a fake clock: when idle pages are forgotten and what a reconnect
// gets again.
#include "app/event_hub.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using namespace std::chrono_literals;

struct Frame {
    uint64_t id;
    std::string data;
};

std::vector<Frame> parseFrames(const std::string& text) {
    std::vector<Frame> out;
    size_t at = 0, end;
    while ((end = text.find("\n\n", at)) != std::string::npos) {
        std::string frame = text.substr(at, end - at);
        at = end + 2;
        auto nl = frame.find('\n');
        out.push_back({std::stoull(frame.substr(4, nl - 4)), frame.substr(nl + 7)});
    }
    return out;
}

// Everything the hub has for the connection now.
std::vector<Frame> drain(EventHub& hub, const std::string& client, uint64_t connection) {
    std::string out;
    auto w = hub.next(client, connection, 0ms, out);
    return w == EventHub::Wait::Ready ? parseFrames(out) : std::vector<Frame>{};
}

class EventHubTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    EventHub hub_{clock_};
};

TEST_F(EventHubTest, AnIdlePageIsForgottenAfterTwoMinutesAndNotBefore) {
    // Waiting for a page that has not connected yet, and a page that went away.
    hub_.toClient("waiting", json{{"n", 1}});
    uint64_t conn = hub_.attach("gone", std::nullopt);
    clock_->advance(90s);
    hub_.detach("gone", conn);

    clock_->advance(119s);  // 3m29 after "waiting" got its message, 1m59 after "gone" left
    EXPECT_FALSE(hub_.knows("waiting"));
    EXPECT_TRUE(hub_.knows("gone"));
    clock_->advance(1s);
    EXPECT_TRUE(hub_.knows("gone"));  // exactly two minutes: still kept
    clock_->advance(1ms);
    EXPECT_FALSE(hub_.knows("gone"));

    // A connected page is never forgotten, however long it is quiet.
    uint64_t live = hub_.attach("live", std::nullopt);
    clock_->advance(1h);
    EXPECT_TRUE(hub_.knows("live"));
    hub_.detach("live", live);
    clock_->advance(2min + 1ms);
    EXPECT_FALSE(hub_.knows("live"));
}

TEST_F(EventHubTest, AMessageWaitingForAPageKeepsItUntilItConnects) {
    hub_.toClient("late", json{{"n", 1}});
    clock_->advance(119s);
    uint64_t conn = hub_.attach("late", std::nullopt);
    auto got = drain(hub_, "late", conn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, R"({"n":1})");
}

TEST_F(EventHubTest, AReconnectGetsAgainExactlyWhatTheReplayWindowKept) {
    struct Case {
        const char* name;
        size_t messages;
        size_t bytesEach;
        size_t kept;  // the newest this many come again
    };
    const size_t big = 100 * 1024;  // 40 of these fit in 4 MB, 41 do not
    const std::vector<Case> cases = {
        {"few small", 10, 10, 10},     {"exactly 256", 256, 10, 256}, {"257 small", 257, 10, 256},
        {"1000 small", 1000, 10, 256}, {"4 MB in 40", 40, big, 40},   {"past 4 MB", 50, big, 40},
    };
    int round = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string client = "page" + std::to_string(round++);
        uint64_t conn = hub_.attach(client, std::nullopt);
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < tc.messages; ++i) {
            hub_.toClient(client, std::string(tc.bytesEach, 'x'));
            for (const auto& f : drain(hub_, client, conn)) ids.push_back(f.id);
        }
        ASSERT_EQ(ids.size(), tc.messages);
        hub_.detach(client, conn);

        // Last seen: the first message. Everything after it that was kept comes again, in order.
        uint64_t again = hub_.attach(client, ids.front());
        auto got = drain(hub_, client, again);
        size_t expect = std::min(tc.kept, tc.messages - 1);
        ASSERT_EQ(got.size(), expect);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, ids[ids.size() - expect + i]);
        hub_.detach(client, again);

        // Without Last-Event-ID nothing comes again; with the newest id neither.
        uint64_t fresh = hub_.attach(client, std::nullopt);
        EXPECT_TRUE(drain(hub_, client, fresh).empty());
        hub_.detach(client, fresh);
    }
}

TEST_F(EventHubTest, ANewConnectionTakesThePageOverAndTheOldOneEnds) {
    uint64_t first = hub_.attach("p", std::nullopt);
    uint64_t second = hub_.attach("p", std::nullopt);
    std::string out;
    EXPECT_EQ(hub_.next("p", first, 0ms, out), EventHub::Wait::Closed);
    EXPECT_EQ(hub_.next("p", second, 0ms, out), EventHub::Wait::Idle);
    hub_.toAll(json{{"kind", "event"}});
    EXPECT_EQ(drain(hub_, "p", second).size(), 1u);
    hub_.close();
    EXPECT_EQ(hub_.next("p", second, 0ms, out), EventHub::Wait::Closed);
}

TEST_F(EventHubTest, AnswersAreKeptByCallWithinTheBoundsAndTheNewestAlways) {
    auto resync = [&](const std::string& client, std::vector<uint64_t> calls) {
        return json::parse(hub_.resync(client, calls));
    };
    for (uint64_t call = 1; call <= 300; ++call) {
        hub_.begin("p", call);
        hub_.finish("p", call, json{{"kind", "result"}, {"id", call}}.dump());
    }
    hub_.begin("p", 301);
    json got = resync("p", {1, 44, 45, 300, 301, 302});
    EXPECT_EQ(got["running"], json::array({301}));
    ASSERT_EQ(got["answers"].size(), 2u) << got;  // 45..300 are the 256 kept
    EXPECT_EQ(got["answers"][0]["id"], 45);
    EXPECT_EQ(got["answers"][1]["id"], 300);

    // An answer larger than the whole bound (a library listing) is still kept while newest.
    const std::string big = "{\"id\":301,\"result\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
    hub_.finish("p", 301, big);
    got = resync("p", {300, 301});
    EXPECT_EQ(got["running"], json::array());
    ASSERT_EQ(got["answers"].size(), 1u);
    EXPECT_EQ(got["answers"][0]["id"], 301);
    hub_.finish("p", 302, R"({"id":302})");
    EXPECT_EQ(resync("p", {301, 302})["answers"], json::parse(R"([{"id":302}])"));
}

TEST_F(EventHubTest, APageWithACallStillRunningIsNotForgotten) {
    uint64_t conn = hub_.attach("p", std::nullopt);
    hub_.begin("p", 7);
    hub_.detach("p", conn);
    clock_->advance(30min);  // a video job runs long while the page reconnects
    EXPECT_TRUE(hub_.knows("p"));
    EXPECT_EQ(json::parse(hub_.resync("p", {7}))["running"], json::array({7}));
    hub_.finish("p", 7, R"({"id":7})");
    clock_->advance(2min);  // the answer waits its two minutes for the page
    EXPECT_TRUE(hub_.knows("p"));
    clock_->advance(1ms);
    EXPECT_FALSE(hub_.knows("p"));
}

}  // namespace
}  // namespace lumora
