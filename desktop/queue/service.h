#pragma once
// The queue as a running service: one lock around the queue's rules, a thread of its own that
// fires the queue's timers (re-downloads) and writes queue.json when its time has come, and the
// door through which executors report from their own threads. The executor's start and
// redownload are called under the lock and must only hand the work over.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "queue/persist.h"
#include "queue/queue.h"

namespace lumora::queue {

// The real time, in wall-clock milliseconds.
class WallClock : public QueueClock {
public:
    int64_t nowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

class QueueService {
public:
    QueueService(QueueDeps deps, QueuePersister::Writer write);
    ~QueueService();
    QueueService(const QueueService&) = delete;
    QueueService& operator=(const QueueService&) = delete;

    // Runs `f` on the queue under the lock; changes it makes are written in due time.
    template <class F>
    auto with(F&& f) {
        std::unique_lock lock(mu_);
        struct After {
            QueueService* s;
            ~After() {
                s->persister_.changed();
                s->cv_.notify_all();
            }
        } after{this};
        return f(queue_);
    }

    // Reports of executors, from any thread.
    void noteGatewayId(uint64_t run, const std::string& id);
    void settle(uint64_t run, const Outcome& outcome);
    void redownloaded(uint64_t run, const Outcome& outcome);

    // Starts the timer thread (once).
    void start();
    // Ends the timer thread and writes what is unwritten (exit).
    void stop();
    int writes();

private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    QueueClock* clock_;
    Queue queue_;
    QueuePersister persister_;
    std::thread thread_;
    bool stopping_ = false;
};

}  // namespace lumora::queue
