#pragma once
// Helpers of the gateway client's tests: the simulator in process (one per test program,
// reset before each test) and a tiny server of the test's own for exact control.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/client.h"
#include "sim.h"
#include "config/store.h"

namespace lumora::testing {

// The simulator shared by every test of the program; started on first use.
inline sim::GatewaySim& sharedSim() {
    static sim::GatewaySim* s = [] {
        sim::SimOptions o;
        o.taskMs = 200;
        o.videoMs = 300;
        o.threads = 64;
        auto* g = new sim::GatewaySim(o);
        if (!g->start()) throw std::runtime_error("simulator did not start");
        return g;
    }();
    return *s;
}

// A fresh simulator state and log for one test.
inline sim::GatewaySim& freshSim() {
    auto& s = sharedSim();
    s.reset();
    return s;
}

// Entries of the request log for one path (and method, when given).
inline std::vector<json> logged(const sim::GatewaySim& s, const std::string& path, const std::string& method = "") {
    std::vector<json> out;
    for (const auto& e : s.requests())
        if (e.value("path", "") == path && (method.empty() || e.value("method", "") == method)) out.push_back(e);
    return out;
}

inline Config configFor(const std::string& baseURL, const std::string& token = "", const std::string& key = "") {
    Config c;
    c.baseURL = baseURL;
    c.token = token;
    c.apiKey = key;
    return c;
}

// A session token and API key of the demo account, straight from the simulator.
struct DemoCreds {
    std::string token, key;
};
inline DemoCreds demoCreds(sim::GatewaySim& s) {
    auto made = s.addAccount(json{{"username", "tester"}, {"credits", 1000.0}, {"token", true}, {"api_key", true}});
    return {made.value("token", ""), made.value("api_key", "")};
}

// A small HTTP server of the test: routes are set up by the caller, requests are recorded.
class TinyServer {
public:
    struct Seen {
        std::string method, path, host, authorization, cookie;
        bool hasAuthorization = false;
    };

    explicit TinyServer(const std::function<void(httplib::Server&, TinyServer&)>& setup) {
        setup(srv_, *this);
        // Recorded before routing, so a test that has its answer sees the request already.
        srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, req.get_header_value("Host"), req.get_header_value("Authorization"),
                             req.get_header_value("Cookie"), req.has_header("Authorization")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
        srv_.set_keep_alive_timeout(1);
        srv_.set_keep_alive_max_count(1000);
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TinyServer() {
        srv_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

}  // namespace lumora::testing
