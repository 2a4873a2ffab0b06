/*
 * Checks the library layer, from file names through to the text the page receives. Pure helpers
 * come first: kind and prompt from a file name, local URLs, and rows built from entries, whose
 * directly written wire text must equal what the general JSON writer makes. Then LibIndex is
 * driven through temporary folders: the first listing scans the given folders once and stores the
 * index, an embedded recipe overrides what the name suggests, and each listing prunes entries
 * whose files are provably gone while keeping the file's own order. Files are made with spit, and
 * setMtime fixes the times that rows sort by and that ids embed.
 */
#include "library/library.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fileio.h"
#include "recipe/embed.h"
#include "recipe/recipe.h"
#include "tests/fixtures/media.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Sets only the modification time, to sec seconds plus nsec nanoseconds, and leaves the access
// time as it is. AT_SYMLINK_NOFOLLOW makes it act on a link itself rather than on its target. The
// scan test reads these times back: 1000 s and 5 ns appear as 1000000000005 in the expected id
// loc_1000000000005_0.
void setMtime(const std::string& path, int64_t sec, long nsec = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LibraryNames, KindsAndPromptsFromFileNames) {
    struct Case {
        const char* name;
        const char* kind;
        const char* prompt;
    };
    // The expected values encode the naming rules. A six-digit leading time and a trailing _number
    // are stripped, so "143025_sunset over sea_2" gives "sunset over sea". A five-digit lead is
    // kept ("12345_x"), and a name that is only the time gives an empty prompt. Extensions match
    // in any letter case, mov and gif get no kind, and only the last path component counts, so
    // "dir.png/file" has neither kind nor extension.
    for (const Case& c :
         {Case{"143025_sunset over sea_2.png", "image", "sunset over sea"}, Case{"photo.PNG", "image", "photo"},
          Case{"a.JPEG", "image", "a"}, Case{"x.webp", "image", "x"}, Case{"153012_猫.jpg", "image", "猫"},
          Case{"film_12.MP4", "video", "film"}, Case{"clip.mov", "", "clip"}, Case{"anim.gif", "", "anim"},
          Case{"12345_x.png", "image", "12345_x"}, Case{"123456_.png", "image", ""},
          Case{"2024_01.png", "image", "2024"}, Case{"noext", "", "noext"}, Case{"dir.png/file", "", "file"}}) {
        EXPECT_EQ(mediaKindForName(c.name), c.kind) << c.name;
        EXPECT_EQ(promptFromFileName(c.name), c.prompt) << c.name;
    }
}

// The whole path is one query component: "/" becomes %2F, a space becomes "+", and "&", "+" and
// "%" are escaped, so the server reads back exactly this path. Non-ASCII text goes out as its
// UTF-8 bytes. An empty path yields an empty string rather than a bare "/local?p=".
TEST(LibraryURLs, PathsAreEscapedAsQueryComponents) {
    EXPECT_EQ(localURL("/home/u/My Pics/猫&1+2%.png"), "/local?p=%2Fhome%2Fu%2FMy+Pics%2F%E7%8C%AB%261%2B2%25.png");
    EXPECT_EQ(localURL(""), "");
    // Grid thumbnails depend on the kind: a video points at the whole file through /local, an
    // image at the /localthumb route. "_", "-" and "~" pass unescaped.
    EXPECT_EQ(gridThumbURL("video", "/v/a b.mp4"), "/local?p=%2Fv%2Fa+b.mp4");
    EXPECT_EQ(gridThumbURL("image", "/v/a_b-c~d.png"), "/localthumb?p=%2Fv%2Fa_b-c~d.png");
    EXPECT_EQ(gridThumbURL("image", ""), "");
    EXPECT_EQ(gridThumbURL("video", ""), "");
}

