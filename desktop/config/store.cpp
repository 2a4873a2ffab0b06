#include "config/store.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "base/version.h"
#include "base/fileio.h"
#include "base/paths.h"
#include "config/install_prefix.h"

namespace lumora {

namespace {

constexpr mode_t kConfigMode = 0600;
// How many names an unreadable config may be kept under in one second before a save gives up.
constexpr int kKeptNames = 20;

// Decodes the members of config.json over `cfg`; any wrong-typed member fails the whole read.
Error decodeConfig(const json& obj, Config& cfg) {
    if (!obj.is_object()) return Error::of("json: cannot unmarshal non-object into Config");
    return FieldReader(obj)
        .str("baseURL", cfg.baseURL)
        .str("token", cfg.token)
        .str("apiKey", cfg.apiKey)
        .str("sessionCookie", cfg.sessionCookie)
        .str("downloadDir", cfg.downloadDir)
        .strings("extraDirs", cfg.extraDirs)
        .integer("concurrency", cfg.concurrency)
        .boolean("autoRetry", cfg.autoRetry)
        .integer("pageSize", cfg.pageSize)
        .boolean("autoSave", cfg.autoSave)
        .boolean("notifyOnDone", cfg.notifyOnDone)
        .boolean("writeRecipe", cfg.writeRecipe)
        .str("theme", cfg.theme)
        .str("accent", cfg.accent)
        .error();
}

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        for (auto& c : raw) c = static_cast<char>(std::rand());
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

int64_t clampConcurrency(int64_t v) {
    if (v <= 0) return 10;
    return v > 50 ? 50 : v;
}

int64_t clampPageSize(int64_t v) {
    if (v <= 0) return 60;
    if (v < 10) return 10;
    return v > 500 ? 500 : v;
}

SettingsView settingsFrom(const Config& cfg, bool corrupt) {
    SettingsView v;
    v.downloadDir = cfg.downloadDir;
    v.concurrency = clampConcurrency(cfg.concurrency);
    v.autoRetry = cfg.autoRetry;
    v.autoSave = cfg.autoSave;
    v.notifyOnDone = cfg.notifyOnDone;
    v.writeRecipe = cfg.writeRecipe;
    v.pageSize = clampPageSize(cfg.pageSize);
    v.theme = cfg.theme;
    v.accent = cfg.accent;
    v.configUnreadable = corrupt;
    return v;
}

json settingsToJSON(const SettingsView& v) {
    return json{{"downloadDir", v.downloadDir},
                {"concurrency", v.concurrency},
                {"autoRetry", v.autoRetry},
                {"autoSave", v.autoSave},
                {"notifyOnDone", v.notifyOnDone},
                {"writeRecipe", v.writeRecipe},
                {"pageSize", v.pageSize},
                {"theme", v.theme},
                {"accent", v.accent},
                {"configUnreadable", v.configUnreadable}};
}

Result<SettingsView> settingsFromJSON(const json& obj) {
    Result<SettingsView> r;
    if (!obj.is_object())
        return Result<SettingsView>::fail(Error::of("json: cannot unmarshal non-object into SettingsView"));
    r.err = FieldReader(obj)
                .str("downloadDir", r.value.downloadDir)
                .integer("concurrency", r.value.concurrency)
                .boolean("autoRetry", r.value.autoRetry)
                .boolean("autoSave", r.value.autoSave)
                .boolean("notifyOnDone", r.value.notifyOnDone)
                .boolean("writeRecipe", r.value.writeRecipe)
                .integer("pageSize", r.value.pageSize)
                .str("theme", r.value.theme)
                .str("accent", r.value.accent)
                .boolean("configUnreadable", r.value.configUnreadable)
                .error();
    return r;
}

void applySettings(Config& cfg, const SettingsView& v) {
    cfg.concurrency = clampConcurrency(v.concurrency);
    cfg.autoRetry = v.autoRetry;
    cfg.autoSave = v.autoSave;
    cfg.notifyOnDone = v.notifyOnDone;
    cfg.writeRecipe = v.writeRecipe;
    cfg.pageSize = clampPageSize(v.pageSize);
    cfg.theme = v.theme;
    cfg.accent = v.accent;
}

std::string serializeConfig(const Config& cfg) {
    ordered_json o;
    o["baseURL"] = cfg.baseURL;
    o["token"] = cfg.token;
    o["apiKey"] = cfg.apiKey;
    o["sessionCookie"] = cfg.sessionCookie;
    o["downloadDir"] = cfg.downloadDir;
    if (!cfg.extraDirs.empty()) o["extraDirs"] = cfg.extraDirs;
    o["concurrency"] = cfg.concurrency;
    o["autoRetry"] = cfg.autoRetry;
    o["pageSize"] = cfg.pageSize;
    o["autoSave"] = cfg.autoSave;
    o["notifyOnDone"] = cfg.notifyOnDone;
    o["writeRecipe"] = cfg.writeRecipe;
    o["theme"] = cfg.theme;
    o["accent"] = cfg.accent;
    return dumpFileJSON(o);
}

StoreEnv systemStoreEnv(std::string dataDirOverride) {
    StoreEnv env;
    env.exeDir = runningExeDir();
    env.installBinDir = systemInstallBinDir();
    const char* home = std::getenv("HOME");
    if (home && home[0]) {
        env.homeDir = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        env.homeDir = pw->pw_dir;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        env.userConfigDir = xdg;
    } else if (!env.homeDir.empty()) {
        env.userConfigDir = joinPath(env.homeDir, ".config");
    }
    // GLib reads $XDG_CONFIG_HOME/user-dirs.dirs (XDG_PICTURES_DIR).
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); pictures && pictures[0] == '/') {
        env.picturesDir = pictures;
    } else if (!env.homeDir.empty()) {
        env.picturesDir = joinPath(env.homeDir, "Pictures");
    }
    env.dataDirOverride = std::move(dataDirOverride);
    env.defaultBaseURL = kDefaultBaseURL;
    env.dirWritable = [](const std::string& dir) {
        const std::string probe = joinPath(dir, ".lumora-write-test-" + randomHex(8));
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    };
    env.unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
    env.sealer = makeUserSealer();
    return env;
}

