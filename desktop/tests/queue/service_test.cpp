// The queue as a service: executors report from threads of their own, the limit holds under
// them, and queue.json holds the end state after the stop.
#include "queue/service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/snapshot.h"
#include "tests/queue/queue_fakes.h"
#include "tests/test_support.h"

namespace lumora::queue {
namespace {

using namespace testing;

// Runs each attempt on a thread of its own, which reports back once the test lets it.
struct ThreadExecutor : TaskExecutor {
    QueueService* service = nullptr;
    std::atomic<int> running{0}, most{0}, starts{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    std::mutex mu;

    void start(const TaskRun& run) override {
        ++starts;
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        std::lock_guard lock(mu);
        threads.emplace_back([this, run] {
            while (!release.load()) std::this_thread::yield();
            service->noteGatewayId(run.run, "gw-" + run.taskId);
            --running;
            service->settle(run.run, saved("/out/" + run.taskId + ".png"));
        });
    }
    void redownload(const TaskRun&) override {}
    void join() {
        std::lock_guard lock(mu);
        for (std::thread& t : threads) t.join();
        threads.clear();
    }
};

// Waits until `done` holds, at most 20 s.
template <class F>
bool waitUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(QueueServiceTest, RunsABatchFromExecutorThreadsWithinTheLimitAndWritesTheEndState) {
    lumora::testing::TempDir dir;
    QueueFile file(dir / "queue.json");
    WallClock clock;
    Values v;
    v.settings.concurrency = 5;
    ThreadExecutor exec;
    QueueService service(QueueDeps{&clock, &v, &v, &v, &v, &exec},
                         [&](const std::string& text) { return file.save(text); });
    exec.service = &service;
    service.start();
    service.with([](Queue& q) { return q.enqueueBatch(specs(100)); });
    EXPECT_TRUE(waitUntil([&] { return exec.starts.load() == 5; }));
    exec.release = true;
    EXPECT_TRUE(waitUntil(
        [&] { return service.with([](Queue& q) { return q.batchStats(q.tasks().front().batchId).done == 100; }); }));
    exec.join();
    service.stop();
    EXPECT_EQ(exec.starts.load(), 100);
    EXPECT_LE(exec.most.load(), 5);
    EXPECT_GE(service.writes(), 1);

    Result<StoredSnapshot> back = file.load();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value.kind, StoredSnapshot::Kind::State);
    ASSERT_EQ(back.value.state.tasks.size(), 100u);
    for (const Task& t : back.value.state.tasks) {
        EXPECT_EQ(t.status, TaskStatus::Done);
        EXPECT_EQ(t.savedPath, "/out/" + t.id + ".png");
        EXPECT_EQ(t.gatewayId, "");  // a settled attempt keeps no id
    }
}

}  // namespace
}  // namespace lumora::queue