TEST(LibraryRows, LiveAndDeletedRows) {
    LibEntry live;
    live.kind = "image";
    live.path = "/d/a.png";
    // A live entry shows its own file: savedPath is the path, thumb follows the kind, and full
    // opens the file through /local.
    LibRow r = libRowFor(live);
    EXPECT_EQ(r.savedPath, "/d/a.png");
    EXPECT_EQ(r.thumb, "/localthumb?p=%2Fd%2Fa.png");
    EXPECT_EQ(r.full, "/local?p=%2Fd%2Fa.png");
    live.kind = "video";
    EXPECT_EQ(libRowFor(live).thumb, "/local?p=%2Fd%2Fa.png");

    // A deleted entry no longer offers its file. savedPath is emptied, and both thumb and full
    // point at the saved snapshot instead.
    LibEntry gone = live;
    gone.deleted = true;
    gone.snap = "/data/thumbs/gone_1.jpg";
    r = libRowFor(gone);
    EXPECT_EQ(r.savedPath, "");
    EXPECT_EQ(r.thumb, "/local?p=%2Fdata%2Fthumbs%2Fgone_1.jpg");
    EXPECT_EQ(r.full, r.thumb);
    gone.snap.clear();
    // With neither file nor snapshot there is nothing to show, so all three URLs are empty while
    // deleted and the original path still go out.
    json j = libRowToJSON(libRowFor(gone));
    EXPECT_EQ(j["savedPath"], "");
    EXPECT_EQ(j["thumb"], "");
    EXPECT_EQ(j["full"], "");
    EXPECT_EQ(j["deleted"], true);
    // The snapshot path is not sent as its own key, and with hidden left unset no hidden key
    // appears.
    EXPECT_FALSE(j.contains("snap"));
    EXPECT_FALSE(j.contains("hidden"));
    EXPECT_EQ(j["path"], "/d/a.png");
}

// The page's answer is written directly; it must be the text the general JSON writer makes.
TEST(LibraryRows, WireTextMatchesTheGeneralWriter) {
    std::vector<LibRow> rows;
    // An empty list must give the same text as an empty JSON array.
    EXPECT_EQ(libRowsWireJSON(rows), dumpWireJSON(json::array()));
    LibEntry plain;
    plain.id = "loc_1";
    plain.ts = 1700000000;
    plain.kind = "image";
    plain.model = "m";
    // The prompt mixes quotes, a backslash, newline, tab, low control bytes, markup-like text and
    // 0x7f, so every escaping branch of the direct writer is compared with the general one.
    plain.prompt = "猫 \"quoted\" back\\slash\nline\ttab \x01\x1f <b>&amp; \x7f";
    plain.ratio = "16:9";
    plain.path = "/d/猫 1.png";
    LibEntry full = plain;
    full.id = "loc_2";
    // A negative time checks that signed numbers are written alike.
    full.ts = -5;
    full.group = "g";
    full.label = "L";
    full.url = "https://gw/r?a=1&b=2";
    full.hidden = true;
    full.resolution = "2K";
    full.duration = "10";
    LibEntry gone = full;
    gone.deleted = true;
    gone.snap = "/t/gone.jpg";
    LibEntry goneNoSnap = gone;
    goneNoSnap.snap.clear();
    // badBytes carries malformed byte sequences in both the path and the prompt, and both writers
    // must produce the same text for them.
    LibEntry badBytes = plain;
    badBytes.path = std::string("/d/\xff\xfe\xc3.png");
    badBytes.prompt = std::string(
        "a\xe2\x82"
        "b");
    LibEntry video = plain;
    video.kind = "video";
    video.path = "/v/a.mp4";
    LibEntry noPath = plain;
    noPath.path.clear();
    json arr = json::array();
    // Every entry goes through libRowFor once and then through both writers, so any difference in
    // the result comes from the writers alone.
    for (const LibEntry& e : {plain, full, gone, goneNoSnap, badBytes, video, noPath}) {
        rows.push_back(libRowFor(e));
        arr.push_back(libRowToJSON(rows.back()));
    }
    EXPECT_EQ(libRowsWireJSON(rows), dumpWireJSON(arr));
}

