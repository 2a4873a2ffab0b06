/*
 * Parses the command line into LaunchOptions, stopping with an error at the first unknown or
 * malformed argument; a repeated option overwrites the earlier one. It also rebuilds the argument
 * list for a successor process, decides whether a display exists, and formats log lines.
 */
#include "app/launch.h"

#include <ctime>

namespace lumora {

const char* const kUsage = "用法: lumora [--serve] [--port N] [--data-dir DIR]";

namespace {
bool parsePort(const std::string& text, int& out) {
    // There is no sign, and at most five digits, so v cannot overflow before the range check. For
    // example, "65536" fails, "08080" gives 8080, and "0" means any free port.
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    out = v;
    return true;
}
}  // namespace

Result<LaunchOptions> parseLaunchArgs(const std::vector<std::string>& args) {
    using R = Result<LaunchOptions>;
    LaunchOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--name value" and "--name=value" both work for the options that take a value.
        auto value = [&](const std::string& name, std::string& out) -> int {
            if (a == name) {
                if (i + 1 >= args.size()) return -1;
                // The index moves past the value, so the loop does not read the value as an
                // argument.
                out = args[++i];
                return 1;
            }
            // This is a prefix test. "--port=" yields an empty value, which the caller then
            // rejects.
            if (a.rfind(name + "=", 0) == 0) {
                out = a.substr(name.size() + 1);
                return 1;
            }
            return 0;
        };
        std::string v;
        if (a == "--serve") {
            o.serve = true;
        } else if (a == "--scripted-dialogs") {
            o.scriptedDialogs = true;
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (int got = value("--port", v); got != 0) {
            if (got < 0 || !parsePort(v, o.port)) return R::fail(Error::of("--port 需要 0 到 65535 之间的端口号"));
        } else if (int got = value("--data-dir", v); got != 0) {
            if (got < 0 || v.empty()) return R::fail(Error::of("--data-dir 需要一个文件夹"));
            o.dataDir = v;
        } else if (int got = value("--after-pid", v); got != 0) {
            int pid = 0;
            // Nine digits at most keeps stoi within int; "0" is rejected by the check below.
            if (got < 0 || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
                (pid = std::stoi(v)) <= 0)
                return R::fail(Error::of("--after-pid 需要一个进程号"));
            o.afterPid = pid;
        } else {
            return R::fail(Error::of("未知的参数: " + a));
        }
    }
    return {o, {}};
}

std::vector<std::string> successorArgs(const LaunchOptions& o, bool serving, const std::string& absDataDir) {
    std::vector<std::string> args;
    if (serving) args.push_back("--serve");
    // A port of -1 is left out, so the successor picks the data folder's own port again.
    if (o.port >= 0) args.push_back("--port=" + std::to_string(o.port));
    // The data folder is passed only if one was given; help and --after-pid are never carried
    // over.
    if (!o.dataDir.empty()) args.push_back("--data-dir=" + absDataDir);
    if (o.scriptedDialogs) args.push_back("--scripted-dialogs");
    return args;
}

bool displayAvailable(const char* x11Display, const char* waylandDisplay) {
    // A variable that is set but empty counts as no display.
    return (x11Display && *x11Display) || (waylandDisplay && *waylandDisplay);
}

std::string logLine(const std::string& text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + text;
    // Line breaks become spaces, so each text stays a single log line.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line + "\n";
}

}  // namespace lumora
