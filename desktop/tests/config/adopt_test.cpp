// Taking over an earlier installation: the pointer file, the offer, the copies (nothing half
// adopted, a folder copy that removes only what it made), the page-storage snapshot, and the
// hand-over to the successor (a failed start, a retry, two calls at once, an update under way).
#include "config/adopt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/paths.h"
#include "config/webviewdata.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// Keeps every request it receives under mu, and while fail is set it answers each start with a
// non-empty Error. fail is atomic, so a test can flip it between adopt calls without taking the
// lock.
class RecordingStarter : public ProcessStarter {
public:
    Error start(const SpawnRequest& req) override {
        std::lock_guard lock(mu);
        seen.push_back(req);
        return fail ? Error::of("no") : Error();
    }
    // Reads the count under the same lock that start uses, because adopt may call start from more
    // than one thread at once.
    size_t starts() {
        std::lock_guard lock(mu);
        return seen.size();
    }
    std::mutex mu;
    std::vector<SpawnRequest> seen;
    std::atomic<bool> fail{false};
};

// Builds a JSON array of rows objects whose strings hold brackets, braces and commas, and whose
// values hold nested arrays, so a counter that only counts brackets or commas gets it wrong. rows
// 0 gives "[]"; rows 2 gives "[{...t0...},{...t1...}]".
std::string libraryOf(int rows) {
    std::string s = "[";
    for (int i = 0; i < rows; ++i) {
        if (i) s += ",";
        s += R"({"id":"t)" + std::to_string(i) + R"(","prompt":"a [b] {c}","files":["x.png"],"meta":{"n":[1,2]}})";
    }
    return s + "]";
}

// Returns the permission bits, masked with 07777 so the special bits show too, or -1 when stat
// fails, so a missing path never matches 0600 or 0700.
int modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// C (the fresh copy), P (the earlier one) and the per-user configuration folder.
struct Folders {
    // Declared first because c, p and cfg are built from it, and members are initialised in
    // declaration order.
    testing::TempDir t;
    std::string c = t / "new";
    std::string p = t / "old";
    std::string cfg = t / "config";
    // Creates only C and P. cfg and its lumora folder appear only once point writes the pointer,
    // because spit is relied on to create missing parent folders.
    Folders() {
        fs::create_directories(c);
        fs::create_directories(p);
    }
    // Writes the text exactly as given, so cases can pad the pointer with white space or leave it
    // blank.
    void point(const std::string& text) { spit(cfg + "/lumora/lastdir.txt", text); }
};

// One adopter over Folders with a recording starter and counted copies.
struct Rig {
    Folders f;
    std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
    // The quit callback captures this shared counter rather than the Rig, so it stays valid for
    // whoever holds the callback when the successor's hand-over calls it.
    std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Restarter> restarter;
    // Counts every copyRecord call, including ones that failRecord makes fail.
    std::atomic<int> recordCopies{0};
    std::atomic<int> stops{0}, resumes{0};
    // One tuple per snapshot request: (previous folder, port, new data folder).
    std::vector<std::tuple<std::string, int, std::string>> snapshots;
    std::function<Error(const std::string&, const std::string&)> failRecord;  // may fail one copy
    // Called for each file of a folder copy; tests swap it to fail on one chosen file.
    CopyFileFn treeFile = copyFile;
    std::unique_ptr<Adopter> adopter;

