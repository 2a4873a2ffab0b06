/*
 * Tests the configuration store, the credential sealer, the settings view and install-prefix
 * detection against a throwaway folder tree instead of the real machine. FakeMachine builds a
 * StoreEnv whose folders, key file and fixed clock all sit under one temp root, so each test
 * starts empty and can predict names such as config.json.unreadable-1700000000. Store::open picks
 * the data folder, adopts or migrates old files and seals clear credentials; get() returns the
 * current Config, and update() applies a change to the file as it is on disk and writes it back.
 * Writes can be gated with stopWriting/resumeWriting. settingsFrom/applySettings turn a Config
 * into a clamped SettingsView and back, and the multi-process tests fork children that share one
 * data folder through its lock file.
 */
#include "config/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config/install_prefix.h"
#include "config/secrets.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::forkChild;
using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
using lumora::testing::waitChild;

// A machine whose executable folder, user folders and key file all live in one temp folder.
struct FakeMachine {
    // Every path of the fake machine hangs off this folder, so tests never touch the real home or
    // executable folders.
    TempDir root;
    // Read on each call of dirWritable, so it answers for every folder the store asks about; false
    // forces the store into the per-user folder.
    bool exeWritable = true;
    // One sealer shared by every env() of the same machine, so a second Store::open can open what
    // the first sealed. Its key lives under keys/, outside app/, so listings of app/ never include
    // it.
    std::shared_ptr<Sealer> sealer = std::make_shared<KeyFileSealer>(root / "keys/seal.key");

    // Each call returns a fresh StoreEnv that tests may alter before opening. The executable
    // folder is created here because the store is handed it as an existing folder.
    StoreEnv env() {
        StoreEnv e;
        e.exeDir = root / "app";
        e.userConfigDir = root / "home/.config";
        e.homeDir = root / "home";
        e.defaultBaseURL = "https://gw.example";
        // Captures this: the FakeMachine must outlive every store opened with this env.
        e.dirWritable = [this](const std::string&) { return exeWritable; };
        // A fixed clock makes the kept-aside name deterministic: the suffix is always -1700000000.
        e.unixNow = [] { return int64_t{1700000000}; };
        e.sealer = sealer;
        std::filesystem::create_directories(e.exeDir);
        return e;
    }
    std::string configPath() { return root / "app/config.json"; }
};

TEST(ConfigFile, WritesGoldenBytes) {
    Config c;
    c.baseURL = "https://gw.example/a?x=1&y=<2>";
    c.token = "dpapi:v1:AAAA";
    c.downloadDir = "/data/图片";
    c.extraDirs = {"/x/one"};
    c.concurrency = 12;
    c.autoSave = false;
    const std::string want =
        "{\n"
        "  \"baseURL\": \"https://gw.example/a?x=1\\u0026y=\\u003c2\\u003e\",\n"
        "  \"token\": \"dpapi:v1:AAAA\",\n"
        "  \"apiKey\": \"\",\n"
        "  \"sessionCookie\": \"sable_session\",\n"
        "  \"downloadDir\": \"/data/图片\",\n"
        "  \"extraDirs\": [\n"
        "    \"/x/one\"\n"
        "  ],\n"
        "  \"concurrency\": 12,\n"
        "  \"autoRetry\": true,\n"
        "  \"pageSize\": 60,\n"
        "  \"autoSave\": false,\n"
        "  \"notifyOnDone\": true,\n"
        "  \"writeRecipe\": true,\n"
        "  \"theme\": \"dark\",\n"
        "  \"accent\": \"teal\"\n"
        "}";
    EXPECT_EQ(serializeConfig(c), want);
    // An empty extraDirs list is dropped from the output altogether rather than written as an
    // empty array.
    c.extraDirs.clear();
    EXPECT_EQ(serializeConfig(c).find("extraDirs"), std::string::npos);
}

// Only asserts that the writer survives bytes that are not UTF-8 and keeps the valid part of the
// path; how the bad bytes come out is not pinned.
TEST(ConfigFile, InvalidUtf8InAPathDoesNotCrashTheWriter) {
    Config c;
    c.downloadDir = std::string("/data/\xff\xfe");
    std::string out = serializeConfig(c);
    EXPECT_NE(out.find("/data/"), std::string::npos);
}

// A leading UTF-8 byte order mark is skipped, key names match whatever their case, and an unknown
// key is ignored without marking the file corrupt.
TEST(Store, LoadsWithByteOrderMarkAndMixedCaseKeys) {
    FakeMachine m;
    auto env = m.env();
    spit(m.configPath(),
         "\xEF\xBB\xBF{\"BASEURL\":\"https://other\",\"Concurrency\":7,\"pagesize\":20,\"unknown\":[1]}");
    auto s = Store::open(env);
    EXPECT_FALSE(s->corrupt());
    Config c = s->get();
    EXPECT_EQ(c.baseURL, "https://other");
    EXPECT_EQ(c.concurrency, 7);
    EXPECT_EQ(c.pageSize, 20);
    EXPECT_EQ(c.theme, "dark");  // missing keys keep their defaults
}

