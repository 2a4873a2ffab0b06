// The move of a batch's queued rest to an alternate model after three failures in a row.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue.h"
#include "tests/queue/queue_fakes.h"

namespace lumora::queue {
namespace {

using namespace testing;

// Tasks in any state other than Queued are ignored, so running or failed tasks still on the old
// model do not spoil the check.
bool queuedAllOn(const Queue& q, const std::string& model) {
    return std::all_of(q.tasks().begin(), q.tasks().end(),
                       [&](const Task& t) { return t.status != TaskStatus::Queued || t.model == model; });
}

// Limit 1 with 8 tasks: three A failures in a row move the 8 − 3 = 5 queued tasks to B and retire
// A; three more on B leave 5 − 3 = 2, which move to C.
TEST(QueueFallback, MovesTheQueuedRestAfterThreeFailuresInARowThenOnToTheNextAlternate) {
    Rig r({1, false, true});
    TaskSpec s = oneTask();
    s.alternates = {"B", "C"};
    const std::string b = r.q.enqueueBatch(specs(8, s));
    r.failModel("A", 3);
    EXPECT_TRUE(r.v.toasted("名A 连续失败，这一批剩下的 5 张改用 名B"));
    EXPECT_TRUE(queuedAllOn(r.q, "B"));
    EXPECT_EQ(r.q.batch(b)->modelFails.at("A"), kRetired);
    r.failModel("B", 3);
    EXPECT_TRUE(r.v.toasted("名B 连续失败，这一批剩下的 2 张改用 名C"));
    std::vector<std::string> left;
    for (const Task& t : r.q.tasks()) {
        if (t.status != TaskStatus::Failed) left.push_back(t.model);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"C", "C"}));
}

TEST(QueueFallback, NeedsThreeFailuresInARowASuccessInBetweenResetsTheCount) {
    Rig r({1, false, true});
    TaskSpec s = oneTask();
    s.alternates = {"B"};
    r.q.enqueueBatch(specs(6, s));
    r.failModel("A", 2);
    // The success between the two runs of two failures resets A's count, so it never reaches three
    // and nothing moves.
    r.q.settle(r.exec.take().run, saved());
    r.failModel("A", 2);
    for (const auto& [text, kind] : r.v.toasts) EXPECT_EQ(text.find("连续失败"), std::string::npos) << text;
    EXPECT_TRUE(queuedAllOn(r.q, "A"));
}

