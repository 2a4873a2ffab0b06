// Throughput of the gateway simulator and of Lumora's gateway client against it on loopback:
// small JSON answers from 10 threads, then 100 image tasks at once (create, poll every
// 200 ms, download), to show that neither side limits a 100-task batch.
//
//   lumora_client_sim_bench [--seconds S] [--threads N] [--tasks N]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gateway/client.h"
#include "sim.h"
#include "config/store.h"

using namespace lumora;
using Steady = std::chrono::steady_clock;

namespace {

// Counts and latencies of one hammer run; the per-thread copies are summed after the threads join.
struct Figures {
    int64_t requests = 0, failures = 0;
    double seconds = 0;
    std::vector<double> latenciesMs;
};

// Takes f by value so it can sort the latencies in place. A percentile is the element at p*(n-1),
// rounded down: with 1,000 samples, p99 reads index 989. Throughput divides all requests, failed
// ones included, by the run's wall seconds.
void report(const char* what, Figures f) {
    std::sort(f.latenciesMs.begin(), f.latenciesMs.end());
    auto pct = [&](double p) {
        return f.latenciesMs.empty() ? 0.0 : f.latenciesMs[static_cast<size_t>(p * (f.latenciesMs.size() - 1))];
    };
    std::printf("%-58s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  failures %lld\n", what, f.requests / f.seconds,
                pct(0.5), pct(0.99), static_cast<long long>(f.failures));
}

// Runs `one` from `threads` threads for `seconds`; `one` returns false on a failure.
template <class Fn>
Figures hammer(int threads, double seconds, Fn one) {
    std::atomic<bool> stop{false};
    // Each thread writes only its own slot in per, so the loop needs no lock. The Fn object is
    // shared by reference, while each thread keeps its own state from prepare().
    std::vector<Figures> per(threads);
    std::vector<std::thread> pool;
    const auto t0 = Steady::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto state = one.prepare();
            // Threads check stop only between calls, so a call in flight when the sleep ends still
            // completes and is counted.
            while (!stop) {
                auto a = Steady::now();
                bool ok = one(state);
                per[t].latenciesMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
                ++per[t].requests;
                if (!ok) ++per[t].failures;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    Figures all;
    // The elapsed time runs from before the threads start until after they join, so it includes
    // startup and the last in-flight calls.
    all.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    for (auto& f : per) {
        all.requests += f.requests;
        all.failures += f.failures;
        all.latenciesMs.insert(all.latenciesMs.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int threads = 10, tasks = 100;
    // Flags come in name-value pairs. An unknown name is skipped along with its value, and a
    // trailing flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        if (a == "--threads") threads = std::atoi(argv[i + 1]);
        if (a == "--tasks") tasks = std::atoi(argv[i + 1]);
    }
    initNetwork();
    sim::SimOptions opts;
    // Each simulated task takes 2,000 ms, the 2.0 s that the batch report prints.
    opts.taskMs = 2000;
    sim::GatewaySim gw(opts);
    if (!gw.start()) {
        std::fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    // The returned account record supplies the API key and token used by every client below.
    auto acct = gw.addAccount(sim::json{{"username", "bench"}, {"credits", 1e9}, {"token", true}, {"api_key", true}});
    const std::string key = acct["api_key"], token = acct["token"];
    Config cfg;
    cfg.baseURL = gw.url();
    cfg.token = token;
    cfg.apiKey = key;
    Client client(cfg);
    auto life = Lifetime::make();
    std::printf("simulator %s, %d threads, %.0f s per run, %u cores\n", gw.url().c_str(), threads, seconds,
                std::thread::hardware_concurrency());

    // 1. The simulator alone, driven by a plain keep-alive HTTP client per thread.
    struct RawBalance {
        std::string key;
        // Each hammer thread calls prepare once and gets its own keep-alive client, so the
        // simulator is measured over reused connections with nothing shared between threads.
        std::unique_ptr<httplib::Client> prepare() {
            auto c = std::make_unique<httplib::Client>(host, port);
            c->set_keep_alive(true);
            return c;
        }
        bool operator()(std::unique_ptr<httplib::Client>& c) {
            auto r = c->Get("/v1/balance", httplib::Headers{{"Authorization", "Bearer " + key}});
            return r && r->status == 200;
        }
        // Aggregate initialization fills data members in declaration order (key, then host, then
        // port), which matches the initializer below; moving these fields changes which value
        // lands where.
        std::string host;
        int port;
    };
    report("simulator: GET /v1/balance (plain keep-alive client)",
           hammer(threads, seconds, RawBalance{key, "127.0.0.1", gw.port()}));
    gw.clearRequests();

    // 2. Lumora's client: the balance, and a task poll (what a running batch sends).
    struct ClientCall {
        Client* client;
        const Lifetime* life;
        bool poll;
        // All threads share the one Client; the int state is unused.
        int prepare() { return 0; }
        bool operator()(int&) {
            if (!poll) return client->balance(*life).ok();
            auto r = client->doJSON(
                *life, client->http(),
                client->apiRequest(client->creds(), "GET", "/api/image-tasks?ids=lmr-bench", Credential::APIKey));
            return r.ok();
        }
    };
    report("client:    Balance (GET /v1/balance)", hammer(threads, seconds, ClientCall{&client, life.get(), false}));
    gw.clearRequests();
    // A task with the polled id is created first so the poll benchmark queries an existing task;
    // the creation's answer is discarded.
    json seedTask{{"client_task_id", "lmr-bench"},
                  {"model", "lumo-flash"},
                  {"prompt", "bench"},
                  {"size", "256x256"},
                  {"resolution", "1K"}};
    (void)client.doJSON(
        *life, client.http(),
        client.apiRequest(client.creds(), "POST", "/api/image-tasks/generations", Credential::APIKey, &seedTask));
    report("client:    task poll (GET /api/image-tasks?ids=)",
           hammer(threads, seconds, ClientCall{&client, life.get(), true}));
    gw.clearRequests();
    // The count covers every Client call made so far in this run, balance and poll together.
    std::printf("client connections opened in all: %lld\n", static_cast<long long>(client.http().connectionsMade()));

    // 3. A batch of `tasks` image tasks at once: create, poll every 200 ms, download.
    std::atomic<int> done{0}, failed{0};
    // A task that fails keeps 0 here, so after sorting the last element is the slowest successful
    // task.
    std::vector<double> perTask(tasks);
    const auto t0 = Steady::now();
    std::vector<std::thread> batch;
    for (int i = 0; i < tasks; ++i) {
        batch.emplace_back([&, i] {
            const auto a = Steady::now();
            std::string id = "lmr-batch-" + std::to_string(i);
            json body{{"client_task_id", id},
                      {"model", "lumo-image-2"},
                      {"prompt", "一批一百张"},
                      {"size", "1024x1024"},
                      {"resolution", "1K"}};
            auto made = client.doJSON(
                *life, client.http(),
                client.apiRequest(client.creds(), "POST", "/api/image-tasks/generations", Credential::APIKey, &body));
            if (!made.ok()) {
                ++failed;
                return;
            }
            // Up to 300 polls 200 ms apart, so a task is given up after about 60 s. A failed poll,
            // an empty item list or any status other than success just waits for the next poll.
            for (int k = 0; k < 300; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                auto r = client.doJSON(
                    *life, client.http(),
                    client.apiRequest(client.creds(), "GET", "/api/image-tasks?ids=" + id, Credential::APIKey));
                if (!r.ok() || r.value["items"].empty()) continue;
                auto& t = r.value["items"][0];
                if (t["status"] != "success") continue;
                HttpRequest get;
                get.url = t["data"][0]["url"];
                auto s = client.slow().open(get, *life);
                // readAll is given a limit of 256u << 20, which is 256 MiB, and the task counts as
                // done only with a 200 status.
                if (s.ok() && s.value->readAll(256u << 20).ok() && s.value->status() == 200) {
                    ++done;
                    perTask[i] = std::chrono::duration<double>(Steady::now() - a).count();
                } else {
                    ++failed;
                }
                return;
            }
            // Reached only when no poll saw success.
            ++failed;
        });
    }
    for (auto& th : batch) th.join();
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    std::sort(perTask.begin(), perTask.end());
    std::printf(
        "batch: %d tasks at once (2.0 s each at the simulator), %d done, %d failed, wall %.2f s, "
        "slowest task %.2f s\n",
        tasks, done.load(), failed.load(), wall, perTask.back());
    gw.stop();
    // The exit status is 1 if any task failed, 0 otherwise.
    return failed == 0 ? 0 : 1;
}
