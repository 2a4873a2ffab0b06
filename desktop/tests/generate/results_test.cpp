// Result files: safe names, extensions, the dated folder and the picked save folder, exclusive
// name claims under parallel saves, and what a failed write or a hostile name leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "generate/results.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using lumora::testing::slurp;
using lumora::testing::TempDir;

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The page names the folder of a set the same way; both read this one table.
TEST(SafeName, Table) {
    const auto cases =
        nlohmann::json::parse(slurp(std::string(LUMORA_SOURCE_DIR) + "/desktop/tests/fixtures/safe_names.json"));
    ASSERT_GT(cases.size(), 10u);
    for (const auto& c : cases) {
        const std::string in = c.at("in"), want = c.at("want");
        EXPECT_EQ(safeName(in), want) << in;
    }
}

TEST(ResultExtensions, FromContentTypeAndURL) {
    EXPECT_EQ(extFromContentType("image/jpeg; charset=binary"), ".jpg");
    EXPECT_EQ(extFromContentType("application/octet-stream"), ".png");
    EXPECT_EQ(extFromContentType("video/mp4"), ".mp4");
    EXPECT_EQ(extFromContentType("IMAGE/WEBP"), ".webp");
    EXPECT_EQ(extFromContentType(""), ".png");

    struct Case {
        std::string url, want;
    } cases[] = {
        {"https://s.example/files/img_1.png?exp=1&sig=2", ".png"},
        {"https://s.example/a/B.JPEG", ".JPEG"},
        {"https://s.example/v1/videos/v_1/content?x=1.png", ""},
        {"https://s.example/dir.png/file", ""},
        {"https://s.example/file.exe", ""},
        {"https://s.example/file." + std::string(300, 'a'), ""},
        {"C:\\x.y\\name", ""},
        {"noext", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extFromURL(c.url), c.want) << c.url;
}

class ResultFiles : public ::testing::Test {
protected:
    SaveContext ctx() { return {dir_ / "dl", &dirs_, &clock_}; }
    std::string today() {
        const std::time_t t = std::chrono::system_clock::to_time_t(clock_.wallNow());
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return buf;
    }
    std::string hhmmss() {
        const std::time_t t = std::chrono::system_clock::to_time_t(clock_.wallNow());
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H%M%S", &tm);
        return buf;
    }

    TempDir dir_;
    PathSet dirs_;
    FakeClock clock_;  // stands still unless a test moves it: every save is in the same second
};

TEST_F(ResultFiles, SameNameInOneSecondCountsUp) {
    GenerateRequest req;
    req.label = "猫";
    req.prompt = "ignored when there is a label";
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto r = saveResult(ctx(), "bytes" + std::to_string(i), "image/png", "", req);
        ASSERT_TRUE(r.ok()) << r.err.text();
        paths.push_back(r.value);
    }
    const std::string folder = dir_ / ("dl/" + today());
    EXPECT_EQ(paths[0], folder + "/" + hhmmss() + "_猫.png");
    EXPECT_EQ(paths[1], folder + "/" + hhmmss() + "_猫_1.png");
    EXPECT_EQ(paths[2], folder + "/" + hhmmss() + "_猫_2.png");
    EXPECT_EQ(slurp(paths[2]), "bytes2");
    EXPECT_EQ(fs::status(paths[0]).permissions() & fs::perms::all, fs::perms(0644));
    // No temporary file stays behind.
    EXPECT_EQ(filesIn(folder).size(), 3u);
}

