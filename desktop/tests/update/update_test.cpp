// Self-update: the version order, the origin rule, the manifest check and the whole
// download-verify-swap-restart road against the simulator in process, with a fake starter,
// an injected executable path, write probe and clock.
#include "update/update.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tests/gateway/client_test_support.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// An executable of this machine: the head of the test program itself, padded past a few chunks.
std::string elfBytes(size_t size = 700 * 1024) {
    // Starts as 4096 zero bytes, so a short read leaves zeros rather than garbage. The head of the
    // running test program is read over them, and that program surely runs on this machine. resize
    // then pads with 'x' up to size, or cuts it down: elfBytes(64) keeps only the first 64 bytes
    // of the header. The default 700 KiB (716800 bytes) fills two 256 KiB chunks and part of a
    // third.
    std::string head(4096, '\0');
    std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), 4096);  // the head only: the file is large
    head.resize(size, 'x');
    return head;
}

TEST(CmpVersion, Table) {
    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {
        {"1.6.20", "1.6.19", 1},
        {"v1.7", "1.6.19", 1},
        {"1.6.19.0", "1.6.19", 0},
        {"1.10", "1.9.9", 1},
        {"1.6.x", "1.6.0", 0},
        {"V1.7", "1.6.19", -1},
        {" v1.6.19 ", "1.6.19", 0},
        {"1.6.19beta", "1.6.19", -1},
        {"vv1.7", "1.6.19", -1},
        {"1.6.19", "1.6.20", -1},
        {"", "0", 0},
        {"1.6.19", "v1.6.19", 0},
    };
    // Each case is checked on its own, and the message names the pair, so one wrong row does not
    // hide the others.
    for (const auto& c : cases) EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// baseOK says whether a server may serve updates at all: https anywhere, but plain http only on
// loopback (127.x.x.x, localhost, [::1]). sameOrigin needs the same scheme, host and port. Host
// case does not matter. A user part before @ moves the real host elsewhere, and a longer host
// ending is a different host.
TEST(UpdateOrigin, Table) {
    struct Case {
        const char *base, *addr;
        bool baseOK, sameOrigin;
    };
    const Case cases[] = {
        {"https://gw.example", "https://gw.example/assets/desktop/x", true, true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true, true},
        {"http://127.9.8.7", "http://127.9.8.7/x", true, true},
        {"http://localhost:9", "http://LOCALHOST:9/x", true, true},
        {"http://[::1]:9", "http://[::1]:9/x", true, true},
        {"http://gw.example", "http://gw.example/x", false, true},
        {"https://gw.example", "https://other.example/x", true, false},
        {"https://gw.example", "http://gw.example/x", true, false},
        {"https://gw.example", "https://gw.example:8443/x", true, false},
        {"https://gw.example", "https://gw@evil.example/x", true, false},
        {"https://gw.example", "https://GW.Example/x", true, true},
        {"https://gw.example", "https://gw.example.evil/x", true, false},
    };
    for (const auto& c : cases) {
        auto base = parseURL(c.base);
        auto addr = parseURL(c.addr);
        // Both strings must parse; otherwise the two checks below would dereference an empty
        // result.
        ASSERT_TRUE(base && addr) << c.base << " " << c.addr;
        EXPECT_EQ(updateBaseAllowed(*base), c.baseOK) << c.base;
        EXPECT_EQ(onGatewayOrigin(*base, *addr), c.sameOrigin) << c.base << " -> " << c.addr;
    }
}

// elfRunsHere accepts only an ELF executable built for this machine. Each mutation below starts
// from the real header and breaks exactly one field. A shell script, a DOS-style MZ header and a
// 10-byte stub are too short or have the wrong magic.
TEST(ElfRunsHere, OnlyThisMachinesPrograms) {
    std::string self = elfBytes(64);
    EXPECT_TRUE(elfRunsHere(self));
    EXPECT_FALSE(elfRunsHere("#!/bin/sh\necho hi\n"));
    EXPECT_FALSE(elfRunsHere("MZ\x90\x00" + std::string(60, '\0')));
    EXPECT_FALSE(elfRunsHere(self.substr(0, 10)));
    std::string otherMachine = self;
    // Byte 18 is the low byte of the ELF machine field. XOR with 0x55 always changes it, so the
    // value names some other architecture.
    otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x55);
    EXPECT_FALSE(elfRunsHere(otherMachine));
    std::string otherClass = self;
    // Byte 4 is the ELF class (1 for 32-bit, 2 for 64-bit). Swapping it keeps the magic but claims
    // the other word size.
    otherClass[4] = otherClass[4] == 2 ? 1 : 2;
    EXPECT_FALSE(elfRunsHere(otherClass));
    std::string relocatable = self;
    relocatable[16] = 1;  // ET_REL: an object file, not a program
    relocatable[17] = 0;
    EXPECT_FALSE(elfRunsHere(relocatable));
}

