/*
 * Each bulk action gets a shared atomic cancel flag, kept under one mutex. begin hands the flag
 * out, cancel sets it or remembers the id until begin comes, and end drops it. ProgressThrottle
 * forwards counts only when the interval has passed since the last send, or on the first call, or
 * when done has reached total.
 */
#include "files/bulk.h"

namespace lumora {

BulkJobs::Flag BulkJobs::begin(const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (id.empty()) return flag;
    std::lock_guard lock(mu_);
    // A cancel that arrived first is used up here, so the action starts already cancelled and
    // stops before its first file.
    if (early_.erase(id)) flag->store(true);
    running_[id] = flag;
    return flag;
}

void BulkJobs::end(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(mu_);
    running_.erase(id);
}

void BulkJobs::cancel(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end()) {
        it->second->store(true);
        return;
    }
    // A cancel for an action that never comes must not pile up.
    if (early_.size() >= 64) early_.erase(early_.begin());
    early_.insert(id);
}

ProgressThrottle::ProgressThrottle(Send send, std::chrono::milliseconds interval,
                                   std::function<std::chrono::steady_clock::time_point()> now)
    : send_(std::move(send)), interval_(interval), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void ProgressThrottle::operator()(int64_t done, int64_t total) {
    if (!send_) return;
    const auto t = now_();
    // E.g. with 100 ms, calls at 0, 40 and 120 ms with done below total send the first and third;
    // a call with done >= total is sent at once.
    if (sent_ && done < total && t - last_ < interval_) return;
    sent_ = true;
    last_ = t;
    send_(done, total);
}

}  // namespace lumora
