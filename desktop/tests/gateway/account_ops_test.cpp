// The account side as the page calls it: bound methods of App against the gateway simulator,
// checked through their answers, the configuration file and the simulator's request log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "app/app.h"
#include "tests/gateway/client_test_support.h"
#include "config/secrets.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::freshSim;
using lumora::testing::logged;
using lumora::testing::slurp;
using lumora::testing::TempDir;

// Fixture for the account tests. SetUp takes a fresh simulator, and each test builds its App
// through app(). app() may be called again to restart the program on the same data folder.
class AccountTest : public ::testing::Test {
protected:
    // The simulator pointer is borrowed from freshSim, not owned, so the fixture never frees it.
    // Tests change its faults, accounts and request log directly.
    void SetUp() override { sim_ = &freshSim(); }

    // An App whose data folder is a fresh temporary folder and whose gateway is `base`.
    App& app(std::string base = "", ClientOptions copts = {}) {
        // Only an empty base falls back to the simulator. A blank one such as " " is passed on
        // unchanged, which the shop test uses to get a program with no server address.
        if (base.empty()) base = sim_->url();
        // Every app() in one test shares dir_, so a later call reads the config.json and key file
        // that an earlier one wrote. The restart in the restore tests depends on this.
        StoreEnv env;
        env.exeDir = dir_ / "app";
        env.dataDirOverride = dir_ / "data";
        env.defaultBaseURL = base;
        // Writability is always granted and the clock is pinned at 1700000000 seconds, so the
        // store's choices and timestamps are the same on every run.
        env.dirWritable = [](const std::string&) { return true; };
        env.unixNow = [] { return int64_t{1700000000}; };
        // The sealing key lives in the test's own folder, so the sealed values in config.json open
        // only with this file. The last test empties the file before app() to make sealing fail.
        env.sealer = std::make_shared<KeyFileSealer>(dir_ / "keys/seal.key");
        AppOptions opts;
        opts.storeEnv = env;
        opts.browser = browser_;
        opts.client = copts;
        // App::create runs before reset destroys the previous App, so both exist for a moment.
        // Tests that need the old one gone first call app_.reset() themselves.
        app_.reset(App::create(opts));
        return *app_;
    }

    // Goes through the same bridge the page uses, so method names, argument order and error texts
    // are those the page sees. app() must have been called first.
    BridgeReply call(const std::string& method, json args = json::array()) { return app_->bridge().call(method, args); }
    // Reads the file from disk, so checks see what was persisted rather than the in-memory Config.
    std::string configFile() { return slurp(dir_ / "data/config.json"); }

    sim::GatewaySim* sim_ = nullptr;
    TempDir dir_;
    // Records the addresses the App asks to open and refuses anything but web addresses, as the
    // Browser test shows.
    std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
    std::unique_ptr<App> app_;
};

// Every feature's bindings together: no method name is bound twice.
TEST_F(AccountTest, TheAppBindsEveryMethodNameOnce) {
    // checkNames answers with an error naming a duplicate, or a falsy one. has("Login") then shows
    // the bridge is not simply empty.
    Error dup = app().bridge().checkNames();
    EXPECT_FALSE(dup) << dup.text();
    EXPECT_TRUE(app_->bridge().has("Login"));
}

