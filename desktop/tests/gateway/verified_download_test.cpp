#include "gateway/verified_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Steps two downloads can wait for, so they interleave the same way on every run.
class Steps {
public:
    void reach(const std::string& step) {
        std::lock_guard lock(mu_);
        done_.insert(step);
        cv_.notify_all();
    }
    void await(const std::string& step) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_.count(step) > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> done_;
};

// A slow server's body: the first half, then a pause until `resumeAfter` is reached (the
// moment is announced as `paused`), then the rest.
class HeldBody : public HttpStream {
public:
    HeldBody(std::string bytes, Steps& steps, std::string paused, std::string resumeAfter)
        : bytes_(std::move(bytes)), steps_(steps), paused_(std::move(paused)), resumeAfter_(std::move(resumeAfter)) {}
    int status() const override { return 200; }
    std::string header(std::string_view) const override { return {}; }
    int64_t contentLength() const override { return static_cast<int64_t>(bytes_.size()); }
    const std::string& url() const override { return url_; }
    Result<size_t> read(char* buf, size_t n) override {
        const size_t half = bytes_.size() / 2;
        if (at_ == half && !held_) {
            held_ = true;
            steps_.reach(paused_);
            steps_.await(resumeAfter_);
        }
        size_t end = at_ < half ? half : bytes_.size();
        size_t take = std::min(n, end - at_);
        std::copy_n(bytes_.data() + at_, take, buf);
        at_ += take;
        return {take, {}};
    }

private:
    std::string bytes_, url_ = "https://gw.example/file";
    Steps& steps_;
    std::string paused_, resumeAfter_;
    size_t at_ = 0;
    bool held_ = false;
};

std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Two copies of one program (two data folders) download the same file at once. Each one that
// reports success leaves the whole, verified file in place with its mode; neither reads,
// vets or renames the other's half-written part.
TEST(VerifiedDownload, TwoDownloadsOfOneFileEachPlaceAWholeFile) {
    TempDir dir;
    const std::string target = dir / "program";
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string digest = sha256Hex(bytes);

    Steps steps;
    // A writes its first half; B starts, writes its first half; A finishes; then B finishes.
    HeldBody a(bytes, steps, "a paused", "b paused");
    HeldBody b(bytes, steps, "b paused", "a done");
    auto options = [&](const char* who) {
        VerifiedDownloadOptions o;
        o.bufferBytes = 64 * 1024;
        o.mode = 0755;
        o.vet = [&, who](const std::string& part) {
            // What the vet sees is the file this download wrote, whole.
            std::string seen = testing::slurp(part);
            return seen == bytes ? Error{}
                                 : Error::of(std::string(who) + " vetted a file of " + std::to_string(seen.size()));
        };
        return o;
    };
    VerifiedDownloadResult ra, rb;
    std::string afterA;
    mode_t modeAfterA = 0;
    std::thread ta([&] {
        ra = downloadVerified(a, target, digest, options("a"));
        afterA = testing::slurp(target);
        modeAfterA = modeOf(target);
        steps.reach("a done");
    });
    steps.await("a paused");
    std::thread tb([&] { rb = downloadVerified(b, target, digest, options("b")); });
    ta.join();
    tb.join();

    ASSERT_TRUE(ra.ok()) << ra.cause.text();
    EXPECT_EQ(afterA.size(), bytes.size());
    EXPECT_EQ(sha256Hex(afterA), digest);
    EXPECT_EQ(modeAfterA, 0755u);
    ASSERT_TRUE(rb.ok()) << rb.cause.text();
    EXPECT_EQ(sha256Hex(testing::slurp(target)), digest);
    EXPECT_EQ(modeOf(target), 0755u);
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"program"});
}

// Part files left by a process that died go at the next download of the same file; a part
// another download is still writing (locked), a recent one and other files stay.
TEST(VerifiedDownload, LeftoverPartsOfDeadDownloadsAreRemoved) {
    TempDir dir;
    const std::string target = dir / "program";
    auto plant = [&](const std::string& name, bool old) {
        const std::string p = dir / name;
        testing::spit(p, "half");
        if (old) {
            timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        }
        return p;
    };
    plant("program.part-AAAAAA", true);
    const std::string locked = plant("program.part-BBBBBB", true);
    plant("program.part-CCCCCC", false);
    plant("program.part-DDDDDDD", true);  // not the form a download makes
    plant("other.part-EEEEEE", true);
    const int lockFd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);

    Steps steps;
    steps.reach("go");
    HeldBody body("fresh bytes", steps, "paused", "go");
    auto r = downloadVerified(body, target, sha256Hex(std::string("fresh bytes")), {});
    ::close(lockFd);
    ASSERT_TRUE(r.ok()) << r.cause.text();
    EXPECT_EQ(testing::slurp(target), "fresh bytes");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"program", "program.part-BBBBBB", "program.part-CCCCCC",
                                                        "program.part-DDDDDDD", "other.part-EEEEEE"}));
}

// A failure at any step removes this download's part file and leaves the old file alone.
TEST(VerifiedDownload, FailuresLeaveTheOldFileAndNoPart) {
    struct Case {
        const char* name;
        std::string digest;
        bool vetRefuses;
        DownloadStep want;
    };
    const std::string bytes = "new program";
    const Case cases[] = {
        {"digest", sha256Hex(std::string("other")), false, DownloadStep::Digest},
        {"vet", sha256Hex(bytes), true, DownloadStep::Vet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir / "program";
        testing::spit(target, "old program");
        Steps steps;
        steps.reach("go");
        HeldBody body(bytes, steps, "paused", "go");
        VerifiedDownloadOptions o;
        if (c.vetRefuses) o.vet = [](const std::string&) { return Error::of("不能运行"); };
        auto r = downloadVerified(body, target, c.digest, o);
        EXPECT_EQ(r.failedAt, c.want);
        EXPECT_EQ(testing::slurp(target), "old program");
        EXPECT_EQ(names(dir.path()), std::set<std::string>{"program"});
    }
}

}  // namespace
}  // namespace lumora