TEST(QueueFallback, SkipsAnAlternateThatCannotTakeTheTasks) {
    // In each case B cannot take the tasks while C can, so the notice must name C with 5 − 3 = 2
    // tasks moved.
    struct Case {
        const char* why;
        void (*task)(TaskSpec&);
        void (*b)(ModelCaps&);  // nullptr: B is not offered
        void (*c)(ModelCaps&);
    };
    const std::vector<Case> cases = {
        {"ratio", [](TaskSpec& t) { t.ratio = "21:9"; }, [](ModelCaps& m) { m.ratios = {"16:9"}; },
         [](ModelCaps& m) { m.ratios = {"21:9"}; }},
        {"reference count",
         [](TaskSpec& t) {
             t.refs = {"/a", "/b"};
         },
         [](ModelCaps& m) { m.maxReferenceImages = 1; }, [](ModelCaps&) {}},
        {"required reference", [](TaskSpec&) {}, [](ModelCaps& m) { m.requiresReference = true; }, [](ModelCaps&) {}},
        {"duration",
         [](TaskSpec& t) {
             t.kind = "video";
             t.duration = "10s";
             t.ratio = "16:9";
             t.resolution = "720p";
         },
         [](ModelCaps& m) {
             m.durations = {"5s"};
             m.resolutions = {"720p"};
         },
         [](ModelCaps& m) {
             m.durations = {"5s", "10s"};
             m.resolutions = {"720p"};
         }},
        {"resolution", [](TaskSpec& t) { t.resolution = "4K"; }, [](ModelCaps& m) { m.resolutions = {"1K"}; },
         [](ModelCaps& m) { m.resolutions = {"4K"}; }},
        {"transparency", [](TaskSpec& t) { t.transparent = true; }, [](ModelCaps&) {},
         [](ModelCaps& m) { m.supportsTransparent = true; }},
        {"a model no longer offered", [](TaskSpec&) {}, nullptr, [](ModelCaps&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Rig r({1, false, true});
        // Only A, C and, when the case sets it, B are offered; leaving B out covers a model no
        // longer in the catalogue.
        r.v.models.clear();
        r.v.models["A"] = caps();
        ModelCaps mc = caps();
        c.c(mc);
        r.v.models["C"] = mc;
        if (c.b) {
            ModelCaps mb = caps();
            c.b(mb);
            r.v.models["B"] = mb;
        }
        TaskSpec s = oneTask();
        c.task(s);
        s.alternates = {"B", "C"};
        r.q.enqueueBatch(specs(5, s));
        r.failModel("A", 3);
        EXPECT_TRUE(r.v.toasted("名A 连续失败，这一批剩下的 2 张改用 名C"));
    }
}

// B writes ratios with an x, so the moved task and the request started for it both carry 16x9.
TEST(QueueFallback, WritesTheRatioInTheNewModelsNotation) {
    Rig r({1, false, true});
    r.v.models["A"].ratios = {"16:9"};
    r.v.models["B"].ratios = {"16x9", "9x16"};
    TaskSpec s = oneTask();
    s.ratio = "16:9";
    s.alternates = {"B"};
    r.q.enqueueBatch(specs(4, s));
    r.failModel("A", 3);
    const auto moved = std::find_if(r.q.tasks().begin(), r.q.tasks().end(),
                                    [](const Task& t) { return t.status != TaskStatus::Failed; });
    ASSERT_NE(moved, r.q.tasks().end());
    EXPECT_EQ(moved->model, "B");
    EXPECT_EQ(moved->ratio, "16x9");
    EXPECT_EQ(r.exec.started.back().request.ratio, "16x9");
}

// B offers only 4:3 while the tasks ask for 1:1, so nothing moves, no notice appears and A's count
// goes on to 4 instead of being retired.
TEST(QueueFallback, MovesNothingWithoutACapableAlternateAndKeepsCounting) {
    Rig r({1, false, true});
    r.v.models["B"].ratios = {"4:3"};
    TaskSpec s = oneTask();
    s.alternates = {"B"};
    const std::string b = r.q.enqueueBatch(specs(6, s));
    r.failModel("A", 4);
    EXPECT_TRUE(r.v.toasts.empty());
    EXPECT_EQ(r.q.batch(b)->modelFails.at("A"), 4);
}

// Limit 4 with 12 tasks: each of the first three failures starts the next, so p4..p6 are running
// on A and the other 12 − 6 = 6 move to B.
TEST(QueueFallback, NeverRevivesARetiredModelNeitherByALateSuccessNorAfterARestart) {
    Rig r({4, false, true});
    TaskSpec s = oneTask();
    s.alternates = {"A", "B", "C"};
    const std::string b = r.q.enqueueBatch(specs(12, s));
    r.failModel("A", 3);
    // p4..p6 still run with A; p7..p12 move
    EXPECT_TRUE(r.v.toasted("名A 连续失败，这一批剩下的 6 张改用 名B"));
    // an A task that was already running finishes with A and succeeds
    r.q.settle(r.exec.take("", "A").run, saved());
    // A late success on A leaves it retired, where an unretired count would have been reset.
    EXPECT_EQ(r.q.batch(b)->modelFails.at("A"), kRetired);

    // A fresh queue restored from the state keeps A retired, so B's three failures skip A although
    // it is listed first and move the rest to C; the count is not fixed here, so only the
    // beginning and end of the notice are checked.
    Rig again({1, false, true});
    again.q.restore(r.q.state());
    EXPECT_EQ(again.q.batch(b)->modelFails.at("A"), kRetired);
    again.q.resumeBatch(b);
    again.failModel("B", 3);
    ASSERT_FALSE(again.v.toasts.empty());
    const std::string last = again.v.toasts.back().first;
    EXPECT_EQ(last.rfind("名B 连续失败，这一批剩下的 ", 0), 0u) << last;
    EXPECT_NE(last.find("张改用 名C"), std::string::npos) << last;
}

}  // namespace
}  // namespace lumora::queue
