#include "library/library.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::spit;
using testing::TempDir;

// A small library in listing order (newest first); every live entry's file exists.
class LibraryQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        add("a", "image", "nano-banana-2", "一只橘猫坐在窗台上", "", "");
        add("b", "video", "veo-3", "海边日落 延时", "", "");
        add("c", "image", "gpt-image-2", "白底主图", "淘宝/天猫-0930", "白底主图");
        add("d", "image", "gpt-image-2", "场景首图", "淘宝/天猫-0930", "场景首图");
        add("e", "image", "flux", "Café Straße ÉTÉ", "", "");
        add("f", "image", "flux", "ΣΟΦΙΑ greek", "", "", /*hidden=*/true);
        add("g", "image", "Nano-Banana-2", "deleted one", "", "", false, /*deleted=*/true);
        add("h", "", "old", "no kind recorded", "", "");
        entries_[2].fav = true;  // c
        entries_[5].fav = true;  // f, hidden
        write();
    }

    void add(std::string id, std::string kind, std::string model, std::string prompt, std::string group,
             std::string label, bool hidden = false, bool deleted = false) {
        LibEntry e;
        e.id = id;
        e.ts = 1700000000 - static_cast<int64_t>(entries_.size());
        e.kind = kind;
        e.model = model;
        e.prompt = prompt;
        e.group = group;
        e.label = label;
        e.hidden = hidden;
        e.deleted = deleted;
        e.path = dir_ / ("dl/" + id + (kind == "video" ? ".mp4" : ".png"));
        if (deleted)
            e.url = "https://gw/r/" + id;
        else
            spit(e.path, "x");
        entries_.push_back(e);
    }
    void write() { spit(dir_ / "library.json", serializeLibrary(entries_)); }

    json query(const json& q) {
        auto parsed = libraryQueryFromJSON(q);
        EXPECT_TRUE(parsed.ok()) << parsed.err.text();
        return json::parse(libraryQueryWireJSON(lib_, {dir_ / "dl"}, parsed.value, texts_));
    }
    std::vector<std::string> ids(const json& answer) {
        std::vector<std::string> out;
        for (const auto& r : answer["rows"]) out.push_back(r["id"].get<std::string>());
        return out;
    }

    TempDir dir_;
    std::vector<LibEntry> entries_;
    LibIndex lib_{dir_ / "library.json"};
    LibrarySearchTexts texts_;
};

TEST_F(LibraryQueryTest, SearchMatchesPromptModelGroupAndLabelInAnyCase) {
    struct Case {
        std::string search;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"", {"a", "b", "c", "d", "e", "g", "h"}},
        {"NANO", {"a", "g"}},             // model key in either case; a deleted row is listed too
        {"  nano-banana  ", {"a", "g"}},  // trimmed
        {"\u3000橘猫\u3000", {"a"}},      // an ideographic space is trimmed like any other
        {"淘宝/天猫", {"c", "d"}},        // group
        {"白底主图", {"c"}},              // prompt and label of one row: listed once
        {"café", {"e"}},                  // accented Latin in another case
        {"STRASSE", {}},                  // lower-casing, not case folding: ß stays ß
        {"été", {"e"}},
        {"σοφια", {}},  // hidden rows are not searched without showHidden
        {"没有这个词", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(query({{"search", c.search}})), c.ids) << c.search;

    // With hidden rows shown: Greek capitals lower-case as the page's toLowerCase does.
    EXPECT_EQ(ids(query({{"search", "σοφια"}, {"showHidden", true}})), std::vector<std::string>{"f"});
}

