#pragma once
// The local gateway simulator: a threaded HTTP server on loopback that answers every endpoint
// Lumora calls (accounts, credits, catalogue, image tasks and synchronous images, videos,
// result downloads and the relay, desktop downloads) from in-memory state, plus a second
// loopback port that plays the result storage. Faults are chosen per run or per test.
//
// Used by the lumora-gateway-sim program, the tests (in process) and the benchmarks.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace lumora::sim {

using json = nlohmann::json;

// The demo account every run starts with.
inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoEmail = "demo@lumora.local";
inline constexpr const char* kDemoPassword = "demo1234";
inline constexpr double kDemoCredits = 500;
// The account on the film studio's allow-list (same credits as the demo account).
inline constexpr const char* kStudioUser = "lumora_studio";
inline constexpr const char* kStudioEmail = "studio@lumora.local";
inline constexpr const char* kStudioPassword = "studio1234";

struct SimOptions {
    std::string host = "127.0.0.1";  // loopback only
    int port = 0;                    // 0: any free port
    int storagePort = 0;
    uint64_t rngStart = 1;
    int threads = 256;   // worker threads per server
    int taskMs = 1500;   // image task run time
    int videoMs = 3000;  // video job run time
    bool registrationOpen = true;
    std::string shopURL;  // default: <gateway>/shop
    std::string updateVersion = "1.6.19";
    std::string updateFile;        // served as the update; a small script when empty
    std::string ffmpegFile;        // served as ffmpeg.exe; the system ffmpeg when empty
    json faults = json::object();  // initial faults (see tools/README.md)
};

class GatewaySim {
public:
    explicit GatewaySim(SimOptions opts = {});
    ~GatewaySim();
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    // Binds both ports and starts serving; false when a port cannot be bound.
    bool start();
    // Stops both servers and the background work; waits for them.
    void stop();

    int port() const;
    int storagePort() const;
    std::string url() const;         // http://127.0.0.1:<port>
    std::string storageURL() const;  // http://127.0.0.1:<storage port>

    // The same operations as the /__sim/ control endpoints.
    void setFaults(const json& patch);  // merged into the current faults; null removes a key
    json faults() const;
    void resetFaults();
    void reset();           // accounts, tasks, files, log and faults as at start
    json requests() const;  // the request log, oldest first
    void clearRequests();
    // Creates an account; answers {"id","token","api_key"} (token and key only when asked).
    json addAccount(const json& wanted);
    json account(const std::string& username) const;  // summary without secrets; null if none
    // Background threads still held (running video work); finished ones are joined first.
    size_t backgroundThreads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::sim
