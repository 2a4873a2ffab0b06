// Copies under a free name: exclusive, streamed, checked, and never partial.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "files/exportfile.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
namespace fs = std::filesystem;

// Sorted so the expected lists can be written in a fixed order.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Counter 1 keeps the name. From 2 on, " (n)" goes before the last dot, or at the end when there
// is no dot. A leading-dot name counts as all extension, giving " (2).hidden".
TEST(ExportFile, CandidateNames) {
    struct Case {
        const char* name;
        int n;
        const char* want;
    } cases[] = {
        {"photo.png", 1, "photo.png"}, {"photo.png", 2, "photo (2).png"}, {"photo.png", 999, "photo (999).png"},
        {"notes", 2, "notes (2)"},     {"a.b.png", 3, "a.b (3).png"},     {"a.b_800x800.jpg", 2, "a.b_800x800 (2).jpg"},
        {".hidden", 2, " (2).hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(candidateName(c.name, c.n), c.want) << c.name << " " << c.n;
}

// The folder named "photo (2).png" counts as taken, so the second copy of photo.png lands on
// "(3)". Copies are created with mode 0644.
TEST(ExportFile, CopiesTwiceAndSkipsTakenNames) {
    TempDir src, dst;
    spit(src / "photo.png", "PNG-BYTES");
    spit(src / "notes", "plain");
    fs::create_directory(dst / "photo (2).png");  // a folder holds the second name

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(copyFileInto(src / "photo.png", dst.path()).ok());
    auto notes1 = copyFileInto(src / "notes", dst.path());
    auto notes2 = copyFileInto(src / "notes", dst.path());
    ASSERT_TRUE(notes1.ok() && notes2.ok());
    EXPECT_EQ(notes2.value, dst / "notes (2)");
    EXPECT_EQ(names(dst.path()),
              (std::vector<std::string>{"notes", "notes (2)", "photo (2).png", "photo (3).png", "photo.png"}));
    EXPECT_EQ(slurp(dst / "photo (3).png"), "PNG-BYTES");
    struct stat st {};
    ASSERT_EQ(::stat((dst / "photo.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// x.png plus (2) to (kMaxNameCounter) makes 999 taken names. The copy must fail without touching
// any of them, including the first and the last.
TEST(ExportFile, BeyondTheLastCounterFailsWithoutOverwriting) {
    TempDir src, dst;
    spit(src / "x.png", "new");
    spit(dst / "x.png", "old");
    for (int n = 2; n <= kMaxNameCounter; ++n) spit(dst / candidateName("x.png", n), "old");
    auto r = copyFileInto(src / "x.png", dst.path());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(names(dst.path()).size(), 999u);
    EXPECT_EQ(slurp(dst / "x.png"), "old");
    EXPECT_EQ(slurp(dst / "x (999).png"), "old");
}

// Eight threads copy the same 3 MiB file at once. Each must end up with its own name and the full
// size.
TEST(ExportFile, ConcurrentCopiesNeverShareAName) {
    TempDir src, dst;
    const std::string body(3 << 20, 'z');  // several buffers long
    spit(src / "clip.mp4", body);
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ok += copyFileInto(src / "clip.mp4", dst.path()).ok(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 8);
    auto got = names(dst.path());
    ASSERT_EQ(got.size(), 8u);
    for (const auto& n : got) EXPECT_EQ(fs::file_size(dst / n), body.size()) << n;
}

// SIGXFSZ is ignored so that going past the limit makes write return EFBIG instead of killing the
// test. The old limit and handler are restored before any check can abort the test.
TEST(ExportFile, AFailedWriteLeavesNoPartialFile) {
    TempDir src, dst;
    spit(src / "big.bin", std::string(4 << 20, 'b'));
    // The file size limit makes the write fail part-way (EFBIG), like a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSig = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto copy = copyFileInto(src / "big.bin", dst.path());
    auto write = writeNewFileInto(dst.path(), "enc.png", std::string(2 << 20, 'e'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSig);
    EXPECT_FALSE(copy.ok());
    EXPECT_FALSE(write.ok());
    EXPECT_TRUE(names(dst.path()).empty());
}

// A named pipe, a directory and a missing source are all refused. So is a destination folder that
// does not exist; nothing is created.
TEST(ExportFile, RefusesWhatIsNotARegularFile) {
    TempDir src, dst;
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);  // must not hang
    fs::create_directory(src / "dir");
    EXPECT_FALSE(copyFileInto(src / "pipe", dst.path()).ok());
    EXPECT_FALSE(copyFileInto(src / "dir", dst.path()).ok());
    EXPECT_FALSE(copyFileInto(src / "missing", dst.path()).ok());
    spit(src / "ok.txt", "ok");
    EXPECT_FALSE(copyFileInto(src / "ok.txt", dst / "no-such-folder").ok());
    EXPECT_TRUE(names(dst.path()).empty());
}

}  // namespace
}  // namespace lumora
