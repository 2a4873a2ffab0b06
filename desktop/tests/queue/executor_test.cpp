// The thread executor: a resumed attempt is handed its gateway id, ids noted while it runs reach
// the task, and every outcome (generation and re-download) comes back through the service.
#include "queue/executor.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/queue/queue_fakes.h"

namespace lumora::queue {
namespace {

using namespace testing;

// Polls the condition every 2 ms on the steady clock and gives up after 20 s; the executor runs
// attempts on its own threads, so outcomes can only be seen by polling the service.
template <class F>
bool waitUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(QueueThreadExecutor, ResumesByTheKeptIdCreatesTheRestAndDeliversEveryOutcome) {
    // Guards resumedWith and creations, because generate is called from the executor's threads at
    // the same time.
    std::mutex mu;
    std::map<std::string, std::string> resumedWith;  // prompt -> id handed in
    int creations = 0;
    ExecutorFunctions fns;
    // Records the id each attempt was handed; only an attempt with no id counts as a creation and
    // reports a new id through noteId; p3 yields an undownloaded result, p4 a failure and the
    // others a saved file.
    fns.generate = [&](const TaskRequest& req, const std::string& resumeId,
                       const std::function<void(const std::string&)>& noteId) {
        {
            std::lock_guard lock(mu);
            resumedWith[req.prompt] = resumeId;
            if (resumeId.empty()) ++creations;
        }
        if (resumeId.empty()) noteId("new-" + req.prompt);
        if (req.prompt == "p3") return undownloaded("https://gw/p3.png");
        if (req.prompt == "p4") return Outcome::failure("上游繁忙");
        return saved("/out/" + req.prompt + ".png");
    };
    std::atomic<int> redownloads{0};
    // Only p3's result is undownloaded, so this is the one URL that may arrive here.
    fns.redownload = [&](const std::string& url, const TaskRequest&) {
        ++redownloads;
        EXPECT_EQ(url, "https://gw/p3.png");
        return saved("/out/p3-again.png");
    };
    ThreadExecutor exec(fns);
    ManualClock clock;
    Values v;
    // One Values object stands for all four outside dependencies, and attach lets the executor
    // hand outcomes back to this service.
    QueueService service(QueueDeps{&clock, &v, &v, &v, &v, &exec}, [](const std::string&) { return Error{}; });
    exec.attach(&service);
    service.start();

    QueueState stored;
    Batch b;
    b.id = "b1_1";
    b.total = 4;
    stored.batches.push_back(b);
    for (int i = 1; i <= 4; ++i) {
        Task t;
        // Ids start at t1_2, so p1 is t1_2, p3 is t1_4 and p4 is t1_5, the mapping the final
        // checks rely on.
        t.id = "t1_" + std::to_string(i + 1);
        t.batchId = b.id;
        t.prompt = "p" + std::to_string(i);
        t.kind = "image";
        t.model = "A";
        t.status = TaskStatus::Running;
        if (i <= 2) t.gatewayId = "gw-" + t.prompt;  // created before the stop
        stored.tasks.push_back(t);
    }
    service.with([&](Queue& q) {
        q.restore(stored);
        q.resumeBatch(b.id);
    });
    // First pass: p1 and p2 resume by their kept ids and finish, while p3 and p4 have no id and
    // come back interrupted instead of being created.
    ASSERT_TRUE(waitUntil([&] {
        return service.with([](Queue& q) {
            const BatchStats s = q.batchStats("b1_1");
            return s.active == 0 && s.interrupted == 2 && s.done == 2;
        });
    }));
    // the two without an id came back interrupted: only the user's 重新生成 pays for them again
    service.with([](Queue& q) {
        for (const Task& t : q.tasks()) {
            // Forcing the two interrupted tasks creates them: p3's undownloaded result passes
            // through one re-download to done and p4 fails, giving done 3 and failed 1.
            if (t.status == TaskStatus::Interrupted) q.forceRetry(t.id);
        }
    });
    ASSERT_TRUE(waitUntil([&] {
        return service.with([](Queue& q) {
            const BatchStats s = q.batchStats("b1_1");
            return s.active == 0 && s.done == 3 && s.failed == 1;
        });
    }));
    // Joining first ends the executor's threads, after which resumedWith and creations are read
    // without the lock.
    exec.join();
    service.stop();
    EXPECT_EQ(resumedWith["p1"], "gw-p1");
    EXPECT_EQ(resumedWith["p2"], "gw-p2");
    EXPECT_EQ(resumedWith["p3"], "");
    EXPECT_EQ(creations, 2);
    EXPECT_EQ(redownloads.load(), 1);
    service.with([](Queue& q) {
        EXPECT_EQ(q.task("t1_4")->savedPath, "/out/p3-again.png");
        EXPECT_EQ(q.task("t1_5")->error, "上游繁忙");
        EXPECT_EQ(q.task("t1_2")->savedPath, "/out/p1.png");
    });
}

}  // namespace
}  // namespace lumora::queue
