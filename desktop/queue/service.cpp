/*
 * Runs the single-threaded Queue behind one mutex: executor reports from any thread go through
 * `with`, which marks the persister changed and wakes the timer thread. That thread fires
 * re-download timers and due writes, then sleeps until the nearer deadline of the two or a notify.
 */
#include "queue/service.h"

#include <algorithm>
#include <chrono>

namespace lumora::queue {

QueueService::QueueService(QueueDeps deps, QueuePersister::Writer write)
    : clock_(deps.clock), queue_(deps), persister_(queue_, *deps.clock, std::move(write)) {}

QueueService::~QueueService() { stop(); }

void QueueService::noteGatewayId(uint64_t run, const std::string& id) {
    with([&](Queue& q) { q.noteGatewayId(run, id); });
}

void QueueService::settle(uint64_t run, const Outcome& outcome) {
    with([&](Queue& q) { q.settle(run, outcome); });
}

void QueueService::redownloaded(uint64_t run, const Outcome& outcome) {
    with([&](Queue& q) { q.redownloaded(run, outcome); });
}

int QueueService::writes() {
    std::lock_guard lock(mu_);
    return persister_.writes();
}

void QueueService::start() {
    std::lock_guard lock(mu_);
    // Once stop has run, start does nothing, so a stopped service never starts its thread again.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
}

void QueueService::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined without the lock held, since the loop needs the mutex to see stopping_ and return.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    persister_.flush();
}

void QueueService::loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        queue_.runDue();
        // runDue may change tasks, so the persister is told before it decides whether a write is
        // due.
        persister_.changed();
        persister_.runDue();
        std::optional<int64_t> next = queue_.nextDueMs();
        if (auto save = persister_.nextDueMs()) next = next ? std::min(*next, *save) : *save;
        if (!next) {
            cv_.wait(lock);
            continue;
        }
        const int64_t wait = *next - clock_->nowMs();
        if (wait > 0) cv_.wait_for(lock, std::chrono::milliseconds(wait));
    }
}

}  // namespace lumora::queue
