#pragma once
// The queue's state on disk: `queue.json` in the data folder, rewritten whole and renamed into
// place under the file's lock, at most once per 400 ms while the queue changes and at once on
// exit.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "queue/queue.h"
#include "queue/snapshot.h"

namespace lumora::queue {

inline constexpr int64_t kSaveDelayMs = 400;

// The file itself.
class QueueFile {
public:
    explicit QueueFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // A missing file reads as Nothing; an unreadable one as Unreadable (left where it is: the next
    // write replaces it).
    Result<StoredSnapshot> load() const;
    // Writes the text whole (mode 0600) under the file's lock.
    Error save(const std::string& text) const;

private:
    std::string path_;
};

// When to write: a change noted schedules one write 400 ms later; changes until then ride on it.
// Progress alone is no change (the queue's change count leaves it out). The owner calls `changed`
// after every operation on the queue and `runDue` when `nextDueMs` has come.
class QueuePersister {
public:
    using Writer = std::function<Error(const std::string& text)>;
    QueuePersister(const Queue& q, QueueClock& clock, Writer write)
        : q_(q), clock_(clock), write_(std::move(write)), saved_(q.changeSerial()) {}

    void changed();
    std::optional<int64_t> nextDueMs() const { return due_; }
    void runDue();
    // Writes at once when anything is unwritten (exit, sign-out).
    void flush();
    // Counts writes made (successful or not) and the last failure.
    int writes() const { return writes_; }
    const Error& lastError() const { return lastError_; }

private:
    void write();
    const Queue& q_;
    QueueClock& clock_;
    Writer write_;
    uint64_t saved_;
    std::optional<int64_t> due_;
    int writes_ = 0;
    Error lastError_;
};

}  // namespace lumora::queue
