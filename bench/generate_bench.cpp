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
// With --big-library it runs the batches of a user with a year of results instead: a
// library.json of 50,000 entries, pipeline-bound at concurrency 10 and 50 and polled (tasks
// of 50 ms, the program's own polls), each next to the same batch into an empty library and
// next to the disk floor (one atomic write + fsync + rename of the same file, and 100 of them).
//
//   lumora_generate_bench [--lumora PATH] [--jobs N] [--concurrency N] [--storage-fail-rate F]
//                         [--big-library]
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "big_library.h"
#include "timing.h"
#include "base/fileio.h"
#include "library/libindex.h"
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
    bool bigLibrary = false;
};

// What one batch runs into besides the images themselves.
struct Setting {
    int concurrency = 10;
    double failRate = 0;
    int seeded = 0;       // entries already in library.json
    bool polled = false;  // tasks of 50 ms, found by the program's polls, instead of settled at creation
};

struct Batch {
    int jobs = 0, concurrency = 0;
    double failRate = 0;
    double wall = 0;
    size_t saved = 0, recorded = 0, errors = 0;
    int intact = 0, undownloaded = 0, storage5xx = 0, relayed = 0;
    int64_t peakRSSkB = -1;
    int64_t idleRSSkB = -1;   // after start-up and the warm-up result, before the batch
    int rewrites = 0;         // library.json renamed into place during the batch
    double p50 = 0, p99 = 0;  // Generate answer times, seconds
    // From the simulator's answer to the result's download to the Generate answer: the file
    // written, synced and recorded in the library (seconds).
    double saveP50 = 0, saveP99 = 0;
    size_t saveSamples = 0;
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

int64_t statusKB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}
int64_t peakRSSkB(pid_t pid) { return statusKB(pid, "VmHWM:"); }

// A library as a year of batches leaves it: dated folders, long prompts, gateway URLs.
void seedLibrary(const std::string& path, const std::string& dl, int n) {
    std::ofstream(path, std::ios::binary) << lumora::serializeLibrary(bigLibrary(dl, n));
}