TEST_F(AccountTest, SignInHandsOutTheKeyAndKeepsBothCredentialsSealed) {
    app();
    // Arguments are positional: identifier first, then password.
    auto r = call("Login", {"demo", "demo1234"});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.result["user"]["name"], "demo");
    EXPECT_EQ(r.result["credits"], 500.0);

    Config c = app_->cfg().get();
    ASSERT_FALSE(c.token.empty());
    ASSERT_FALSE(c.apiKey.empty());
    const std::string file = configFile();
    // Neither the token nor the key appears in clear text in the file. The seal prefix shows the
    // values were stored sealed instead, and the answer to the page carries neither.
    EXPECT_EQ(file.find(c.token), std::string::npos);
    EXPECT_EQ(file.find(c.apiKey), std::string::npos);
    EXPECT_NE(file.find(kSealPrefix), std::string::npos);
    const std::string answer = dumpWireJSON(r.result);
    EXPECT_EQ(answer.find(c.token), std::string::npos);
    EXPECT_EQ(answer.find(c.apiKey), std::string::npos);

    // No key yet at the gateway: GET finds none, POST makes one; both with the new token.
    auto got = logged(*sim_, "/admin/api/auth/api-key", "GET");
    // logged filters the simulator's request log by path and, optionally, by method. Its
    // "credential" field tells which kind of credential the request carried.
    auto made = logged(*sim_, "/admin/api/auth/api-key", "POST");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(got[0]["credential"], "token");
    EXPECT_EQ(made[0]["json"], json::object());
    auto login = logged(*sim_, "/admin/api/auth/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0]["authorization"], "absent");
    // The simulator logs the password as "***". This checks the field names of the login body and
    // that no Authorization header was sent.
    EXPECT_EQ(login[0]["json"], (json{{"identifier", "demo"}, {"password", "***"}}));

    // The key works for the balance right away.
    auto bal = call("Balance");
    ASSERT_FALSE(bal.error) << *bal.error;
    EXPECT_EQ(bal.result, 500.0);
    // The latest balance request carried the key, not the session token.
    EXPECT_EQ(logged(*sim_, "/v1/balance").back()["credential"], "api-key");
}

TEST_F(AccountTest, AnExistingKeyIsTakenWithoutMakingANewOne) {
    // The account is created with a key already issued, so the GET on api-key finds one.
    sim_->addAccount(json{{"username", "haskey"}, {"password", "secret99"}, {"api_key", true}});
    app();
    ASSERT_FALSE(call("Login", {"haskey", "secret99"}).error);
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/api-key", "POST").size(), 0u);
    EXPECT_FALSE(app_->cfg().get().apiKey.empty());
}

TEST_F(AccountTest, SignInSurvivesAFailedHandOutAndRestoreTriesAgain) {
    // Only the key's POST fails. The token from the login is kept, so the sign-in still counts as
    // done, without a key.
    sim_->setFaults(json{{"api_key_post_fails", true}});
    app();
    auto r = call("Login", {"demo@lumora.local", "demo1234"});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(app_->cfg().get().token.empty());
    EXPECT_TRUE(app_->cfg().get().apiKey.empty());

    // Faults and log are cleared so the counts below cover only the restore. The restore checks
    // the token once on /me and then fetches the key it lacks.
    sim_->resetFaults();
    sim_->clearRequests();
    auto restored = call("Restore");
    ASSERT_FALSE(restored.error) << *restored.error;
    EXPECT_EQ(restored.result["user"]["email"], "demo@lumora.local");
    EXPECT_FALSE(app_->cfg().get().apiKey.empty());
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/me").size(), 1u);
}

TEST_F(AccountTest, GatewayRefusalsAndMissingTokensReachThePage) {
    app();
    EXPECT_EQ(*call("Login", {"demo", "wrong"}).error, "账号或密码错误");
    // A login answer without a token is refused, and nothing is stored.
    sim_->setFaults(json{{"login_without_token", true}});
    EXPECT_EQ(*call("Login", {"demo", "demo1234"}).error, "登录成功但没拿到会话凭证");
    EXPECT_TRUE(app_->cfg().get().token.empty());
    // The null clears the previous fault while the new one is set. The login then succeeds, which
    // shows the first fault is gone.
    sim_->setFaults(json{{"api_key_plain_empty", true}, {"login_without_token", nullptr}});
    // A key object with an empty "plain" leads to the POST that makes one.
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/api-key", "POST").size(), 1u);
}

TEST_F(AccountTest, RestoreNeedsAStoredTokenTheGatewayAccepts) {
    app();
    // Without a stored token the restore answers locally and sends nothing.
    sim_->clearRequests();
    EXPECT_EQ(*call("Restore").error, "未登录");
    EXPECT_TRUE(sim_->requests().empty());

    // Stores a token the simulator never issued. update returns a falsy error on success.
    ASSERT_FALSE(app_->cfg().update([](Config& c) { c.token = "sess_not_issued"; }));
    app_.reset();
    app();  // a new start reads the stored token
    EXPECT_EQ(*call("Restore").error, "登录已过期，请重新登录");
    // "unknown" is how the simulator logs a credential it does not recognise. The restore turns
    // that refusal into the expired-session text.
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/me").back()["credential"], "unknown");
}

