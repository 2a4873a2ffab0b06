#include "app/app.h"

#include "app/version.h"

namespace lumora {

App* App::create(AppOptions opts) { return new App(std::move(opts)); }

App::App(AppOptions opts)
    : clock_(opts.clock ? opts.clock : std::make_shared<RealClock>()),
      exeDir_(opts.storeEnv.exeDir),
      userConfigDir_(opts.storeEnv.userConfigDir),
      dirWritable_(opts.storeEnv.dirWritable),
      exePath_(opts.exePath ? opts.exePath() : runningExePath()) {
    cfg_ = Store::open(std::move(opts.storeEnv));
    client_ = std::make_unique<Client>(cfg_->get(), opts.client);
    browser_ = opts.browser ? opts.browser : makeSystemBrowser();
    files_ = completeFileLayers(std::move(opts.files));
    initUpdate(opts);
    initAdopt(opts);
    initLibrary();
    bindMethods();
}

void App::bindMethods() {
    bindSettingsMethods(*this, bridge_);
    bindLibraryMethods(*this, bridge_);
    bindAccountMethods(*this, bridge_);
    bindFileMethods(*this, bridge_);
    bindGenerateMethods(*this, bridge_);
    bindFilmMethods(*this, bridge_);
    bindUpdateMethods(*this, bridge_);
    bindAdoptMethods(*this, bridge_);
    bridge_.add("AppVersion", [](const json&) { return replyValue(kAppVersion); });
    bridge_.add("WebviewDataDir", [this](const json&) { return replyValue(webviewDataDir()); });
}

void App::startup(Shell* shell, LifetimePtr life) {
    shell_ = shell;
    ctx_ = std::move(life);
    startUpdateCleanup();
    startRememberDataDir();
}

std::string App::userName() const {
    std::lock_guard lock(userMu_);
    return userName_;
}

void App::setUserName(std::string name) {
    std::lock_guard lock(userMu_);
    userName_ = std::move(name);
}

LifetimePtr App::reqCtx() const { return ctx_ ? ctx_ : background_; }

std::string App::webviewDataDir() const { return joinPath(dataDir(), "webview"); }

}  // namespace lumora
