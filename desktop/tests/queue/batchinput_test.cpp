// The input of `lumora batch`: CSV and JSON Lines read, every row checked, the plan made.
#include "queue/batchinput.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumora::queue {
namespace {

using Strings = std::vector<std::string>;

// A is priced per resolution. B has no prices, requires a reference and writes its ratios with
// "x". V is a video model priced per resolution and also per duration.
BatchCatalog catalog() {
    BatchCatalog c;
    CatalogModel a;
    a.key = "A";
    a.kind = "image";
    a.caps.ratios = {"1:1", "16:9"};
    a.caps.resolutions = {"1K", "2K"};
    a.caps.maxReferenceImages = 2;
    a.prices = {{"1K", 4}, {"2K", 8}};
    CatalogModel b;
    b.key = "B";
    b.kind = "image";
    b.caps.ratios = {"16x9", "9x16"};
    b.caps.resolutions = {"1K"};
    b.caps.maxReferenceImages = 1;
    b.caps.requiresReference = true;
    CatalogModel v;
    v.key = "V";
    v.kind = "video";
    v.caps.ratios = {"16:9"};
    v.caps.resolutions = {"720p"};
    v.caps.durations = {"5s", "10s"};
    v.prices = {{"720p", 20}};
    v.durationPrices = {{"10s", 20}};
    c.models = {a, b, v};
    return c;
}

// Only these two paths exist. planBatch is given "/in" as the base, so a relative "rel.png"
// becomes "/in/rel.png".
const std::set<std::string> kFiles = {"/refs/a.png", "/in/rel.png"};
bool exists(const std::string& p) { return kFiles.count(p) > 0; }

BatchPlan plan(const ParsedInput& in, BatchDefaults d = {}) {
    // gtest evaluates the streamed message only when the expectation fails, so front() is called
    // only on a non-empty list. Planning goes ahead either way.
    EXPECT_TRUE(in.problems.empty()) << in.problems.front().message("f");
    return planBatch(in.rows, d, catalog(), "/in", exists);
}

TEST(BatchInput, ReadsCSVWithOrWithoutABOMQuotesAndLineBreaks) {
    // The header spells "Prompt" in mixed case, and the lines end in CRLF. The body also holds a
    // blank line to skip, a quoted cell with a comma, a quoted cell with a line break and doubled
    // quotes, and a short row with missing cells.
    const std::string body =
        "Prompt,model,count,refs,saveDir\r\n"
        "\"a cat, sitting\",A,2,/refs/a.png|rel.png,/out\r\n"
        "\r\n"
        "\"two\nlines \"\"quoted\"\"\",A,,,\n"
        "plain,A\n";
    // The text is parsed both without and with a UTF-8 byte order mark, and both must give the
    // same result.
    for (const std::string& text : {body, "\xEF\xBB\xBF" + body}) {
        ParsedInput in = parseCSV(text);
        BatchPlan p = plan(in);
        ASSERT_TRUE(p.problems.empty()) << p.problems.front().message("f.csv");
        // Three rows give four specs because the first row's count of 2 expands into two specs,
        // while an empty count means one.
        ASSERT_EQ(p.specs.size(), 4u);
        EXPECT_EQ(p.specs[0].prompt, "a cat, sitting");
        EXPECT_EQ(p.specs[1].prompt, "a cat, sitting");
        EXPECT_EQ(p.specs[0].refs, (Strings{"/refs/a.png", "/in/rel.png"}));
        EXPECT_EQ(p.specs[0].saveDir, "/out");
        EXPECT_EQ(p.specs[2].prompt, "two\nlines \"quoted\"");
        EXPECT_EQ(p.specs[3].prompt, "plain");
        ASSERT_EQ(in.rows.size(), 3u);
        EXPECT_EQ(in.rows[1].line, 4);  // a row's line is where it starts
        EXPECT_EQ(in.rows[2].line, 6);
        // the model's first offered ratio and resolution stand in for missing ones
        EXPECT_EQ(p.specs[3].ratio, "1:1");
        EXPECT_EQ(p.specs[3].resolution, "1K");
        // All four specs use model A at 1K, priced 4 each, which gives 16.
        EXPECT_EQ(p.credits, 16);
        EXPECT_EQ(p.unpriced, 0);
    }
}

TEST(BatchInput, ReadsJSONLinesWithTheSameKeys) {
    const std::string text =
        "{\"prompt\":\"a\",\"model\":\"V\",\"kind\":\"video\",\"resolution\":\"720p\",\"duration\":\"10s\",\"count\":3}"
        "\n"
        "\n"
        "{\"PROMPT\":\"b\",\"refs\":[\"/refs/a.png\"],\"group\":\"g\",\"label\":\"l\"}\n";
    BatchDefaults d;
    d.model = "A";
    d.resolution = "2K";
    // The blank line is skipped, and the key "PROMPT" matches regardless of letter case.
    BatchPlan p = plan(parseJSONLines(text), d);
    ASSERT_TRUE(p.problems.empty()) << p.problems.front().message("f");
    ASSERT_EQ(p.specs.size(), 4u);
    EXPECT_EQ(p.specs[0].kind, "video");
    EXPECT_EQ(p.specs[0].duration, "10s");
    // 40 is V's 720p price of 20 plus its 10s price of 20.
    EXPECT_EQ(p.specs[0].cost, 40);
    // The second row names no model, so the defaults A and 2K apply (price 8), giving 3 × 40 + 8 =
    // 128 credits.
    EXPECT_EQ(p.specs[3].model, "A");
    EXPECT_EQ(p.specs[3].resolution, "2K");
    EXPECT_EQ(p.specs[3].refs, Strings{"/refs/a.png"});
    EXPECT_EQ(p.specs[3].group, "g");
    EXPECT_EQ(p.credits, 3 * 40 + 8);
}

TEST(BatchInput, CommandLineDefaultsFillOnlyWhatARowLeavesOut) {
    BatchDefaults d;
    d.model = "B";
    d.ratio = "16:9";
    d.saveDir = "/default";
    // Row x leaves the model and ratio empty and takes B and 16:9 from the defaults. Row y names
    // its own A and 1:1.
    BatchPlan p = plan(parseCSV("prompt,model,ratio,refs\nx,,,/refs/a.png\ny,A,1:1,\n"), d);
    ASSERT_TRUE(p.problems.empty()) << p.problems.front().message("f");
    ASSERT_EQ(p.specs.size(), 2u);
    EXPECT_EQ(p.specs[0].model, "B");
    EXPECT_EQ(p.specs[0].ratio, "16x9");  // written as the model writes it
    EXPECT_EQ(p.specs[0].saveDir, "/default");
    // B has no prices, so the spec has no cost and is counted in unpriced.
    EXPECT_FALSE(p.specs[0].cost);
    EXPECT_EQ(p.unpriced, 1);
    EXPECT_EQ(p.specs[1].model, "A");
    EXPECT_EQ(p.specs[1].ratio, "1:1");
}

TEST(BatchInput, NamesTheLineAndColumnOfEveryBadValue) {
    struct Case {
        const char* name;
        std::string row;  // under the header prompt,model,ratio,resolution,count,refs,kind,duration
        int column;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"unknown model", "x,Z,,,,,,", 2, "没有这个图片模型「Z」"},
        {"model of the other kind", "x,V,,,,,,", 2, "没有这个图片模型「V」"},
        {"bad ratio", "x,A,4:3,,,,,", 3, "模型「A」没有比例「4:3」（可选：1:1、16:9）"},
        {"bad resolution", "x,A,,4K,,,,", 4, "模型「A」没有分辨率「4K」（可选：1K、2K）"},
        {"count zero", "x,A,,,0,,,", 5, "数量「0」要是 1 到 100 的整数"},
        {"count too big", "x,A,,,101,,,", 5, "数量「101」要是 1 到 100 的整数"},
        {"count not a number", "x,A,,,3.5,,,", 5, "数量「3.5」要是 1 到 100 的整数"},
        {"missing reference", "x,A,,,,/refs/gone.png,,", 6, "参考图「/refs/gone.png」不存在"},
        {"too many references", "x,A,,,,/refs/a.png|rel.png|/refs/a.png,,", 6,
         "模型「A」最多用 2 张参考图，这一行有 3 张"},
        {"required reference", "x,B,,,,,,", 6, "模型「B」要有参考图"},
        {"blank prompt", " ,A,,,,,,", 1, "提示词不能为空"},
        {"bad kind", "x,A,,,,,audio,", 7, "类型「audio」不对，只能是 image 或 video"},
        {"bad duration", "x,V,,,,,video,7s", 8, "模型「V」没有时长「7s」（可选：5s、10s）"},
        {"duration of an image", "x,A,,,,,,5s", 8, "图片没有时长"},
        {"one cell too many", "x,A,,,,,,,extra", 9, "这一行比列名多出了一格"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedInput in = parseCSV("prompt,model,ratio,resolution,count,refs,kind,duration\nok,A\n" + c.row + "\n");
        BatchPlan p = planBatch(in.rows, {}, catalog(), "/in", exists);
        // Some problems come from parsing (the extra cell) and some from planning (catalog and
        // file checks). The two lists are joined, and exactly one problem must appear across both.
        std::vector<InputProblem> all = in.problems;
        all.insert(all.end(), p.problems.begin(), p.problems.end());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].message("p.csv"), "p.csv 第 3 行第 " + std::to_string(c.column) + " 列：" + c.text);
        // a batch with a bad row plans no task of it
        EXPECT_EQ(p.specs.size(), 1u);
    }
}

