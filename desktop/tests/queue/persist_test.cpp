// queue.json: the snapshot's text, reading it back (also the page's own snapshot), and the
// coalesced writes.
#include "queue/persist.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "queue/snapshot.h"
#include "tests/queue/queue_fakes.h"
#include "tests/test_support.h"

namespace lumora::queue {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// A queue whose writes land in a list, on the rig's clock.
struct Saving {
    // Limit 2; every write is appended to `written` and answered with an empty Error.
    Rig r{QueueSettings{2, false, true}};
    Strings written;
    QueuePersister p{r.q, r.clock, [this](const std::string& text) {
                         written.push_back(text);
                         return Error{};
                     }};
    // changed() is called before each look at nextDueMs so a queue change since the last pass
    // schedules a write; each due write fires at its due time, then the clock lands on the end.
    void advance(int64_t ms) {
        const int64_t end = r.clock.now + ms;
        for (;;) {
            p.changed();
            auto due = p.nextDueMs();
            if (!due || *due > end) break;
            r.clock.now = std::max(r.clock.now, *due);
            p.runDue();
        }
        r.clock.now = end;
    }
};

// Enqueuing schedules a write 400 ms later; time passing with only progress moving writes nothing;
// settles at 0 and 100 ms share one write due at 400 ms, holding p1 and p2 done and p3 running.
TEST(QueuePersist, WritesAtMostOncePer400MsAndNeverForProgress) {
    Saving s;
    s.r.q.enqueueBatch(specs(3));
    s.advance(399);
    EXPECT_TRUE(s.written.empty());
    s.advance(1);
    EXPECT_EQ(s.written.size(), 1u);
    s.advance(5000);  // nothing but time
    EXPECT_EQ(s.written.size(), 1u);
    s.r.settle("p1", saved());
    s.advance(100);
    s.r.settle("p2", saved());
    s.advance(299);
    EXPECT_EQ(s.written.size(), 1u);
    s.advance(1);
    ASSERT_EQ(s.written.size(), 2u);
    StoredSnapshot back = parseSnapshot(s.written.back());
    ASSERT_EQ(back.kind, StoredSnapshot::Kind::State);
    Strings statuses;
    for (const Task& t : back.state.tasks) statuses.push_back(statusName(t.status));
    EXPECT_EQ(statuses, (Strings{"done", "done", "running"}));
    EXPECT_EQ(back.state.batches.size(), 1u);
}

TEST(QueuePersist, WritesAGatewayIdAtOnceAndEverythingUnwrittenOnExit) {
    Saving s;
    s.r.q.enqueueBatch({oneTask()});
    s.advance(400);
    ASSERT_EQ(s.written.size(), 1u);
    // A gateway id raises the change serial, so flush writes it at once instead of waiting out the
    // 400 ms.
    s.r.q.noteGatewayId(s.r.exec.open.at(0).run, "img-7");
    s.p.changed();
    s.p.flush();  // exit before the 400 ms are up
    ASSERT_EQ(s.written.size(), 2u);
    EXPECT_EQ(parseSnapshot(s.written.back()).state.tasks.at(0).gatewayId, "img-7");
    // With nothing new, flush writes nothing and leaves no pending timer.
    s.p.flush();  // nothing new: nothing written
    EXPECT_EQ(s.written.size(), 2u);
    EXPECT_FALSE(s.p.nextDueMs());
}

TEST(QueuePersist, ASnapshotReadBackRestoresTheSameQueue) {
    Rig r({1, false, true});
    TaskSpec s = oneTask();
    s.alternates = {"B"};
    s.cost = 4.5;
    s.refs = {"/r/a.png", "/r/b.png"};
    s.saveDir = "/out";
    s.group = "套图";
    s.label = "封面";
    const std::string b = r.q.enqueueBatch(specs(5, s));
    // After three A failures, two tasks are left on B with limit 1: one running, one queued.
    r.failModel("A", 3);  // B takes the rest; A retired
    r.q.noteGatewayId(r.exec.open.at(0).run, "img-9");

    StoredSnapshot back = parseSnapshot(snapshotText(r.q.state(), 123));
    ASSERT_EQ(back.kind, StoredSnapshot::Kind::State);
    ASSERT_EQ(back.state.tasks.size(), r.q.tasks().size());
    for (size_t i = 0; i < back.state.tasks.size(); ++i) {
        const Task& a = r.q.tasks()[i];
        const Task& c = back.state.tasks[i];
        EXPECT_EQ(taskToJSON(a), taskToJSON(c)) << i;
    }
    ASSERT_EQ(back.state.batches.size(), 1u);
    EXPECT_EQ(batchToJSON(back.state.batches[0]), batchToJSON(*r.q.batch(b)));
    EXPECT_EQ(back.state.batches[0].modelFails.at("A"), kRetired);

    Rig next({1, false, true});
    // The running task comes back to resume by img-9, the queued one waits, and resuming starts
    // only the one with its id on B.
    EXPECT_EQ(next.q.restore(back.state), 2);  // the running one resumes by its id, one queued
    next.q.resumeBatch(b);
    ASSERT_EQ(next.exec.started.size(), 1u);
    EXPECT_EQ(next.exec.started[0].gatewayId, "img-9");
    EXPECT_EQ(next.exec.started[0].request.model, "B");
}

TEST(QueuePersist, ReadsThePagesOwnSnapshot) {
    // as the page wrote it to its local storage: newest first, nulls for missing values
    const std::string page = R"({"v":1,"at":5,"tasks":[
      {"id":"t9_4","batchId":"b9_1","no":3,"kind":"image","model":"B","prompt":"c","ratio":"1:1","resolution":"1K",
       "transparent":false,"duration":null,"refs":[],"saveDir":null,"group":null,"label":null,"status":"queued",
       "progress":0,"createdAt":9,"cost":8,"alternates":["B"],"error":null,"savedPath":"","thumb":"","full":"",
       "resultUrl":"","retried":true,"forced":false,"redownloading":false},
      {"id":"t9_3","batchId":"b9_1","no":2,"kind":"image","model":"A","prompt":"b","status":"running","refs":"x"},
      {"id":"t9_2","batchId":"b9_1","no":1,"kind":"image","model":"A","prompt":"a","status":"done",
       "savedPath":"/o/a.png"},
      "junk", {"status":"queued"}, {"id":"t9_5","status":"weird"}],
      "batches":[{"id":"b9_1","no":4,"total":3,"kind":"image","paused":false,"modelFails":{"A":null,"B":"2"},
                  "spent":8,"notified":false}, {"no":5}, null]})";
    // Non-objects, entries lacking an id and an unknown status are dropped, and the tasks come
    // back in the reverse of the page's newest-first order; refs that are not a list read as
    // empty, null in modelFails reads as kRetired and "2" as 2, and batches without an id are
    // dropped.
    StoredSnapshot s = parseSnapshot(page);
    ASSERT_EQ(s.kind, StoredSnapshot::Kind::State);
    Strings ids;
    for (const Task& t : s.state.tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, (Strings{"t9_2", "t9_3", "t9_4"}));
    EXPECT_TRUE(s.state.tasks[1].refs.empty());
    EXPECT_EQ(s.state.tasks[2].cost, 8);
    ASSERT_EQ(s.state.batches.size(), 1u);
    EXPECT_EQ(s.state.batches[0].modelFails.at("A"), kRetired);
    EXPECT_EQ(s.state.batches[0].modelFails.at("B"), 2);

    Rig r;
    // Running t9_3 without a gateway id becomes Interrupted and queued t9_4 waits, making 2;
    // restore clears the retried mark, and done t9_2 keeps its path.
    EXPECT_EQ(r.q.restore(s.state), 2);
    EXPECT_EQ(r.q.task("t9_3")->status, TaskStatus::Interrupted);
    EXPECT_FALSE(r.q.task("t9_4")->retried);
    EXPECT_EQ(r.q.task("t9_2")->savedPath, "/o/a.png");
}