TEST(Store, AfterStopWritingTheSuccessorsFileStays) {
    FakeMachine m;
    auto s = Store::open(m.env());
    // Error is true when it holds a failure, so ASSERT_FALSE on update or save asserts that the
    // write happened.
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 23; }));
    s->stopWriting();
    // What a successor wrote since is never overwritten by this process's settings.
    const std::string successors = slurp(m.configPath());
    Error e = s->update([](Config& c) { c.concurrency = 5; });
    ASSERT_TRUE(e);
    // The refusal tells the user to reopen the program because this change was not saved.
    EXPECT_EQ(e.text(), "请重新打开程序，这次的更改没有保存");
    // save() is refused as well, and the file keeps the successor's bytes.
    EXPECT_TRUE(s->save());
    EXPECT_EQ(slurp(m.configPath()), successors);
}

TEST(Store, WritesResumeOnlyWhenTheStopperGivesWay) {
    FakeMachine m;
    auto s = Store::open(m.env());
    // stopWriting returns true only to the call that moved the store from writing to stopped, so
    // only that caller should resume.
    EXPECT_TRUE(s->stopWriting());   // this call stopped them
    EXPECT_FALSE(s->stopWriting());  // already stopped (say by an update)
    EXPECT_TRUE(s->update([](Config& c) { c.concurrency = 5; }));
    // Resuming belongs to this scope because its stopWriting call returned true; the next update
    // is written again.
    s->resumeWriting();
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 7; }));
    EXPECT_NE(slurp(m.configPath()).find("\"concurrency\": 7"), std::string::npos);
}

// A config.json in the old per-user folder is moved into a writable executable folder on open, and
// legacyMovedFrom names the folder it came from so the move can be reported; once moved, a later
// open finds nothing to move.
TEST(Store, ALegacyConfigurationMovedAtStartIsNamed) {
    FakeMachine m;
    auto env = m.env();
    spit(env.userConfigDir + "/lumora/config.json", R"({"concurrency":12})");
    auto s = Store::open(env);
    ASSERT_EQ(s->dataDir(), env.exeDir);
    EXPECT_EQ(s->legacyMovedFrom(), env.userConfigDir + "/lumora");
    EXPECT_EQ(s->get().concurrency, 12);
    auto again = Store::open(env);  // nothing left to move
    EXPECT_EQ(again->legacyMovedFrom(), "");
}

// A single value of the wrong type (the string "10" for a number) discards the whole file: every
// field falls back to its default, not only the bad one. The file stays untouched until the first
// successful save.
TEST(Store, WrongTypedValueMakesEverythingDefaultAndKeepsTheFile) {
    FakeMachine m;
    const std::string original = "{\"baseURL\":\"https://mine\",\"concurrency\":\"10\"}";
    spit(m.configPath(), original);
    auto s = Store::open(m.env());
    EXPECT_TRUE(s->corrupt());
    EXPECT_EQ(s->get().baseURL, "https://gw.example");
    // The second argument carries corrupt() through, and the page shows it as configUnreadable.
    EXPECT_TRUE(settingsFrom(s->get(), s->corrupt()).configUnreadable);
    EXPECT_EQ(slurp(m.configPath()), original);  // nothing rewritten at start

    // The first save keeps the unreadable file aside, private, and reports unreadable for the run.
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 20; }));
    // The unreadable file is renamed with the fixed clock's seconds: config.json becomes
    // config.json.unreadable-1700000000.
    const std::string kept = m.configPath() + ".unreadable-1700000000";
    EXPECT_EQ(slurp(kept), original);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The kept copy may hold credentials, so it is left readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // corrupt() stays true for the rest of this run even though config.json is now valid, so the
    // page keeps reporting it.
    EXPECT_TRUE(s->corrupt());
    // A second save does not move the good file aside again.
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 21; }));
    EXPECT_EQ(slurp(kept), original);
    // A fresh open reads the file the saves wrote, which is valid, so it is no longer corrupt.
    auto reread = Store::open(m.env());
    EXPECT_FALSE(reread->corrupt());
    EXPECT_EQ(reread->get().concurrency, 21);
}

