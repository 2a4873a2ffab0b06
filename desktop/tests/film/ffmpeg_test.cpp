// Finding and installing ffmpeg: the search order, the download from the simulator (in
// process) with its verification, and every failure's text and leftovers.
#include "film/ffmpeg.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tests/gateway/client_test_support.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Sets the permission bits with chmod after writing, so each test decides exactly whether the file
// is executable, whatever the umask was at creation.
void makeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    testing::spit(path, bytes);
    ::chmod(path.c_str(), mode);
}

// A script that answers -version, padded so the download spans several buffers.
std::string standInBytes(size_t pad = 100000) {
    // The padding follows `exit 0` behind a `#`, so the shell never reads it; at 100000 bytes it
    // spans about seven of the fixture's 16384-byte buffers.
    return "#!/bin/sh\necho 'ffmpeg version stand-in'\nexit 0\n#" + std::string(pad, 'x') + "\n";
}

// Candidates are added one at a time, each outranking the last: the PATH copy, then the data
// folder, then the program's folder, then an override that exists.
TEST(FindFFmpeg, SearchOrder) {
    TempDir t;
    const std::string exeDir = t / "exe", dataDir = t / "data", binDir = t / "bin", other = t / "other";
    fs::create_directories(exeDir);
    fs::create_directories(dataDir);
    fs::create_directories(binDir);
    fs::create_directories(other + "/ffmpeg");  // a folder named ffmpeg earlier on PATH
    FFmpegEnv env;
    env.exeDir = exeDir;
    env.dataDir = dataDir;
    // Empty entries, a folder named ffmpeg and a relative entry all come before binDir, and none
    // of them may count as a match.
    env.searchPath = "::" + other + ":relative:" + binDir;
    // With no executable anywhere the answer is the empty string, not an error.
    EXPECT_EQ(findFFmpeg(env), "");

    makeFile(binDir + "/ffmpeg", "#!/bin/sh\n", 0755);
    EXPECT_EQ(findFFmpeg(env), binDir + "/ffmpeg");
    // A leftover that is not executable never hides the system one.
    makeFile(dataDir + "/ffmpeg.exe", "MZ", 0644);
    EXPECT_EQ(findFFmpeg(env), binDir + "/ffmpeg");
    ::chmod((dataDir + "/ffmpeg.exe").c_str(), 0755);
    // Once its execute bits are set, the data-folder copy outranks the one on PATH.
    EXPECT_EQ(findFFmpeg(env), dataDir + "/ffmpeg.exe");
    makeFile(exeDir + "/ffmpeg.exe", "#!/bin/sh\n", 0755);
    EXPECT_EQ(findFFmpeg(env), exeDir + "/ffmpeg.exe");
    env.override = t / "missing";
    // An override that names no existing file is skipped, and the normal search order applies.
    EXPECT_EQ(findFFmpeg(env), exeDir + "/ffmpeg.exe");
    env.override = t / "named";
    makeFile(env.override, "", 0644);  // no further check of the named file
    // An existing override wins even though it is empty and not executable.
    EXPECT_EQ(findFFmpeg(env), env.override);
}

// The installed program's folder belongs to the package manager: a system ffmpeg comes first,
// then the one kept in the data folder, never one beside the program.
TEST(FindFFmpeg, InstalledProgramPrefersTheSystemAndNeverItsOwnFolder) {
    TempDir t;
    const std::string exeDir = t / "usr-bin", dataDir = t / "data", binDir = t / "bin";
    for (const auto& d : {exeDir, dataDir, binDir}) fs::create_directories(d);
    FFmpegEnv env;
    env.exeDir = exeDir;
    env.dataDir = dataDir;
    env.installed = true;
    env.searchPath = binDir;
    makeFile(exeDir + "/ffmpeg.exe", "#!/bin/sh\n", 0755);  // left there by an earlier version
    // For an installed program the executable in its own folder is ignored, and PATH is the empty
    // binDir, so nothing is found.
    EXPECT_EQ(findFFmpeg(env), "");
    makeFile(dataDir + "/ffmpeg.exe", "#!/bin/sh\n", 0755);
    EXPECT_EQ(findFFmpeg(env), dataDir + "/ffmpeg.exe");
    makeFile(binDir + "/ffmpeg", "#!/bin/sh\n", 0755);  // installed later by the package manager
    // Once a system copy exists it outranks the data folder's.
    EXPECT_EQ(findFFmpeg(env), binDir + "/ffmpeg");
    env.override = t / "named";
    makeFile(env.override, "", 0644);
    EXPECT_EQ(findFFmpeg(env), env.override);
}