// A UTF-8 byte order mark before the object is accepted. An empty or non-string version, a
// non-object and broken JSON are refused. The last case shows that a key spelled Version still
// fills version and that unknown keys such as extra are ignored.
TEST(UpdateManifestParse, Table) {
    EXPECT_TRUE(parseUpdateManifest("\xEF\xBB\xBF{\"version\":\"1.7.0\"}"));
    EXPECT_FALSE(parseUpdateManifest("{\"version\":\"\"}"));
    EXPECT_FALSE(parseUpdateManifest("{\"version\":17}"));
    EXPECT_FALSE(parseUpdateManifest("[]"));
    EXPECT_FALSE(parseUpdateManifest("{"));
    auto m = parseUpdateManifest(R"({"Version":"1.7.0","url":"/a","sha256":"ab","notes":"n","extra":1})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.7.0");
    EXPECT_EQ(m->url, "/a");
    EXPECT_EQ(m->notes, "n");
}

// Records every start request. It can also be made to fail with failWith. All members are guarded
// by mu, because two updaters on two threads may start programs at once.
class FakeStarter : public ProcessStarter {
public:
    Error start(const SpawnRequest& req) override {
        std::lock_guard lock(mu);
        seen.push_back(req);
        // The file started must be the complete new program.
        startedBytes = testing::slurp(req.exe);
        struct stat st {};
        // A failed stat records mode 0, so a missing file can never pass the 0755 checks.
        starts.push_back({startedBytes, ::stat(req.exe.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u});
        return failWith.empty() ? Error() : Error::of(failWith);
    }
    std::mutex mu;
    std::vector<SpawnRequest> seen;
    std::string startedBytes;
    std::vector<std::pair<std::string, mode_t>> starts;  // every file started, with its mode
    std::string failWith;
};

// Each test gets its own temporary app folder. In it, the program lumora holds the text old
// program with mode 0755, and the simulator serves a runnable 700 KiB file as version 1.7.0.
class Updating : public ::testing::Test {
public:
    void SetUp() override {
        // The simulator is shared between tests, which is why TearDown clears its faults.
        sim_ = &testing::freshSim();
        client_ = std::make_unique<Client>(testing::configFor(sim_->url()));
        dir_ = tmp_ / "app";
        fs::create_directories(dir_);
        exe_ = dir_ + "/lumora";
        testing::spit(exe_, "old program");
        ::chmod(exe_.c_str(), 0755);
        serve(elfBytes());
    }
    void TearDown() override { sim_->resetFaults(); }

    // The bytes go to a file whose path the simulator serves, alongside the manifest. Keys in more
    // (status codes, truncation, throttling, redirects) are merged on top. resetFaults comes first
    // so that extras from an earlier call do not carry over. served_ keeps the bytes for later
    // comparison.
    void serve(const std::string& bytes, json manifest = json{{"version", "1.7.0"}}, json more = json::object()) {
        served_ = bytes;
        testing::spit(tmp_ / "served", bytes);
        json f{{"update_file", tmp_ / "served"}, {"update_manifest", manifest}};
        for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = it.value();
        sim_->resetFaults();
        sim_->setFaults(f);
    }

