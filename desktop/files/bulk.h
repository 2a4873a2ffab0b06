#pragma once
// The bulk actions under way (deleting or exporting thousands of files), each under the id the
// page gave it, so that another call can cancel it: a cancelled action stops before its next
// file, and what it did stays done. A cancel may overtake the call it cancels (the two travel
// separately): it is kept until that call begins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace lumora {

class BulkJobs {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;

    // Registers the action `id` (empty: an action nobody can cancel); the flag turns true on
    // cancel(id). end(id) forgets it.
    Flag begin(const std::string& id);
    void end(const std::string& id);
    // Cancels the action `id`, or the one that begins next under that id.
    void cancel(const std::string& id);

private:
    std::mutex mu_;
    std::map<std::string, Flag> running_;
    std::set<std::string> early_;  // cancels that came before their action; a few at most
};

// Passes a bulk action's counts on at most every `interval` (the first and the last always), so
// twenty thousand files do not send twenty thousand events.
class ProgressThrottle {
public:
    using Send = std::function<void(int64_t done, int64_t total)>;
    ProgressThrottle(Send send, std::chrono::milliseconds interval,
                     std::function<std::chrono::steady_clock::time_point()> now = {});
    void operator()(int64_t done, int64_t total);

private:
    Send send_;
    std::chrono::milliseconds interval_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::chrono::steady_clock::time_point last_{};
    bool sent_ = false;
};

}  // namespace lumora