// The page's answer written straight from the index (in two halves at once for a large library)
// is the text of the rows the listing builds, pruning included.
TEST(LibraryRows, AnswerFromTheIndexMatchesTheListedRows) {
    TempDir dir;
    const std::string d = dir / "dl";
    std::vector<LibEntry> entries;
    // Of the 5000 entries, i % 4 == 1 makes 1250 deleted ones, i % 4 == 3 makes 1250 live ones
    // with no file, and the other 2500 get a file. Listing prunes only the missing live files, so
    // 5000 - 1250 = 3750 rows remain, and the index itself shrinks to that count.
    for (int i = 0; i < 5000; ++i) {
        LibEntry e;
        e.id = "loc_" + std::to_string(i);
        e.ts = 1700000000 + (i % 7);  // many equal times: the order among them must hold too
        e.kind = i % 5 == 0 ? "video" : "image";
        e.prompt = "p " + std::to_string(i);
        e.path = d + "/f " + std::to_string(i) + (i % 5 == 0 ? ".mp4" : ".png");
        if (i % 4 == 1) {
            e.deleted = true;
            e.url = "https://gw/r/" + std::to_string(i);
            // Only every other deleted entry (i % 8 == 1) gets a snapshot path, so rows with and
            // without one are both written.
            e.snap = i % 8 == 1 ? dir / "thumbs/s.jpg" : "";
        } else if (i % 4 != 3) {
            spit(e.path, "x");  // every fourth live entry's file is gone
        }
        entries.push_back(e);
    }
    spit(dir / "a.json", serializeLibrary(entries));
    // Two identical copies are used because each listing prunes its own index, so the direct
    // answer and the row listing start from the same data.
    spit(dir / "b.json", serializeLibrary(entries));
    LibIndex direct(dir / "a.json");
    LibIndex viaRows(dir / "b.json");
    // libraryWireJSON writes the answer straight from the index; the expected text is built the
    // long way, through libraryRows and the row writer.
    const std::string text = libraryWireJSON(direct, {d});
    EXPECT_EQ(text, libRowsWireJSON(libraryRows(viaRows, {d})));
    EXPECT_EQ(direct.snapshot().size(), 3750u);
    EXPECT_EQ(json::parse(text).size(), 3750u);
}

TEST(LibraryEntries, IdsStayUniqueWithinOneClockTick) {
    FakeClock clock;  // never moves by itself: every call sees the same nanosecond
    ResultMeta meta{"image", "m1", "猫", "1:1", "2K", "", "g", "l"};
    // Fifty threads each ask for 20 ids at the same frozen instant, and all 1000 must differ, so
    // uniqueness cannot rest on the time.
    std::vector<std::vector<std::string>> ids(50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 50; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) ids[t].push_back(libEntryFor("/p/a.png", "", meta, clock).id);
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 1000u);

    LibEntry e = libEntryFor("/p/a.png", "https://gw/r", meta, clock);
    // ts is the clock's wall time cut to whole seconds.
    const auto now = clock.wallNow().time_since_epoch();
    EXPECT_EQ(e.ts, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    EXPECT_EQ(e.id.rfind("loc_", 0), 0u);
    EXPECT_EQ(e.prompt, "猫");
    EXPECT_EQ(e.group, "g");
    EXPECT_EQ(e.label, "l");
    EXPECT_EQ(e.url, "https://gw/r");
    EXPECT_FALSE(e.hidden || e.deleted);
}

// Builds a download folder in which only three files should be listed: two PNGs whose headers give
// their sizes, and an mp4 two folders down. Beside them lie a mov and a gif (no listed kind), a
// link looping back to the folder, a link to a PNG outside it, and a file whose name the scan must
// skip. None of these may appear, and the loop must not stall the walk.
class LibraryScan : public ::testing::Test {
protected:
    void SetUp() override {
        dl = dir / "dl";
        spit(dl + "/143025_sunset over sea_2.png", testing::pngHeaderOnly(1536, 1024));
        setMtime(dl + "/143025_sunset over sea_2.png", 1000, 5);
        spit(dl + "/photo.PNG", testing::pngHeaderOnly(1024, 1536));
        setMtime(dl + "/photo.PNG", 3000);
        // The length 12 is given because the literal contains NUL bytes; without it the string
        // would end at the first one.
        spit(dl + "/sub/deep/v.mp4", std::string("\0\0\0\x18"
                                                 "ftypmp42",
                                                 12));
        setMtime(dl + "/sub/deep/v.mp4", 2000);
        spit(dl + "/clip.mov", "mov");
        spit(dl + "/anim.gif", "GIF89a");
        spit(dir / "elsewhere/secret.png", testing::pngHeaderOnly(10, 10));
        ASSERT_EQ(::symlink(dl.c_str(), (dl + "/loop").c_str()), 0);  // a folder loop
        ASSERT_EQ(::symlink((dir / "elsewhere/secret.png").c_str(), (dl + "/outside.png").c_str()), 0);
        spit(dl + "/\xff\xfe.png", testing::pngHeaderOnly(10, 10));  // not UTF-8
    }
    TempDir dir;
    std::string dl;
};

