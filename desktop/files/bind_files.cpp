// The file actions: deleting, hiding and showing results, the file
// dialogs, exporting (plain and at fixed sizes), the file manager and the clipboard.
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "files/bind_files.h"
#include "files/bulk.h"
#include "files/clipboard_blocks.h"
#include "files/delete.h"
#include "files/export_size.h"
#include "files/exportfile.h"
#include "pictures/imagecodec.h"

namespace lumora {

namespace {

const FileFilter kImageFilter{"图片 (*.png;*.jpg;*.jpeg;*.webp)", {"*.png", "*.jpg", "*.jpeg", "*.webp"}};
const FileFilter kAudioFilter{"音频 (*.mp3;*.wav;*.m4a;*.aac;*.flac;*.ogg)",
                              {"*.mp3", "*.wav", "*.m4a", "*.aac", "*.flac", "*.ogg"}};

// A name the page (and config.json) could not carry unchanged: the JSON writers would replace
// the broken bytes and the path would name another file.
Error checkChosenText(const std::vector<std::string>& paths, bool folder) {
    // Any one non-UTF-8 path fails the whole answer, so a multi-file pick is taken all or not at
    // all.
    for (const auto& p : paths) {
        if (!isUtf8(p))
            return Error::of(folder
                                 ? "这个文件夹的名字里有无法识别的字符（不是 UTF-8 编码），请换一个文件夹或先给它改名"
                                 : "选中的文件名字里有无法识别的字符（不是 UTF-8 编码），请先给文件改名");
    }
    return {};
}

// One folder from the folder dialog: the folder, "" for a cancel, or the error.
Result<std::string> chooseFolder(const FilesDeps& d, const char* title) {
    DialogAnswer a = d.files.dialogs->run({DialogKind::ChooseFolder, title, {}});
    if (a.err) return Result<std::string>::fail(a.err);
    Result<std::string> r;
    // No paths means the dialog was cancelled: the result is ok with an empty value, which callers
    // tell apart from an error.
    if (a.paths.empty()) return r;
    if (Error e = checkChosenText(a.paths, true)) return Result<std::string>::fail(e);
    // Only the first path is used.
    r.value = a.paths.front();
    return r;
}

// One bulk action as the page started it: the id it may be cancelled by, and its counts sent
// as "bulkProgress" {job, done, total} while the page is there to hear them.
class BulkRun {
public:
    // Registers the id with `jobs` for the run's whole life; `cancelled` reads the flag that
    // registration returns, and CancelBulk calls `cancel` on the same jobs with this id. Progress
    // goes through a throttle with a 100 ms interval, and the closure sends nothing for an empty
    // id or once the request's lifetime is cancelled.
    BulkRun(const FilesDeps& d, BulkJobs& jobs, std::string id)
        : jobs_(jobs),
          id_(std::move(id)),
          flag_(jobs.begin(id_)),
          progress_(
              [emit = d.emit, id = id_, life = d.lifetime()](int64_t done, int64_t total) {
                  if (!id.empty() && !life->cancelled())
                      emit("bulkProgress", json{{"job", id}, {"done", done}, {"total", total}});
              },
              std::chrono::milliseconds(100)) {}
    // Ends the registration on every exit, including the early error returns in the bridge methods
    // that create a run.
    ~BulkRun() { jobs_.end(id_); }
    BulkRun(const BulkRun&) = delete;
    BulkRun& operator=(const BulkRun&) = delete;

