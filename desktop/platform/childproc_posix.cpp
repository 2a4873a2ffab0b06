// runChild on Linux: fork, then only async-signal-safe calls in the child before execve.
// posix_spawn cannot set the parent-death signal, and execvp would hand a file without a
// "#!" line to /bin/sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "platform/childproc.h"

extern char** environ;

namespace lumora {

namespace {

constexpr std::chrono::milliseconds kPollTick{50};

// Collects the combined output within the kept budget.
class OutputKeeper {
public:
    explicit OutputKeeper(const ChildOptions& o) : keep_(o.keep), limit_(o.keepBytes) {}

    void add(const char* p, size_t n) {
        if (keep_ == ChildOptions::Keep::Head) {
            size_t room = limit_ > buf_.size() ? limit_ - buf_.size() : 0;
            if (n > room) cut_ = true;
            buf_.append(p, std::min(n, room));
            return;
        }
        buf_.append(p, n);
        // Trim only now and then, so long outputs cost linear time.
        if (buf_.size() > 2 * limit_ + 65536) trim();
    }

    std::string finish(bool& cut) {
        if (keep_ == ChildOptions::Keep::Tail) trim();
        cut = cut_;
        return std::move(buf_);
    }

private:
    void trim() {
        if (buf_.size() <= limit_) return;
        cut_ = true;
        std::string_view tail = utf8Tail(buf_, limit_);
        buf_ = std::string(tail);
    }

    ChildOptions::Keep keep_;
    size_t limit_;
    std::string buf_;
    bool cut_ = false;
};

// What the child does between fork and execve. Reports errno on `errFd` when execve fails.
[[noreturn]] void childSide(const char* path, char* const* argv, int outFd, int errFd, pid_t parent) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul < 0 || ::dup2(nul, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0) {
        int e = errno;
        (void)!::write(errFd, &e, sizeof e);
        ::_exit(127);
    }
    // Every descriptor above 2 closes at execve; the error pipe stays open until then.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, environ);
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    ::_exit(127);
}

ChildResult startFailure(int err) {
    ChildResult r;
    r.end = ChildEnd::StartFailed;
    r.startError = Error::of(std::strerror(err));
    return r;
}

// Whether the child has ended, without reaping it (its pid, and so its group id, stays taken
// until we reap it).
bool childEnded(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

std::string_view utf8Tail(std::string_view s, size_t n) {
    if (s.size() <= n) return s;
    size_t start = s.size() - n;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    return s.substr(start);
}

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& opts, const Lifetime& life) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return startFailure(ENOENT);
    if (life.cancelled()) {
        ChildResult r;
        r.end = ChildEnd::Cancelled;
        return r;
    }
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return startFailure(errno);
    UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return startFailure(errno);
    UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return startFailure(errno);
    if (pid == 0) childSide(cargv[0], cargv.data(), outWrite.get(), errWrite.get(), parent);

    // Also from this side, so a kill of the group right after fork cannot miss it.
    ::setpgid(pid, pid);
    outWrite.reset();
    errWrite.reset();

    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(errRead.get(), &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return startFailure(execErr);
    }

    const auto started = std::chrono::steady_clock::now();
    OutputKeeper kept(opts);
    ChildResult r;
    r.end = ChildEnd::Exited;
    bool killed = false;
    char buf[65536];
    for (;;) {
        pollfd p{outRead.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(kPollTick.count()));
        if (ready > 0) {
            ssize_t n = ::read(outRead.get(), buf, sizeof buf);
            if (n > 0) {
                // No shortcut back to the read: a child that never stops writing is still
                // subject to the checks below.
                kept.add(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;  // every writer is gone
            } else if (errno != EINTR && errno != EAGAIN) {
                break;
            }
        } else if (ready < 0 && errno != EINTR) {
            break;
        }
        if (life.cancelled()) {
            r.end = ChildEnd::Cancelled;
            killed = true;
            break;
        }
        if (opts.timeLimit.count() > 0 && std::chrono::steady_clock::now() - started >= opts.timeLimit) {
            r.end = ChildEnd::TimedOut;
            killed = true;
            break;
        }
        // The child ended but something it started still holds the pipe: stop waiting for it.
        if (childEnded(pid)) break;
    }
    // The whole group goes, whatever happened: a leftover grandchild never outlives the call.
    // The leader is not reaped yet, so the group id still names this group.
    ::kill(-pid, SIGKILL);
    if (!killed) {
        // Whatever is still in the pipe.
        ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(outRead.get(), buf, sizeof buf)) > 0) kept.add(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.output = kept.finish(r.outputCut);
    if (!killed) {
        if (WIFEXITED(status)) {
            r.end = ChildEnd::Exited;
            r.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            r.end = ChildEnd::Signaled;
            r.code = WTERMSIG(status);
        }
    }
    return r;
}

}  // namespace lumora
