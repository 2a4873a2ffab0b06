#include "library/libindex.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::forkChild;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::waitChild;

LibEntry entry(std::string id, std::string path, std::string url = "", std::string kind = "image") {
    LibEntry e;
    e.id = std::move(id);
    e.ts = 1;
    e.kind = std::move(kind);
    e.path = std::move(path);
    e.url = std::move(url);
    return e;
}

struct FileStamp {
    ino_t ino;
    int64_t mtimeNs;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(LibIndexFile, MatchesTheGoldenFile) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    LibEntry a = entry("loc_1", "/x/a.png");
    LibEntry b;
    b.id = "loc_2";
    b.ts = 2;
    b.kind = "video";
    b.model = "m<1>";
    b.prompt = "say \"hi\" & <b>\n\t\x01";
    b.ratio = "16:9";
    b.resolution = "720p";
    b.duration = "5";
    b.group = "g";
    b.label = "l";
    b.path = "/x/B 猫.mp4";
    b.url = "https://gw/v?a=1&b=2";
    b.hidden = true;
    b.deleted = true;
    b.snap = "/d/thumbs/gone_x.jpg";
    ASSERT_FALSE(lib.add(a));
    ASSERT_FALSE(lib.add(b));  // newest first
    EXPECT_EQ(slurp(lib.path()), slurp(std::string(LUMORA_SOURCE_DIR) + "/desktop/tests/fixtures/library_golden.json"));
    struct stat st {};
    ASSERT_EQ(::stat(lib.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(serializeLibrary({}), "[]");

    // The fast writer spells every string exactly as the general JSON writer does.
    std::vector<LibEntry> tricky{b, a};
    tricky[1].prompt = "\x7f \x1f \\ / \xe2\x80\xa8 \xf0\x9f\x90\x88 \b\f\r";
    ordered_json arr = ordered_json::array();
    for (const auto& e : tricky) arr.push_back(libEntryToJSON(e));
    EXPECT_EQ(serializeLibrary(tricky), dumpFileJSON(arr));
    // A name that is not UTF-8 still gives a file that reads back.
    tricky[1].path = "/x/\xff\xfe.png";
    auto back = parseLibrary(serializeLibrary(tricky));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value[1].path, "/x/\xef\xbf\xbd\xef\xbf\xbd.png");
    // The same through add(), which lays out only the new entry when it can.
    LibIndex other(dir / "other.json");
    ASSERT_FALSE(other.add(a));
    ASSERT_FALSE(other.add(tricky[1]));
    back = parseLibrary(slurp(other.path()));
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back.value.size(), 2u);
    EXPECT_EQ(back.value[0].path, "/x/\xef\xbf\xbd\xef\xbf\xbd.png");
    EXPECT_EQ(back.value[1], a);
}

TEST(LibIndexFile, ReadsLeniently) {
    TempDir dir;
    const std::string path = dir / "library.json";
    LibIndex lib(path);
    struct Case {
        std::string text;
        size_t entries;
    };
    for (const Case& c :
         {Case{"\xEF\xBB\xBF[{\"id\":\"a\",\"path\":\"/p/a.png\"}]", 1},
          Case{"[{\"ID\":\"a\",\"Path\":\"/p/a.png\",\"HIDDEN\":true,\"extra\":[1,{}]}]", 1}, Case{"null", 0},
          Case{"[]", 0}, Case{"", 0}, Case{"[{\"id\": 5}]", 0}, Case{"{\"id\":\"a\"}", 0}}) {
        spit(path, c.text);
        EXPECT_EQ(lib.snapshot().size(), c.entries) << c.text;
    }
    spit(path, "[{\"ID\":\"a\",\"Path\":\"/p/a.png\",\"HIDDEN\":true,\"Ts\":7}]");
    auto all = lib.snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "a");
    EXPECT_EQ(all[0].path, "/p/a.png");
    EXPECT_TRUE(all[0].hidden);
    EXPECT_EQ(all[0].ts, 7);
}

