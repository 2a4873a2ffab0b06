// The update methods of the application object: CheckUpdate and ApplyUpdate, the
// "updateProgress" event, and removing the executable a previous update left behind.
#include <thread>

#include "app/app.h"
#include "app/version.h"
#include "platform/shell.h"

namespace lumora {

void App::initUpdate(AppOptions& opts) {
    RestartDeps r;
    r.starter = opts.starter ? opts.starter : makeProcessStarter();
    r.quit = [this] {
        if (shell_) shell_->quit();
    };
    r.clock = clock_;
    r.successorArgs = opts.successorArgs;
    r.pid = opts.pid ? opts.pid : currentPid();
    restarter_ = std::make_shared<Restarter>(std::move(r));

    UpdateEnv e;
    e.currentVersion = kAppVersion;
    e.baseURL = [this] { return cfg_->get().baseURL; };
    e.http = &client_->http();
    e.slow = &client_->slow();
    e.exePath = [this] { return exePath_; };
    // A copy in the install prefix's bin folder belongs to the package manager.
    e.systemInstalled = [this] { return cfg_->installed(); };
    e.dirWritable = [this](const std::string& dir) { return dirWritable(dir); };
    e.progress = [this](double v) {
        LifetimePtr life = reqCtx();
        if (!life->cancelled() && shell_) shell_->emit("updateProgress", v);
    };
    e.onSwapped = [this] { cfg_->stopWriting(); };
    e.restarter = restarter_;
    upd_ = std::make_unique<Updater>(std::move(e));
}

void App::startUpdateCleanup() {
    std::thread([path = exePath_, clock = clock_, life = background_] { cleanupOldExe(path, *clock, *life); }).detach();
}

void bindUpdateMethods(App& app, Bridge& bridge) {
    bridge.add("CheckUpdate", [&app](const json&) {
        auto r = app.updater().check(*app.reqCtx());
        return r.ok() ? replyValue(toJSON(r.value)) : replyError(r.err);
    });
    bridge.add("ApplyUpdate", [&app](const json&) {
        Error e = app.updater().apply(*app.reqCtx());
        return e ? replyError(e) : replyValue(nullptr);
    });
}

}  // namespace lumora