    // With pid 4242 and the --data-dir argument, the successor is expected to get "--data-dir=C
    // --after-pid 4242".
    Rig() {
        RestartDeps d;
        d.starter = starter;
        d.clock = std::make_shared<FakeClock>();
        d.quit = [q = quits] { ++*q; };
        d.successorArgs = {"--data-dir=" + f.c};
        d.pid = 4242;
        restarter = std::make_shared<Restarter>(d);
    }
    // The lambdas below capture this. adopter is the last member, so it is destroyed first and
    // never outlives the counters they touch. An empty legacyMovedFrom means no configuration was
    // moved into C at this start.
    Adopter& make(std::string legacyMovedFrom = "") {
        AdoptEnv e;
        e.dataDir = f.c;
        e.userConfigDir = f.cfg;
        e.legacyMovedFrom = std::move(legacyMovedFrom);
        // Only the first call reports success. A second attempt to stop configuration writes sees
        // false, and stops counts every attempt.
        e.stopConfigWrites = [this] { return ++stops == 1; };
        e.resumeConfigWrites = [this] { ++resumes; };
        e.restarter = restarter;
        e.exePath = [] { return std::string("/opt/lumora-new/lumora"); };
        // Every folder maps to port 23456, which is why that number shows up in the snapshot
        // tuple.
        e.port = [](const std::string&) { return 23456; };
        e.snapshotPageStorage = [this](const std::string& prev, int port, const std::string& data) {
            snapshots.emplace_back(prev, port, data);
        };
        // Counts the call, then lets failRecord refuse the copy before anything is written.
        // Otherwise it copies durably.
        e.copyRecord = [this](const std::string& from, const std::string& to) {
            ++recordCopies;
            if (failRecord)
                if (Error err = failRecord(from, to)) return err;
            return copyFileDurable(from, to);
        };
        // Reads treeFile at each call, so a test may reassign it at any time before adopt runs.
        e.copyTreeFile = [this](const std::string& from, const std::string& to) { return treeFile(from, to); };
        adopter = std::make_unique<Adopter>(std::move(e));
        return *adopter;
    }
};

// Only top-level elements count. Any input that is not one complete, valid array (an object, a
// number, a cut-short text, an empty element, trailing text) yields 0 rather than a partial count.
// The nested case is 1, "a", [2,3], {...} and null, which makes 5.
TEST(Adopt, CountsTheTopLevelArray) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        int64_t rows;
    } cases[] = {
        {"empty array", "[]", 0},
        {"mixed elements, nested containers count once", R"([1,"a",[2,3],{"k":[4,{"x":5}]},null])", 5},
        {"byte order mark", "\xEF\xBB\xBF[{},{}]", 2},
        {"twenty-five entries", libraryOf(25), 25},
        {"an object is no library", R"({"a":1})", 0},
        {"a bare number", "7", 0},
        {"cut short", R"([{"a":1},{"b")", 0},
        {"trailing garbage", "[1,2] x", 0},
        {"white space around", " \n[ 1 , 2 ]\n ", 2},
        {"commas and brackets inside strings", R"(["a,b]", "{c,", "d"])", 3},
        {"an escaped quote", R"(["say \"hi\", ok", 2])", 2},
        {"an escaped backslash before the closing quote", R"(["C:\\", 2])", 2},
        {"an empty element", "[1,,2]", 0},
        {"a trailing comma", "[1,]", 0},
        {"mismatched brackets", R"([{"a":[1}])", 0},
        {"an unterminated string", R"(["abc])", 0},
        {"missing file", std::nullopt, 0},
    };
    // Each case gets its own temporary folder, so the missing-file case really has no file.
    for (const auto& c : cases) {
        testing::TempDir t;
        const std::string path = t / "library.json";
        if (c.text) spit(path, *c.text);
        EXPECT_EQ(countLibraryRows(path), c.rows) << c.name;
    }
}

// A trailing slash and ".." are resolved and a directory link is followed. Two paths that do not
// exist are never the same folder, even though neither resolves.
TEST(Adopt, SameDirCleansAndFollowsLinks) {
    testing::TempDir t;
    fs::create_directories(t / "a/b");
    fs::create_directory_symlink(t / "a", t / "link");
    EXPECT_TRUE(sameDir(t / "a", t / "a/"));
    EXPECT_TRUE(sameDir(t / "a", t / "a/b/.."));
    EXPECT_TRUE(sameDir(t / "a", t / "link"));
    EXPECT_FALSE(sameDir(t / "a", t / "A"));  // letter case counts
    EXPECT_FALSE(sameDir(t / "a", t / "a/b"));
    EXPECT_FALSE(sameDir(t / "missing1", t / "missing2"));
}

