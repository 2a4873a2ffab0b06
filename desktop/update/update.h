#pragma once
// Self-update from the gateway: the manifest "/assets/desktop/latest.json" names the newest
// version, where its executable lies (on the gateway itself) and its SHA-256. An accepted
// update is downloaded, verified, checked to be a program of this machine, swapped in (the
// running file is linked as "<exe>.old", then the new one renamed over it, so the program's
// name never stands empty) and started in place of this process.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/lifetime.h"
#include "base/error.h"
#include "base/jsonio.h"
#include "gateway/client.h"
#include "platform/restart.h"

namespace lumora {

inline constexpr const char* kUpdateManifestPath = "/assets/desktop/latest.json";

// −1, 0 or 1. White space is trimmed and one leading lower-case "v" dropped; the dotted parts
// compare as decimal numbers, a part that does not read as one (or is missing) counting as 0.
int cmpVersion(std::string_view a, std::string_view b);

struct UpdateManifest {
    std::string version, url, sha256, notes;
};
// A byte-order mark is skipped. Nothing for a body that is not a JSON object, has a member of
// the wrong type, or an empty `version`.
std::optional<UpdateManifest> parseUpdateManifest(std::string_view body);

struct UpdateInfo {
    std::string current, latest, notes;
    bool available = false;
};
json toJSON(const UpdateInfo& info);

// Where code may come from: https, or plain http from a loopback gateway (the simulator).
bool updateBaseAllowed(const Url& base);
// An address of the update (the manifest's `url`, or where a request ended after redirects)
// must be on the gateway's own scheme, host and port.
bool onGatewayOrigin(const Url& base, const Url& addr);

// An ELF executable of the running program's class, byte order and machine (the first bytes
// of the file suffice).
bool elfRunsHere(std::string_view head);

struct UpdateEnv {
    std::string currentVersion;
    std::function<std::string()> baseURL;                     // read at every call
    const HttpClient* http = nullptr;                         // the manifest (30 s)
    const HttpClient* slow = nullptr;                         // the executable (10 min)
    std::function<std::string()> exePath;                     // E, links resolved; "" unknown
    std::function<bool()> systemInstalled;                    // the package manager's copy
    std::function<bool(const std::string& dir)> dirWritable;  // the write probe
    std::function<void(double)> progress;                     // "updateProgress"
    std::function<void()> onSwapped;                          // the store stops writing
    std::shared_ptr<Restarter> restarter;
    std::function<int(const char* from, const char* to)> renameFn;  // ::rename when empty (tests fail it)
    std::function<int(const char* from, const char* to)> linkFn;    // ::link when empty (tests fail it)
    size_t chunkBytes = 256 * 1024;
    uint64_t maxBytes = 200ull << 20;
    size_t maxManifestBytes = 64 * 1024;
};

// Holds the last manifest read (`upd`, under `updMu`) between the check at start and the
// user's confirmation, so what is installed is what was offered.
class Updater {
public:
    explicit Updater(UpdateEnv env) : env_(std::move(env)) {}
    Result<UpdateInfo> check(const Lifetime& life);
    // Nothing on success: the successor is started and this process quits shortly.
    Error apply(const Lifetime& life);

private:
    Error applyHeld(const Lifetime& life);
    Error downloadAndSwap(const Url& from, const UpdateManifest& m, const std::string& exe, const Lifetime& life);

    UpdateEnv env_;
    std::mutex updMu_;
    std::optional<UpdateManifest> upd_;
    std::mutex applyMu_;  // one update at a time
    std::atomic<bool> swapped_{false};
};

// Removes "<exe>.old" left by an update: up to `attempts` tries, `pause` apart. Silent.
void cleanupOldExe(const std::string& exePath, Clock& clock, const Lifetime& life, int attempts = 5,
                   std::chrono::milliseconds pause = std::chrono::seconds(1),
                   const std::function<int(const char*)>& unlinkFn = {});

}  // namespace lumora
