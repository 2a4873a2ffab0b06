#pragma once
// The one application object. It owns the long-lived native parts for the life of the
// process and binds its public methods to the page through the Bridge.
#include <memory>
#include <string>

#include "bridge.h"
#include "lifetime.h"
#include "paths.h"
#include "store.h"

namespace lumora {

class Shell;

struct AppOptions {
    StoreEnv storeEnv;
    std::shared_ptr<Clock> clock;  // RealClock when null
};

class App {
public:
    // Made once on the heap and never destroyed: detached call threads may outlive main().
    static App* create(AppOptions opts);

    // Called by the shell before the page loads.
    void startup(Shell* shell, LifetimePtr life);

    // The lifetime of the shell's context, or one that never ends before startup.
    LifetimePtr reqCtx() const;
    Shell* shell() const { return shell_; }

    Store& cfg() { return *cfg_; }
    PathSet& picked() { return picked_; }
    PathSet& dirs() { return dirs_; }
    Clock& clock() { return *clock_; }
    const Bridge& bridge() const { return bridge_; }
    std::string dataDir() const { return cfg_->dataDir(); }
    std::string webviewDataDir() const;

private:
    explicit App(AppOptions opts);
    void bindMethods();

    Shell* shell_ = nullptr;
    LifetimePtr ctx_;
    LifetimePtr background_ = Lifetime::make();
    std::unique_ptr<Store> cfg_;
    PathSet picked_;
    PathSet dirs_;
    std::shared_ptr<Clock> clock_;
    Bridge bridge_;
};

// Each group of bound methods lives with its feature and registers itself here.
void bindSettingsMethods(App& app, Bridge& bridge);

}  // namespace lumora
