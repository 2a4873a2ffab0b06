// The scripted dialog source and its guard, and the case-folded filter patterns.
#include <gtest/gtest.h>

#include "platform/dialogs.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;

DialogRequest folder(const char* title) { return {DialogKind::ChooseFolder, title, {}}; }

TEST(ScriptedDialogs, QueueAnswersInOrderAndRecordsRequests) {
    ScriptedDialogs d;
    d.push({{}, {"/x/a.png", "/x/b.png"}});
    d.push({Error::of("对话框坏了"), {}});
    auto a = d.run({DialogKind::OpenFiles, "选择参考图", {{"图片", {"*.png"}}}});
    auto b = d.run(folder("导出到哪个文件夹"));
    auto c = d.run(folder("选择保存位置"));  // nothing queued: nothing chosen
    EXPECT_EQ(a.paths, (std::vector<std::string>{"/x/a.png", "/x/b.png"}));
    EXPECT_EQ(b.err.text(), "对话框坏了");
    EXPECT_TRUE(c.cancelled());
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].title, "选择参考图");
    EXPECT_EQ(reqs[0].filters[0].patterns, std::vector<std::string>{"*.png"});
    EXPECT_EQ(reqs[2].kind, DialogKind::ChooseFolder);
}

TEST(ScriptedDialogs, AnswerFileIsReadLineByLineAsItGrows) {
    TempDir dir;
    const std::string file = dir / "answers.jsonl";
    spit(file, "{\"paths\": [\"/d/图.png\"]}\n\n{\"cancel\": true}\n");
    ScriptedDialogs d(file);
    EXPECT_EQ(d.run({DialogKind::OpenFile, "选择背景音乐", {}}).paths, std::vector<std::string>{"/d/图.png"});
    EXPECT_TRUE(d.run(folder("选择保存位置")).cancelled());
    EXPECT_TRUE(d.run(folder("选择保存位置")).cancelled());  // past the end
    // A harness appends the next answer while the program runs; the dialog after the one that
    // found nothing takes it.
    spit(file, slurp(file) + "{\"error\": \"坏了\"}\n{\"paths\": [\"/out\"]}\nnot json\n");
    EXPECT_EQ(d.run(folder("导出到哪个文件夹")).err.text(), "坏了");
    EXPECT_EQ(d.run(folder("导出到哪个文件夹")).paths, std::vector<std::string>{"/out"});
    EXPECT_TRUE(d.run(folder("导出到哪个文件夹")).err.failed());  // an unreadable line fails the dialog

    const std::string log = slurp(file + ".requests");
    EXPECT_NE(log.find(R"("kind":"openFile")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("title":"选择背景音乐")"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
}

TEST(ScriptedDialogs, OnlyTheFlagAndTheVariableTogetherEnableTheFile) {
    TempDir dir;
    const std::string file = dir / "answers.jsonl";
    spit(file, "{\"paths\": [\"/chosen\"]}\n");
    EXPECT_EQ(scriptedDialogsForRun(false, file.c_str()), nullptr);  // a normal run: the real dialogs
    EXPECT_EQ(scriptedDialogsForRun(false, nullptr), nullptr);
    auto flagOnly = scriptedDialogsForRun(true, nullptr);  // never a real dialog, never an answer
    ASSERT_NE(flagOnly, nullptr);
    EXPECT_TRUE(flagOnly->run(folder("t")).cancelled());
    auto both = scriptedDialogsForRun(true, file.c_str());
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->run(folder("t")).paths, std::vector<std::string>{"/chosen"});
}

TEST(DialogFilters, PatternsMatchEveryLetterCase) {
    EXPECT_EQ(caseFoldPattern("*.png"), "*.[pP][nN][gG]");
    EXPECT_EQ(caseFoldPattern("*.M4a"), "*.[mM]4[aA]");
    EXPECT_EQ(caseFoldPattern("*"), "*");
}

}  // namespace
}  // namespace lumora