TEST_F(AccountTest, SignOutClearsTheCredentialsInMemoryAndInTheFile) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    auto out = call("Logout");
    ASSERT_FALSE(out.error);
    EXPECT_TRUE(out.result.is_null());
    Config c = app_->cfg().get();
    EXPECT_TRUE(c.token.empty());
    EXPECT_TRUE(c.apiKey.empty());
    // The search text depends on the file's formatting: the key, a colon, one space and an empty
    // string. Both credentials stay in the file as empty strings rather than disappearing.
    EXPECT_NE(configFile().find("\"token\": \"\""), std::string::npos);
    EXPECT_NE(configFile().find("\"apiKey\": \"\""), std::string::npos);

    sim_->clearRequests();
    EXPECT_EQ(*call("Balance").error, "API Key 无效");
    auto bal = logged(*sim_, "/v1/balance");
    ASSERT_EQ(bal.size(), 1u);
    EXPECT_EQ(bal[0]["authorization"], "present");
    // After sign-out the key call still sends the header, with an empty credential. The token call
    // below sends no header at all.
    EXPECT_EQ(bal[0]["credential"], "empty");  // "Bearer " and nothing after it
    call("Checkin");
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/checkin").back()["authorization"], "absent");
    EXPECT_EQ(*call("Restore").error, "未登录");
}

TEST_F(AccountTest, RegistrationWithTheCaptcha) {
    app();
    auto open = call("RegisterOpen");
    EXPECT_EQ(open.result, true);
    auto cap = call("Captcha");
    ASSERT_FALSE(cap.error);
    std::smatch m;
    // The captcha question holds an addition of two numbers, which the test solves from the text.
    std::string q = cap.result["question"];
    ASSERT_TRUE(std::regex_search(q, m, std::regex(R"((\d+) \+ (\d+))")));
    const int answer = std::stoi(m[1]) + std::stoi(m[2]);

    // One more than the right sum is refused. A new captcha is then taken for the second attempt.
    EXPECT_EQ(*call("Register", {"newbie", "secret99", cap.result["id"], std::to_string(answer + 1)}).error,
              "验证码答案不对");
    cap = call("Captcha");
    q = cap.result["question"].get<std::string>();
    ASSERT_TRUE(std::regex_search(q, m, std::regex(R"((\d+) \+ (\d+))")));
    auto reg =
        call("Register", {"newbie", "secret99", cap.result["id"], std::to_string(std::stoi(m[1]) + std::stoi(m[2]))});
    ASSERT_FALSE(reg.error) << *reg.error;
    EXPECT_EQ(reg.result["user"]["name"], "newbie");
    EXPECT_FALSE(app_->cfg().get().token.empty());
    EXPECT_FALSE(app_->cfg().get().apiKey.empty());
    // The registration body carries the username, a masked password, and the captcha's id and
    // answer.
    auto sent = logged(*sim_, "/admin/api/auth/register-captcha").back()["json"];
    EXPECT_EQ(sent["username"], "newbie");
    EXPECT_EQ(sent["password"], "***");
    EXPECT_TRUE(sent.contains("captcha_id") && sent.contains("captcha_answer"));

    // Two faults at once: a captcha without an id becomes an error, and the closed registration
    // makes RegisterOpen false.
    sim_->setFaults(json{{"captcha_without_id", true}, {"registration_open", false}});
    EXPECT_EQ(*call("Captcha").error, "没取到验证码，稍后再试");
    EXPECT_EQ(call("RegisterOpen").result, false);
    sim_->setFaults(
        json{{"register_without_token", true}, {"captcha_without_id", nullptr}, {"registration_open", nullptr}});
    cap = call("Captcha");
    q = cap.result["question"].get<std::string>();
    ASSERT_TRUE(std::regex_search(q, m, std::regex(R"((\d+) \+ (\d+))")));
    EXPECT_EQ(
        *call("Register", {"second", "secret99", cap.result["id"], std::to_string(std::stoi(m[1]) + std::stoi(m[2]))})
             .error,
        "注册成功但没拿到会话凭证");
}

