// Start-up of the program in serve mode, as whole-process figures over several runs: the time
// from starting the process to its first line (the address) and to the first answered bridge
// call (GetSettings, which reads the configuration), and the resident memory (VmRSS) once the
// program has sat idle for a moment. Targets: first answer under 150 ms, idle memory under 40 MB.
//
//   lumora_startup_bench [--lumora PATH] [--runs N] [--idle-ms N]
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The parent's environment, which each run copies to the child after swapping out a few variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Command-line settings; the program path defaults to LUMORA_BIN when the build defines it, else
// to a bare name that posix_spawn takes as a path, not looked up on PATH.
struct Options {
    std::string lumora =
#ifdef LUMORA_BIN
        LUMORA_BIN;
#else
        "lumora";
#endif
    int runs = 10;
    int idleMs = 1500;
};

// One run's figures: three times in milliseconds and resident memory in MB, which is -1 when /proc
// gave no VmRSS line.
struct Run {
    double firstLineMs = 0;
    double firstAnswerMs = 0;
    double idleRssMB = 0;
    double exitMs = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmRSS of a process in MB, from /proc.
double residentMB(pid_t pid) {
    // The VmRSS figure is in kB, so "VmRSS:   20480 kB" gives strtod 20480 (it skips the spaces
    // and stops at " kB"), and dividing by 1024 yields 20.0 MB.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "startup bench: %s\n", what.c_str());
    std::exit(1);
}

// Starts the program with stdout on a pipe and stderr on /dev/null, and with HOME and the XDG
// folders under root so it never reads the user's own settings. It then times the address line and
// the first GetSettings answer, waits idle, samples memory, and times the exit on SIGINT. Any
// failure ends the whole benchmark.
Run runOnce(const Options& o, const std::string& root) {
    int out[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 onto fd 1 gives it a copy without that
    // flag, so the child still writes there.
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string data = root + "/data";
    std::vector<std::string> args{o.lumora, "--serve", "--port", "0", "--data-dir", data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Drops the variables replaced below, plus DISPLAY and WAYLAND_DISPLAY, so the child is given
    // none of them.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool drop = false;
        for (const char* k : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "DISPLAY=", "WAYLAND_DISPLAY="})
            drop = drop || kv.rfind(k, 0) == 0;
        if (!drop) env.push_back(kv);
    }
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_CONFIG_HOME=" + root + "/config");
    env.push_back("XDG_DATA_HOME=" + root + "/share");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Run r;
    pid_t pid = -1;
    // Taken before posix_spawn, so process creation counts toward both start-up times.
    auto t0 = Clock::now();
    if (posix_spawn(&pid, o.lumora.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        die("cannot start " + o.lumora);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);

    std::string line;
    char c;
    // Reads one byte at a time so nothing after the newline is consumed; the 10 s poll limit
    // applies to each byte.
    while (true) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) die("no address within 10 s");
        if (::read(out[0], &c, 1) != 1) die("the program ended before printing its address");
        if (c == '\n') break;
        line += c;
    }
    r.firstLineMs = ms(Clock::now() - t0);
    auto colon = line.rfind(':');
    auto slash = line.find('/', colon);
    auto tok = line.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || tok == std::string::npos)
        die("unexpected first line: " + line);
    int port = std::stoi(line.substr(colon + 1, slash - colon - 1));
    std::string token = line.substr(tok + 6);

    httplib::Client client("127.0.0.1", port);
    // Sends the call's arguments as an empty JSON array; it counts as answered only with status
    // 200 and a body containing "result".
    auto res = client.Post("/bridge/GetSettings", {{"Authorization", "Bearer " + token}}, "[]", "application/json");
    if (!res || res->status != 200 || res->body.find("\"result\"") == std::string::npos)
        die("GetSettings did not answer");
    r.firstAnswerMs = ms(Clock::now() - t0);

    std::this_thread::sleep_for(std::chrono::milliseconds(o.idleMs));
    r.idleRssMB = residentMB(pid);

    // Measures from SIGINT to reaping; a non-zero status or death by a signal counts as an unclean
    // end.
    auto t1 = Clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitMs = ms(Clock::now() - t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the program did not end cleanly on SIGINT");
    ::close(out[0]);
    return r;
}

struct Summary {
    double min, median, max;
};
// Takes a copy and sorts it; for an even count the median is the upper middle value. It is never
// empty here, because runs is at least 1.
Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each flag consumes the next argument; an unknown flag or a missing value prints the
        // usage and exits with 1.
        if (a == "--lumora" && i + 1 < argc)
            o.lumora = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            o.runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--idle-ms" && i + 1 < argc)
            o.idleMs = std::max(0, std::atoi(argv[++i]));
        else
            die("usage: lumora_startup_bench [--lumora PATH] [--runs N] [--idle-ms N]");
    }
    std::string tmpl = (fs::temp_directory_path() / "lumora-startup-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. Every run shares this root, so later runs find the
    // data folder the first run made.
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    const std::string root = tmpl;
    for (const char* d : {"home", "config", "share"}) fs::create_directories(root + "/" + d);

    // The first run creates the data folder and the sealing key; it is reported but the
    // summary covers the runs that start against an existing data folder, as a user's do.
    std::printf("%-6s %14s %16s %14s %12s\n", "run", "address ms", "first answer ms", "idle RSS MB", "exit ms");
    std::vector<double> lineMs, answerMs, rssMB;
    // Runs runs + 1 times: run 0 is the fresh start and is printed only.
    for (int i = 0; i <= o.runs; ++i) {
        Run r = runOnce(o, root);
        std::printf("%-6s %14.1f %16.1f %14.1f %12.1f\n", i == 0 ? "fresh" : std::to_string(i).c_str(), r.firstLineMs,
                    r.firstAnswerMs, r.idleRssMB, r.exitMs);
        if (i == 0) continue;
        lineMs.push_back(r.firstLineMs);
        answerMs.push_back(r.firstAnswerMs);
        rssMB.push_back(r.idleRssMB);
    }
    // Passing the error_code means a failed cleanup does not throw.
    std::error_code ec;
    fs::remove_all(root, ec);

    auto a = summarise(answerMs), l = summarise(lineMs), m = summarise(rssMB);
    std::printf("\nover %d runs (min / median / max):\n", o.runs);
    std::printf("  address printed   %7.1f / %7.1f / %7.1f ms\n", l.min, l.median, l.max);
    // The answer target is judged on the median, while the memory target below is judged on the
    // maximum.
    std::printf("  first answer      %7.1f / %7.1f / %7.1f ms   target < 150 ms: %s\n", a.min, a.median, a.max,
                a.median < 150 ? "met" : "MISSED");
    std::printf("  idle resident     %7.1f / %7.1f / %7.1f MB   target < 40 MB: %s\n", m.min, m.median, m.max,
                m.max < 40 ? "met" : "MISSED");
    // The lambda returns the c_str of a static string, so the pointer stays valid after the lambda
    // returns, while printf reads it.
    std::printf("  machine load      %s\n", [] {
        std::ifstream in("/proc/loadavg");
        static std::string s;
        std::getline(in, s);
        return s.c_str();
    }());
    return 0;
}
