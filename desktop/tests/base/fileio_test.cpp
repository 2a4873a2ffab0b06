#include "base/fileio.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::fsPath;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Bytes that differ from one page to the next, so a piece copied from the wrong place shows.
std::string patterned(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// A new head followed by a piece of the old file: the piece arrives whole and in place whether
// it lines up with the pages (the kernel copies it) or not (it goes through a buffer, in several
// rounds when it is bigger than one).
TEST(SpillWriter, CopiesAPieceOfAnotherFileAfterTheHead) {
    struct Case {
        const char* name;
        size_t head;
        off_t from;
        off_t length;
    };
    const std::string old = patterned(3 * 1024 * 1024 + 123);
    const off_t oldSize = static_cast<off_t>(old.size());
    const std::vector<Case> cases = {
        {"lined up from the start", 0, 0, oldSize},
        {"lined up after a head of a page and two bytes", 4098, 2, oldSize - 2},
        {"off by a few hundred bytes, over several buffers", 391, 2, oldSize - 2},
        {"off, a small piece from the middle", 5, 70000, 100},
        {"off, the piece ends where the file does", 1, oldSize - 5000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        spit(dir / "old", old);
        auto source = openForReading(dir / "old");
        ASSERT_TRUE(source.ok()) << source.err.text();
        const int from = source.value.get();
        const std::string head(c.head, 'H');
        Error err = writeFileAtomicStreamed(dir / "new", 0600, [&](SpillWriter& w) {
            w.text += head;
            return w.copyFrom(from, c.from, c.length);
        });
        ASSERT_FALSE(err) << err.text();
        const std::string got = slurp(dir / "new");
        ASSERT_EQ(got.size(), c.head + static_cast<size_t>(c.length));
        EXPECT_TRUE(got.compare(0, c.head, head) == 0);
        EXPECT_TRUE(got.compare(c.head, std::string::npos, old, static_cast<size_t>(c.from),
                                static_cast<size_t>(c.length)) == 0);
    }
}

// A source shorter than the piece asked for fails the write, whichever way it is copied, and the
// file being replaced stays as it was, with no temporary file left beside it.
TEST(SpillWriter, AShortSourceFailsTheWriteAndKeepsTheOldFile) {
    for (size_t head : {size_t{0}, size_t{391}}) {
        SCOPED_TRACE(head);
        TempDir dir;
        spit(dir / "old", patterned(10000));
        spit(dir / "target", "before");
        auto old = openForReading(dir / "old");
        ASSERT_TRUE(old.ok()) << old.err.text();
        const int from = old.value.get();
        Error err = writeFileAtomicStreamed(dir / "target", 0600, [&](SpillWriter& w) {
            w.text += std::string(head, 'H');
            return w.copyFrom(from, 0, 20000);
        });
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("原文件比预期短"), std::string::npos) << err.text();
        EXPECT_EQ(slurp(dir / "target"), "before");
        size_t files = 0;
        for (const auto& ent : std::filesystem::directory_iterator(fsPath(dir.path()))) files += ent.is_regular_file();
        EXPECT_EQ(files, 2u);
    }
}

// The ways of opening a file the areas use, on a regular file, a folder and a name taken.
TEST(FileOpen, ReadsRegularFilesOnlyAndCreatesExclusively) {
    TempDir dir;
    spit(dir / "a.bin", "0123456789");
    auto in = openForReading(dir / "a.bin");
    ASSERT_TRUE(in.ok()) << in.err.text();
    char buf[8] = {};
    EXPECT_EQ(readAt(in.value.get(), buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(readAt(in.value.get(), buf, 8, 8), 2);  // short at the end
    EXPECT_EQ(readAt(in.value.get(), buf, 8, 10), 0);

    std::filesystem::create_directory(fsPath(dir / "folder"));
    EXPECT_FALSE(openForReading(dir / "folder").ok());
    EXPECT_FALSE(openForReading(dir / "missing").ok());

    auto made = createExclusive(dir / "b.bin", 0600);
    ASSERT_TRUE(made.ok()) << made.err.text();
    EXPECT_FALSE(createExclusive(dir / "b.bin", 0600).ok());
    EXPECT_FALSE(createExclusive(dir / "a.bin", 0600).ok());
    EXPECT_EQ(slurp(dir / "a.bin"), "0123456789");
}

// A name with Chinese characters survives the whole round: atomic write, read, identity, real
// path, leftover clean-up.
TEST(FileOpen, ChineseNamesRoundTrip) {
    TempDir dir;
    const std::string folder = dir / "图片/二〇二六年";
    ASSERT_TRUE(makeDirs(folder, 0700));
    const std::string file = folder + "/猫 (1).png";
    ASSERT_FALSE(writeFileAtomic(file, "喵", 0600));
    auto got = readFile(file);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_EQ(got.value, "喵");
    EXPECT_TRUE(fileExists(file));
    FileIdentity first = FileIdentity::of(file);
    EXPECT_TRUE(first.exists);
    EXPECT_EQ(first.size, 3);
    ASSERT_FALSE(writeFileAtomic(file, "喵喵", 0600));
    EXPECT_NE(FileIdentity::of(file), first);  // a rename put another file in place
    auto real = realPath(file);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(baseName(*real), "猫 (1).png");
    EXPECT_EQ(baseName(parentDir(*real)), "二〇二六年");
    spit(file + ".tmp-abc123", "left over");
    spit(file + ".tmp-keep", "not one of ours");
    removeLeftoverTemps(file);
    EXPECT_FALSE(fileExists(file + ".tmp-abc123"));
    EXPECT_TRUE(fileExists(file + ".tmp-keep"));
}

}  // namespace
}  // namespace lumora
