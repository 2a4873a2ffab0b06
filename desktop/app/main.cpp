// The process entry: lumora [--serve] [--port N] [--data-dir DIR] [--after-pid PID]
//
// Builds the one App, starts the loopback server, then either opens the window (when there is
// a display) or prints the browser address (serve mode). Closing the window, SIGINT or SIGTERM
// end the application lifetime; running calls then get a few seconds to send their cancel
// requests, and the process ends with _exit so detached call threads never meet static
// destructors.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "config/webviewdata.h"
#include "gateway/client.h"
#include "app/launch.h"
#include "app/page_assets.h"
#include "base/paths.h"
#include "platform/gtkfiles.h"
#include "app/page_shell.h"
#include "platform/process.h"
#include "platform/window.h"
#include "app/server.h"
#include "base/version.h"

using namespace lumora;

namespace {

constexpr auto kGraceForCalls = std::chrono::seconds(6);
constexpr auto kGraceForAnswers = std::chrono::seconds(1);
constexpr auto kWaitForPredecessor = std::chrono::seconds(15);

int signalPipe[2] = {-1, -1};
std::atomic<int> signalsSeen{0};

void onSignal(int) {
    // A second Ctrl-C does not wait for running calls.
    if (signalsSeen.fetch_add(1) > 0) _exit(130);
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the lifetime from a thread of their own.
void watchSignals(LifetimePtr life) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([life] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {}
        life->cancel();
    }).detach();
}

void writeErr(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void fail(const std::string& text) {
    writeErr(logLine(text));
    std::fflush(stdout);
    _exit(1);
}

// Gives running calls their moment, then ends the process without running destructors.
[[noreturn]] void finish(Server& server) {
    server.refuseCalls();
    server.waitForCalls(kGraceForCalls);
    // An answer made in the last moment must still reach its page before the process ends.
    server.waitForDelivery(kGraceForAnswers);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is the application id, so the window's class matches the desktop file
    // (and Wayland's app id); set before anything starts GTK.
    g_set_prgname(kAppId);
    // Before anything else: once an update renames the running file, /proc/self/exe names the
    // renamed one.
    (void)runningExePath();
    // libcurl's global set-up runs before any thread of ours exists (signal watcher, GTK, server).
    initNetwork();
    auto parsed = parseLaunchArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok()) {
        writeErr(parsed.err.text() + "\n" + kUsage + "\n");
        return 2;
    }
    const LaunchOptions& opts = parsed.value;
    if (opts.help) {
        std::printf("%s\n", kUsage);
        return 0;
    }

    // Started by an update or an adoption: the earlier process holds the port and the web
    // view's files until it exits, and two instances never share a data folder.
    if (opts.afterPid > 0) (void)waitForProcessEnd(opts.afterPid, kWaitForPredecessor);

    LifetimePtr life = Lifetime::make();
    watchSignals(life);

    bool desktop = !opts.serve && displayAvailable(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
    if (!opts.serve && !desktop)
        writeErr(
            "没有可用的显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），改为浏览器模式：请在浏览器中打开下面的地址。\n");

    std::string dataDirOverride;
    if (!opts.dataDir.empty()) {
        auto abs = absClean(opts.dataDir);
        if (!abs) fail("无法确定数据文件夹: " + opts.dataDir);
        dataDirOverride = *abs;
    }

    AppOptions appOptions;
    appOptions.storeEnv = systemStoreEnv(dataDirOverride);
    appOptions.successorArgs = successorArgs(opts, !desktop, dataDirOverride);
    // Dialogs and the clipboard run on GTK: the window's own loop, or in serve mode a GTK
    // thread of their own when there is a display.
    appOptions.files = desktopFileLayers(desktop ? GtkHost::WindowShell : GtkHost::OwnThread, opts.scriptedDialogs);
    App* app = App::create(std::move(appOptions));  // never destroyed
    if (Error dup = app->bridge().checkNames()) fail(dup.text());
    // The application context is set before the server takes its first request, so no call
    // ever reads it while it is being written.
    auto* shell = new PageShell(life);
    app->startup(shell, life);

    ServerOptions serverOptions;
    serverOptions.assets = pageAssets();
    serverOptions.bridge = &app->bridge();
    serverOptions.routes = app->localRoutes();
    serverOptions.ports = opts.port >= 0 ? std::vector<int>{opts.port} : candidatePorts(app->dataDir());
    if (const char* limitsText = std::getenv("LUMORA_TEST_SERVER_LIMITS")) {
        auto limits = parseServerLimits(limitsText);
        if (!limits.ok()) fail(limits.err.text());
        serverOptions.limits = limits.value;
    }
    auto started = Server::start(std::move(serverOptions));
    if (!started.ok()) fail(started.err.text());
    Server* server = started.value.release();  // never destroyed
    shell->attach(*server);

    if (!desktop) {
        std::printf("%s\n", server->startURL().c_str());
        std::fflush(stdout);
        while (!life->waitFor(std::chrono::hours(24))) {}
        finish(*server);
    }

    // An adoption's snapshot of the earlier page storage goes in under this run's origin
    // before the web view opens it (serve mode leaves it for the next desktop start).
    (void)placeAdoptedLocalStorage(app->webviewDataDir(), server->port());

    WindowOptions window;
    window.title = kWindowTitle;
    window.url = server->startURL();
    window.origin = server->origin();
    window.webviewDir = app->webviewDataDir();
    window.openExternal = [app](const std::string& url) { app->browser().open(url); };
    window.life = life;
    if (const char* probe = std::getenv("LUMORA_TEST_PROBE")) window.probeFile = probe;
    if (const char* mark = std::getenv("LUMORA_TEST_PROBE_MARK")) window.probeMark = mark;
    if (const char* video = std::getenv("LUMORA_TEST_PROBE_VIDEO")) window.probeVideo = video;
    if (const char* steps = std::getenv("LUMORA_TEST_PROBE_STEPS")) window.probeSteps = steps;
    Error err = runWindow(window);
    if (err) fail(err.text());
    life->cancel();
    finish(*server);
}
