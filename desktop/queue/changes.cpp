/*
 * Builds the pages' queue event by comparing each task's and batch's JSON text with the text last
 * sent for that id, kept in the tracker's two maps. changes walks the queue, stores any new text
 * and reports ids no longer present as removed. everything empties both maps first, so every
 * record counts as changed. A running task's view carries progress computed from nowMs, so its
 * text changes whenever that value moves.
 */
#include "queue/changes.h"

#include <unordered_set>

#include "queue/snapshot.h"

namespace lumora::queue {

json taskView(const Task& t, int64_t nowMs) {
    json j = taskToJSON(t);
    // Progress is derived from the time since runStartedAt, not stored; e.g. an image running for
    // 10000 ms shows 1 - e^(-1.1) ≈ 0.67.
    if (t.status == TaskStatus::Running) j["progress"] = simulatedProgress(nowMs - t.runStartedAt, t.kind);
    return j;
}

json ChangeTracker::everything(const Queue& q, int64_t nowMs) {
    // With the remembered texts gone, every current task and batch differs, and nothing can read
    // as removed.
    tasks_.clear();
    batches_.clear();
    json out = changes(q, nowMs);
    // An empty queue makes changes return null, but a page that opens still needs the four empty
    // lists.
    if (out.is_null())
        out = json{{"tasks", json::array()},
                   {"removed", json::array()},
                   {"batches", json::array()},
                   {"removedBatches", json::array()}};
    return out;
}

json ChangeTracker::changes(const Queue& q, int64_t nowMs) {
    json tasks = json::array(), removed = json::array(), batches = json::array(), removedBatches = json::array();
    std::unordered_set<std::string> seen;
    // Walking backwards gives newest first, since tasks are appended as they are made.
    for (auto it = q.tasks().rbegin(); it != q.tasks().rend(); ++it) {
        seen.insert(it->id);
        json view = taskView(*it, nowMs);
        std::string text = view.dump();
        // operator[] inserts an empty text for an id seen for the first time, so a new task's dump
        // always differs and is sent.
        auto& last = tasks_[it->id];
        if (last == text) continue;
        last = std::move(text);
        tasks.push_back(std::move(view));
    }
    // Any remembered id not met in this pass is reported once and forgotten.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        removed.push_back(it->first);
        it = tasks_.erase(it);
    }
    std::unordered_set<std::string> seenBatches;
    for (const auto& [id, b] : q.batches()) {
        seenBatches.insert(id);
        json view = batchToJSON(b);
        std::string text = view.dump();
        auto& last = batches_[id];
        if (last == text) continue;
        last = std::move(text);
        batches.push_back(std::move(view));
    }
    for (auto it = batches_.begin(); it != batches_.end();) {
        if (seenBatches.count(it->first)) {
            ++it;
            continue;
        }
        removedBatches.push_back(it->first);
        it = batches_.erase(it);
    }
    if (tasks.empty() && removed.empty() && batches.empty() && removedBatches.empty()) return nullptr;
    return json{{"tasks", std::move(tasks)},
                {"removed", std::move(removed)},
                {"batches", std::move(batches)},
                {"removedBatches", std::move(removedBatches)}};
}

}  // namespace lumora::queue