    bool cancelled() const { return flag_->load(); }
    void progress(int64_t done, int64_t total) { progress_(done, total); }

private:
    BulkJobs& jobs_;
    std::string id_;
    BulkJobs::Flag flag_;
    ProgressThrottle progress_;
};

// Each distinct file once, in the order given (the second mention of a path would export it
// twice), until the run is cancelled; true when every file had its turn.
template <class Fn>
bool forEachOnce(const std::vector<std::string>& paths, BulkRun& run, Fn&& fn) {
    // Paths are compared after absClean, so `a.png` and `./a.png` count once; a path absClean
    // cannot resolve is never treated as a repeat and always stays. Example: [a.png, ./a.png,
    // b.png] gives two files to handle.
    std::set<std::string> seen;
    std::vector<const std::string*> todo;
    for (const auto& p : paths) {
        auto abs = absClean(p);
        if (abs && !seen.insert(*abs).second) continue;
        todo.push_back(&p);
    }
    const auto total = static_cast<int64_t>(todo.size());
    for (int64_t k = 0; k < total; ++k) {
        // Progress is sent before each file after the first and once at the end: with three files,
        // (1,3), (2,3), then (3,3). Cancellation is checked before each file, so a cancel that
        // arrives during the last file still returns true.
        if (k > 0) run.progress(k, total);
        if (run.cancelled()) return false;
        fn(*todo[k]);
    }
    run.progress(total, total);
    return true;
}

// Creates the folder and its missing parents, 0755 each.
Error mkdirAll(const std::string& dir) {
    // An empty folder setting is refused rather than resolved against the current folder.
    if (dir.empty()) return Error::of("还没有设置下载文件夹");
    auto abs = absClean(dir);
    if (!abs) return Error::of("创建文件夹失败（" + dir + "）：无法确定当前文件夹");
    // Each prefix ending just before a '/', then the whole path, is created in turn, starting at 1
    // to skip the root: for /a/b that is /a, then /a/b. EEXIST is accepted, so a file already in
    // the way is only caught by the check below.
    for (size_t pos = 1; pos <= abs->size(); ++pos) {
        if (pos != abs->size() && (*abs)[pos] != '/') continue;
        const std::string part = abs->substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return Error::of("创建文件夹失败（" + part + "）：" + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error::of("创建文件夹失败（" + *abs + "）：同名的文件已经存在");
    return {};
}

BridgeReply copyToClipboard(const FilesDeps& d, const std::string& path) {
    // The checked descriptor is what is read: a file swapped in after the check never is.
    AllowRule::Opened src = d.allow.openForAction(path);
    if (src.status == AllowRule::Open::Forbidden) return replyError(Error::of("这个文件不在可访问的范围里"));
    Clipboard& clip = *d.files.clipboard;
    // Not opened and not forbidden: the path may be a folder or may be gone.
    if (src.status != AllowRule::Open::Ok) {
        // A folder is never read, only named: it goes on as a file list like any other non-picture.
        struct stat st {};
        const std::string clean = cleanPath(path);
        // The cleaned path is checked against the allow rule again before the folder is named.
        if (d.allow.isAllowedPath(clean) && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto block = hdropFromPath(clean);
            if (!block.ok()) return replyError(block.err);
            return replyVoid(clip.set(ClipFormat::HDrop, block.value));
        }
        return replyError(Error::of("文件不在了，可能已被移动或删除"));
    }
    // The header decides whether this is a picture at all, so a video is never read whole.
    auto head = readImageHeaderFd(src.fd.get());
    if (head.ok()) {
        // Width is widened to 64 bits before multiplying, so a huge header cannot overflow the
        // pixel count check.
        if (int64_t(head.value.width) * head.value.height > kMaxClipboardPixels)
            return replyError(Error::of("这张图太大了，复制不了"));
        // The read is capped at 1ull << 30 bytes, that is 1 GiB.
        auto bytes = readAllFd(src.fd.get(), 1ull << 30);
        if (!bytes.ok()) return replyError(bytes.err);
        DecodeOptions opts;
        opts.maxPixels = kMaxClipboardPixels;
        auto img = decodeImage(bytes.value, opts);
        // The encoded bytes are dropped before the clipboard block is built, and the decoded
        // pixels before it is handed over, so these buffers are not all held at once.
        bytes.value = std::string();
        if (img.ok()) {
            auto block = dibV5FromImage(img.value);
            if (!block.ok()) return replyError(block.err);
            img.value = Image();
            return replyVoid(clip.set(ClipFormat::DibV5, block.value));
        }
    }
    // A file that is not a picture, or whose decode failed, goes on as a file list naming the
    // opened file's path.
    auto block = hdropFromPath(src.path);
    if (!block.ok()) return replyError(block.err);
    return replyVoid(clip.set(ClipFormat::HDrop, block.value));
}

}  // namespace

void bindFileMethods(const FilesDeps& d, Bridge& bridge) {
    // Deleting and exporting take an optional last argument, the id CancelBulk stops them by.
    auto jobs = std::make_shared<BulkJobs>();
    bridge.add("CancelBulk", [jobs](const json& args) {
        std::string id;
        if (Error e = argString(args, 0, id)) return replyError(e);
        jobs->cancel(id);
        return replyVoid({});
    });

    bridge.add("DeleteFiles", [d, jobs](const json& args) {
        std::vector<std::string> paths;
        if (Error e = argStringList(args, 0, paths)) return replyError(e);
        std::string job;
        if (Error e = argString(args, 1, job)) return replyError(e);
        BulkRun run(d, *jobs, job);
        DeleteDeps deps;
        deps.cancelled = [&run] { return run.cancelled(); };
        deps.progress = [&run](int64_t done, int64_t total) { run.progress(done, total); };
        deps.allowed = [d](const std::string& p) { return d.allow.isAllowedPath(p); };
        deps.snapshot = [d](const std::string& p) { return d.thumbs.snapshotThumb(p); };
        deps.trash = d.files.trash.get();
        deps.markDeleted = [d](const std::map<std::string, std::string>& gone) {
            // The files are gone already; the listing shows them as gone even when this write fails.
            (void)d.lib.markDeleted(gone);
        };
        auto r = deleteFiles(paths, deps);
        if (r.err) return replyError(r.err);
        return replyValue(deleteResultToJSON(r.value));
    });

    bridge.add("HideResults", [d](const json& args) {
        std::vector<std::string> paths;
        if (Error e = argStringList(args, 0, paths)) return replyError(e);
        std::vector<std::string> kept;
        for (const auto& p : paths) {
            auto abs = absClean(p);
            // A path is kept only when it resolves and the allow rule accepts it, and the kept
            // form is absolute; if none survive, the whole call fails.
            if (abs && d.allow.isAllowedPath(p)) kept.push_back(*abs);
        }
        if (kept.empty()) return replyError(Error::of("这些素材不在本机索引里，没法从列表里移走"));
        auto hidden = d.lib.setHidden(kept, true);
        if (!hidden.ok()) return replyError(hidden.err);
        return replyValue(hidden.value);
    });

    // ★ on results by id, in any state; how many changed.
    bridge.add("FavouriteResults", [d](const json& args) {
        std::vector<std::string> ids;
        if (Error e = argStringList(args, 0, ids)) return replyError(e);
        // The second argument must be a JSON boolean; 1 or "true" is refused.
        const json& on = argValue(args, 1);
        if (!on.is_boolean()) return replyError(Error::of("收藏的参数不对"));
        auto changed = d.lib.setFavourite(ids, on.get<bool>());
        if (!changed.ok()) return replyError(changed.err);
        return replyValue(changed.value);
    });

    bridge.add("ShowResult", [d](const json& args) {
        std::string id;
        if (Error e = argString(args, 0, id)) return replyError(e);
        auto shown = d.lib.showByID(id);
        if (!shown.ok()) return replyError(shown.err);
        // A lookup that succeeds but finds no row is reported as its own error.
        if (!shown.value) return replyError(Error::of("找不到这条记录"));
        return replyVoid({});
    });

    bridge.add("PickImages", [d](const json&) {
        DialogAnswer a = d.files.dialogs->run({DialogKind::OpenFiles, "选择参考图", {kImageFilter}});
        if (a.err) return replyError(a.err);
        // A cancelled pick answers null here, while PickAudio answers an empty string.
        if (a.paths.empty()) return replyValue(nullptr);
        if (Error e = checkChosenText(a.paths, false)) return replyError(e);
        // Each chosen file is recorded in `picked` before the paths go back to the page.
        for (const auto& p : a.paths) d.picked.add(p);
        return replyValue(a.paths);
    });

    bridge.add("PickAudio", [d](const json&) {
        DialogAnswer a = d.files.dialogs->run({DialogKind::OpenFile, "选择背景音乐", {kAudioFilter}});
        if (a.err) return replyError(a.err);
        if (a.paths.empty()) return replyValue("");
        if (Error e = checkChosenText(a.paths, false)) return replyError(e);
        d.picked.add(a.paths.front());
        return replyValue(a.paths.front());
    });

    bridge.add("PickDownloadDir", [d](const json&) {
        auto dir = chooseFolder(d, "选择保存位置");
        if (!dir.ok()) return replyError(dir.err);
        if (dir.value.empty()) return replyValue("");
        // The folder is returned only after config.json was written; a write error becomes the
        // answer instead of the folder.
        if (Error e = d.store.update([&](Config& c) { c.downloadDir = dir.value; })) return replyError(e);
        return replyValue(dir.value);
    });

    bridge.add("PickSaveDir", [d](const json&) {
        auto dir = chooseFolder(d, "选择这一批的保存文件夹");
        if (!dir.ok()) return replyError(dir.err);
        if (dir.value.empty()) return replyValue("");
        // `dirs` takes the folder as chosen, while extraDirs gets the cleaned form, added only
        // when that exact string is not there yet.
        d.dirs.add(dir.value);
        const std::string cleaned = cleanPath(dir.value);
        // The file is written either way; a write error does not undo the choice.
        (void)d.store.update([&](Config& c) {
            if (std::find(c.extraDirs.begin(), c.extraDirs.end(), cleaned) == c.extraDirs.end())
                c.extraDirs.push_back(cleaned);
        });
        return replyValue(dir.value);
    });

    bridge.add("ExportFiles", [d, jobs](const json& args) {
        std::vector<std::string> paths;
        if (Error e = argStringList(args, 0, paths)) return replyError(e);
        std::string job;
        if (Error e = argString(args, 1, job)) return replyError(e);
        // The run is registered before the folder dialog opens and ended when this lambda returns,
        // by any path.
        BulkRun run(d, *jobs, job);
        auto dir = chooseFolder(d, "导出到哪个文件夹");
        if (!dir.ok()) return replyError(dir.err);
        // Cancelling the dialog is not an error: the answer names no folder and zero copies.
        if (dir.value.empty()) return replyValue(json{{"dir", ""}, {"copied", 0}});
        d.dirs.add(dir.value);
        int64_t copied = 0, failed = 0;
        const bool whole = forEachOnce(paths, run, [&](const std::string& p) {
            AllowRule::Opened src = d.allow.openForAction(p);
            if (src.status == AllowRule::Open::Ok &&
                copyOpenFileInto(src.fd.get(), baseName(src.path), dir.value).ok()) {
                ++copied;
            } else {
                ++failed;
            }
        });
        // A single failure makes the answer an error, though the files that did copy stay in the
        // folder: of five paths with one missing, four are copied and the page hears of one.
        if (failed > 0)
            return replyError(Error::of("有 " + std::to_string(failed) + " 个文件没导出去（文件可能已被移动或删除）"));
        json answer{{"dir", dir.value}, {"copied", copied}};
        // `cancelled` is added only when the run stopped before every file had its turn; the
        // copied count still holds.
        if (!whole) answer["cancelled"] = true;
        return replyValue(answer);
    });

    bridge.add("ExportSized", [d, jobs](const json& args) {
        std::vector<std::string> paths;
        if (Error e = argStringList(args, 0, paths)) return replyError(e);
        std::string job;
        // Here the job id is the third argument, since the size spec takes the second.
        if (Error e = argString(args, 2, job)) return replyError(e);
        BulkRun run(d, *jobs, job);
        // The size spec is decoded and normalized, and an empty selection refused, before any
        // dialog opens.
        auto raw = sizeSpecFromJSON(argValue(args, 1));
        if (!raw.ok()) return replyError(raw.err);
        auto want = normalizeSizeSpec(raw.value);
        if (!want.ok()) return replyError(want.err);
        if (paths.empty()) return replyError(Error::of("没有选中任何图片"));
        auto dir = chooseFolder(d, "导出到哪个文件夹");
        if (!dir.ok()) return replyError(dir.err);
        SizedResult res;
        if (dir.value.empty()) return replyValue(sizedResultToJSON(res));
        d.dirs.add(dir.value);
        res.dir = dir.value;
        const bool whole = forEachOnce(paths, run, [&](const std::string& p) {
            AllowRule::Opened src = d.allow.openForAction(p);
            if (src.status != AllowRule::Open::Ok) {
                ++res.failed;
                return;
            }
            auto r = resizeOpenFileInto(src.fd.get(), baseName(src.path), dir.value, want.value);
            if (!r.ok()) {
                ++res.failed;
                return;
            }
            ++res.written;
            // A written file whose resize reported true counts as upscaled as well as written.
            if (r.value) ++res.upscaled;
        });
        if (res.failed > 0)
            return replyError(
                Error::of("有 " + std::to_string(res.failed) + " 张没导出去(文件可能已被移动、删除,或者不是图片)"));
        json answer = sizedResultToJSON(res);
        if (!whole) answer["cancelled"] = true;
        return replyValue(answer);
    });

    bridge.add("RevealFile", [d](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        struct stat st {};
        auto abs = absClean(path);
        // The existence check uses the path as given, while the file manager is handed its
        // absolute cleaned form.
        if (path.empty() || !abs || ::stat(path.c_str(), &st) != 0) return replyError(Error::of("文件不存在"));
        (void)d.files.fileManager->reveal(*abs);  // like the file manager's own exit status: not reported
        return replyVoid({});
    });

    bridge.add("OpenDownloadDir", [d](const json&) {
        const std::string dir = d.store.get().downloadDir;
        // The download folder is created first, with its missing parents, so the file manager has
        // a folder to open; an unset folder becomes the answer's error.
        if (Error e = mkdirAll(dir)) return replyError(e);
        // Falls back to the setting as stored when it cannot be made absolute; the opener's result
        // is not reported.
        auto abs = absClean(dir);
        (void)d.files.fileManager->openFolder(abs ? *abs : dir);
        return replyVoid({});
    });

    bridge.add("CopyToClipboard", [d](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        return copyToClipboard(d, path);
    });
}

}  // namespace lumora
