// Pasted pictures: data URLs, the private paste folder and its checks, exclusive file creation
// and the sweep of day-old files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "generate/paste.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;

const auto kNow = std::chrono::system_clock::now();

std::string b64(const std::string& bytes) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t w = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
        out += {t[w >> 18], t[w >> 12 & 63], t[w >> 6 & 63], t[w & 63]};
    }
    if (bytes.size() - i == 1) {
        uint32_t w = uint8_t(bytes[i]) << 16;
        out += {t[w >> 18], t[w >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t w = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
        out += {t[w >> 18], t[w >> 12 & 63], t[w >> 6 & 63], '='};
    }
    return out;
}

int mode(const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

void setAge(const std::string& path, std::chrono::hours age) {
    const auto t = std::chrono::system_clock::to_time_t(kNow - age);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Paste, DataURLsAndTheirTexts) {
    TempDir dir;
    const std::string folder = dir / "paste";
    const std::string png = "\x89PNG\r\n\x1a\nrest";
    struct Case {
        std::string url, wantError, wantExt;
    } cases[] = {
        {"  data:image/PNG;BASE64," + b64(png) + "\n", "", ".png"},
        {"data:image/jpg;name=x;base64," + b64("jpegbytes"), "", ".jpg"},
        {"data:image/png," + b64(png), "不是图片数据", ""},
        {"data:;base64," + b64(png), "不是图片数据", ""},
        {"image/png;base64," + b64(png), "不是图片数据", ""},
        {"data:image/png;base64,", "不是图片数据", ""},
        {"data:image/tiff;base64," + b64(png), "不支持的图片格式: image/tiff", ""},
        {"data:image/png;base64,\n", "不是图片数据", ""},  // trimmed first: no payload
        {"data:image/png;base64,ab$d", "剪贴板里的图片读不出来: ", ""},
        {"data:image/png;base64,abc", "剪贴板里的图片读不出来: ", ""},
    };
    for (const auto& c : cases) {
        auto r = saveInboundImage(c.url, folder, kNow);
        if (!c.wantError.empty()) {
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.err.text().substr(0, c.wantError.size()), c.wantError) << r.err.text();
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.url << ": " << r.err.text();
        EXPECT_EQ(fs::path(r.value).extension().string(), c.wantExt);
        EXPECT_EQ(fs::path(r.value).parent_path().string(), folder);
        EXPECT_EQ(fs::path(r.value).filename().string().rfind("paste-", 0), 0u);
        EXPECT_EQ(mode(r.value), 0600);
    }
    EXPECT_EQ(
        slurp(folder + "/" +
              fs::path(saveInboundImage("data:image/png;base64," + b64(png), folder, kNow).value).filename().string()),
        png);
    EXPECT_EQ(mode(folder), 0700);
}

TEST(Paste, OversizedPayloadFailsBeforeDecoding) {
    TempDir dir;
    // 33 MiB of decoded data, with a broken last group that decoding would report.
    std::string payload((33u << 20) / 3 * 4, 'A');
    payload.back() = '$';
    auto r = saveInboundImage("data:image/png;base64," + payload, dir / "paste", kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "图片太大了（上限 32 MB）");
    EXPECT_FALSE(fs::exists(dir / "paste"));
}

TEST(Paste, DroppedFilesOfAnyMediaTypeWithinTheSameLimit) {
    std::string limit(kMaxPasteBytes, 'v');
    struct Case {
        std::string url, err, bytes;
    };
    const std::vector<Case> cases = {
        {"data:video/mp4;base64," + b64("ftypisom"), "", "ftypisom"},
        {"data:image/png;base64," + b64("png"), "", "png"},
        {"data:video/mp4;base64," + b64(limit), "", limit},
        {"data:video/mp4;base64," + b64(limit + "x"), "文件太大了（上限 32 MB）", ""},
        {"data:video/mp4;base64,AB$=", "拖进来的文件读不出来: ", ""},
        {"/home/u/a.png", "不是图片数据", ""},
    };
    for (const Case& c : cases) {
        auto r = droppedFileBytes(c.url);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << r.err.text();
            EXPECT_TRUE(r.value == c.bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.err.text().substr(0, c.err.size()), c.err);
        }
    }
}

TEST(Paste, FolderMustBeOursPrivateAndReal) {
    TempDir dir;
    const std::string url = "data:image/png;base64," + b64("\x89PNG\r\n\x1a\n");
    fs::create_directories(dir / "real");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    fs::create_directories(dir / "open");
    chmod((dir / "open").c_str(), 0755);
    spit(dir / "file", "x");

    for (const char* name : {"link", "open", "file"}) {
        auto r = saveInboundImage(url, dir / name, kNow);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.err.text().rfind("建临时目录失败: ", 0), 0u) << r.err.text();
    }
    EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(Paste, FolderOfAnotherOwnerIsRefused) {
    // Giving a folder away needs root (the CI runs as root, so the case runs there).
    if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
    TempDir dir;
    const std::string url = "data:image/png;base64," + b64("\x89PNG\r\n\x1a\n");
    fs::create_directories(dir / "foreign");
    chmod((dir / "foreign").c_str(), 0700);
    ASSERT_EQ(chown((dir / "foreign").c_str(), 12345, 12345), 0);
    auto r = saveInboundImage(url, dir / "foreign", kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.text().rfind("建临时目录失败: ", 0), 0u) << r.err.text();
    EXPECT_TRUE(fs::is_empty(dir / "foreign"));
}

TEST(Paste, FilesAreCreatedExclusivelyNeverThroughALink) {
    TempDir dir;
    const std::string folder = dir / "paste";
    ASSERT_TRUE(openPasteFolder(folder).ok());
    spit(dir / "victim", "keep me");
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kNow.time_since_epoch()).count();
    const std::string planted = folder + "/paste-" + std::to_string(ns) + ".png";
    ASSERT_EQ(symlink((dir / "victim").c_str(), planted.c_str()), 0);

    auto r = saveInboundImage("data:image/png;base64," + b64("new"), folder, kNow);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_NE(r.value, planted);
    EXPECT_EQ(slurp(r.value), "new");
    EXPECT_EQ(slurp(dir / "victim"), "keep me");
}

