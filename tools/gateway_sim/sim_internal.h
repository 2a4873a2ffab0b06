#pragma once
// Inside of the gateway simulator: the request and response descriptions the routes work on,
// the in-memory records, and the shared state with its lock.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace lumora::sim {

struct FormPart {
    std::string name, filename, contentType, content;
};

struct SimRequest {
    std::string method, path, rawQuery;
    std::multimap<std::string, std::string> params;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool isForm = false;
    std::vector<FormPart> form;  // in the order sent
    json jsonBody;               // discarded value when the body is not JSON
    std::string remote;
    bool storageSide = false;

    std::string param(const std::string& name) const {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    std::vector<std::string> formValues(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& p : form)
            if (p.name == name && p.filename.empty()) out.push_back(p.content);
        return out;
    }
    std::string formValue(const std::string& name) const {
        auto v = formValues(name);
        return v.empty() ? std::string() : v.front();
    }
    std::vector<const FormPart*> formFiles(const std::string& name) const {
        std::vector<const FormPart*> out;
        for (const auto& p : form)
            if (p.name == name && !p.filename.empty()) out.push_back(&p);
        return out;
    }
    // Text field from either a JSON body or a form.
    std::string field(const std::string& name) const;
};

struct SimResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
    std::shared_ptr<const std::string> download;  // served with the download faults

    static SimResponse of(int status, const json& body);
    static SimResponse detail(int status, const std::string& message);    // {"detail": message}
    static SimResponse apiError(int status, const std::string& message);  // {"error": {"message": ...}}
    static SimResponse html(int status, const std::string& body);
    static SimResponse bytes(std::shared_ptr<const std::string> data, std::string contentType);
};

struct Account {
    std::string id, username, email, password;
    std::string role = "user", status = "active";
    double credits = 0;
    std::string apiKey;
    int64_t lastCheckinDay = -1000;
    int64_t streak = 0;
    std::vector<json> creditLogs;  // oldest first
    std::vector<json> genLogs;     // oldest first
};

struct StoredFile {
    std::shared_ptr<const std::string> bytes;
    std::string contentType;
    std::string owner;  // account id
};

struct ImageTask {
    std::string id, clientId, owner, model, prompt, size, resolution, format;
    bool transparent = false;
    std::chrono::steady_clock::time_point createdAt, readyAt;
    std::string status = "queued";  // queued, running, success, error, canceled
    std::string error;
    std::string url;
    double charged = 0;
    uint64_t epoch = 0;  // the state it belongs to (reset starts a new one)
    bool neverSettles = false;
    bool rendering = false;
    std::string failText;  // set: the task ends in "error" with this text
    bool fails = false;
    int64_t createdUnix = 0;
};

struct VideoJob {
    std::string id, owner, model, prompt, seconds, size;
    std::chrono::steady_clock::time_point createdAt, readyAt;
    std::string status = "queued";  // queued, in_progress, completed, failed
    std::string url;
    std::string fileName;  // stored result
    std::optional<std::string> errorMessage;
    double charged = 0;
    bool fails = false;
    std::string failText;
    bool noURL = false;
    int64_t createdUnix = 0;
    uint64_t epoch = 0;  // the state it belongs to (reset starts a new one)
};

struct RedeemCode {
    double amount = 0;
    std::string usedBy;
};

struct Captcha {
    std::string answer;
    std::chrono::steady_clock::time_point expires;
};

struct GatewaySim::Impl {
    explicit Impl(SimOptions o) : opts(std::move(o)) {}

    SimOptions opts;
    httplib::Server api, storage;
    std::thread apiThread, storageThread;
    int apiPort = 0, storePort = 0;
    std::atomic<bool> stopping{false};
    std::mutex stopMu;
    std::condition_variable stopCv;

    // State, under mu.
    mutable std::mutex mu;
    std::mt19937_64 rng;
    json faults = json::object();
    std::map<std::string, Account> accounts;      // by id
    std::map<std::string, std::string> sessions;  // token -> account id
    std::map<std::string, std::string> keys;      // api key -> account id
    std::map<std::string, Captcha> captchas;
    std::map<std::string, RedeemCode> codes;
    std::map<std::string, std::shared_ptr<ImageTask>> tasks;  // by client id and by gateway id
    std::map<std::string, std::shared_ptr<VideoJob>> videos;
    std::map<std::string, StoredFile> files;  // by file name ("img_000001.png")
    std::deque<std::string> fileOrder;
    size_t fileBytes = 0;
    int64_t nextAccount = 1, nextTask = 1, nextVideo = 1, nextFile = 1, nextCaptcha = 1;
    int64_t dayOffset = 0;
    std::map<std::string, int> failCounters;  // "times" budgets of counted faults

    // Request log.
    mutable std::mutex logMu;
    std::deque<json> log;
    int64_t logSeq = 0;
    // Log times are milliseconds since the simulator started, on one monotonic clock.
    const std::chrono::steady_clock::time_point logEpoch = std::chrono::steady_clock::now();

    // Background work (video rendering): finished threads are joined as new ones start, the
    // rest at reset and at stop. Work of an earlier state (epoch) writes nothing.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workersMu;
    std::vector<Worker> workers;
    std::atomic<uint64_t> epoch{0};