TEST(LibIndexFile, UnparsableFileIsKeptAsideBeforeItIsReplaced) {
    TempDir dir;
    const std::string path = dir / "library.json";
    const std::string broken = "[{\"id\":\"loc_1\",\"path\":\"/p/a.png\"},";  // cut off
    spit(path, broken);
    LibIndex lib(path);
    EXPECT_FALSE(lib.has("/p/a.png"));  // reads as empty
    ASSERT_FALSE(lib.add(entry("loc_2", "/p/b.png")));
    auto all = lib.snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "loc_2");
    std::vector<std::string> aside;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("library.json.bad-", 0) == 0) aside.push_back(f.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), broken);
    struct stat st {};
    ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Kept once: the next change does not make another copy.
    ASSERT_FALSE(lib.add(entry("loc_3", "/p/c.png")));
    int copies = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        copies += f.path().filename().string().rfind("library.json.bad-", 0) == 0;
    EXPECT_EQ(copies, 1);
}

// A damaged file in this writer's own layout ("[\n" first) must not be copied behind the first
// addition: the new file holds exactly the new entry, parses, and a second start lists it; the
// damaged bytes are kept aside unchanged.
TEST(LibIndexFile, ADamagedFileIsNeverCopiedIntoTheNextOne) {
    const std::string entryText =
        "  {\n    \"id\": \"loc_1\",\n    \"ts\": 1,\n    \"kind\": \"image\",\n"
        "    \"path\": \"/p/a.png\"\n  }";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"truncated mid-entry", "[\n" + entryText + ",\n  {broken"},
        {"cut in a string", "[\n" + entryText + ",\n  {\n    \"id\": \"loc_2"},
        {"trailing garbage", "[\n" + entryText + "\n]\n}}garbage"},
        {"not an array", "{\n  \"id\": \"loc_1\"\n}"},
        {"an entry of the wrong type", "[\n  \"loc_1\",\n" + entryText + "\n]"},
        {"a member of the wrong type", "[\n  {\n    \"id\": 7,\n    \"path\": \"/p/a.png\"\n  }\n]"},
        {"BOM and damage", "\xEF\xBB\xBF[\n" + entryText + ",\n  {"},
        {"empty", ""},
        {"spaces only", "   \n  "},
        {"an empty list in this layout", "[\n  ]"},
    };
    for (const auto& [name, damaged] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir / "library.json";
        spit(path, damaged);
        {
            LibIndex lib(path);
            EXPECT_TRUE(lib.snapshot().empty());
            ASSERT_FALSE(lib.add(entry("new", "/p/new.png")));
        }
        auto parsed = parseLibrary(slurp(path));
        ASSERT_TRUE(parsed.ok()) << slurp(path);
        ASSERT_EQ(parsed.value.size(), 1u) << slurp(path);
        EXPECT_EQ(parsed.value[0].id, "new");
        std::vector<std::string> aside;
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            if (f.path().filename().string().rfind("library.json.bad-", 0) == 0) aside.push_back(f.path());
        const bool blank = damaged.find_first_not_of(" \n") == std::string::npos || damaged == "[\n  ]";
        if (blank) {
            EXPECT_TRUE(aside.empty());  // nothing worth keeping
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(slurp(aside[0]), damaged);
        }
        LibIndex again(path);  // the next start
        auto listed = again.snapshot();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, "new");
    }
}

// A library.json that is there but cannot be read must never be replaced: every change is
// refused with the reason, the first-run scan does not run, and the file comes back intact once
// it can be read again.
TEST(LibIndexFile, UnreadableFileIsNeverReplaced) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path, const std::string& dir)> make;
        bool needsNonRoot = false;
    };
    const std::vector<Case> cases{
        {"link to a folder (read fails with EISDIR)",
         [](const std::string& path, const std::string& dir) {
             std::filesystem::create_directory(dir + "/folder");
             ASSERT_EQ(::symlink((dir + "/folder").c_str(), path.c_str()), 0);
         }},
        {"link loop (stat fails with ELOOP)",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); }},
        {"no read permission",
         [](const std::string& path, const std::string&) {
             spit(path, "[]");
             ASSERT_EQ(::chmod(path.c_str(), 0), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads it anyway
        TempDir dir;
        const std::string path = dir / "library.json";
        c.make(path, dir.path());
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        int scans = 0;
        LibIndex lib(path, [&](const std::vector<std::string>&) {
            ++scans;
            return std::vector<LibEntry>{entry("loc_9", "/p/scanned.png")};
        });

        EXPECT_FALSE(lib.has("/p/a.png"));
        Error e = lib.add(entry("loc_2", "/p/b.png"));
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find("媒体库文件读不出来"), std::string::npos) << e.text();
        EXPECT_NE(e.text().find("这次不改写它"), std::string::npos) << e.text();
        EXPECT_FALSE(lib.setHidden({"/p/b.png"}, true).ok());
        EXPECT_TRUE(lib.markDeleted({{"/p/b.png", ""}}));
        EXPECT_TRUE(lib.entries({dir.path()}).empty());
        EXPECT_EQ(scans, 0);

        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

        // Readable again: the old history is there and the next change keeps it.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        spit(path, "[{\"id\":\"loc_1\",\"path\":\"/p/a.png\"}]");
        EXPECT_TRUE(lib.has("/p/a.png"));
        ASSERT_FALSE(lib.add(entry("loc_2", "/p/b.png")));
        auto all = lib.snapshot();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].id, "loc_1");
    }
}

