#pragma once
// The one application object. It owns the long-lived native parts for the life of the
// process and binds its public methods to the page through the Bridge.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/bridge.h"
#include "gateway/client.h"
#include "library/libindex.h"
#include "library/library.h"
#include "app/lifetime.h"
#include "library/localroute.h"
#include "base/paths.h"
#include "platform/browser.h"
#include "platform/filelayers.h"
#include "config/adopt.h"
#include "config/store.h"
#include "update/restart.h"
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
    // The platform layers of the file actions (app_files.cpp).
    FileLayers& files() { return files_; }
    PathSet& picked() { return picked_; }
    PathSet& dirs() { return dirs_; }
    Clock& clock() { return *clock_; }
    const Bridge& bridge() const { return bridge_; }

    // The media library (app_library.cpp): the index bound to library.json, the files LocalURL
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

    // The signed-in user's name: set by sign-in and session restore, cleared by sign-out and a
    // failed restore; "" when nobody is signed in.
    std::string userName() const;
    void setUserName(std::string name);
    std::string webviewDataDir() const;

    // Self-update (update/app_update.cpp) and the one hand-over to a successor it shares with
    // adoption.
    Updater& updater() { return *upd_; }
    Restarter& restarter() { return *restarter_; }
    const std::string& exePath() const { return exePath_; }
    // Taking over an earlier installation (config/app_adopt.cpp).
    Adopter& adopter() { return *adopter_; }

private:
    explicit App(AppOptions opts);
    void initUpdate(AppOptions& opts);
    void startUpdateCleanup();
    void initAdopt(AppOptions& opts);
    void startRememberDataDir();
    void bindMethods();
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
    mutable std::mutex userMu_;
    std::string userName_;
};

// Each group of bound methods lives with its feature and registers itself here.
void bindSettingsMethods(App& app, Bridge& bridge);
void bindLibraryMethods(App& app, Bridge& bridge);
void bindAccountMethods(App& app, Bridge& bridge);
void bindFileMethods(App& app, Bridge& bridge);
void bindGenerateMethods(App& app, Bridge& bridge);
void bindFilmMethods(App& app, Bridge& bridge);
void bindUpdateMethods(App& app, Bridge& bridge);
void bindAdoptMethods(App& app, Bridge& bridge);

}  // namespace lumora