    // Each call builds a new Restarter and replaces restarter_. Two updaters made in one test
    // therefore behave like two processes with separate hand-over turns. An empty base means the
    // simulator's own address.
    std::unique_ptr<Updater> updater(std::string base = "") {
        if (base.empty()) base = sim_->url();
        RestartDeps r;
        r.starter = starter_;
        r.clock = clock_;
        r.successorArgs = {"--serve", "--data-dir=/data"};
        r.pid = 4242;
        // Records when quit ran, on the test clock and under mu_, and wakes waitForQuit. The pause
        // before quitting can then be measured without real sleeping.
        r.quit = [this] {
            std::lock_guard lock(mu_);
            quitAt_ = clock_->now();
            ++quits_;
            cv_.notify_all();
        };
        restarter_ = std::make_shared<Restarter>(r);
        UpdateEnv e;
        e.currentVersion = "1.6.19";
        e.baseURL = [base] { return base; };
        e.http = &client_->http();
        e.slow = &client_->slow();
        e.exePath = [this] { return exe_; };
        e.systemInstalled = [this] { return installed_; };
        // Only the app folder can be written, and only while writable_ holds. A probe of any other
        // folder answers false.
        e.dirWritable = [this](const std::string& d) { return writable_ && d == dir_; };
        e.progress = [this](double v) {
            std::lock_guard lock(mu_);
            events_.push_back(v);
            cv_.notify_all();
        };
        e.onSwapped = [this] { ++swapped_; };
        e.restarter = restarter_;
        e.chunkBytes = chunk_;
        // The lambda reads renameFn_ each time it is called, so a hook a test assigns after
        // building the updater still takes effect. Without a hook it uses the real rename. linkFn_
        // below works the same way.
        e.renameFn = [this](const char* from, const char* to) {
            return renameFn_ ? renameFn_(from, to) : ::rename(from, to);
        };
        e.linkFn = [this](const char* from, const char* to) { return linkFn_ ? linkFn_(from, to) : ::link(from, to); };
        return std::make_unique<Updater>(std::move(e));
    }

    bool waitForQuit() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return quits_ > 0; });
    }
    // Counts the executable requests the simulator logged under this path. clearRequests resets
    // the count between cases.
    size_t downloads() { return testing::logged(*sim_, "/assets/desktop/lumora-1.6.19").size(); }
    size_t manifestReads() { return testing::logged(*sim_, "/assets/desktop/latest.json").size(); }
    // Sorted, so comparisons do not depend on directory order.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Nothing changed on disk: the old program alone, as it was.
    void expectUntouched() {
        EXPECT_EQ(files(), std::vector<std::string>{"lumora"});
        EXPECT_EQ(testing::slurp(exe_), "old program");
        EXPECT_TRUE(starter_->seen.empty());
        EXPECT_EQ(swapped_, 0);
    }

    TempDir tmp_;
    sim::GatewaySim* sim_ = nullptr;
    std::unique_ptr<Client> client_;
    std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<Restarter> restarter_;
    std::string dir_, exe_, served_;
    bool installed_ = false, writable_ = true;
    // The download chunk size. The progress cases below depend on it against the 700 KiB file.
    size_t chunk_ = 256 * 1024;
    std::function<int(const char*, const char*)> renameFn_, linkFn_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<double> events_;
    int quits_ = 0;
    std::atomic<int> swapped_{0};
    Clock::TimePoint quitAt_{};
    LifetimePtr life_ = Lifetime::make();
};

