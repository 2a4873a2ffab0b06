/*
 * Copies WebKitGTK Local Storage from one data folder to another in two stages.
 * snapshotLocalStorage picks the earlier folder's store: its own port's file, else the newest
 * `.localstorage` file by modification time. It copies that store with SQLite's online backup into
 * a private `.part` file and renames it to the snapshot path. placeAdoptedLocalStorage, run at a
 * later start before the web view opens, moves the snapshot in under the current port's file name,
 * setting any existing store and its write-ahead log aside. The two stages meet at the path
 * adoptedSnapshotPath names.
 */
#include "config/webviewdata.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "base/fileio.h"
#include "base/paths.h"

namespace lumora {

namespace {

const char* const kSuffix = ".localstorage";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The store to take from an earlier folder: its default port's, else the newest one.
std::string pickStore(const std::string& dir, int port) {
    const std::string own = joinPath(dir, localStorageFileName(port));
    struct stat st {};
    // A positive port whose own regular file exists wins outright; a port of zero or less, or a
    // missing file, falls through to scanning every `.localstorage` file.
    if (port > 0 && ::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return own;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string best;
    struct timespec bestTime {};
    while (const dirent* ent = ::readdir(d)) {
        const std::string name = ent->d_name;
        if (!endsWith(name, kSuffix)) continue;
        const std::string path = joinPath(dir, name);
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Newest by modification time, seconds then nanoseconds: of files at 100.5 s and 100.7 s
        // the second wins; on an exact tie the one readdir listed first stays.
        if (best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
            (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec)) {
            best = path;
            bestTime = st.st_mtim;
        }
    }
    ::closedir(d);
    return best;
}

Error sqliteError(const std::string& path, sqlite3* db) {
    return Error::of("复制网页数据失败（" + path + "）：" + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

std::string localStorageFileName(int port) { return "http_127.0.0.1_" + std::to_string(port) + kSuffix; }

std::string adoptedSnapshotPath(const std::string& webviewDir) {
    return joinPath(webviewDir, "adopted-localstorage.sqlite");
}

Error snapshotLocalStorage(const std::string& prevWebviewDir, int prevPort, const std::string& snapshot) {
    const std::string source = pickStore(joinPath(prevWebviewDir, "localstorage"), prevPort);
    if (source.empty()) return Error::of("旧文件夹里没有网页数据");
    if (!makeDirs(parentDir(snapshot), 0700)) return Error::of("创建文件夹失败（" + parentDir(snapshot) + "）");
    // A `.part` file left by an earlier failed run is removed first, since the exclusive create
    // below would otherwise fail.
    const std::string part = snapshot + ".part";
    (void)::unlink(part.c_str());
    // Made here first so the snapshot is never readable by others, even for a moment.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::of("写入文件失败（" + part + "）：" + std::strerror(errno));
    ::close(fd);

    // Both handles start null and are closed unconditionally below; the target is opened without
    // SQLITE_OPEN_CREATE, so it is the empty 0600 file made above and the copy inherits those
    // permissions.
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    Error err;
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        err = sqliteError(source, from);
    } else if (sqlite3_open_v2(part.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        err = sqliteError(part, to);
    } else {
        sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
        if (!b) {
            err = sqliteError(part, to);
        } else {
            // A page count of -1 copies the whole database in one step; any result other than
            // SQLITE_DONE fails the snapshot.
            int rc = sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
            if (rc != SQLITE_DONE) err = sqliteError(source, from);
        }
    }
    sqlite3_close(from);
    sqlite3_close(to);
    // The rename comes only after both handles are closed, so the snapshot path only ever names a
    // finished copy; on any error the partial file and its journal are removed instead.
    if (!err && ::rename(part.c_str(), snapshot.c_str()) != 0)
        err = Error::of("写入文件失败（" + snapshot + "）：" + std::strerror(errno));
    if (err) {
        (void)::unlink(part.c_str());
        (void)::unlink((part + "-journal").c_str());
    }
    return err;
}

bool placeAdoptedLocalStorage(const std::string& webviewDir, int port) {
    const std::string snapshot = adoptedSnapshotPath(webviewDir);
    if (!fileExists(snapshot)) return false;
    const std::string dir = joinPath(webviewDir, "localstorage");
    if (!makeDirs(dir, 0700)) return false;
    const std::string live = joinPath(dir, localStorageFileName(port));
    // If the live store cannot be moved aside, nothing is replaced and the snapshot waits for the
    // next start.
    if (fileExists(live)) {
        const std::string kept = joinPath(webviewDir, "before-adopt-" + std::to_string(port) + kSuffix);
        if (::rename(live.c_str(), kept.c_str()) != 0) return false;
        // The store's latest changes may still be in its write-ahead log: the log goes with the
        // kept copy (and a log left there by an earlier copy goes away), so the kept copy reads
        // as the store last was.
        if (::rename((live + "-wal").c_str(), (kept + "-wal").c_str()) != 0) (void)::unlink((kept + "-wal").c_str());
        (void)::unlink((kept + "-shm").c_str());
    }
    // A log beside the adopted store would be replayed into it.
    (void)::unlink((live + "-wal").c_str());
    (void)::unlink((live + "-shm").c_str());
    return ::rename(snapshot.c_str(), live.c_str()) == 0;
}

}  // namespace lumora