// Counts the rewrites of library.json in `dir` while it lives.
class RewriteCounter {
public:
    explicit RewriteCounter(const std::string& dir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Each rewrite creates a temporary file of its own name (renames of one name may be
        // merged into one event).
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    }
    ~RewriteCounter() {
        if (fd_ >= 0) close(fd_);
    }
    int drain() {
        alignas(inotify_event) char buf[65536];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && std::string(ev->name).rfind("library.json.tmp-", 0) == 0) ++count_;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// One batch against a fresh simulator and a fresh program.
Batch runBatch(const Options& o, const Setting& set) {
    const int concurrency = set.concurrency;
    const double failRate = set.failRate;
    lumora::sim::SimOptions so;
    so.taskMs = set.polled ? 50 : 0;
    so.threads = std::max(64, concurrency * 4);
    json faults = json::object();
    if (!set.polled) faults["task_settled_on_create"] = true;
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
    if (set.seeded > 0) seedLibrary(dataDir + "/library.json", dataDir + "/old", set.seeded);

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
    // The simulator logs each request on a clock of its own: one request of ours at a known
    // moment ties its clock to ours.
    const auto epoch = std::chrono::steady_clock::now();
    (void)httplib::Client(sim.url()).Get("/bench-clock");
    const double calibMs = lumora::bench::msSince(epoch) / 2;
    const int64_t idleRSS = statusKB(prog.pid, "VmRSS:");
    RewriteCounter rewrites(dataDir);

    std::atomic<int> next{0};
    std::vector<double> latencies;
    std::vector<std::pair<double, std::string>> answered;  // (ms since epoch, saved path)
    std::mutex mu;
    std::vector<std::string> errors;
    std::set<std::string> saved;
    int undownloaded = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back([&] {
            while (next.fetch_add(1) < o.jobs) {
                const auto c0 = std::chrono::steady_clock::now();
                json r = call(prog, "Generate", json::array({request}));
                std::lock_guard lock(mu);
                latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
                if (r.contains("result"))
                    answered.emplace_back(lumora::bench::msSince(epoch), r["result"].value("savedPath", ""));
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
    std::map<std::string, std::string> urlOf;  // saved path -> the gateway URL it was downloaded from
    if (lib.is_array())
        for (const auto& e : lib)
            if (saved.count(e.value("path", ""))) {
                recorded.insert(e.value("id", ""));
                urlOf[e.value("path", "")] = e.value("url", "");
            }
    int storage5xx = 0, relayed = 0;
    double simClockAtCalib = -1;
    std::map<std::string, double> downloadedAt;  // result path -> the simulator's last answer to it
    for (const auto& e : sim.requests()) {
        if (e.value("path", "") == "/bench-clock") simClockAtCalib = e.value("ms", 0.0);
        if (e.value("side", "") == "storage" && e.value("status", 0) == 200)
            downloadedAt[e.value("path", "")] = e.value("ms", 0.0);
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
    b.idleRSSkB = idleRSS;
    b.rewrites = rewrites.drain();
    b.p50 = percentile(latencies, 0.5);
    b.p99 = percentile(latencies, 0.99);
    std::vector<double> saves;
    for (const auto& [at, path] : answered) {
        const std::string& url = urlOf[path];
        const size_t host = url.find("://");
        const size_t pathStart = host == std::string::npos ? std::string::npos : url.find('/', host + 3);
        if (pathStart == std::string::npos || simClockAtCalib < 0) continue;
        auto it = downloadedAt.find(url.substr(pathStart, url.find('?', pathStart) - pathStart));
        if (it != downloadedAt.end()) saves.push_back((at - (it->second - simClockAtCalib + calibMs)) / 1000);
    }
    if (saves.size() != answered.size())
        std::printf("  (save times matched for %zu of %zu answers; clock tie %s; e.g. result URL \"%s\")\n",
                    saves.size(), answered.size(), simClockAtCalib < 0 ? "missing" : "found",
                    answered.empty() ? "" : urlOf[answered.front().second].c_str());
    b.saveP50 = percentile(saves, 0.5);
    b.saveP99 = percentile(saves, 0.99);
    b.saveSamples = saves.size();
    std::printf("batch: jobs=%d concurrency=%d storage_fail_rate=%.2f result=%.1fMB library=%d entries%s\n", o.jobs,
                concurrency, failRate, resultBytes / 1048576.0, set.seeded, set.polled ? " polled (50 ms tasks)" : "");
    std::printf("  Generate answer p50=%.3fs p99=%.3fs; library.json rewrites=%d; RSS before the batch %.1fMB\n", b.p50,
                b.p99, b.rewrites, idleRSS / 1024.0);
    std::printf("  save (download answered to Generate answered) p50=%.3fs p99=%.3fs over %zu results\n", b.saveP50,
                b.saveP99, b.saveSamples);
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

// The disk floor under library.json: one atomic write (temporary file, fsync, rename, folder
// fsync) of a file that size, median of 5; and 100 of them in a row.
void diskFloor(double& one, double& hundred) {
    std::string tmpl = (fs::temp_directory_path() / "lumora-bench-floor-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::exit(1);
    const std::string path = tmpl + "/library.json";
    seedLibrary(path, tmpl + "/old", 50100);
    const std::string bytes = lumora::readFile(path).value;
    std::vector<double> ones;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)lumora::writeFileAtomic(path, bytes, 0600);
        ones.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    one = percentile(ones, 0.5);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) (void)lumora::writeFileAtomic(path, bytes, 0600);
    hundred = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("disk floor: library.json of %.1f MB written atomically once %.1f ms, 100 times %.2f s\n",
                bytes.size() / 1e6, one * 1e3, hundred);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

int runBigLibrary(const Options& o) {
    constexpr int kYear = 50000;
    double floorOne = 0, floorHundred = 0;
    diskFloor(floorOne, floorHundred);
    const Batch empty10 = runBatch(o, {10, 0, 0, false});
    const Batch big10 = runBatch(o, {10, 0, kYear, false});
    const Batch empty50 = runBatch(o, {50, 0, 0, false});
    const Batch big50 = runBatch(o, {50, 0, kYear, false});
    const Batch emptyPolled = runBatch(o, {10, 0, 0, true});
    const Batch bigPolled = runBatch(o, {10, 0, kYear, true});
    diskFloor(floorOne, floorHundred);  // again after the batches: the disk's state moves

    auto row = [](const char* name, const Batch& b) {
        std::printf(
            "%-34s wall=%.2fs p50=%.3fs p99=%.3fs save p99=%.3fs rewrites=%d peak_rss=%.1fMB (before batch %.1fMB)\n",
            name, b.wall, b.p50, b.p99, b.saveP99, b.rewrites, b.peakRSSkB / 1024.0, b.idleRSSkB / 1024.0);
    };
    std::printf("\n");
    row("pipeline c=10, empty library", empty10);
    row("pipeline c=10, 50,000 entries", big10);
    row("pipeline c=50, empty library", empty50);
    row("pipeline c=50, 50,000 entries", big50);
    row("polled 50 ms c=10, empty library", emptyPolled);
    row("polled 50 ms c=10, 50,000 entries", bigPolled);
    const double polledRatio = emptyPolled.wall > 0 ? bigPolled.wall / emptyPolled.wall : 0;
    std::printf("the index in memory (RSS before the batch, 50,000 entries minus empty): %.1f MB\n",
                (big10.idleRSSkB - empty10.idleRSSkB) / 1024.0);
    std::printf("c=10 wall / 100 floor writes = %.2f; polled 50,000 / empty = %.3f\n", big10.wall / floorHundred,
                polledRatio);
    const bool t1 = big10.complete() && big10.wall < 3.0 && big10.p99 < 0.5 && big10.peakRSSkB < 150 * 1024;
    const bool t2 = big50.complete() && big50.wall < 2.0 && big50.peakRSSkB < 300 * 1024;
    const bool t3 = bigPolled.complete() && polledRatio <= 1.05 &&
                    bigPolled.saveSamples == static_cast<size_t>(o.jobs) && bigPolled.saveP99 < 0.3;
    std::printf(
        "%s  c=10 into 50,000: all recorded, < 3 s (%.2fs), answer p99 < 0.5 s (%.3fs), peak RSS < 150 MB "
        "(%.1f MB), %d rewrites for %d results\n",
        verdict(t1), big10.wall, big10.p99, big10.peakRSSkB / 1024.0, big10.rewrites, o.jobs);
    std::printf("%s  c=50 into 50,000: all recorded, < 2 s (%.2fs), peak RSS < 300 MB (%.1f MB)\n", verdict(t2),
                big50.wall, big50.peakRSSkB / 1024.0);
    std::printf(
        "%s  polled into 50,000: within 5%% of the empty library (%.3fx), save p99 < 0.3 s (%.3fs over %zu; %.3fs "
        "empty)\n",
        verdict(t3), polledRatio, bigPolled.saveP99, bigPolled.saveSamples, emptyPolled.saveP99);
    return t1 && t2 && t3 ? 0 : 1;
}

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
        else if (a == "--big-library")
            o.bigLibrary = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--lumora PATH] [--jobs N] [--concurrency N] [--storage-fail-rate F] "
                         "[--big-library]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.bigLibrary) return runBigLibrary(o);
    if (o.single) return runBatch(o, {o.concurrency, o.storageFailRate, 0, false}).complete() ? 0 : 1;

    const Batch clean = runBatch(o, {10, 0, 0, false});
    const Batch faulty = runBatch(o, {10, 0.2, 0, false});
    const Batch wide = runBatch(o, {50, 0, 0, false});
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