// When no update is offered, latest falls back to the current 1.6.19. This covers the 404, the
// empty version and the oversize manifest, whose 70000-character notes make the answer too large.
// The expected notes are the simulator's fixed text, since these manifests set none.
TEST_F(Updating, CheckAnswers) {
    struct Case {
        const char* name;
        json manifest;
        bool available;
        std::string latest;
    };
    const Case cases[] = {
        {"same version", json{{"version", "1.6.19"}}, false, "1.6.19"},
        {"newer", json{{"version", "1.7.0"}}, true, "1.7.0"},
        {"404", json{{"status", 404}}, false, "1.6.19"},
        {"bom", json{{"version", "1.7.0"}, {"bom", true}}, true, "1.7.0"},
        {"empty version", json{{"version", ""}}, false, "1.6.19"},
        {"oversize", json{{"version", "1.7.0"}, {"notes", std::string(70000, 'n')}}, false, "1.6.19"},
    };
    for (const auto& c : cases) {
        // Keeps the served file and replaces only the manifest.
        serve(served_, c.manifest);
        // A new updater for each case, so no manifest held from an earlier check is reused.
        auto r = updater()->check(*life_);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.value.available, c.available) << c.name;
        EXPECT_EQ(r.value.latest, c.latest) << c.name;
        EXPECT_EQ(r.value.current, "1.6.19") << c.name;
        if (c.available) {
            EXPECT_EQ(r.value.notes, "模拟网关发布的版本 1.6.19") << c.name;
        }
    }
}

// Three ways to fail before any answer: a blank address, a refused connection on port 1, and plain
// http to a host that is not loopback. The last matches the baseOK false row above.
TEST_F(Updating, CheckFailures) {
    struct Case {
        std::string base, want;
    };
    const Case cases[] = {
        {"  ", "还没有设置服务器地址"},
        {"http://127.0.0.1:1", "检查更新失败：连不上服务器"},
        {"http://gw.example.invalid", "服务器地址不是 https，不能自动更新，请手动下载新版"},
    };
    for (const auto& c : cases) {
        sim_->clearRequests();
        auto r = updater(c.base)->check(*life_);
        ASSERT_FALSE(r.ok()) << c.base;
        EXPECT_EQ(r.err.text(), c.want) << c.base;
    }
}

// The full path of an update. check keeps the manifest, and apply downloads, verifies and swaps.
// The old program stays as lumora.old, the new one gets the old mode 0755, and the successor gets
// the extra arguments --after-pid 4242. The 400 ms pause before quit is measured on the test
// clock.
TEST_F(Updating, AppliesSwapsAndRestarts) {
    auto u = updater();
    ASSERT_TRUE(u->check(*life_).ok());
    const auto before = clock_->now();
    Error e = u->apply(*life_);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(testing::slurp(exe_), served_);
    EXPECT_EQ(testing::slurp(exe_ + ".old"), "old program");
    EXPECT_EQ(files(), (std::vector<std::string>{"lumora", "lumora.old"}));
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(starter_->seen.size(), 1u);
    EXPECT_EQ(starter_->seen[0].exe, exe_);
    EXPECT_EQ(starter_->seen[0].workDir, dir_);
    EXPECT_EQ(starter_->seen[0].args, (std::vector<std::string>{"--serve", "--data-dir=/data", "--after-pid", "4242"}));
    EXPECT_EQ(starter_->startedBytes, served_);
    EXPECT_EQ(swapped_, 1);
    ASSERT_TRUE(waitForQuit());
    EXPECT_GE(quitAt_ - before, std::chrono::milliseconds(400));
    // One event per filled 256 KiB chunk (700 KiB: two full, one partial), then 1.
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 4u);
    // The first event after one 256 KiB chunk of 716800 bytes is 262144/716800, about 0.366.
    EXPECT_NEAR(events_[0], 256.0 / 700, 1e-9);
    EXPECT_TRUE(std::is_sorted(events_.begin(), events_.end()));
    EXPECT_EQ(events_.back(), 1.0);
    // The held manifest was used: no second manifest read.
    EXPECT_EQ(manifestReads(), 1u);
}

// With chunked transfer the total size is unknown. Each chunk therefore reports -1, three times
// for 700 KiB, and the final 1 follows once the file is complete.
TEST_F(Updating, WithoutLengthReportsMinusOneThenOne) {
    serve(served_, json{{"version", "1.7.0"}}, json{{"chunked_downloads", true}});
    Error e = updater()->apply(*life_);
    ASSERT_FALSE(e) << e.text();
    ASSERT_TRUE(waitForQuit());
    std::lock_guard lock(mu_);
    ASSERT_EQ(events_.size(), 4u);
    for (size_t i = 0; i + 1 < events_.size(); ++i) EXPECT_EQ(events_[i], -1.0);
    EXPECT_EQ(events_.back(), 1.0);
}