TEST_F(ResultFiles, EightThreadsSavingOneNameGetEightFilesWithTheirOwnBytes) {
    GenerateRequest req;
    req.prompt = "同一个名字";
    constexpr int kThreads = 8;
    std::vector<std::string> paths(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each writer's bytes are distinct and large enough to interleave if files were shared.
            std::string bytes(256 * 1024, static_cast<char>('a' + i));
            auto r = saveResult(ctx(), bytes, "", ".png", req);
            if (r.ok())
                paths[i] = r.value;
            else
                errors[i] = r.err.text();
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(errors[i].empty()) << errors[i];
        distinct.insert(paths[i]);
        EXPECT_EQ(slurp(paths[i]), std::string(256 * 1024, static_cast<char>('a' + i))) << paths[i];
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(filesIn(dir_ / "dl").size(), static_cast<size_t>(kThreads));
}

TEST_F(ResultFiles, FoldersFromSaveDirGroupAndName) {
    fs::create_directories(dir_ / "picked");
    dirs_.add(dir_ / "picked");
    fs::create_directories(dir_ / "not-picked");

    struct Case {
        std::string saveDir, group, label, prompt, wantFolder, wantName;
    } cases[] = {
        {dir_ / "picked", "", "L", "", dir_ / "picked", "L"},
        {dir_ / "picked/", "", "L", "", dir_ / "picked", "L"},  // compared in its cleaned form
        {dir_ / "not-picked", "", "L", "", dir_ / ("dl/" + today()), "L"},
        {"", "a/b", "", "p", dir_ / ("dl/" + today() + "/ab"), "p"},
        {"", "..", "", "p", dir_ / ("dl/" + today()), "p"},  // a group of dots is no group
        {"", "", "..", "<>", dir_ / ("dl/" + today()), "未命名"},
    };
    for (const auto& c : cases) {
        GenerateRequest req;
        req.saveDir = c.saveDir;
        req.group = c.group;
        req.label = c.label;
        req.prompt = c.prompt;
        auto r = claimResultPath(ctx(), ".png", req);
        ASSERT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(fs::path(r.value).parent_path().string(), c.wantFolder) << c.saveDir << " " << c.group;
        EXPECT_EQ(fs::path(r.value).filename().string(), hhmmss() + "_" + c.wantName + ".png");
        // The claim made the file: a second claim cannot take the same name.
        EXPECT_TRUE(fs::is_regular_file(r.value));
        fs::remove(r.value);
    }
    EXPECT_EQ(fs::status(dir_ / ("dl/" + today())).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(ResultFiles, ClaimErrorsEndAtOnce) {
    GenerateRequest req;
    req.prompt = "p";
    // A name the file system refuses (too long) is not "taken": the claim stops with the error.
    auto longExt = claimResultPath(ctx(), "." + std::string(300, 'x'), req);
    ASSERT_FALSE(longExt.ok());
    EXPECT_EQ(longExt.err.text().rfind("保存失败: ", 0), 0u) << longExt.err.text();

    // The download folder's place is held by a file.
    lumora::testing::spit(dir_ / "blocked", "x");
    SaveContext blocked{dir_ / "blocked", &dirs_, &clock_};
    auto noFolder = saveResult(blocked, "x", "", ".png", req);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_EQ(noFolder.err.text().rfind("创建下载目录失败: ", 0), 0u) << noFolder.err.text();
}

TEST_F(ResultFiles, AFailedWriteLeavesNoPartialFile) {
    GenerateRequest req;
    req.prompt = "big";
    // Writes beyond 64 KiB fail (EFBIG) for this process while the limit holds.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = saveResult(ctx(), std::string(1 << 20, 'x'), "", ".png", req);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("保存失败: ", 0), 0u) << r.err.text();
    EXPECT_TRUE(filesIn(dir_ / "dl").empty());
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

using lumora::testing::spit;

// Temporary download files left by a run that ended mid-download: only old regular files of the
// exact name go, in the download folder and the day and group folders below it.
TEST(StaleTempFiles, SweptOnlyWhenOldRegularAndOfTheExactName) {
    namespace fs = std::filesystem;
    TempDir root;
    const auto now = std::chrono::system_clock::now();
    auto age = [&](const std::string& path, std::chrono::hours h) {
        const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - h).time_since_epoch()).count();
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const std::string good = ".lumora-0123456789abcdef.part";
    fs::create_directories(root / "2026-01-01/组/deeper");
    fs::create_directories(root / "elsewhere");
    struct Case {
        std::string path;  // below root
        std::chrono::hours old;
        bool gone;
    };
    const std::vector<Case> cases = {
        {good, std::chrono::hours(25), true},
        {"2026-01-01/" + good, std::chrono::hours(48), true},
        {"2026-01-01/组/" + good, std::chrono::hours(25), true},
        {"2026-01-01/组/deeper/" + good, std::chrono::hours(25), false},  // below the result folders
        {"2026-01-01/.lumora-fedcba9876543210.part", std::chrono::hours(23), false},
        {"2026-01-01/.lumora-0123456789ABCDEF.part", std::chrono::hours(25), false},
        {"2026-01-01/.lumora-0123456789abcde.part", std::chrono::hours(25), false},
        {"2026-01-01/.lumora-0123456789abcdef.part.png", std::chrono::hours(25), false},
        {"2026-01-01/lumora-0123456789abcdef.part", std::chrono::hours(25), false},
        {"2026-01-01/photo.part", std::chrono::hours(25), false},
        {"2026-01-01/120000_cat.png", std::chrono::hours(25), false},
        {"elsewhere/" + good, std::chrono::hours(25), true},
    };
    for (const auto& c : cases) {
        spit(root / c.path, "partial");
        age(root / c.path, c.old);
    }
    // A folder and a link of the exact name, and a linked folder, stay and are not entered.
    fs::create_directories(root / ("2026-01-01/" + std::string(".lumora-1111111111111111.part")));
    age(root / "2026-01-01/.lumora-1111111111111111.part", std::chrono::hours(25));
    TempDir outside;
    spit(outside / good, "not ours to sweep");
    age(outside / good, std::chrono::hours(25));
    ASSERT_EQ(::symlink((outside / good).c_str(), (root / ".lumora-2222222222222222.part").c_str()), 0);
    age(root / ".lumora-2222222222222222.part", std::chrono::hours(25));
    ASSERT_EQ(::symlink(outside.path().c_str(), (root / "linked").c_str()), 0);

    EXPECT_EQ(sweepStaleTempFiles(root.path(), now), 4);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.path)), c.gone) << c.path;
    EXPECT_TRUE(fs::is_directory(root / "2026-01-01/.lumora-1111111111111111.part"));
    EXPECT_TRUE(fs::is_symlink(root / ".lumora-2222222222222222.part"));
    EXPECT_TRUE(fs::exists(outside / good));

    // Nothing to do for a missing or empty root.
    EXPECT_EQ(sweepStaleTempFiles("", now), 0);
    EXPECT_EQ(sweepStaleTempFiles(root / "missing", now), 0);
}

}  // namespace
}  // namespace lumora
