/*
 * Turns the queue's state into versioned JSON text and back. Writing emits every task and batch as
 * an object, tasks newest first, under version 1 and a timestamp. Reading reverses the tasks back
 * to oldest first and rebuilds each field through lenient helpers that turn a missing or mistyped
 * field into an empty, false or zero value. Only text that is not JSON counts as Unreadable; any
 * other wrong shape, or no usable task, returns with the snapshot's default kind and no state.
 */
#include "queue/snapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace lumora::queue {

namespace {

// Empty optional text is written as null; str reads null back as empty, so the field round-trips.
json orNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// A missing or non-string value, null included, reads as the empty string.
std::string str(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a string "true" or the number 1 reads as false.
bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Non-numbers and non-finite values count as absent, so each caller falls back to its own default.
std::optional<double> number(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

int integer(const json& o, const char* key) {
    auto v = number(o, key);
    if (!v || *v < -2e9 || *v > 2e9) return 0;
    return static_cast<int>(*v);
}

// Beyond 9e15, just under 2^53, a double no longer holds every integer exactly, so such values
// read as 0.
int64_t millis(const json& o, const char* key) {
    auto v = number(o, key);
    if (!v || std::fabs(*v) > 9e15) return 0;
    return static_cast<int64_t>(*v);
}

// Non-string elements are skipped: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> strings(const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const json& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

json taskToJSON(const Task& t) {
    json j = json::object();
    j["id"] = t.id;
    j["batchId"] = t.batchId;
    // A single task's 0 is written as null; reading treats null as absent and maps it back to 0.
    j["no"] = t.no > 0 ? json(t.no) : json(nullptr);
    j["kind"] = t.kind;
    j["model"] = t.model;
    j["prompt"] = t.prompt;
    j["ratio"] = t.ratio;
    j["resolution"] = t.resolution;
    j["transparent"] = t.transparent;
    j["duration"] = orNull(t.duration);
    j["refs"] = t.refs;
    j["saveDir"] = orNull(t.saveDir);
    j["group"] = orNull(t.group);
    j["label"] = orNull(t.label);
    j["status"] = statusName(t.status);
    j["progress"] = t.progress;
    j["createdAt"] = t.createdAt;
    j["cost"] = t.cost ? json(*t.cost) : json(nullptr);
    j["alternates"] = t.alternates;
    j["error"] = orNull(t.error);
    j["savedPath"] = t.savedPath;
    j["thumb"] = t.thumb;
    j["full"] = t.full;
    j["resultUrl"] = t.resultUrl;
    j["gatewayId"] = t.gatewayId;
    j["retried"] = t.retried;
    j["forced"] = t.forced;
    j["redownloading"] = t.redownloading;
    return j;
}

json batchToJSON(const Batch& b) {
    json fails = json::object();
    // kRetired is written as null rather than as int max; parsing turns null back into kRetired.
    for (const auto& [model, n] : b.modelFails) fails[model] = n == kRetired ? json(nullptr) : json(n);
    json j = json::object();
    j["id"] = b.id;
    j["no"] = b.no;
    j["total"] = b.total;
    j["createdAt"] = b.createdAt;
    j["startedAt"] = b.startedAt;
    j["kind"] = b.kind;
    j["paused"] = b.paused;
    j["pauseReason"] = b.pauseReason;
    j["pauseKind"] = pauseKindName(b.pauseKind);
    j["modelFails"] = fails;
    j["spent"] = b.spent;
    j["notified"] = b.notified;
    return j;
}

std::string snapshotText(const QueueState& s, int64_t at) {
    json tasks = json::array();
    // Stored newest first, the reverse of the state's order; parseSnapshot reverses it again.
    for (auto it = s.tasks.rbegin(); it != s.tasks.rend(); ++it) tasks.push_back(taskToJSON(*it));
    json batches = json::array();
    for (const Batch& b : s.batches) batches.push_back(batchToJSON(b));
    json j = json::object();
    j["v"] = 1;
    j["at"] = at;
    j["tasks"] = std::move(tasks);
    j["batches"] = std::move(batches);
    return dumpWireJSON(j);
}

StoredSnapshot parseSnapshot(std::string_view text) {
    StoredSnapshot out;
    Result<json> parsed = parseJSON(text);
    // Only text that fails to parse is Unreadable; every later early return keeps the default
    // kind.
    if (!parsed.ok()) {
        out.kind = StoredSnapshot::Kind::Unreadable;
        return out;
    }
    const json& snap = parsed.value;
    if (!snap.is_object()) return out;
    auto v = snap.find("v");
    auto tasks = snap.find("tasks");
    // A missing or non-integer version, or any version but 1, yields no state.
    if (v == snap.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return out;
    if (tasks == snap.end() || !tasks->is_array()) return out;

    // stored newest first; the queue holds them oldest first
    for (auto it = tasks->rbegin(); it != tasks->rend(); ++it) {
        const json& o = *it;
        if (!o.is_object()) continue;
        Task t;
        t.id = str(o, "id");
        auto status = statusFromName(str(o, "status"));
        // A task without an id or with an unknown status is dropped whole rather than guessed.
        if (t.id.empty() || !status) continue;
        t.status = *status;
        t.batchId = str(o, "batchId");
        // A negative number clamps to 0, the value of a single task.
        t.no = std::max(0, integer(o, "no"));
        t.kind = str(o, "kind");
        // An empty or missing kind falls back to image, as a new TaskSpec does.
        if (t.kind.empty()) t.kind = "image";
        t.model = str(o, "model");
        t.prompt = str(o, "prompt");
        t.ratio = str(o, "ratio");
        t.resolution = str(o, "resolution");
        t.transparent = flag(o, "transparent");
        t.duration = str(o, "duration");
        t.refs = strings(o, "refs");
        t.saveDir = str(o, "saveDir");
        t.group = str(o, "group");
        t.label = str(o, "label");
        t.progress = number(o, "progress").value_or(0);
        t.createdAt = millis(o, "createdAt");
        t.cost = number(o, "cost");
        t.alternates = strings(o, "alternates");
        t.error = str(o, "error");
        t.savedPath = str(o, "savedPath");
        t.thumb = str(o, "thumb");
        t.full = str(o, "full");
        t.resultUrl = str(o, "resultUrl");
        t.gatewayId = str(o, "gatewayId");
        t.retried = flag(o, "retried");
        t.forced = flag(o, "forced");
        t.redownloading = flag(o, "redownloading");
        out.state.tasks.push_back(std::move(t));
    }
    // With no usable task, batches are never read, so batches alone are never restored.
    if (out.state.tasks.empty()) return out;

    auto batches = snap.find("batches");
    if (batches != snap.end() && batches->is_array()) {
        for (const json& o : *batches) {
            // A batch without an id is skipped, as nothing could refer to it.
            if (!o.is_object() || str(o, "id").empty()) continue;
            Batch b;
            b.id = str(o, "id");
            b.no = integer(o, "no");
            b.total = integer(o, "total");
            b.createdAt = millis(o, "createdAt");
            b.startedAt = millis(o, "startedAt");
            b.kind = str(o, "kind");
            if (b.kind.empty()) b.kind = "image";
            b.paused = flag(o, "paused");
            b.pauseReason = str(o, "pauseReason");
            b.pauseKind = pauseKindFromName(str(o, "pauseKind"));
            auto fails = o.find("modelFails");
            if (fails != o.end() && fails->is_object()) {
                for (const auto& [model, n] : fails->items()) {
                    if (n.is_null()) {
                        b.modelFails[model] = kRetired;  // written as null: stays retired
                    } else if (n.is_number() && std::isfinite(n.get<double>()) && n.get<double>() >= 0 &&
                               n.get<double>() < 1e6) {
                        b.modelFails[model] = static_cast<int>(n.get<double>());
                    } else if (n.is_string()) {
                        // the page's records could hold a count as text
                        const std::string text = n.get<std::string>();
                        int count = 0;
                        // from_chars leaves count at 0 on text that is not a number or is out of
                        // range, and reads a leading number, so "3x" gives 3; "-2" parses as -2
                        // and clamps to 0.
                        std::from_chars(text.data(), text.data() + text.size(), count);
                        b.modelFails[model] = std::max(0, count);
                    }
                }
            }
            b.spent = number(o, "spent").value_or(0);
            b.notified = flag(o, "notified");
            out.state.batches.push_back(std::move(b));
        }
    }
    // The State kind is set only here, after at least one task was read.
    out.kind = StoredSnapshot::Kind::State;
    return out;
}

}  // namespace lumora::queue