TEST(QueuePersist, BringsNothingBackFromASnapshotItCannotUse) {
    struct Case {
        const char* name;
        const char* text;
        StoredSnapshot::Kind kind;
    };
    // Only text that is not JSON is Unreadable; another version, tasks that are not a list, no
    // usable task, an empty list or a bare value all read as Nothing.
    for (const Case& c : {
             Case{"not JSON", R"({"v":1,)", StoredSnapshot::Kind::Unreadable},
             Case{"another version", R"({"v":2,"tasks":[{"id":"t_1","status":"queued"}]})",
                  StoredSnapshot::Kind::Nothing},
             Case{"tasks not a list", R"({"v":1,"tasks":{"id":"t_1"}})", StoredSnapshot::Kind::Nothing},
             Case{"no task with an id and a status", R"({"v":1,"tasks":[null,7,{"status":"queued"},{"id":"t_1"}]})",
                  StoredSnapshot::Kind::Nothing},
             Case{"no tasks", R"({"v":1,"tasks":[]})", StoredSnapshot::Kind::Nothing},
             Case{"a bare value", "42", StoredSnapshot::Kind::Nothing},
         }) {
        EXPECT_EQ(parseSnapshot(c.text).kind, c.kind) << c.name;
    }
}

// A missing file loads successfully as Nothing; save returns an empty Error and leaves the file
// readable by its owner only (0600); broken text loads as Unreadable, and saving into a folder
// that does not exist returns an error.
TEST(QueueFileTest, WritesPrivatelyReadsBackAndTellsMissingFromBroken) {
    lumora::testing::TempDir dir;
    QueueFile f(dir / "queue.json");
    Result<StoredSnapshot> missing = f.load();
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value.kind, StoredSnapshot::Kind::Nothing);

    Rig r;
    r.q.enqueueBatch(specs(2));
    ASSERT_FALSE(f.save(snapshotText(r.q.state(), 1)));
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Result<StoredSnapshot> back = f.load();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value.kind, StoredSnapshot::Kind::State);
    EXPECT_EQ(back.value.state.tasks.size(), 2u);

    lumora::testing::spit(f.path(), "{broken");
    EXPECT_EQ(f.load().value.kind, StoredSnapshot::Kind::Unreadable);

    QueueFile nowhere(dir / "missing-folder/queue.json");
    EXPECT_TRUE(nowhere.save("{}"));
}

}  // namespace
}  // namespace lumora::queue
