#pragma once
// The queue's state as JSON text: {"v": 1, "at": <ms>, "tasks": [...newest first], "batches":
// [...]}, with the page's own field names, so the snapshot the page kept in its local storage
// reads the same way. A model a batch retired is written as null and stays retired when read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/jsonio.h"
#include "queue/queue.h"

namespace lumora::queue {

json taskToJSON(const Task& t);
json batchToJSON(const Batch& b);
std::string snapshotText(const QueueState& s, int64_t at);

// What reading a snapshot found.
struct StoredSnapshot {
    enum class Kind { Nothing, Unreadable, State } kind = Kind::Nothing;
    QueueState state;  // tasks oldest first; only tasks with an id and a known status
};

// Text that is not JSON is Unreadable; another version, no task list or no usable task is Nothing.
// Members of the wrong type read as absent; the tasks are taken as stored (the running ones are
// the queue's to handle, see Queue::restore).
StoredSnapshot parseSnapshot(std::string_view text);

}  // namespace lumora::queue