TEST(BatchInput, RefusesAHeaderItCannotUse) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Some messages carry no column (the missing prompt column) or even no line (the empty file).
    // Repeated names are compared without regard to letter case. Bad UTF-8 is reported on its own
    // line, and an open quote is reported where its cell starts.
    const std::vector<Case> cases = {
        {"no prompt column", "model\nA\n", "f.csv 第 1 行：第一行的列名里没有 prompt"},
        {"unknown column", "prompt,promt\nx,y\n",
         "f.csv 第 1 行第 2 列：不认识的列名「promt」（可用：prompt、model、kind、ratio、resolution、duration、count、"
         "refs、group、label、saveDir）"},
        {"repeated column", "prompt,Prompt\nx,y\n", "f.csv 第 1 行第 2 列：列名「Prompt」重复了"},
        {"empty file", "", "f.csv：文件是空的，第一行应是列名（至少要有 prompt）"},
        {"not UTF-8", "prompt\nok\n\xC3\x28\n", "f.csv 第 3 行：不是 UTF-8 文字（请把表格另存为 UTF-8 的 CSV）"},
        {"open quote", "prompt,model\n\"never closed,A\n", "f.csv 第 2 行第 1 列：引号没有配对，这一格一直到文件末尾"},
    };
    for (const Case& c : cases) {
        ParsedInput in = parseCSV(c.text);
        // Only the first problem is checked.
        ASSERT_FALSE(in.problems.empty()) << c.name;
        EXPECT_EQ(in.problems.front().message("f.csv"), c.message) << c.name;
    }
}

