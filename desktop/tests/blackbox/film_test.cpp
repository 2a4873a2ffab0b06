// The film through the built program in serve mode: a studio user composes over the bridge and
// sees "composeProgress"; anyone else is refused; without a system ffmpeg the first film
// downloads the simulator's; ending the program mid-encode leaves no ffmpeg behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "sim.h"
#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a one-frame still of a solid colour with ffmpeg's lavfi color source; size is WIDTHxHEIGHT
// as ffmpeg takes it, so "160x90" is landscape and "90x160" portrait.
void makeStill(const std::string& path, const std::string& color, const std::string& size) {
    pid_t pid = blackbox::spawnWith({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=" + color + ":s=" + size, "-frames:v", "1", path},
                                    {}, -1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

// The "composeProgress" values one page's event stream receives.
class ProgressListener {
public:
    // The stream is read on its own thread until the listener is destroyed; each chunk is appended
    // and parsed under the mutex, and returning !stop_ from the callback lets httplib end the read
    // once stop_ is set.
    ProgressListener(const blackbox::ServedProgram& p) : cli_("127.0.0.1", p.port()) {
        cli_.set_read_timeout(120, 0);
        thread_ = std::thread([this, token = p.token()] {
            cli_.Get("/bridge/events?client=filmtest", {{"Authorization", "Bearer " + token}},
                     [this](const char* data, size_t n) {
                         std::lock_guard lock(mu_);
                         buffer_.append(data, n);
                         parse();
                         return !stop_;
                     });
        });
    }
    // stop_ is set first so the next chunk ends the read; cli_.stop() breaks a read that is
    // waiting with no data; only then can the thread be joined.
    ~ProgressListener() {
        stop_ = true;
        cli_.stop();
        thread_.join();
    }
    std::vector<double> values() {
        std::lock_guard lock(mu_);
        return values_;
    }
    // Polls every 20 ms and compares only the last value seen, which covers the rising progress
    // checked later: waiting for 1.0 succeeds once the final value has arrived.
    bool waitFor(double v, std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            auto seen = values();
            if (!seen.empty() && seen.back() >= v) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    // Server-sent events end with a blank line, so only complete blocks up to "\n\n" are taken; a
    // partial block stays in buffer_ for the next chunk. A block "data:
    // {"name":"composeProgress","data":0.15}" adds 0.15; other event names are skipped.
    void parse() {
        size_t at;
        while ((at = buffer_.find("\n\n")) != std::string::npos) {
            std::string block = buffer_.substr(0, at);
            buffer_.erase(0, at + 2);
            for (size_t p = block.find("data:"); p != std::string::npos; p = block.find("data:", p + 1)) {
                size_t e = block.find('\n', p);
                // With no newline the length is npos and the rest of the block is taken; otherwise
                // e - p - 5 is the length from just after "data:" to the newline. Parsing without
                // exceptions turns bad JSON into a non-object that is skipped.
                json msg = json::parse(block.substr(p + 5, e == std::string::npos ? e : e - p - 5), nullptr, false);
                if (msg.is_object() && msg.value("name", "") == "composeProgress")
                    values_.push_back(msg["data"].get<double>());
            }
        }
    }

    httplib::Client cli_;
    std::thread thread_;
    std::mutex mu_;
    std::string buffer_;
    std::vector<double> values_;
    // Atomic because the destructor sets it on the test thread while the callback reads it on the
    // stream thread.
    std::atomic<bool> stop_{false};
};

// The constructor cannot use ASSERT, so a simulator that fails to start throws instead. The config
// points the program at the simulator and at a downloads folder inside the test folder, where the
// two stills for the request's shots (1 s and 1.5 s) are drawn.
struct FilmSetup {
    sim::GatewaySim gateway;
    blackbox::TestFolder folder{"lumora-film"};
    // These read folder.root, which works because folder is declared above them and members are
    // initialised in declaration order.
    std::string root = folder.root, downloads = folder.root + "/downloads";
    json request;

    FilmSetup() {
        if (!gateway.start()) throw std::runtime_error("simulator");
        fs::create_directories(root + "/data");
        fs::create_directories(downloads);
        std::ofstream(root + "/data/config.json")
            << json{{"baseURL", gateway.url()}, {"downloadDir", downloads}}.dump();
        makeStill(downloads + "/a.png", "red", "160x90");
        makeStill(downloads + "/b.png", "blue", "90x160");
        request =
            json{{"title", "黑盒短片"},
                 {"ratio", "16:9"},
                 {"bgm", ""},
                 {"shots", json::array({json{{"path", downloads + "/a.png"}, {"kind", "image"}, {"seconds", 1}},
                                        json{{"path", downloads + "/b.png"}, {"kind", "image"}, {"seconds", 1.5}}})}};
    }
    bool signIn(const blackbox::ServedProgram& p, const std::string& user, const std::string& password) {
        return p.call("Login", json::array({user, password})).contains("result");
    }
    // Counts the simulator's logged requests under /assets/desktop/; in the download test these
    // are the manifest and the executable.
    size_t desktopRequests() {
        size_t n = 0;
        for (const auto& e : gateway.requests()) n += e.value("path", "").rfind("/assets/desktop/", 0) == 0;
        return n;
    }
};

TEST(FilmOverTheBridge, StudioUserComposesAndOthersAreRefused) {
    FilmSetup s;
    blackbox::ServedProgram program(s.root);
    ASSERT_TRUE(program.up());
    // The same refusal text is expected when signed out, for the demo user, and again after
    // logout.
    const std::string refused = "短剧功能抓紧开发中，敬请期待";
    EXPECT_EQ(program.call("ComposeFilm", json::array({s.request})).value("error", ""), refused);  // signed out
    ASSERT_TRUE(s.signIn(program, sim::kDemoUser, sim::kDemoPassword));
    EXPECT_EQ(program.call("ComposeFilm", json::array({s.request})).value("error", ""), refused);
    ASSERT_TRUE(s.signIn(program, sim::kStudioUser, sim::kStudioPassword));

    // The stream is opened before ComposeFilm, since progress sent before it attaches would never
    // reach this listener.
    ProgressListener progress(program);
    std::this_thread::sleep_for(200ms);  // the stream is attached
    json answer = program.call("ComposeFilm", json::array({s.request}), 120);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const std::string saved = answer["result"].value("savedPath", "");
    EXPECT_TRUE(fs::file_size(saved) > 0);
    EXPECT_EQ(saved.rfind(s.downloads + "/", 0), 0u);
    EXPECT_NE(saved.find("黑盒短片"), std::string::npos);
    EXPECT_EQ(answer["result"].value("thumb", "").rfind("/local?p=", 0), 0u);
    EXPECT_EQ(s.desktopRequests(), 0u);  // Debian's ffmpeg is on PATH

    // The answer can arrive before the last events have been read from the stream, so this waits
    // up to 5 s for 1.0.
    ASSERT_TRUE(progress.waitFor(1.0, 5s));
    auto values = progress.values();
    EXPECT_EQ(values.front(), 0.15);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

    json lib = program.call("Library");
    bool listed = false;
    for (const auto& row : lib["result"]) {
        if (row.value("savedPath", "") != saved) continue;
        listed = true;
        // A row may hold its fields under "entry" or at its top level; both shapes are read. The
        // shots' 1 s and 1.5 s total 2.5 s, which is expected here as "2s".
        const json& e = row["entry"].is_object() ? row["entry"] : row;
        EXPECT_EQ(e.value("prompt", ""), "黑盒短片") << row.dump();
        EXPECT_EQ(e.value("ratio", ""), "16:9") << row.dump();
        EXPECT_EQ(e.value("duration", ""), "2s") << row.dump();
        EXPECT_EQ(e.value("kind", ""), "video") << row.dump();
    }
    EXPECT_TRUE(listed) << lib.dump();

    ASSERT_FALSE(program.call("Logout").contains("error"));
    EXPECT_EQ(program.call("ComposeFilm", json::array({s.request})).value("error", ""), refused);
}

TEST(FilmOverTheBridge, WithoutSystemFFmpegTheFirstFilmDownloadsIt) {
    FilmSetup s;
    // A copy of the program, so the downloaded ffmpeg lands beside the copy in the test folder.
    const std::string bin = s.root + "/bin", empty = s.root + "/emptybin";
    fs::create_directories(bin);
    fs::create_directories(empty);
    fs::copy_file(LUMORA_BIN, bin + "/lumora");
    ::chmod((bin + "/lumora").c_str(), 0755);
    for (const char* d : {"home", "config", "share"}) fs::create_directories(s.root + "/" + d);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // PATH is an empty folder, so no ffmpeg can be found on it; HOME and the XDG folders sit
    // inside the test folder, and GSETTINGS_BACKEND=memory keeps settings from being written to
    // disk.
    std::vector<std::string> env{"PATH=" + empty, "HOME=" + s.root + "/home", "XDG_CONFIG_HOME=" + s.root + "/config",
                                 "XDG_DATA_HOME=" + s.root + "/share", "GSETTINGS_BACKEND=memory"};
    pid_t pid =
        blackbox::spawnWith({bin + "/lumora", "--serve", "--port", "0", "--data-dir", s.root + "/data"}, env, out[1]);
    ::close(out[1]);
    // The program's first stdout line is its address, read byte by byte up to the newline.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    ASSERT_NE(line.find("/?token="), std::string::npos) << line;
    const int port = std::stoi(line.substr(17, line.find("/?token=") - 17));
    const std::string token = line.substr(line.find("/?token=") + 8);
    auto call = [&](const std::string& method, const json& args, int timeout = 30) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(timeout, 0);
        auto res =
            cli.Post("/bridge/" + method, {{"Authorization", "Bearer " + token}}, args.dump(), "application/json");
        // A failed request or a body that is not JSON gives a value without "result", so the
        // checks below fail rather than throw.
        return res ? json::parse(res->body, nullptr, false) : json();
    };
    ASSERT_TRUE(call("Login", json::array({sim::kStudioUser, sim::kStudioPassword})).contains("result"));
    json first = call("ComposeFilm", json::array({s.request}), 180);
    EXPECT_TRUE(first.contains("result")) << first.dump();
    EXPECT_TRUE(fs::exists(bin + "/ffmpeg.exe"));
    for (const auto& e : fs::directory_iterator(bin))
        EXPECT_EQ(e.path().filename().string().find("ffmpeg.exe.part"), std::string::npos) << e.path();
    EXPECT_EQ(s.desktopRequests(), 2u);  // the manifest and the executable
    // Clearing the log means the count below covers only the second film, and zero shows that the
    // copy beside the program is reused.
    s.gateway.clearRequests();
    json second = call("ComposeFilm", json::array({s.request}), 180);
    EXPECT_TRUE(second.contains("result")) << second.dump();
    EXPECT_EQ(s.desktopRequests(), 0u);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Reads /proc/<pid>/stat. A missing or empty file means the process is gone, and a zombie counts
// as gone too. The state letter sits two places after the last ')', since the name in parentheses
// may itself contain ')': "1234 (sleep) Z ..." gives Z.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The stand-in records its pid and then hangs as if encoding forever.
void endingMidEncodeLeavesNoFFmpeg(int sig) {
    FilmSetup s;
    const std::string standIn = s.root + "/slow-ffmpeg", pidFile = s.root + "/ffmpeg.pid";
    // exec makes sleep take over the shell's pid, so the recorded pid is the process that stays
    // running.
    std::ofstream(standIn) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 60\n";
    ::chmod(standIn.c_str(), 0755);
    blackbox::ServedProgram program(s.root, {}, {"LUMORA_FFMPEG=" + standIn});
    ASSERT_TRUE(program.up());
    ASSERT_TRUE(s.signIn(program, sim::kStudioUser, sim::kStudioPassword));
    // ComposeFilm blocks until the encode ends, so it runs on its own thread while the test waits
    // up to 500 × 20 ms = 10 s for the pid file.
    std::thread composing([&] { program.call("ComposeFilm", json::array({s.request}), 60); });
    pid_t ffmpeg = 0;
    for (int i = 0; i < 500 && ffmpeg == 0; ++i) {
        std::ifstream in(pidFile);
        in >> ffmpeg;
        if (ffmpeg == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(ffmpeg, 0);
    ASSERT_TRUE(alive(ffmpeg));
    program.stop(sig);
    bool gone = false;
    for (int i = 0; i < 150 && !gone; ++i) {
        gone = !alive(ffmpeg);
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "ffmpeg " << ffmpeg << " outlived the program";
    composing.join();
    if (!gone) ::kill(ffmpeg, SIGKILL);
}

TEST(FilmOverTheBridge, SigtermMidEncodeLeavesNoFFmpeg) { endingMidEncodeLeavesNoFFmpeg(SIGTERM); }
TEST(FilmOverTheBridge, SigkillMidEncodeLeavesNoFFmpeg) { endingMidEncodeLeavesNoFFmpeg(SIGKILL); }

}  // namespace
}  // namespace lumora
