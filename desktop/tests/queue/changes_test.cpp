// The pages' "queue" event: only what changed since the last one, the gone ids, and a running
// task's moving progress.
#include "queue/changes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/queue/queue_fakes.h"

namespace lumora::queue {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

Strings ids(const json& list) {
    Strings out;
    for (const json& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.at("id").get<std::string>());
    return out;
}

TEST(QueueChangeTracker, SendsOnlyWhatChangedAndWhatIsGone) {
    Rig r({1, false, true});
    ChangeTracker tracker;
    EXPECT_TRUE(tracker.changes(r.q, r.clock.now).is_null());
    const std::string b = r.q.enqueueBatch(specs(3));
    json first = tracker.changes(r.q, r.clock.now);
    ASSERT_FALSE(first.is_null());
    const Strings all = ids(first["tasks"]);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(r.q.task(all[0])->prompt, "p3");  // newest first
    EXPECT_EQ(ids(first["batches"]), Strings{b});
    EXPECT_TRUE(tracker.changes(r.q, r.clock.now).is_null());  // nothing new

    r.clock.now += 1000;  // the running task's progress moves
    json moving = tracker.changes(r.q, r.clock.now);
    ASSERT_EQ(moving["tasks"].size(), 1u);
    EXPECT_EQ(moving["tasks"][0]["prompt"], "p1");
    EXPECT_NEAR(moving["tasks"][0]["progress"].get<double>(), simulatedProgress(1000, "image"), 1e-9);
    EXPECT_TRUE(moving["batches"].empty());

    r.settle("p1", saved());
    json settled = tracker.changes(r.q, r.clock.now);
    Strings changedPrompts;
    for (const json& t : settled["tasks"]) changedPrompts.push_back(t["prompt"]);
    EXPECT_EQ(changedPrompts, (Strings{"p2", "p1"}));  // p1 done, p2 started
    EXPECT_EQ(settled["tasks"][1]["status"], "done");

    r.q.clearFinished();
    json cleared = tracker.changes(r.q, r.clock.now);
    EXPECT_EQ(ids(cleared["removed"]), Strings{all[2]});
    EXPECT_TRUE(cleared["tasks"].empty());

    r.q.reset();
    json gone = tracker.changes(r.q, r.clock.now);
    EXPECT_EQ(gone["removed"].size(), 2u);
    EXPECT_EQ(ids(gone["removedBatches"]), Strings{b});

    // a page that opens gets everything, even what was sent before
    r.q.enqueueBatch(specs(2));
    (void)tracker.changes(r.q, r.clock.now);
    EXPECT_EQ(tracker.everything(r.q, r.clock.now)["tasks"].size(), 2u);
}

}  // namespace
}  // namespace lumora::queue