std::unique_ptr<Store> Store::open(StoreEnv env) {
    std::unique_ptr<Store> s(new Store(std::move(env)));
    const StoreEnv& e = s->env_;
    s->installed_ = runsFromInstallPrefix(e.exeDir, e.installBinDir);
    std::string dataDir = chooseDataDir(e, s->installed_);
    if (dataDir != e.exeDir) makeDirs(dataDir, 0700);
    // The per-user folder holds the sealed sign-in, the library and the web view's storage:
    // private, also when an earlier version left it open. A folder the user chose stays as it is.
    if (dataDir != e.exeDir && e.dataDirOverride.empty()) {
        struct stat st {};
        if (::lstat(dataDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != 0700)
            (void)::chmod(dataDir.c_str(), 0700);
    }
    dataDir = absClean(dataDir).value_or(dataDir);
    s->path_ = joinPath(dataDir, "config.json");
    s->cfg_ = s->defaultConfig();
    // An explicit data folder (tests, the demo, portable installs) never takes over the
    // per-user configuration.
    if (e.dataDirOverride.empty()) s->adoptLegacyConfig();
    s->load();
    if (s->needsSeal()) (void)s->save();
    if (s->migrateOldDefaults()) (void)s->save();
    return s;
}

std::string chooseDataDir(const StoreEnv& env, bool installed) {
    if (!env.dataDirOverride.empty()) return absClean(env.dataDirOverride).value_or(env.dataDirOverride);
    // The write probe alone is not enough: as root the installed program's /usr/bin is writable.
    if (!installed && env.dirWritable && env.dirWritable(env.exeDir)) return env.exeDir;
    if (!env.userConfigDir.empty()) return joinPath(env.userConfigDir, "lumora");
    return ".";
}

std::string defaultDownloadDir(const StoreEnv& env, bool installed, const std::string& dataDir) {
    if (installed && !env.picturesDir.empty()) return joinPath(env.picturesDir, "Lumora");
    return joinPath(dataDir, "图片");
}

Config Store::defaultConfig() const {
    Config c;
    c.baseURL = env_.defaultBaseURL;
    c.downloadDir = defaultDownloadDir(env_, installed_, dataDir());
    return c;
}

std::string Store::dataDir() const { return parentDir(path_); }

void Store::adoptLegacyConfig() {
    if (env_.userConfigDir.empty()) return;
    const std::string legacy = joinPath(env_.userConfigDir, "lumora/config.json");
    if (legacy == path_ || fileExists(path_)) return;
    auto bytes = readFile(legacy);
    if (!bytes.ok()) return;
    if (writeFileAtomic(path_, bytes.value, kConfigMode)) return;
    ::unlink(legacy.c_str());
    legacyMovedFrom_ = parentDir(legacy);
}

void Store::load() {
    seen_ = FileIdentity::of(path_);
    auto bytes = readFile(path_);
    if (!bytes.ok()) {
        // Missing: a first run. There but unopenable (another user's file, a folder): unreadable,
        // so the first save keeps it aside instead of writing over it.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) corrupt_ = true;
        return;
    }
    auto parsed = parseJSON(bytes.value);
    Config c = defaultConfig();
    if (!parsed.ok() || decodeConfig(parsed.value, c)) {
        corrupt_ = true;
        return;
    }
    c.token = openSecret(*env_.sealer, c.token);
    c.apiKey = openSecret(*env_.sealer, c.apiKey);
    cfg_ = std::move(c);
}

bool Store::needsSeal() const {
    auto bytes = readFile(path_);
    if (!bytes.ok()) return false;
    auto parsed = parseJSON(bytes.value);
    if (!parsed.ok() || !parsed.value.is_object()) return false;
    std::string token, apiKey;
    if (readString(parsed.value, "token", token) || readString(parsed.value, "apiKey", apiKey)) return false;
    return (!token.empty() && !isSealed(token)) || (!apiKey.empty() && !isSealed(apiKey));
}

bool Store::migrateOldDefaults() {
    std::unique_lock lock(mu_);
    bool changed = false;
    if (!env_.homeDir.empty() && cfg_.downloadDir == joinPath(env_.homeDir, "Pictures/lumora")) {
        cfg_.downloadDir = defaultDownloadDir(env_, installed_, dataDir());
        changed = true;
    }
    if (cfg_.concurrency == 3) {
        cfg_.concurrency = 10;
        changed = true;
    }
    return changed;
}

Config Store::get() const {
    std::shared_lock lock(mu_);
    return cfg_;
}

Error Store::update(const std::function<void(Config&)>& change) { return updateWith(change, nullptr); }

Error Store::updateCredentials(const std::function<void(Config&)>& change) {
    Error sealErr;
    if (Error e = updateWith(change, &sealErr)) return e;
    if (sealErr) return wrap("登录信息没能加密保存", sealErr, true);
    return {};
}

Error Store::updateWith(const std::function<void(Config&)>& change, Error* sealErr) {
    // Held from the re-read to the rename, so no change of ours or of another program is lost
    // and an older state is never written last.
    std::lock_guard saving(saveMu_);
    if (stopped_) return Error::of("请重新打开程序，这次的更改没有保存");
    auto fileLock = FileLock::lockBeside(path_);
    if (!fileLock.ok()) return fileLock.err;
    // What a writer killed mid-save left; none can be writing while we hold the lock.
    removeLeftoverTemps(path_);
    adoptChangesOnDisk();
    {
        std::unique_lock lock(mu_);
        change(cfg_);
    }
    return writeLocked(sealErr);
}

Error Store::save() {
    return update([](Config&) {});
}

bool Store::stopWriting() {
    std::lock_guard saving(saveMu_);
    return !std::exchange(stopped_, true);
}

void Store::resumeWriting() {
    std::lock_guard saving(saveMu_);
    stopped_ = false;
}

void Store::adoptChangesOnDisk() {
    const FileIdentity now = FileIdentity::of(path_);
    if (now == seen_) return;
    seen_ = now;
    auto bytes = readFile(path_);
    if (!bytes.ok()) return;
    auto parsed = parseJSON(bytes.value);
    Config c = defaultConfig();
    if (!parsed.ok() || decodeConfig(parsed.value, c)) return;  // unreadable: ours stands
    c.token = openSecret(*env_.sealer, c.token);
    c.apiKey = openSecret(*env_.sealer, c.apiKey);
    std::unique_lock lock(mu_);
    cfg_ = std::move(c);
    // A valid file stands where the unreadable one was (another program kept that one aside):
    // there is nothing of the user's left to keep, and this file must never be moved aside.
    corrupt_ = false;
}

namespace {

// Moves the unreadable config aside under `<config>.unreadable-<seconds>` (or, when a copy
// kept earlier holds that name, the first free `-2`, `-3`, …): a kept copy is never replaced.
// 0 or the errno of the failure.
int keepAside(const std::string& path, int64_t now) {
    const std::string base = path + ".unreadable-" + std::to_string(now);
    bool noReplace = true;
    for (int i = 1; i <= kKeptNames; ++i) {
        const std::string kept = i == 1 ? base : base + "-" + std::to_string(i);
        if (noReplace) {
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
                (void)::chmod(kept.c_str(), kConfigMode);
                return 0;
            }
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
            noReplace = false;  // a file system without it: look first, then rename
        }
        struct stat st {};
        if (::lstat(kept.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), kept.c_str()) != 0) return errno;
        (void)::chmod(kept.c_str(), kConfigMode);
        return 0;
    }
    return EEXIST;
}

}  // namespace

Error Store::writeLocked(Error* sealErr) {
    Config copy = get();
    auto token = sealSecret(*env_.sealer, copy.token);
    auto apiKey = sealSecret(*env_.sealer, copy.apiKey);
    // A credential that cannot be sealed is never written in the clear; it lives on in memory.
    copy.token = token.ok() ? token.value : std::string();
    copy.apiKey = apiKey.ok() ? apiKey.value : std::string();
    if (sealErr) *sealErr = !token.ok() ? token.err : apiKey.err;
    if (corrupt_ && !keptUnreadable_) {
        // Keep the unreadable file for the user before the first save replaces it.
        const int err = keepAside(path_, env_.unixNow ? env_.unixNow() : 0);
        if (err == 0 || err == ENOENT) {
            keptUnreadable_ = true;
        } else {
            // Neither readable nor movable: never written over.
            return Error::of("保存设置失败：配置文件 " + path_ + " 读不出来，也挪不开，没有覆盖它");
        }
    }
    Error err = writeFileAtomic(path_, serializeConfig(copy), kConfigMode);
    if (!err) seen_ = FileIdentity::of(path_);
    return err;
}

}  // namespace lumora
