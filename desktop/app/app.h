#pragma once
// The composition root: the one application object owns the long-lived services for the life
// of the process and hands each area's bind function exactly the services it uses. Nothing
// below app/ includes this file.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/current_user.h"
#include "bridge/bridge.h"
#include "gateway/client.h"
#include "library/libindex.h"
#include "library/library.h"
#include "base/lifetime.h"
#include "library/localroute.h"
#include "base/paths.h"
#include "platform/browser.h"
#include "platform/filelayers.h"
#include "config/adopt.h"
#include "config/store.h"
#include "platform/restart.h"
#include "update/update.h"
#include "library/thumbs.h"
#include "platform/process.h"

namespace lumora {

class Shell;

struct AppOptions {
    StoreEnv storeEnv;
    std::shared_ptr<Clock> clock;      // RealClock when null
    std::shared_ptr<Browser> browser;  // the system browser when null
    ClientOptions client;              // the two HTTP clients' time limits
    FileLayers files;                  // trash, file manager, dialogs, clipboard; gaps filled
    // The hand-over to a successor (update, adoption): how it is started, with which options,
    // and the running executable's path (resolved once at start).
    std::shared_ptr<ProcessStarter> starter;  // posix_spawn when null
    std::vector<std::string> successorArgs;
    std::function<std::string()> exePath;  // runningExePath when empty
    int pid = 0;                           // this process when 0
};

class App {
public:
    // Made once on the heap and never destroyed: detached call threads may outlive main().
    static App* create(AppOptions opts);

    // Called once, before the server accepts its first request (so before any bound call).
    void startup(Shell* shell, LifetimePtr life);

    // The lifetime of the shell's context, or one that never ends before startup.
    LifetimePtr reqCtx() const;
    Shell* shell() const { return shell_; }

    Store& cfg() { return *cfg_; }
    Client& client() { return *client_; }
    Browser& browser() { return *browser_; }
    // The platform layers of the file actions.
    FileLayers& files() { return files_; }
    PathSet& picked() { return picked_; }
    PathSet& dirs() { return dirs_; }
    Clock& clock() { return *clock_; }
    const Bridge& bridge() const { return bridge_; }

    // The media library: the index bound to library.json, the files LocalURL
    // admitted for viewing, the allow rule, the thumbnail cache and the local route handler.
    LibIndex& lib() { return *lib_; }
    PathSet& viewable() { return viewable_; }
    const AllowRule& allow() const { return *allow_; }
    ThumbCache& thumbs() { return *thumbs_; }
    LibrarySearchTexts& searchTexts() { return searchTexts_; }
    const RouteHandler& localRoutes() const { return routes_; }
    // The folders the library's first listing scans: the download folder, then the old default.
    std::vector<std::string> libraryFolders() const;
    std::string dataDir() const { return cfg_->dataDir(); }
    // The running program's folder and the write probe of a folder, as the store saw them.
    const std::string& exeDir() const { return exeDir_; }
    bool dirWritable(const std::string& dir) const { return dirWritable_ && dirWritable_(dir); }

    std::string webviewDataDir() const;

    // Self-update and the one hand-over to a successor it shares with
    // adoption.
    Updater& updater() { return *upd_; }
    Restarter& restarter() { return *restarter_; }
    const std::string& exePath() const { return exePath_; }
    // Taking over an earlier installation.
    Adopter& adopter() { return *adopter_; }

private:
    explicit App(AppOptions opts);
    void initUpdate(AppOptions& opts);
    void startUpdateCleanup();
    void initAdopt(AppOptions& opts);
    void startRememberDataDir();
    void bindMethods();
    void emit(const std::string& name, const json& value);
    void initLibrary();

    Shell* shell_ = nullptr;
    LifetimePtr ctx_;
    LifetimePtr background_ = Lifetime::make();
    std::unique_ptr<Store> cfg_;
    std::unique_ptr<Client> client_;
    std::shared_ptr<Browser> browser_;
    FileLayers files_;
    PathSet picked_;
    PathSet dirs_;
    std::shared_ptr<Clock> clock_;
    Bridge bridge_;
    std::unique_ptr<LibIndex> lib_;
    PathSet viewable_;
    std::unique_ptr<AllowRule> allow_;
    std::unique_ptr<ThumbCache> thumbs_;
    LibrarySearchTexts searchTexts_;
    RouteHandler routes_;
    std::string exeDir_;
    std::string userConfigDir_;  // where the pointer to the last data folder lives
    std::function<bool(const std::string&)> dirWritable_;
    std::string exePath_;
    std::shared_ptr<Restarter> restarter_;
    std::unique_ptr<Updater> upd_;  // holds the last manifest under its own updMu
    std::unique_ptr<Adopter> adopter_;
    CurrentUser user_;  // the signed-in user's name
};

}  // namespace lumora