    std::string signingSecret;
    std::shared_ptr<const std::string> updateBytes, ffmpegBytes;
    std::string mediaDir;  // rendered videos
    std::mutex renderMu;   // image cache
    std::mutex videoMu;    // one ffmpeg at a time, video cache
    std::map<std::string, std::shared_ptr<const std::string>> videoCache;
    std::map<std::string, std::shared_ptr<const std::string>> imageCache;
    std::deque<std::string> imageCacheOrder;
    std::map<std::string, std::shared_future<std::shared_ptr<const std::string>>> imageRendering;

    // --- the way of one request (sim_server.cpp) ---
    void serve(SimRequest& req, httplib::Response& hres);
    SimResponse route(SimRequest& req, const json& f);
    SimResponse controlRoute(SimRequest& req);
    void record(const SimRequest& req, const SimResponse& res);

    // --- helpers (sim_server.cpp) ---
    void populate();                             // initial state; mu held
    bool sleepFor(std::chrono::milliseconds d);  // false when stopping
    // False when stopping or when the state of `epoch` was reset meanwhile.
    bool sleepFor(std::chrono::milliseconds d, uint64_t epoch);
    // Accounts, tasks, files, log and faults as at start; background work of the old state is
    // woken, dropped and joined.
    void resetState();
    void reapWorkers();  // workersMu held
    std::string gatewayURL() const;
    std::string storageURL() const;
    std::string randomHex(size_t bytes);  // mu held
    int64_t unixNow() const;
    int64_t today() const;  // check-in day (UTC+8), mu held
    json faultsCopy() const;
    // Counts one use of a fault with a "times" budget; true while it still applies.
    bool takeFault(const std::string& name, int times);  // mu held
    void spawn(std::function<void()> fn);

    // --- accounts (sim_account.cpp) ---
    Account* accountByToken(const std::string& token);  // mu held
    Account* accountByKey(const std::string& key);      // mu held
    Account* accountByName(const std::string& ident);   // mu held
    Account& createAccount(const std::string& username, const std::string& email, const std::string& password,
                           double credits, const std::string& title);                                 // mu held
    json userJSON(const Account& a) const;                                                            // mu held
    std::string issueToken(Account& a);                                                               // mu held
    std::string issueKey(Account& a);                                                                 // mu held
    void addCreditLog(Account& a, const std::string& type, const std::string& title, double amount);  // mu held
    // Takes `price` credits; false (nothing taken) when the balance is short or the fault says so.
    bool charge(Account& a, double price, const std::string& title, const json& f);  // mu held
    void refund(Account& a, double amount, const std::string& title);                // mu held
    std::optional<SimResponse> accountRoutes(SimRequest& req, const json& f);

    // --- catalogue (sim_catalog.cpp) ---
    static json managedModels();
    static json catalog();
    static json videoPresets();
    // The enabled backend record for a public model key (alias or id), best weight first.
    static std::optional<json> modelFor(const std::string& key, const std::string& type);
    // The model the gateway picks for a request that names none.
    static std::string defaultModelKey(const std::string& type);
    // Accepted by name but never listed: the studio's asset model and the video default.
    static json unlistedModels();
    static std::string outputFormat(const std::string& modelKey);
    static bool requiresReference(const std::string& key);

    // --- media (sim_media.cpp) ---
    std::optional<SimResponse> mediaRoutes(SimRequest& req, const json& f);
    SimResponse storageRoute(SimRequest& req, const json& f);
    std::string storeFile(std::shared_ptr<const std::string> bytes, const std::string& ext,
                          const std::string& contentType, const std::string& owner);  // mu held; file name
    std::string signedURL(const std::string& fileName, const json& f);                // mu held
    bool checkSignature(const std::string& path, const std::string& exp, const std::string& sig) const;
    void settleTask(const std::shared_ptr<ImageTask>& t);  // renders when due
    json taskJSON(const ImageTask& t) const;               // mu held
    json videoJSON(const VideoJob& v) const;               // mu held
    void runVideo(std::shared_ptr<VideoJob> job);

    // --- rendering (sim_render.cpp) ---
    std::shared_ptr<const std::string> renderImage(const std::string& prompt, int w, int h, const std::string& format,
                                                   bool transparent);
    // The picture itself, without the cache (renderImage's worker).
    std::shared_ptr<const std::string> drawImage(const std::string& prompt, int w, int h, const std::string& format,
                                                 bool transparent);
    // An MP4 of the size and length; nothing when ffmpeg cannot make one.
    // With `withAudio`, a quiet AAC tone runs under the picture.
    std::shared_ptr<const std::string> renderVideo(const std::string& prompt, int w, int h, int seconds,
                                                   bool withAudio = false);
    // The bytes served as ffmpeg.exe: the `ffmpeg_file` fault's file when set.
    std::shared_ptr<const std::string> servedFFmpeg(const json& faults) const;
    // The bytes published as the update: the `update_file` fault's file when set.
    std::shared_ptr<const std::string> servedUpdate(const json& faults) const;
};

// A whole file; nothing when it cannot be read.
std::shared_ptr<const std::string> readWhole(const std::string& path);

// Pure helpers.
std::string sha256Hex(const std::string& bytes);
bool parseSize(const std::string& size, int& w, int& h);
std::string lowerCopy(std::string s);
std::string trimCopy(const std::string& s);
// "png" / "jpeg" / "webp" / "gif" from the first bytes; "" when not an image.
std::string sniffImage(const std::string& bytes);
// Encodes RGBA pixels (w*h*4) to the format.
std::string encodeImage(const std::vector<unsigned char>& rgba, int w, int h, const std::string& format, bool alpha);

}  // namespace lumora::sim