TEST(LibIndex, HasComparesCleanAbsolutePathsWithLetterCase) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    LibEntry hidden = entry("loc_1", std::string(cwd) + "/shots/A.png");
    hidden.hidden = true;
    LibEntry gone = entry("loc_2", "/x/gone.png", "https://gw/r");
    gone.deleted = true;
    ASSERT_FALSE(lib.add(hidden));
    ASSERT_FALSE(lib.add(gone));
    EXPECT_TRUE(lib.has("shots/A.png"));  // relative, resolved
    EXPECT_TRUE(lib.has(std::string(cwd) + "//shots/./x/../A.png"));
    EXPECT_FALSE(lib.has("shots/a.png"));  // another file on Linux
    EXPECT_TRUE(lib.has("/x/gone.png"));   // deleted entries count
    EXPECT_FALSE(lib.has("/x"));
}

TEST(LibIndex, SeesChangesMadeByAnotherProcess) {
    TempDir dir;
    const std::string path = dir / "library.json";
    LibIndex lib(path);
    ASSERT_FALSE(lib.add(entry("loc_1", "/p/aaaa.png")));
    EXPECT_TRUE(lib.has("/p/aaaa.png"));
    // Same length, written in place: only the modification time tells.
    std::string text = slurp(path);
    text.replace(text.find("aaaa"), 4, "bbbb");
    spit(path, text);
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_FALSE(lib.has("/p/aaaa.png"));
    EXPECT_TRUE(lib.has("/p/bbbb.png"));
    ::unlink(path.c_str());
    EXPECT_FALSE(lib.has("/p/bbbb.png"));
}

std::vector<std::string> listedIds(LibIndex& lib, const std::vector<std::string>& folders) {
    std::vector<std::string> ids;
    for (const auto& e : lib.entries(folders)) ids.push_back(e.id);
    return ids;
}

// A listing may reuse the last check for gone files only while nothing changed: a file removed
// from its folder, an entry added for a file that is not there, and another program's entry
// for a missing file are each pruned at the next listing.
TEST(LibIndex, ListingSeesEveryGoneFileAfterAnUnchangedOne) {
    TempDir dir;
    const std::string d = dir / "dl";
    spit(d + "/a.png", "a");
    spit(d + "/b.png", "b");
    timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), old, 0), 0);
    const std::string path = dir / "library.json";
    // An hour ahead: the folder's change time counts as settled, so the check can be reused.
    LibIndex lib(path, {}, [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return (static_cast<int64_t>(t.tv_sec) + 3600) * 1000000000 + t.tv_nsec;
    });
    ASSERT_FALSE(lib.add(entry("a", d + "/a.png")));
    ASSERT_FALSE(lib.add(entry("b", d + "/b.png")));
    const std::vector<std::string> folders{d};
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"b", "a"}));

    ::unlink((d + "/b.png").c_str());
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"a"}));
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), old, 0), 0);
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"a"}));

    ASSERT_FALSE(lib.add(entry("c", d + "/c.png")));
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"a"}));

    LibIndex other(path);
    ASSERT_FALSE(other.add(entry("d", d + "/d.png")));
    EXPECT_EQ(listedIds(lib, folders), (std::vector<std::string>{"a"}));
}

