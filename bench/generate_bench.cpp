// Pipeline overhead of image generation: the program in serve mode, driven through its bridge
// like the page drives it, against the gateway simulator (in this process) with no latency and
// tasks settled in their creation answer, so polling waits do not count. Every result is a
// 2048x2048 PNG. Each batch runs against a fresh program and simulator and prints its wall
// time, what was saved and recorded, and the program's peak resident memory.
//
// Without batch options it runs the three batches the targets are about and prints PASS or
// FAIL for each (exit status 0 only when all pass):
//   1. 100 images at concurrency 10, clean: all saved and recorded in under 3 s;
//   2. the same with 20% of storage downloads answered 503: none lost, within 2x of batch 1;
//   3. 100 images at concurrency 50, clean: peak resident memory under 300 MB.
// With --concurrency or --storage-fail-rate it runs that one batch only.
//
//   lumora_generate_bench [--lumora PATH] [--jobs N] [--concurrency N] [--storage-fail-rate F]
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Options {
    std::string lumora =
#ifdef LUMORA_BIN
        LUMORA_BIN;
#else
        "lumora";
#endif
    int jobs = 100;
    int concurrency = 10;
    double storageFailRate = 0;
    bool single = false;  // one batch as asked, no targets
};

struct Batch {
    int jobs = 0, concurrency = 0;
    double failRate = 0;
    double wall = 0;
    size_t saved = 0, recorded = 0, errors = 0;
    int intact = 0, undownloaded = 0, storage5xx = 0, relayed = 0;
    int64_t peakRSSkB = -1;
    bool complete() const {
        return static_cast<int>(saved) == jobs && intact == jobs && static_cast<int>(recorded) == jobs && errors == 0 &&
               undownloaded == 0;
    }
};

struct Program {
    pid_t pid = -1;
    int port = 0;
    std::string token;
};

// Starts the program in serve mode; its first line of output is the address with the token.
Program startProgram(const Options& o, const std::string& dataDir) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    Program p;
    p.pid = fork();
    if (p.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(o.lumora.c_str(), o.lumora.c_str(), "--serve", "--port", "0", "--data-dir", dataDir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // http://127.0.0.1:<port>/?token=<token>
    auto colon = line.rfind(':');
    auto slash = line.find('/', colon);
    auto tok = line.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || tok == std::string::npos) {
        std::fprintf(stderr, "unexpected first line from the program: %s\n", line.c_str());
        std::exit(1);
    }
    p.port = std::stoi(line.substr(colon + 1, slash - colon - 1));
    p.token = line.substr(tok + 6);
    return p;
}

json call(const Program& p, const std::string& method, const json& args) {
    httplib::Client cli("127.0.0.1", p.port);
    cli.set_read_timeout(std::chrono::seconds(900));
    cli.set_bearer_token_auth(p.token);
    auto res = cli.Post("/bridge/" + method, args.dump(), "application/json");
    if (!res) return json{{"error", "no answer from the program"}};
    auto v = json::parse(res->body, nullptr, false);
    return v.is_discarded() ? json{{"error", "HTTP " + std::to_string(res->status)}} : v;
}

int64_t peakRSSkB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

