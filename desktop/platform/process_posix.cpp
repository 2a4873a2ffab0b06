/*
 * Starts detached successor programs with posix_spawn, finds the running executable's path once,
 * and polls for another process's end. The starter builds argv with the executable as argv[0]. The
 * child gets stdin from /dev/null, no descriptors from 3 up, workDir as its folder, its own
 * session, a cleared signal mask and default handlers, and it inherits environ. runningExePath
 * keeps resolveSelf's answer in a static. waitForProcessEnd checks ended() every 20 ms until its
 * deadline.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace lumora {

namespace {

class PosixStarter : public ProcessStarter {
public:
    Error start(const SpawnRequest& req) override {
        std::vector<std::string> argv{req.exe};
        argv.insert(argv.end(), req.args.begin(), req.args.end());
        std::vector<char*> cargv;
        // These pointers point into argv's strings and stay valid while argv lives, past the spawn
        // call.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Descriptors 3 and up are closed: the successor must not hold this run's listening
        // socket or files. Ours are opened close-on-exec; this catches any that are not.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawn_file_actions_addchdir_np(&fa, req.workDir.c_str());
        // Its own session: the successor survives this process and its terminal's signals.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // An empty mask plus every signal reset to default means the child inherits neither this
        // process's blocked signals nor its ignored ones.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, req.exe.c_str(), &fa, &attr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns its error number instead of setting errno. The child's pid is never
        // kept or waited for.
        if (rc != 0) return Error::of(std::strerror(rc));
        return {};
    }
};

std::string resolveSelf() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so one byte stays free for the NUL. A failed read
    // gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    // realpath resolves any remaining symlinks; when it fails, the link text is returned as read.
    if (char* real = ::realpath(buf, nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    return buf;
}

// True when /proc/<pid> is gone or shows the process as a zombie.
bool ended(int pid) {
    // Signal 0 only probes the pid. ESRCH means no such process; EPERM means it exists, so the
    // check falls through to /proc.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    // The name in parentheses may itself contain ')', hence rfind. The state letter follows ") ".
    // An unreadable or short line counts as still running.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::shared_ptr<ProcessStarter> makeProcessStarter() { return std::make_shared<PosixStarter>(); }

const std::string& runningExePath() {
    static const std::string path = resolveSelf();
    return path;
}

int currentPid() { return static_cast<int>(::getpid()); }

bool waitForProcessEnd(int pid, std::chrono::milliseconds limit) {
    // A pid of zero or below counts as ended at once, never probed.
    if (pid <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Between checks it sleeps 20 ms, so the wait may run up to one interval past limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace lumora
