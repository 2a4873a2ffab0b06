#pragma once
// The application lifetime: one cancellable token that closing the window (or Ctrl-C in serve
// mode) cancels. Every wait and transfer listens to it. Child lifetimes end with their parent
// or on their own (a cancel request gets its own short budget after the parent has ended).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lumora {

class Lifetime : public std::enable_shared_from_this<Lifetime> {
public:
    static std::shared_ptr<Lifetime> make();
    // A lifetime that ends when this one ends or when cancelled itself.
    std::shared_ptr<Lifetime> child();

    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Waits until the lifetime ends or `d` has passed on the real clock; true when it ended.
    bool waitFor(std::chrono::milliseconds d) const;

    // Runs `fn` once when the lifetime ends (at once if it already has).
    void onCancel(std::function<void()> fn);

    // Children still registered (tests: a child that is gone is not kept).
    size_t childrenHeld() const;

private:
    Lifetime() = default;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::function<void()>> callbacks_;
    std::vector<std::weak_ptr<Lifetime>> children_;
    size_t pruneAt_ = 16;  // children_ is swept of ended children when it reaches this size
};

using LifetimePtr = std::shared_ptr<Lifetime>;

// Time as the program sees it. Long limits (12 and 30 minutes) are tested with a fake.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Wall-clock seconds and nanoseconds since 1970 (file names, library ids).
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    // Sleeps `d` unless `life` ends first; false when it ended.
    virtual bool sleepFor(std::chrono::milliseconds d, const Lifetime& life) = 0;
};

class RealClock : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    bool sleepFor(std::chrono::milliseconds d, const Lifetime& life) override { return !life.waitFor(d); }
};

// Test clock: sleeping advances time at once.
class FakeClock : public Clock {
public:
    TimePoint now() override;
    std::chrono::system_clock::time_point wallNow() override;
    bool sleepFor(std::chrono::milliseconds d, const Lifetime& life) override;
    void advance(std::chrono::milliseconds d);

private:
    std::mutex mu_;
    std::chrono::milliseconds elapsed_{0};
    const TimePoint start_ = std::chrono::steady_clock::now();
    const std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::now();
};

}  // namespace lumora