TEST(Paste, SweepDeletesOnlyDayOldRegularFiles) {
    TempDir dir;
    const std::string folder = dir / "paste";
    auto fd = openPasteFolder(folder);
    ASSERT_TRUE(fd.ok()) << fd.err.text();
    spit(folder + "/old.png", "x");
    spit(folder + "/young.png", "x");
    spit(dir / "outside.png", "x");
    fs::create_directories(folder + "/oldfolder");
    ASSERT_EQ(symlink((dir / "outside.png").c_str(), (folder + "/oldlink").c_str()), 0);
    setAge(folder + "/old.png", std::chrono::hours(25));
    setAge(folder + "/young.png", std::chrono::hours(23));
    setAge(dir / "outside.png", std::chrono::hours(48));
    setAge(folder + "/oldlink", std::chrono::hours(48));
    setAge(folder + "/oldfolder", std::chrono::hours(48));

    sweepInbound(fd.value, kNow);
    close(fd.value);
    EXPECT_FALSE(fs::exists(folder + "/old.png"));
    EXPECT_TRUE(fs::exists(folder + "/young.png"));
    EXPECT_TRUE(fs::is_symlink(folder + "/oldlink"));
    EXPECT_TRUE(fs::exists(folder + "/oldfolder"));
    EXPECT_TRUE(fs::exists(dir / "outside.png"));
}

TEST(Paste, DefaultFolderFollowsTheRuntimeFolder) {
    const char* old = getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(defaultPasteFolder(), "/run/user/4242/lumora-paste");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(fs::path(defaultPasteFolder()).filename().string(), "lumora-paste-" + std::to_string(geteuid()));
    if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumora
