/*
 * Builds the test doubles around a Queue so each test controls time, attempts and outside answers
 * by hand. ManualClock changes only when a test assigns `now`, FakeExecutor records every started
 * and re-download run and holds started ones open until the test takes them, and Values answers
 * settings, balance, notices and model capabilities from plain fields that tests read back. Rig
 * constructs these ahead of the Queue and passes their addresses in, then drives the queue through
 * helpers that settle attempts, fail a model's attempts, answer re-downloads and step the clock
 * through each due timer. Free helpers build the default capabilities, task specs and outcomes the
 * tests begin from.
 */
#pragma once
// The queue's test set-up: a clock that moves only when told, an executor whose attempts the
// test settles by hand, and the settings, balance, notices and models as plain values.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue.h"

namespace lumora::queue::testing {

class ManualClock : public QueueClock {
public:
    // Tests measure times as differences from this starting value, as t0 does in the re-download
    // tests.
    int64_t now = 1'700'000'000'000;
    int64_t nowMs() override { return now; }
};

struct FakeExecutor : TaskExecutor {
    std::vector<TaskRun> started, redownloads;  // every call, in order
    std::vector<TaskRun> open;                  // attempts not settled yet
    // When a test points this and Values::order at the same list, sent prompts and balance
    // refreshes land in one sequence.
    std::vector<std::string>* order = nullptr;  // prompts sent, beside other events

    void start(const TaskRun& run) override {
        started.push_back(run);
        open.push_back(run);
        if (order) order->push_back(run.request.prompt);
    }
    void redownload(const TaskRun& run) override { redownloads.push_back(run); }

    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const TaskRun& r : started) out.push_back(r.request.prompt);
        return out;
    }
    // Takes the oldest open attempt (of a prompt, or of a model when given).
    TaskRun take(const std::string& prompt = "", const std::string& model = "") {
        // An empty prompt or model matches anything; searching from the front gives the oldest
        // open attempt.
        auto it = std::find_if(open.begin(), open.end(), [&](const TaskRun& r) {
            return (prompt.empty() || r.request.prompt == prompt) && (model.empty() || r.request.model == model);
        });
        if (it == open.end()) {
            // A non-fatal failure, so the test goes on with a default-built TaskRun rather than
            // stopping here.
            ADD_FAILURE() << "no open attempt for prompt '" << prompt << "' model '" << model << "'";
            return {};
        }
        TaskRun r = *it;
        open.erase(it);
        return r;
    }
};

// One object serves as four dependencies, which is why Rig passes &v four times in QueueDeps.
struct Values : SettingsSource, Balance, Notifier, ModelCatalog {
    // Concurrency 10, automatic retry off, end-of-batch notices on; tests replace this through
    // Rig(QueueSettings).
    QueueSettings settings{10, false, true};
    double credits = 1000;
    int refreshes = 0;
    std::vector<std::pair<std::string, ToastKind>> toasts;
    std::map<std::string, ModelCaps> models;
    std::vector<std::string>* order = nullptr;

    QueueSettings queueSettings() override { return settings; }
    void adjust(double delta) override { credits += delta; }
    void refresh() override {
        ++refreshes;
        if (order) order->push_back("balance");
    }
    void toast(const std::string& text, ToastKind kind) override { toasts.emplace_back(text, kind); }
    // The prefix is why the fallback notices in the tests read 名A, 名B and 名C.
    std::string displayName(const std::string& key) override { return "名" + key; }
    // The second argument is ignored; a key missing from `models` gives nullopt, which the
    // fallback test uses for a model no longer offered.
    std::optional<ModelCaps> caps(const std::string& key, const std::string&) override {
        auto it = models.find(key);
        if (it == models.end()) return std::nullopt;
        return it->second;
    }
    bool toasted(const std::string& text) const {
        return std::any_of(toasts.begin(), toasts.end(), [&](const auto& t) { return t.first == text; });
    }
};