TEST(BatchInput, NamesTheColumnOfABadJSONLinesValue) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The column is the 1-based character position of the offending key. In
    // {"prompt":"x","model":"Q"} the key "model" starts at 15. In the second case each 猫 counts as
    // one column, so "count" starts at 16. Lines that are not objects, or are broken, report
    // column 1.
    const std::vector<Case> cases = {
        {R"({"prompt":"x","model":"Q"})", "f.jsonl 第 2 行第 15 列：没有这个图片模型「Q」"},
        {R"({"prompt":"猫猫","count":500,"model":"A"})", "f.jsonl 第 2 行第 16 列：数量「500」要是 1 到 100 的整数"},
        {R"({"prompt":"x","colour":"red","model":"A"})", "f.jsonl 第 2 行第 15 列：不认识的字段「colour」"},
        {R"({"prompt":["x"]})", "f.jsonl 第 2 行第 2 列：字段「prompt」应是文字"},
        {R"(["prompt"])", "f.jsonl 第 2 行第 1 列：这一行不是一个 JSON 对象"},
        {R"({"prompt":"x")", "f.jsonl 第 2 行第 1 列：这一行不是一个 JSON 对象"},
    };
    for (const Case& c : cases) {
        ParsedInput in = parseJSONLines("{\"prompt\":\"fine\",\"model\":\"A\"}\n" + c.line + "\n");
        BatchPlan p = planBatch(in.rows, {}, catalog(), "/in", exists);
        std::vector<InputProblem> all = in.problems;
        all.insert(all.end(), p.problems.begin(), p.problems.end());
        ASSERT_EQ(all.size(), 1u) << c.line;
        EXPECT_EQ(all[0].message("f.jsonl"), c.message);
    }
}

// The extensions .jsonl and .ndjson, in any case, and .csv decide by themselves. For any other
// name, a leading "{" after a byte order mark and whitespace means JSON Lines, and anything else
// means CSV.
TEST(BatchInput, TellsTheFormatByNameOrByTheFirstCharacter) {
    EXPECT_EQ(guessFormat("a.jsonl", "prompt\n"), InputFormat::JSONLines);
    EXPECT_EQ(guessFormat("a.NDJSON", ""), InputFormat::JSONLines);
    EXPECT_EQ(guessFormat("a.csv", "{\"prompt\":1}"), InputFormat::CSV);
    EXPECT_EQ(guessFormat("list.txt", "\xEF\xBB\xBF \n{\"prompt\":\"x\"}"), InputFormat::JSONLines);
    EXPECT_EQ(guessFormat("list.txt", "prompt\nx"), InputFormat::CSV);
}

}  // namespace
}  // namespace lumora::queue
