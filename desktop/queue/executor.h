#pragma once
// An executor that runs each attempt on a thread of its own through the functions it is handed
// (the generation and the re-download of one result) and reports to the queue service. The
// threads are joined when the executor ends; the functions listen to their own lifetime, so
// closing the program ends them promptly.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.h"
#include "queue/service.h"

namespace lumora::queue {

struct ExecutorFunctions {
    // One generation. `resumeId` is the gateway id to poll before creating anything (empty: create);
    // `noteId` is told the id of the attempt as soon as it is known.
    std::function<Outcome(const TaskRequest& request, const std::string& resumeId,
                          const std::function<void(const std::string&)>& noteId)>
        generate;
    std::function<Outcome(const std::string& url, const TaskRequest& request)> redownload;
};

class ThreadExecutor : public TaskExecutor {
public:
    explicit ThreadExecutor(ExecutorFunctions fns) : fns_(std::move(fns)) {}
    ~ThreadExecutor() override { join(); }
    // The service to report to; set before the first task starts.
    void attach(QueueService* service) { service_ = service; }

    void start(const TaskRun& run) override;
    void redownload(const TaskRun& run) override;
    // Waits for every attempt handed over so far.
    void join();

private:
    void spawn(std::function<void()> work);
    ExecutorFunctions fns_;
    QueueService* service_ = nullptr;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::vector<Worker> threads_;
};

}  // namespace lumora::queue