TEST_F(LibraryScan, FirstListingIndexesMediaAlreadyOnDisk) {
    // The data folder is made after the index object exists but before the first listing, which is
    // when the index file is written.
    LibIndex lib(dir / "data/library.json", scanForMedia);
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0700), 0);
    // The same folder appears twice (with and without a trailing slash), along with an empty entry
    // and a missing folder. Each file must still be listed once, and the empty and missing entries
    // add nothing.
    auto rows = libraryRows(lib, {dl, dl + "/", "", dir / "missing"});
    ASSERT_EQ(rows.size(), 3u);
    // Rows come newest first by modification time: 3000, then 2000, then 1000. The ratio is read
    // from the PNG header, so 1024 by 1536 reduces to 2:3, and the video gets none.
    EXPECT_EQ(rows[0].entry.path, dl + "/photo.PNG");
    EXPECT_EQ(rows[0].entry.prompt, "photo");
    EXPECT_EQ(rows[0].entry.ratio, "2:3");
    EXPECT_EQ(rows[0].entry.ts, 3000);
    // Ids embed the modification time in nanoseconds plus a per-file suffix from the walk, so 3000
    // s gives loc_3000000000000_1.
    EXPECT_EQ(rows[0].entry.id, "loc_3000000000000_1");  // second in walk order
    EXPECT_EQ(rows[1].entry.path, dl + "/sub/deep/v.mp4");
    EXPECT_EQ(rows[1].entry.kind, "video");
    EXPECT_EQ(rows[1].entry.ratio, "");
    EXPECT_EQ(rows[1].entry.id, "loc_2000000000000_2");
    EXPECT_EQ(rows[2].entry.prompt, "sunset over sea");
    EXPECT_EQ(rows[2].entry.ratio, "3:2");
    EXPECT_EQ(rows[2].entry.id, "loc_1000000000005_0");
    EXPECT_EQ(rows[2].entry.model, "");
    EXPECT_TRUE(fileExists(lib.path()));

    // No second scan: a file added later stays unlisted.
    spit(dl + "/later.png", testing::pngHeaderOnly(10, 10));
    EXPECT_EQ(libraryRows(lib, {dl}).size(), 3u);
}

TEST_F(LibraryScan, TheFilesOwnRecipeGivesTheEntrysFields) {
    // The recipe's prompt is longer than a file name can hold, and its ratio differs from the
    // pixels, so each field in the row shows whether it came from the recipe or from the name and
    // picture.
    Recipe r;
    r.kind = "image";
    r.model = "lumo-image-2";
    r.prompt = "a prompt far longer than the forty code points a file name can keep, with 标点，and more";
    r.ratio = "16:9";
    r.resolution = "2K";
    r.group = "主图";
    r.label = "正面";
    const std::string png = testing::pngBytes(testing::syntheticPhoto(30, 20));
    auto withRecipe = embedRecipePNG(png, {r.prompt, "Lumora 1", recipeToJSON(r)});
    ASSERT_TRUE(withRecipe.ok());
    const std::string rdir = dir / "recipes";
    spit(rdir + "/153012_a prompt far longer than the forty.png", withRecipe.value);
    spit(rdir + "/153013_plain.png", png);
    LibIndex lib(dir / "r-library.json", scanForMedia);
    auto rows = libraryRows(lib, {rdir});
    ASSERT_EQ(rows.size(), 2u);
    // Both files get the current time, so their order is not fixed; the rows are told apart by
    // prompt instead.
    const LibEntry& got = rows[0].entry.prompt == "plain" ? rows[1].entry : rows[0].entry;
    const LibEntry& plain = rows[0].entry.prompt == "plain" ? rows[0].entry : rows[1].entry;
    EXPECT_EQ(got.prompt, r.prompt);
    EXPECT_EQ(got.model, r.model);
    EXPECT_EQ(got.ratio, "16:9");  // the request's ratio, not the pixels' 3:2
    EXPECT_EQ(got.resolution, "2K");
    EXPECT_EQ(got.group, "主图");
    EXPECT_EQ(got.label, "正面");
    EXPECT_EQ(got.kind, "image");
    // Without a recipe the ratio comes from the 30 by 20 pixels, which reduce to 3:2, and the
    // model stays empty.
    EXPECT_EQ(plain.ratio, "3:2");
    EXPECT_EQ(plain.model, "");
}