class Provisioning : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = &testing::freshSim();
        client_ = std::make_unique<Client>(testing::configFor(sim_->url()));
        exeDir_ = tmp_ / "exe";
        dataDir_ = tmp_ / "data";
        fs::create_directories(exeDir_);
        fs::create_directories(dataDir_);
        serve(standInBytes());
    }
    void TearDown() override { sim_->resetFaults(); }

    // served_ keeps the exact bytes so a test can compare the installed file with them.
    void serve(const std::string& bytes) {
        served_ = bytes;
        makeFile(tmp_ / "served", bytes, 0644);
        sim_->setFaults(json{{"ffmpeg_file", tmp_ / "served"}});
    }

    // An empty base means the simulator's own URL; a test passes another address to exercise the
    // URL checks.
    FFmpegEnv env(std::string base = "") {
        FFmpegEnv e;
        e.exeDir = exeDir_;
        e.dataDir = dataDir_;
        // An empty PATH keeps any ffmpeg on the test machine out of the search.
        e.searchPath = "";
        // Every folder counts as writable except the program's folder while exeWritable_ is false;
        // the flag is read on each call, so a test sets it before ensureFFmpeg.
        e.dirWritable = [this](const std::string& dir) { return dir != exeDir_ || exeWritable_; };
        if (base.empty()) base = sim_->url();
        e.baseURL = [base] { return base; };
        e.http = &client_->http();
        e.slow = &client_->slow();
        e.bufferBytes = 16 * 1024;
        return e;
    }

    size_t requestsFor(const std::string& path) { return testing::logged(*sim_, path).size(); }

    // Nothing of a failed download is left anywhere.
    void expectNothingLeft() {
        // Both folders where an install could land are checked, for the final name and for any
        // partial file.
        for (const auto& dir : {exeDir_, dataDir_}) {
            EXPECT_FALSE(fs::exists(dir + "/ffmpeg.exe")) << dir;
            EXPECT_EQ(testing::namesStartingWith(dir, "ffmpeg.exe.part"), std::vector<std::string>{}) << dir;
        }
    }

    TempDir tmp_;
    sim::GatewaySim* sim_ = nullptr;
    std::unique_ptr<Client> client_;
    std::string exeDir_, dataDir_, served_;
    bool exeWritable_ = true;
};

TEST_F(Provisioning, LocalHitSendsNoRequest) {
    makeFile(dataDir_ + "/ffmpeg.exe", "#!/bin/sh\n", 0755);
    auto life = Lifetime::make();
    auto r = ensureFFmpeg(env(), *life, {});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, dataDir_ + "/ffmpeg.exe");
    // A local hit returns before anything is sent to the simulator.
    EXPECT_EQ(sim_->requests().size(), 0u);
}

TEST_F(Provisioning, InstallsBesideTheProgramWithProgress) {
    auto life = Lifetime::make();
    std::vector<double> seen;
    auto r = ensureFFmpeg(env(), *life, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, exeDir_ + "/ffmpeg.exe");
    EXPECT_EQ(testing::slurp(r.value), served_);
    struct stat st {};
    ASSERT_EQ(::stat(r.value.c_str(), &st), 0);
    // The download is made executable with mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(testing::namesStartingWith(exeDir_, "ffmpeg.exe.part"), std::vector<std::string>{});
    // At least two reports during the transfer and a final 1.
    ASSERT_GE(seen.size(), 3u);  // several buffers, then 1
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.front(), 0);
    EXPECT_EQ(seen.back(), 1.0);
    // Found next time, without a request.
    sim_->clearRequests();
    auto again = ensureFFmpeg(env(), *life, {});
    EXPECT_EQ(again.value, r.value);
    EXPECT_EQ(sim_->requests().size(), 0u);
}