TEST_F(LibraryQueryTest, KindHiddenAndGroupFilterAndCount) {
    struct Case {
        json q;
        std::vector<std::string> ids;
        int total, withFile;
    };
    const std::vector<Case> cases = {
        {json::object(), {"a", "b", "c", "d", "e", "g", "h"}, 7, 6},
        {{{"kind", "video"}}, {"b"}, 1, 1},
        {{{"kind", "image"}}, {"a", "c", "d", "e", "g", "h"}, 6, 5},  // no recorded kind reads as image
        {{{"showHidden", true}}, {"a", "b", "c", "d", "e", "f", "g", "h"}, 8, 7},
        {{{"group", "淘宝/天猫-0930"}}, {"c", "d"}, 2, 2},
        {{{"group", "淘宝/天猫"}}, {}, 0, 0},  // exact, not a prefix
        {{{"group", ""}}, {"a", "b", "e", "g", "h"}, 5, 4},
    };
    for (const auto& c : cases) {
        const json a = query(c.q);
        EXPECT_EQ(ids(a), c.ids) << c.q.dump();
        EXPECT_EQ(a["total"], c.total) << c.q.dump();
        EXPECT_EQ(a["withFile"], c.withFile) << c.q.dump();
    }
}

// ts of the fixture's rows: a is T, b T-1, … h T-7.
constexpr int64_t T = 1700000000;

TEST_F(LibraryQueryTest, FiltersCombine) {
    struct Case {
        json q;
        std::vector<std::string> ids;
        int total, withFile;
    };
    const std::vector<Case> cases = {
        {{{"model", "gpt-image-2"}}, {"c", "d"}, 2, 2},
        {{{"model", "nano-banana-2"}}, {"a"}, 1, 1},  // exact: not g's Nano-Banana-2
        {{{"model", ""}}, {}, 0, 0},
        {{{"fav", true}}, {"c"}, 1, 1},  // f is a favourite but hidden
        {{{"fav", true}, {"shown", "all"}}, {"c", "f"}, 2, 2},
        {{{"fav", false}}, {"a", "b", "c", "d", "e", "g", "h"}, 7, 6},
        {{{"shown", "hidden"}}, {"f"}, 1, 1},
        {{{"shown", "all"}}, {"a", "b", "c", "d", "e", "f", "g", "h"}, 8, 7},
        {{{"showHidden", true}, {"shown", "shown"}}, {"a", "b", "c", "d", "e", "g", "h"}, 7, 6},  // shown wins
        {{{"from", T - 3}}, {"a", "b", "c", "d"}, 4, 4},                                          // from is inclusive
        {{{"to", T - 3}}, {"e", "g", "h"}, 3, 2},                                                 // to is not
        {{{"from", T - 2}, {"to", T}}, {"b", "c"}, 2, 2},
        {{{"from", T - 2}, {"to", T - 2}}, {}, 0, 0},
        {{{"model", "gpt-image-2"}, {"group", "淘宝/天猫-0930"}, {"fav", true}}, {"c"}, 1, 1},
        {{{"kind", "image"}, {"model", "flux"}, {"shown", "all"}}, {"e", "f"}, 2, 2},
        {{{"kind", "video"}, {"model", "flux"}}, {}, 0, 0},
        {{{"search", "gpt"}, {"from", T - 2}}, {"c"}, 1, 1},
        {{{"shown", "hidden"}, {"search", "greek"}, {"to", T - 4}}, {"f"}, 1, 1},
    };
    for (const auto& c : cases) {
        const json a = query(c.q);
        EXPECT_EQ(ids(a), c.ids) << c.q.dump();
        EXPECT_EQ(a["total"], c.total) << c.q.dump();
        EXPECT_EQ(a["withFile"], c.withFile) << c.q.dump();
        EXPECT_FALSE(a.contains("facets")) << c.q.dump();
    }
    // The rows say which are favourites.
    const json all = query({{"shown", "all"}});
    for (const auto& r : all["rows"]) EXPECT_EQ(r.value("fav", false), r["id"] == "c" || r["id"] == "f") << r["id"];
}

