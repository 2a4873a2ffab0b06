/*
 * Builds and wires the application's long-lived services. The constructor opens the config store,
 * then creates the gateway client, the browser and the file layers, then update and restart,
 * adoption and the media library. It then registers every bridge method with references to those
 * services. The order matters because later steps read earlier members: initAdopt copies the
 * restarter_ that initUpdate makes, and bindMethods dereferences every service pointer. Until
 * startup supplies the shell and the application lifetime, reqCtx hands out the background
 * lifetime and emitted events are dropped. Local file routes fetch remote content through a relay
 * that reuses the client's slow HTTP client and attaches cookie or bearer credentials.
 */
#include "app/app.h"

#include <thread>

#include "app/server.h"
#include "base/version.h"
#include "config/bind_adopt.h"
#include "config/bind_settings.h"
#include "config/webviewdata.h"
#include "files/bind_files.h"
#include "film/bind_film.h"
#include "gateway/bind_account.h"
#include "generate/bind_generate.h"
#include "library/bind_library.h"
#include "library/localfiles.h"
#include "platform/shell.h"
#include "update/bind_update.h"

namespace lumora {

namespace {

// A header value may not carry a line break (it would start a header of its own) or, for a
// cookie, a separator.
bool headerSafe(std::string_view v, bool cookie) {
    // An empty value passes this check, so callers test for emptiness themselves.
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0' || (cookie && (c == ';' || c == ','))) return false;
    return true;
}

// Owns the stream, so the connection stays open for as long as the body is being read; each read
// goes straight through to the stream.
class ClientBody : public RemoteBody {
public:
    explicit ClientBody(std::unique_ptr<HttpStream> s) : s_(std::move(s)) {}
    Result<size_t> read(char* buf, size_t n) override { return s_->read(buf, n); }

private:
    std::unique_ptr<HttpStream> s_;
};

// The relay through the gateway client's long-running HTTP client (600 s, at most 10
// redirects, credentials only where they may follow).
RemoteOpen relayThroughClient(Client& client) {
    // The client is captured by reference, so it must outlive the returned function; the App keeps
    // client_ for its whole life.
    return [&client](const RemoteRequest& rq, const Lifetime& life) -> Result<RemoteAnswer> {
        HttpRequest req;
        req.method = "GET";
        req.url = rq.url;
        // A missing or unsafe cookie is left out and the request still goes ahead. For example,
        // the value "x\r\ny" sends no Cookie header at all.
        if (!rq.cookieName.empty() && !rq.cookieValue.empty() && headerSafe(rq.cookieName, true) &&
            headerSafe(rq.cookieValue, true))
            req.credentials.push_back({"Cookie", rq.cookieName + "=" + rq.cookieValue});
        if (!rq.bearer.empty() && headerSafe(rq.bearer, false))
            req.credentials.push_back({"Authorization", "Bearer " + rq.bearer});
        // The caller's lifetime is handed to the open.
        auto stream = client.slow().open(req, life);
        // A failed open passes its error through unchanged, and no answer is built.
        if (!stream.ok()) return Result<RemoteAnswer>::fail(stream.err);
        Result<RemoteAnswer> r;
        // Status and Content-Type must be read here, because the next steps move the stream into
        // the body.
        r.value.status = stream.value->status();
        r.value.contentType = stream.value->header("Content-Type");
        r.value.body = std::make_unique<ClientBody>(std::move(stream.value));
        return r;
    };
}

}  // namespace

App* App::create(AppOptions opts) { return new App(std::move(opts)); }

// The initializer list copies exeDir, userConfigDir and dirWritable out of opts.storeEnv before
// the body moves storeEnv into the store. The executable path is resolved once, here.
App::App(AppOptions opts)
    : clock_(opts.clock ? opts.clock : std::make_shared<RealClock>()),
      exeDir_(opts.storeEnv.exeDir),
      userConfigDir_(opts.storeEnv.userConfigDir),
      dirWritable_(opts.storeEnv.dirWritable),
      exePath_(opts.exePath ? opts.exePath() : runningExePath()) {
    // After this move opts.storeEnv is moved-from, so nothing below may read it.
    cfg_ = Store::open(std::move(opts.storeEnv));
    // The client is built from the config as it stands at construction.
    client_ = std::make_unique<Client>(cfg_->get(), opts.client);
    browser_ = opts.browser ? opts.browser : makeSystemBrowser();
    files_ = completeFileLayers(std::move(opts.files));
    // initUpdate must run before initAdopt, which copies the restarter_ that initUpdate creates.
    initUpdate(opts);
    initAdopt(opts);
    initLibrary();
    // This runs last because it dereferences every service made above.
    bindMethods();
}

void App::bindMethods() {
    // The lifetime is looked up on each call, so methods bound before startup still see ctx_ once
    // startup sets it.
    auto lifetime = [this] { return reqCtx(); };
    bindSettingsMethods({*cfg_}, bridge_);
    // The folders are passed as a function, so each listing reads the current config.
    bindLibraryMethods({*lib_, *allow_, viewable_, searchTexts_, [this] { return libraryFolders(); }}, bridge_);
    bindAccountMethods({*cfg_, *client_, *browser_, user_, lifetime}, bridge_);
    bindFileMethods({*cfg_, *lib_, *allow_, *thumbs_, files_, picked_, dirs_, lifetime,
                     [this](const std::string& name, const json& value) { emit(name, value); }},
                    bridge_);
    bindGenerateMethods({*cfg_, *client_, *lib_, *allow_, picked_, dirs_, *clock_, lifetime}, bridge_);
    bindFilmMethods({*cfg_, *client_, *lib_, *allow_, dirs_, *clock_, user_, exeDir_,
                     [this](const std::string& dir) { return dirWritable(dir); }, lifetime,
                     [this](const std::string& name, const json& value) { emit(name, value); }},
                    bridge_);
    bindUpdateMethods({*upd_, lifetime}, bridge_);
    bindAdoptMethods({*adopter_}, bridge_);
    bridge_.add("AppVersion", [](const json&) { return replyValue(kAppVersion); });
    bridge_.add("WebviewDataDir", [this](const json&) { return replyValue(webviewDataDir()); });
}

// This must run before the server takes its first request: reqCtx and emit read shell_ and ctx_
// without a lock.
void App::startup(Shell* shell, LifetimePtr life) {
    shell_ = shell;
    ctx_ = std::move(life);
    startUpdateCleanup();
    startRememberDataDir();
}

void App::emit(const std::string& name, const json& value) {
    // Before startup shell_ is null, and the event is dropped.
    if (shell_) shell_->emit(name, value);
}

LifetimePtr App::reqCtx() const { return ctx_ ? ctx_ : background_; }

std::string App::webviewDataDir() const { return joinPath(dataDir(), "webview"); }

void App::initAdopt(AppOptions&) {
    AdoptEnv e;
    e.dataDir = cfg_->dataDir();
    e.userConfigDir = userConfigDir_;
    e.legacyMovedFrom = cfg_->legacyMovedFrom();
    // These hooks go through cfg_ when adoption calls them, not when they are built.
    e.stopConfigWrites = [this] { return cfg_->stopWriting(); };
    e.resumeConfigWrites = [this] { cfg_->resumeWriting(); };
    e.restarter = restarter_;
    e.exePath = [this] { return exePath_; };
    // If the folder cannot be made absolute, the port comes from the folder exactly as given.
    e.port = [](const std::string& dir) { return portForDataDir(absClean(dir).value_or(dir)); };
    e.snapshotPageStorage = [](const std::string& prev, int port, const std::string& dataDir) {
        (void)snapshotLocalStorage(joinPath(prev, "webview"), port, adoptedSnapshotPath(joinPath(dataDir, "webview")));
    };
    adopter_ = std::make_unique<Adopter>(std::move(e));
}

void App::startRememberDataDir() {
    // A config.json this start moved here from the per-user folder is that folder's: the
    // pointer keeps naming it, so its library is still offered.
    if (!cfg_->legacyMovedFrom().empty()) return;
    // The detached thread captures copies of both paths, so it never touches the App.
    std::thread([dir = userConfigDir_, data = dataDir()] { rememberDataDir(dir, data); }).detach();
}

void App::initUpdate(AppOptions& opts) {
    RestartDeps r;
    r.starter = opts.starter ? opts.starter : makeProcessStarter();
    // Quitting goes through the shell, so it does nothing before startup.
    r.quit = [this] {
        if (shell_) shell_->quit();
    };
    r.clock = clock_;
    r.successorArgs = opts.successorArgs;
    r.pid = opts.pid ? opts.pid : currentPid();
    restarter_ = std::make_shared<Restarter>(std::move(r));

    UpdateEnv e;
    e.currentVersion = kAppVersion;
    // The base URL is read at each use, so a changed setting applies to the next update check.
    e.baseURL = [this] { return cfg_->get().baseURL; };
    e.http = &client_->http();
    e.slow = &client_->slow();
    e.exePath = [this] { return exePath_; };
    // A copy in the install prefix's bin folder belongs to the package manager.
    e.systemInstalled = [this] { return cfg_->installed(); };
    e.dirWritable = [this](const std::string& dir) { return dirWritable(dir); };
    // Progress is dropped once the current lifetime is cancelled, or when there is no shell yet.
    e.progress = [this](double v) {
        LifetimePtr life = reqCtx();
        if (!life->cancelled() && shell_) shell_->emit("updateProgress", v);
    };
    e.onSwapped = [this] { cfg_->stopWriting(); };
    e.restarter = restarter_;
    upd_ = std::make_unique<Updater>(std::move(e));
}

void App::startUpdateCleanup() {
    // The thread holds its own copies of the path, the shared clock and the background lifetime,
    // so they stay alive as long as the thread needs them.
    std::thread([path = exePath_, clock = clock_, life = background_] { cleanupOldExe(path, *clock, *life); }).detach();
}

void App::initLibrary() {
    const std::string data = dataDir();
    lib_ = std::make_unique<LibIndex>(joinPath(data, "library.json"), scanForMedia);
    // The index loads on its own; everything below is built without waiting for it.
    lib_->loadInBackground();
    thumbs_ = std::make_unique<ThumbCache>(joinPath(data, "thumbs"));
    AllowSources src;
    // The allowed folders are recomputed at each check from the current config. For example,
    // downloadDir "/d" with extraDirs {"/x"} gives {"/d", the legacy folder, "/x"}.
    src.folders = [this] {
        Config c = cfg_->get();
        std::vector<std::string> out{c.downloadDir, legacyDownloadDir()};
        out.insert(out.end(), c.extraDirs.begin(), c.extraDirs.end());
        return out;
    };
    // These are pointers to the App's own sets, so the rule sees paths added to them later.
    src.picked = &picked_;
    src.dirs = &dirs_;
    src.viewable = &viewable_;
    src.thumbsDir = thumbs_->dir();
    src.lib = lib_.get();
    allow_ = std::make_unique<AllowRule>(std::move(src));

    LocalFilesOptions opts;
    opts.allow = allow_.get();
    opts.thumbs = thumbs_.get();
    opts.config = [this] { return cfg_->get(); };
    opts.lifetime = [this] { return reqCtx(); };
    opts.remote = relayThroughClient(*client_);
    routes_ = localFileHandler(std::move(opts));
}

// Unlike the allow rule's folders, this list leaves out the extra folders.
std::vector<std::string> App::libraryFolders() const { return {cfg_->get().downloadDir, legacyDownloadDir()}; }

}  // namespace lumora
