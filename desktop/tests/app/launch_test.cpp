// The command line, the choice of window or serve mode, the log line, and where the window
// lets the page go.
#include "app/launch.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/navigation.h"

namespace lumora {
namespace {

TEST(LaunchArgs, AfterPid) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int pid;
    };
    const std::vector<Case> cases = {
        {{"--after-pid", "4242"}, true, 4242}, {{"--after-pid=17"}, true, 17},
        {{"--after-pid", "0"}, false, 0},      {{"--after-pid", "-3"}, false, 0},
        {{"--after-pid", "12x"}, false, 0},    {{"--after-pid", "9999999999"}, false, 0},
        {{"--after-pid"}, false, 0},
    };
    for (const auto& tc : cases) {
        auto r = parseLaunchArgs(tc.args);
        EXPECT_EQ(r.ok(), tc.ok) << tc.args[0] << " " << (tc.args.size() > 1 ? tc.args[1] : "");
        if (r.ok()) {
            EXPECT_EQ(r.value.afterPid, tc.pid);
        }
    }
}

TEST(LaunchArgs, SuccessorKeepsTheRunsOptionsWithAnAbsoluteDataFolder) {
    auto parsed = parseLaunchArgs({"--port", "0", "--data-dir", "rel/data", "--scripted-dialogs", "--after-pid", "9"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(successorArgs(parsed.value, true, "/work/rel/data"),
              (std::vector<std::string>{"--serve", "--port=0", "--data-dir=/work/rel/data", "--scripted-dialogs"}));
    // The default port and data folder stay defaults: the successor picks the same ones.
    auto plain = parseLaunchArgs({});
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(successorArgs(plain.value, false, "").empty());
    // The parsed form reads back as the same options.
    auto again = parseLaunchArgs(successorArgs(parsed.value, true, "/work/rel/data"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value.port, 0);
    EXPECT_EQ(again.value.dataDir, "/work/rel/data");
    EXPECT_TRUE(again.value.serve && again.value.scriptedDialogs);
}

TEST(LaunchArgs, ParsesEveryFormAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        bool serve;
        int port;
        std::string dataDir;
    };
    const std::vector<Case> cases = {
        {{}, true, false, -1, ""},
        {{"--serve"}, true, true, -1, ""},
        {{"--serve", "--port", "0", "--data-dir", "/tmp/x"}, true, true, 0, "/tmp/x"},
        {{"--port=28001", "--data-dir=rel/dir"}, true, false, 28001, "rel/dir"},
        {{"--data-dir", "有 空格"}, true, false, -1, "有 空格"},
        {{"--port", "65535"}, true, false, 65535, ""},
        {{"--port", "65536"}, false, false, 0, ""},
        {{"--port", "-1"}, false, false, 0, ""},
        {{"--port", "80a"}, false, false, 0, ""},
        {{"--port"}, false, false, 0, ""},
        {{"--data-dir"}, false, false, 0, ""},
        {{"--data-dir="}, false, false, 0, ""},
        {{"--serv"}, false, false, 0, ""},
        {{"serve"}, false, false, 0, ""},
    };
    for (const auto& tc : cases) {
        std::string joined;
        for (const auto& a : tc.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto r = parseLaunchArgs(tc.args);
        ASSERT_EQ(r.ok(), tc.ok) << r.err.text();
        if (!tc.ok) {
            EXPECT_FALSE(r.err.text().empty());
            continue;
        }
        EXPECT_EQ(r.value.serve, tc.serve);
        EXPECT_EQ(r.value.port, tc.port);
        EXPECT_EQ(r.value.dataDir, tc.dataDir);
    }
    EXPECT_TRUE(parseLaunchArgs({"--help"}).value.help);
}

TEST(LaunchArgs, WindowOnlyWithADisplay) {
    EXPECT_TRUE(displayAvailable(":0", nullptr));
    EXPECT_TRUE(displayAvailable(nullptr, "wayland-0"));
    EXPECT_TRUE(displayAvailable("", "wayland-0"));
    EXPECT_FALSE(displayAvailable(nullptr, nullptr));
    EXPECT_FALSE(displayAvailable("", ""));
}

TEST(LaunchArgs, LogLineIsOneLineWithDateAndTime) {
    std::string line = logLine("无法启动\n第二行");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 无法启动 第二行\n)"))) << line;
}

TEST(WindowNavigation, OwnPagesStayWebLinksLeaveTheRestIsRefused) {
    const std::string origin = "http://127.0.0.1:24680";
    struct Case {
        std::string uri;
        Navigation want;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:24680", Navigation::Stay},
        {"http://127.0.0.1:24680/", Navigation::Stay},
        {"http://127.0.0.1:24680/?token=abc", Navigation::Stay},
        {"http://127.0.0.1:24680/#/library", Navigation::Stay},
        {"about:blank", Navigation::Stay},
        {"http://127.0.0.1:246801/", Navigation::Refuse},  // no such port
        {"http://127.0.0.1:24681/", Navigation::OpenInBrowser},
        {"http://127.0.0.1:24680@evil.example/", Navigation::OpenInBrowser},
        {"https://gateway.lumora.app/shop", Navigation::OpenInBrowser},
        {"http://localhost:24680/", Navigation::OpenInBrowser},
        {"file:///etc/passwd", Navigation::Refuse},
        {"data:text/html,<b>x</b>", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"ftp://example.com/", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const auto& tc : cases) EXPECT_EQ(judgeNavigation(tc.uri, origin), tc.want) << tc.uri;
    // The origin must end where the address's host and port end.
    EXPECT_EQ(judgeNavigation("http://127.0.0.1:24680/", "http://127.0.0.1:2468"), Navigation::OpenInBrowser);
}

}  // namespace
}  // namespace lumora