TEST_F(Provisioning, ReadOnlyProgramFolderInstallsInDataFolder) {
    // With the program's folder read-only the install falls back to the data folder, where
    // findFFmpeg then finds it.
    exeWritable_ = false;
    auto life = Lifetime::make();
    auto r = ensureFFmpeg(env(), *life, {});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, dataDir_ + "/ffmpeg.exe");
    EXPECT_EQ(findFFmpeg(env()), dataDir_ + "/ffmpeg.exe");
}

// As root the installed program's folder is writable, yet the download goes to the data folder.
TEST_F(Provisioning, InstalledProgramKeepsItsDownloadInTheDataFolder) {
    FFmpegEnv e = env();
    e.installed = true;
    auto life = Lifetime::make();
    auto r = ensureFFmpeg(e, *life, {});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, dataDir_ + "/ffmpeg.exe");
    EXPECT_EQ(testing::slurp(r.value), served_);
    // Not even a partial file is left in the program's folder.
    EXPECT_TRUE(fs::is_empty(exeDir_));
    EXPECT_EQ(findFFmpeg(e), r.value);
}

TEST_F(Provisioning, UpperCaseDigestWithNewlineMatches) {
    std::string digest = sha256Hex(served_);
    // The cast to unsigned char keeps toupper defined for every byte value.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An upper-case digest padded with spaces and a newline must still match the lower-case digest
    // of the served bytes.
    sim_->setFaults(json{{"ffmpeg_manifest", {{"sha256", "  " + digest + "\n"}}}});
    auto life = Lifetime::make();
    auto r = ensureFFmpeg(env(), *life, {});
    EXPECT_TRUE(r.ok()) << r.err.text();
}