TEST_F(LibraryQueryTest, SortsNewestOldestAndByPrompt) {
    // Three more: a prompt in lower case (sorted before "Café" only when case is ignored), the
    // same prompt in another case (kept in listing order), and none (last).
    add("i", "image", "flux", "apple pie", "", "");
    add("j", "image", "flux", "", "", "");
    add("k", "image", "flux", "Apple Pie", "", "");
    write();
    struct Case {
        json q;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {json::object(), {"a", "b", "c", "d", "e", "g", "h", "i", "j", "k"}},
        {{{"sort", "newest"}}, {"a", "b", "c", "d", "e", "g", "h", "i", "j", "k"}},
        {{{"sort", "oldest"}}, {"k", "j", "i", "h", "g", "e", "d", "c", "b", "a"}},
        // Code point order of the lower-cased prompts: Latin, then 一 场 海 白; empty last.
        {{{"sort", "prompt"}}, {"i", "k", "e", "g", "h", "a", "d", "b", "c", "j"}},
        {{{"sort", "prompt"}, {"offset", 2}, {"limit", 3}}, {"e", "g", "h"}},
        {{{"sort", "prompt"}, {"search", "PIE"}}, {"i", "k"}},
        {{{"sort", "prompt"}, {"shown", "all"}, {"model", "flux"}}, {"i", "k", "e", "f", "j"}},
        {{{"sort", "oldest"}, {"kind", "image"}, {"offset", 1}, {"limit", 2}}, {"j", "i"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(query(c.q)), c.ids) << c.q.dump();

    // The order follows a changed prompt and a new row.
    entries_[0].prompt = "Zebra";  // a
    add("l", "image", "flux", "banana", "", "");
    write();
    EXPECT_EQ(ids(query({{"sort", "prompt"}, {"limit", 4}})), (std::vector<std::string>{"i", "k", "l", "e"}));
    EXPECT_EQ(ids(query({{"sort", "prompt"}, {"model", "nano-banana-2"}})), std::vector<std::string>{"a"});
    EXPECT_EQ(ids(query({{"sort", "prompt"}, {"offset", 6}, {"limit", 1}})), std::vector<std::string>{"a"});
}

// Each facet counts the rows that pass every filter but its own, in the same answer.
TEST_F(LibraryQueryTest, FacetsCountModelsAndSetsBesideTheOtherFilters) {
    using Counts = std::vector<std::pair<std::string, int>>;
    auto counts = [](const json& list) {
        Counts out;
        for (const auto& f : list) out.emplace_back(f["value"].get<std::string>(), f["count"].get<int>());
        return out;
    };
    struct Case {
        json q;
        Counts models, groups;
        std::vector<std::string> ids;
    };
    const std::string set = "淘宝/天猫-0930";
    const std::vector<Case> cases = {
        // Most rows first, then by value; g (deleted) is listed and counted, f (hidden) is not.
        {json::object(),
         {{"gpt-image-2", 2}, {"Nano-Banana-2", 1}, {"flux", 1}, {"nano-banana-2", 1}, {"old", 1}, {"veo-3", 1}},
         {{set, 2}},
         {"a", "b", "c", "d", "e", "g", "h"}},
        // The model taken keeps the other models' counts; the sets count within it.
        {{{"model", "flux"}, {"shown", "all"}},
         {{"flux", 2}, {"gpt-image-2", 2}, {"Nano-Banana-2", 1}, {"nano-banana-2", 1}, {"old", 1}, {"veo-3", 1}},
         {},
         {"e", "f"}},
        {{{"group", set}}, {{"gpt-image-2", 2}}, {{set, 2}}, {"c", "d"}},
        {{{"kind", "video"}}, {{"veo-3", 1}}, {}, {"b"}},
        {{{"search", "白"}}, {{"gpt-image-2", 1}}, {{set, 1}}, {"c"}},
        {{{"fav", true}, {"model", "veo-3"}}, {{"gpt-image-2", 1}}, {}, {}},
        {{{"limit", 0}, {"offset", 99}},
         {{"gpt-image-2", 2}, {"Nano-Banana-2", 1}, {"flux", 1}, {"nano-banana-2", 1}, {"old", 1}, {"veo-3", 1}},
         {{set, 2}},
         {}},
    };
    for (const auto& c : cases) {
        json q = c.q;
        q["facets"] = true;
        const json a = query(q);
        EXPECT_EQ(counts(a["facets"]["models"]), c.models) << q.dump();
        EXPECT_EQ(counts(a["facets"]["groups"]), c.groups) << q.dump();
        EXPECT_EQ(ids(a), c.ids) << q.dump();
    }
}

TEST_F(LibraryQueryTest, SlicesAndClampsAndRowsAreTheListingRows) {
    EXPECT_EQ(ids(query({{"offset", 2}, {"limit", 3}})), (std::vector<std::string>{"c", "d", "e"}));
    const json past = query({{"offset", 50}, {"limit", 10}});
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_EQ(past["total"], 7);  // the counts hold past the end
    EXPECT_EQ(ids(query({{"offset", -4}, {"limit", 1}})), std::vector<std::string>{"a"});
    EXPECT_TRUE(query({{"limit", 0}})["rows"].empty());

    auto big = libraryQueryFromJSON({{"limit", 100000}});
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big.value.limit, kLibraryQueryLimitMax);

    // Each row exactly as the whole listing gives it.
    const json all = json::parse(libraryWireJSON(lib_, {dir_ / "dl"}));
    const json page = query({{"offset", 1}, {"limit", 2}});
    EXPECT_EQ(page["rows"][0], all[1]);
    EXPECT_EQ(page["rows"][1], all[2]);
}

TEST_F(LibraryQueryTest, BadQueriesAreRefused) {
    for (const json& q :
         {json("x"), json{{"kind", "audio"}}, json{{"limit", "10"}}, json{{"search", 5}}, json{{"showHidden", 1}},
          json{{"group", false}}, json{{"model", 1}}, json{{"shown", "visible"}}, json{{"shown", true}},
          json{{"sort", "name"}}, json{{"from", "today"}}, json{{"fav", 1}}, json{{"facets", "yes"}}})
        EXPECT_FALSE(libraryQueryFromJSON(q).ok()) << q.dump();
    EXPECT_TRUE(libraryQueryFromJSON(json()).ok());
    EXPECT_TRUE(libraryQueryFromJSON({{"unknown", 1}, {"group", nullptr}}).ok());
}

TEST_F(LibraryQueryTest, IdsListEveryPassingRowWithAFileAcrossPages) {
    auto q = libraryQueryFromJSON({{"kind", "image"}, {"offset", 3}, {"limit", 1}});
    ASSERT_TRUE(q.ok());
    const json a = json::parse(libraryIdsWireJSON(lib_, {dir_ / "dl"}, q.value, texts_));
    EXPECT_EQ(a["ids"], json({"a", "c", "d", "e", "h"}));  // not g: deleted; offset and limit ignored
    EXPECT_EQ(a["paths"][1], dir_ / "dl/c.png");
    EXPECT_EQ(a["kinds"], json({"image", "image", "image", "image", "image"}));
    EXPECT_EQ(a["ids"].size(), a["paths"].size());
}

// Another process rewrites library.json between two pages: the second page and the counts come
// from the new file, and a changed prompt is searched by its new text.
TEST_F(LibraryQueryTest, AnIndexChangedByAnotherProcessIsSeenOnTheNextPage) {
    EXPECT_EQ(ids(query({{"search", "橘猫"}})), std::vector<std::string>{"a"});
    EXPECT_EQ(query({{"offset", 0}, {"limit", 2}})["total"], 7);

    entries_[0].prompt = "一只黑狗";
    add("z", "image", "flux", "新来的橘猫", "", "");
    entries_.back().ts = 1700000001;  // the newest
    std::rotate(entries_.rbegin(), entries_.rbegin() + 1, entries_.rend());
    write();

    const json second = query({{"offset", 2}, {"limit", 2}});
    EXPECT_EQ(second["total"], 8);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ids(query({{"search", "橘猫"}})), std::vector<std::string>{"z"});
    EXPECT_EQ(ids(query({{"search", "黑狗"}})), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace lumora