TEST(Store, AConfigThatCannotBeOpenedIsReportedKeptAsideAndNeverWrittenOver) {
    // A folder where config.json should be cannot be opened as a file by anyone (root included),
    // as a file of another user cannot be by this one.
    FakeMachine m;
    // config.json made a folder with content inside it, which no user can open as a file.
    std::filesystem::create_directories(m.configPath());
    spit(m.configPath() + "/inside", "the user's");
    auto s = Store::open(m.env());
    EXPECT_TRUE(s->corrupt());
    EXPECT_TRUE(settingsFrom(s->get(), s->corrupt()).configUnreadable);

    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 20; }));
    // The whole folder is moved aside with its content intact, and a valid config.json is written
    // in its place.
    EXPECT_EQ(slurp(m.configPath() + ".unreadable-1700000000/inside"), "the user's");
    EXPECT_EQ(Store::open(m.env())->get().concurrency, 20);
}

// A copy kept earlier under the name this second would give is never replaced: the file goes
// under the next free name. When every name is taken, the save is refused and nothing moves.
TEST(Store, AnUnreadableConfigIsNeverKeptOverAnEarlierCopy) {
    FakeMachine m;
    const std::string base = m.configPath() + ".unreadable-1700000000";
    spit(m.configPath(), "{not json");
    spit(base, "kept last time");
    // The bare name and -2 are both taken, the second by a non-empty folder, so the candidates run
    // bare, -2, -3 and the file goes to -3.
    std::filesystem::create_directories(base + "-2");
    spit(base + "-2/other", "x");
    auto s = Store::open(m.env());
    ASSERT_TRUE(s->corrupt());
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 20; }));
    EXPECT_EQ(slurp(base), "kept last time");
    EXPECT_EQ(slurp(base + "-2/other"), "x");
    EXPECT_EQ(slurp(base + "-3"), "{not json");
    EXPECT_EQ(Store::open(m.env())->get().concurrency, 20);
}

TEST(Store, AConfigThatCanBeNeitherReadNorMovedRefusesTheSave) {
    FakeMachine m;
    std::filesystem::create_directories(m.configPath());
    spit(m.configPath() + "/inside", "the user's");
    // Every name it could be kept under is taken.
    const std::string base = m.configPath() + ".unreadable-1700000000";
    spit(base, "x");
    // With the bare name and -2 through -20 filled, twenty names in all, no free name is left.
    for (int i = 2; i <= 20; ++i) spit(base + "-" + std::to_string(i), "x");
    auto s = Store::open(m.env());
    ASSERT_TRUE(s->corrupt());
    Error e = s->update([](Config& c) { c.concurrency = 20; });
    ASSERT_TRUE(e);
    // The refusal names the config path and says the file was not overwritten.
    EXPECT_NE(e.text().find(m.configPath()), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("没有覆盖"), std::string::npos) << e.text();
    // Refusing leaves everything in place: the user's folder, its content and the earlier copy.
    EXPECT_EQ(slurp(m.configPath() + "/inside"), "the user's");
    EXPECT_TRUE(std::filesystem::is_directory(m.configPath()));
    EXPECT_EQ(slurp(base), "x");
}

// Two programs on one data folder both find config.json unreadable. The first keeps it aside
// and writes a valid one; the second takes that valid file in and must neither move it aside
// nor touch the user's kept bytes.
TEST(Store, TwoProgramsKeepTheUnreadableConfigOnce) {
    FakeMachine m;
    const std::string original = "{\"baseURL\": \"https://mine\", \"concurrency\": \"ten\"}";
    spit(m.configPath(), original);
    // Both stores open the bad file before either saves, so both start out corrupt.
    auto a = Store::open(m.env());
    auto b = Store::open(m.env());
    ASSERT_TRUE(a->corrupt());
    ASSERT_TRUE(b->corrupt());
    // The first save keeps the bad file aside and writes a valid config.json with concurrency 20.
    ASSERT_FALSE(a->update([](Config& c) { c.concurrency = 20; }));
    // Although b still reports corrupt, its update reads the now-valid file from disk, so nothing
    // is moved aside again and the theme is added on top of a's change.
    ASSERT_FALSE(b->update([](Config& c) { c.theme = "light"; }));
    ASSERT_FALSE(a->update([](Config& c) { c.accent = "rose"; }));
    const std::string kept = m.configPath() + ".unreadable-1700000000";
    EXPECT_EQ(slurp(kept), original);
    std::set<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(m.root / "app")) names.insert(f.path().filename());
    // Only the config, its lock file and a single kept copy: no second copy and no leftover
    // temporary file.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock", "config.json.unreadable-1700000000"}));
    auto reread = Store::open(m.env());
    EXPECT_FALSE(reread->corrupt());
    EXPECT_EQ(reread->get().concurrency, 20);
    EXPECT_EQ(reread->get().theme, "light");
    EXPECT_EQ(reread->get().accent, "rose");
}

