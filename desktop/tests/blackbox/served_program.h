// The built program in serve mode, started as the end-to-end tests start it: private HOME,
// configuration and data folders under a test folder, no display unless one is given, and the
// first line of output read for the address and the token.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/jsonio.h"

extern char** environ;

namespace lumora::blackbox {

// A whole file's bytes ("" when it cannot be read).
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A copy of the built program at <root>/app/lumora, for tests that let it replace itself or hand
// over to a successor (never the build output itself).
inline std::string copyOfTheProgram(const std::string& root) {
    const std::string exe = root + "/app/lumora";
    std::filesystem::create_directories(root + "/app");
    std::filesystem::copy_file(LUMORA_BIN, exe, std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
}

// A fresh folder under the temporary folder, removed with everything in it at the end.
struct TestFolder {
    std::string root;
    explicit TestFolder(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
};

// Starts a program with the caller's environment minus the display, the user folders and the
// scripted dialogs, plus `extraEnv` (which replaces inherited variables of the same name). Its
// standard output goes to `outFd` when that is >= 0; its
// errors are dropped. The process id, or -1.
inline pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int outFd) {
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool drop = false;
        for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                 "LUMORA_SCRIPTED_DIALOGS="})
            drop = drop || kv.rfind(name, 0) == 0;
        // A variable the caller sets replaces the inherited one (getenv finds the first).
        for (const auto& extra : extraEnv) {
            const auto eq = extra.find('=');
            drop = drop || (eq != std::string::npos && kv.compare(0, eq + 1, extra, 0, eq + 1) == 0);
        }
        if (!drop) envStore.push_back(kv);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The child of this process (a child subreaper) running `exe`: the successor a program handed
// over to. -1 when there is none.
inline pid_t childRunning(const std::string& exe) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path() / "exe", ec) != exe) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) return std::stoi(e.path().filename().string());
    }
    return -1;
}

// Ends the successor running `exe` by its id and reaps it; false when there was none.
inline bool endSuccessor(const std::string& exe) {
    const pid_t successor = childRunning(exe);
    if (successor <= 0) return false;
    ::kill(successor, SIGTERM);
    int st = 0;
    return ::waitpid(successor, &st, 0) == successor;
}

// `lumora --serve --port 0 --data-dir <root>/data`, with HOME, XDG_CONFIG_HOME and XDG_DATA_HOME
// in <root>/home, <root>/config and <root>/share (all made here). Ended with SIGTERM when it
// goes out of scope, unless `stop` ended it before.
class ServedProgram {
public:
    // `program`: another copy of the program (a test that replaces it); `keepOutput`: later
    // lines of standard output stay readable with nextLine (a successor's address).
    ServedProgram(const std::string& root, std::vector<std::string> extraArgs = {},
                  std::vector<std::string> extraEnv = {}, const std::string& program = LUMORA_BIN,
                  bool keepOutput = false) {
        for (const char* d : {"data", "home", "config", "share"}) std::filesystem::create_directories(root + "/" + d);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{program, "--serve", "--port", "0", "--data-dir", root + "/data"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        extraEnv.push_back("HOME=" + root + "/home");
        extraEnv.push_back("XDG_CONFIG_HOME=" + root + "/config");
        extraEnv.push_back("XDG_DATA_HOME=" + root + "/share");
        extraEnv.push_back("GSETTINGS_BACKEND=memory");
        pid_ = spawnWith(args, extraEnv, out[1]);
        ::close(out[1]);
        out_ = out[0];
        const std::string line = pid_ > 0 ? nextLine() : std::string();
        if (!keepOutput) {
            ::close(out_);
            out_ = -1;
        }
        takeAddress(line);
    }
    ~ServedProgram() {
        stop(SIGTERM);
        if (out_ >= 0) ::close(out_);
    }

    // The next line of standard output ("" at its end).
    std::string nextLine() {
        std::string line;
        char c;
        while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Talk to the program whose address line this is from now on (a successor); false when it
    // is no address.
    bool takeAddress(const std::string& line) {
        const auto at = line.find("/?token=");
        if (line.rfind("http://127.0.0.1:", 0) != 0 || at == std::string::npos) return false;
        port_ = std::stoi(line.substr(17, at - 17));
        token_ = line.substr(at + 8);
        return true;
    }
    pid_t pid() const { return pid_; }
    // Waits for the program to end by itself; its wait status.
    int waitExit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 ? status : -1;
    }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    bool up() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A synchronous bridge call: {"result": …} or {"error": …}; {"transport": status} when no
    // JSON answer came (-1: no answer at all).
    json call(const std::string& method, const json& args = json::array(), int timeoutSeconds = 30) const {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(timeoutSeconds, 0);
        auto res =
            cli.Post("/bridge/" + method, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!res || res->status != 200) return json{{"transport", res ? res->status : -1}};
        return json::parse(res->body, nullptr, false);
    }

    // Sends `sig` and waits for the process; its wait status (-1 when it was not running).
    int stop(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 ? status : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string token_;
};

}  // namespace lumora::blackbox