TEST_F(AccountTest, RegistrationCountsAsOpenWhenTheGatewayIsUnreachable) {
    // Nothing listens on port 1 of the loopback address, so every request fails. RegisterOpen
    // falls back to open, the captcha gives the no-response text, and the shop address is empty.
    app("http://127.0.0.1:1");
    EXPECT_EQ(call("RegisterOpen").result, true);
    EXPECT_EQ(*call("Captcha").error, kNoResponse);
    EXPECT_EQ(call("ShopURL").result, "");
}

TEST_F(AccountTest, CheckinAndRedeemCodes) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    auto first = call("Checkin");
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.result["already"], false);
    EXPECT_GT(first.result["awarded"].get<double>(), 0);
    EXPECT_EQ(first.result["streak"], 1);
    // A second check-in reports "already" and leaves the credits as they were.
    auto again = call("Checkin");
    EXPECT_EQ(again.result["already"], true);
    EXPECT_EQ(again.result["credits"], first.result["credits"]);

    sim_->clearRequests();
    // A code of only whitespace is refused before any request is made. The next code is trimmed
    // before it is sent, as the logged body shows.
    EXPECT_EQ(*call("RedeemCDK", {" \t "}).error, "请先填兑换码");
    EXPECT_TRUE(sim_->requests().empty());
    auto redeemed = call("RedeemCDK", {"  LUMORA-DEMO-100 \n"});
    ASSERT_FALSE(redeemed.error) << *redeemed.error;
    EXPECT_EQ(redeemed.result["amount"], 100.0);
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/redeem-cdk").back()["json"], (json{{"code", "LUMORA-DEMO-100"}}));
    EXPECT_EQ(*call("RedeemCDK", {"LUMORA-DEMO-100"}).error, "兑换码已被使用");
    EXPECT_EQ(*call("RedeemCDK", {"NO-SUCH-CODE"}).error, "兑换码不存在");
}

TEST_F(AccountTest, CreditHistoryPagingAndShapes) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    // 500 demo credits plus 12.5 gives the 512.5 balance after the newest log entry.
    ASSERT_FALSE(call("RedeemCDK", {"LUMORA-HALF"}).error);  // 12.5 credits: a fractional balance
    sim_->clearRequests();
    // Page 0 and size 500 are sent as page=1&page_size=10. Page 0 becomes the first page, and the
    // oversized page size falls back to 10.
    auto page = call("CreditLogs", {0, 500});
    ASSERT_FALSE(page.error) << *page.error;
    EXPECT_EQ(logged(*sim_, "/admin/api/credit-logs").back()["query"], "page=1&page_size=10");
    ASSERT_EQ(page.result["items"].size(), 2u);
    EXPECT_EQ(page.result["items"][0]["balance_after"], 512.5);
    EXPECT_EQ(page.result["total"], 2);
    EXPECT_EQ(page.result["page"], 1);

    // A null data list reaches the page as an empty one.
    sim_->setFaults(json{{"credit_logs_null_data", true}});
    auto nulled = call("CreditLogs", {3, 5});
    ASSERT_FALSE(nulled.error);
    EXPECT_EQ(nulled.result["items"], json::array());
    // The gateway answers page 0, yet the page number returned is the requested 4.
    sim_->setFaults(json::parse(R"({"override":{"/admin/api/credit-logs":{"body":{"data":[],"page":0}}}})"));
    EXPECT_EQ(call("CreditLogs", {4, 20}).result["page"], 4);
    // A string amount is a type error, and the error text names the field.
    sim_->setFaults(json::parse(R"({"override":{"/admin/api/credit-logs":{"body":{"data":[{"amount":"12"}]}}}})"));
    auto wrong = call("CreditLogs", {1, 10});
    ASSERT_TRUE(wrong.error);
    EXPECT_NE(wrong.error->find("amount"), std::string::npos);
}

