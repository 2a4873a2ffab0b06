#include "platform/childproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ChildResult sh(const std::string& script, ChildOptions o = {}) {
    auto life = Lifetime::make();
    return runChild({"/bin/sh", "-c", script}, o, *life);
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& text) {
    std::string path = dir / name;
    testing::spit(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

bool processGone(pid_t pid) {
    // A killed grandchild is reparented and reaped; until then it is a zombie ("Z").
    std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ChildProc, ShellTextArrivesAsOneArgument) {
    auto life = Lifetime::make();
    auto r = runChild({"/bin/sh", "-c", "printf '[%s]' \"$@\"; printf '%d' $#", "sh", "; rm -rf ~ $(x)"}, {}, *life);
    ASSERT_EQ(r.end, ChildEnd::Exited);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, "[; rm -rf ~ $(x)]1");
}

TEST(ChildProc, StandardInputIsEmptyAndOutputsAreCombined) {
    ChildOptions o;
    o.timeLimit = 5s;
    auto r = sh("cat; echo out; echo err >&2", o);
    ASSERT_EQ(r.end, ChildEnd::Exited);
    EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(ChildProc, NoDescriptorAboveTwoReachesTheChild) {
    // A descriptor this process leaves inheritable on purpose.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    // ls lists the shell's descriptors (its own opened folder would show in /proc/self).
    auto r = sh("ls /proc/$$/fd");
    ::close(fd);
    ASSERT_TRUE(r.succeeded()) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_LE(std::stoi(line), 2) << r.output;
    }
    EXPECT_EQ(count, 3);
}

TEST(ChildProc, LargeOutputIsDrainedAndTrimmed) {
    struct Case {
        ChildOptions::Keep keep;
        const char* want;
    };
    for (Case c : {Case{ChildOptions::Keep::Tail, "end"}, Case{ChildOptions::Keep::Head, "\0\0\0"}}) {
        ChildOptions o;
        o.keep = c.keep;
        o.keepBytes = 1000;
        o.timeLimit = 20s;
        auto r = sh("head -c 10000000 /dev/zero; printf end", o);
        ASSERT_TRUE(r.succeeded());
        EXPECT_EQ(r.output.size(), 1000u);
        EXPECT_TRUE(r.outputCut);
        EXPECT_EQ(r.output.substr(r.output.size() - 3), std::string(c.want, 3));
    }
}

TEST(ChildProc, TailStartsOnACharacterBoundary) {
    ChildOptions o;
    o.keepBytes = 100;  // 100 is not a multiple of the 3 bytes of "中"
    auto r = sh("i=0; while [ $i -lt 200 ]; do printf '中'; i=$((i+1)); done", o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.output.size(), 99u);
    EXPECT_EQ(r.output.substr(0, 3), "中");
    EXPECT_EQ(utf8Tail("a中b", 4), "中b");
    EXPECT_EQ(utf8Tail("a中b", 3), "b");
    EXPECT_EQ(utf8Tail("ab", 5), "ab");
}

TEST(ChildProc, FileWithoutInterpreterLineNeverRunsThroughAShell) {
    TempDir dir;
    std::string marker = dir / "ran";
    std::string exe = writeScript(dir, "noshebang", "touch '" + marker + "'\n");
    auto life = Lifetime::make();
    auto r = runChild({exe}, {}, *life);
    EXPECT_EQ(r.end, ChildEnd::StartFailed);
    EXPECT_TRUE(r.startError.failed());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProc, MissingOrRelativeProgramFailsToStart) {
    auto life = Lifetime::make();
    EXPECT_EQ(runChild({"/nonexistent/ffmpeg"}, {}, *life).end, ChildEnd::StartFailed);
    EXPECT_EQ(runChild({"sh", "-c", "true"}, {}, *life).end, ChildEnd::StartFailed);
}

TEST(ChildProc, ExitStatusAndSignalAreReported) {
    auto exited = sh("exit 3");
    EXPECT_EQ(exited.end, ChildEnd::Exited);
    EXPECT_EQ(exited.code, 3);
    auto signaled = sh("kill -9 $$");
    EXPECT_EQ(signaled.end, ChildEnd::Signaled);
    EXPECT_EQ(signaled.code, 9);
}

// The stand-in starts a grandchild and waits; ending it must end both within about a second
// of the moment asked for. The grandchild either keeps quiet or never stops writing (a child
// that floods the pipe must be stopped just the same).
struct GroupCase {
    const char* name;
    const char* grandchild;
};
constexpr GroupCase kGroupCases[] = {{"quiet", "sleep 30"}, {"writing for ever", "yes"}};

void expectGroupKilled(const std::function<ChildResult(const std::string&)>& run, ChildEnd want) {
    for (const auto& c : kGroupCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string pidFile = dir / "grandchild.pid";
        std::string exe = writeScript(
            dir, "standin", std::string("#!/bin/sh\n") + c.grandchild + " &\necho $! > '" + pidFile + "'\nwait\n");
        // Without a working stop the call would never return: end the grandchild after 8 s,
        // so a failure shows as a slow call and not as a test that hangs.
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + 8s;
            while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
            if (returned) return;
            std::string pid = testing::slurp(pidFile);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        });
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run(exe);
        returned = true;
        watchdog.join();
        EXPECT_EQ(r.end, want);
        // Asked to stop at 1 s; the test fails when the child runs on for a second more.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
        pid_t grandchild = std::stoi(testing::slurp(pidFile));
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = processGone(grandchild);
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "the grandchild " << grandchild << " survived";
    }
}

TEST(ChildProc, CancelKillsTheWholeGroup) {
    expectGroupKilled(
        [](const std::string& exe) {
            auto life = Lifetime::make();
            std::thread stopper([life] {
                std::this_thread::sleep_for(1s);
                life->cancel();
            });
            auto r = runChild({exe}, {}, *life);
            stopper.join();
            return r;
        },
        ChildEnd::Cancelled);
}

TEST(ChildProc, TimeLimitKillsTheWholeGroup) {
    expectGroupKilled(
        [](const std::string& exe) {
            ChildOptions o;
            o.timeLimit = 1s;
            auto life = Lifetime::make();
            return runChild({exe}, o, *life);
        },
        ChildEnd::TimedOut);
}

}  // namespace
}  // namespace lumora
