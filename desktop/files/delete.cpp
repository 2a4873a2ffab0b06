/*
 * Deletes a list of files one at a time through injected dependencies, counting recycled,
 * permanent and failed outcomes. Paths are first deduplicated by their absolute form. The loop
 * then checks for cancellation, permission and file type, takes a snapshot, and removes each file,
 * collecting every file that is gone in one map. After the loop, a single markDeleted call reports
 * them all, even after a cancel.
 */
#include "files/delete.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "base/paths.h"

namespace lumora {

json deleteResultToJSON(const DeleteResult& r) {
    // The cancelled and done members appear only when the run was cancelled.
    json o = {{"recycled", r.recycled}, {"permanent", r.permanent}, {"failed", r.failed}};
    if (r.cancelled) {
        o["cancelled"] = true;
        o["done"] = r.done;
    }
    return o;
}

Result<DeleteResult> deleteFiles(const std::vector<std::string>& paths, const DeleteDeps& deps) {
    Result<DeleteResult> out;
    DeleteResult& res = out.value;
    std::map<std::string, std::string> gone;
    // The same file twice is handled once: a second pass would find it gone and overwrite the
    // first one's snapshot with nothing.
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::optional<std::string>>> todo;  // the path, and its absolute form
    for (const auto& p : paths) {
        auto abs = absClean(p);
        // A path with no absolute form is kept without deduplication, and it fails in the loop.
        if (abs && !seen.insert(*abs).second) continue;
        todo.emplace_back(p, std::move(abs));
    }
    const auto total = static_cast<int64_t>(todo.size());
    int64_t handled = 0;
    for (const auto& [p, abs] : todo) {
        // Reports progress for the files before this one. The call is skipped while nothing is
        // handled yet, and the final count is sent after the loop.
        if (handled > 0 && deps.progress) deps.progress(handled, total);
        if (deps.cancelled && deps.cancelled()) {
            res.cancelled = true;
            break;
        }
        // Counted before the checks below, so failed and already-gone paths advance the progress
        // too.
        ++handled;
        if (!abs || !deps.allowed(p)) {
            ++res.failed;
            continue;
        }
        const std::string& a = *abs;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is unlinked itself rather than its
        // target, and a link to a folder is not treated as a folder.
        if (::lstat(a.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                // Already gone: recorded with an empty snapshot, but counted in none of the
                // totals.
                gone[a] = "";
            } else {
                ++res.failed;  // there, but unreadable: not the same as gone
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ++res.failed;
            continue;
        }
        // The snapshot is taken before removal, while the file can still be read.
        std::string snap = deps.snapshot ? deps.snapshot(a) : std::string();
        if (deps.trash && !deps.trash->trash(a)) {
            ++res.recycled;
            gone[a] = std::move(snap);
        } else if (::unlink(a.c_str()) == 0) {
            ++res.permanent;
            gone[a] = std::move(snap);
        } else {
            ++res.failed;  // the snapshot stays in the thumbnail folder
        }
    }
    if (deps.progress && !res.cancelled) deps.progress(handled, total);
    if (res.cancelled)
        for (const auto& [path, snap] : gone) res.done.push_back(path);
    if (!gone.empty() && deps.markDeleted) deps.markDeleted(gone);
    if (res.failed > 0)
        out.err = Error::of("有 " + std::to_string(res.failed) +
                            " 个文件没能删掉（可能正被别的程序占用，或已不在允许的目录里）");
    return out;
}

}  // namespace lumora
