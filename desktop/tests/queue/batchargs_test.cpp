// The batch run's command line and the text of its dry run.
#include "queue/batchargs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::queue {
namespace {

using Strings = std::vector<std::string>;

// The "--opt value" and "--opt=value" forms are mixed. The only argument that is not an option is
// the input file, and --json and --dry-run take no value.
TEST(BatchArgsTest, ReadsEveryOptionInBothSpellings) {
    Result<BatchArgs> a = parseBatchArgs({"list.csv", "--data-dir", "/d", "--concurrency=7", "--model", "A",
                                          "--ratio=16:9", "--resolution", "2K", "--out", "/o", "--json", "--dry-run"});
    ASSERT_TRUE(a.ok()) << a.err.text();
    EXPECT_EQ(a.value.file, "list.csv");
    EXPECT_EQ(a.value.dataDir, "/d");
    EXPECT_EQ(a.value.concurrency, 7);
    EXPECT_EQ(a.value.defaults.model, "A");
    EXPECT_EQ(a.value.defaults.ratio, "16:9");
    EXPECT_EQ(a.value.defaults.resolution, "2K");
    EXPECT_EQ(a.value.defaults.saveDir, "/o");
    EXPECT_TRUE(a.value.json);
    EXPECT_TRUE(a.value.dryRun);

    // After "--", an argument starting with dashes is read as the file name and not as an option.
    Result<BatchArgs> dashed = parseBatchArgs({"--", "--odd-name.csv"});
    ASSERT_TRUE(dashed.ok());
    EXPECT_EQ(dashed.value.file, "--odd-name.csv");
}

TEST(BatchArgsTest, RefusesWhatItCannotUse) {
    struct Case {
        Strings args;
        const char* text;
    };
    // Each case pins the exact error text: a concurrency outside 1 to 50 or not a whole integer
    // (such as "3x"), a missing value, an empty value after "=", a value given to a flag, and an
    // unknown option.
    const std::vector<Case> cases = {
        {{}, "缺少输入文件（CSV 或 JSON Lines）"},
        {{"a.csv", "b.csv"}, "只能给一个输入文件，多出来的是「b.csv」"},
        {{"a.csv", "--concurrency", "0"}, "--concurrency 要是 1 到 50 的整数，不是「0」"},
        {{"a.csv", "--concurrency=51"}, "--concurrency 要是 1 到 50 的整数，不是「51」"},
        {{"a.csv", "--concurrency", "3x"}, "--concurrency 要是 1 到 50 的整数，不是「3x」"},
        {{"a.csv", "--model"}, "--model 后面要有一个值"},
        {{"a.csv", "--model="}, "--model 的值是空的"},
        {{"a.csv", "--json=yes"}, "--json 后面不带值"},
        {{"a.csv", "--colour", "red"}, "不认识的选项「--colour」"},
    };
    for (const Case& c : cases) {
        Result<BatchArgs> a = parseBatchArgs(c.args);
        ASSERT_FALSE(a.ok()) << c.text;
        EXPECT_EQ(a.err.text(), c.text);
    }
}

TEST(BatchArgsTest, ThePlanNamesTasksCreditsAndAShortBalance) {
    BatchPlan plan;
    TaskSpec a;
    a.kind = "image";
    a.model = "A";
    a.cost = 4;
    TaskSpec v;
    v.kind = "video";
    v.model = "V";
    plan.specs = {a, a, a, v};
    plan.credits = 12;
    plan.unpriced = 1;
    // credits and unpriced are set by hand. The balance 10.5 is below the 12 credits, so it is
    // printed with two decimals together with the shortfall warning, and the unknown-price note
    // appears because unpriced is 1.
    EXPECT_EQ(planText(plan, 10.5),
              "计划：4 个任务\n"
              "  image A：3 个\n"
              "  video V：1 个\n"
              "预计积分：12（另有 1 个任务的价格未知）\n"
              "当前余额：10.50，不够这一批，跑到余额用完时这一批会暂停\n"
              "这是预演，什么也没有发送。\n");
    plan.unpriced = 0;
    // With unpriced at 0 the note is gone, and a balance of 100 covers 12, so it is printed
    // plainly with no warning.
    EXPECT_EQ(
        planText(plan, 100),
        "计划：4 个任务\n  image A：3 个\n  video V：1 个\n预计积分：12\n当前余额：100\n这是预演，什么也没有发送。\n");
}

}  // namespace
}  // namespace lumora::queue