// An offer needs a pointer to an existing folder other than C that holds a configuration or a
// library, while C holds neither. works is P's library row count, and it is 0 when the library is
// unreadable.
TEST(Adopt, PreviousInstallTable) {
    struct Case {
        const char* name;
        std::function<void(Folders&)> setup;
        bool offered;
        int64_t works;
        std::string legacy = "";  // "P": the store moved P's config.json into C at this start
    };
    const std::vector<Case> cases = {
        {"P with 25 entries, pointer padded with white space",
         [](Folders& f) {
             spit(f.p + "/library.json", libraryOf(25));
             f.point("  " + f.p + "\n");
         },
         true, 25},
        {"P with only a configuration",
         [](Folders& f) {
             spit(f.p + "/config.json", "{}");
             f.point(f.p);
         },
         true, 0},
        {"P's library unreadable counts 0",
         [](Folders& f) {
             spit(f.p + "/library.json", "[{\"id\":");
             f.point(f.p);
         },
         true, 0},
        {"C in use by its configuration",
         [](Folders& f) {
             spit(f.c + "/config.json", "{}");
             spit(f.p + "/library.json", libraryOf(3));
             f.point(f.p);
         },
         false, 0},
        {"C in use by its library",
         [](Folders& f) {
             spit(f.c + "/library.json", "[]");
             spit(f.p + "/library.json", libraryOf(3));
             f.point(f.p);
         },
         false, 0},
        {"no pointer", [](Folders& f) { spit(f.p + "/library.json", libraryOf(3)); }, false, 0},
        {"blank pointer",
         [](Folders& f) {
             spit(f.p + "/library.json", libraryOf(3));
             f.point(" \n\t");
         },
         false, 0},
        {"pointer names C with a trailing slash",
         [](Folders& f) {
             f.point(f.c + "/");
             spit(f.p + "/library.json", libraryOf(3));
         },
         false, 0},
        {"pointer names C through a link",
         [](Folders& f) {
             fs::create_directory_symlink(f.c, f.t / "link");
             f.point(f.t / "link");
         },
         false, 0},
        {"P empty",
         [](Folders& f) {
             fs::create_directories(f.p + "/thumbs");
             f.point(f.p);
         },
         false, 0},
        {"P gone", [](Folders& f) { f.point(f.t / "nowhere"); }, false, 0},
        {"the configuration moved here from P at this start does not count",
         [](Folders& f) {
             spit(f.c + "/config.json", "{}");
             spit(f.p + "/library.json", libraryOf(4));
             f.point(f.p);
         },
         true, 4, "P"},
        {"a configuration moved from elsewhere does",
         [](Folders& f) {
             spit(f.c + "/config.json", "{}");
             spit(f.p + "/library.json", libraryOf(4));
             f.point(f.p);
         },
         false, 0, "elsewhere"},
    };
    for (const auto& c : cases) {
        Rig r;
        c.setup(r.f);
        // "P" maps to P's own path, any other tag maps to a folder under the temporary directory
        // (which need not exist), and empty means nothing was moved.
        std::string legacy = c.legacy == "P" ? r.f.p : c.legacy.empty() ? "" : r.f.t / c.legacy;
        auto prev = r.make(legacy).previous();
        ASSERT_EQ(prev.has_value(), c.offered) << c.name;
        // Nothing more to check when no offer is made.
        if (!prev) continue;
        EXPECT_EQ(prev->dir, r.f.p) << c.name;
        EXPECT_EQ(prev->works, c.works) << c.name;
    }
}

// With an empty configuration folder there is no pointer path: remembering does nothing and
// reading gives "".
TEST(Adopt, NoConfigurationFolderMeansNoPointer) {
    Folders f;
    spit(f.c + "/config.json", "{}");
    EXPECT_EQ(pointerPath(""), "");
    rememberDataDir("", f.c);
    EXPECT_EQ(readPointer(""), "");
}

// The pointer is written only once the data folder holds config.json. It then holds exactly the
// path with no newline, in a 0600 file inside a 0700 folder.
TEST(Adopt, RememberOnlyAFolderWithAConfiguration) {
    Folders f;
    rememberDataDir(f.cfg, f.c);
    EXPECT_FALSE(fs::exists(f.cfg + "/lumora/lastdir.txt"));
    spit(f.c + "/config.json", "{}");
    rememberDataDir(f.cfg, f.c);
    EXPECT_EQ(slurp(f.cfg + "/lumora/lastdir.txt"), f.c);
    EXPECT_EQ(modeOf(f.cfg + "/lumora/lastdir.txt"), 0600);
    EXPECT_EQ(modeOf(f.cfg + "/lumora"), 0700);
}

