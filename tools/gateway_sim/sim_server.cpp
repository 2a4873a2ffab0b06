// The simulator's two servers, the way every request passes (faults, routes, request log),
// the control endpoints under /__sim/ and the shared helpers.
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim_internal.h"

namespace lumora::sim {

// ---------------------------------------------------------------------------------------
// Small pure helpers.

std::string sha256Hex(const std::string& bytes) {
    // Hashes the whole byte string in one call. The loop below writes each of the 32 digest bytes
    // as two lowercase hex digits, high nibble first (byte 0xA7 gives "a7"), so the result always
    // has 64 characters.
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool parseSize(const std::string& size, int& w, int& h) {
    // The 'x' is searched in a lowered copy, so "640X480" splits like "640x480"; lowering keeps
    // the length, so the index is valid in the original string.
    auto x = lowerCopy(size).find('x');
    if (x == std::string::npos) return false;
    try {
        size_t used = 0;
        // `used` must reach the separator and, below, the end of the rest, so trailing text such
        // as "640px" or "640x480p" is refused rather than silently cut. A non-numeric side makes
        // stoi throw, and the catch turns that into false.
        w = std::stoi(size.substr(0, x), &used);
        if (used != x) return false;
        std::string rest = size.substr(x + 1);
        h = std::stoi(rest, &used);
        if (used != rest.size()) return false;
    } catch (...) {
        return false;
    }
    // Both sides must be in 1..8192: "0x480" and "9000x100" parse but are rejected here. On a
    // false return, w and h may already hold partly parsed values.
    return w > 0 && h > 0 && w <= 8192 && h <= 8192;
}

std::string lowerCopy(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimCopy(const std::string& s) {
    // Only space, tab, CR and LF count as blank. A string made only of these yields an empty
    // string.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string SimRequest::field(const std::string& name) const {
    // A multipart request answers only from its form fields. Otherwise only string members of a
    // JSON object count, so a numeric or missing member, or a non-object body, gives an empty
    // string.
    if (isForm) return formValue(name);
    if (jsonBody.is_object()) {
        auto it = jsonBody.find(name);
        if (it != jsonBody.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

SimResponse SimResponse::of(int status, const json& body) {
    SimResponse r;
    r.status = status;
    // The replace error handler turns invalid UTF-8 inside strings into replacement characters
    // instead of throwing, so any body can be serialised. The dump is compact, with no
    // indentation.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

SimResponse SimResponse::detail(int status, const std::string& message) {
    // Error shape {"detail": message}, used by most routes and by the fault paths in this file.
    return of(status, json{{"detail", message}});
}

SimResponse SimResponse::apiError(int status, const std::string& message) {
    // Error shape nested under "error" with a fixed type, for callers that expect that structure
    // instead of "detail".
    return of(status, json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}});
}

SimResponse SimResponse::html(int status, const std::string& body) {
    SimResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = body;
    return r;
}

// Status is left at its default; the body stays empty and serve() streams `download` instead,
// applying the download faults to it.
SimResponse SimResponse::bytes(std::shared_ptr<const std::string> data, std::string contentType) {
    SimResponse r;
    r.contentType = std::move(contentType);
    r.download = std::move(data);
    return r;
}

// ---------------------------------------------------------------------------------------
// Impl helpers.

bool GatewaySim::Impl::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    // wait_for with a predicate returns the predicate's value, so this is true only when the full
    // duration passed without a stop. A stop during the wait returns false early.
    return !stopCv.wait_for(lock, d, [this] { return stopping.load(); });
}

bool GatewaySim::Impl::sleepFor(std::chrono::milliseconds d, uint64_t e) {
    std::unique_lock lock(stopMu);
    // Like the overload above, but it also wakes early when the state epoch moves away from `e`,
    // that is, after resetState(). Callers pass the epoch they started under.
    return !stopCv.wait_for(lock, d, [this, e] { return stopping.load() || epoch.load() != e; });
}

// Built from the configured host and the port actually bound, so it is only meaningful after
// start() succeeded.
std::string GatewaySim::Impl::gatewayURL() const { return "http://" + opts.host + ":" + std::to_string(apiPort); }

std::string GatewaySim::Impl::storageURL() const { return "http://" + opts.host + ":" + std::to_string(storePort); }

std::string GatewaySim::Impl::randomHex(size_t bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        // Draws from the shared rng, so every call advances the sequence that populate() reseeds.
        // After a reset, the same calls in the same order give the same strings.
        auto b = static_cast<unsigned>(rng() & 0xFF);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

int64_t GatewaySim::Impl::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Day number shifted by eight hours before dividing, plus the offset set through /__sim/day.
// Example: 16:00 UTC on day 0 is 57600 s; (57600 + 28800) / 86400 = 1, so the day has already
// rolled over.
int64_t GatewaySim::Impl::today() const { return (unixNow() + 8 * 3600) / 86400 + dayOffset; }

json GatewaySim::Impl::faultsCopy() const {
    // Returns a copy under mu, so a request works from one snapshot even if faults change while it
    // runs.
    std::lock_guard lock(mu);
    return faults;
}

bool GatewaySim::Impl::takeFault(const std::string& name, int times) {
    // A negative count means unlimited. Otherwise each name gets `times` successes; with times = 2
    // the first two calls return true and every later one false, until failCounters is cleared.
    // Callers hold mu.
    if (times < 0) return true;
    int& used = failCounters[name];
    if (used >= times) return false;
    ++used;
    return true;
}

void GatewaySim::Impl::reapWorkers() {
    // Caller holds workersMu. Only threads that flagged done are joined, so the join returns at
    // once; running ones are kept.
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void GatewaySim::Impl::spawn(std::function<void()> fn) {
    std::lock_guard lock(workersMu);
    // Once stopping is set, new background work is dropped without running, so stop() never has to
    // join a thread started after its swap.
    if (stopping) return;
    reapWorkers();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([fn = std::move(fn), done] {
                           fn();
                           // Set after fn returns, so reapWorkers() joins only threads whose work
                           // has finished.
                           done->store(true);
                       }),
                       done});
}

void GatewaySim::Impl::resetState() {
    {
        // The epoch bump and the repopulate share one critical section, so no request under mu
        // sees the new epoch with old data.
        std::lock_guard lock(mu);
        ++epoch;
        populate();
    }
    {
        // Wakes background work asleep on the old state; it then ends without writing.
        std::lock_guard lock(stopMu);
    }
    // Taking stopMu empty before notifying means any waiter that checked its predicate against the
    // old epoch is already waiting, so this wake-up cannot be missed.
    stopCv.notify_all();
    // Background threads are swapped out under workersMu and joined outside it, so their own calls
    // to spawn() cannot block against this lock.
    std::vector<Worker> old;
    {
        std::lock_guard lock(workersMu);
        old.swap(workers);
    }
    for (auto& w : old) w.thread.join();
    // The log is cleared only after the workers are joined, so nothing they record before ending
    // survives the reset. logSeq is not reset, so sequence numbers keep rising.
    std::lock_guard lock(logMu);
    log.clear();
}

void GatewaySim::Impl::populate() {
    // Caller holds mu. Reseeding from opts.rngStart first makes the signing secret and every later
    // random value repeat after each reset.
    rng = std::mt19937_64(opts.rngStart);
    signingSecret = randomHex(16);
    accounts.clear();
    sessions.clear();
    keys.clear();
    captchas.clear();
    codes.clear();
    tasks.clear();
    videos.clear();
    files.clear();
    fileOrder.clear();
    fileBytes = 0;
    failCounters.clear();
    // Id counters start again at 1, so ids restart after a reset.
    nextAccount = nextTask = nextVideo = nextFile = nextCaptcha = 1;
    dayOffset = 0;
    // Live faults return to the ones given at construction; a non-object option means no faults.
    faults = opts.faults.is_object() ? opts.faults : json::object();
    createAccount(kDemoUser, kDemoEmail, kDemoPassword, kDemoCredits, "新用户赠送");
    createAccount(kStudioUser, kStudioEmail, kStudioPassword, kDemoCredits, "新用户赠送");
    // Each code maps to an amount and an empty second field; the half code shows that amounts need
    // not be whole.
    codes["LUMORA-DEMO-100"] = {100, ""};
    codes["LUMORA-DEMO-50"] = {50, ""};
    codes["LUMORA-HALF"] = {12.5, ""};
}

// ---------------------------------------------------------------------------------------
// Faults applied around the routes.

namespace {

// The value of the longest key of the fault table `f[name]` that prefixes "METHOD path" or
// "path"; null if none. The pointer is into `f`.
const json* longestPrefix(const json& f, const char* name, const std::string& method, const std::string& path) {
    auto found = f.find(name);
    if (found == f.end() || !found->is_object()) return nullptr;
    const json& table = *found;
    const json* best = nullptr;
    size_t bestLen = 0;
    const std::string withMethod = method + " " + path;
    for (auto it = table.begin(); it != table.end(); ++it) {
        const std::string& k = it.key();
        // A key matches as a prefix of the bare path or of "METHOD path"; "*" matches everything.
        bool match = k == "*" || path.rfind(k, 0) == 0 || withMethod.rfind(k, 0) == 0;
        // Length is key size plus one, so any real key outranks "*" (length 0). Example for POST
        // /v1/tasks/5 with keys "*", "/v1/" and "POST /v1/tasks": lengths 0, 5 and 15, so the
        // method-qualified key wins. On equal lengths the first one met is kept.
        size_t len = k == "*" ? 0 : k.size() + 1;
        if (match && (!best || len > bestLen)) {
            best = &it.value();
            bestLen = len;
        }
    }
    return best;
}

bool listMatches(const json& list, const std::string& path) {
    // The fault value must be an array of path prefixes; non-string entries are skipped, and
    // anything else matches nothing.
    if (!list.is_array()) return false;
    for (const auto& p : list)
        if (p.is_string() && path.rfind(p.get<std::string>(), 0) == 0) return true;
    return false;
}

bool isApiPath(const std::string& path) {
    // Only paths under these three prefixes can be hit by fail_rate; pages such as /shop are never
    // failed at random.
    return path.rfind("/admin/api/", 0) == 0 || path.rfind("/v1/", 0) == 0 || path.rfind("/api/", 0) == 0;
}

// Turns the first scalar member (depth first) into a value of another JSON type.
bool breakOneType(json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            json& m = it.value();
            // Example replacements: 5 becomes "5", true becomes "true", "a" becomes ["a"], and
            // null becomes "oops".
            if (m.is_number() || m.is_boolean()) {
                m = m.dump();
                return true;
            }
            if (m.is_string()) {
                m = json::array({m});
                return true;
            }
            if (m.is_null()) {
                m = "oops";
                return true;
            }
            // Nested objects and arrays are searched depth first in member order; the first change
            // stops the whole walk.
            if (breakOneType(m)) return true;
        }
    } else if (v.is_array()) {
        // Array elements are only recursed into, and a scalar passed in directly returns false, so
        // an array of scalars such as [1,2] is never changed.
        for (auto& m : v)
            if (breakOneType(m)) return true;
    }
    return false;
}

std::string hostName(const std::string& hostHeader) {
    // A bracketed IPv6 host keeps its brackets and drops the port. A named or IPv4 host is lowered
    // and cut at the first colon, so "LocalHost:8080" gives "localhost".
    if (!hostHeader.empty() && hostHeader[0] == '[') return hostHeader.substr(0, hostHeader.find(']') + 1);
    return lowerCopy(hostHeader.substr(0, hostHeader.find(':')));
}

bool isLoopback(const std::string& addr) {
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr == "::ffff:127.0.0.1";
}

std::string shopPage() {
    return "<!doctype html><meta charset=utf-8><title>积分商店（模拟）</title>"
           "<h1>积分商店（模拟网关）</h1><p>这里是模拟网关的购买页面。用兑换码 LUMORA-DEMO-100 可以加 100 积分。</p>";
}

std::string homePage() {
    return "<!doctype html><meta charset=utf-8><title>Lumora 模拟网关</title>"
           "<h1>Lumora 模拟网关</h1><p>这是本机的模拟网关，只给开发和测试用。</p>";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// GatewaySim.

GatewaySim::GatewaySim(SimOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
    // Members are filled under mu, as on every later reset.
    std::lock_guard lock(impl_->mu);
    impl_->populate();
}

// Runs stop(), so the servers and background threads are stopped and joined before Impl is
// destroyed.
GatewaySim::~GatewaySim() { stop(); }

std::shared_ptr<const std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Returns null when the file cannot be opened; otherwise the whole file is read in binary
    // mode.
    if (!in) return nullptr;
    return std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

std::string findOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    // With PATH unset, a short default list is searched.
    std::string p = path ? path : "/usr/bin:/bin";
    size_t i = 0;
    // Using <= lets the last segment after the final colon be checked. Empty segments are skipped,
    // and the first executable found wins.
    while (i <= p.size()) {
        size_t j = p.find(':', i);
        if (j == std::string::npos) j = p.size();
        std::string dir = p.substr(i, j - i);
        if (!dir.empty()) {
            std::string cand = dir + "/" + name;
            if (access(cand.c_str(), X_OK) == 0) return cand;
        }
        i = j + 1;
    }
    return {};
}
}  // namespace

bool GatewaySim::start() {
    Impl& s = *impl_;
    // Cleared before the servers start, so spawn() works again after an earlier stop().
    s.stopping = false;

    // Desktop downloads.
    s.updateBytes = s.opts.updateFile.empty() ? nullptr : readWhole(s.opts.updateFile);
    // Without a readable update file, a small shell script naming the configured version is served
    // instead.
    if (!s.updateBytes)
        s.updateBytes = std::make_shared<const std::string>("#!/bin/sh\necho \"Lumora " + s.opts.updateVersion +
                                                            " (simulated update)\"\n");
    // An explicit ffmpeg file is preferred over a search of PATH. If neither can be read, a fixed
    // script is served.
    std::string ff = s.opts.ffmpegFile.empty() ? findOnPath("ffmpeg") : s.opts.ffmpegFile;
    s.ffmpegBytes = ff.empty() ? nullptr : readWhole(ff);
    if (!s.ffmpegBytes)
        s.ffmpegBytes = std::make_shared<const std::string>(
            "#!/bin/sh\n# stand-in ffmpeg of the gateway simulator\necho \"ffmpeg version sim-stub\"\n");

    std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-sim-XXXXXX").string();
    // mkdtemp replaces the X's in place. On failure mediaDir keeps its previous value.
    if (mkdtemp(tmpl.data())) s.mediaDir = tmpl;

    auto setup = [&s](httplib::Server& srv, bool storageSide) {
        // Each server gets a pool of at least four threads, whatever opts.threads says.
        const int n = std::max(4, s.opts.threads);
        srv.new_task_queue = [n] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
        // Idle kept-alive connections close after one second, while one connection may carry up to
        // 10000 requests.
        srv.set_keep_alive_timeout(1);
        srv.set_keep_alive_max_count(10000);
        // Headers and body go out as separate writes: without this, Nagle's algorithm and the
        // client's delayed ACK add about 40 ms to every answer on a kept-alive connection.
        srv.set_tcp_nodelay(true);
        // Request bodies may be up to 512 MiB (512 << 20 bytes).
        srv.set_payload_max_length(512u << 20);
        srv.set_read_timeout(30, 0);
        srv.set_write_timeout(30, 0);
        auto handle = [&s, storageSide](const httplib::Request& hreq, httplib::Response& hres,
                                        const httplib::ContentReader* reader) {
            SimRequest req;
            req.method = hreq.method;
            req.path = hreq.path;
            auto q = hreq.target.find('?');
            if (q != std::string::npos) req.rawQuery = hreq.target.substr(q + 1);
            for (const auto& [k, v] : hreq.params) req.params.emplace(k, v);
            // Header names are lowered, so later lookups such as "authorization" match whatever
            // case the client sent.
            for (const auto& [k, v] : hreq.headers) req.headers.emplace(lowerCopy(k), v);
            req.remote = hreq.remote_addr;
            req.storageSide = storageSide;
            if (reader) {
                if (hreq.is_multipart_form_data()) {
                    // A part's header starts a new form entry; the data callback appends to the
                    // last entry. Data arriving before any header is dropped.
                    req.isForm = true;
                    (*reader)(
                        [&](const httplib::MultipartFormData& part) {
                            req.form.push_back({part.name, part.filename, part.content_type, ""});
                            return true;
                        },
                        [&](const char* data, size_t len) {
                            if (!req.form.empty()) req.form.back().content.append(data, len);
                            return true;
                        });
                } else {
                    (*reader)([&](const char* data, size_t len) {
                        req.body.append(data, len);
                        return true;
                    });
                }
            }
            // Parsing without exceptions leaves a discarded value for a non-JSON body, which
            // field() and record() then treat as absent.
            if (!req.isForm && !req.body.empty()) req.jsonBody = json::parse(req.body, nullptr, false);
            s.serve(req, hres);
        };
        // Only GET, POST and DELETE are routed, and only POST reads a body through the content
        // reader.
        srv.Get(".*", [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
        srv.Post(".*", [handle](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
            handle(q, r, &c);
        });
        srv.Delete(".*", [handle](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); });
    };
    setup(s.api, false);
    setup(s.storage, true);

    // A positive port is bound exactly, and failure gives -1; otherwise any free port is bound and
    // its number kept.
    s.apiPort = s.opts.port > 0 ? (s.api.bind_to_port(s.opts.host, s.opts.port) ? s.opts.port : -1)
                                : s.api.bind_to_any_port(s.opts.host);
    s.storePort = s.opts.storagePort > 0
                      ? (s.storage.bind_to_port(s.opts.host, s.opts.storagePort) ? s.opts.storagePort : -1)
                      : s.storage.bind_to_any_port(s.opts.host);
    // If either bind failed, stop() tears down what was set up, including the media directory.
    if (s.apiPort <= 0 || s.storePort <= 0) {
        stop();
        return false;
    }
    // The listen threads capture Impl, which outlives them because stop() joins them.
    s.apiThread = std::thread([&s] { s.api.listen_after_bind(); });
    s.storageThread = std::thread([&s] { s.storage.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun.
    while (!s.api.is_running() || !s.storage.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void GatewaySim::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.stopMu);
        s.stopping = true;
    }
    s.stopCv.notify_all();
    // Setting stopping first, under stopMu, wakes sleeping latency and throttle waits so the
    // servers can finish their handlers and stop.
    s.api.stop();
    s.storage.stop();
    // The joinable checks and the clearing of mediaDir let stop() run more than once, as when
    // start() failed and the destructor runs later.
    if (s.apiThread.joinable()) s.apiThread.join();
    if (s.storageThread.joinable()) s.storageThread.join();
    std::vector<Impl::Worker> workers;
    {
        std::lock_guard lock(s.workersMu);
        workers.swap(s.workers);
    }
    for (auto& w : workers) w.thread.join();
    if (!s.mediaDir.empty()) {
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing during teardown.
        std::filesystem::remove_all(s.mediaDir, ec);
        s.mediaDir.clear();
    }
}

int GatewaySim::port() const { return impl_->apiPort; }
int GatewaySim::storagePort() const { return impl_->storePort; }
std::string GatewaySim::url() const { return impl_->gatewayURL(); }
std::string GatewaySim::storageURL() const { return impl_->storageURL(); }

void GatewaySim::setFaults(const json& patch) {
    std::lock_guard lock(impl_->mu);
    // JSON merge patch: members are added or replaced, and a member set to null deletes that
    // fault. A non-object patch is ignored.
    if (patch.is_object()) impl_->faults.merge_patch(patch);
}

json GatewaySim::faults() const { return impl_->faultsCopy(); }

void GatewaySim::resetFaults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults = impl_->opts.faults.is_object() ? impl_->opts.faults : json::object();
    // Counters are cleared too, so override budgets given by "times" start again.
    impl_->failCounters.clear();
}

void GatewaySim::reset() { impl_->resetState(); }

size_t GatewaySim::backgroundThreads() const {
    std::lock_guard lock(impl_->workersMu);
    // Finished threads are reaped first, so the count includes only work not yet seen as done.
    impl_->reapWorkers();
    return impl_->workers.size();
}

json GatewaySim::requests() const {
    std::lock_guard lock(impl_->logMu);
    json out = json::array();
    // Returns a copy, so callers can keep it while new requests are logged.
    for (const auto& e : impl_->log) out.push_back(e);
    return out;
}

void GatewaySim::clearRequests() {
    std::lock_guard lock(impl_->logMu);
    impl_->log.clear();
}

json GatewaySim::addAccount(const json& wanted) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    // Defaults: username user<N> from the next id, email under that name, a fixed password and 100
    // credits. Same defaults as POST /__sim/accounts.
    std::string name = wanted.value("username", "user" + std::to_string(s.nextAccount));
    if (s.accountByName(name)) return json{{"error", "exists"}};
    Account& a =
        s.createAccount(name, wanted.value("email", name + "@lumora.local"), wanted.value("password", "pass1234"),
                        wanted.value("credits", 100.0), "测试账号初始积分");
    json out{{"id", a.id}};
    // A token or API key is issued only when asked, under the same lock as the account's creation.
    if (wanted.value("token", false)) out["token"] = s.issueToken(a);
    if (wanted.value("api_key", false)) out["api_key"] = s.issueKey(a);
    return out;
}

json GatewaySim::account(const std::string& username) const {
    Impl& s = *impl_;
    std::lock_guard lock(s.mu);
    Account* a = s.accountByName(username);
    // An unknown name gives JSON null, not an error object.
    if (!a) return nullptr;
    json out = s.userJSON(*a);
    out["has_api_key"] = !a->apiKey.empty();
    out["credit_logs"] = a->creditLogs.size();
    return out;
}

// ---------------------------------------------------------------------------------------
// One request.

void GatewaySim::Impl::serve(SimRequest& req, httplib::Response& hres) {
    const json f = faultsCopy();
    // The epoch at arrival decides below whether a reset happened while this request slept.
    const uint64_t startEpoch = epoch.load();
    SimResponse res;
    // Control paths exist only on the gateway server; on the storage server the same path goes
    // through the normal storage routes.
    const bool control = !req.storageSide && req.path.rfind("/__sim/", 0) == 0;
    // A request still waiting out its latency when the state is reset belongs to the old state:
    // it is neither served from the new one nor logged there.
    bool stale = false;
    if (control) {
        res = isLoopback(req.remote) ? controlRoute(req) : SimResponse::detail(403, "forbidden");
    } else {
        if (const json* lat = longestPrefix(f, "latency", req.method, req.path)) {
            // Latency is a number of milliseconds or an object {"ms", "jitter"}.
            int ms = lat->is_number() ? lat->get<int>() : lat->value("ms", 0);
            int jitter = lat->is_object() ? lat->value("jitter", 0) : 0;
            if (jitter > 0) {
                std::lock_guard lock(mu);
                // Jitter is uniform in 0..jitter inclusive: {"ms":100,"jitter":50} waits 100 to
                // 150 ms. The rng is shared, hence mu.
                ms += static_cast<int>(rng() % static_cast<uint64_t>(jitter + 1));
            }
            // The sleep's result is not checked; the epoch comparison below decides what happens
            // next.
            if (ms > 0) sleepFor(std::chrono::milliseconds(ms), startEpoch);
        }
        stale = epoch.load() != startEpoch;
        res = stale             ? SimResponse::detail(503, "模拟网关已重置")
              : req.storageSide ? storageRoute(req, f)
                                : route(req, f);
    }

    // Control calls and stale requests are left out of the log, so tests watching it see only
    // requests served from the current state.
    if (!control && !stale) record(req, res);

    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    if (res.download && !res.download->empty()) {
        auto data = res.download;
        const bool truncate = f.value("truncate_downloads", false);
        const int64_t bps = f.value("download_bytes_per_sec", int64_t{0});
        const size_t total = data->size();
        // Truncation sends half and then breaks off: a 1000-byte file stops after 500 bytes.
        const size_t limit = truncate ? total / 2 : total;
        auto piece = [this, data, limit, bps](size_t offset, size_t length, httplib::DataSink& sink) {
            // Returning false aborts the connection: at the truncation limit, or when the
            // simulator is stopping.
            if (offset >= limit || stopping) return false;
            size_t n = std::min({length, size_t{64 * 1024}, limit - offset});
            if (bps > 0) {
                // Throttled pieces are at most a tenth of the rate, at least one byte, each
                // followed by a proportional sleep. With 100000 B/s a piece is up to 10000 bytes
                // and waits 100 ms, about 100 KB/s overall.
                n = std::min(n, static_cast<size_t>(std::max<int64_t>(1, bps / 10)));
                // A stop during the throttle sleep aborts the transfer instead of finishing it
                // slowly.
                if (!sleepFor(std::chrono::milliseconds(n * 1000 / bps))) return false;
            }
            return sink.write(data->data() + offset, n);
        };
        if (f.value("chunked_downloads", false)) {
            // No Content-Length: the body ends with the last chunk (or breaks off when truncated).
            hres.set_chunked_content_provider(res.contentType,
                                              [piece, limit, total](size_t offset, httplib::DataSink& sink) {
                                                  // Only an untruncated body reaches the total and
                                                  // ends properly with done(). A truncated one returns
                                                  // false at the limit, so the chunked stream ends
                                                  // without its final chunk.
                                                  if (offset >= total) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  if (offset >= limit) return false;
                                                  return piece(offset, total - offset, sink);
                                              });
        } else {
            // With a declared length of `total`, a truncated body closes before Content-Length is
            // reached.
            hres.set_content_provider(total, res.contentType, piece);
        }
    } else {
        // A download that exists but is empty is sent as an empty body, not the JSON body.
        hres.set_content(res.download ? std::string() : res.body, res.contentType);
    }
}

SimResponse GatewaySim::Impl::route(SimRequest& req, const json& f) {
    // Redirects to a subdomain or another host name of this same server. They apply to
    // requests that came to "localhost", so the redirected request is not sent on again.
    if (const json* r = longestPrefix(f, "redirect", req.method, req.path)) {
        std::string to = r->is_string() ? r->get<std::string>() : r->value("to", "");
        // A redirect fault is a target string or an object {"to", "status"}; the status defaults
        // to 307.
        int status = r->is_object() ? r->value("status", 307) : 307;
        std::string target;
        const std::string host = hostName(req.header("host"));
        // The host check means the request after the redirect, arriving under another name, is not
        // redirected again.
        if (to == "subdomain" && host == "localhost") target = "http://sub.localhost:" + std::to_string(apiPort);
        if (to == "other-host" && host == "localhost") target = "http://127.0.0.1:" + std::to_string(apiPort);
        if (to.rfind("http", 0) == 0 && host == "localhost") target = to;
        if (!target.empty()) {
            SimResponse res = SimResponse::detail(status, "moved");
            res.headers["Location"] = target + req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
            return res;
        }
    }
    if (const json* o = longestPrefix(f, "override", req.method, req.path)) {
        int times = o->value("times", -1);
        bool apply;
        {
            std::lock_guard lock(mu);
            // The budget is counted per exact request path, not per fault key, so /v1/a and /v1/b
            // under one "/v1/" override each get their own "times".
            apply = takeFault("override " + req.path, times);
        }
        if (apply) {
            SimResponse res;
            res.status = o->value("status", 200);
            // "raw" sends the text as given, for bodies that are not valid JSON; otherwise "body"
            // is serialised JSON.
            if (o->contains("raw")) {
                res.body = (*o)["raw"].get<std::string>();
                res.contentType = o->value("content_type", "application/json");
            } else {
                res.body = o->value("body", json::object()).dump();
            }
            // Overrides and redirects return here, before the damage faults below, so they are
            // never damaged.
            return res;
        }
    }
    if (isApiPath(req.path)) {
        double rate = f.value("fail_rate", 0.0);
        if (rate > 0) {
            bool fail;
            {
                std::lock_guard lock(mu);
                // Each API request fails with this probability; fail_rate 0.25 fails about one in
                // four.
                fail = std::uniform_real_distribution<double>(0, 1)(rng) < rate;
            }
            if (fail) return SimResponse::detail(500, "模拟网关临时故障，请稍后重试");
        }
    }

    // Account routes are tried first, then media routes; the first to answer wins, and unmatched
    // paths fall to the fixed pages or 404.
    std::optional<SimResponse> res = accountRoutes(req, f);
    if (!res) res = mediaRoutes(req, f);
    if (!res) {
        if (req.path == "/shop") {
            res = SimResponse::html(200, shopPage());
        } else if (req.path == "/" || req.path == "/index.html") {
            res = SimResponse::html(200, homePage());
        } else {
            res = SimResponse::detail(404, "Not Found");
        }
    }

    // Answers damaged on purpose.
    if (res->status < 400 && !res->download && res->contentType == "application/json") {
        if (listMatches(f.value("malformed_json", json::array()), req.path)) {
            // Keeps the first half and appends HTML: `{"a":1}` (7 characters) becomes `{"a<html>`.
            res->body = res->body.substr(0, res->body.size() / 2) + "<html>";
        } else if (listMatches(f.value("wrong_types", json::array()), req.path)) {
            json v = json::parse(res->body, nullptr, false);
            if (!v.is_discarded() && breakOneType(v)) res->body = v.dump();
        }
        // Padding comes after the other damage, so it is added only when the body still parses as
        // an object; a malformed body is left as it is.
        if (const json* pad = longestPrefix(f, "pad_bytes", req.method, req.path)) {
            json v = json::parse(res->body, nullptr, false);
            if (v.is_object() && pad->is_number_integer()) {
                // Adds a "padding" member of that many 'x' characters, to make a large body.
                v["padding"] = std::string(pad->get<size_t>(), 'x');
                res->body = v.dump();
            }
        }
    }
    return *res;
}

void GatewaySim::Impl::record(const SimRequest& req, const SimResponse& res) {
    json e;
    e["side"] = req.storageSide ? "storage" : "gateway";
    e["method"] = req.method;
    e["path"] = req.path;
    e["query"] = req.rawQuery;
    e["host"] = req.header("host");
    const std::string auth = req.header("authorization");
    // The header is looked up by its lowered name, as stored by the server handler.
    const bool hasAuth = req.headers.count("authorization") > 0;
    e["authorization"] = hasAuth ? "present" : "absent";
    std::string cred = "absent";
    if (hasAuth) {
        std::string value = trimCopy(auth);
        // A "bearer" prefix is stripped in any case: "Bearer abc" gives "abc". Sessions are
        // checked before API keys, under mu, since both tables belong to the shared state.
        if (lowerCopy(value.substr(0, 6)) == "bearer") value = trimCopy(value.substr(6));
        std::lock_guard lock(mu);
        if (value.empty())
            cred = "empty";
        else if (sessions.count(value))
            cred = "token";
        else if (keys.count(value))
            cred = "api-key";
        else
            cred = "unknown";
    }
    e["credential"] = cred;
    e["x_client"] = req.headers.count("x-client") ? json(req.header("x-client")) : json();
    std::string ct = req.header("content-type");
    // Parameters are dropped: "multipart/form-data; boundary=..." is logged as
    // "multipart/form-data".
    e["content_type"] = ct.substr(0, ct.find(';'));
    json cookies = json::array();
    std::string cookie = req.header("cookie");
    size_t i = 0;
    while (i < cookie.size()) {
        size_t j = cookie.find(';', i);
        if (j == std::string::npos) j = cookie.size();
        std::string part = trimCopy(cookie.substr(i, j - i));
        // Only cookie names are logged: "a=1; b=2" gives ["a","b"].
        if (!part.empty()) cookies.push_back(part.substr(0, part.find('=')));
        i = j + 1;
    }
    e["cookies"] = cookies;
    if (req.isForm) {
        json form = json::array();
        for (const auto& p : req.form) {
            json part{{"name", p.name}, {"size", p.content.size()}};
            // File parts log name, filename, type and size but never content; text values are cut
            // at 2048 bytes.
            if (!p.filename.empty()) {
                part["filename"] = p.filename;
                part["content_type"] = p.contentType;
            } else {
                part["value"] = p.content.size() <= 2048 ? p.content : p.content.substr(0, 2048);
            }
            form.push_back(part);
        }
        e["form"] = form;
    } else if (!req.body.empty()) {
        if (!req.jsonBody.is_discarded()) {
            json body = req.jsonBody;
            // A top-level "password" member is masked; nested ones are logged as sent.
            if (body.is_object() && body.contains("password")) body["password"] = "***";
            e["json"] = body;
        } else {
            // A non-JSON body is logged only by its size.
            e["body_size"] = req.body.size();
        }
    }
    e["status"] = res.status;
    // Milliseconds since logEpoch, taken when the answer is ready, so injected latency is
    // included.
    e["ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - logEpoch).count();
    std::lock_guard lock(logMu);
    // logSeq is never reset here or in clears, so "since" queries stay valid across log clears and
    // resets.
    e["seq"] = ++logSeq;
    log.push_back(std::move(e));
    while (log.size() > 20000) log.pop_front();
}

SimResponse GatewaySim::Impl::controlRoute(SimRequest& req) {
    const std::string& p = req.path;
    // A missing or non-JSON body acts as an empty object, so the value() defaults below apply.
    const json body = req.jsonBody.is_discarded() ? json::object() : req.jsonBody;
    if (p == "/__sim/requests" && req.method == "GET") {
        json out = json::array();
        int64_t since = 0;
        try {
            // An absent or unparsable "since" means 0, that is, the whole log; stoll takes a
            // numeric prefix, so "12abc" gives 12.
            since = req.param("since").empty() ? 0 : std::stoll(req.param("since"));
        } catch (...) {}
        std::lock_guard lock(logMu);
        for (const auto& e : log)
            if (e.value("seq", int64_t{0}) > since) out.push_back(e);
        return SimResponse::of(200, json{{"requests", out}});
    }
    // Log clear, fault reset and state reset act on any method.
    if (p == "/__sim/requests/clear") {
        std::lock_guard lock(logMu);
        log.clear();
        return SimResponse::of(200, json{{"ok", true}});
    }
    if (p == "/__sim/faults") {
        std::lock_guard lock(mu);
        // GET only reads the faults; POST merges the body as a merge patch first.
        if (req.method == "POST" && body.is_object()) faults.merge_patch(body);
        return SimResponse::of(200, faults);
    }
    if (p == "/__sim/faults/reset") {
        std::lock_guard lock(mu);
        faults = opts.faults.is_object() ? opts.faults : json::object();
        failCounters.clear();
        return SimResponse::of(200, faults);
    }
    if (p == "/__sim/reset") {
        // resetState() joins background workers while this server thread waits. Control requests
        // themselves are never logged, so the reply is not logged either.
        resetState();
        return SimResponse::of(200, json{{"ok", true}});
    }
    if (p == "/__sim/accounts" && req.method == "POST") {
        std::lock_guard lock(mu);
        std::string name = body.value("username", "user" + std::to_string(nextAccount));
        if (accountByName(name)) return SimResponse::detail(409, "用户名已被占用");
        Account& a =
            createAccount(name, body.value("email", name + "@lumora.local"), body.value("password", "pass1234"),
                          body.value("credits", 100.0), "测试账号初始积分");
        json out{{"id", a.id}};
        if (body.value("token", false)) out["token"] = issueToken(a);
        if (body.value("api_key", false)) out["api_key"] = issueKey(a);
        return SimResponse::of(200, out);
    }
    if (p.rfind("/__sim/accounts/", 0) == 0) {
        std::lock_guard lock(mu);
        // 16 is the length of "/__sim/accounts/", so the rest of the path is the username.
        Account* a = accountByName(p.substr(16));
        if (!a) return SimResponse::detail(404, "no such account");
        // POST with a numeric "credits" sets the balance outright; any other call just returns the
        // account.
        if (req.method == "POST" && body.contains("credits") && body["credits"].is_number())
            a->credits = body["credits"].get<double>();
        json out = userJSON(*a);
        out["has_api_key"] = !a->apiKey.empty();
        return SimResponse::of(200, out);
    }
    if (p == "/__sim/redeem-codes" && req.method == "POST") {
        std::lock_guard lock(mu);
        std::string code = body.value("code", "");
        if (code.empty()) return SimResponse::detail(400, "code missing");
        // A repeated code replaces the old amount; the amount defaults to 10.
        codes[code] = {body.value("amount", 10.0), ""};
        return SimResponse::of(200, json{{"ok", true}});
    }
    if (p == "/__sim/day" && req.method == "POST") {
        std::lock_guard lock(mu);
        // Sets the offset absolutely, not added to the old one, and replies with the resulting day
        // from today().
        dayOffset = body.value("offset", int64_t{0});
        return SimResponse::of(200, json{{"day", today()}});
    }
    return SimResponse::detail(404, "Not Found");
}

}  // namespace lumora::sim
