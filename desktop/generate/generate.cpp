/*
 * Takes a page request through to a saved file and a library entry. `generate` sends videos to
 * `generateVideo` and everything else to `generateImage`, which polls a gateway task and falls
 * back to `generateImageSync` when the task endpoint answers 404 or 405. Every path ends in
 * `download`: it writes into a temporary file in the result folder, optionally adds the recipe,
 * and places the file under its final name. After that, `record` adds the index entry and `answer`
 * builds the reply. `redownload` and `restoreOnce` reuse `download` for a known URL, and `restore`
 * lets concurrent calls for one id share a single attempt through `restoring_`, which is guarded
 * by `restoringMu_`.
 */
#include "generate/generate.h"

#include <unistd.h>

#include "base/version.h"
#include "base/digest.h"
#include "base/fileio.h"

namespace lumora {

namespace {

template <class T>
Result<T> fail(Error e) {
    return Result<T>::fail(std::move(e));
}

const char* kCancelled = "已取消";
const char* kNoResultURL = "网关返回的结果没有可下载的地址";

}  // namespace

// The two optional members are written only when set, so a normal saved result carries just
// `savedPath`, `thumb` and `full`.
json genResultToJSON(const GenResult& r) {
    json o{{"savedPath", r.savedPath}, {"thumb", r.thumb}, {"full", r.full}};
    if (r.undownloaded) o["undownloaded"] = true;
    if (!r.resultURL.empty()) o["resultUrl"] = r.resultURL;
    return o;
}

Result<GenerateRequest> generateRequestFromJSON(const json& v) {
    GenerateRequest r;
    if (Error e = expectRecord(v, "GenerateRequest")) return fail<GenerateRequest>(e);
    // If the argument is still null after the record check, the request keeps every default.
    // `generate` then rejects it for its blank prompt.
    if (v.is_null()) return {std::move(r), {}};
    // All members are read in one chain into `r`. Any failed read reported by `error()` rejects
    // the whole request, not just that member.
    Error e = FieldReader(v)
                  .str("kind", r.kind)
                  .str("model", r.model)
                  .str("prompt", r.prompt)
                  .str("ratio", r.ratio)
                  .str("resolution", r.resolution)
                  .str("duration", r.duration)
                  .strings("refs", r.refs)
                  .boolean("transparent", r.transparent)
                  .str("saveDir", r.saveDir)
                  .str("group", r.group)
                  .str("label", r.label)
                  .error();
    if (e) return fail<GenerateRequest>(e);
    return {std::move(r), {}};
}

ResultMeta resultMetaOf(const GenerateRequest& req) {
    return {req.kind, req.model, req.prompt, req.ratio, req.resolution, req.duration, req.group, req.label};
}

Recipe recipeFor(const GenerateRequest& req, const RecipeExtras& extras, std::chrono::system_clock::time_point now) {
    Recipe r;
    // An empty kind is recorded as "image", matching `generate`, which sends everything except
    // "video" down the image path.
    r.kind = req.kind.empty() ? "image" : req.kind;
    r.model = req.model;
    r.prompt = req.prompt;
    r.revisedPrompt = extras.revisedPrompt;
    r.ratio = req.ratio;
    r.resolution = req.resolution;
    r.duration = req.duration;
    r.transparent = req.transparent;
    for (const auto& path : req.refs) {
        RecipeRef ref;
        ref.name = fileNameOf(path);
        // A reference that cannot be read still appears in the recipe by file name, with its hash
        // and size left unset.
        if (auto bytes = readFile(path); bytes.ok()) {
            ref.sha256 = sha256Hex(bytes.value);
            ref.size = static_cast<int64_t>(bytes.value.size());
        }
        r.refs.push_back(std::move(ref));
    }
    r.group = req.group;
    r.label = req.label;
    r.taskId = extras.taskId;
    // Whole seconds since the epoch; sub-second precision is dropped before formatting.
    r.time = recipeTime(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    r.version = kAppVersion;
    return r;
}

SaveContext Generator::saveContext() const {
    // Without a provider the folder is the empty string. The provider is called here, once per
    // `download`, so one save sees a single folder.
    return {d_.downloadDir ? d_.downloadDir() : std::string(), d_.dirs, d_.clock};
}

Result<GenResult> Generator::generate(GenerateRequest req) {
    // The prompt is checked after trimming, so a prompt of only spaces or line breaks fails before
    // any lifetime is taken or any request is sent.
    if (trimUnicodeSpace(req.prompt).empty()) return fail<GenResult>(Error::of("提示词不能为空"));
    // Without a lifetime provider, the job runs under a fresh Lifetime of its own.
    LifetimePtr life = d_.lifetime ? d_.lifetime() : Lifetime::make();
    if (req.kind == "video") return generateVideo(req, *life);
    return generateImage(std::move(req), *life);
}

// ---- The image job ---------------------------------------------------------------------------------

void Generator::cancelTask(const std::string& taskID) {
    // A lifetime of its own: the request still goes out while the program is closing.
    LifetimePtr own = Lifetime::make();
    (void)d_.client->cancelImageTask(*own, taskID, kCancelBudget);
}

Result<GenResult> Generator::generateImage(GenerateRequest req, const Lifetime& life) {
    // The task ID is made locally before creation. A creation cut short by closing the program can
    // then still be cancelled at the gateway by that ID.
    const std::string taskID = newTaskID();
    req.refURLs = d_.lib->urlsFor(req.refs);
    auto created = d_.client->createImageTask(life, taskID, req);
    if (!created.ok()) {
        // Only API errors carry a status; transport failures count as 0 and never trigger the
        // synchronous fallback.
        const int status = created.err.isApi() ? created.err.status() : 0;
        // 404 or 405 from task creation is taken to mean the gateway has no task endpoint, so the
        // same request is sent as one synchronous call.
        if (status == 404 || status == 405) return generateImageSync(req, life);
        // Closing the program cut the creation short: the task may exist all the same.
        if (life.cancelled()) {
            cancelTask(taskID);
            return fail<GenResult>(Error::of(kCancelled));
        }
        return fail<GenResult>(created.err);
    }
    ImageTask task = std::move(created.value);
    Clock& clock = *d_.clock;
    // The deadline comes from the injected clock. At 2 s per poll and 12 minutes in all, the loop
    // makes at most about 360 polls before the task is cancelled.
    const auto deadline = clock.now() + kImageTimeLimit;
    while (!task.settled()) {
        if (clock.now() > deadline) {
            cancelTask(taskID);
            return fail<GenResult>(Error::of("等了 " + std::to_string(kImageTimeLimit.count()) +
                                             " 分钟还没出图，任务号 " + taskID +
                                             "，去网页端看看结果再决定要不要重出（直接重出会再扣一次钱）"));
        }
        // `sleepFor` returns false when the lifetime ends during the wait. The gateway task is
        // then cancelled so it does not finish unobserved.
        if (!clock.sleepFor(kImagePollInterval, life)) {
            cancelTask(taskID);
            return fail<GenResult>(Error::of(kCancelled));
        }
        // A failed poll keeps the old state; only the time limit ends the wait.
        if (auto polled = d_.client->imageTask(life, taskID); polled.ok()) task = std::move(polled.value);
    }
    // Only the first data item is used. A "success" with no data falls through to the failure
    // message below.
    if (task.status == "success" && !task.data.empty()) {
        const std::string url = task.data.front().url;
        if (url.empty()) return fail<GenResult>(Error::of(kNoResultURL));
        return deliverImage(url, req, life, {taskID, task.data.front().revisedPrompt});
    }
    std::string text = trimUnicodeSpace(task.error);
    // With no error text from the gateway, the message is chosen by status: "canceled" gives the
    // task-cancelled text, any other status the generic failure.
    if (text.empty()) text = task.status == "canceled" ? "任务已取消" : "生成失败";
    return fail<GenResult>(Error::of(text));
}

Result<GenResult> Generator::generateImageSync(const GenerateRequest& req, const Lifetime& life) {
    auto made = d_.client->generateImage(life, req);
    // A failure caused by closing the program is reported as cancelled, not as the client's
    // network error.
    if (!made.ok()) return fail<GenResult>(life.cancelled() ? Error::of(kCancelled) : made.err);
    const std::string url = made.value.data.front().url;
    if (url.empty()) return fail<GenResult>(Error::of(kNoResultURL));
    // The recipe gets no task ID here, because the synchronous call creates none.
    return deliverImage(url, req, life, {{}, made.value.data.front().revisedPrompt});
}

Result<GenResult> Generator::deliverImage(const std::string& url, const GenerateRequest& req, const Lifetime& life,
                                          const RecipeExtras& extras) {
    Saved saved = download(
        req, [&](DownloadSink& sink) { return d_.client->fetch(life, *d_.clock, url, sink); },
        [&](const Fetched& f) {
            // The extension comes from the URL first; only when that yields nothing is the
            // response's content type used.
            std::string ext = extFromURL(url);
            return ext.empty() ? extFromContentType(f.contentType) : ext;
        },
        extras);
    // `fetchFailed` is set only when the fetch itself failed and the temp file reported no failure
    // of its own. The reply is then a success carrying the URL, not an error.
    if (saved.fetchFailed) {
        // The picture exists at the gateway: the page can try again with RedownloadResult.
        GenResult r;
        r.undownloaded = true;
        r.resultURL = url;
        return {std::move(r), {}};
    }
    if (saved.err) return fail<GenResult>(saved.err);
    // Recording happens only after the file has its final name; the index write's outcome is
    // ignored inside `record`.
    record(saved.path, url, req);
    return {answer(saved.path, req), {}};
}

// ---- The video job ---------------------------------------------------------------------------------

Result<GenResult> Generator::generateVideo(const GenerateRequest& req, const Lifetime& life) {
    auto created = d_.client->createVideo(life, req);
    // Closing the program cuts the request short; that is no network trouble.
    if (!created.ok()) return fail<GenResult>(life.cancelled() ? Error::of(kCancelled) : created.err);
    VideoJob job = std::move(created.value);
    const std::string jobID = job.id;
    Clock& clock = *d_.clock;
    const auto deadline = clock.now() + kVideoTimeLimit;
    for (;;) {
        // Status is checked before the deadline and before sleeping, so a job already completed in
        // the creation reply downloads at once.
        if (job.status == "completed") break;
        if (job.status == "failed") {
            if (job.errorMessage && !trimUnicodeSpace(*job.errorMessage).empty())
                return fail<GenResult>(Error::of(*job.errorMessage));
            return fail<GenResult>(Error::of("视频生成失败"));
        }
        // Unlike the image task, a video job that times out or is cancelled gets no cancel request
        // to the gateway.
        if (clock.now() > deadline)
            return fail<GenResult>(Error::of("等了 " + std::to_string(kVideoTimeLimit.count()) +
                                             " 分钟还没出片，任务号 " + jobID + "，可以稍后去网页端看结果"));
        if (!clock.sleepFor(kVideoPollInterval, life)) return fail<GenResult>(Error::of(kCancelled));
        if (auto polled = d_.client->videoJob(life, jobID); polled.ok()) {
            job = std::move(polled.value);
            if (job.id.empty()) job.id = jobID;
        }
    }
    Saved saved = download(
        req, [&](DownloadSink& sink) { return d_.client->fetchVideo(life, clock, job, sink); },
        [](const Fetched&) { return std::string(".mp4"); }, {jobID, {}});
    // There is no undownloaded reply for videos: a failed fetch is returned as an ordinary error.
    if (saved.err) return fail<GenResult>(saved.err);
    // The library stores the path built from the job ID, not the fetch address, as the entry's
    // URL.
    record(saved.path, videoContentPath(jobID), req);
    return {answer(saved.path, req), {}};
}

// ---- Saving and recording ----------------------------------------------------------------------------

Generator::Saved Generator::download(const GenerateRequest& req, const Fetcher& fetch, const ExtChooser& ext,
                                     const RecipeExtras& extras) {
    Saved out;
    // The context is taken once, so choosing the folder and placing the file use the same download
    // folder even if the configuration changes meanwhile.
    const SaveContext ctx = saveContext();
    auto folder = resultFolder(ctx, req);
    if (!folder.ok()) {
        out.err = folder.err;
        return out;
    }
    // The temporary file is created inside the destination folder, so placing it later stays
    // within that folder.
    auto tmp = ResultTempFile::create(folder.value);
    if (!tmp.ok()) {
        out.err = tmp.err;
        return out;
    }
    auto got = fetch(*tmp.value);
    // The temp file's own failure is checked before the fetch result. A local write error is
    // therefore never marked `fetchFailed`, which would offer the page a pointless redownload.
    if (tmp.value->failure()) {
        out.err = tmp.value->failure();
        return out;
    }
    if (!got.ok()) {
        out.err = got.err;
        out.fetchFailed = true;
        return out;
    }
    // No `writeRecipe` provider, or one returning false, means the file is saved without a recipe.
    if (d_.writeRecipe && d_.writeRecipe()) {
        // A recipe that cannot be added aborts the save; the file is never placed without the
        // recipe once recipes are on.
        if (Error e = tmp.value->addRecipe(recipeFor(req, extras, d_.clock->wallNow()))) {
            out.err = e;
            return out;
        }
    }
    // The extension is chosen only now, from the finished fetch, since it may depend on the
    // response's content type.
    auto placed = tmp.value->place(ctx, ext(got.value), req);
    if (!placed.ok()) {
        out.err = placed.err;
        return out;
    }
    out.path = std::move(placed.value);
    return out;
}

LibEntry Generator::record(const std::string& path, const std::string& url, const GenerateRequest& req) {
    LibEntry e = libEntryFor(path, url, resultMetaOf(req), *d_.clock);
    // The file is saved whatever happens to the index; a failed write there must not make the
    // page generate (and pay) again.
    (void)d_.lib->add(e);
    return e;
}

GenResult Generator::answer(const std::string& path, const GenerateRequest& req) const {
    GenResult r;
    r.savedPath = path;
    // The thumbnail URL depends on the kind, so videos and images get different grid thumbnails.
    r.thumb = gridThumbURL(req.kind, path);
    r.full = localURL(path);
    return r;
}

// ---- Fetching again ----------------------------------------------------------------------------------

Result<GenResult> Generator::redownload(const std::string& url, const GenerateRequest& req) {
    const std::string trimmed = trimUnicodeSpace(url);
    // A blank URL is rejected before any folder is created or any request is made.
    if (trimmed.empty()) return fail<GenResult>(Error::of("没有可下载的地址"));
    LifetimePtr life = d_.lifetime ? d_.lifetime() : Lifetime::make();
    // No recipe extras are passed, so a redownloaded file's recipe has no task ID or revised
    // prompt. Any failure, fetch or save, is returned as an error.
    Saved saved = download(
        req, [&](DownloadSink& sink) { return d_.client->fetch(*life, *d_.clock, url, sink); },
        [&](const Fetched& f) {
            std::string ext = extFromURL(url);
            return ext.empty() ? extFromContentType(f.contentType) : ext;
        });
    if (saved.err) return fail<GenResult>(saved.err);
    record(saved.path, url, req);
    return {answer(saved.path, req), {}};
}

Result<LibRow> Generator::restore(const std::string& id) {
    // The first caller for an id registers a shared future and does the work; later callers for
    // the same id wait on it. For example, two clicks on one entry give one download and the same
    // result to both.
    std::promise<Result<LibRow>> mine;
    {
        std::unique_lock lock(restoringMu_);
        auto it = restoring_.find(id);
        if (it != restoring_.end()) {
            auto running = it->second;
            // The lock is released before waiting, because the first caller needs `restoringMu_`
            // to erase the entry after finishing. Waiting while holding it would deadlock.
            lock.unlock();
            return running.get();
        }
        restoring_.emplace(id, mine.get_future().share());
    }
    Result<LibRow> r = restoreOnce(id);
    // The value is set before the entry is erased, so all waiters get this result. A call arriving
    // after the erase starts a new attempt.
    mine.set_value(r);
    std::lock_guard lock(restoringMu_);
    restoring_.erase(id);
    return r;
}

Result<LibRow> Generator::restoreOnce(const std::string& id) {
    auto found = d_.lib->find(id);
    if (!found) return fail<LibRow>(Error::of("找不到这条记录"));
    const LibEntry entry = *found;
    // An entry that is not deleted is returned as it stands, without downloading, so restoring a
    // live entry does nothing.
    if (!entry.deleted) return {libRowFor(entry), {}};
    const std::string url = trimUnicodeSpace(entry.url);
    if (url.empty()) return fail<LibRow>(Error::of("这条记录没有存下载地址，取不回来了"));

    // The request is rebuilt from the entry, so the file goes to the same kind of folder with the
    // same metadata. References and transparency are not stored on the entry and stay empty.
    GenerateRequest req;
    req.kind = entry.kind;
    req.model = entry.model;
    req.prompt = entry.prompt;
    req.ratio = entry.ratio;
    req.resolution = entry.resolution;
    req.duration = entry.duration;
    req.group = entry.group;
    req.label = entry.label;
    LifetimePtr life = d_.lifetime ? d_.lifetime() : Lifetime::make();
    Saved saved = download(
        req, [&](DownloadSink& sink) { return d_.client->fetch(*life, *d_.clock, url, sink); },
        [&](const Fetched& f) {
            std::string ext = extFromURL(url);
            // The extension is tried from the stored URL, then from the old file's path, and only
            // then from the content type.
            if (ext.empty()) ext = extFromURL(entry.path);
            return ext.empty() ? extFromContentType(f.contentType) : ext;
        });
    // A failed fetch is wrapped with a message saying the server keeps results only for a limited
    // time; other errors pass through unchanged.
    if (saved.fetchFailed)
        return fail<LibRow>(wrap("服务器上取不到这张了（结果在服务器上有保留期限）", saved.err, true));
    if (saved.err) return fail<LibRow>(saved.err);

    auto restored = d_.lib->restore(id, saved.path);
    if (!restored.ok()) {
        // The index still says deleted and keeps its snapshot; the copy just fetched would be
        // an unlisted stray, and trying again fetches it anew.
        (void)::unlink(saved.path.c_str());
        return fail<LibRow>(restored.err);
    }
    // When the index returns an entry, that restored entry is the reply. Without one, the old
    // record is gone, and a fresh entry is added for the new file.
    if (restored.value) return {libRowFor(*restored.value), {}};
    // The fresh entry keeps the entry's original, untrimmed URL, so a later restore can use the
    // same address.
    LibEntry fresh = libEntryFor(saved.path, entry.url, resultMetaOf(req), *d_.clock);
    // If adding fails, the just-fetched file is removed, as above, so no unlisted copy is left.
    if (Error err = d_.lib->add(fresh)) {
        (void)::unlink(saved.path.c_str());
        return fail<LibRow>(err);
    }
    return {libRowFor(fresh), {}};
}

}  // namespace lumora