// Every refusal leaves the disk as it was. downloads separates refusals found before the
// executable is fetched (foreign or bad url, unwritable folder, missing digest, nothing newer)
// from those found after it (digest mismatch, HTTP 500, truncation, a non-ELF file).
TEST_F(Updating, RefusalsChangeNothing) {
    const std::string digest = "新版本校验没通过，已放弃安装（下载可能被截断或篡改）";
    struct Case {
        const char* name;
        std::function<void(Updating&)> setup;
        std::string base;
        std::string want;
        bool downloads;  // whether the executable was requested
    };
    const Case cases[] = {
        {"wrong digest",
         [](Updating& t) {
             // Sixty-four hex digits form a well-formed digest that simply does not match the
             // served bytes.
             t.serve(t.served_, {{"version", "1.7.0"}, {"sha256", std::string(64, 'a')}});
         },
         "", digest, true},
        {"500",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.7.0"}}, {{"update_status", 500}});
         },
         "", "下载新版本失败（500）", true},
        {"truncated",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.7.0"}}, {{"truncate_downloads", true}});
         },
         "", "下载新版本失败：" + std::string(kNoResponse), true},
        {"truncated chunked",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.7.0"}}, {{"truncate_downloads", true}, {"chunked_downloads", true}});
         },
         "", "下载新版本失败：" + std::string(kNoResponse), true},
        {"foreign url",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.7.0"}, {"url", "http://example.invalid/x"}});
         },
         "", "更新地址不在本服务器上，已拒绝", false},
        {"non-ELF", [](Updating& t) { t.serve("#!/bin/sh\necho update\n"); }, "",
         "下载的新版本不是这台电脑能运行的程序，已放弃安装", true},
        {"unwritable folder", [](Updating& t) { t.writable_ = false; }, "",
         "程序所在文件夹不可写，没法自动更新。把软件挪到普通文件夹，或者手动下载新版", false},
        {"no digest",
         [](Updating& t) {
             // A digest of only a space counts as missing. The refusal comes before any download.
             t.serve(t.served_, {{"version", "1.7.0"}, {"sha256", " "}});
         },
         "", "更新信息缺少校验值，拒绝安装", false},
        {"nothing newer",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.6.19"}});
         },
         "", "已经是最新版本", false},
        {"bad url",
         [](Updating& t) {
             t.serve(t.served_, {{"version", "1.7.0"}, {"url", "http://[::1"}});
         },
         "", "更新地址不对", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes any earlier case's setup, so each row starts from a writable folder and the
        // default served file.
        writable_ = true;
        serve(elfBytes());
        c.setup(*this);
        sim_->clearRequests();
        Error e = updater(c.base)->apply(*life_);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), c.want);
        EXPECT_EQ(downloads() > 0, c.downloads);
        expectUntouched();
    }
}

// The redirect target is another host name on the same port. The updater must refuse it from the
// redirect itself, without ever fetching from the new host.
TEST_F(Updating, RedirectToAnotherHostIsRefusedBeforeTheDownload) {
    // The simulator redirects requests that came to "localhost" to 127.0.0.1, same port.
    const std::string base = "http://localhost:" + std::to_string(parseURL(sim_->url())->port);
    serve(served_, json{{"version", "1.7.0"}}, json{{"redirect", {{"/assets/desktop/lumora-", "other-host"}}}});
    Error e = updater(base)->apply(*life_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "更新地址不在本服务器上，已拒绝");
    for (const auto& r : testing::logged(*sim_, "/assets/desktop/lumora-1.6.19"))
        EXPECT_EQ(r.value("host", "").rfind("localhost", 0), 0u) << "the redirected download was fetched";
    expectUntouched();
}

// The trailing slash does not change the verdict. The scheme and host alone decide it.
TEST_F(Updating, PlainHttpElsewhereIsRefusedBeforeAnyRequest) {
    Error e = updater("http://gw.example.invalid/")->apply(*life_);
    EXPECT_EQ(e.text(), "服务器地址不是 https，不能自动更新，请手动下载新版");
    expectUntouched();
}

