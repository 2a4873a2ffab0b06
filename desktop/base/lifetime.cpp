/*
 * Cancellation tokens that form a tree, plus clocks that wait on them. A parent holds its children
 * only weakly; cancel marks the token, wakes waiters, runs the registered callbacks, then cancels
 * the children still alive, and this happens only once. RealClock sleeps through waitFor, so an
 * ended lifetime cuts the sleep short.
 */
#include "base/lifetime.h"

#include <algorithm>

namespace lumora {

std::shared_ptr<Lifetime> Lifetime::make() { return std::shared_ptr<Lifetime>(new Lifetime()); }

std::shared_ptr<Lifetime> Lifetime::child() {
    auto kid = make();
    {
        std::lock_guard lock(mu_);
        if (!cancelled()) {
            // Every /remote request makes a child of the application lifetime: ended ones are
            // swept out as the list grows, so it holds about the children alive (twice at most).
            if (children_.size() >= pruneAt_) {
                std::erase_if(children_, [](const std::weak_ptr<Lifetime>& w) {
                    auto k = w.lock();
                    return !k || k->cancelled();
                });
                // Example: at 16 entries with 10 ended, 6 remain and the next sweep comes at 16;
                // with 12 still alive it comes at 24.
                pruneAt_ = std::max<size_t>(16, children_.size() * 2);
            }
            children_.push_back(kid);
            return kid;
        }
    }
    // The parent has already ended, so the new child is cancelled at once, outside the lock.
    kid->cancel();
    return kid;
}

void Lifetime::cancel() {
    std::vector<std::function<void()>> callbacks;
    std::vector<std::weak_ptr<Lifetime>> children;
    {
        std::lock_guard lock(mu_);
        if (cancelled()) return;
        cancelled_.store(true, std::memory_order_release);
        // Swapping out under the lock and running callbacks and children after it lets them call
        // back into this lifetime without deadlocking on mu_.
        callbacks.swap(callbacks_);
        children.swap(children_);
    }
    cv_.notify_all();
    for (auto& fn : callbacks) fn();
    for (auto& weak : children) {
        if (auto kid = weak.lock()) kid->cancel();
    }
}

bool Lifetime::waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    // The predicate returns at once for an ended lifetime and ignores spurious wakeups.
    return cv_.wait_for(lock, d, [this] { return cancelled(); });
}

void Lifetime::onCancel(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!cancelled()) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

size_t Lifetime::childrenHeld() const {
    std::lock_guard lock(mu_);
    return children_.size();
}

Clock::TimePoint FakeClock::now() {
    std::lock_guard lock(mu_);
    return start_ + elapsed_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() {
    std::lock_guard lock(mu_);
    return wallStart_ + elapsed_;
}

bool FakeClock::sleepFor(std::chrono::milliseconds d, const Lifetime& life) {
    // An ended lifetime returns false without moving time.
    if (life.cancelled()) return false;
    advance(d);
    return !life.cancelled();
}

void FakeClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
}

}  // namespace lumora