// With no config.json there is nothing to keep aside: the first save simply creates the file.
TEST(Store, AMissingConfigIsAFirstRunNotAnUnreadableOne) {
    FakeMachine m;
    auto s = Store::open(m.env());
    EXPECT_FALSE(s->corrupt());
    ASSERT_FALSE(s->update([](Config& c) { c.concurrency = 20; }));
    EXPECT_FALSE(std::filesystem::exists(m.configPath() + ".unreadable-1700000000"));
}

// Each stored value is fed to both fields. Concurrency shows 10 for zero or negative values and is
// otherwise held to 1..50; page size shows 60 for zero or negative values and is held to 10..500.
// For example, 51 shows as concurrency 50 and page size 51, and 999 as 50 and 500.
TEST(Settings, ClampsOnTheWayOutAndIn) {
    struct Case {
        int64_t stored, concurrencyOut, pageOut;
    };
    for (const Case& c : {Case{0, 10, 60}, Case{-5, 10, 60}, Case{1, 1, 10}, Case{5, 5, 10}, Case{50, 50, 50},
                          Case{51, 50, 51}, Case{999, 50, 500}, Case{500, 50, 500}}) {
        Config cfg;
        cfg.concurrency = c.stored;
        cfg.pageSize = c.stored;
        SettingsView v = settingsFrom(cfg, false);
        EXPECT_EQ(v.concurrency, c.concurrencyOut) << c.stored;
        EXPECT_EQ(v.pageSize, c.pageOut) << c.stored;
        Config saved;
        // applySettings stores the view's clamped concurrency, so a stored 999 goes back as 50.
        applySettings(saved, v);
        EXPECT_EQ(saved.concurrency, c.concurrencyOut);
    }
}

// A page size of 5 is stored as 10, and the download folder from the page is ignored by
// applySettings; it keeps the value from open.
TEST(Settings, SaveStoresClampedValuesButNeverTheDownloadFolder) {
    FakeMachine m;
    auto s = Store::open(m.env());
    const std::string folder = s->get().downloadDir;
    SettingsView v = settingsFrom(s->get(), false);
    v.pageSize = 5;
    v.downloadDir = "/elsewhere";
    v.theme = "light";
    ASSERT_FALSE(s->update([&](Config& c) { applySettings(c, v); }));
    auto again = Store::open(m.env());
    EXPECT_EQ(again->get().pageSize, 10);
    EXPECT_EQ(again->get().downloadDir, folder);
    EXPECT_EQ(again->get().theme, "light");
}

// Out-of-range values stay raw in Config and on disk; only the view clamps them, and a stored page
// size of 0 shows as 60.
TEST(Settings, StoredOutOfRangeValuesStayAsTheyAre) {
    FakeMachine m;
    spit(m.configPath(), "{\"concurrency\":999,\"pageSize\":0}");
    auto s = Store::open(m.env());
    EXPECT_EQ(s->get().concurrency, 999);
    EXPECT_EQ(settingsFrom(s->get(), false).concurrency, 50);
    EXPECT_EQ(settingsFrom(s->get(), false).pageSize, 60);
}