TEST_F(LibraryScan, NothingFoundStillCreatesTheIndex) {
    LibIndex lib(dir / "library.json", scanForMedia);
    EXPECT_TRUE(lib.entries({dir / "missing", ""}).empty());
    // Even an empty result writes the index, as the text of an empty array.
    EXPECT_EQ(slurp(lib.path()), "[]");
}

TEST_F(LibraryScan, ARecordedResultBeforeTheFirstListingPreventsTheScan) {
    LibIndex lib(dir / "library.json", scanForMedia);
    LibEntry e;
    e.id = "loc_1";
    e.kind = "image";
    e.path = dl + "/photo.PNG";
    // add yields a false value when it succeeds, as each call in these tests asserts. Because the
    // index already holds an entry, the listing that follows does not scan dl, so its PNGs and
    // video stay unlisted.
    ASSERT_FALSE(lib.add(e));
    auto all = lib.entries({dl});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "loc_1");
}

TEST(LibraryPrune, DropsOnlyFilesThatAreReallyGone) {
    TempDir dir;
    const std::string d = dir / "dl";
    spit(d + "/kept.png", "x");
    spit(d + "/removed.png", "x");
    ASSERT_EQ(::symlink((d + "/self").c_str(), (d + "/self").c_str()), 0);  // stat fails with ELOOP
    LibIndex lib(dir / "library.json", scanForMedia);
    auto add = [&](const std::string& id, const std::string& path, int64_t ts, bool deleted = false) {
        LibEntry e;
        e.id = id;
        e.ts = ts;
        e.kind = "image";
        e.path = path;
        e.deleted = deleted;
        e.url = deleted ? "https://gw/r" : "";
        ASSERT_FALSE(lib.add(e));
    };
    // The ten entries cover the ways a path can fail to stat. Only b (its file unlinked), h (a
    // missing file in an existing folder) and i (a link to nothing) count as gone. An unreachable
    // folder, ELOOP, ENOTDIR, a missing subfolder, a deleted entry and a link to an existing file
    // are all kept.
    add("a", d + "/kept.png", 5);
    add("b", d + "/removed.png", 9);
    add("c", "/nonexistent-drive-lumora/c.png", 5);  // folder unreachable: kept
    add("d", d + "/deleted.png", 1, true);           // deleted entries stay
    add("e", d + "/self", 5);                        // unreadable, not gone
    add("f", d + "/kept.png/inner.png", 2);          // a file on the way (ENOTDIR): its folder is no folder
    add("g", d + "/sub/gone.png", 3);                // a missing subfolder: not reachable, kept
    add("h", d + "/sub2/gone.png", 4);               // gone from a folder that is there
    add("i", d + "/dangling.png", 6);                // a link to nothing: gone
    add("j", d + "/link.png", 6);                    // a link to a file that is there: kept
    // sub2 and the links are made after the entries are added, so add never looks at the files;
    // only the listing does.
    ASSERT_EQ(::mkdir((d + "/sub2").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((d + "/nothing.png").c_str(), (d + "/dangling.png").c_str()), 0);
    ASSERT_EQ(::symlink((d + "/kept.png").c_str(), (d + "/link.png").c_str()), 0);
    ::unlink((d + "/removed.png").c_str());
    // An empty folder list still prunes, and the pruned index is written back.
    auto all = lib.entries({});
    std::vector<std::string> ids;
    for (const auto& e : all) ids.push_back(e.id);
    // Newest first; equal ts keep their order in the file (e, c, a were added in reverse).
    EXPECT_EQ(ids, (std::vector<std::string>{"j", "e", "c", "a", "g", "f", "d"}));
    // The stored text loses removed.png and the entry under sub2. The missing-subfolder entry g
    // stays, and its path "/sub/gone.png" does not contain "sub2", so the second search is not
    // disturbed by it.
    EXPECT_EQ(slurp(lib.path()).find("removed.png"), std::string::npos);
    EXPECT_EQ(slurp(lib.path()).find("sub2"), std::string::npos);
    LibIndex again(lib.path());
    std::vector<std::string> stored;
    for (const auto& e : again.snapshot()) stored.push_back(e.id);
    // The file keeps its own order (newest added first), minus the three that are gone.
    EXPECT_EQ(stored, (std::vector<std::string>{"j", "g", "f", "e", "d", "c", "a"}));
}

}  // namespace
}  // namespace lumora
