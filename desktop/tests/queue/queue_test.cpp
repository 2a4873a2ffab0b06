/*
 * Drives Queue through the Rig to check scheduling under the concurrency limit, the pre-charge and
 * refund of credits, the pause on missing credits, automatic retries, the timed re-download
 * series, end-of-batch notices, restoring a stored queue, gateway ids, list operations and the
 * change serial. Each test enqueues specs, settles or fails the attempts FakeExecutor holds open
 * and advances the ManualClock, then reads back the started runs, the credits, refreshes and
 * toasts in Values, and the tasks' state.
 */
#include "queue/queue.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/queue/queue_fakes.h"

namespace lumora::queue {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Limit 3 with ten tasks: p1..p3 start at once and settling p2 frees the slot for p4; tasks in a
// batch are numbered from 1.
TEST(QueueScheduling, StartsTheOldestUpToTheLimitAndTheNextWhenOneSettles) {
    Rig r({3, false, true});
    const std::string b = r.q.enqueueBatch(specs(10));
    EXPECT_EQ(r.exec.prompts(), (Strings{"p1", "p2", "p3"}));
    std::vector<int> nos;
    for (const Task& t : r.q.tasks()) nos.push_back(t.no);
    EXPECT_EQ(nos, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(r.q.batch(b)->total, 10);
    r.settle("p2", saved());
    EXPECT_EQ(r.exec.prompts(), (Strings{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(r.count(TaskStatus::Running), 3);
    EXPECT_EQ(r.q.runningCount(), 3);
    // a single task has no number
    r.q.enqueueBatch({oneTask("alone")});
    EXPECT_EQ(r.byPrompt("alone").no, 0);
}

TEST(QueueScheduling, SendsTheFreedSlotsNextTaskBeforeReadingTheBalanceAgain) {
    Rig r({1, false, false});
    Strings order;
    r.exec.order = &order;
    r.v.order = &order;
    r.q.enqueueBatch(specs(3));
    r.settle("p1", saved());
    r.fail("p2", "服务器错误");
    // Each settle, success or failure, starts the freed slot's next task before the balance is
    // refreshed: p1 then p2 start, settling p1 sends p2... p3 follows only after the failure of p2
    // and before its refresh.
    EXPECT_EQ(order, (Strings{"p1", "p2", "balance", "p3", "balance"}));
}

// The limit counts all batches and kinds together: with 4, the older image batch takes every slot
// and no video starts; with 10, all ten start.
TEST(QueueScheduling, SharesTheLimitBetweenBatchesAndKindsOldestBatchFirst) {
    Rig r({4, false, true});
    r.q.enqueueBatch(specs(5, oneTask("a")));
    TaskSpec video = oneTask("v");
    video.kind = "video";
    r.q.enqueueBatch(specs(5, video));
    EXPECT_EQ(r.exec.prompts(), (Strings{"a1", "a2", "a3", "a4"}));

    Rig wide({10, false, true});
    wide.q.enqueueBatch(specs(5));
    wide.q.enqueueBatch(specs(5, video));
    EXPECT_EQ(wide.exec.started.size(), 10u);
}

// After the limit drops from 4 to 2, settling p1 leaves 3 running and starts nothing; raised to 6,
// one pump starts 3 more, so 4 + 3 = 7 runs in all.
TEST(QueueScheduling, AppliesAChangedLimitAtTheNextPumpAndNeverStopsRunningTasks) {
    Rig r({4, false, true});
    r.q.enqueueBatch(specs(8));
    r.v.settings.concurrency = 2;
    r.settle("p1", saved());
    EXPECT_EQ(r.exec.started.size(), 4u);  // 3 still running, above the new limit
    EXPECT_EQ(r.count(TaskStatus::Running), 3);
    r.v.settings.concurrency = 6;
    r.q.pump();
    EXPECT_EQ(r.exec.started.size(), 7u);
}

// A setting of 0 or below falls back to 10, and one above 50 is cut to 50; 60 tasks make the upper
// cap visible.
TEST(QueueScheduling, ClampsTheConcurrencySetting) {
    struct Case {
        int setting, expected;
    };
    for (const Case& c : {Case{0, 10}, Case{-3, 10}, Case{1, 1}, Case{50, 50}, Case{51, 50}, Case{1000, 50}}) {
        Rig r({c.setting, false, true});
        r.q.enqueueBatch(specs(60));
        EXPECT_EQ(static_cast<int>(r.exec.started.size()), c.expected) << c.setting;
    }
}

// Fields the spec leaves unset go out empty, and a first attempt carries no gateway id.
TEST(QueueScheduling, SendsTheRequestFieldsOfTheTask) {
    Rig r;
    TaskSpec s = oneTask();
    s.refs = {"/r/a.png"};
    s.transparent = true;
    s.cost = 8;
    s.group = "g";
    r.q.enqueueBatch({s});
    const TaskRequest& req = r.exec.started.at(0).request;
    EXPECT_EQ(req.kind, "image");
    EXPECT_EQ(req.model, "A");
    EXPECT_EQ(req.prompt, "p");
    EXPECT_EQ(req.ratio, "1:1");
    EXPECT_EQ(req.resolution, "1K");
    EXPECT_TRUE(req.transparent);
    EXPECT_EQ(req.duration, "");
    EXPECT_EQ(req.refs, Strings{"/r/a.png"});
    EXPECT_EQ(req.group, "g");
    EXPECT_EQ(req.label, "");
    EXPECT_EQ(r.exec.started[0].gatewayId, "");
}

// The 16 is taken from the local balance at start (100 → 84), given back when the attempt fails
// (84 → 100), and one refresh asks for the real figure.
TEST(QueueBalance, PreChargesAtStartAndRefundsAFailureUntilTheRealBalanceArrives) {
    Rig r;
    r.v.credits = 100;
    TaskSpec s = oneTask();
    s.cost = 16;
    r.q.enqueueBatch({s});
    EXPECT_EQ(r.v.credits, 84);
    r.fail("p", "上游超时");
    EXPECT_EQ(r.v.credits, 100);
    EXPECT_EQ(r.v.refreshes, 1);
    EXPECT_EQ(r.q.tasks()[0].status, TaskStatus::Failed);
    EXPECT_EQ(r.q.tasks()[0].error, "上游超时");
}

// Only p1's 16 stays spent: p2's 16 comes back on failure and p3 leaves the balance untouched, so
// 100 − 16 = 84, matching the batch's spent; an empty failure text is stored as 生成失败.
TEST(QueueBalance, KeepsTheChargeOfASuccessInTheBatchSpending) {
    Rig r;
    r.v.credits = 100;
    std::vector<TaskSpec> list = specs(3);
    list[0].cost = 16;
    list[1].cost = 16;
    const std::string b = r.q.enqueueBatch(list);
    r.settle("p1", saved());
    r.fail("p2", "");
    r.settle("p3", saved());
    EXPECT_EQ(r.v.credits, 84);
    EXPECT_EQ(r.q.batch(b)->spent, 16);
    EXPECT_EQ(r.byPrompt("p2").error, "生成失败");
}

// Image reaches 1 − e^−1.1 at 10 s and video 1 − e^(−2.2·10/300) at the same time; at 70 s image
// reads exactly 0.9, and a negative elapsed time reads 0.
TEST(QueueProgress, FollowsTheSimulatedCurveOfEachKind) {
    EXPECT_NEAR(simulatedProgress(10'000, "image"), 1 - std::exp(-1.1), 1e-9);
    EXPECT_NEAR(simulatedProgress(10'000, "video"), 1 - std::exp(-2.2 * 10'000 / 300'000.0), 1e-9);
    EXPECT_EQ(simulatedProgress(70'000, "image"), 0.9);
    EXPECT_EQ(simulatedProgress(-5, "image"), 0);
}

// Cost 10 and limit 3: three start, 100 → 70; p1's credit failure pauses the batch with one Warn
// notice and p4 is left waiting.
TEST(QueueCreditPause, PausesOnceRequeuesAndRefundsEveryOutOfCreditFailureAndResumes) {
    Rig r({3, false, true});
    r.v.credits = 100;
    TaskSpec s = oneTask();
    s.cost = 10;
    const std::string b = r.q.enqueueBatch(specs(4, s));
    EXPECT_EQ(r.v.credits, 70);
    r.fail("p1", "余额不足，请充值");
    const Batch* batch = r.q.batch(b);
    EXPECT_TRUE(batch->paused);
    EXPECT_EQ(batch->pauseKind, PauseKind::Credits);
    EXPECT_EQ(batch->pauseReason, kCreditPauseReason);
    ASSERT_EQ(r.v.toasts.size(), 1u);
    EXPECT_EQ(r.v.toasts[0], std::make_pair(std::string(kCreditPauseReason), ToastKind::Warn));
    EXPECT_EQ(r.exec.started.size(), 3u);  // p4 stays waiting
    // a second failure of the same kind in the already paused batch
    r.fail("p2", "Insufficient credits");
    EXPECT_EQ(r.v.toasts.size(), 1u);
    // Every credit failure refunds its 10 (70 → 80 after p1, → 90 after p2), sends the task back
    // to Queued and asks for no refresh.
    EXPECT_EQ(r.v.credits, 90);
    EXPECT_EQ(r.byPrompt("p2").status, TaskStatus::Queued);
    EXPECT_EQ(r.v.refreshes, 0);
    // a success inside the paused batch gives no batch notice
    r.settle("p3", saved());
    EXPECT_EQ(r.v.toasts.size(), 1u);
    EXPECT_EQ(r.exec.started.size(), 3u);

    // Resuming sends the requeued p1 and p2 and then the never-started p4, and the final notice
    // counts all four tasks.
    r.q.resumeBatch(b);
    const Strings sent = r.exec.prompts();
    const Strings resumed(sent.begin() + 3, sent.end());
    EXPECT_EQ(resumed, (Strings{"p1", "p2", "p4"}));
    for (const char* p : {"p1", "p2", "p4"}) r.settle(p, saved());
    EXPECT_EQ(r.v.toasts.back(), std::make_pair(std::string("这一批 4 张全部完成"), ToastKind::Ok));
}

TEST(QueueCreditPause, RecognisesTheTextsOfMissingCredits) {
    struct Case {
        const char* text;
        bool credits;
    };
    for (const Case& c : {Case{"积分不足", true}, Case{"账户余额不足，请充值", true}, Case{"INSUFFICIENT quota", true},
                          Case{"Not Enough Credits left", true}, Case{"上游超时", false}, Case{"credit card", false}}) {
        // Both English texts match despite their capitals, while "credit card" does not, so the
        // word credit alone is not enough.
        EXPECT_EQ(isOutOfCredits(c.text), c.credits) << c.text;
    }
}

// A restored running task without a gateway id comes back Interrupted; once forced, its credit
// failure returns it to Queued with the forced mark cleared, so a pump in the paused batch leaves
// it waiting.
TEST(QueueCreditPause, ClearsTheForcedMarkOfATaskSentBackForLackOfCredits) {
    Rig r;
    QueueState stored;
    Task t;
    t.id = "t1";
    t.batchId = "b1";
    t.kind = "image";
    t.model = "A";
    t.prompt = "x";
    t.status = TaskStatus::Running;
    stored.tasks.push_back(t);
    Batch b;
    b.id = "b1";
    b.no = 3;
    b.total = 1;
    stored.batches.push_back(b);
    EXPECT_EQ(r.q.restore(stored), 1);
    r.q.forceRetry("t1");
    r.fail("x", "积分不足");
    EXPECT_EQ(r.q.task("t1")->status, TaskStatus::Queued);
    EXPECT_FALSE(r.q.task("t1")->forced);
    r.q.pump();
    EXPECT_EQ(r.exec.started.size(), 1u);
}

// With automatic retry on, an ordinary failure gets one more attempt and a success then keeps the
// 5 charged (50 → 45); a reference-image problem, in either language, is final at once and adds
// nothing to the model's failure count.
TEST(QueueAutomaticRetry, RetriesAnOrdinaryFailureOnceAndAReferenceProblemNever) {
    struct Case {
        bool autoRetry;
        std::vector<std::string> errors;  // "" for a success
        size_t calls;
        TaskStatus status;
        int fails;
    };
    const std::vector<Case> cases = {
        {true, {"网关超时", "网关超时"}, 2, TaskStatus::Failed, 1},
        {true, {"网关超时", ""}, 2, TaskStatus::Done, 0},
        {false, {"网关超时"}, 1, TaskStatus::Failed, 1},
        {true, {"参考图「a.png」太大，请换一张"}, 1, TaskStatus::Failed, 0},
        {true, {"upstream: Reference image too large"}, 1, TaskStatus::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors[0]);
        Rig r({10, c.autoRetry, true});
        r.v.credits = 50;
        TaskSpec s = oneTask();
        s.cost = 5;
        const std::string b = r.q.enqueueBatch({s});
        for (const std::string& e : c.errors) {
            if (e.empty())
                r.settle("p", saved());
            else
                r.fail("p", e);
        }
        EXPECT_EQ(r.exec.started.size(), c.calls);
        EXPECT_EQ(r.q.tasks()[0].status, c.status);
        EXPECT_EQ(r.v.credits, c.status == TaskStatus::Done ? 45 : 50);
        // A model absent from modelFails counts as zero failures.
        auto f = r.q.batch(b)->modelFails.find("A");
        EXPECT_EQ(f == r.q.batch(b)->modelFails.end() ? 0 : f->second, c.fails);
    }
}

// An undownloaded result is fetched at once and again 5, 15 and 30 s after the settle; after the
// fourth failure no timer is left and the task stays Undownloaded with its URL.
TEST(QueueRedownload, TriesAtZeroFiveFifteenAndThirtySecondsThenLeavesTheTaskUndownloaded) {
    Rig r;
    TaskSpec s = oneTask();
    s.kind = "video";
    s.duration = "5s";
    s.transparent = true;
    s.group = "g";
    r.q.enqueueBatch({s});
    const int64_t t0 = r.clock.now;
    std::vector<int64_t> times;
    r.redownloadAnswer = [&](const TaskRun&) {
        times.push_back(r.clock.now - t0);
        return Outcome::failure("下载失败");
    };
    r.settle("p", undownloaded("https://gw/r.mp4"));
    r.advance(120'000);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 5000, 15000, 30000}));
    const Task& t = r.q.tasks()[0];
    EXPECT_EQ(t.status, TaskStatus::Undownloaded);
    EXPECT_FALSE(t.redownloading);
    EXPECT_EQ(t.resultUrl, "https://gw/r.mp4");
    EXPECT_FALSE(r.q.nextDueMs());
    const TaskRun& first = r.exec.redownloads.at(0);
    EXPECT_EQ(first.resultUrl, "https://gw/r.mp4");
    // The re-download request keeps kind, duration and group from the task but goes out with
    // transparent off.
    EXPECT_FALSE(first.request.transparent);
    EXPECT_EQ(first.request.kind, "video");
    EXPECT_EQ(first.request.duration, "5s");
    EXPECT_EQ(first.request.group, "g");
}

TEST(QueueRedownload, StartsAFreshSeriesInPlaceOfTheWaitingAttemptNeverTwoAtOnce) {
    Rig r;
    r.q.enqueueBatch({oneTask()});
    const int64_t t0 = r.clock.now;
    std::vector<int64_t> times;
    r.redownloadAnswer = [&](const TaskRun&) {
        times.push_back(r.clock.now - t0);
        return Outcome::failure("下载失败");
    };
    r.settle("p", undownloaded("u"));
    r.advance(7000);  // attempts at 0 and 5 s; the next waits for 15 s
    const std::string id = r.q.tasks()[0].id;
    // Leaving the 7 s request unanswered keeps it running, so the second click finds an attempt in
    // flight.
    r.redownloadAnswer = nullptr;
    r.q.redownloadTask(id, 0);  // the card's 重下 at 7 s
    r.q.redownloadTask(id, 0);  // a second click while it runs starts nothing
    EXPECT_EQ(r.exec.redownloads.size(), 3u);
    r.redownloadAnswer = [&](const TaskRun&) {
        times.push_back(r.clock.now - t0);
        return Outcome::failure("下载失败");
    };
    r.answerRedownloads();
    r.advance(60'000);
    // The click at 7 s replaces the attempt waiting for 15 s and starts a new series on the same
    // 0, 5, 15, 30 s offsets: 7, 12, 22 and 37 s.
    EXPECT_EQ(times, (std::vector<int64_t>{0, 5000, 7000, 12000, 22000, 37000}));
    EXPECT_FALSE(r.q.nextDueMs());
}

// The batch notice already counted p1 as downloading; a later successful fetch makes it Done with
// its path and gives no second notice.
TEST(QueueRedownload, MarksTheTaskDoneWhenALaterAttemptSucceedsAfterTheBatchGaveItsNotice) {
    Rig r;
    r.q.enqueueBatch(specs(2));
    r.settle("p1", undownloaded("https://gw/r.png"));
    r.settle("p2", saved("/d/s.png"));
    const std::pair<std::string, ToastKind> notice{"这一批完成 1 张，1 张已生成、正在自动下载到本机", ToastKind::Warn};
    ASSERT_EQ(r.v.toasts.size(), 1u);
    EXPECT_EQ(r.v.toasts[0], notice);
    r.q.redownloaded(r.exec.redownloads.at(0).run, Outcome::failure("下载失败"));
    r.advance(5000);
    r.q.redownloaded(r.exec.redownloads.at(1).run, saved("/d/r.png"));
    EXPECT_EQ(r.count(TaskStatus::Done), 2);
    EXPECT_EQ(r.byPrompt("p1").savedPath, "/d/r.png");
    EXPECT_EQ(r.v.toasts.size(), 1u);
}

// Failures mention the refund, a single-task batch gets 生成完成, and a batch whose only task failed
// gives no notice.
TEST(QueueNotices, GivesTheEndOfBatchNoticeOfItsOutcomes) {
    struct Case {
        Strings outcomes;
        std::string text;  // "" for none
        ToastKind kind;
    };
    const std::vector<Case> cases = {
        {{"ok", "ok", "ok", "fail"}, "这一批完成 3 张，失败 1 张（失败已自动退回积分）", ToastKind::Warn},
        {{"ok", "ok"}, "这一批 2 张全部完成", ToastKind::Ok},
        {{"ok", "fail", "undl"},
         "这一批完成 1 张，失败 1 张（失败已自动退回积分），1 张已生成、正在自动下载到本机",
         ToastKind::Warn},
        {{"ok"}, "生成完成", ToastKind::Ok},
        {{"fail"}, "", ToastKind::Info},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig r;
        r.q.enqueueBatch(specs(static_cast<int>(c.outcomes.size())));
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            const std::string p = "p" + std::to_string(i + 1);
            if (c.outcomes[i] == "ok") r.settle(p, saved());
            if (c.outcomes[i] == "fail") r.fail(p, "失败了");
            if (c.outcomes[i] == "undl") r.settle(p, undownloaded("u"));
        }
        if (c.text.empty()) {
            EXPECT_TRUE(r.v.toasts.empty());
        } else {
            ASSERT_EQ(r.v.toasts.size(), 1u);
            EXPECT_EQ(r.v.toasts[0], std::make_pair(c.text, c.kind));
        }
    }
}

// A batch that has notified stays silent after its failed task is retried and succeeds; with
// notices off neither new batch notifies.
TEST(QueueNotices, NotifiesOnceAndNotAtAllWhenNoticesAreOff) {
    Rig r;
    r.q.enqueueBatch(specs(2));
    r.fail("p1", "失败了");
    r.settle("p2", saved());
    EXPECT_EQ(r.v.toasts.size(), 1u);
    r.q.retryFailed();
    r.settle("p1", saved());
    EXPECT_EQ(r.v.toasts.size(), 1u);

    r.v.settings.notifyOnDone = false;
    r.q.enqueueBatch(specs(2, oneTask("x")));
    r.q.enqueueBatch({oneTask("y")});
    r.settle("x1", saved());
    r.settle("x2", saved());
    r.settle("y", saved());
    EXPECT_EQ(r.v.toasts.size(), 1u);
}

// A stored queue of one batch: the first `running` tasks were running, the rest queued.
QueueState storedBatch(int running, int queued) {
    QueueState s;
    Batch b;
    b.id = "b1_1";
    b.no = 7;
    b.total = running + queued;
    s.batches.push_back(b);
    for (int i = 0; i < running + queued; ++i) {
        Task t;
        t.id = "t1_" + std::to_string(i + 2);
        t.batchId = b.id;
        t.no = i + 1;
        t.kind = "image";
        t.model = "A";
        t.prompt = "p" + std::to_string(i + 1);
        t.ratio = "1:1";
        t.status = i < running ? TaskStatus::Running : TaskStatus::Queued;
        s.tasks.push_back(t);
    }
    return s;
}

// Restoring one running and two queued gives 3, with p1 Interrupted in a paused batch; forcing
// queued p2 starts nothing, forcing p1 starts it once however often the queue pumps, and another
// batch's task still starts normally.
TEST(QueueForcedRetry, StartsAnInterruptedTaskInAPausedBatchExactlyOnceHoweverOftenTheQueuePumps) {
    Rig r({5, false, true});
    EXPECT_EQ(r.q.restore(storedBatch(1, 2)), 3);
    const std::string interrupted = r.byPrompt("p1").id;
    EXPECT_EQ(r.byPrompt("p1").status, TaskStatus::Interrupted);
    r.q.forceRetry(r.byPrompt("p2").id);  // only interrupted tasks can be forced
    EXPECT_TRUE(r.exec.started.empty());
    r.q.forceRetry(interrupted);
    EXPECT_EQ(r.q.task(interrupted)->status, TaskStatus::Running);
    for (int i = 0; i < 3; ++i) r.q.pump();
    r.q.enqueueBatch({oneTask("other")});
    EXPECT_EQ(r.exec.prompts(), (Strings{"p1", "other"}));
    r.settle("p1", saved());
    EXPECT_EQ(r.q.task(interrupted)->status, TaskStatus::Done);
    EXPECT_EQ(r.exec.started.size(), 2u);
}

TEST(QueueRestore, BringsUnfinishedTasksBackPausedAndCountsWhatIsLeft) {
    Rig r({2, false, true});
    QueueState s = storedBatch(2, 5);
    s.tasks[1].gatewayId = "gw-task-2";  // created at the gateway before the stop
    Task done = s.tasks[0];
    done.id = "t1_40";
    done.status = TaskStatus::Done;
    done.prompt = "done";
    s.tasks.push_back(done);
    Task orphan = s.tasks[2];
    orphan.id = "t1_41";
    orphan.batchId = "b_gone";
    orphan.kind = "video";
    s.tasks.push_back(orphan);
    // The done task is left out of the count, and the task whose batch is missing gets a paused
    // batch of its own.
    EXPECT_EQ(r.q.restore(s), 8);  // 1 interrupted, 1 to resume, 6 queued
    EXPECT_EQ(r.byPrompt("p1").status, TaskStatus::Interrupted);
    EXPECT_EQ(r.byPrompt("p2").status, TaskStatus::Queued);  // resumes by its gateway id
    EXPECT_EQ(r.byPrompt("p2").gatewayId, "gw-task-2");
    EXPECT_EQ(r.byPrompt("done").status, TaskStatus::Done);
    for (const char* id : {"b1_1", "b_gone"}) {
        const Batch* b = r.q.batch(id);
        ASSERT_TRUE(b) << id;
        EXPECT_TRUE(b->paused);
        EXPECT_EQ(b->pauseKind, PauseKind::Restored);
        EXPECT_EQ(b->pauseReason, kRestoredPauseReason);
    }
    EXPECT_EQ(r.q.batch("b_gone")->kind, "video");
    EXPECT_EQ(r.q.batch("b_gone")->no, 0);
    EXPECT_TRUE(r.v.toasts.empty());
    EXPECT_TRUE(r.exec.started.empty());

    // Limit 2: p2 goes out with its kept gateway id so it is polled, p3 starts fresh, and
    // interrupted p1 is not sent.
    r.q.resumeBatch("b1_1");
    EXPECT_EQ(r.exec.prompts(), (Strings{"p2", "p3"}));
    EXPECT_EQ(r.exec.started[0].gatewayId, "gw-task-2");  // polled, not created again
    EXPECT_EQ(r.exec.started[1].gatewayId, "");
    // new ids and numbers come after the stored ones
    const std::string nb = r.q.enqueueBatch({oneTask("new")});
    EXPECT_EQ(r.q.batch(nb)->no, 8);
    EXPECT_EQ(nb.substr(nb.rfind('_')), "_42");
}

// Noting an id raises changeSerial; an automatic retry and requeueTask each start with no gateway
// id and clear the one the task kept.
TEST(QueueGatewayIds, KeepsTheIdOfTheCurrentAttemptAndDropsItForANewOne) {
    Rig r({1, true, true});
    r.q.enqueueBatch({oneTask()});
    const std::string id = r.q.tasks()[0].id;
    const uint64_t before = r.q.changeSerial();
    r.q.noteGatewayId(r.exec.open.at(0).run, "img-1");
    EXPECT_EQ(r.q.task(id)->gatewayId, "img-1");
    EXPECT_GT(r.q.changeSerial(), before);  // worth writing down at once
    r.fail("p", "网关超时");                // the automatic retry creates afresh
    EXPECT_EQ(r.exec.started.size(), 2u);
    EXPECT_EQ(r.exec.started[1].gatewayId, "");
    EXPECT_EQ(r.q.task(id)->gatewayId, "");
    r.q.noteGatewayId(r.exec.open.at(0).run, "img-2");
    r.fail("p", "网关超时");
    EXPECT_EQ(r.q.task(id)->gatewayId, "");
    r.q.requeueTask(id);
    EXPECT_EQ(r.exec.started.back().gatewayId, "");
}

// clearFinished removes only the successful task; retryFailed restarts both the image and the
// video failure, giving 3 + 2 = 5 runs.
TEST(QueueListOperations, RetriesFailedTasksOfBothKindsAndClearsOnlyFinishedOnes) {
    Rig r;
    r.q.enqueueBatch({oneTask("i")});
    TaskSpec v = oneTask("v");
    v.kind = "video";
    r.q.enqueueBatch({v});
    r.q.enqueueBatch({oneTask("ok")});
    r.fail("i", "x");
    r.fail("v", "y");
    r.settle("ok", saved());
    r.q.clearFinished();
    ASSERT_EQ(r.q.tasks().size(), 2u);
    r.q.retryFailed();
    for (const Task& t : r.q.tasks()) {
        EXPECT_EQ(t.status, TaskStatus::Running);
        EXPECT_EQ(t.error, "");
    }
    EXPECT_EQ(r.exec.started.size(), 5u);
    r.q.removeTask(r.byPrompt("v").id);
    ASSERT_EQ(r.q.tasks().size(), 1u);
    EXPECT_EQ(r.q.batchStats(r.q.tasks()[0].batchId), (BatchStats{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(r.q.runningCount(), 1);
}

// Removing running p1 frees its slot, so a pump starts p2 and charges again (90 → 80); p1's late
// credit failure still refunds its 10 but neither brings the task back nor pauses p2's batch.
TEST(QueueListOperations, ARemovedRunningTaskFreesItsSlotAndItsLateAnswerChangesNothing) {
    Rig r({1, false, true});
    r.v.credits = 100;
    TaskSpec s = oneTask();
    s.cost = 10;
    r.q.enqueueBatch(specs(2, s));
    EXPECT_EQ(r.v.credits, 90);
    const TaskRun first = r.exec.open.at(0);
    r.q.removeTask(first.taskId);
    r.q.pump();
    EXPECT_EQ(r.exec.prompts(), (Strings{"p1", "p2"}));
    EXPECT_EQ(r.v.credits, 80);
    r.exec.take("p1");
    r.q.settle(first.run, Outcome::failure("积分不足"));
    EXPECT_EQ(r.v.credits, 90);  // its pre-charge comes back
    EXPECT_FALSE(r.q.task(first.taskId));
    EXPECT_FALSE(r.q.batch(r.q.tasks()[0].batchId)->paused);
    EXPECT_EQ(r.q.runningCount(), 1);
}

// Cancelling drops p3..p5 and keeps p1 and p2 running; the freed slot goes to the other batch's o,
// and the notice counts only the two that ran.
TEST(QueueListOperations, CancellingABatchDropsWhatHasNotStartedAndLetsTheRunningFinish) {
    Rig r({2, false, true});
    const std::string b = r.q.enqueueBatch(specs(5));
    const std::string other = r.q.enqueueBatch({oneTask("o")});
    r.q.cancelBatch(b);
    EXPECT_EQ(r.q.batchStats(b), (BatchStats{2, 0, 0, 0, 0, 2}));
    r.settle("p1", saved());
    EXPECT_EQ(r.exec.prompts(), (Strings{"p1", "p2", "o"}));
    r.settle("p2", saved());
    EXPECT_EQ(r.v.toasts.back(), std::make_pair(std::string("这一批 2 张全部完成"), ToastKind::Ok));
    EXPECT_EQ(r.q.batchStats(other).active, 1);
}

// After reset, answers from earlier attempts and re-downloads are ignored: the credits set to 0
// stay 0, no notice appears and no timer is left.
TEST(QueueListOperations, ResetDropsEverythingAndIgnoresAnswersThatArriveLater) {
    Rig r;
    r.v.credits = 100;
    TaskSpec s = oneTask();
    s.cost = 10;
    r.q.enqueueBatch(specs(2, s));
    r.settle("p1", undownloaded("u"));
    r.q.reset();
    r.v.credits = 0;
    EXPECT_TRUE(r.q.tasks().empty());
    EXPECT_TRUE(r.q.batches().empty());
    for (const TaskRun& run : r.exec.open) r.q.settle(run.run, Outcome::failure("积分不足"));
    for (const TaskRun& run : r.exec.redownloads) r.q.redownloaded(run.run, Outcome::failure("x"));
    EXPECT_EQ(r.v.credits, 0);
    EXPECT_TRUE(r.v.toasts.empty());
    EXPECT_FALSE(r.q.nextDueMs());
    EXPECT_EQ(r.exec.started.size(), 2u);
}

// Enqueuing and settling raise the serial; a pump with nothing to start and a re-download asked
// for a task with nothing to fetch do not.
TEST(QueueChanges, CountsOnlyChangesWorthWritingDown) {
    Rig r({1, false, true});
    uint64_t serial = r.q.changeSerial();
    auto changed = [&] {
        const bool c = r.q.changeSerial() != serial;
        serial = r.q.changeSerial();
        return c;
    };
    r.q.enqueueBatch(specs(2));
    EXPECT_TRUE(changed());
    r.q.pump();
    r.q.redownloadTask(r.q.tasks()[0].id);  // nothing to fetch
    EXPECT_FALSE(changed());
    r.settle("p1", saved());
    EXPECT_TRUE(changed());
}

}  // namespace
}  // namespace lumora::queue
