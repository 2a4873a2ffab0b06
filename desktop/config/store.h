#pragma once
// The configuration store: chooses the data folder, loads, adopts, seals and migrates
// config.json, hands out copies of Config and writes the file after every change.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "base/jsonio.h"
#include "config/secrets.h"

namespace lumora {

struct Config {
    std::string baseURL;
    std::string token;   // clear in memory, sealed in the file
    std::string apiKey;  // clear in memory, sealed in the file
    std::string sessionCookie = "sable_session";
    std::string downloadDir;
    std::vector<std::string> extraDirs;
    int64_t concurrency = 10;
    bool autoRetry = true;
    int64_t pageSize = 60;
    bool autoSave = true;
    bool notifyOnDone = true;
    bool writeRecipe = true;  // saved results carry how they were made
    std::string theme = "dark";
    std::string accent = "teal";
};

struct SettingsView {
    std::string downloadDir;
    int64_t concurrency = 10;
    bool autoRetry = true;
    bool autoSave = true;
    bool notifyOnDone = true;
    bool writeRecipe = true;
    int64_t pageSize = 60;
    std::string theme = "dark";
    std::string accent = "teal";
    bool configUnreadable = false;
};

int64_t clampConcurrency(int64_t v);
int64_t clampPageSize(int64_t v);
SettingsView settingsFrom(const Config& cfg, bool corrupt);
json settingsToJSON(const SettingsView& v);
// Strict decode of the page's record; a wrong-typed member is an error.
Result<SettingsView> settingsFromJSON(const json& v);
// The fields SaveSettings stores (not the download folder), with the clamps applied.
void applySettings(Config& cfg, const SettingsView& v);

// config.json bytes for a record whose credentials are already in their file form.
std::string serializeConfig(const Config& cfg);

// Everything the store reads from the machine, injectable for tests (CI runs as root, where
// permission bits never stop a write).
struct StoreEnv {
    std::string exeDir;           // folder of the running executable, symlinks resolved
    std::string installBinDir;    // the installed program's folder (install_prefix.h); empty: none
    std::string userConfigDir;    // $XDG_CONFIG_HOME or ~/.config; empty when unknown
    std::string homeDir;          // for the old default download folder
    std::string picturesDir;      // the user's pictures folder (XDG_PICTURES_DIR, else ~/Pictures)
    std::string dataDirOverride;  // --data-dir; wins over the choice below when set
    std::string defaultBaseURL;
    std::function<bool(const std::string& dir)> dirWritable;  // the write probe
    std::function<int64_t()> unixNow;                         // seconds, names the kept copy
    std::shared_ptr<Sealer> sealer;
};

// The data folder: --data-dir when given; the executable's folder when it is writable and not
// the installed program's folder; else the per-user folder `lumora`; "." when that is unknown.
std::string chooseDataDir(const StoreEnv& env, bool installed);
// The download folder a new configuration starts with: `Lumora` in the user's pictures folder
// for the installed program, else `图片` in the data folder.
std::string defaultDownloadDir(const StoreEnv& env, bool installed, const std::string& dataDir);

// The real machine: /proc/self/exe, XDG folders, a probe file, the key-file sealer.
StoreEnv systemStoreEnv(std::string dataDirOverride);

class Store {
public:
    // newStore: never fails; unreadable files fall back to defaults.
    static std::unique_ptr<Store> open(StoreEnv env);

    Config get() const;
    // Runs `change` under the write lock, then writes the file; returns the write's error. The
    // change applies to config.json as it is on disk: a version another program wrote since we
    // last read or wrote it is taken first, under a lock file that program takes too.
    Error update(const std::function<void(Config&)>& change);
    // As update, for a sign-in: a credential that cannot be sealed is written empty (never in
    // the clear) and the answer is "登录信息没能加密保存：…", so a sign-in whose credentials were
    // not stored is never reported done.
    Error updateCredentials(const std::function<void(Config&)>& change);
    Error save();
    // From now on nothing is written: a successor (after an update or an adoption) owns
    // config.json, and this process's settings in memory must not overwrite it. A write already
    // under way finishes first; later ones answer "请重新打开程序，这次的更改没有保存".
    // True when this call stopped them (they were not stopped already).
    bool stopWriting();
    // Writes again: the hand-over that stopped them copied nothing after all.
    void resumeWriting();

    bool corrupt() const { return corrupt_; }
    // Running from the install prefix's bin folder (install_prefix.h).
    bool installed() const { return installed_; }
    const std::string& path() const { return path_; }
    std::string dataDir() const;
    // The per-user folder whose config.json this start moved into the data folder; "" when
    // none was moved. That folder's library and thumbnails are still offered for adoption.
    const std::string& legacyMovedFrom() const { return legacyMovedFrom_; }
    Sealer& sealer() { return *env_.sealer; }

private:
    explicit Store(StoreEnv env) : env_(std::move(env)) {}
    Config defaultConfig() const;
    void adoptLegacyConfig();
    void load();
    bool needsSeal() const;
    bool migrateOldDefaults();
    // Takes config.json's state when another program wrote it since we last looked. saveMu_
    // and the file lock held.
    void adoptChangesOnDisk();
    // update(); `sealErr` (when given) receives the first credential that could not be sealed.
    Error updateWith(const std::function<void(Config&)>& change, Error* sealErr);
    // Seals the credentials of a copy of cfg_ and writes the file; `sealErr` as above. saveMu_
    // and the file lock held.
    Error writeLocked(Error* sealErr);

    StoreEnv env_;
    mutable std::shared_mutex mu_;
    std::mutex saveMu_;  // held from copy to rename so an older state is never written last
    std::string path_;
    Config cfg_;
    bool corrupt_ = false;
    bool installed_ = false;
    bool keptUnreadable_ = false;
    bool stopped_ = false;  // under saveMu_
    FileIdentity seen_;     // config.json as we last read or wrote it
    std::string legacyMovedFrom_;
};

}  // namespace lumora
