#include "files/bulk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/delete.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::spit;
using testing::TempDir;
namespace fs = std::filesystem;
using Counts = std::vector<std::pair<int64_t, int64_t>>;

TEST(BulkJobs, ACancelReachesItsActionEvenBeforeItBegins) {
    BulkJobs jobs;
    auto a = jobs.begin("a");
    auto b = jobs.begin("b");
    jobs.cancel("a");
    EXPECT_TRUE(a->load());
    EXPECT_FALSE(b->load());
    jobs.end("a");

    jobs.cancel("c");  // overtook its call
    EXPECT_TRUE(jobs.begin("c")->load());
    jobs.end("c");
    EXPECT_FALSE(jobs.begin("c")->load());  // used up by the first

    jobs.cancel("");  // an action without an id cannot be cancelled
    EXPECT_FALSE(jobs.begin("")->load());
}

TEST(ProgressThrottle, SendsTheFirstTheLastAndOnePerInterval) {
    using namespace std::chrono;
    steady_clock::time_point now{};
    Counts sent;
    ProgressThrottle p([&](int64_t d, int64_t t) { sent.emplace_back(d, t); }, milliseconds(100), [&] { return now; });
    for (int64_t d = 1; d <= 10; ++d) {
        p(d, 10);
        now += milliseconds(30);
    }
    // At 0 ms, 120 ms (d = 5), 240 ms (d = 9), and the last.
    EXPECT_EQ(sent, (Counts{{1, 10}, {5, 10}, {9, 10}, {10, 10}}));
}

// Deleting with a cancel: the files before it went and are listed, the rest are untouched, and
// the index hears of the ones that went in one change.
TEST(DeleteFiles, ACancelStopsBeforeTheNextFile) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i) + ".png"));
        spit(paths.back(), "x");
    }
    paths.push_back(paths[1]);  // mentioned twice, counted once
    struct Case {
        int cancelAfter;  // files handled before the cancel; -1 none
        Counts progress;
        int deleted;
    };
    for (const Case& c :
         {Case{-1, {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}, 5}, Case{2, {{1, 5}, {2, 5}}, 2}, Case{0, {}, 0}}) {
        for (const auto& p : paths) spit(p, "x");
        Counts progress;
        int marks = 0;
        std::map<std::string, std::string> marked;
        DeleteDeps deps;
        deps.allowed = [](const std::string&) { return true; };
        deps.markDeleted = [&](const std::map<std::string, std::string>& gone) {
            ++marks;
            marked = gone;
        };
        deps.progress = [&](int64_t d, int64_t t) { progress.emplace_back(d, t); };
        deps.cancelled = [&] { return c.cancelAfter >= 0 && static_cast<int>(progress.size()) >= c.cancelAfter; };
        auto r = deleteFiles(paths, deps);
        ASSERT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(progress, c.progress) << c.cancelAfter;
        EXPECT_EQ(r.value.permanent, c.deleted);
        EXPECT_EQ(r.value.cancelled, c.cancelAfter >= 0);
        std::vector<std::string> went(paths.begin(), paths.begin() + c.deleted);
        if (c.cancelAfter >= 0) EXPECT_EQ(r.value.done, went);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(paths[i]), i >= c.deleted) << c.cancelAfter << " " << i;
        EXPECT_EQ(marks, c.deleted > 0 ? 1 : 0);
        EXPECT_EQ(marked.size(), static_cast<size_t>(c.deleted));
        const json j = deleteResultToJSON(r.value);
        EXPECT_EQ(j.contains("cancelled"), c.cancelAfter >= 0);
    }
}

}  // namespace
}  // namespace lumora
