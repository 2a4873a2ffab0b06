// The file layer on Windows: share modes, the lock, links.
#include "base/fileio.h"

#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include "base/winpath.h"
#include "tests/test_support.h"
#include "tests/win_support.h"

namespace lumora {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

std::wstring wide(const std::string& path) {
    auto w = winpath::toWin32(path);
    return {w->begin(), w->end()};
}

// Whether another handle can take the lock now (without waiting).
bool lockFree(const std::string& lockPath) {
    HANDLE h = CreateFileW(wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at{};
    bool got = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
    CloseHandle(h);  // releases it again
    return got;
}

TEST(FileIoWin, TheLockHoldsUntilItGoesOutOfScope) {
    TempDir dir;
    const std::string target = dir / "config.json";
    {
        auto lock = FileLock::lockBeside(target);
        ASSERT_TRUE(lock.ok()) << lock.err.text();
        EXPECT_FALSE(lockFree(target + ".lock"));
    }
    EXPECT_TRUE(lockFree(target + ".lock"));
}

// A reader the program holds never blocks its own replace, and keeps reading the old bytes.
TEST(FileIoWin, AnOpenReaderDoesNotBlockTheAtomicReplace) {
    // Wine 8 has no POSIX-semantics rename, and its MoveFileEx refuses to replace a file that
    // is open even with delete sharing; Windows 10 (1809 and later) on NTFS replaces it.
    if (testing::underWine()) GTEST_SKIP() << "Wine cannot replace a file that is held open";
    TempDir dir;
    const std::string file = dir / "index.json";
    spit(file, "old bytes");
    auto reader = openForReading(file);
    ASSERT_TRUE(reader.ok()) << reader.err.text();
    ASSERT_FALSE(writeFileAtomic(file, "new bytes", 0600));
    EXPECT_EQ(slurp(file), "new bytes");
    char buf[9];
    EXPECT_EQ(readAt(reader.value.get(), buf, 9, 0), 9);
    EXPECT_EQ(std::string(buf, 9), "old bytes");
}

// Another program holding the file without delete sharing: the replace gives up with the text
// the user sees, and the old file and no temporary file remain.
TEST(FileIoWin, AReplaceBlockedByAnotherHolderFailsCleanly) {
    TempDir dir;
    const std::string file = dir / "held.json";
    spit(file, "kept");
    HANDLE held = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Error err = writeFileAtomic(file, "lost", 0600);
    CloseHandle(held);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("占用"), std::string::npos) << err.text();
    EXPECT_EQ(slurp(file), "kept");
    size_t files = 0;
    for (const auto& ent : std::filesystem::directory_iterator(testing::fsPath(dir.path())))
        files += ent.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(FileIoWin, ALinkIsNotOpenedForReading) {
    TempDir dir;
    spit(dir / "real.png", "png");
    if (!CreateSymbolicLinkW(wide(dir / "link.png").c_str(), wide(dir / "real.png").c_str(), 0x2 /* unprivileged */))
        GTEST_SKIP() << "this system lets no unprivileged user make a link (error " << GetLastError() << ")";
    EXPECT_FALSE(openForReading(dir / "link.png").ok());
    EXPECT_TRUE(openForReading(dir / "real.png").ok());
}

TEST(FileIoWin, IdentityIsTheVolumeAndFileIndex) {
    TempDir dir;
    spit(dir / "a", "1");
    spit(dir / "b", "1");
    FileIdentity a = FileIdentity::of(dir / "a"), b = FileIdentity::of(dir / "b");
    ASSERT_TRUE(a.exists && b.exists);
    EXPECT_EQ(a.dev, b.dev);
    EXPECT_NE(a.ino, b.ino);
    EXPECT_EQ(FileIdentity::of(dir / "a"), a);
    EXPECT_FALSE(FileIdentity::of(dir / "missing").exists);
}

}  // namespace
}  // namespace lumora