// dismiss points the pointer at C itself, so the next previous() finds the pointer naming C and
// offers nothing. The rewrite keeps the 0600 mode.
TEST(Adopt, DeclineThenNoOffer) {
    Rig r;
    spit(r.f.p + "/library.json", libraryOf(2));
    r.f.point(r.f.p);
    Adopter& a = r.make();
    ASSERT_TRUE(a.previous());
    a.dismiss();
    EXPECT_EQ(readPointer(r.f.cfg), r.f.c);
    EXPECT_FALSE(a.previous());
    EXPECT_EQ(modeOf(r.f.cfg + "/lumora/lastdir.txt"), 0600);
}

// With no config.json in P, only the library and the whole thumbs tree, subfolders included, are
// copied. Configuration writes are stopped once, P's page storage is snapshotted at its port, and
// the successor is started from the executable's own folder.
TEST(Adopt, OnlyALibraryIsCopiedAndTheSuccessorStarted) {
    Rig r;
    const std::string lib = libraryOf(2);
    spit(r.f.p + "/library.json", lib);
    spit(r.f.p + "/thumbs/a.jpg", "A");
    spit(r.f.p + "/thumbs/sub/b.jpg", "B");
    r.f.point(r.f.p);
    Adopter& a = r.make();

    Error e = a.adopt();
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(slurp(r.f.c + "/library.json"), lib);
    EXPECT_EQ(modeOf(r.f.c + "/library.json"), 0600);
    EXPECT_FALSE(fs::exists(r.f.c + "/config.json"));  // the configuration stays the default
    EXPECT_EQ(slurp(r.f.c + "/thumbs/a.jpg"), "A");
    EXPECT_EQ(slurp(r.f.c + "/thumbs/sub/b.jpg"), "B");
    EXPECT_EQ(r.stops, 1);
    ASSERT_EQ(r.snapshots.size(), 1u);
    EXPECT_EQ(r.snapshots[0], std::make_tuple(r.f.p, 23456, r.f.c));
    ASSERT_EQ(r.starter->starts(), 1u);
    EXPECT_EQ(r.starter->seen[0].exe, "/opt/lumora-new/lumora");
    EXPECT_EQ(r.starter->seen[0].workDir, "/opt/lumora-new");
    EXPECT_EQ(r.starter->seen[0].args, (std::vector<std::string>{"--data-dir=" + r.f.c, "--after-pid", "4242"}));
    // The quit arrives asynchronously, so poll for up to 500 × 5 ms = 2.5 s before checking it
    // happened exactly once.
    for (int i = 0; i < 500 && *r.quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*r.quits, 1);
    // A later call while the hand-over runs starts nothing more.
    EXPECT_FALSE(a.adopt());
    EXPECT_EQ(r.starter->starts(), 1u);
}

// The offer was made, then the earlier folder lost its records (moved, emptied): the answer is
// an error the page shows, not a success that leaves it waiting for a restart.
TEST(Adopt, NothingLeftToAdoptIsAnError) {
    // The records vanish after the offer is made. adopt finds this again before stopping
    // configuration writes or copying anything.
    Rig r;
    spit(r.f.p + "/library.json", libraryOf(2));
    r.f.point(r.f.p);
    Adopter& a = r.make();
    ASSERT_TRUE(a.previous());
    fs::remove(r.f.p + "/library.json");
    Error e = a.adopt();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), kNothingToAdopt);
    EXPECT_EQ(r.starter->starts(), 0u);
    EXPECT_EQ(r.stops, 0);
    EXPECT_FALSE(fs::exists(r.f.c + "/library.json"));
}

// P has a configuration, a library and thumbnails, and only the library copy fails.
TEST(Adopt, ALibraryCopyFailureLeavesNothingAdopted) {
    Rig r;
    spit(r.f.p + "/config.json", R"({"concurrency":23})");
    spit(r.f.p + "/library.json", libraryOf(3));
    spit(r.f.p + "/thumbs/a.jpg", "A");
    r.f.point(r.f.p);
    // The error text is passed through to adopt's caller unchanged.
    r.failRecord = [](const std::string& from, const std::string&) {
        return baseName(from) == "library.json" ? Error::of("写入文件失败（library.json）：磁盘满") : Error();
    };
    Adopter& a = r.make();

    Error e = a.adopt();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "写入文件失败（library.json）：磁盘满");
    EXPECT_FALSE(fs::exists(r.f.c + "/config.json"));
    EXPECT_FALSE(fs::exists(r.f.c + "/library.json"));
    EXPECT_FALSE(fs::exists(r.f.c + "/thumbs"));
    EXPECT_TRUE(r.snapshots.empty());
    EXPECT_EQ(r.starter->starts(), 0u);
    EXPECT_EQ(r.resumes, 1);    // this process may save its settings again
    ASSERT_TRUE(a.previous());  // still offered

    // With the failure gone, the same adopter copies P's configuration too.
    r.failRecord = nullptr;
    ASSERT_FALSE(a.adopt());
    EXPECT_EQ(slurp(r.f.c + "/config.json"), R"({"concurrency":23})");
    EXPECT_EQ(r.starter->starts(), 1u);
}

