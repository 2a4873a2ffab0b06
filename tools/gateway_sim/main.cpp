// lumora-gateway-sim: runs the local gateway simulator until SIGINT or SIGTERM.
// The first line on standard output is the gateway's base URL.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sim.h"

namespace {

// Printed on standard error. A bad or missing argument exits with status 2, and -h or --help exits
// with 0.
void usage() {
    std::fprintf(stderr,
                 "usage: lumora-gateway-sim [--port N] [--storage-port N] [--rng-start N] [--threads N]\n"
                 "                          [--task-ms MS] [--video-ms MS] [--registration open|closed]\n"
                 "                          [--shop-url URL] [--update-version V] [--update-file PATH]\n"
                 "                          [--ffmpeg-file PATH] [--faults JSON | --faults @FILE]\n"
                 "                          [--latency MS] [--jitter MS] [--fail-rate F]\n");
}

}  // namespace

int main(int argc, char** argv) {
    using lumora::sim::json;
    lumora::sim::SimOptions opts;
    json faults = json::object();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option as its value. When the option comes last and has no
        // value, this prints usage and exits with status 2 right away, because a lambda cannot
        // return from main.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // std::stoi, std::stoull and std::stod throw on text that is not a number or is out of
        // range, and the catch below turns that into "bad value" and status 2. They stop at the
        // first character that is not part of a number, so "12ms" reads as 12.
        try {
            if (a == "--port")
                opts.port = std::stoi(next());
            else if (a == "--storage-port")
                opts.storagePort = std::stoi(next());
            else if (a == "--rng-start")
                opts.rngStart = std::stoull(next());
            else if (a == "--threads")
                opts.threads = std::stoi(next());
            else if (a == "--task-ms")
                opts.taskMs = std::stoi(next());
            else if (a == "--video-ms")
                opts.videoMs = std::stoi(next());
            else if (a == "--registration")
                opts.registrationOpen = next() != "closed";
            else if (a == "--shop-url")
                opts.shopURL = next();
            else if (a == "--update-version")
                opts.updateVersion = next();
            else if (a == "--update-file")
                opts.updateFile = next();
            else if (a == "--ffmpeg-file")
                opts.ffmpegFile = next();
            else if (a == "--latency")
                faults["latency"]["*"]["ms"] = std::stoi(next());
            else if (a == "--jitter")
                faults["latency"]["*"]["jitter"] = std::stoi(next());
            else if (a == "--fail-rate")
                faults["fail_rate"] = std::stod(next());
            else if (a == "--faults") {
                // With "@FILE", the whole file is read as the JSON text. A file that cannot be
                // opened gives no text, which then fails the object check below.
                std::string v = next();
                if (!v.empty() && v[0] == '@') {
                    std::ifstream in(v.substr(1));
                    v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                // Exceptions are off here, so malformed text returns a discarded value. Neither
                // that nor valid JSON that is not an object (an array, say) passes is_object.
                json parsed = json::parse(v, nullptr, false);
                if (!parsed.is_object()) {
                    std::fprintf(stderr, "--faults: not a JSON object\n");
                    return 2;
                }
                // A JSON merge patch. Options apply in command-line order, so a later --faults can
                // override what --latency, --jitter or --fail-rate set earlier, and a null in it
                // removes that key.
                faults.merge_patch(parsed);
            } else if (a == "-h" || a == "--help") {
                usage();
                return 0;
            } else {
                usage();
                return 2;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "bad value for %s\n", a.c_str());
            return 2;
        }
    }
    opts.faults = faults;

    // Signals are taken by sigwait below, so every server thread must start with them blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before GatewaySim creates any thread, since new threads inherit the mask. Otherwise
    // a worker could take SIGINT by its default action and end the process without stop().
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a client that has closed its socket then returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    lumora::sim::GatewaySim sim(opts);
    if (!sim.start()) {
        std::fprintf(stderr, "lumora-gateway-sim: cannot bind the ports\n");
        return 1;
    }
    // The storage line, the accounts and the control paths follow the base URL for people reading
    // the output.
    std::printf("%s\n", sim.url().c_str());
    std::printf("storage: %s\n", sim.storageURL().c_str());
    std::printf("demo account: %s / %s (%g credits)\n", lumora::sim::kDemoUser, lumora::sim::kDemoPassword,
                lumora::sim::kDemoCredits);
    std::printf("studio account: %s / %s (%g credits)\n", lumora::sim::kStudioUser, lumora::sim::kStudioPassword,
                lumora::sim::kDemoCredits);
    std::printf("control: %s/__sim/requests, /__sim/faults (loopback only)\n", sim.url().c_str());
    // Standard output is fully buffered when it is a pipe. Without the flush, a process reading
    // the URL could wait until far more output had gathered.
    std::fflush(stdout);

    int sig = 0;
    // Waits until SIGINT or SIGTERM is pending. stop() then waits for the servers and background
    // work before main returns 0.
    sigwait(&set, &sig);
    sim.stop();
    return 0;
}
