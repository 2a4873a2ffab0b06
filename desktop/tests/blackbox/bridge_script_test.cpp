// /bridge.js in a real browser: a page of the test's own, served by the loopback server in this
// process, runs in headless Chromium and reports what window.lumora did through a bridge call.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.h"

// posix_spawn takes the environment explicitly; the browser gets this process's own.
extern char** environ;

namespace lumora {
namespace {

using namespace std::chrono_literals;

// bridge.js is loaded before the probe, so the probe can check that window.lumora is already
// installed when it runs.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<script src=\"/bridge.js\"></script><script src=\"/probe.js\"></script></head><body></body></html>";

// Runs once the page loads; everything it learns goes back in one Report call.
constexpr char kProbe[] = R"JS(
(async function () {
  var out = {};
  out.installedFirst = typeof window.lumora === 'object' && typeof window.lumora.call === 'function';
  out.frozen = Object.isFrozen(window.lumora);
  try { window.lumora = null; } catch (e) {}
  out.kept = window.lumora !== null;

  out.echo = await lumora.call('Echo', 1, '二', { a: [true, null] }, undefined);
  out.nothing = await lumora.call('Nothing');
  try { await lumora.call('Fail'); out.fail = 'resolved'; }
  catch (e) { out.fail = (e instanceof Error ? 'Error: ' : 'not an Error: ') + e.message; }
  try { await lumora.call('NoSuchMethod'); out.unknown = 'resolved'; }
  catch (e) { out.unknown = (e instanceof Error ? 'Error: ' : 'not an Error: ') + e.message; }

  // Many at once: every call gets its own answer.
  var many = await Promise.all(Array.from({ length: 30 }, function (_, i) { return lumora.call('Echo', i); }));
  out.many = many.map(function (r) { return r[0]; });

  // Arguments are taken when the call is made, also for the calls of a burst whose requests
  // go out in later tasks.
  var arg = { v: 'then' };
  var burst = Array.from({ length: 6 }, function () { return lumora.call('Echo', arg); });
  arg.v = 'later';
  out.taken = (await Promise.all(burst)).map(function (r) { return r[0].v; });

  // Events arrive on the same stream ahead of the answer of the call that sent them.
  var first = [], second = [];
  var stopFirst = lumora.on('composeProgress', function (v) { first.push(v); });
  lumora.on('composeProgress', function (v) { second.push(v); });
  lumora.on('updateProgress', function (v) { second.push('update:' + v); });
  await lumora.call('Emit', 'composeProgress', 1);
  stopFirst();
  await lumora.call('Emit', 'composeProgress', 2);
  lumora.off('composeProgress');
  await lumora.call('Emit', 'composeProgress', 3);
  await lumora.call('Emit', 'updateProgress', 4);
  out.first = first;
  out.second = second;
  await lumora.call('Report', out);
})().catch(function (e) { return lumora.call('Report', { crashed: String(e && e.stack || e) }); });
)JS";

// Each size leaves out the literal's terminating NUL, so the served body ends at its last
// character.
const PageAsset kAssets[] = {
    {"/index.html", kPage, sizeof(kPage) - 1},
    {"/probe.js", kProbe, sizeof(kProbe) - 1},
};

// Only two fixed install paths are tried; an empty result makes the test skip rather than fail.
std::string findChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Owns one headless Chromium run, started in the constructor and killed with its whole process
// group in the destructor.
class Browser {
public:
    Browser(const std::string& exe, const std::string& url, const std::string& profile) {
        // A fresh --user-data-dir per run keeps the profile apart from any other; the URL goes
        // last as the page to open.
        std::vector<std::string> args{exe,
                                      "--headless=new",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-extensions",
                                      "--disable-default-apps",
                                      "--metrics-recording-only",
                                      "--user-data-dir=" + profile,
                                      url};
        // argv points into args, so args must outlive posix_spawn; the list ends with a null
        // pointer as exec requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A process group of 0 means one led by the child itself, which lets the destructor signal
        // the browser and its helpers together.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard output and error go to /dev/null, keeping browser output out of the test log.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // On failure pid_ is -1, so started() reports it and the destructor signals nothing.
        if (posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);  // the browser and its helper processes
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(BridgeScript, CallsEventsAndErrorsBehaveAsThePageExpects) {
    std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "no Chromium on this machine (scripts/setup-deps.sh installs it)";

    std::mutex mu;
    std::condition_variable cv;
    std::optional<json> report;
    // Emit captures this by reference because the server exists only after the bridge is built; it
    // is set before the browser starts.
    Server* server = nullptr;

    Bridge bridge;
    bridge.add("Echo", [](const json& args) { return replyValue(args); });
    bridge.add("Nothing", [](const json&) { return replyVoid(Error()); });
    bridge.add("Fail", [](const json&) { return replyError(Error::of("余额不足：需要 5 积分")); });
    bridge.add("Emit", [&server](const json& args) {
        server->emit(argValue(args, 0).get<std::string>(), argValue(args, 1));
        return replyVoid(Error());
    });
    bridge.add("Report", [&](const json& args) {
        std::lock_guard lock(mu);
        report = argValue(args, 0);
        cv.notify_all();
        return replyVoid(Error());
    });

    ServerOptions o;
    o.assets = kAssets;
    o.bridge = &bridge;
    auto started = Server::start(o);
    ASSERT_TRUE(started.ok()) << started.err.text();
    server = started.value.get();

    std::string profile = (std::filesystem::temp_directory_path() / "lumora-chromium-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so profile then names the real folder.
    ASSERT_TRUE(::mkdtemp(profile.data()));
    {
        Browser browser(chromium, server->startURL(), profile);
        ASSERT_TRUE(browser.started());
        std::unique_lock lock(mu);
        // Waits at most 120 seconds; leaving the block kills the browser whether or not a report
        // came.
        cv.wait_for(lock, 120s, [&] { return report.has_value(); });
    }
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    started.value.reset();

    ASSERT_TRUE(report) << "the page never reported";
    const json& r = *report;
    ASSERT_FALSE(r.contains("crashed")) << r["crashed"];
    EXPECT_EQ(r["installedFirst"], true);
    EXPECT_EQ(r["frozen"], true);
    EXPECT_EQ(r["kept"], true);
    // undefined among the arguments arrives as null.
    EXPECT_EQ(r["echo"], json::parse(R"([1,"二",{"a":[true,null]},null])"));
    EXPECT_TRUE(r["nothing"].is_null());
    EXPECT_EQ(r["fail"], "Error: 余额不足：需要 5 积分");
    EXPECT_EQ(r["unknown"], "Error: 未知的调用: NoSuchMethod");
    json many = json::array();
    for (int i = 0; i < 30; ++i) many.push_back(i);
    EXPECT_EQ(r["many"], many);
    // All six calls see the value the argument had when called, though it changed before their
    // requests went out.
    EXPECT_EQ(r["taken"], json::array({"then", "then", "then", "then", "then", "then"}));
    EXPECT_EQ(r["first"], json::array({1}));
    // The first handler was removed after event 1 and off() cleared composeProgress after event 2,
    // so event 3 reaches no one.
    EXPECT_EQ(r["second"], json::parse(R"([1,2,"update:4"])"));
}

}  // namespace
}  // namespace lumora