// C already has its own own.jpg, and P has a different file under the same name.
TEST(Adopt, AThumbnailFailureKeepsTheCopiesAndCsOwnThumbnails) {
    Rig r;
    spit(r.f.p + "/library.json", libraryOf(1));
    spit(r.f.p + "/thumbs/a.jpg", "A");
    spit(r.f.p + "/thumbs/b.jpg", "B");
    spit(r.f.p + "/thumbs/own.jpg", "P's");
    spit(r.f.c + "/thumbs/own.jpg", "C's");
    r.f.point(r.f.p);
    // Only b.jpg fails. a.jpg is copied before it, and own.jpg is skipped because C already has
    // one.
    r.treeFile = [](const std::string& from, const std::string& to) {
        return baseName(from) == "b.jpg" ? Error::of("磁盘满") : copyFile(from, to);
    };
    Adopter& a = r.make();

    ASSERT_FALSE(a.adopt());  // thumbnails are a nicety: the adoption goes on
    EXPECT_EQ(slurp(r.f.c + "/thumbs/own.jpg"), "C's");
    EXPECT_FALSE(fs::exists(r.f.c + "/thumbs/a.jpg"));  // made by the aborted copy, so removed
    EXPECT_TRUE(fs::exists(r.f.c + "/library.json"));
    EXPECT_EQ(r.starter->starts(), 1u);
}

// P's tree has files in two subfolders, a file at the top and a link that leads out of the tree.
// dst already holds a/keep.jpg and z.jpg, which the copy did not make.
TEST(Adopt, CopyTreeRemovesOnlyWhatItMade) {
    testing::TempDir t;
    spit(t / "src/a/1.jpg", "1");
    spit(t / "src/a/2.jpg", "2");
    spit(t / "src/b/3.jpg", "3");
    spit(t / "src/z.jpg", "z");
    // A link pointing outside the tree, which the full copy below must not reproduce.
    fs::create_symlink("/etc/passwd", t / "src/link.jpg");
    spit(t / "dst/a/keep.jpg", "mine");
    spit(t / "dst/z.jpg", "my z");

    // Name order: a/1, a/2, b/3 fails.
    auto failOn3 = [](const std::string& from, const std::string& to) {
        return baseName(from) == "3.jpg" ? Error::of("坏了") : copyFile(from, to);
    };
    // a/ already exists in dst, so only its new files are removed. b/ is created by the copy, so
    // it goes entirely.
    Error e = copyTree(t / "src", t / "dst", failOn3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "坏了");
    EXPECT_EQ(slurp(t / "dst/a/keep.jpg"), "mine");
    EXPECT_EQ(slurp(t / "dst/z.jpg"), "my z");
    EXPECT_FALSE(fs::exists(t / "dst/a/1.jpg"));
    EXPECT_FALSE(fs::exists(t / "dst/a/2.jpg"));
    EXPECT_FALSE(fs::exists(t / "dst/b"));

    // A target made by the call goes whole; a full copy skips links and keeps existing files.
    ASSERT_TRUE(copyTree(t / "src", t / "new/deep", failOn3));
    EXPECT_FALSE(fs::exists(t / "new"));
    // With no copy function given, the whole tree copies. Copied folders get 0700 and files 0600.
    ASSERT_FALSE(copyTree(t / "src", t / "dst"));
    EXPECT_EQ(slurp(t / "dst/b/3.jpg"), "3");
    EXPECT_EQ(slurp(t / "dst/z.jpg"), "my z");
    EXPECT_EQ(modeOf(t / "dst/b"), 0700);
    EXPECT_EQ(modeOf(t / "dst/b/3.jpg"), 0600);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst/link.jpg")));
}