TEST_F(AccountTest, LogsLimitsAndCatalogues) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    struct Case {
        int limit;
        const char* query;
    };
    // Limit 200 is kept, while 0 and 201 both become 50. Offset 7 and has_file=1 are sent every
    // time.
    for (const Case& c : {Case{0, "limit=50&offset=7&has_file=1"}, Case{200, "limit=200&offset=7&has_file=1"},
                          Case{201, "limit=50&offset=7&has_file=1"}}) {
        auto r = call("Logs", {c.limit, 7});
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(logged(*sim_, "/admin/api/logs").back()["query"], c.query);
        EXPECT_TRUE(r.result["data"].is_array());
    }
    // Each catalogue call must return a non-empty data list. The checks below show these are
    // fetched with the session token.
    for (const char* m : {"Catalog", "VideoPresets", "ManagedModels"}) {
        auto r = call(m);
        ASSERT_FALSE(r.error) << m;
        ASSERT_TRUE(r.result["data"].is_array()) << m;
        EXPECT_FALSE(r.result["data"].empty()) << m;
    }
    // 4 is also what a 1K lumo-image-2 task costs in the contract tests.
    EXPECT_EQ(call("ManagedModels").result["data"][0]["prices"]["1K"], 4);
    for (const char* p : {"/admin/api/catalog", "/admin/api/video-presets", "/admin/api/managed-models"})
        EXPECT_EQ(logged(*sim_, p).back()["credential"], "token") << p;
}

TEST_F(AccountTest, AccountCallsGoThroughTheShortClient) {
    // /me is delayed 800 ms against a 300 ms total. The login never touches /me and succeeds,
    // while the restore does and runs out of time.
    sim_->setFaults(json{{"latency", {{"/admin/api/auth/me", 800}}}});
    ClientOptions quick;
    quick.httpTotal = std::chrono::milliseconds(300);
    app("", quick);
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    EXPECT_EQ(*call("Restore").error, kNoResponse);
}

TEST_F(AccountTest, DamagedAnswersFailWithTheDecodersMessage) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    // A wrong type on /me fails with the decoder's text. A malformed body on /v1/balance fails
    // with a text of its own, not the no-response one.
    sim_->setFaults(json{{"wrong_types", {"/admin/api/auth/me"}}});
    auto typed = call("Restore");
    ASSERT_TRUE(typed.error);
    EXPECT_NE(typed.error->find("cannot unmarshal"), std::string::npos) << *typed.error;
    sim_->setFaults(json{{"wrong_types", nullptr}, {"malformed_json", {"/v1/balance"}}});
    auto broken = call("Balance");
    ASSERT_TRUE(broken.error);
    EXPECT_NE(*broken.error, kNoResponse);
    EXPECT_FALSE(broken.error->empty());
    sim_->setFaults(
        json::parse(R"({"malformed_json":null,"override":{"/admin/api/auth/api-key":{"body":{"key":"sk-string"}}}})"));
    // A string "key" on the GET is a decode error that ends the hand-out (sign-in still works).
    ASSERT_FALSE(app_->cfg().update([](Config& c) { c.apiKey.clear(); }));
    // The key is cleared so the login must fetch one. The decode error on the GET stops the
    // hand-out before any POST, yet the login itself succeeds.
    sim_->clearRequests();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/api-key", "POST").size(), 0u);
}

TEST_F(AccountTest, ShopTopUpAndBillingPages) {
    app();
    ASSERT_FALSE(call("OpenShop").error);
    EXPECT_EQ(call("ShopURL").result, sim_->url() + "/shop");

    // A shop address that is not http(s) is refused with its own text, surrounding spaces and all.
    sim_->setFaults(json{{"shop_url", "  ftp://shop.example/buy  "}});
    EXPECT_EQ(*call("OpenShop").error, "站点配置的购买地址不是一个网址");
    // The top-up page opens the gateway's base address, so it works whatever the shop address is.
    ASSERT_FALSE(call("OpenTopUp").error);
    sim_->setFaults(json{{"shop_url", ""}});
    EXPECT_EQ(*call("OpenShop").error, "站点还没有配置购买地址");
    ASSERT_FALSE(call("OpenBilling").error);
    // The opened addresses, in order: the shop, then the base address twice, for top-up and
    // billing.
    EXPECT_EQ(browser_->opened(), (std::vector<std::string>{sim_->url() + "/shop", sim_->url(), sim_->url()}));

    // A blank base leaves no server address, so billing and top-up refuse before opening anything.
    app(" ");
    EXPECT_EQ(*call("OpenBilling").error, "还没有设置服务器地址");
    EXPECT_EQ(*call("OpenTopUp").error, "还没有设置服务器地址");
}

