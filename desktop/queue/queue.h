#pragma once
// The batch task queue. Every generation asked for is a task; a submission is a batch. This is
// the queue's rules only: the clock, the settings, the shown balance, the notices, the model
// catalog and the executor that runs one task are handed in, and the queue itself does no I/O
// and starts no thread. It is not thread-safe: its owner calls it from one thread (or under one
// lock). The executor runs a task elsewhere and reports back with `settle`, never from inside
// `start`.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumora::queue {

enum class TaskStatus { Queued, Running, Done, Failed, Undownloaded, Interrupted };
enum class PauseKind { None, Credits, Restored };
enum class ToastKind { Info, Ok, Warn };

const char* statusName(TaskStatus s);
std::optional<TaskStatus> statusFromName(const std::string& s);
const char* pauseKindName(PauseKind k);
PauseKind pauseKindFromName(const std::string& s);

// What one submission asks for, per task. Empty strings mean "none".
struct TaskSpec {
    std::string kind = "image";  // "image" or "video"
    std::string model, prompt, ratio, resolution;
    bool transparent = false;
    std::string duration;
    std::vector<std::string> refs;
    std::string saveDir, group, label;
    std::optional<double> cost;  // credits as estimated at submission; none when no price is known
    std::vector<std::string> alternates;
};

struct Task {
    std::string id, batchId;
    int no = 0;  // 1-based place in a batch of more than one task; 0 for a single task
    std::string kind, model, prompt, ratio, resolution;
    bool transparent = false;
    std::string duration;
    std::vector<std::string> refs;
    std::string saveDir, group, label;
    TaskStatus status = TaskStatus::Queued;
    int64_t createdAt = 0;
    std::optional<double> cost;
    std::vector<std::string> alternates;
    std::string error;
    std::string savedPath, thumb, full, resultUrl;
    // The gateway's id of the image task (or video job) of the current attempt, once known: a
    // task resumed after a stop polls it before it creates anything.
    std::string gatewayId;
    bool retried = false;        // the one automatic retry has been used
    bool forced = false;         // starts even while its batch is paused
    bool redownloading = false;  // a re-download is under way
    int64_t runStartedAt = 0;    // when the current attempt started (simulated progress)
    // Finished work keeps progress 1; a running task's progress follows `simulatedProgress`.
    double progress = 0;
};

// A model retired by the fallback in a batch: never chosen again there.
inline constexpr int kRetired = std::numeric_limits<int>::max();

struct Batch {
    std::string id;
    int no = 0;
    int total = 0;
    int64_t createdAt = 0, startedAt = 0;
    std::string kind = "image";
    bool paused = false;
    std::string pauseReason;
    PauseKind pauseKind = PauseKind::None;
    std::map<std::string, int> modelFails;  // consecutive failures per model; kRetired when replaced
    double spent = 0;
    bool notified = false;
};

struct BatchStats {
    int total = 0, done = 0, failed = 0, undownloaded = 0, interrupted = 0, active = 0;
    bool operator==(const BatchStats&) const = default;
};

// What the fallback needs to know of a model.
struct ModelCaps {
    std::vector<std::string> ratios, resolutions, durations;
    int maxReferenceImages = 0;
    bool requiresReference = false;
    bool supportsTransparent = false;
};

// The request the executor sends for a task (the `Generate` record).
struct TaskRequest {
    std::string kind, model, prompt, ratio, resolution;
    bool transparent = false;
    std::string duration;
    std::vector<std::string> refs;
    std::string saveDir, group, label;
};

// One attempt handed to the executor. `run` names the attempt in every report back.
struct TaskRun {
    uint64_t run = 0;
    std::string taskId;
    TaskRequest request;
    std::string gatewayId;  // poll this before creating anything (a task resumed after a stop)
    std::string resultUrl;  // a re-download's address
};

// How an attempt ended.
struct Outcome {
    bool ok = false;
    std::string error;  // the failure's text when !ok
    std::string savedPath, thumb, full;
    bool undownloaded = false;
    std::string resultUrl;
    static Outcome failure(std::string text) {
        Outcome o;
        o.error = std::move(text);
        return o;
    }
};

// ---- what the queue is handed ----

class QueueClock {
public:
    virtual ~QueueClock() = default;
    virtual int64_t nowMs() = 0;  // wall-clock milliseconds (ids, times shown)
};

struct QueueSettings {
    int concurrency = 10;
    bool autoRetry = false;
    bool notifyOnDone = true;
};

class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    virtual QueueSettings queueSettings() = 0;  // read at every use
};

// The balance as shown: lowered when a task starts, given back when it fails, and replaced by the
// gateway's figure after a completion or failure.
class Balance {
public:
    virtual ~Balance() = default;
    virtual void adjust(double delta) = 0;
    virtual void refresh() = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void toast(const std::string& text, ToastKind kind) = 0;
};

class ModelCatalog {
public:
    virtual ~ModelCatalog() = default;
    virtual std::string displayName(const std::string& key) = 0;
    // Capabilities of a model of a kind; none when it is not (or no longer) offered.
    virtual std::optional<ModelCaps> caps(const std::string& key, const std::string& kind) = 0;
};

