// Pipeline overhead of image generation: the program in serve mode, driven through its bridge
// like the page drives it, against the gateway simulator (in this process) with no latency and
// tasks settled in their creation answer, so polling waits do not count. Every result is a
// 2048x2048 PNG. Prints the wall time of the batch, what was saved and recorded, and the
// program's peak resident memory.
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--lumora") o.lumora = next();
        else if (a == "--jobs") o.jobs = std::stoi(next());
        else if (a == "--concurrency") o.concurrency = std::stoi(next());
        else if (a == "--storage-fail-rate") o.storageFailRate = std::stod(next());
        else {
            std::fprintf(stderr, "usage: %s [--lumora PATH] [--jobs N] [--concurrency N] [--storage-fail-rate F]\n", argv[0]);
            return 2;
        }
    }

    lumora::sim::SimOptions so;
    so.taskMs = 0;
    so.threads = std::max(64, o.concurrency * 4);
    json faults{{"task_settled_on_create", true}};
    if (o.storageFailRate > 0) faults["storage"] = {{"status", 503}, {"rate", o.storageFailRate}};
    so.faults = faults;
    lumora::sim::GatewaySim sim(so);
    if (!sim.start()) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    sim.addAccount(json{{"username", "bench"}, {"password", "bench1234"}, {"credits", 1e7}});

    std::string tmpl = (fs::temp_directory_path() / "lumora-bench-XXXXXX").string();  // honours TMPDIR
    if (!mkdtemp(tmpl.data())) return 1;
    const std::string dataDir = tmpl;
    std::ofstream(dataDir + "/config.json") << json{{"baseURL", sim.url()}}.dump(2);

    Program prog = startProgram(o, dataDir);
    json login = call(prog, "Login", json::array({"bench", "bench1234"}));
    if (login.contains("error")) {
        std::fprintf(stderr, "sign-in failed: %s\n", login["error"].dump().c_str());
        kill(prog.pid, SIGKILL);
        return 1;
    }
    // One generation first so the simulator's picture cache is warm (rendering is its cost, not ours).
    const json request{{"kind", "image"}, {"model", "lumo-image-2"}, {"prompt", "bench"}, {"ratio", "1:1"}, {"resolution", "2K"}};
    json warm = call(prog, "Generate", json::array({request}));
    if (warm.contains("error")) {
        std::fprintf(stderr, "warm-up failed: %s\n", warm["error"].dump().c_str());
        kill(prog.pid, SIGKILL);
        return 1;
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
    for (int w = 0; w < o.concurrency; ++w)
        workers.emplace_back([&] {
            while (next.fetch_add(1) < o.jobs) {
                json r = call(prog, "Generate", json::array({request}));
                std::lock_guard lock(mu);
                if (r.contains("error")) errors.push_back(r["error"].dump());
                else if (r["result"].value("undownloaded", false)) ++undownloaded;
                else saved.insert(r["result"].value("savedPath", ""));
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

    std::printf("jobs=%d concurrency=%d storage_fail_rate=%.2f result=%.1fMB\n", o.jobs, o.concurrency,
                o.storageFailRate, resultBytes / 1048576.0);
    std::printf("wall=%.2fs saved=%zu intact=%d recorded=%zu undownloaded=%d errors=%zu storage_5xx=%d relay=%d "
                "peak_rss=%.1fMB\n",
                wall, saved.size(), onDisk, recorded.size(), undownloaded, errors.size(), storage5xx, relayed,
                rss / 1024.0);
    for (size_t i = 0; i < errors.size() && i < 5; ++i) std::printf("error: %s\n", errors[i].c_str());

    kill(prog.pid, SIGTERM);
    int status = 0;
    waitpid(prog.pid, &status, 0);
    std::error_code ec;
    fs::remove_all(dataDir, ec);
    sim.stop();
    const bool ok = static_cast<int>(saved.size()) == o.jobs && onDisk == o.jobs &&
                    static_cast<int>(recorded.size()) == o.jobs && errors.empty() && undownloaded == 0;
    return ok ? 0 : 1;
}