// An addition writes only the new entry and copies the rest of the file as it was (a member
// this version does not know stays in the copied part); a file in another layout is written
// out whole. Either way the file reads back as the entries, in order.
TEST(LibIndexFile, AnAdditionCopiesTheRestOfTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir / "library.json";
    LibIndex lib(path);
    ASSERT_FALSE(lib.add(entry("a", "/p/a.png")));
    ASSERT_FALSE(lib.add(entry("b", "/p/b.png")));
    EXPECT_EQ(slurp(path), serializeLibrary(lib.snapshot()));

    std::string text = slurp(path);
    const size_t at = text.find("\"id\": \"a\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"fromANewerVersion\": 1,\n    ");
    spit(path, text);
    ASSERT_FALSE(lib.add(entry("c", "/p/c.png")));
    std::string after = slurp(path);
    EXPECT_NE(after.find("fromANewerVersion"), std::string::npos) << "the old part was written out again";
    auto parsed = parseLibrary(after);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.value.size(), 3u);
    EXPECT_EQ(parsed.value[0].id, "c");
    EXPECT_EQ(parsed.value[2].id, "a");

    // Compact, as another tool might write it: the whole file is written in this layout.
    spit(path, R"([{"id":"x","ts":1,"kind":"image","path":"/p/x.png","fromANewerVersion":1}])");
    ASSERT_FALSE(lib.add(entry("d", "/p/d.png")));
    EXPECT_EQ(slurp(path), serializeLibrary(lib.snapshot()));
    EXPECT_EQ(lib.snapshot().size(), 2u);
}

TEST(LibIndex, MarkDeletedKeepsRestorableEntriesOnly) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    ASSERT_FALSE(lib.add(entry("loc_1", "/p/keep.png")));
    ASSERT_FALSE(lib.add(entry("loc_2", "/p/blank.png", "   ")));
    ASSERT_FALSE(lib.add(entry("loc_3", "/p/url.png", "https://gw/r/3")));
    LibEntry oldSnap = entry("loc_4", "/p/again.png", "https://gw/r/4");
    oldSnap.snap = "/old/snap.jpg";
    ASSERT_FALSE(lib.add(oldSnap));

    const FileStamp before = stampOf(lib.path());
    EXPECT_FALSE(lib.markDeleted({}));
    EXPECT_EQ(stampOf(lib.path()), before);

    ASSERT_FALSE(
        lib.markDeleted({{"/p/blank.png", "/t/gone_b.jpg"}, {"/p/url.png", ""}, {"/p//again.png", "/t/gone_a.jpg"}}));
    auto all = lib.snapshot();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "loc_4");
    EXPECT_TRUE(all[0].deleted);
    EXPECT_EQ(all[0].snap, "/t/gone_a.jpg");
    EXPECT_EQ(all[1].id, "loc_3");
    EXPECT_TRUE(all[1].deleted);
    EXPECT_EQ(all[1].snap, "");
    EXPECT_EQ(all[2].id, "loc_1");
    EXPECT_FALSE(all[2].deleted);
}

TEST(LibIndex, HidingCountsOnlyChangesAndWritesOnlyThen) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    ASSERT_FALSE(lib.add(entry("loc_1", "/p/a.png")));
    ASSERT_FALSE(lib.add(entry("loc_2", "/p/b.png")));
    ASSERT_FALSE(lib.add(entry("loc_3", "/p/a.png")));  // a second result at the same path
    EXPECT_EQ(lib.setHidden({}, true).value, 0);
    EXPECT_EQ(lib.setHidden({"/p/a.png", "/p/none.png"}, true).value, 2);
    const FileStamp before = stampOf(lib.path());
    EXPECT_EQ(lib.setHidden({"/p/a.png"}, true).value, 0);
    EXPECT_EQ(stampOf(lib.path()), before);
    EXPECT_FALSE(lib.showByID("loc_2").value);  // not hidden
    EXPECT_TRUE(lib.showByID("loc_1").value);
    auto all = lib.snapshot();
    EXPECT_TRUE(all[0].hidden);   // loc_3 stays hidden
    EXPECT_FALSE(all[2].hidden);  // loc_1 shown again
    EXPECT_EQ(lib.setHidden({"/p/a.png", "/p/b.png"}, false).value, 1);
}

