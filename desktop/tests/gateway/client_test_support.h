#pragma once
// Helpers of the gateway client's tests: the simulator in process (one per test program,
// reset before each test) and a tiny server of the test's own for exact control.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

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
#include "tests/test_support.h"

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

// A self-signed certificate for localhost, written as PEM files.
struct TestCert {
    std::string certPath, keyPath;
    explicit TestCert(const TempDir& dir) : certPath(dir / "cert.pem"), keyPath(dir / "key.pem") {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_get_notBefore(x), -3600);
        X509_gmtime_adj(X509_get_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(x, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(x, key, EVP_sha256());
        FILE* f = fopen(certPath.c_str(), "w");
        PEM_write_X509(f, x);
        fclose(f);
        f = fopen(keyPath.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(x);
        EVP_PKEY_free(key);
    }
};

}  // namespace lumora::testing
