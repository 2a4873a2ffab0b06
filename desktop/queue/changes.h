#pragma once
// What changed in the queue since the last look, for the pages' "queue" event: the tasks and
// batches whose records differ from the ones sent last time, and the ids of those gone. A running
// task's shown progress is computed at the time asked, so it moves while the task runs.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/jsonio.h"
#include "queue/queue.h"

namespace lumora::queue {

class ChangeTracker {
public:
    // {"tasks": [...], "removed": [ids], "batches": [...], "removedBatches": [ids]}, or null when
    // nothing changed. Tasks go newest first, as the page lists them.
    json changes(const Queue& q, int64_t nowMs);
    // Every task and batch, as a page that opens (or reloads) takes them; what it has is sent.
    json everything(const Queue& q, int64_t nowMs);

private:
    std::unordered_map<std::string, std::string> tasks_, batches_;  // id -> JSON text last sent
};

// A task as the pages see it, with its progress at `nowMs`.
json taskView(const Task& t, int64_t nowMs);

}  // namespace lumora::queue
