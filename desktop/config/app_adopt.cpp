// The adoption methods of the application object: PreviousInstall, AdoptPrevious and
// DismissPreviousInstall, and recording the data folder in the pointer file at start.
#include <thread>

#include "app/app.h"
#include "app/server.h"
#include "base/paths.h"
#include "config/webviewdata.h"

namespace lumora {

void App::initAdopt(AppOptions&) {
    AdoptEnv e;
    e.dataDir = cfg_->dataDir();
    e.userConfigDir = userConfigDir_;
    e.legacyMovedFrom = cfg_->legacyMovedFrom();
    e.stopConfigWrites = [this] { return cfg_->stopWriting(); };
    e.resumeConfigWrites = [this] { cfg_->resumeWriting(); };
    e.restarter = restarter_;
    e.exePath = [this] { return exePath_; };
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
    std::thread([dir = userConfigDir_, data = dataDir()] { rememberDataDir(dir, data); }).detach();
}

namespace {
json toJSON(const PrevInstall& p) { return json{{"dir", p.dir}, {"works", p.works}}; }
}  // namespace

void bindAdoptMethods(App& app, Bridge& bridge) {
    bridge.add("PreviousInstall", [&app](const json&) {
        auto prev = app.adopter().previous();
        return prev ? replyValue(toJSON(*prev)) : replyValue(nullptr);
    });
    bridge.add("AdoptPrevious", [&app](const json&) {
        Error e = app.adopter().adopt();
        return e ? replyError(e) : replyValue(nullptr);
    });
    bridge.add("DismissPreviousInstall", [&app](const json&) {
        app.adopter().dismiss();
        return replyValue(nullptr);
    });
}

}  // namespace lumora