TEST(LibIndex, RestoreBringsBackOnlyDeletedEntries) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    spit(dir / "gone_x.jpg", "snapshot");
    LibEntry e = entry("loc_1", "/p/old.png", "https://gw/r/1");
    e.deleted = true;
    e.hidden = true;
    e.snap = dir / "gone_x.jpg";
    ASSERT_FALSE(lib.add(e));
    ASSERT_FALSE(lib.add(entry("loc_2", "/p/live.png", "https://gw/r/2")));
    EXPECT_FALSE(lib.restore("loc_2", "/p/new.png").value);
    EXPECT_FALSE(lib.restore("loc_9", "/p/new.png").value);
    auto r = lib.restore("loc_1", "/p/new.png").value;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/p/new.png");
    EXPECT_FALSE(r->deleted);
    EXPECT_TRUE(r->hidden);  // as it was
    EXPECT_EQ(r->snap, "");
    EXPECT_FALSE(fileExists(dir / "gone_x.jpg"));
    EXPECT_EQ(slurp(lib.path()).find("\"snap\""), std::string::npos);
    auto found = lib.find("loc_1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "/p/new.png");
    EXPECT_FALSE(lib.find("loc_9"));
}

TEST(LibIndex, UrlsForTakesTheNewestLiveImage) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    EXPECT_TRUE(lib.urlsFor({"/p/a.png"}).empty());
    ASSERT_FALSE(lib.add(entry("loc_1", "/p/a.png", "https://gw/old")));
    ASSERT_FALSE(lib.add(entry("loc_2", "/p/a.png", "https://gw/new")));
    ASSERT_FALSE(lib.add(entry("loc_3", "/p/v.mp4", "https://gw/video", "video")));
    LibEntry del = entry("loc_4", "/p/d.png", "https://gw/deleted");
    del.deleted = true;
    ASSERT_FALSE(lib.add(del));
    ASSERT_FALSE(lib.add(entry("loc_5", "/p/blank.png", "  ")));
    auto urls = lib.urlsFor({"/p/a.png", "/p/v.mp4", "/p/d.png", "/p/blank.png", "/p/none.png"});
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls["/p/a.png"], "https://gw/new");
    EXPECT_TRUE(lib.urlsFor({}).empty());
}

TEST(LibIndex, ConcurrentAddsLoseNothing) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
        threads.emplace_back(
            [&lib, i] { (void)lib.add(entry("loc_" + std::to_string(i), "/p/" + std::to_string(i) + ".png")); });
    for (auto& t : threads) t.join();
    LibIndex fresh(lib.path());  // read from the file, not from memory
    auto all = fresh.snapshot();
    ASSERT_EQ(all.size(), 50u);
    std::set<std::string> ids;
    for (const auto& e : all) ids.insert(e.id);
    EXPECT_EQ(ids.size(), 50u);
}

// Changes that arrive while a rewrite waits (here for another program's lock) are written
// together in the next one, and every caller returns only once its entry is on disk.
TEST(LibIndex, AdditionsDuringARewriteShareTheNextOne) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    ASSERT_FALSE(lib.add(entry("loc_0", "/p/0.png")));
    const uint64_t before = lib.rewrites();
    auto held = FileLock::lockBeside(lib.path());  // another program is mid-rewrite
    ASSERT_TRUE(held.ok());
    constexpr int kCallers = 20;
    std::atomic<int> returned{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 1; i <= kCallers; ++i)
        callers.emplace_back([&, i] {
            if (lib.add(entry("loc_" + std::to_string(i), "/p/" + std::to_string(i) + ".png"))) ++failed;
            ++returned;
        });
    for (int spins = 0; lib.changesInFlight() < kCallers && spins < 20000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(lib.changesInFlight(), static_cast<size_t>(kCallers));
    EXPECT_EQ(returned.load(), 0);  // nobody is told "saved" before the file has it
    held.value = FileLock();
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    // The first caller's rewrite took what had arrived when it began, the next took the rest.
    EXPECT_LE(lib.rewrites() - before, 2u);
    auto onDisk = parseLibrary(slurp(lib.path()));
    ASSERT_TRUE(onDisk.ok());
    ASSERT_EQ(onDisk.value.size(), kCallers + 1u);
    EXPECT_EQ(onDisk.value.back().id, "loc_0");
}

