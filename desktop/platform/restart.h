#pragma once
// The one way an update or an adoption hands over to a successor: start the program again with
// this run's options plus "--after-pid <this pid>" (the successor waits for this process to end
// before it loads anything or binds its port), then quit a moment later so the answer reaches
// the page. One hand-over at a time: an update and an adoption never overlap.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/lifetime.h"
#include "base/error.h"
#include "platform/process.h"

namespace lumora {

inline constexpr const char* kRestartBusy = "程序正在重新打开，请稍候";

struct RestartDeps {
    std::shared_ptr<ProcessStarter> starter;
    std::function<void()> quit;              // the shell's quit
    std::shared_ptr<Clock> clock;            // the pause before quitting
    std::vector<std::string> successorArgs;  // this run's options, data folder absolute
    int pid = 0;                             // this process
    std::chrono::milliseconds quitDelay{400};
};

class Restarter {
public:
    explicit Restarter(RestartDeps deps);

    // Held by an update or an adoption from its first check to its successor's start. False
    // while another holds it.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class Restarter;
        explicit Turn(Restarter* r) : owner_(r) {}
        Restarter* owner_ = nullptr;
    };
    Turn tryTake();

    // Starts `exe` in `dir` with the successor's arguments; on success quits after the pause
    // (on a thread of its own) and later calls answer started() true.
    Error startSuccessor(const std::string& exe, const std::string& dir);
    bool started() const { return started_.load(); }

    // The arguments the successor gets.
    std::vector<std::string> successorArgs() const;

private:
    RestartDeps deps_;
    std::mutex mu_;
    bool taken_ = false;
    std::atomic<bool> started_{false};
};

}  // namespace lumora