class TaskExecutor {
public:
    virtual ~TaskExecutor() = default;
    // Runs one generation; reports with Queue::noteGatewayId and Queue::settle, later.
    virtual void start(const TaskRun& run) = 0;
    // Downloads a generated result again; reports with Queue::redownloaded, later.
    virtual void redownload(const TaskRun& run) = 0;
};

struct QueueDeps {
    QueueClock* clock = nullptr;
    SettingsSource* settings = nullptr;
    Balance* balance = nullptr;
    Notifier* notifier = nullptr;
    ModelCatalog* models = nullptr;
    TaskExecutor* executor = nullptr;
};

inline constexpr int64_t kRedownloadStepMs = 5000;
inline const char* const kCreditPauseReason = "积分不足，这一批已暂停。充值后可继续，已完成的不受影响。";
inline const char* const kRestoredPauseReason = "上次关闭时中断了，点「继续」接着跑";

// The wait before the next try of a re-download whose try `attempt` (0 = the first) failed:
// 5, 10 and 15 s, then none.
std::optional<int64_t> redownloadDelay(int attempt);
// Shown progress of a call that has run for `ms`: 1 - e^(-2.2 t/T), at most 0.9, T = 20 s for an
// image and 300 s for a video.
double simulatedProgress(int64_t ms, const std::string& kind);
// The concurrency setting as the queue uses it: 1..50, 10 for nonsense.
int clampConcurrency(int n);
bool isOutOfCredits(const std::string& text);
bool isReferenceProblem(const std::string& text);

// ---- model fallback ----
std::string normRatio(const std::string& r);
bool capable(const ModelCaps& caps, const Task& t);
std::string fitRatio(const ModelCaps& caps, const std::string& ratio);

// The queue's state as stored and restored.
struct QueueState {
    std::vector<Task> tasks;  // oldest first
    std::vector<Batch> batches;
};

class Queue {
public:
    explicit Queue(QueueDeps deps) : d_(deps) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // The tasks, oldest first (the page shows them newest first).
    const std::vector<Task>& tasks() const { return tasks_; }
    const Task* task(const std::string& id) const;
    const Batch* batch(const std::string& id) const;
    const std::map<std::string, Batch>& batches() const { return batches_; }

    // Creates a batch of the specs (none: nothing, empty id) and starts what the limit allows.
    std::string enqueueBatch(const std::vector<TaskSpec>& specs);
    void pump();
    BatchStats batchStats(const std::string& batchId) const;
    void pauseBatch(const std::string& batchId, const std::string& reason, PauseKind kind = PauseKind::Credits);
    void resumeBatch(const std::string& batchId);
    // Back to the queue: a failed task (the card's 重试), any finished one.
    void requeueTask(const std::string& taskId);
    // An interrupted task only: starts even though its batch is paused (the user pays again).
    void forceRetry(const std::string& taskId);
    // Cancels a batch: its tasks that have not started (queued, interrupted) are removed and it
    // starts nothing more; running ones finish on their own.
    void cancelBatch(const std::string& batchId);
    void redownloadTask(const std::string& taskId, int attempt = 0);
    void retryFailed();
    void clearFinished();
    void removeTask(const std::string& taskId);
    // Sign-out: every task, batch and timer gone; answers of earlier attempts are dropped.
    void reset();
    int activeCount() const;
    int runningCount() const { return running_; }

    // ---- reports of the executor ----
    void noteGatewayId(uint64_t run, const std::string& gatewayId);
    void settle(uint64_t run, const Outcome& outcome);
    void redownloaded(uint64_t run, const Outcome& outcome);

    // ---- timers: the owner calls runDue when the earliest due time has come ----
    std::optional<int64_t> nextDueMs() const;
    void runDue();

    // ---- persistence ----
    // Counts changes worth writing down (a task added, removed, its status or gateway id).
    uint64_t changeSerial() const { return serial_; }
    QueueState state() const;
    // Takes over a stored state after a start: tasks that were running come back queued when
    // their gateway id is known (they resume by polling it), else interrupted; every batch with a
    // task left to run is paused "restored" without a notice. Yields the tasks left to run.
    int restore(QueueState stored);

private:
    Task* find(const std::string& id);
    Batch* findBatch(const std::string& id);
    std::string nextId(char prefix);
    void touched() { ++serial_; }
    void setStatus(Task& t, TaskStatus s);
    bool startable(const Task& t) const;
    void startTask(Task& t);
    void switchModel(const Task& t, Batch& b);
    void checkBatchDone(const std::string& batchId);
    void finishRun(Task& t);
    TaskRequest requestOf(const Task& t) const;
    QueueSettings settings() const;

    QueueDeps d_;
    std::vector<Task> tasks_;  // oldest first
    std::map<std::string, Batch> batches_;
    uint64_t counter_ = 0;  // shared by task and batch ids
    int batchNo_ = 0;
    int running_ = 0;
    uint64_t serial_ = 0;
    uint64_t nextRun_ = 0;
    struct Live {
        std::string taskId;
        std::optional<double> precharge;
        bool redownload = false;
        int attempt = 0;
    };
    std::map<uint64_t, Live> runs_;                       // attempts under way
    std::map<std::string, std::pair<int64_t, int>> due_;  // task id -> (when, attempt) of a re-download
};

}  // namespace lumora::queue