// Changes queued behind another program's rewrite in a known order are written together and
// come out as if made one by one: additions newest first, a mark seeing only what came before.
TEST(LibIndex, AQueuedBatchKeepsTheOrderOfItsChanges) {
    struct Case {
        const char* name;
        std::vector<std::string> ops;  // "+x" adds x (with a URL when x starts with u), "-x" marks x deleted
        std::vector<std::string> ids;  // the file's ids in order; "*" after one marked deleted
    };
    const std::vector<Case> cases = {
        {"additions only", {"+a", "+b", "+c"}, {"c", "b", "a", "uold"}},
        {"a mark between additions", {"+a", "+ub", "-ub", "+c"}, {"c", "ub*", "a", "uold"}},
        {"a mark drops an addition it cannot restore", {"+a", "+b", "-b", "+c"}, {"c", "a", "uold"}},
        {"a mark of an older entry", {"+a", "-uold", "+b", "+c"}, {"c", "b", "a", "uold*"}},
        {"a mark first", {"-uold", "+a", "+b"}, {"b", "a", "uold*"}},
    };
    auto pathOf = [](const std::string& id) { return "/p/" + id + ".png"; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LibIndex lib(dir / "library.json");
        ASSERT_FALSE(lib.add(entry("uold", pathOf("uold"), "https://gw/r/old")));
        const uint64_t before = lib.rewrites();
        auto held = FileLock::lockBeside(lib.path());
        ASSERT_TRUE(held.ok());
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const std::string id = c.ops[i].substr(1);
            const bool add = c.ops[i][0] == '+';
            callers.emplace_back([&, id, add] {
                Error e = add ? lib.add(entry(id, pathOf(id), id[0] == 'u' ? "https://gw/r/" + id : ""))
                              : lib.markDeleted({{pathOf(id), ""}});
                if (e) ++failed;
            });
            // Queued before the next one starts.
            for (int spins = 0; lib.changesInFlight() < i + 1 && spins < 20000; ++spins)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(lib.changesInFlight(), i + 1);
        }
        held.value = FileLock();
        for (auto& t : callers) t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(lib.rewrites() - before, 2u);  // the first change alone, then the rest at once

        std::vector<std::string> ids;
        for (const LibEntry& e : lib.snapshot()) ids.push_back(e.id + (e.deleted ? "*" : ""));
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(slurp(lib.path()), serializeLibrary(lib.snapshot()));
        for (const std::string& op : c.ops) {
            const std::string id = op.substr(1);
            const bool kept =
                std::count(c.ids.begin(), c.ids.end(), id) + std::count(c.ids.begin(), c.ids.end(), id + "*");
            EXPECT_EQ(lib.has(pathOf(id)), kept) << id;
        }
    }
}

