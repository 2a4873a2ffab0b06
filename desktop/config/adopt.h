#pragma once
// Taking over an earlier installation: a pointer file in the per-user configuration folder
// names the last data folder that held a configuration; a fresh copy (no config.json, no
// library.json) is offered that folder's records, and taking them copies the configuration,
// the library index, the thumbnails and a snapshot of the page's storage, then restarts. The
// pictures stay where they are.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/restart.h"

namespace lumora {

inline constexpr const char* kAdoptedNoRestart = "记录已经接过来了，但没能自动重启——请手动重新打开";
// The folder offered is gone or no longer has records (or this folder has its own by now).
inline constexpr const char* kNothingToAdopt = "旧文件夹里已经没有可以接过来的记录了";

struct PrevInstall {
    std::string dir;
    int64_t works = 0;
};

// `<userConfigDir>/lumora/lastdir.txt`; "" when the configuration folder is unknown.
std::string pointerPath(const std::string& userConfigDir);
// The folder the pointer names, surrounding white space trimmed; "" when there is none.
std::string readPointer(const std::string& userConfigDir);
// Writes `folder` as the pointer (folder 0700, file 0600, written whole and renamed). Errors
// are ignored: the pointer only serves an offer.
void writePointer(const std::string& userConfigDir, const std::string& folder);
// Records `folder` when it holds a config.json.
void rememberDataDir(const std::string& userConfigDir, const std::string& folder);

// Both paths clean to the same text, or name the same folder (device and inode). Letter case
// counts.
bool sameDir(const std::string& a, const std::string& b);
// The number of elements of the JSON array in `path`, counted while parsing (no document is
// built); 0 when the file cannot be read or is not such an array.
int64_t countLibraryRows(const std::string& path);

using CopyFileFn = std::function<Error(const std::string& source, const std::string& target)>;
// Copies the bytes of `source` into a new `target` (0600). A target that already exists is
// left as it is and answers an error, so a tree copy never writes over what was there.
Error copyFile(const std::string& source, const std::string& target);
// Copies `source` over `target` durably: written whole beside it, fsynced, renamed.
Error copyFileDurable(const std::string& source, const std::string& target);
// Copies the folder `source` into `target` (made 0700 with its parents), all depths, in name
// order, without following links; links and devices are skipped, files that already exist in
// `target` are kept. On the first error everything this call created is removed again
// (nothing else) and the error is returned.
Error copyTree(const std::string& source, const std::string& target, const CopyFileFn& copy = copyFile);

struct AdoptEnv {
    std::string dataDir;        // C, absolute and clean
    std::string userConfigDir;  // where the pointer lives; "" when unknown
    // The per-user folder whose config.json the store moved into C at this start: C's
    // config.json is then not a sign that C is in use.
    std::string legacyMovedFrom;
    // From the first copy on this process writes no config.json; true when this call stopped
    // the writes (they were not stopped already, say by an update).
    std::function<bool()> stopConfigWrites;
    std::function<void()> resumeConfigWrites;     // nothing was adopted after all
    std::shared_ptr<Restarter> restarter;         // the hand-over, shared with the update
    std::function<std::string()> exePath;         // the running executable
    std::function<int(const std::string&)> port;  // a data folder's default port (its page's origin)
    // Where the snapshot of P's page storage is taken from and put (webviewdata.h); errors
    // are ignored.
    std::function<void(const std::string& prevDir, int prevPort, const std::string& dataDir)> snapshotPageStorage;
    CopyFileFn copyRecord;    // config.json, library.json; copyFileDurable when empty
    CopyFileFn copyTreeFile;  // each file of a copied folder; copyFile when empty
};

class Adopter {
public:
    explicit Adopter(AdoptEnv env);

    // The offer, or none when C is in use, the pointer is blank or names C, or P holds
    // neither file.
    std::optional<PrevInstall> previous() const;
    // Copies P's records into C and starts the successor. Nothing to adopt: success. A
    // successor that cannot be started is an error, and a repeated call retries the start
    // without copying again.
    Error adopt();
    // Points the pointer at C, so no offer is made again.
    void dismiss();

private:
    std::optional<std::string> offeredDir() const;
    Error copyRecords(const std::string& prev);

    AdoptEnv env_;
    std::mutex mu_;        // one adoption at a time; a second call waits and sees the first's end
    bool copied_ = false;  // under mu_
};

}  // namespace lumora