// Decoding the page's record is strict: a number sent as a string, or an array instead of an
// object, is an error, while an object with only some keys is accepted.
TEST(Settings, DecodingThePageRecordIsStrict) {
    EXPECT_TRUE(settingsFromJSON(json{{"concurrency", "3"}}).err);
    EXPECT_TRUE(settingsFromJSON(json::array()).err);
    auto ok = settingsFromJSON(json{{"concurrency", 4}, {"theme", "light"}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value.concurrency, 4);
    EXPECT_EQ(ok.value.theme, "light");
}

// Two old defaults are replaced on open and the file is rewritten at once: ~/Pictures/lumora
// becomes <exe folder>/图片 and concurrency 3 becomes 10.
TEST(Store, MigratesTheTwoOldDefaultsAndRewritesTheFile) {
    FakeMachine m;
    auto env = m.env();
    spit(m.configPath(), "{\"downloadDir\":\"" + env.homeDir + "/Pictures/lumora\",\"concurrency\":3}");
    auto s = Store::open(env);
    EXPECT_EQ(s->get().concurrency, 10);
    EXPECT_EQ(s->get().downloadDir, env.exeDir + "/图片");
    const std::string onDisk = slurp(m.configPath());
    EXPECT_NE(onDisk.find("\"concurrency\": 10"), std::string::npos);
    EXPECT_EQ(onDisk.find("Pictures"), std::string::npos);
}

// Clear credentials found on open are sealed into the file right away, which is then written with
// mode 0600; get() still returns them in clear, and a second open unseals them.
TEST(Store, ClearCredentialsAreSealedAtStartAndReadBack) {
    FakeMachine m;
    spit(m.configPath(), "{\"token\":\"tok-123\",\"apiKey\":\"sk-456\"}");
    auto s = Store::open(m.env());
    EXPECT_EQ(s->get().token, "tok-123");
    const std::string onDisk = slurp(m.configPath());
    EXPECT_EQ(onDisk.find("tok-123"), std::string::npos);
    EXPECT_EQ(onDisk.find("sk-456"), std::string::npos);
    // The stored value carries the dpapi:v1: prefix even when the sealer is the key-file one.
    EXPECT_NE(onDisk.find("\"token\": \"dpapi:v1:"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(m.configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = Store::open(m.env());
    EXPECT_EQ(again->get().token, "tok-123");
    EXPECT_EQ(again->get().apiKey, "sk-456");
}

// A value sealed under another key and a prefixed value that is not base64 both read as empty, and
// neither makes the file corrupt, so the user signs in again.
TEST(Store, SealedValuesThatCannotBeOpenedReadAsEmpty) {
    FakeMachine m;
    // Sealed under another user's key.
    KeyFileSealer other(m.root / "other/seal.key");
    auto foreign = sealSecret(other, "secret");
    ASSERT_TRUE(foreign.ok());
    spit(m.configPath(), "{\"token\":\"" + foreign.value + "\",\"apiKey\":\"dpapi:v1:not base64!\"}");
    auto s = Store::open(m.env());
    EXPECT_FALSE(s->corrupt());
    EXPECT_EQ(s->get().token, "");
    EXPECT_EQ(s->get().apiKey, "");
}

TEST(Secrets, RoundTripAndTamperDetection) {
    TempDir dir;
    KeyFileSealer sealer(dir / "k/seal.key");
    auto sealed = sealSecret(sealer, "令牌-token");
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(isSealed(sealed.value));
    EXPECT_EQ(openSecret(sealer, sealed.value), "令牌-token");
    // Sealing is idempotent: a value already carrying the prefix is returned unchanged, and an
    // empty value stays empty.
    EXPECT_EQ(sealSecret(sealer, sealed.value).value, sealed.value);  // already sealed stays
    EXPECT_EQ(sealSecret(sealer, "").value, "");
    EXPECT_EQ(openSecret(sealer, "plain"), "plain");  // older clear values stay readable

    std::string blob;
    // substr(9) strips the nine characters of the dpapi:v1: prefix before decoding.
    ASSERT_TRUE(base64Decode(sealed.value.substr(9), blob));
    // Flipping one bit of the last byte is enough for openSecret to refuse the value and return
    // empty.
    blob.back() ^= 1;
    EXPECT_EQ(openSecret(sealer, kSealPrefix + base64Encode(blob)), "");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "k/seal.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key's folder is created owner-only (0700) and the key file itself 0600.
    ASSERT_EQ(::stat((dir / "k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second sealer instance reads the same key file.
    KeyFileSealer again(dir / "k/seal.key");
    EXPECT_EQ(openSecret(again, sealed.value), "令牌-token");
}

// Standard alphabet with = padding; the last case covers the + and / letters. The decoder rejects
// a short pad, too much padding, data after the padding, a letter outside the alphabet and a
// leading pad.
TEST(Secrets, Base64MatchesTheStandardAlphabet) {
    struct Case {
        std::string plain, encoded;
    };
    for (const Case& c :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        std::string back;
        ASSERT_TRUE(base64Decode(c.encoded, back));
        EXPECT_EQ(back, c.plain);
    }
    std::string out;
    for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=Zm9"}) EXPECT_FALSE(base64Decode(bad, out)) << bad;
}

// With the executable folder not writable the store uses <user config>/lumora and creates it with
// mode 0700.
TEST(Store, ChoosesTheUserFolderWhenTheExecutableFolderIsNotWritable) {
    FakeMachine m;
    m.exeWritable = false;
    auto env = m.env();
    auto s = Store::open(env);
    EXPECT_EQ(s->dataDir(), env.userConfigDir + "/lumora");
    struct stat st {};
    ASSERT_EQ(::stat(s->dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The old per-user file is moved byte for byte, not re-serialized, and disappears from its old
// place.
TEST(Store, AdoptsTheLegacyPerUserFileIntoTheExecutableFolder) {
    FakeMachine m;
    auto env = m.env();
    const std::string legacy = env.userConfigDir + "/lumora/config.json";
    spit(legacy, "{\"theme\":\"light\"}");
    auto s = Store::open(env);
    EXPECT_EQ(s->get().theme, "light");
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_EQ(slurp(m.configPath()), "{\"theme\":\"light\"}");

    // An existing config.json wins; the legacy file then stays untouched.
    spit(legacy, "{\"theme\":\"blue\"}");
    auto again = Store::open(env);
    // config.json already exists in the executable folder, so it is read and the newer legacy file
    // is neither read nor moved.
    EXPECT_EQ(again->get().theme, "light");
    EXPECT_TRUE(std::filesystem::exists(legacy));
}

TEST(Store, ExplicitDataFolderIsMadeAbsoluteAndNeverAdoptsTheLegacyFile) {
    FakeMachine m;
    auto env = m.env();
    spit(env.userConfigDir + "/lumora/config.json", "{\"theme\":\"light\"}");
    // The override is normalized lexically: chosen/../chosen2 becomes chosen2 even though chosen
    // never exists.
    env.dataDirOverride = m.root / "chosen/../chosen2";
    auto s = Store::open(env);
    EXPECT_EQ(s->dataDir(), m.root / "chosen2");
    EXPECT_EQ(s->get().theme, "dark");
    EXPECT_EQ(s->get().downloadDir, m.root / "chosen2/图片");
}

// Paths are compared after normalization (a trailing slash, . and .. removed), and only an exact
// match counts: a parent, a child or a sibling folder does not, and an empty path on either side
// never does.
TEST(InstallPrefix, OnlyTheConfiguredBinFolderCountsAsInstalled) {
    struct Case {
        const char* exeDir;
        const char* installBinDir;
        bool installed;
    } cases[] = {
        {"/usr/bin", "/usr/bin", true},
        {"/usr/bin/", "/usr/bin", true},
        {"/usr/./bin", "/usr/lib/../bin", true},
        {"/tmp/root/usr/bin", "/tmp/root/usr/bin", true},  // a package unpacked into a test root
        {"/usr/local/bin", "/usr/bin", false},
        {"/usr", "/usr/bin", false},
        {"/usr/bin/sub", "/usr/bin", false},
        {"/home/ann/lumora", "/usr/bin", false},
        {"/usr/bin", "", false},  // the installed folder is unknown
        {"", "/usr/bin", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runsFromInstallPrefix(c.exeDir, c.installBinDir), c.installed)
            << c.exeDir << " / " << c.installBinDir;
}

// Where the data folder and the first download folder go, for every way the program runs.
TEST(Store, DataAndDownloadFolderForEveryWayTheProgramRuns) {
    struct Case {
        const char* name;
        const char* exeDir;  // under the fake machine's root
        bool writable;
        const char* dataDirOverride;  // under the root, or empty
        const char* wantDataDir;
        const char* wantDownloadDir;
    } cases[] = {
        {"build folder", "build/release", true, "", "build/release", "build/release/图片"},
        {"unpacked into a user's folder", "home/apps/lumora", true, "", "home/apps/lumora", "home/apps/lumora/图片"},
        {"portable copy in a read-only folder", "opt/lumora", false, "", "home/.config/lumora",
         "home/.config/lumora/图片"},
        {"install prefix as root", "usr/bin", true, "", "home/.config/lumora", "home/Bilder/Lumora"},
        {"install prefix as a user", "usr/bin", false, "", "home/.config/lumora", "home/Bilder/Lumora"},
        {"--data-dir, build folder", "build/release", true, "chosen", "chosen", "chosen/图片"},
        {"--data-dir, install prefix", "usr/bin", true, "chosen", "chosen", "home/Bilder/Lumora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.exeWritable = c.writable;
        auto env = m.env();
        env.exeDir = m.root / c.exeDir;
        // Only an executable folder of usr/bin counts as installed, since that is the configured
        // bin folder.
        env.installBinDir = m.root / "usr/bin";
        // An installed program's first download folder is <pictures>/Lumora, and it stays there
        // even with --data-dir.
        env.picturesDir = m.root / "home/Bilder";
        if (c.dataDirOverride[0]) env.dataDirOverride = m.root / c.dataDirOverride;
        std::filesystem::create_directories(env.exeDir);

        auto s = Store::open(env);
        EXPECT_EQ(s->installed(), std::string(c.exeDir) == "usr/bin");
        EXPECT_EQ(s->dataDir(), m.root / c.wantDataDir);
        EXPECT_EQ(s->get().downloadDir, m.root / c.wantDownloadDir);
        // save() must create config.json in the expected data folder.
        ASSERT_FALSE(s->save());
        EXPECT_TRUE(std::filesystem::exists(m.root / (std::string(c.wantDataDir) + "/config.json")));
        if (s->installed()) {
            // An installed program keeps all data in the user's folder, even when run as root with
            // a writable bin folder.
            EXPECT_TRUE(std::filesystem::is_empty(env.exeDir)) << "wrote beside the executable";
        }
    }
}

// The per-user data folder holds the sealed sign-in, the library and the web view's storage:
// only its owner may enter it, whether it is made now or was left open by an earlier version.
// A folder the user chose or the program's own folder keeps its mode.
TEST(Store, ThePerUserDataFolderIsPrivate) {
    struct Case {
        const char* name;
        const char* exeDir;
        bool writable;
        mode_t existing;  // 0: no folder yet
        const char* dataDirOverride;
        const char* folder;
        mode_t want;
    } cases[] = {
        {"installed, first run", "usr/bin", false, 0, "", "home/.config/lumora", 0700},
        {"installed, folder left open", "usr/bin", false, 0755, "", "home/.config/lumora", 0700},
        {"portable copy in a read-only folder", "opt/lumora", false, 0, "", "home/.config/lumora", 0700},
        {"--data-dir chosen by the user", "usr/bin", false, 0755, "chosen", "chosen", 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.exeWritable = c.writable;
        auto env = m.env();
        env.exeDir = m.root / c.exeDir;
        env.installBinDir = m.root / "usr/bin";
        if (c.dataDirOverride[0]) env.dataDirOverride = m.root / c.dataDirOverride;
        std::filesystem::create_directories(env.exeDir);
        const std::string folder = m.root / c.folder;
        if (c.existing) {
            std::filesystem::create_directories(folder);
            // A folder left world-readable at 0755, as an earlier version could leave it.
            ASSERT_EQ(::chmod(folder.c_str(), c.existing), 0);
        }
        auto s = Store::open(env);
        ASSERT_EQ(s->dataDir(), folder);
        ASSERT_FALSE(s->save());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // Masked with 07777, so setuid, setgid and sticky bits must be clear as well.
        EXPECT_EQ(st.st_mode & 07777, c.want);
    }
}

// An installed program's old default ~/Pictures/lumora becomes <pictures>/Lumora, and the change
// is written back to the file in the per-user folder.
TEST(Store, TheOldDefaultDownloadFolderMovesToTheInstalledProgramsDefault) {
    FakeMachine m;
    auto env = m.env();
    env.exeDir = env.installBinDir = m.root / "usr/bin";
    env.picturesDir = m.root / "home/Pictures";
    std::filesystem::create_directories(env.exeDir);
    spit(env.userConfigDir + "/lumora/config.json", "{\"downloadDir\":\"" + (m.root / "home/Pictures/lumora") + "\"}");
    auto s = Store::open(env);
    EXPECT_EQ(s->get().downloadDir, m.root / "home/Pictures/Lumora");
    EXPECT_NE(slurp(env.userConfigDir + "/lumora/config.json").find("home/Pictures/Lumora"), std::string::npos);
}

TEST(Store, ConcurrentSavesLeaveTheFinalState) {
    FakeMachine m;
    auto s = Store::open(m.env());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                (void)s->update([&](Config& c) {
                    // Every write is unique, for example t=3, i=19 gives 329, so a lost or
                    // reordered final write would show up as a mismatch.
                    c.pageSize = 10 + t * 100 + i;
                    c.token = "tok" + std::to_string(t);
                });
            }
        });
    }
    for (auto& w : writers) w.join();
    auto reread = Store::open(m.env());
    // What is on disk after all the threads finish must equal what the store holds in memory: the
    // last write won on both sides.
    EXPECT_EQ(reread->get().pageSize, s->get().pageSize);
    EXPECT_EQ(reread->get().token, s->get().token);
    // No config.json.tmp is left behind by any of the 160 saves.
    EXPECT_FALSE(std::filesystem::exists(m.configPath() + ".tmp"));
}

// Two programs on one data folder change the configuration at the same time: every change of
// each lands in config.json, none is undone by the other program's older copy.
TEST(Store, TwoProgramsKeepEachOthersChanges) {
    FakeMachine m;
    (void)Store::open(m.env())->save();
    constexpr int kChanges = 30;
    auto program = [&](const std::string& name) {
        // Each child runs in its own process and returns its count of failed updates, which
        // waitChild is expected to report as 0.
        return forkChild([&] {
            auto s = Store::open(m.env());
            int failures = 0;
            for (int i = 0; i < kChanges; ++i)
                failures +=
                    s->update([&](Config& c) { c.extraDirs.push_back("/" + name + std::to_string(i)); }) ? 1 : 0;
            return failures;
        });
    };
    const pid_t a = program("a");
    const pid_t b = program("b");
    EXPECT_EQ(waitChild(a), 0);
    EXPECT_EQ(waitChild(b), 0);
    auto s = Store::open(m.env());
    EXPECT_FALSE(s->corrupt());
    const Config c = s->get();
    std::set<std::string> dirs(c.extraDirs.begin(), c.extraDirs.end());
    // Exactly 60 entries: no change was lost, and none was applied twice.
    EXPECT_EQ(c.extraDirs.size(), 2u * kChanges);
    for (int i = 0; i < kChanges; ++i) {
        EXPECT_TRUE(dirs.count("/a" + std::to_string(i))) << i;
        EXPECT_TRUE(dirs.count("/b" + std::to_string(i))) << i;
    }
    std::set<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(m.root / "app")) names.insert(f.path().filename());
    // Only the config and its lock file remain, with no temporary files and no kept-aside copies.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"}));
}

// A change made while this program runs (by hand, or by another program) is the state the
// next change applies to.
TEST(Store, AChangeAppliesToTheFileAsItIsOnDisk) {
    FakeMachine m;
    auto s = Store::open(m.env());
    ASSERT_FALSE(s->update([](Config& c) { c.theme = "light"; }));
    auto other = Store::open(m.env());
    ASSERT_FALSE(other->update([](Config& c) { c.token = "tok-from-the-other"; }));
    // This update applies to the file as the other store left it, so it keeps that store's token.
    ASSERT_FALSE(s->update([](Config& c) { c.accent = "rose"; }));
    auto reread = Store::open(m.env());
    EXPECT_EQ(reread->get().theme, "light");
    EXPECT_EQ(reread->get().accent, "rose");
    EXPECT_EQ(reread->get().token, "tok-from-the-other");
    // After its own update, s's in-memory state also holds the other store's token.
    EXPECT_EQ(s->get().token, "tok-from-the-other");
}

// Sealers of several processes creating the key at the same moment: each one sees a whole key
// (never an empty or half-written file) and all agree on it; no temporary file stays behind.
TEST(Secrets, AKeyCreatedAtTheSameMomentIsNeverSeenHalfWritten) {
    // Forty rounds widen the window for the creation race to show up.
    for (int round = 0; round < 40; ++round) {
        TempDir dir;
        const std::string keyPath = dir / "k/seal.key";
        constexpr int kSealers = 6;
        std::vector<std::unique_ptr<KeyFileSealer>> sealers;
        // Separate instances on one path, so no in-process state can be shared between them.
        for (int i = 0; i < kSealers; ++i) sealers.push_back(std::make_unique<KeyFileSealer>(keyPath));
        std::vector<Result<std::string>> sealed(kSealers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kSealers; ++i)
            threads.emplace_back([&, i] { sealed[i] = sealSecret(*sealers[i], "tok-" + std::to_string(i)); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < kSealers; ++i) {
            ASSERT_TRUE(sealed[i].ok()) << "round " << round << ": " << sealed[i].err.text();
            // Opened by another instance: one key for all.
            EXPECT_EQ(openSecret(*sealers[(i + 1) % kSealers], sealed[i].value), "tok-" + std::to_string(i));
        }
        // The key file holds exactly 32 bytes, and it is the only file left in its folder.
        EXPECT_EQ(slurp(keyPath).size(), 32u);
        size_t files = 0;
        for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir / "k")) ++files;
        EXPECT_EQ(files, 1u);
    }
}

// A key file of the wrong size (left empty by a crash, or damaged) is an error that names it,
// and is never replaced: credentials sealed under the real key may still be waiting.
TEST(Secrets, AKeyFileOfTheWrongSizeIsAnErrorAndStaysAsItIs) {
    // An empty file, one byte short and one byte over: any size other than 32 is refused.
    for (const std::string& bytes : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
        TempDir dir;
        spit(dir / "seal.key", bytes);
        KeyFileSealer sealer(dir / "seal.key");
        auto r = sealSecret(sealer, "tok");
        ASSERT_FALSE(r.ok()) << bytes.size();
        // The message says sealing the credential failed because the key file is damaged, and
        // names the key file's path in parentheses.
        EXPECT_EQ(r.err.text(), "加密凭据失败：密钥文件已损坏（" + (dir / "seal.key") + "）");
        EXPECT_EQ(slurp(dir / "seal.key"), bytes);
    }
}

// The settings store reports a credential it could not seal only where a sign-in asks.
TEST(Store, CredentialsThatCannotBeSealedAreWrittenEmptyAndReported) {
    FakeMachine m;
    // An empty key file makes every seal fail.
    spit(m.root / "keys/seal.key", "");
    auto s = Store::open(m.env());
    // updateCredentials reports a seal failure as an error whose text starts with a note that the
    // sign-in could not be saved sealed, followed by the sealer's own error; the file gets an
    // empty token while memory keeps the clear one.
    Error e = s->updateCredentials([](Config& c) { c.token = "tok-1"; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("登录信息没能加密保存：加密凭据失败：密钥文件已损坏", 0), 0u) << e.text();
    EXPECT_NE(slurp(m.configPath()).find("\"token\": \"\""), std::string::npos);
    EXPECT_EQ(s->get().token, "tok-1");  // for this run only
    // A settings save with the same store still succeeds: nothing of it was lost.
    EXPECT_FALSE(s->update([](Config& c) { c.theme = "light"; }));
    // The later settings save writes the theme, and the token stays empty on disk.
    EXPECT_NE(slurp(m.configPath()).find("\"theme\": \"light\""), std::string::npos);
}

}  // namespace
}  // namespace lumora