// The folder is also unwritable here, yet the answer is the package-manager message. The install
// check therefore runs before the write probe and before any request.
TEST_F(Updating, SystemInstallIsRefusedBeforeProbeOrRequest) {
    installed_ = true;
    writable_ = false;
    sim_->clearRequests();
    Error e = updater()->apply(*life_);
    EXPECT_EQ(e.text(), "这份程序是系统软件包安装的，请用系统的软件包管理器更新");
    EXPECT_TRUE(sim_->requests().empty());
    expectUntouched();
}

// An existing lumora.old from an earlier update is overwritten by the current program, not kept
// beside it.
TEST_F(Updating, StaleOldFileIsReplaced) {
    testing::spit(exe_ + ".old", "stale");
    Error e = updater()->apply(*life_);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(testing::slurp(exe_ + ".old"), "old program");
    EXPECT_EQ(testing::slurp(exe_), served_);
    ASSERT_TRUE(waitForQuit());
}

// A failed step of the swap puts everything back: the old program alone, as it was. Without
// hard links (FAT, exFAT) the swap is two renames, and either may fail.
TEST_F(Updating, FailedRenamesRestoreTheProgram) {
    // With hard links only one rename is used, and failing it is the only case. Without links,
    // either of the two renames may fail. Each case expects the errno text and an untouched
    // folder.
    struct Case {
        bool hardLinks;
        int failingRename;
    };
    for (const Case c : {Case{true, 1}, Case{false, 1}, Case{false, 2}}) {
        SCOPED_TRACE(::testing::Message() << "hard links " << c.hardLinks << ", rename " << c.failingRename);
        // The updater is built before the hooks are set. Its lambdas read linkFn_ and renameFn_
        // when called, so these hooks apply to this run.
        auto u = updater();
        // Counts renames within this single apply, so failingRename picks the first or the second.
        int calls = 0;
        linkFn_ = [&](const char* from, const char* to) {
            if (c.hardLinks) return ::link(from, to);
            errno = EPERM;
            return -1;
        };
        renameFn_ = [&](const char* from, const char* to) {
            if (++calls == c.failingRename) {
                errno = EACCES;
                return -1;
            }
            return ::rename(from, to);
        };
        Error e = u->apply(*life_);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.text(), "替换失败：" + std::string(std::strerror(EACCES)));
        expectUntouched();
    }
}

// A process killed at any moment of the swap leaves a whole program under its name: before
// each step, the name holds the old program or the new one. Without hard links the swap
// still succeeds.
TEST_F(Updating, TheProgramsNameNeverStandsEmpty) {
    // Each round puts the old program back and removes lumora.old. swapped_ is reset so the rounds
    // do not see each other's results.
    for (bool hardLinks : {true, false}) {
        SCOPED_TRACE(hardLinks);
        testing::spit(exe_, "old program");
        ::unlink((exe_ + ".old").c_str());
        swapped_ = 0;
        auto u = updater();
        std::vector<std::string> seen;
        // Samples what the program's name holds just before each link or rename, and once after
        // apply returns.
        auto look = [&] {
            std::string now = testing::slurp(exe_);
            seen.push_back(now == "old program" ? "old" : now == served_ ? "new" : "missing or partial");
        };
        linkFn_ = [&](const char* from, const char* to) {
            look();
            if (hardLinks) return ::link(from, to);
            errno = EPERM;
            return -1;
        };
        renameFn_ = [&](const char* from, const char* to) {
            look();
            return ::rename(from, to);
        };
        Error e = u->apply(*life_);
        ASSERT_FALSE(e) << e.text();
        look();
        // Two renames leave a moment between them with nothing under the name: only where the
        // file system offers no other way.
        if (hardLinks)
            for (const auto& s : seen) EXPECT_NE(s, "missing or partial");
        // Whatever happened in between, the name ends on the new program.
        EXPECT_EQ(seen.back(), "new");
        EXPECT_EQ(testing::slurp(exe_ + ".old"), "old program");
        ASSERT_TRUE(waitForQuit());
        std::lock_guard lock(mu_);
        // Cleared so the next round's waitForQuit waits for that round's own quit.
        quits_ = 0;
    }
}