TEST_F(Provisioning, ServerAnnouncingLessNeverMovesProgressBackOrPastOne) {
    // The manifest announces 20000 bytes while about 100000 arrive; progress must still rise
    // steadily and stay at or below 1.
    sim_->setFaults(json{{"ffmpeg_manifest", {{"size", 20000}}}});
    auto life = Lifetime::make();
    std::vector<double> seen;
    auto r = ensureFFmpeg(env(), *life, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (double f : seen) EXPECT_LE(f, 1.0);
}

TEST_F(Provisioning, FailuresHaveTheirTextsAndLeaveNothing) {
    const std::string notPublished = "服务器上还没有发布合成组件（ffmpeg），联系管理员或稍后再试";
    const std::string mismatch = "合成组件校验没通过，已放弃（下载可能被截断或篡改），重试一次试试";
    const std::string wontRun = "下载的合成组件在这台电脑上运行不了，已放弃";
    struct Case {
        const char* name;
        std::function<void(FFmpegEnv&)> setup;
        std::string want;
        bool wantIsPrefix = false;  // the transfer's own words follow
    };
    // 70000 bytes puts each foreign binary well past one 16384-byte buffer.
    const std::string big(70000, ' ');
    std::vector<Case> cases{
        {"no base URL", [](FFmpegEnv& e) { e.baseURL = [] { return std::string("  "); }; },
         "还没有设置服务器地址，装不了合成组件"},
        {"closed port", [](FFmpegEnv& e) { e.baseURL = [] { return std::string("http://127.0.0.1:1"); }; },
         "下载合成组件失败：连不上服务器"},
        {"http elsewhere", [](FFmpegEnv& e) { e.baseURL = [] { return std::string("http://example.invalid/"); }; },
         "服务器地址不是 https，不能下载合成组件"},
        {"manifest 404",
         [&](FFmpegEnv&) {
             sim_->setFaults(json{{"ffmpeg_manifest", {{"status", 404}}}});
         },
         notPublished},
        {"manifest invalid",
         [&](FFmpegEnv&) {
             // A body that is only `{` is not valid JSON, so the manifest counts as not published.
             sim_->setFaults(json{{"override", {{"/assets/desktop/ffmpeg.json", {{"status", 200}, {"raw", "{"}}}}}});
         },
         notPublished},
        {"manifest over the cap",
         [&](FFmpegEnv& e) {
             e.maxManifestBytes = 1000;
             // 5000 padding bytes against a 1000-byte cap: the oversized manifest is refused like
             // a missing one.
             sim_->setFaults(json{{"pad_bytes", {{"/assets/desktop/ffmpeg.json", 5000}}}});
         },
         notPublished},
        {"wrong digest",
         [&](FFmpegEnv&) {
             sim_->setFaults(json{{"ffmpeg_manifest", {{"sha256", "ab12"}}}});
         },
         mismatch},
        {"exe 404",
         [&](FFmpegEnv&) {
             sim_->setFaults(json{{"ffmpeg_status", 404}});
         },
         "下载合成组件失败（404）"},
        {"truncated",
         [&](FFmpegEnv&) {
             // Here only the start of the text is fixed, because the transfer's own error text
             // follows it.
             sim_->setFaults(json{{"truncate_downloads", true}});
         },
         "下载合成组件失败：", true},
        {"over the size cap", [&](FFmpegEnv& e) { e.maxExeBytes = 50000; }, mismatch},
        {"windows build", [&](FFmpegEnv&) { serve("MZ\x90" + big); }, wontRun},
        {"foreign ELF",
         [&](FFmpegEnv&) {
             serve(
                 "\x7f"
                 "ELF\x02\x01\x01" +
                 big);
         },
         wontRun},
        {"script that fails", [&](FFmpegEnv&) { serve("#!/bin/sh\nexit 3\n"); }, wontRun},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->resetFaults();
        serve(standInBytes());
        FFmpegEnv e = env();
        c.setup(e);
        auto life = Lifetime::make();
        auto r = ensureFFmpeg(e, *life, {});
        if (c.wantIsPrefix) {
            // rfind with position 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(r.err.text().rfind(c.want, 0), 0u) << r.err.text();
        } else {
            EXPECT_EQ(r.err.text(), c.want);
        }
        // Every failure, whatever its cause, must leave no executable and no partial file in
        // either folder.
        expectNothingLeft();
    }
}

TEST_F(Provisioning, NonLoopbackHTTPSendsNoRequest) {
    auto life = Lifetime::make();
    // The closed-port case shows that plain http to loopback is allowed; this private,
    // non-loopback address is refused with the https text.
    auto r = ensureFFmpeg(env("http://10.0.0.1:9"), *life, {});
    EXPECT_EQ(r.err.text(), "服务器地址不是 https，不能下载合成组件");
}

TEST_F(Provisioning, TwoCallersDownloadOnce) {
    // At 200000 bytes per second the roughly 100 KB download takes about half a second, so the
    // second caller arrives while the first is still downloading.
    sim_->setFaults(json{{"ffmpeg_file", tmp_ / "served"}, {"download_bytes_per_sec", 200000}});
    auto life = Lifetime::make();
    Result<std::string> a, b;
    std::thread first([&] { a = ensureFFmpeg(env(), *life, {}); });
    std::thread second([&] { b = ensureFFmpeg(env(), *life, {}); });
    first.join();
    second.join();
    ASSERT_TRUE(a.ok()) << a.err.text();
    ASSERT_TRUE(b.ok()) << b.err.text();
    EXPECT_EQ(a.value, b.value);
    // Only one request for the executable reaches the simulator; the second caller reuses the
    // first caller's result.
    EXPECT_EQ(requestsFor("/assets/desktop/ffmpeg.exe"), 1u);
}

}  // namespace
}  // namespace lumora