// Three ratios, two resolutions and up to four references; any other capability keeps its default.
inline ModelCaps caps() {
    ModelCaps c;
    c.ratios = {"1:1", "16:9", "9:16"};
    c.resolutions = {"1K", "2K"};
    c.maxReferenceImages = 4;
    return c;
}

inline TaskSpec oneTask(std::string prompt = "p") {
    TaskSpec s;
    s.kind = "image";
    s.model = "A";
    s.prompt = std::move(prompt);
    s.ratio = "1:1";
    s.resolution = "1K";
    return s;
}

inline std::vector<TaskSpec> specs(int n, const TaskSpec& base = oneTask()) {
    std::vector<TaskSpec> out;
    for (int i = 0; i < n; ++i) {
        TaskSpec s = base;
        // The base prompt "p" gives p1..pn, any other base gets the number appended, so
        // oneTask("a") gives a1, a2, and so on.
        s.prompt = base.prompt == "p" ? "p" + std::to_string(i + 1) : base.prompt + std::to_string(i + 1);
        out.push_back(s);
    }
    return out;
}

inline Outcome saved(const std::string& path = "/d/x.png") {
    Outcome o;
    o.ok = true;
    o.savedPath = path;
    o.thumb = "/localthumb?p=x";
    o.full = "/local?p=x";
    return o;
}

inline Outcome undownloaded(const std::string& url) {
    Outcome o;
    o.ok = true;
    o.undownloaded = true;
    o.resultUrl = url;
    return o;
}

// A queue with its fakes.
struct Rig {
    ManualClock clock;
    FakeExecutor exec;
    Values v;
    Queue q;

    // Queue holds pointers to the members above, so they must be declared, and therefore
    // constructed, before q; every rig offers A, B and C with the default capabilities.
    Rig() : q(QueueDeps{&clock, &v, &v, &v, &v, &exec}) { v.models = {{"A", caps()}, {"B", caps()}, {"C", caps()}}; }
    explicit Rig(QueueSettings s) : Rig() { v.settings = s; }

    // When set, answers every re-download as soon as it was asked for (after the call returned).
    std::function<Outcome(const TaskRun&)> redownloadAnswer;
    // Index of the next re-download to answer; each is answered once, in order.
    size_t answered = 0;
    void answerRedownloads() {
        // The size is re-read on every pass, so a re-download that an answer itself triggers is
        // answered in the same call.
        while (redownloadAnswer && answered < exec.redownloads.size()) {
            const TaskRun run = exec.redownloads[answered++];
            q.redownloaded(run.run, redownloadAnswer(run));
        }
    }

    void settle(const std::string& prompt, const Outcome& o) {
        // Takes the oldest open attempt of that prompt, then answers any re-download the settle
        // asked for.
        q.settle(exec.take(prompt).run, o);
        answerRedownloads();
    }
    void fail(const std::string& prompt, const std::string& text) { settle(prompt, Outcome::failure(text)); }
    void failModel(const std::string& model, int n) {
        // Each failure frees a slot and the queue can start the next attempt at once, so the
        // following take may find a newer attempt of the same model.
        for (int i = 0; i < n; ++i) q.settle(exec.take("", model).run, Outcome::failure("上游繁忙"));
    }
    // Moves time forward, firing every timer that falls due on the way.
    void advance(int64_t ms) {
        const int64_t end = clock.now + ms;
        // nextDueMs is asked again after each runDue because firing one timer can set another; max
        // keeps the clock from going back when a due time has already passed.
        while (auto due = q.nextDueMs()) {
            if (*due > end) break;
            clock.now = std::max(clock.now, *due);
            q.runDue();
            answerRedownloads();
        }
        clock.now = end;
    }
    const Task& byPrompt(const std::string& p) const {
        for (const Task& t : q.tasks()) {
            if (t.prompt == p) return t;
        }
        throw std::runtime_error("no task " + p);
    }
    int count(TaskStatus s) const {
        return static_cast<int>(
            std::count_if(q.tasks().begin(), q.tasks().end(), [&](const Task& t) { return t.status == s; }));
    }
};

}  // namespace lumora::queue::testing
