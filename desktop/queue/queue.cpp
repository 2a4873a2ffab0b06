/*
 * Holds the task list, the batches and the runs in flight, and drives them: enqueueBatch adds
 * tasks, pump starts queued ones up to the concurrency limit, and the executor's reports come back
 * through settle and redownloaded, keyed by a run number in runs_. A report whose run number is no
 * longer in runs_ is ignored. A failure may retry once, pause the batch for credits, or move the
 * batch's remaining tasks to an alternate model. Undownloaded results are fetched again on a timer
 * kept in due_. running_ counts Running tasks and is kept by setStatus, removeTask and restore.
 */
#include "queue/queue.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace lumora::queue {

namespace {

std::string lowerASCII(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The highest counter of ids ending in "_<n>", so new ids never meet a stored one.
uint64_t idCounter(const std::string& id) {
    // Only an all-digit suffix of 1 to 18 digits counts, so n fits in uint64_t; e.g. "t1700_42"
    // gives 42 and "t_x9" gives 0.
    size_t us = id.rfind('_');
    if (us == std::string::npos || us + 1 >= id.size() || id.size() - us - 1 > 18) return 0;
    uint64_t n = 0;
    for (size_t i = us + 1; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(id[i] - '0');
    }
    return n;
}

}  // namespace

const char* statusName(TaskStatus s) {
    switch (s) {
        case TaskStatus::Queued:
            return "queued";
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Done:
            return "done";
        case TaskStatus::Failed:
            return "failed";
        case TaskStatus::Undownloaded:
            return "undownloaded";
        case TaskStatus::Interrupted:
            return "interrupted";
    }
    // Reached only for a value outside the enumerators.
    return "queued";
}

std::optional<TaskStatus> statusFromName(const std::string& s) {
    for (TaskStatus v : {TaskStatus::Queued, TaskStatus::Running, TaskStatus::Done, TaskStatus::Failed,
                         TaskStatus::Undownloaded, TaskStatus::Interrupted}) {
        if (s == statusName(v)) return v;
    }
    return std::nullopt;
}

const char* pauseKindName(PauseKind k) {
    switch (k) {
        case PauseKind::None:
            return "";
        case PauseKind::Credits:
            return "credits";
        case PauseKind::Restored:
            return "restored";
    }
    return "";
}

PauseKind pauseKindFromName(const std::string& s) {
    if (s == "credits") return PauseKind::Credits;
    if (s == "restored") return PauseKind::Restored;
    return PauseKind::None;
}

// Attempts 0, 1 and 2 wait 1, 2 and 3 steps of kRedownloadStepMs before the next try; attempt 3 or
// more gets none.
std::optional<int64_t> redownloadDelay(int attempt) {
    if (attempt < 0 || attempt >= 3) return std::nullopt;
    return (attempt + 1) * kRedownloadStepMs;
}

double simulatedProgress(int64_t ms, const std::string& kind) {
    // The curve rises with elapsed time and is capped at 0.9, so a running task never looks
    // finished; e.g. a video at 150000 ms shows 1 - e^(-1.1) ≈ 0.67.
    const double span = kind == "video" ? 300000.0 : 20000.0;
    const double t = static_cast<double>(std::max<int64_t>(0, ms));
    return std::min(0.9, 1 - std::exp(-2.2 * t / span));
}

int clampConcurrency(int n) {
    // Zero or less means the default of 10; anything above 50 is cut to 50.
    if (n <= 0) return 10;
    return std::min(50, n);
}

bool isOutOfCredits(const std::string& text) {
    // Lowercasing touches ASCII only; the Chinese phrases match byte for byte.
    const std::string low = lowerASCII(text);
    for (const char* p : {"积分不足", "余额不足", "insufficient", "not enough credit"}) {
        if (low.find(p) != std::string::npos) return true;
    }
    return false;
}

bool isReferenceProblem(const std::string& text) {
    return startsWith(text, "参考图「") || lowerASCII(text).find("reference image too large") != std::string::npos;
}

// Only the first 'x' becomes ':', so "16x9" and "16:9" compare equal.
std::string normRatio(const std::string& r) {
    std::string s = r;
    size_t x = s.find('x');
    if (x != std::string::npos) s[x] = ':';
    return s;
}

bool capable(const ModelCaps& caps, const Task& t) {
    const int refs = static_cast<int>(t.refs.size());
    // A negative maxReferenceImages counts as zero.
    if (refs > std::max(0, caps.maxReferenceImages)) return false;
    if (caps.requiresReference && refs == 0) return false;
    auto has = [](const std::vector<std::string>& list, const std::string& v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    // An empty field on the task or an empty list in the caps accepts anything; ratios compare
    // after normRatio.
    if (!t.ratio.empty() && !caps.ratios.empty() &&
        std::none_of(caps.ratios.begin(), caps.ratios.end(),
                     [&](const std::string& r) { return normRatio(r) == normRatio(t.ratio); })) {
        return false;
    }
    if (!t.resolution.empty() && !caps.resolutions.empty() && !has(caps.resolutions, t.resolution)) return false;
    // Duration is checked only for videos.
    if (t.kind == "video" && !t.duration.empty() && !caps.durations.empty() && !has(caps.durations, t.duration)) {
        return false;
    }
    if (t.transparent && !caps.supportsTransparent) return false;
    return true;
}

// Returns the model's own spelling of the ratio, e.g. "16x9" for "16:9" when the caps list "16x9";
// a ratio with no match comes back unchanged.
std::string fitRatio(const ModelCaps& caps, const std::string& ratio) {
    const std::string want = normRatio(ratio);
    for (const std::string& r : caps.ratios) {
        if (normRatio(r) == want) return r;
    }
    return ratio;
}

// ---------------------------------------------------------------------------------------

QueueSettings Queue::settings() const { return d_.settings ? d_.settings->queueSettings() : QueueSettings{}; }

const Task* Queue::task(const std::string& id) const {
    for (const Task& t : tasks_) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

// The mutable lookup reuses the const one; both are linear in the number of tasks.
Task* Queue::find(const std::string& id) { return const_cast<Task*>(task(id)); }

const Batch* Queue::batch(const std::string& id) const {
    auto it = batches_.find(id);
    return it == batches_.end() ? nullptr : &it->second;
}

Batch* Queue::findBatch(const std::string& id) { return const_cast<Batch*>(batch(id)); }

std::string Queue::nextId(char prefix) {
    // Ids are prefix, clock milliseconds, "_" and counter; the counter alone keeps ids apart
    // within one millisecond, and restore raises it past stored ids.
    return std::string(1, prefix) + std::to_string(d_.clock->nowMs()) + "_" + std::to_string(++counter_);
}

void Queue::setStatus(Task& t, TaskStatus s) {
    // Status changes go through here so that running_ stays the number of Running tasks.
    if (t.status == s) return;
    if (t.status == TaskStatus::Running) --running_;
    if (s == TaskStatus::Running) ++running_;
    t.status = s;
    touched();
}

int Queue::activeCount() const {
    int n = 0;
    for (const Task& t : tasks_) n += t.status == TaskStatus::Running || t.status == TaskStatus::Queued;
    return n;
}

TaskRequest Queue::requestOf(const Task& t) const {
    return TaskRequest{t.kind,     t.model, t.prompt,  t.ratio, t.resolution, t.transparent,
                       t.duration, t.refs,  t.saveDir, t.group, t.label};
}

// A forced task starts even while its batch is paused; a task whose batch record is missing counts
// as unpaused.
bool Queue::startable(const Task& t) const {
    if (t.status != TaskStatus::Queued) return false;
    if (t.forced) return true;
    const Batch* b = batch(t.batchId);
    return !b || !b->paused;
}

std::string Queue::enqueueBatch(const std::vector<TaskSpec>& specs) {
    // An empty list makes no batch and returns an empty id.
    if (specs.empty()) return {};
    const int64_t now = d_.clock->nowMs();
    Batch b;
    b.id = nextId('b');
    b.no = ++batchNo_;
    b.total = static_cast<int>(specs.size());
    b.createdAt = b.startedAt = now;
    // The batch's kind is the first spec's, image when that is empty.
    b.kind = specs.front().kind.empty() ? "image" : specs.front().kind;
    const std::string batchId = b.id;
    batches_.emplace(batchId, std::move(b));
    tasks_.reserve(tasks_.size() + specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        const TaskSpec& s = specs[i];
        Task t;
        t.id = nextId('t');
        t.batchId = batchId;
        // A lone task gets number 0; the tasks of a larger batch are numbered from 1.
        t.no = specs.size() > 1 ? static_cast<int>(i) + 1 : 0;
        t.kind = s.kind;
        t.model = s.model;
        t.prompt = s.prompt;
        t.ratio = s.ratio;
        t.resolution = s.resolution;
        t.transparent = s.transparent;
        t.duration = s.duration;
        t.refs = s.refs;
        t.saveDir = s.saveDir;
        t.group = s.group;
        t.label = s.label;
        t.createdAt = now;
        t.cost = s.cost;
        t.alternates = s.alternates;
        tasks_.push_back(std::move(t));
    }
    touched();
    pump();
    return batchId;
}

void Queue::pump() {
    // free can be negative after the concurrency setting drops; then nothing starts until enough
    // runs end.
    int free = clampConcurrency(settings().concurrency) - running_;
    if (free <= 0) return;
    // oldest first, so the gateway sees the tasks in the order they were asked for
    std::vector<std::string> picked;
    for (const Task& t : tasks_) {
        if (static_cast<int>(picked.size()) >= free) break;
        if (startable(t)) picked.push_back(t.id);
    }
    for (const std::string& id : picked) {
        if (Task* t = find(id)) startTask(*t);
    }
}

void Queue::startTask(Task& t) {
    setStatus(t, TaskStatus::Running);
    t.progress = 0;
    t.runStartedAt = d_.clock->nowMs();
    Live live{t.id, std::nullopt, false, 0};
    // Only a finite cost is charged to the shown balance up front; the precharge kept in runs_ is
    // what refunds and batch spending use.
    if (t.cost && std::isfinite(*t.cost)) {
        live.precharge = *t.cost;
        if (d_.balance) d_.balance->adjust(-*t.cost);
    }
    // Each attempt gets a new run number, so a report from an earlier attempt of the same task
    // finds no entry.
    const uint64_t run = ++nextRun_;
    runs_[run] = live;
    // A stored gatewayId is handed over so the generation can poll that job instead of creating a
    // new one.
    TaskRun r{run, t.id, requestOf(t), t.gatewayId, {}};
    d_.executor->start(r);
}

void Queue::noteGatewayId(uint64_t run, const std::string& gatewayId) {
    auto it = runs_.find(run);
    // Re-download runs have no gateway id to note.
    if (it == runs_.end() || it->second.redownload) return;
    Task* t = find(it->second.taskId);
    if (!t || t->gatewayId == gatewayId) return;
    t->gatewayId = gatewayId;
    touched();
}

void Queue::settle(uint64_t run, const Outcome& outcome) {
    auto it = runs_.find(run);
    if (it == runs_.end() || it->second.redownload) return;  // reset meanwhile, or not a generation
    Live live = it->second;
    runs_.erase(it);
    auto refund = [&] {
        if (live.precharge && d_.balance) d_.balance->adjust(*live.precharge);
        live.precharge.reset();
    };
    Task* t = find(live.taskId);
    if (!t || t->status != TaskStatus::Running) {
        // removed while it ran: the shown balance gets its charge back and the slot is free
        refund();
        pump();
        if (d_.balance) d_.balance->refresh();
        return;
    }
    const QueueSettings s = settings();
    const std::string batchId = t->batchId;
    Batch* b = findBatch(batchId);
    // The gateway id is cleared whatever the outcome, so a retry or requeue creates a fresh job.
    t->gatewayId.clear();
    bool refreshAfter = false;
    auto succeeded = [&](TaskStatus status) {
        setStatus(*t, status);
        t->progress = 1;
        t->error.clear();
        if (b) {
            auto f = b->modelFails.find(t->model);
            // A success resets the model's consecutive failure count in this batch, unless the
            // model was retired.
            if (f == b->modelFails.end() || f->second != kRetired) b->modelFails[t->model] = 0;
            // Batch spending counts only the precharge of tasks that succeeded.
            if (live.precharge) b->spent += *live.precharge;
        }
        refreshAfter = true;
    };

    if (outcome.ok) {
        if (outcome.undownloaded) {
            t->resultUrl = outcome.resultUrl;
            succeeded(TaskStatus::Undownloaded);
            redownloadTask(t->id, 0);
            t = find(live.taskId);
        } else {
            t->savedPath = outcome.savedPath;
            t->thumb = outcome.thumb;
            t->full = outcome.full;
            succeeded(TaskStatus::Done);
            // Only a one-task batch toasts here; larger batches get their summary from
            // checkBatchDone.
            if (s.notifyOnDone && b && b->total == 1 && d_.notifier) d_.notifier->toast("生成完成", ToastKind::Ok);
        }
    } else {
        const std::string text = outcome.error.empty() ? "生成失败" : outcome.error;
        const bool refProblem = isReferenceProblem(text);
        // Running out of credits refunds, puts the task back in the queue and pauses its whole
        // batch, so its other tasks wait too; a task without a batch falls through to the cases
        // below.
        if (isOutOfCredits(text) && b) {
            refund();
            setStatus(*t, TaskStatus::Queued);
            t->progress = 0;
            t->forced = false;
            pauseBatch(batchId, kCreditPauseReason, PauseKind::Credits);
        } else if (s.autoRetry && !t->retried && !refProblem) {
            refund();
            t->retried = true;
            startTask(*t);
        } else {
            if (b && !refProblem) {
                // Three consecutive failures of one model within a batch (counts 1, 2, 3) call
                // switchModel; a retired model's count no longer moves.
                int& fails = b->modelFails[t->model];
                if (fails != kRetired) {
                    ++fails;
                    if (fails >= 3) switchModel(*t, *b);
                }
            }
            refund();
            setStatus(*t, TaskStatus::Failed);
            t->error = text;
            refreshAfter = true;
        }
    }
    if (b) checkBatchDone(batchId);
    pump();
    // read after the freed slot's next task went out: that request goes first
    if (refreshAfter && d_.balance) d_.balance->refresh();
}

// Moves the batch's queued tasks on the failing model to the first alternate with no failures
// recorded in this batch whose caps accept every one of them. With no such alternate nothing
// changes, and the next failure tries again.
void Queue::switchModel(const Task& failing, Batch& b) {
    const std::string from = failing.model;
    std::vector<Task*> moving;
    for (Task& x : tasks_) {
        if (x.batchId == b.id && x.status == TaskStatus::Queued && x.model == from) moving.push_back(&x);
    }
    if (moving.empty()) return;
    for (const std::string& key : failing.alternates) {
        if (key == from) continue;
        auto f = b.modelFails.find(key);
        // An alternate with any recorded count, kRetired included, is passed over.
        if (f != b.modelFails.end() && f->second != 0) continue;
        std::optional<ModelCaps> caps = d_.models ? d_.models->caps(key, failing.kind) : std::nullopt;
        if (!caps || !std::all_of(moving.begin(), moving.end(), [&](const Task* x) { return capable(*caps, *x); })) {
            continue;
        }
        for (Task* x : moving) {
            x->model = key;
            // Ratios are rewritten into the new model's spelling, e.g. "16:9" to "16x9".
            if (!x->ratio.empty() && !caps->ratios.empty()) x->ratio = fitRatio(*caps, x->ratio);
        }
        // Retiring the old model stops its count and keeps it from being picked as an alternate
        // again in this batch.
        b.modelFails[from] = kRetired;
        touched();
        if (d_.notifier) {
            auto name = [&](const std::string& k) { return d_.models ? d_.models->displayName(k) : k; };
            d_.notifier->toast(
                name(from) + " 连续失败，这一批剩下的 " + std::to_string(moving.size()) + " 张改用 " + name(key),
                ToastKind::Warn);
        }
        return;
    }
}

BatchStats Queue::batchStats(const std::string& batchId) const {
    BatchStats s;
    for (const Task& t : tasks_) {
        if (t.batchId != batchId) continue;
        ++s.total;
        // Queued and Running both count as active.
        switch (t.status) {
            case TaskStatus::Done:
                ++s.done;
                break;
            case TaskStatus::Failed:
                ++s.failed;
                break;
            case TaskStatus::Undownloaded:
                ++s.undownloaded;
                break;
            case TaskStatus::Interrupted:
                ++s.interrupted;
                break;
            default:
                ++s.active;
        }
    }
    return s;
}

void Queue::checkBatchDone(const std::string& batchId) {
    Batch* b = findBatch(batchId);
    // A batch notifies at most once, and a paused one waits, since its queued tasks have yet to
    // run.
    if (!b || b->notified || b->paused) return;
    const BatchStats s = batchStats(batchId);
    // A batch left with no tasks, e.g. all cancelled, is never marked notified.
    if (s.total == 0 || s.active > 0) return;
    b->notified = true;
    touched();
    // notified is set before these checks, so a batch with no toast is not examined again either.
    if (b->total <= 1 || !settings().notifyOnDone || !d_.notifier) return;
    if (s.failed == 0 && s.undownloaded == 0 && s.interrupted == 0) {
        d_.notifier->toast("这一批 " + std::to_string(s.done) + " 张全部完成", ToastKind::Ok);
        return;
    }
    std::string text = "这一批完成 " + std::to_string(s.done) + " 张";
    if (s.failed > 0) text += "，失败 " + std::to_string(s.failed) + " 张（失败已自动退回积分）";
    if (s.undownloaded > 0) text += "，" + std::to_string(s.undownloaded) + " 张已生成、正在自动下载到本机";
    if (s.interrupted > 0) text += "，" + std::to_string(s.interrupted) + " 张上次关闭时中断，要不要重做请自己定";
    d_.notifier->toast(text, ToastKind::Warn);
}

void Queue::pauseBatch(const std::string& batchId, const std::string& reason, PauseKind kind) {
    Batch* b = findBatch(batchId);
    // Pausing a batch already paused keeps its first reason and kind.
    if (!b || b->paused) return;
    b->paused = true;
    b->pauseReason = reason;
    b->pauseKind = kind;
    touched();
    if (d_.notifier) d_.notifier->toast(reason, ToastKind::Warn);
}

void Queue::resumeBatch(const std::string& batchId) {
    if (Batch* b = findBatch(batchId)) {
        b->paused = false;
        b->pauseReason.clear();
        b->pauseKind = PauseKind::None;
        touched();
    }
    // pump runs even when the id is unknown.
    pump();
}

void Queue::requeueTask(const std::string& taskId) {
    Task* t = find(taskId);
    // A running task cannot be requeued; any other status, Done included, goes back to Queued.
    if (!t || t->status == TaskStatus::Running) return;
    setStatus(*t, TaskStatus::Queued);
    t->progress = 0;
    t->error.clear();
    t->gatewayId.clear();  // a new attempt: created afresh
    pump();
}

void Queue::forceRetry(const std::string& taskId) {
    Task* t = find(taskId);
    if (!t || t->status != TaskStatus::Interrupted) return;
    // forced lets the task start although its batch may still be paused.
    t->forced = true;
    requeueTask(taskId);
}

void Queue::cancelBatch(const std::string& batchId) {
    const size_t before = tasks_.size();
    std::erase_if(tasks_, [&](const Task& t) {
        if (t.batchId != batchId) return false;
        // Only tasks not yet started or interrupted are cancelled; the batch record stays in
        // batches_.
        if (t.status != TaskStatus::Queued && t.status != TaskStatus::Interrupted) return false;
        due_.erase(t.id);
        return true;
    });
    if (tasks_.size() != before) touched();
}

void Queue::redownloadTask(const std::string& taskId, int attempt) {
    Task* t = find(taskId);
    // Nothing starts without a result URL, for a Done task, or while a re-download is already in
    // flight.
    if (!t || t->resultUrl.empty() || t->status == TaskStatus::Done || t->redownloading) return;
    due_.erase(taskId);  // a fresh series replaces the waiting attempt of an older one
    t->redownloading = true;
    const uint64_t run = ++nextRun_;
    runs_[run] = Live{t->id, std::nullopt, true, attempt};
    TaskRequest req = requestOf(*t);
    req.transparent = false;
    d_.executor->redownload(TaskRun{run, t->id, req, {}, t->resultUrl});
}

void Queue::redownloaded(uint64_t run, const Outcome& outcome) {
    auto it = runs_.find(run);
    // Only re-download runs are settled here.
    if (it == runs_.end() || !it->second.redownload) return;
    const Live live = it->second;
    runs_.erase(it);
    Task* t = find(live.taskId);
    if (!t) return;
    t->redownloading = false;
    if (outcome.ok) {
        t->savedPath = outcome.savedPath;
        t->thumb = outcome.thumb;
        t->full = outcome.full;
        setStatus(*t, TaskStatus::Done);
        checkBatchDone(t->batchId);
        return;
    }
    // A failure schedules the next attempt; e.g. attempt 0 failing puts attempt 1 due at now +
    // kRedownloadStepMs, and after attempt 3 fails nothing is scheduled and the task stays
    // Undownloaded.
    if (auto delay = redownloadDelay(live.attempt)) due_[t->id] = {d_.clock->nowMs() + *delay, live.attempt + 1};
}

std::optional<int64_t> Queue::nextDueMs() const {
    std::optional<int64_t> at;
    // The earliest due time of all waiting re-downloads, or none when none wait.
    for (const auto& [id, when] : due_) {
        if (!at || when.first < *at) at = when.first;
    }
    return at;
}

void Queue::runDue() {
    const int64_t now = d_.clock->nowMs();
    std::vector<std::pair<std::string, int>> fire;
    // Due entries are collected and erased first, because redownloadTask erases from due_ too.
    for (auto it = due_.begin(); it != due_.end();) {
        if (it->second.first <= now) {
            fire.emplace_back(it->first, it->second.second);
            it = due_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [id, attempt] : fire) redownloadTask(id, attempt);
}

void Queue::retryFailed() {
    for (Task& t : tasks_) {
        if (t.status != TaskStatus::Failed) continue;
        // Every failed task goes back to Queued, including those of paused batches, which then
        // wait for a resume.
        setStatus(t, TaskStatus::Queued);
        t.progress = 0;
        t.error.clear();
        t.gatewayId.clear();
    }
    pump();
}

void Queue::clearFinished() {
    const size_t before = tasks_.size();
    // Only Done tasks go; their batch records stay and drop out of state() once no task of theirs
    // remains.
    std::erase_if(tasks_, [](const Task& t) { return t.status == TaskStatus::Done; });
    if (tasks_.size() != before) touched();
}

void Queue::removeTask(const std::string& taskId) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == taskId; });
    if (it == tasks_.end()) return;
    // A running task removed here frees its slot at once; its later report finds no task and
    // refunds.
    if (it->status == TaskStatus::Running) --running_;
    tasks_.erase(it);
    due_.erase(taskId);
    touched();
}

void Queue::reset() {
    tasks_.clear();
    batches_.clear();
    // Clearing runs_ makes reports from runs still in flight be ignored.
    runs_.clear();
    due_.clear();
    running_ = 0;
    touched();
}

QueueState Queue::state() const {
    QueueState s;
    // Only batches that still have a task are saved.
    s.tasks = tasks_;
    std::set<std::string> live;
    for (const Task& t : tasks_) live.insert(t.batchId);
    for (const auto& [id, b] : batches_) {
        if (live.count(id)) s.batches.push_back(b);
    }
    return s;
}

int Queue::restore(QueueState stored) {
    // Stored batches are merged in, and the batch number and id counter are raised past them so
    // new ones never collide.
    int maxNo = batchNo_;
    for (Batch& b : stored.batches) {
        maxNo = std::max(maxNo, b.no);
        counter_ = std::max(counter_, idCounter(b.id));
        batches_[b.id] = std::move(b);
    }
    std::vector<Task> kept;
    kept.reserve(stored.tasks.size() + tasks_.size());
    for (Task& t : stored.tasks) {
        // Tasks without an id or already present are skipped, so restoring the same state twice
        // adds nothing.
        if (t.id.empty() || find(t.id)) continue;
        if (t.status == TaskStatus::Running) {
            // known at the gateway: resumed by polling its id, never paid twice; else the user
            // decides whether to pay for it again
            t.status = t.gatewayId.empty() ? TaskStatus::Interrupted : TaskStatus::Queued;
            t.progress = 0;
        }
        // Only queued tasks keep a gateway id, which they resume by polling.
        if (t.status != TaskStatus::Queued) t.gatewayId.clear();
        // Per-run flags are reset, since no run of this process holds them.
        t.retried = t.redownloading = t.forced = false;
        counter_ = std::max(counter_, idCounter(t.id));
        kept.push_back(std::move(t));
    }
    int left = 0;
    std::set<std::string> waiting;
    for (const Task& t : kept) {
        if (t.status != TaskStatus::Queued && t.status != TaskStatus::Interrupted) continue;
        ++left;
        // Each batch with waiting tasks is paused once as restored, its record created if missing,
        // and marked not notified so it can report when it ends.
        if (!waiting.insert(t.batchId).second) continue;
        Batch& b = batches_[t.batchId];
        if (b.id.empty()) {
            b.id = t.batchId;
            b.kind = t.kind.empty() ? "image" : t.kind;
        }
        b.paused = true;
        b.pauseReason = kRestoredPauseReason;
        b.pauseKind = PauseKind::Restored;
        b.notified = false;
    }
    // the stored tasks are older than any made in this run
    for (Task& t : tasks_) kept.push_back(std::move(t));
    tasks_ = std::move(kept);
    batchNo_ = maxNo;
    running_ = 0;
    // Recounted over the merged list; stored Running tasks were already turned into Queued or
    // Interrupted.
    for (const Task& t : tasks_) running_ += t.status == TaskStatus::Running;
    touched();
    // Returns how many of the stored tasks wait as Queued or Interrupted.
    return left;
}

}  // namespace lumora::queue