// The download is throttled to 2 MiB/s, so the 700 KiB takes about a third of a second. That
// leaves time for a second apply on the same updater while the first is still running.
TEST_F(Updating, TwoAtOnceSwapOnce) {
    serve(served_, json{{"version", "1.7.0"}}, json{{"download_bytes_per_sec", 2 * 1024 * 1024}});
    auto u = updater();
    ASSERT_TRUE(u->check(*life_).ok());
    Error first, second;
    std::thread a([&] { first = u->apply(*life_); });
    // The second starts once the first is downloading.
    while (downloads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second = u->apply(*life_);
    a.join();
    EXPECT_FALSE(first) << first.text();
    ASSERT_TRUE(waitForQuit());
    // The second call is refused at once. Only one start and one download took place.
    EXPECT_EQ(second.text(), "已经在更新了，请等这一次完成");
    EXPECT_EQ(starter_->seen.size(), 1u);
    EXPECT_EQ(downloads(), 1u);
    // No second swap in a process that swapped.
    EXPECT_EQ(u->apply(*life_).text(), "新版本已装好，但自动重启失败——请手动重新打开");
    // This later refused apply launched nothing either.
    EXPECT_EQ(starter_->seen.size(), 1u);
}

// Two copies of one executable (two data folders, so two processes that do not know of each
// other) update it at once while the download is slow. Whatever each answers, the executable
// is left whole: the published bytes, runnable, and no part file stays behind.
TEST_F(Updating, TwoCopiesUpdatingOneExecutableLeaveItWhole) {
    // Two updaters from updater() each get their own Restarter, like two processes. They share the
    // one executable and the one starter.
    serve(served_, json{{"version", "1.7.0"}}, json{{"download_bytes_per_sec", 2 * 1024 * 1024}});
    auto a = updater();
    auto b = updater();
    Error first, second;
    std::thread ta([&] { first = a->apply(*life_); });
    // The second starts once the first has received part of the file.
    {
        std::unique_lock lock(mu_);
        // Waits for the first progress event, so b starts while a is partway through its download.
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !events_.empty(); }));
    }
    std::thread tb([&] { second = b->apply(*life_); });
    ta.join();
    tb.join();
    // At least one must succeed. The other may fail or succeed, as long as the file is left whole.
    EXPECT_TRUE(!first || !second) << first.text() << " / " << second.text();
    // Each copy fetched the file itself; neither reused the other's download.
    EXPECT_EQ(downloads(), 2u);
    // Each program started in its place was the whole new one, runnable.
    {
        std::lock_guard lock(starter_->mu);
        // Every program started, whichever copy started it, had the full published bytes and mode
        // 0755.
        for (const auto& [bytes, mode] : starter_->starts) {
            EXPECT_EQ(bytes.size(), served_.size());
            EXPECT_EQ(sha256Hex(bytes), sha256Hex(served_));
            EXPECT_EQ(mode, 0755u);
        }
    }
    const std::string now = testing::slurp(exe_);
    EXPECT_EQ(now.size(), served_.size());
    EXPECT_EQ(sha256Hex(now), sha256Hex(served_));
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // No leftover part file from either copy remains in the folder.
    EXPECT_EQ(testing::namesStartingWith(dir_, "lumora.new"), std::vector<std::string>{});
}

// The swap still stands (the new bytes are in place and swapped_ is 1). A failed start reports the
// restart message, and quit is never called.
TEST_F(Updating, FailedStartIsReportedAndNeverQuits) {
    starter_->failWith = "exec failed";
    Error e = updater()->apply(*life_);
    EXPECT_EQ(e.text(), "新版本已装好，但自动重启失败——请手动重新打开");
    EXPECT_EQ(testing::slurp(exe_), served_);
    EXPECT_EQ(swapped_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu_);
    EXPECT_EQ(quits_, 0);
}

