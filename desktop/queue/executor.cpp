/*
 * Runs each generation or re-download on a std::thread of its own and hands the Outcome back to
 * the attached service through settle or redownloaded, keyed by the run number. Each worker has a
 * shared done flag, set after its work returns, so spawn can join finished threads without
 * blocking.
 */
#include "queue/executor.h"

namespace lumora::queue {

void ThreadExecutor::spawn(std::function<void()> work) {
    // The flag is shared by the thread and the Worker record, so it lives as long as either one.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    // attempts that have ended are joined as new ones start, so a long run keeps few threads
    std::erase_if(threads_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    threads_.push_back(Worker{std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                              }),
                              done});
}

void ThreadExecutor::start(const TaskRun& run) {
    spawn([this, run] {
        Outcome o;
        if (fns_.generate) {
            o = fns_.generate(run.request, run.gatewayId,
                              [this, &run](const std::string& id) { service_->noteGatewayId(run.run, id); });
        } else {
            o = Outcome::failure("生成失败");
        }
        service_->settle(run.run, o);
    });
}

void ThreadExecutor::redownload(const TaskRun& run) {
    spawn([this, run] {
        Outcome o = fns_.redownload ? fns_.redownload(run.resultUrl, run.request) : Outcome::failure("下载失败");
        service_->redownloaded(run.run, o);
    });
}

void ThreadExecutor::join() {
    std::vector<Worker> all;
    {
        std::lock_guard lock(mu_);
        // Joining happens outside the lock, so a finishing worker that reaches spawn does not wait
        // on mu_; threads spawned after the swap are not joined by this call.
        all.swap(threads_);
    }
    for (Worker& w : all) w.thread.join();
}

}  // namespace lumora::queue