// P holds a configuration and 25 library rows, and every start fails.
TEST(Adopt, AFailedStartIsAnErrorAndARepeatRetriesTheStart) {
    Rig r;
    spit(r.f.p + "/config.json", R"({"concurrency":23})");
    spit(r.f.p + "/library.json", libraryOf(25));
    r.f.point(r.f.p);
    r.starter->fail = true;
    Adopter& a = r.make();

    Error e = a.adopt();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "记录已经接过来了，但没能自动重启——请手动重新打开");
    EXPECT_TRUE(fs::exists(r.f.c + "/config.json"));
    EXPECT_EQ(r.resumes, 0);  // the copies stand: no more writes over them
    EXPECT_EQ(*r.quits, 0);
    // Kept so the retry can show that no record is copied a second time.
    const int copies = r.recordCopies;

    r.starter->fail = false;
    ASSERT_FALSE(a.adopt());
    EXPECT_EQ(r.starter->starts(), 2u);
    EXPECT_EQ(r.recordCopies, copies);  // started again, not copied again
}

// Both threads call the same adopter. Exactly one copy and one start happen, and neither caller
// sees an error.
TEST(Adopt, TwoCallsAtOnceStartOneSuccessor) {
    Rig r;
    spit(r.f.p + "/library.json", libraryOf(5));
    r.f.point(r.f.p);
    Adopter& a = r.make();
    Error e1, e2;
    std::thread t1([&] { e1 = a.adopt(); });
    std::thread t2([&] { e2 = a.adopt(); });
    t1.join();
    t2.join();
    EXPECT_FALSE(e1) << e1.text();
    EXPECT_FALSE(e2) << e2.text();
    EXPECT_EQ(r.starter->starts(), 1u);
    EXPECT_EQ(r.recordCopies, 1);
}

// An update already holds the restarter, since tryTake returns a handle that update keeps for the
// rest of the test. adopt then refuses before stopping writes or copying.
TEST(Adopt, NeverBesideAnUpdate) {
    Rig r;
    spit(r.f.p + "/library.json", libraryOf(5));
    r.f.point(r.f.p);
    Adopter& a = r.make();
    auto update = r.restarter->tryTake();
    ASSERT_TRUE(update);
    Error e = a.adopt();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "程序正在重新打开，请稍候");
    EXPECT_FALSE(fs::exists(r.f.c + "/library.json"));
    EXPECT_EQ(r.stops, 0);
}

// A page store as WebKit keeps it: ItemTable in WAL mode.
sqlite3* openStore(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE PRIMARY KEY "
                           "NOT NULL, value BLOB NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    return db;
}