// Holding the restarter's turn, as an adoption under way would, makes apply refuse before it
// downloads or changes anything.
TEST_F(Updating, AnAdoptionUnderWayHoldsTheUpdateBack) {
    auto u = updater();
    auto turn = restarter_->tryTake();
    ASSERT_TRUE(turn);
    EXPECT_EQ(u->apply(*life_).text(), "程序正在重新打开，请稍候");
    expectUntouched();
}

// The same update over real TLS. The manifest names a new path and the digest of the bytes, and
// the client trusts the test certificate through caFile.
TEST(UpdateHttps, AppliesOverHttpsWithTheTestCertificate) {
    TempDir tmp;
    testing::TestCert cert(tmp);
    const std::string bytes = elfBytes(300 * 1024);
    httplib::SSLServer tls(cert.certPath.c_str(), cert.keyPath.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/assets/desktop/latest.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(json{{"version", "1.7.0"}, {"url", "/assets/desktop/new"}, {"sha256", sha256Hex(bytes)}}.dump(),
                        "application/json");
    });
    tls.Get("/assets/desktop/new", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/octet-stream");
    });
    // Binds to a free port on loopback. The address below is built from that port.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread th([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ClientOptions copts;
    copts.caFile = cert.certPath;
    // The client reaches the server through localhost with the test certificate as its CA file.
    Client client(testing::configFor("https://localhost:" + std::to_string(port)), copts);
    const std::string exe = tmp / "bin/lumora";
    testing::spit(exe, "old");
    auto starter = std::make_shared<FakeStarter>();
    RestartDeps r;
    r.starter = starter;
    r.clock = std::make_shared<FakeClock>();
    UpdateEnv e;
    e.currentVersion = "1.6.19";
    // The base ends in a slash; the manifest's absolute path /assets/desktop/new still resolves
    // against it.
    e.baseURL = [port] { return "https://localhost:" + std::to_string(port) + "/"; };
    e.http = &client.http();
    e.slow = &client.slow();
    e.exePath = [exe] { return exe; };
    e.dirWritable = [](const std::string&) { return true; };
    e.restarter = std::make_shared<Restarter>(r);
    Updater u(e);
    auto life = Lifetime::make();
    Error err = u.apply(*life);
    // The server is stopped and its thread joined before the assertions. An early failed ASSERT
    // could otherwise leave the listening thread running.
    tls.stop();
    th.join();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(testing::slurp(exe), bytes);
    EXPECT_EQ(starter->seen.size(), 1u);
}

// cleanupOldExe removes lumora.old beside the given program. It takes an attempt count, a wait
// between attempts, and an unlink function, so failures can be injected.
TEST(CleanupOldExe, Table) {
    TempDir tmp;
    const std::string exe = tmp / "lumora";
    FakeClock clock;
    auto life = Lifetime::make();
    // Nothing there: no attempt.
    int calls = 0;
    auto counting = [&](const char* p) {
        ++calls;
        return ::unlink(p);
    };
    // With no lumora.old present, unlink is not called at all.
    cleanupOldExe(exe, clock, *life, 5, std::chrono::seconds(1), counting);
    EXPECT_EQ(calls, 0);
    // There: removed at once.
    testing::spit(exe + ".old", "old");
    cleanupOldExe(exe, clock, *life, 5, std::chrono::seconds(1), counting);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(exe + ".old"));
    // Failing every time: five attempts, one second apart, then silence.
    testing::spit(exe + ".old", "old");
    calls = 0;
    const auto before = clock.now();
    // Every attempt fails with EBUSY. All five attempts are used, and the file stays.
    cleanupOldExe(exe, clock, *life, 5, std::chrono::seconds(1), [&](const char*) {
        ++calls;
        errno = EBUSY;
        return -1;
    });
    EXPECT_EQ(calls, 5);
    // Five attempts have four one-second waits between them. No wait follows the last attempt, so
    // the test clock moves exactly 4 s.
    EXPECT_EQ(clock.now() - before, std::chrono::seconds(4));
    EXPECT_TRUE(fs::exists(exe + ".old"));
}

}  // namespace
}  // namespace lumora
