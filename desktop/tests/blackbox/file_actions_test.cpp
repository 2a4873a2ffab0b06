// The file layers in the built program: serve mode started as the end-to-end tests start it,
// driven over the bridge. The scripted dialogs answer only when both the flag and the variable
// are given; with a display, the clipboard is served from the program's own GTK thread.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using blackbox::ServedProgram;
using blackbox::spawnWith;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Box {
    std::string root;
    Box() {
        std::string tmpl = (fs::temp_directory_path() / "lumora-files-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        for (const char* d : {"data", "home", "config", "share", "out"}) fs::create_directories(root + "/" + d);
    }
    ~Box() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

TEST(FileActionsInTheProgram, ScriptedDialogsNeedTheFlagAndTheVariable) {
    Box box;
    const std::string script = box.root + "/dialogs.jsonl";
    const std::string batch = box.root + "/out";
    std::ofstream(script) << "{\"paths\": [\"" << batch << "\"]}\n";

    {  // The variable alone (a normal run that happens to inherit it): nothing is answered.
        ServedProgram p(box.root, {}, {"LUMORA_SCRIPTED_DIALOGS=" + script});
        ASSERT_TRUE(p.up());
        EXPECT_EQ(p.call("PickSaveDir"), (json{{"result", ""}}));
        EXPECT_FALSE(fs::exists(script + ".requests"));
    }
    {  // The flag alone: still nothing, and no real dialog either.
        ServedProgram p(box.root, {"--scripted-dialogs"}, {});
        ASSERT_TRUE(p.up());
        EXPECT_EQ(p.call("PickSaveDir"), (json{{"result", ""}}));
    }
    {
        ServedProgram p(box.root, {"--scripted-dialogs"}, {"LUMORA_SCRIPTED_DIALOGS=" + script});
        ASSERT_TRUE(p.up());
        EXPECT_EQ(p.call("PickSaveDir"), (json{{"result", batch}}));
        EXPECT_EQ(p.call("PickImages"), (json{{"result", nullptr}}));  // past the last answer: cancelled
        const std::string log = slurp(script + ".requests");
        EXPECT_NE(log.find("选择这一批的保存文件夹"), std::string::npos) << log;
        EXPECT_NE(log.find("选择参考图"), std::string::npos) << log;
        const std::string config = slurp(box.root + "/data/config.json");
        EXPECT_NE(config.find(batch), std::string::npos) << config;
    }
}

// Xvfb on a free display of its own; it ends when its last client goes.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        pid_ = spawnWith({"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}, -1);
        ::close(fds[1]);
        char c;
        std::string num;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(fds[0]);
        if (!num.empty()) display = ":" + num;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t pid_ = -1;
};

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(FileActionsInTheProgram, ClipboardWithAndWithoutADisplay) {
    Box box;
    const std::string dl = box.root + "/data/图片";
    fs::create_directories(dl);
    const std::string video = dl + "/成片.mp4";
    std::ofstream(video, std::ios::binary) << std::string(
                                                  "\0\0\0\x20"
                                                  "ftypisom",
                                                  12)
                                           << "movie";
    {
        ServedProgram p(box.root, {}, {});
        ASSERT_TRUE(p.up());
        const json r = p.call("CopyToClipboard", json::array({video}));
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"].get<std::string>().rfind("放进剪贴板失败: ", 0), 0u) << r.dump();
    }
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb is needed";
    ServedProgram p(box.root, {}, {"DISPLAY=" + x.display});
    ASSERT_TRUE(p.up());
    ASSERT_EQ(p.call("CopyToClipboard", json::array({video})), (json{{"result", nullptr}}));
    const std::string uris = run("DISPLAY=" + x.display + " timeout 10 xclip -selection clipboard -o -t text/uri-list");
    EXPECT_EQ(uris, "file://" + box.root + "/data/%E5%9B%BE%E7%89%87/%E6%88%90%E7%89%87.mp4\r\n");
}

}  // namespace
}  // namespace lumora
