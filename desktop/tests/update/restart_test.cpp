// Handing over to a successor: one hand-over at a time, the successor's arguments, the quit
// after the pause, and the real starter's detached child (own session, stdin /dev/null, no
// inherited descriptors, the working folder).
#include "platform/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace lumora {
namespace {

class RecordingStarter : public ProcessStarter {
public:
    Error start(const SpawnRequest& req) override {
        seen.push_back(req);
        return fail ? Error::of("no") : Error();
    }
    std::vector<SpawnRequest> seen;
    bool fail = false;
};

TEST(Restarter, OneTurnAtATimeAndAFailedStartNeverQuits) {
    auto starter = std::make_shared<RecordingStarter>();
    std::atomic<int> quits{0};
    RestartDeps d;
    d.starter = starter;
    d.clock = std::make_shared<FakeClock>();
    d.quit = [&] { ++quits; };
    d.successorArgs = {"--data-dir=/d"};
    d.pid = 77;
    Restarter r(d);
    {
        auto first = r.tryTake();
        ASSERT_TRUE(first);
        EXPECT_FALSE(r.tryTake());
    }
    auto again = r.tryTake();
    EXPECT_TRUE(again);

    starter->fail = true;
    EXPECT_TRUE(r.startSuccessor("/x/lumora", "/x"));
    EXPECT_FALSE(r.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(quits, 0);

    starter->fail = false;
    EXPECT_FALSE(r.startSuccessor("/x/lumora", "/x"));
    EXPECT_TRUE(r.started());
    for (int i = 0; i < 500 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(quits, 1);
    ASSERT_EQ(starter->seen.size(), 2u);
    EXPECT_EQ(starter->seen[1].args, (std::vector<std::string>{"--data-dir=/d", "--after-pid", "77"}));
    EXPECT_EQ(starter->seen[1].workDir, "/x");
}

TEST(ProcessStarter, StartsADetachedChild) {
    testing::TempDir t;
    const std::string out = t / "out.txt";
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string script = "exec > '" + out +
                               ".tmp'; pwd; echo \"$1\"; "
                               "ps -o sid= -p $$ | tr -d ' '; echo $$; "
                               "readlink /proc/$$/fd/0; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; mv '" +
                               out + ".tmp' '" + out + "'";
    Error e = makeProcessStarter()->start({"/bin/sh", {"-c", script, "sh", "argument one"}, t.path()});
    ::close(leaked);
    ASSERT_FALSE(e) << e.text();
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream lines(testing::slurp(out));
    std::string cwd, arg, sid, pid, stdinTarget, fds;
    std::getline(lines, cwd);
    std::getline(lines, arg);
    std::getline(lines, sid);
    std::getline(lines, pid);
    std::getline(lines, stdinTarget);
    std::getline(lines, fds);
    EXPECT_EQ(cwd, t.path());
    EXPECT_EQ(arg, "argument one");
    EXPECT_EQ(sid, pid);  // a session of its own
    EXPECT_EQ(stdinTarget, "/dev/null");
    // 0, 1, 2 and the one `ls` opens for reading the folder: nothing of ours.
    EXPECT_EQ(fds.rfind("0 1 2 ", 0), 0u) << fds;
    EXPECT_LE(std::count(fds.begin(), fds.end(), ' '), 4) << fds;
}

TEST(ProcessStarter, MissingProgramIsAnError) {
    EXPECT_TRUE(makeProcessStarter()->start({"/nonexistent/lumora", {}, "/"}));
}

TEST(WaitForProcessEnd, EndedAndRunning) {
    pid_t child = testing::forkChild([] {
        ::usleep(100000);
        return 0;
    });
    EXPECT_FALSE(waitForProcessEnd(child, std::chrono::milliseconds(10)));
    // A zombie (not yet reaped) counts as ended: its port and files are free.
    EXPECT_TRUE(waitForProcessEnd(child, std::chrono::seconds(5)));
    EXPECT_EQ(testing::waitChild(child), 0);
    EXPECT_TRUE(waitForProcessEnd(child, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace lumora