// A rewrite that cannot be made fails every change it held with the reason, leaves the file and
// the snapshot thumbnail as they were, and nothing of the failed changes lingers in memory.
TEST(LibIndex, FailedRewritesAreReportedAndChangeNothing) {
    TempDir dir;
    LibIndex lib(dir / "library.json");
    spit(dir / "gone_x.jpg", "snapshot");
    LibEntry gone = entry("loc_1", "/p/old.png", "https://gw/r/1");
    gone.deleted = true;
    gone.snap = dir / "gone_x.jpg";
    LibEntry hidden = entry("loc_2", "/p/hidden.png", "https://gw/r/2");
    hidden.hidden = true;
    ASSERT_FALSE(lib.add(gone));
    ASSERT_FALSE(lib.add(hidden));
    ASSERT_FALSE(lib.add(entry("loc_3", "/p/live.png", "https://gw/r/3")));
    const std::string bytes = slurp(lib.path());

    // Two ways a rewrite fails, both also for root (which CI runs as): before anything is
    // applied (the lock file cannot be opened: a folder in its place), and after the change was
    // applied in memory (the temporary file cannot grow: a file size limit).
    struct Failure {
        const char* name;
        std::function<void()> begin, end;
    };
    rlimit limits{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limits), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    const std::vector<Failure> failures{
        {"no lock file",
         [&] {
             std::filesystem::remove(lib.path() + ".lock");
             std::filesystem::create_directory(lib.path() + ".lock");
         },
         [&] { std::filesystem::remove(lib.path() + ".lock"); }},
        {"file too large",
         [&] {
             rlimit small = limits;
             small.rlim_cur = 64;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] { ::setrlimit(RLIMIT_FSIZE, &limits); }},
    };
    struct Case {
        const char* name;
        std::function<Error()> change;
    };
    const std::vector<Case> cases{
        {"add", [&] { return lib.add(entry("loc_4", "/p/new.png")); }},
        {"restore", [&] { return lib.restore("loc_1", "/p/back.png").err; }},
        {"setHidden", [&] { return lib.setHidden({"/p/live.png"}, true).err; }},
        {"showByID", [&] { return lib.showByID("loc_2").err; }},
        {"markDeleted",
         [&] {
             return lib.markDeleted({{"/p/live.png", ""}});
         }},
    };
    for (const Failure& f : failures) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            f.begin();
            Error e = c.change();
            f.end();
            ASSERT_TRUE(e);
            EXPECT_EQ(e.text().rfind("写入媒体库失败：", 0), 0u) << e.text();
            EXPECT_EQ(slurp(lib.path()), bytes);
            EXPECT_EQ(slurp(dir / "gone_x.jpg"), "snapshot");
            EXPECT_EQ(lib.snapshot(), parseLibrary(bytes).value);
        }
    }
    std::filesystem::remove(lib.path() + ".lock");
    std::filesystem::create_directory(lib.path() + ".lock");
    // Several callers sharing one failed rewrite all hear of it.
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] { failed += lib.add(entry("loc_x" + std::to_string(i), "/p/x.png")) ? 1 : 0; });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 8);

    std::filesystem::remove(lib.path() + ".lock");
    auto back = lib.restore("loc_1", "/p/back.png");
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back.value);
    EXPECT_FALSE(fileExists(dir / "gone_x.jpg"));  // removed once nothing points at it
    auto onDisk = parseLibrary(slurp(lib.path()));
    ASSERT_TRUE(onDisk.ok());
    ASSERT_EQ(onDisk.value.size(), 3u);
    EXPECT_EQ(onDisk.value[2].path, "/p/back.png");
}

// Two programs on one data folder, each adding from several threads while one also hides
// entries: nothing of either is lost, the file always parses, no temporary file is left (and
// one left by a program that died mid-write is swept away).
TEST(LibIndexFile, TwoProgramsLoseNothingOfEachOther) {
    TempDir dir;
    const std::string path = dir / "library.json";
    std::vector<LibEntry> seed;
    for (int i = 0; i < 500; ++i) seed.push_back(entry("seed_" + std::to_string(i), "/p/seed" + std::to_string(i)));
    spit(path, serializeLibrary(seed));
    spit(path + ".tmp-dead01", "[{\"id\":");
    constexpr int kThreads = 4, kAdds = 25;
    auto program = [&](const std::string& name, bool hides) {
        return forkChild([&] {
            LibIndex lib(path);
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kAdds; ++i) {
                        const std::string n = name + "_" + std::to_string(t) + "_" + std::to_string(i);
                        if (lib.add(entry(n, "/p/" + n + ".png"))) ++failures;
                        if (hides && t == 0 && i % 5 == 0) {
                            auto r = lib.setHidden({"/p/seed" + std::to_string(i)}, true);
                            if (!r.ok() || r.value != 1) ++failures;
                        }
                    }
                });
            for (auto& t : threads) t.join();
            return failures.load();
        });
    };
    const pid_t a = program("a", true);
    const pid_t b = program("b", false);
    EXPECT_EQ(waitChild(a), 0);
    EXPECT_EQ(waitChild(b), 0);

    auto onDisk = parseLibrary(slurp(path));
    ASSERT_TRUE(onDisk.ok());
    std::map<std::string, int> perProgram;
    std::set<std::string> ids;
    int hidden = 0;
    for (const auto& e : onDisk.value) {
        ids.insert(e.id);
        ++perProgram[e.id.substr(0, e.id.find('_'))];
        hidden += e.hidden;
    }
    EXPECT_EQ(ids.size(), onDisk.value.size());
    EXPECT_EQ(perProgram["a"], kThreads * kAdds);
    EXPECT_EQ(perProgram["b"], kThreads * kAdds);
    EXPECT_EQ(perProgram["seed"], 500);
    EXPECT_EQ(hidden, kAdds / 5);
    std::set<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) names.insert(f.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"library.json", "library.json.lock"}));
}

}  // namespace
}  // namespace lumora
