/*
 * Hands over to a successor. tryTake lets one holder at a time set taken_ under mu_, and the
 * Turn's destructor clears it. startSuccessor spawns the program with successorArgs, then a
 * detached thread waits quitDelay and calls quit.
 */
#include "platform/restart.h"

#include <thread>

namespace lumora {

Restarter::Restarter(RestartDeps deps) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = std::make_shared<RealClock>();
    if (!deps_.starter) deps_.starter = makeProcessStarter();
}

Restarter::Turn::~Turn() {
    // A default-built or moved-from Turn has no owner and releases nothing.
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->taken_ = false;
}

Restarter::Turn Restarter::tryTake() {
    std::lock_guard lock(mu_);
    if (taken_) return Turn();
    taken_ = true;
    return Turn(this);
}

std::vector<std::string> Restarter::successorArgs() const {
    std::vector<std::string> args = deps_.successorArgs;
    args.push_back("--after-pid");
    args.push_back(std::to_string(deps_.pid));
    return args;
}

Error Restarter::startSuccessor(const std::string& exe, const std::string& dir) {
    if (Error e = deps_.starter->start({exe, successorArgs(), dir})) return e;
    started_ = true;
    // The answer to the page goes out first; the successor waits for this process to end.
    auto clock = deps_.clock;
    // Copies, so the detached thread never touches the Restarter after it returns.
    auto quit = deps_.quit;
    auto delay = deps_.quitDelay;
    std::thread([clock, quit, delay] {
        // A fresh lifetime that nothing cancels, so the sleep always lasts the full delay.
        auto never = Lifetime::make();
        clock->sleepFor(delay, *never);
        if (quit) quit();
    }).detach();
    return {};
}

}  // namespace lumora