// One batch against a fresh simulator and a fresh program.
Batch runBatch(const Options& o, int concurrency, double failRate) {
    lumora::sim::SimOptions so;
    so.taskMs = 0;
    so.threads = std::max(64, concurrency * 4);
    json faults{{"task_settled_on_create", true}};
    if (failRate > 0) faults["storage"] = {{"status", 503}, {"rate", failRate}};
    so.faults = faults;
    lumora::sim::GatewaySim sim(so);
    if (!sim.start()) {
        std::fprintf(stderr, "the simulator did not start\n");
        std::exit(1);
    }
    sim.addAccount(json{{"username", "bench"}, {"password", "bench1234"}, {"credits", 1e7}});

    std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();  // honours TMPDIR
    if (!mkdtemp(tmpl.data())) std::exit(1);
    const std::string dataDir = tmpl;
    std::ofstream(dataDir + "/config.json") << json{{"baseURL", sim.url()}}.dump(2);

    Program prog = startProgram(o, dataDir);
    json login = call(prog, "Login", json::array({"bench", "bench1234"}));
    if (login.contains("error")) {
        std::fprintf(stderr, "sign-in failed: %s\n", login["error"].dump().c_str());
        kill(prog.pid, SIGKILL);
        std::exit(1);
    }
    // One generation first so the simulator's picture cache is warm (rendering is its cost, not ours).
    const json request{
        {"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "bench"}, {"ratio", "1:1"}, {"resolution", "2K"}};
    json warm = call(prog, "Generate", json::array({request}));
    if (warm.contains("error")) {
        std::fprintf(stderr, "warm-up failed: %s\n", warm["error"].dump().c_str());
        kill(prog.pid, SIGKILL);
        std::exit(1);
    }
    const std::string warmPath = warm["result"]["savedPath"];
    const auto resultBytes = fs::file_size(warmPath);
    sim.clearRequests();

    std::atomic<int> next{0};
    std::mutex mu;
    std::vector<std::string> errors;
    std::set<std::string> saved;
    int undownloaded = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back([&] {
            while (next.fetch_add(1) < o.jobs) {
                json r = call(prog, "Generate", json::array({request}));
                std::lock_guard lock(mu);
                if (r.contains("error"))
                    errors.push_back(r["error"].dump());
                else if (r["result"].value("undownloaded", false))
                    ++undownloaded;
                else
                    saved.insert(r["result"].value("savedPath", ""));
            }
        });
    for (auto& t : workers) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t rss = peakRSSkB(prog.pid);

    int onDisk = 0;
    for (const auto& p : saved)
        if (fs::exists(p) && fs::file_size(p) == resultBytes) ++onDisk;
    json lib = json::parse(std::ifstream(dataDir + "/library.json"), nullptr, false);
    std::set<std::string> recorded;
    if (lib.is_array())
        for (const auto& e : lib)
            if (saved.count(e.value("path", ""))) recorded.insert(e.value("id", ""));
    int storage5xx = 0, relayed = 0;
    for (const auto& e : sim.requests()) {
        if (e.value("side", "") == "storage" && e.value("status", 0) >= 500) ++storage5xx;
        if (e.value("path", "") == "/v1/image-relay") ++relayed;
    }

    Batch b;
    b.jobs = o.jobs;
    b.concurrency = concurrency;
    b.failRate = failRate;
    b.wall = wall;
    b.saved = saved.size();
    b.recorded = recorded.size();
    b.errors = errors.size();
    b.intact = onDisk;
    b.undownloaded = undownloaded;
    b.storage5xx = storage5xx;
    b.relayed = relayed;
    b.peakRSSkB = rss;
    std::printf("batch: jobs=%d concurrency=%d storage_fail_rate=%.2f result=%.1fMB\n", o.jobs, concurrency, failRate,
                resultBytes / 1048576.0);
    std::printf(
        "  wall=%.2fs saved=%zu intact=%d recorded=%zu undownloaded=%d errors=%zu storage_5xx=%d relay=%d "
        "peak_rss=%.1fMB\n",
        wall, saved.size(), onDisk, recorded.size(), undownloaded, errors.size(), storage5xx, relayed, rss / 1024.0);
    for (size_t i = 0; i < errors.size() && i < 5; ++i) std::printf("  error: %s\n", errors[i].c_str());
    std::fflush(stdout);

    kill(prog.pid, SIGTERM);
    int status = 0;
    waitpid(prog.pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dataDir, ec);
    sim.stop();
    return b;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--lumora")
            o.lumora = next();
        else if (a == "--jobs")
            o.jobs = std::stoi(next());
        else if (a == "--concurrency")
            o.concurrency = std::stoi(next()), o.single = true;
        else if (a == "--storage-fail-rate")
            o.storageFailRate = std::stod(next()), o.single = true;
        else {
            std::fprintf(stderr, "usage: %s [--lumora PATH] [--jobs N] [--concurrency N] [--storage-fail-rate F]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.single) return runBatch(o, o.concurrency, o.storageFailRate).complete() ? 0 : 1;

    const Batch clean = runBatch(o, 10, 0);
    const Batch faulty = runBatch(o, 10, 0.2);
    const Batch wide = runBatch(o, 50, 0);
    const double ratio = clean.wall > 0 ? faulty.wall / clean.wall : 0;
    const bool t1 = clean.complete() && clean.wall < 3.0;
    const bool t2 = faulty.complete() && ratio <= 2.0;
    const bool t3 = wide.complete() && wide.peakRSSkB >= 0 && wide.peakRSSkB < 300 * 1024;
    std::printf("\nclean c=10: wall=%.2fs saved=%zu recorded=%zu peak_rss=%.1fMB\n", clean.wall, clean.saved,
                clean.recorded, clean.peakRSSkB / 1024.0);
    std::printf("20%% storage 503 c=10: wall=%.2fs saved=%zu recorded=%zu storage_5xx=%d relay=%d peak_rss=%.1fMB\n",
                faulty.wall, faulty.saved, faulty.recorded, faulty.storage5xx, faulty.relayed,
                faulty.peakRSSkB / 1024.0);
    std::printf("clean c=50: wall=%.2fs saved=%zu recorded=%zu peak_rss=%.1fMB\n", wide.wall, wide.saved, wide.recorded,
                wide.peakRSSkB / 1024.0);
    std::printf("ratio 20%% 5xx / clean = %.2f\n", ratio);
    std::printf("%s  %d images at concurrency 10 saved and recorded in under 3 s (%.2fs)\n", verdict(t1), o.jobs,
                clean.wall);
    std::printf("%s  20%% storage 5xx: none lost (%zu/%d saved, %zu recorded) and within 2x of clean (%.2fx)\n",
                verdict(t2), faulty.saved, o.jobs, faulty.recorded, ratio);
    std::printf("%s  concurrency 50: all saved and peak resident memory under 300 MB (%.1f MB)\n", verdict(t3),
                wide.peakRSSkB / 1024.0);
    return t1 && t2 && t3 ? 0 : 1;
}