// open returns an error, so true means refused. Other schemes, a missing scheme or host, and a
// host with a space are all turned down, and nothing is recorded.
TEST(Browser, OnlyWebAddressesAreHandedOn) {
    FakeBrowser b;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x.example/", "gw.example", "",
                            "http://", "https://a b.example/"})
        EXPECT_TRUE(b.open(bad)) << bad;
    EXPECT_TRUE(b.opened().empty());
    // The scheme matches regardless of case, and the address is recorded exactly as given.
    EXPECT_FALSE(b.open("HTTPS://gw.example/buy?x=1"));
    EXPECT_EQ(b.opened(), (std::vector<std::string>{"HTTPS://gw.example/buy?x=1"}));
}

// Ten threads each make ten balance-and-restore pairs on one App, and all 100 pairs must succeed
// with the full balance.
TEST_F(AccountTest, ConcurrentCallsShareTheClient) {
    app();
    ASSERT_FALSE(call("Login", {"demo", "demo1234"}).error);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 10; ++k) {
                auto b = call("Balance");
                auto me = call("Restore");
                if (!b.error && !me.error && b.result == 500.0) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 100);
}

// A gateway of the test's own whose answer to one path waits until the test opens the gate,
// so a sign-out can come while a sign-in or restore is still waiting for it.
class HeldGateway {
public:
    // A TinyServer with handlers for login, /me, the key and the balance. Only the handler for
    // heldPath blocks, in holdIfHeld.
    explicit HeldGateway(std::string heldPath)
        : held_(std::move(heldPath)), server_([this](httplib::Server& srv, lumora::testing::TinyServer&) {
              const json user{{"id", "u1"}, {"name", "held"}, {"credits", 7.0}};
              srv.Post("/admin/api/auth/login", [this, user](const httplib::Request& req, httplib::Response& res) {
                  holdIfHeld(req);
                  res.set_content(json{{"token", "tok-late"}, {"user", user}}.dump(), "application/json");
              });
              srv.Get("/admin/api/auth/me", [this, user](const httplib::Request& req, httplib::Response& res) {
                  holdIfHeld(req);
                  res.set_content(json{{"user", user}}.dump(), "application/json");
              });
              srv.Get("/admin/api/auth/api-key", [this](const httplib::Request& req, httplib::Response& res) {
                  holdIfHeld(req);
                  // The balance below accepts only this key, so a session that came back late
                  // would be usable if it were kept.
                  res.set_content(R"({"key":{"plain":"sk-late"}})", "application/json");
              });
              srv.Get("/v1/balance", [](const httplib::Request& req, httplib::Response& res) {
                  if (req.get_header_value("Authorization") == "Bearer sk-late") {
                      res.set_content(R"({"balance":7})", "application/json");
                  } else {
                      res.status = 401;
                      res.set_content(R"({"detail":"API Key 无效"})", "application/json");
                  }
              });
          }) {}
    // Opens the gate so a blocked handler can return before the server stops.
    ~HeldGateway() { release(); }
    std::string url() const { return server_.url(); }
    // Waits up to ten seconds for the held request to arrive; false means it never did.
    bool waitUntilHeld() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    // Marks the arrival and wakes waitUntilHeld, then blocks on the same condition variable until
    // release sets open_. Requests on other paths pass straight through.
    void holdIfHeld(const httplib::Request& req) {
        if (req.path != held_) return;
        std::unique_lock lock(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }

    std::string held_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
    // Declared last so it is destroyed first. Running handlers use mu_ and cv_, which must still
    // exist while the server stops.
    lumora::testing::TinyServer server_;
};

// A sign-out wins over a sign-in or restore that is still waiting on the gateway: whatever
// they bring back afterwards reaches neither the client nor config.json.
TEST_F(AccountTest, ASignOutWinsOverASignInOrRestoreStillRunning) {
    struct Case {
        const char* method;
        const char* heldPath;
        const char* answer;
    };
    // A restore held at the key ends as not signed in. A login held at either point reports that
    // the sign-out came first and nothing was saved.
    const Case cases[] = {
        {"Restore", "/admin/api/auth/api-key", "未登录"},
        {"Login", "/admin/api/auth/login", "登录途中已退出登录，这次登录没有保存"},
        {"Login", "/admin/api/auth/api-key", "登录途中已退出登录，这次登录没有保存"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " held at " + c.heldPath);
        HeldGateway gw(c.heldPath);
        // The first App writes the base URL and a stored token without a key. The restart makes
        // the second App start from that session.
        app(gw.url());
        // A stored session without a key: the restore fetches one.
        ASSERT_FALSE(app_->cfg().update([&](Config& cfg) {
            cfg.baseURL = gw.url();  // the data folder is shared by the cases
            cfg.token = "tok-stored";
            cfg.apiKey.clear();
        }));
        app_.reset();
        app(gw.url());

        BridgeReply running;
        // The held call runs on its own thread, and both methods are given the same two arguments.
        std::thread call_([&] { running = call(c.method, {"held", "pw"}); });
        // The sign-out runs only while the other call is held. The gate is opened and the thread
        // joined before any ASSERT, because an ASSERT returning with the thread still joinable
        // would end the process.
        const bool held = gw.waitUntilHeld();
        const BridgeReply out = held ? call("Logout") : BridgeReply{};
        gw.release();
        call_.join();
        ASSERT_TRUE(held);
        ASSERT_FALSE(out.error);

        ASSERT_TRUE(running.error);
        EXPECT_EQ(*running.error, c.answer);
        // The client's credentials in memory and the stored ones all stay empty, so nothing the
        // held call got afterwards was kept.
        const Creds creds = app_->client().creds();
        EXPECT_EQ(creds.token, "");
        EXPECT_EQ(creds.apiKey, "");
        EXPECT_EQ(app_->cfg().get().token, "");
        EXPECT_EQ(app_->cfg().get().apiKey, "");
        EXPECT_NE(configFile().find("\"apiKey\": \"\""), std::string::npos);
        EXPECT_NE(configFile().find("\"token\": \"\""), std::string::npos);
        EXPECT_TRUE(call("Balance").error);
        // The next start finds no session either.
        app_.reset();
        app(gw.url());
        EXPECT_EQ(*call("Restore").error, "未登录");
        app_.reset();
    }
}

// The per-user key file left empty by a crash seals nothing: the sign-in says so instead of
// answering done with empty credentials stored, and the key file is left for the user.
TEST_F(AccountTest, ASignInWhoseCredentialsCannotBeSealedIsNotDone) {
    // Written before app(), so the App's sealer starts from the empty file.
    lumora::testing::spit(dir_ / "keys/seal.key", "");
    app();
    auto r = call("Login", {"demo", "demo1234"});
    ASSERT_TRUE(r.error);
    // The error starts with the fixed prefix, tells that the key file is damaged and gives its
    // path. The key file stays empty rather than being replaced.
    EXPECT_EQ(r.error->rfind("登录信息没能加密保存：", 0), 0u) << *r.error;
    EXPECT_NE(r.error->find("密钥文件已损坏"), std::string::npos) << *r.error;
    EXPECT_NE(r.error->find(dir_ / "keys/seal.key"), std::string::npos) << *r.error;
    // Nothing readable and nothing in the clear reached the file.
    EXPECT_NE(configFile().find("\"token\": \"\""), std::string::npos);
    EXPECT_NE(configFile().find("\"apiKey\": \"\""), std::string::npos);
    EXPECT_EQ(slurp(dir_ / "keys/seal.key"), "");
}

}  // namespace
}  // namespace lumora