// Inserts or replaces the row. A failure is recorded by EXPECT_EQ without stopping the test.
void put(sqlite3* db, const std::string& key, const std::string& value) {
    const std::string sql = "INSERT INTO ItemTable VALUES('" + key + "','" + value + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

std::string get(const std::string& path, const std::string& key) {
    sqlite3* db = nullptr;
    std::string out = "<none>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT value FROM ItemTable WHERE key='" + key + "'";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// own stays open with automatic checkpoints off, so its "light" value lives only in the
// write-ahead log. The snapshot must still see it.
TEST(PageStorage, TheSnapshotComesFromTheEarlierFoldersPort) {
    testing::TempDir t;
    const std::string dir = t / "old/webview/localstorage";
    sqlite3* own = openStore(dir + "/" + localStorageFileName(21000));
    put(own, "lumora.theme", "light");
    sqlite3* other = openStore(dir + "/" + localStorageFileName(21001));
    put(other, "lumora.theme", "dark");
    // The other store is newer; the earlier folder's own port wins all the same. Its last
    // change is still in the write-ahead log (the old program is running).
    fs::last_write_time(dir + "/" + localStorageFileName(21000),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));

    // The snapshot goes to the waiting place in the new folder, not into C's live store.
    const std::string snap = adoptedSnapshotPath(t / "new/webview");
    Error e = snapshotLocalStorage(t / "old/webview", 21000, snap);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(get(snap, "lumora.theme"), "light");
    EXPECT_EQ(modeOf(snap), 0600);

    // Without a store of that port: the newest one.
    ASSERT_FALSE(snapshotLocalStorage(t / "old/webview", 29999, snap));
    EXPECT_EQ(get(snap, "lumora.theme"), "dark");
    sqlite3_close(own);
    sqlite3_close(other);

    // A missing source folder is an error that leaves neither the target nor its .part file
    // behind.
    EXPECT_TRUE(snapshotLocalStorage(t / "none/webview", 21000, t / "x.sqlite"));
    EXPECT_FALSE(fs::exists(t / "x.sqlite"));
    EXPECT_FALSE(fs::exists(t / "x.sqlite.part"));
}

// Placing swaps the snapshot in for the live store of that port, drops the live store's -wal and
// -shm, sets the old live store aside as before-adopt-22222.localstorage, and deletes the
// snapshot. A second call returns false and changes nothing.
TEST(PageStorage, ASnapshotIsPlacedOnce) {
    testing::TempDir t;
    const std::string web = t / "webview";
    const std::string live = web + "/localstorage/" + localStorageFileName(22222);
    {
        sqlite3* old = openStore(t / "localstorage/old.localstorage");
        put(old, "lumora.theme", "light");
        sqlite3_close(old);
        // The only store under this folder is old.localstorage, and port 0 has none of its own, so
        // that store becomes the snapshot.
        ASSERT_FALSE(snapshotLocalStorage(t.path(), 0, adoptedSnapshotPath(web)));
    }
    // These are plain files, not databases, so the set-aside copy can be compared byte for byte.
    spit(live, "C's own store");
    spit(live + "-wal", "log");
    spit(live + "-shm", "index");

    EXPECT_TRUE(placeAdoptedLocalStorage(web, 22222));
    EXPECT_FALSE(fs::exists(live + "-wal"));  // (reading the store below makes new ones)
    EXPECT_FALSE(fs::exists(live + "-shm"));
    EXPECT_EQ(get(live, "lumora.theme"), "light");
    EXPECT_EQ(slurp(web + "/before-adopt-22222.localstorage"), "C's own store");
    EXPECT_FALSE(fs::exists(adoptedSnapshotPath(web)));

    // The next start finds nothing waiting and leaves the store alone.
    EXPECT_FALSE(placeAdoptedLocalStorage(web, 22222));
    EXPECT_EQ(get(live, "lumora.theme"), "light");
    EXPECT_EQ(slurp(web + "/before-adopt-22222.localstorage"), "C's own store");
}

// The store set aside keeps the changes still in its write-ahead log (a program that ended
// without folding the log into the store, as a killed one does).
TEST(PageStorage, TheStoreSetAsideKeepsItsLatestChanges) {
    // kept is the name the live store is moved to when the snapshot takes its place.
    testing::TempDir t;
    const std::string web = t / "webview";
    const std::string live = web + "/localstorage/" + localStorageFileName(22222);
    const std::string kept = web + "/before-adopt-22222.localstorage";
    {
        sqlite3* old = openStore(t / "localstorage/old.localstorage");
        put(old, "lumora.theme", "light");
        sqlite3_close(old);
        ASSERT_FALSE(snapshotLocalStorage(t.path(), 0, adoptedSnapshotPath(web)));
    }
    // C's own store as a killed program leaves it: the last change only in the log.
    sqlite3* own = openStore(t / "scratch/own.localstorage");
    put(own, "lumora.draft", "the first words");
    // The full checkpoint moves "the first words" into the main file, so the next put leaves "the
    // latest words" only in the log.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr), SQLITE_OK);
    put(own, "lumora.draft", "the latest words");
    fs::create_directories(web + "/localstorage");
    // Copied while own is still open, because closing the last connection would fold the log into
    // the file and remove it.
    fs::copy_file(t / "scratch/own.localstorage", live);
    fs::copy_file(t / "scratch/own.localstorage-wal", live + "-wal");
    sqlite3_close(own);
    // A log an earlier copy left beside the kept name must not be replayed into this one.
    spit(kept + "-wal", "stale log");

    // Reading "the latest words" from kept shows that the live store's log went along with it, and
    // that the stale log was not applied. The live store now has only the adopted rows.
    EXPECT_TRUE(placeAdoptedLocalStorage(web, 22222));
    EXPECT_EQ(get(kept, "lumora.draft"), "the latest words");
    EXPECT_EQ(get(live, "lumora.theme"), "light");
    EXPECT_EQ(get(live, "lumora.draft"), "<none>");
}

}  // namespace
}  // namespace lumora
