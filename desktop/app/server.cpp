// The loopback HTTP server: page, bridge, event stream and local routes.
//
// ---------------------------------------------------------------------------------------------
// The page's side of the bridge (what /bridge.js installs, from desktop/app/bridge.js; index.html
// loads it first in its head, as an external script because the page's Content-Security-Policy
// forbids inline ones):
//
//   window.lumora.call(method, ...args) -> Promise
//       Resolves with the method's result (JSON; null for methods without one, and for absent
//       records and lists). Rejects with an Error whose message is the native error text; the
//       method's other results are dropped. Arguments are sent as a JSON array (undefined
//       becomes null). Many calls may run at once; each runs on a native thread of its own.
//       A transport failure rejects with "无法连接到程序"; an unknown method rejects with
//       "未知的调用: <method>".
//   window.lumora.on(name, callback) -> function that removes this callback
//       callback(value) runs for every native event of that name ("composeProgress",
//       "updateProgress"). Several callbacks per name are allowed.
//   window.lumora.off(name[, callback])
//       Removes that callback, or every callback of the name.
//
// window.lumora is frozen and cannot be replaced.
//
// On the wire:
//   GET  /bridge/events?client=<id>         one server-sent-events stream per page. Every
//        message is a default "message" event whose data is one JSON object:
//          {"kind":"result","id":<n>,"result":<value>}  or  {"kind":"result","id":<n>,"error":"<text>"}
//          {"kind":"event","name":"<name>","data":<value>}
//        Each message carries an SSE id; a reconnecting EventSource sends Last-Event-ID and
//        gets what it missed. Results for a page that is not connected wait for it.
//   POST /bridge/<Method>?client=<id>&call=<n>   body: JSON array of arguments. Answers 202
//        {} at once; the result arrives on the page's stream with "id": n.
//   POST /bridge/resync?client=<id>          body: JSON array of call numbers the page still
//        waits for (sent when its stream opens again after a break). Answers 200
//        {"running":[numbers still running],"answers":[the kept result messages of the others]};
//        a call in neither was answered and its answer is no longer kept (the page ends it
//        with a clear text). Answers are kept per page: the last 256 or 4 MB, and the newest.
//   POST /bridge/<Method>                    (no client/call) synchronous, for scripts and
//        tests: 200 {"result": <value>} or 200 {"error": "<text>"}.
//   Both POST forms: unknown method 404 {"error": ..}; a body that is not a JSON array 400
//   {"error": ..}; while the program ends 503 {"error": ..}.
//
// Access: every request needs Host 127.0.0.1:<port> or localhost:<port> (else 403), and the
// run's token, either as the cookie that GET /?token=<token> sets (then a redirect to /) or
// as "Authorization: Bearer <token>" (else 403). A POST whose Origin is present and is not
// this server is refused with 403. No CORS headers are ever sent.
// ---------------------------------------------------------------------------------------------
#include "app/server.h"

#include "app/event_hub.h"

#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <set>
#include <unordered_map>

namespace lumora {

// desktop/app/bridge.js, built in as text (cmake/bridge_script.cpp.in).
extern const std::string_view kBridgeScriptText;

namespace {

// POST /bridge/<this>: a page asks which of its calls were answered while its stream was down.
// Bound methods are upper camel case, so it never shadows one.
constexpr std::string_view kResyncPath = "resync";
// The most call numbers one resync may ask about (a page has a few hundred calls at most).
constexpr size_t kMaxResyncCalls = 10000;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool sameSecret(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string contentTypeFor(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".wasm", "application/wasm"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto it = types.find(lower(std::string(path.substr(dot))));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// What the page may load and run; script only from this server, so no inline script.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
    "form-action 'self'";

bool validClientId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::optional<uint64_t> parseUint(const std::string& s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Runs a bound method; an exception from inside a method becomes its error text.
BridgeReply runMethod(const Bridge& bridge, const std::string& name, const json& args) {
    try {
        return bridge.call(name, args);
    } catch (const std::exception& e) {
        return replyError(Error::of(std::string("内部错误: ") + e.what()));
    } catch (...) {
        return replyError(Error::of("内部错误"));
    }
}

// Counts running bridge calls so the program can give them a moment before it exits.
struct CallCounter {
    std::mutex mu;
    mutable std::condition_variable cv;
    int running = 0;
    void enter() {
        std::lock_guard lock(mu);
        ++running;
    }
    void leave() {
        std::lock_guard lock(mu);
        if (--running == 0) cv.notify_all();
    }
};

// ---- answers ------------------------------------------------------------------------------
// Every answer goes out through queueAnswer: the library writes it, counts its length and
// answers HEAD without a body.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

MHD_Response* bufferResponse(std::string body) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
    if (!r) delete owned;
    return r;
}

MHD_Result queueAnswer(MHD_Connection* c, int status, MHD_Response* r, const std::string& type,
                       const HeaderList& headers = {}) {
    if (!r) return MHD_NO;  // out of memory: drop the connection
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (!type.empty()) MHD_add_response_header(r, "Content-Type", type.c_str());
    // A header the library refuses (a line break in a value) is left out, never sent half.
    for (const auto& [k, v] : headers) MHD_add_response_header(r, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result answerText(MHD_Connection* c, int status, std::string body, const std::string& type,
                      const HeaderList& headers = {}) {
    return queueAnswer(c, status, bufferResponse(std::move(body)), type, headers);
}

MHD_Result answerJSON(MHD_Connection* c, int status, const json& body) {
    return answerText(c, status, dumpWireJSON(body), "application/json");
}

MHD_Result answerError(MHD_Connection* c, int status, const std::string& text) {
    return answerJSON(c, status, json{{"error", text}});
}

// ---- requests -----------------------------------------------------------------------------
struct Incoming {
    std::string method;
    std::string path;                                 // decoded, without the query
    std::multimap<std::string, std::string> query;    // decoded
    std::multimap<std::string, std::string> headers;  // names lower-cased, every value kept

    bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasParam(const std::string& name) const { return query.count(name) > 0; }
    std::string param(const std::string& name) const {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    }
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (key) static_cast<Incoming*>(cls)->headers.emplace(lower(key), value ? value : "");
    return MHD_YES;
}

// What the server keeps for one request from its first line to its end.
struct RequestState {
    std::string target;     // as received
    bool started = false;   // headers were read and checked
    bool answered = false;  // an answer is queued; any body still arriving is dropped
    Incoming in;
    std::string body;
    std::function<void()> onEnd;  // runs once the request is over (written or abandoned)
};

// ---- bodies produced while they are written ---------------------------------------------------
// A route's stream pushes bytes through a sink; the library pulls them. The stream runs on a
// thread of its own and may run ahead by a bounded amount. A stream that fails aborts the
// answer (the client sees a cut connection, never a clean end).
//
// A source that sends nothing for `stall` (a gateway that stopped answering) is given up: the
// answer is cut and the source is told to stop (`abort`), so no connection thread waits on it
// for good.
class StreamPump {
public:
    StreamPump(StreamBody body, std::function<void()> abort, std::chrono::milliseconds stall)
        : body_(std::move(body)), abort_(std::move(abort)), stall_(stall) {}
    ~StreamPump() {
        bool running;
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
            running = started_ && !finished_;
            cv_.notify_all();
        }
        if (running && abort_) abort_();
        if (producer_.joinable()) producer_.join();
    }

    ssize_t read(char* buf, size_t max) {
        std::unique_lock lock(mu_);
        if (!started_) {
            started_ = true;
            try {
                producer_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
        }
        if (!cv_.wait_for(lock, stall_, [&] { return !chunks_.empty() || finished_; }))
            return MHD_CONTENT_READER_END_WITH_ERROR;
        if (chunks_.empty()) return failed_ ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
        std::string& front = chunks_.front();
        size_t n = std::min(max, front.size() - frontAt_);
        std::memcpy(buf, front.data() + frontAt_, n);
        frontAt_ += n;
        queued_ -= n;
        if (frontAt_ == front.size()) {
            chunks_.pop_front();
            frontAt_ = 0;
        }
        cv_.notify_all();
        return static_cast<ssize_t>(n);
    }

private:
    static constexpr size_t kAhead = 1u << 20;

    void run() {
        bool ok = false;
        try {
            ok = body_([this](const char* d, size_t n) {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return cancelled_ || queued_ < kAhead; });
                if (cancelled_) return false;
                if (n == 0) return true;
                chunks_.emplace_back(d, n);
                queued_ += n;
                cv_.notify_all();
                return true;
            });
        } catch (...) {
            ok = false;
        }
        std::lock_guard lock(mu_);
        finished_ = true;
        failed_ = !ok;
        cv_.notify_all();
    }

    StreamBody body_;
    std::function<void()> abort_;
    std::chrono::milliseconds stall_;
    std::thread producer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    size_t frontAt_ = 0;
    size_t queued_ = 0;
    bool started_ = false, finished_ = false, failed_ = false, cancelled_ = false;
};

// A route's file, read from the descriptor the route checked. The answer promised `length`
// bytes: a file that ends sooner (it shrank while being sent) cuts the connection, since the
// promised length cannot be kept, instead of waiting for bytes that never come.
class FileSender {
public:
    FileSender(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
    ~FileSender() { ::close(fd_); }

    ssize_t read(char* buf, size_t max) {
        if (left_ == 0) return MHD_CONTENT_READER_END_OF_STREAM;
        size_t want = static_cast<size_t>(std::min<uint64_t>(max, left_));
        ssize_t n;
        do {
            n = ::pread(fd_, buf, want, static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
        offset_ += static_cast<uint64_t>(n);
        left_ -= static_cast<uint64_t>(n);
        return n;
    }

private:
    int fd_;
    uint64_t offset_;
    uint64_t left_;
};

// One page's event stream on one connection: a hello, then whatever the hub has for the page,
// or a comment when it has nothing for a while.
struct EventStream {
    std::shared_ptr<EventHub> hub;
    std::string client;
    uint64_t connection = 0;
    std::chrono::milliseconds heartbeat{};
    std::string pending = "retry: 1000\n\n";
    size_t at = 0;

    ~EventStream() { hub->detach(client, connection); }

    ssize_t read(char* buf, size_t max) {
        if (at >= pending.size()) {
            pending.clear();
            at = 0;
            switch (hub->next(client, connection, heartbeat, pending)) {
                case EventHub::Wait::Closed:
                    return MHD_CONTENT_READER_END_OF_STREAM;
                case EventHub::Wait::Idle:
                    pending = ":\n\n";
                    break;
                case EventHub::Wait::Ready:
                    break;
            }
        }
        size_t n = std::min(max, pending.size() - at);
        std::memcpy(buf, pending.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }
};

template <typename T>
MHD_Response* pulledResponse(std::unique_ptr<T> source, uint64_t size = MHD_SIZE_UNKNOWN) {
    T* raw = source.get();
    MHD_Response* r = MHD_create_response_from_callback(
        size, 64 * 1024,
        [](void* cls, uint64_t, char* buf, size_t max) { return static_cast<T*>(cls)->read(buf, max); }, raw,
        [](void* cls) { delete static_cast<T*>(cls); });
    if (r) source.release();
    return r;
}

// ---- connection limits --------------------------------------------------------------------
// Deadlines the library does not keep itself: its time-out is for idle connections, so a request
// that trickles in one byte at a time would hold its connection (and thread) for good. Each
// connection has at most one deadline: the end of its request's headers, then of its body; none
// while its answer is made or written. A thread of its own shuts a connection down when its
// deadline passes (through a duplicate of the socket, so a reused descriptor number is never hit).
//
// When more connections are open than the limit allows, the oldest that has not yet shown the
// token goes, so others filling the slots never lock the page (which shows it at once) out.
class ConnectionWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ConnectionWatch(ServerLimits limits) : limits_(limits) {}
    ~ConnectionWatch() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void opened(MHD_Connection* c, void** context) {
        auto conn = std::make_unique<Conn>();
        auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        conn->fd = info ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
        std::lock_guard lock(mu_);
        conn->serial = ++serial_;
        conn->deadline = now() + limits_.headers;
        *context = conn.get();
        Conn* added = conn.release();
        open_.insert(added);
        // Connections already shut down count no more, though the library has not closed them yet.
        size_t live = 0;
        Conn* oldest = nullptr;
        for (Conn* x : open_) {
            if (x->dropped) continue;
            ++live;
            if (!x->trusted && x->fd >= 0 && (!oldest || x->serial < oldest->serial)) oldest = x;
        }
        if (live > limits_.connections && oldest) drop(*oldest);
        cv_.notify_all();
    }
    void closed(void** context) {
        auto* conn = static_cast<Conn*>(*context);
        if (!conn) return;
        *context = nullptr;
        std::lock_guard lock(mu_);
        open_.erase(conn);
        if (conn->fd >= 0) ::close(conn->fd);
        delete conn;
    }

    // The request line of a later request on the connection is in: its headers get their time
    // from now, but never more than the deadline already set.
    void requestLine(MHD_Connection* c) {
        set(c, [&](Conn& x) {
            auto limit = now() + limits_.headers;
            if (!x.deadline || *x.deadline > limit) x.deadline = limit;
        });
    }
    // Headers (or the whole request) are in: no deadline while the answer is made and written.
    void requestIn(MHD_Connection* c) {
        set(c, [](Conn& x) { x.deadline.reset(); });
    }
    void bodyStarted(MHD_Connection* c) {
        set(c, [&](Conn& x) { x.deadline = now() + limits_.body; });
    }
    // The answer is written: the next request on the connection may come after an idle while.
    void completed(MHD_Connection* c) {
        set(c, [&](Conn& x) { x.deadline = now() + limits_.idle + limits_.headers; });
    }
    // The connection showed the run's token.
    void trusted(MHD_Connection* c) {
        set(c, [](Conn& x) { x.trusted = true; });
    }

private:
    struct Conn {
        int fd = -1;
        uint64_t serial = 0;
        bool trusted = false;
        bool dropped = false;  // shut down; the library closes it soon
        std::optional<TimePoint> deadline;
    };
    static TimePoint now() { return std::chrono::steady_clock::now(); }
    static void drop(Conn& x) {
        if (x.fd >= 0) ::shutdown(x.fd, SHUT_RDWR);
        x.dropped = true;
        x.deadline.reset();
    }

    template <typename F>
    void set(MHD_Connection* c, F&& change) {
        auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* conn = info ? static_cast<Conn*>(info->socket_context) : nullptr;
        if (!conn) return;
        std::lock_guard lock(mu_);
        change(*conn);
        cv_.notify_all();
    }

    void run() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            TimePoint t = now();
            std::optional<TimePoint> next;
            for (Conn* x : open_) {
                if (!x->deadline) continue;
                if (*x->deadline <= t)
                    drop(*x);
                else if (!next || *x->deadline < *next) {
                    next = x->deadline;
                }
            }
            if (next)
                cv_.wait_until(lock, *next);
            else
                cv_.wait(lock);
        }
    }

    const ServerLimits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<Conn*> open_;
    uint64_t serial_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A listening socket on 127.0.0.1 with SO_REUSEADDR only: SO_REUSEPORT would let a second
// instance share the port and receive half of this one's requests. The backlog is wide, as a
// page opens many connections at once (a grid of thumbnails, a burst of calls).
int listenOn(int port, int& boundPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 256) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    boundPort = ntohs(a.sin_port);
    return fd;
}

}  // namespace

struct Server::Impl {
    ServerOptions opts;
    MHD_Daemon* daemon = nullptr;
    int port = 0;
    std::string token;
    std::string cookieName;
    std::unordered_map<std::string, const PageAsset*> assets;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<CallCounter> calls = std::make_shared<CallCounter>();
    std::atomic<bool> refusing{false};
    std::unique_ptr<ConnectionWatch> watch;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool hostAllowed(const std::string& host) const {
        std::string h = lower(host);
        std::string p = ":" + std::to_string(port);
        return h == "127.0.0.1" + p || h == "localhost" + p;
    }
    bool originAllowed(const std::string& origin) const {
        std::string o = lower(origin);
        std::string p = ":" + std::to_string(port);
        return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
    }
    bool hasToken(const Incoming& req) const {
        std::string auth = req.header("authorization");
        if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer " && sameSecret(auth.substr(7), token)) return true;
        auto [from, to] = req.headers.equal_range("cookie");
        for (auto h = from; h != to; ++h) {
            std::string_view cookies = h->second;
            while (!cookies.empty()) {
                auto semi = cookies.find(';');
                std::string_view pair = cookies.substr(0, semi);
                cookies = semi == std::string_view::npos ? std::string_view() : cookies.substr(semi + 1);
                while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
                auto eq = pair.find('=');
                if (eq == std::string_view::npos || pair.substr(0, eq) != cookieName) continue;
                if (sameSecret(std::string(pair.substr(eq + 1)), token)) return true;
            }
        }
        return false;
    }

    // Answers and returns true when the request may not go on.
    bool refuse(MHD_Connection* c, const Incoming& req) {
        if (!hostAllowed(req.header("host"))) return answerError(c, 403, "禁止访问：主机名不对"), true;
        bool reading = req.method == "GET" || req.method == "HEAD";
        if (!reading && req.hasHeader("origin") && !originAllowed(req.header("origin")))
            return answerError(c, 403, "禁止访问：来源不对"), true;
        if (reading && req.path == "/" && req.hasParam("token")) {
            if (!sameSecret(req.param("token"), token)) return answerError(c, 403, "禁止访问：令牌不对"), true;
            watch->trusted(c);
            answerText(c, 302, std::string(), "",
                       {{"Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"},
                        {"Location", "/"},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"}});
            return true;
        }
        if (!hasToken(req)) return answerError(c, 403, "禁止访问：缺少令牌"), true;
        watch->trusted(c);
        return false;
    }

    MHD_Result get(MHD_Connection* c, const Incoming& req) {
        std::string path = req.path == "/" ? "/index.html" : req.path;
        if (auto it = assets.find(path); it != assets.end()) {
            const PageAsset& a = *it->second;
            bool hashed = path.rfind("/assets/", 0) == 0;
            HeaderList headers{{"Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache"}};
            if (path.ends_with(".html")) {
                headers.emplace_back("Content-Security-Policy", kPagePolicy);
                headers.emplace_back("Referrer-Policy", "no-referrer");
            }
            // The page's bytes live as long as the program: sent without a copy.
            MHD_Response* r =
                MHD_create_response_from_buffer(a.size, const_cast<char*>(a.data), MHD_RESPMEM_PERSISTENT);
            return queueAnswer(c, 200, r, contentTypeFor(a.path), headers);
        }
        if (path == "/bridge.js") {
            MHD_Response* r = MHD_create_response_from_buffer(
                kBridgeScriptText.size(), const_cast<char*>(kBridgeScriptText.data()), MHD_RESPMEM_PERSISTENT);
            return queueAnswer(c, 200, r, "text/javascript; charset=utf-8", {{"Cache-Control", "no-cache"}});
        }
        if (path == "/bridge/events") return events(c, req);
        if (opts.routes) {
            RouteRequest rr;
            rr.method = req.method;
            rr.path = req.path;
            rr.query = req.query;
            for (const auto& [k, v] : req.headers) rr.headers[k] = v;
            std::optional<RouteResponse> out;
            try {
                out = opts.routes(rr);
            } catch (const std::exception& e) {
                return answerError(c, 500, std::string("内部错误: ") + e.what());
            }
            if (out) return writeRoute(c, std::move(*out), opts.limits.stall);
        }
        return answerError(c, 404, "找不到: " + req.path);
    }

    static MHD_Result writeRoute(MHD_Connection* c, RouteResponse r, std::chrono::milliseconds stall) {
        std::string type = "application/octet-stream";
        HeaderList headers;
        for (const auto& [k, v] : r.headers) {
            std::string key = lower(k);
            if (key == "content-type")
                type = v;
            else if (key != "content-length" && key != "transfer-encoding" && key != "connection")
                headers.emplace_back(k, v);
        }
        if (r.file && r.file->length > 0) {
            // The handler's own descriptor, never a fresh open by name: the file it checked is
            // the file that is sent.
            const auto& file = r.file->fd;
            if (!file || !file->valid()) return answerError(c, 500, "内部错误: 文件没有打开");
            int copy = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return answerError(c, 500, "内部错误: 文件无法发送");
            auto sender = std::make_unique<FileSender>(copy, r.file->offset, r.file->length);
            return queueAnswer(c, r.status, pulledResponse(std::move(sender), r.file->length), type, headers);
        }
        if (r.stream && !r.file)
            return queueAnswer(
                c, r.status,
                pulledResponse(std::make_unique<StreamPump>(std::move(r.stream), std::move(r.abort), stall)), type,
                headers);
        return answerText(c, r.status, std::move(r.body), type, headers);
    }

    MHD_Result events(MHD_Connection* c, const Incoming& req) {
        std::string client = req.param("client");
        if (!validClientId(client)) return answerError(c, 400, "缺少页面标识");
        // A HEAD reads no stream: it must not take the page's stream over.
        if (req.method == "HEAD")
            return answerText(c, 200, std::string(), "text/event-stream", {{"Cache-Control", "no-store"}});
        std::optional<uint64_t> last;
        if (req.hasHeader("last-event-id")) last = parseUint(req.header("last-event-id"));
        auto stream = std::make_unique<EventStream>();
        stream->hub = hub;
        stream->client = client;
        stream->heartbeat = opts.heartbeat;
        stream->connection = hub->attach(client, last);
        return queueAnswer(c, 200, pulledResponse(std::move(stream)), "text/event-stream",
                           {{"Cache-Control", "no-store"}});
    }

    MHD_Result post(MHD_Connection* c, RequestState& st) {
        const Incoming& req = st.in;
        std::string method = req.path.substr(std::string_view("/bridge/").size());
        if (method == kResyncPath) return resync(c, st);
        if (refusing.load()) return answerError(c, 503, "程序正在退出");
        if (!opts.bridge || !opts.bridge->has(method)) return answerError(c, 404, "未知的调用: " + method);
        auto parsed = parseJSON(st.body);
        std::string().swap(st.body);  // a pasted picture is tens of MB: held once, as JSON
        if (!parsed.ok() || !parsed.value.is_array()) return answerError(c, 400, "调用参数必须是 JSON 数组");
        bool async = req.hasParam("client") || req.hasParam("call");
        if (!async) {
            calls->enter();
            // The call counts as running until its answer is written (or the caller has gone),
            // so a program that is ending still delivers it.
            st.onEnd = [calls = calls] { calls->leave(); };
            BridgeReply reply = runMethod(*opts.bridge, method, parsed.value);
            if (reply.error) return answerText(c, 200, dumpWireJSON(json{{"error", *reply.error}}), "application/json");
            std::string text = "{\"result\":";
            appendResultText(text, reply);
            text += '}';
            return answerText(c, 200, std::move(text), "application/json");
        }
        std::string client = req.param("client");
        auto id = parseUint(req.param("call"));
        if (!validClientId(client) || !id) return answerError(c, 400, "缺少页面标识或调用编号");
        calls->enter();
        hub->begin(client, *id);
        auto work = [hub = hub, calls = calls, bridge = opts.bridge, method, client, id = *id,
                     args = std::move(parsed.value)] {
            BridgeReply reply = runMethod(*bridge, method, args);
            json msg{{"kind", "result"}, {"id", id}};
            if (reply.error) {
                msg["error"] = *reply.error;
                hub->finish(client, id, dumpWireJSON(msg));
            } else {
                // {"id":…,"kind":"result","result":…}: the result's text is spliced in as it is.
                std::string text = dumpWireJSON(msg);
                text.pop_back();
                text += ",\"result\":";
                appendResultText(text, reply);
                text += '}';
                hub->finish(client, id, std::move(text));
            }
            calls->leave();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            hub->finish(client, *id,
                        dumpWireJSON(json{{"kind", "result"}, {"id", *id}, {"error", "系统繁忙，无法开始调用"}}));
            calls->leave();
            return answerError(c, 503, "系统繁忙，无法开始调用");
        }
        return answerJSON(c, 202, json::object());
    }

    // POST /bridge/resync?client=<id> with the call numbers the page still waits for.
    MHD_Result resync(MHD_Connection* c, RequestState& st) {
        std::string client = st.in.param("client");
        if (!validClientId(client)) return answerError(c, 400, "缺少页面标识");
        auto parsed = parseJSON(st.body);
        if (!parsed.ok() || !parsed.value.is_array() || parsed.value.size() > kMaxResyncCalls)
            return answerError(c, 400, "调用编号必须是数字的 JSON 数组");
        std::vector<uint64_t> ids;
        for (const auto& v : parsed.value) {
            if (!v.is_number_unsigned()) return answerError(c, 400, "调用编号必须是数字的 JSON 数组");
            ids.push_back(v.get<uint64_t>());
        }
        return answerText(c, 200, hub->resync(client, ids), "application/json");
    }

    static bool bridgeMethodPath(const std::string& path) {
        constexpr std::string_view prefix = "/bridge/";
        if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
        return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                           [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; });
    }

    // The library calls this once when the headers are in, then once per piece of a body, then
    // once more when the request is complete. Answers go out from that last call: an answer
    // queued from the first one waits for the connection's next poll round.
    MHD_Result onRequest(MHD_Connection* c, const char* method, const char* upload, size_t* uploadSize,
                         RequestState& st) {
        if (st.answered) {
            *uploadSize = 0;  // the answer is out; what else arrives is dropped
            return MHD_YES;
        }
        if (!st.started) {
            st.started = true;
            watch->requestIn(c);  // headers are in; a GET's answer has no deadline
            st.in.method = method;
            splitTarget(st.target, st.in.path, st.in.query);  // decoded once, here
            MHD_get_connection_values(c, MHD_HEADER_KIND, collectHeader, &st.in);
            const std::string& m = st.in.method;
            if (m != "GET" && m != "HEAD" && m != "POST") {
                st.answered = true;
                return answerError(c, 405, "不支持的请求方法: " + m);
            }
            if (m != "POST") return MHD_YES;
            // A body is read only from a caller that may send one.
            st.answered = true;
            if (refuse(c, st.in)) return MHD_YES;
            if (!bridgeMethodPath(st.in.path)) return answerError(c, 404, "找不到: " + st.in.path);
            // Refused before a byte of it is read; a body without a declared length is cut off
            // the same way when it grows past the limit.
            auto length = parseUint(st.in.header("content-length"));
            if (length && *length > opts.limits.bodyBytes) return answerError(c, 413, "请求内容太大");
            if (length) st.body.reserve(*length);  // held once, never regrown
            st.answered = false;
            watch->bodyStarted(c);
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            if (st.body.size() + *uploadSize > opts.limits.bodyBytes) {
                st.answered = true;
                *uploadSize = 0;
                std::string().swap(st.body);
                return answerError(c, 413, "请求内容太大");
            }
            st.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        st.answered = true;
        watch->requestIn(c);
        if (st.in.method != "POST") return refuse(c, st.in) ? MHD_YES : get(c, st.in);
        return post(c, st);
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
    // A page that goes away mid-answer must not end the program through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    impl->hub = std::make_shared<EventHub>(impl->opts.clock ? impl->opts.clock : std::make_shared<RealClock>());
    impl->token = impl->opts.token.empty() ? newToken() : impl->opts.token;
    if (impl->token.empty()) return Result<std::unique_ptr<Server>>::fail(Error::of("无法生成访问令牌"));
    for (const auto& a : impl->opts.assets) impl->assets[a.path] = &a;

    int listener = -1;
    for (int port : impl->opts.ports) {
        if (port < 0 || port > 65535) continue;
        listener = listenOn(port, impl->port);
        if (listener >= 0) break;
    }
    if (listener < 0) {
        std::string tried;
        for (int p : impl->opts.ports) tried += (tried.empty() ? "" : ", ") + std::to_string(p);
        return Result<std::unique_ptr<Server>>::fail(Error::of("无法在本机端口上启动服务 (已尝试端口 " + tried + ")"));
    }
    impl->cookieName = "lumora_" + std::to_string(impl->port);  // cookies ignore ports; names must not

    using UriLog = void* (*)(void*, const char*, MHD_Connection*);
    UriLog onTarget = [](void* cls, const char* uri, MHD_Connection* c) -> void* {
        static_cast<ConnectionWatch*>(cls)->requestLine(c);
        auto* st = new RequestState;
        st->target = uri ? uri : "";
        return st;
    };
    MHD_RequestCompletedCallback onEnd = [](void* watch, MHD_Connection* c, void** cls, MHD_RequestTerminationCode) {
        static_cast<ConnectionWatch*>(watch)->completed(c);
        auto* st = static_cast<RequestState*>(*cls);
        *cls = nullptr;
        if (!st) return;
        if (st->onEnd) st->onEnd();
        delete st;
    };
    MHD_AccessHandlerCallback onRequest = [](void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                                             const char* upload, size_t* uploadSize, void** reqCls) -> MHD_Result {
        auto* st = static_cast<RequestState*>(*reqCls);
        if (!st) return MHD_NO;
        try {
            return static_cast<Impl*>(cls)->onRequest(c, method, upload, uploadSize, *st);
        } catch (...) {
            return MHD_NO;  // nothing may unwind into the library: drop this connection
        }
    };
    MHD_NotifyConnectionCallback onConnection = [](void* watch, MHD_Connection* c, void** context,
                                                   MHD_ConnectionNotificationCode code) {
        auto* w = static_cast<ConnectionWatch*>(watch);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            w->opened(c, context);
        else
            w->closed(context);
    };
    const ServerLimits& limits = impl->opts.limits;
    impl->watch = std::make_unique<ConnectionWatch>(limits);
    try {
        impl->watch->start();
    } catch (const std::system_error&) {
        return Result<std::unique_ptr<Server>>::fail(Error::of("本机服务没有启动"));
    }
    ConnectionWatch* watch = impl->watch.get();
    // The library's own cap is a backstop above ours (the watch closes the surplus itself).
    const unsigned hardLimit = limits.connections + 32;
    const auto idleSeconds = static_cast<unsigned>(std::max<int64_t>(1, (limits.idle.count() + 999) / 1000));
    // Every connection gets a thread of its own: a fixed pool would let a few long connections
    // (the event stream, video range requests, slow synchronous calls) starve the rest. Idle
    // connections are closed after a while; the event stream writes a comment well before.
    impl->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, onRequest,
        impl.get(), MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener), MHD_OPTION_URI_LOG_CALLBACK, onTarget,
        watch, MHD_OPTION_NOTIFY_COMPLETED, onEnd, watch, MHD_OPTION_NOTIFY_CONNECTION, onConnection, watch,
        MHD_OPTION_CONNECTION_LIMIT, hardLimit, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_END);
    if (!impl->daemon) {
        // The library may already have closed the socket it was given: leaving it open at worst
        // costs one descriptor, closing it twice could close someone else's.
        return Result<std::unique_ptr<Server>>::fail(Error::of("本机服务没有启动"));
    }
    return {std::unique_ptr<Server>(new Server(std::move(impl))), {}};
}

Server::~Server() {
    impl_->refusing = true;
    impl_->hub->close();
    // Stops listening, closes the connections and waits for their threads.
    MHD_stop_daemon(impl_->daemon);
    waitForCalls(std::chrono::hours(24));
}

int Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->token; }
std::string Server::origin() const { return impl_->origin(); }
std::string Server::startURL() const { return impl_->origin() + "/?token=" + impl_->token; }

void Server::emit(const std::string& name, const json& value) {
    impl_->hub->toAll(json{{"kind", "event"}, {"name", name}, {"data", value}});
}

int Server::runningCalls() const {
    std::lock_guard lock(impl_->calls->mu);
    return impl_->calls->running;
}

bool Server::waitForCalls(std::chrono::milliseconds d) const {
    auto& c = *impl_->calls;
    std::unique_lock lock(c.mu);
    return c.cv.wait_for(lock, d, [&] { return c.running == 0; });
}

void Server::refuseCalls() { impl_->refusing = true; }

bool Server::waitForDelivery(std::chrono::milliseconds d) const { return impl_->hub->waitDelivered(d); }

std::string_view bridgeScript() { return kBridgeScriptText; }

std::string newToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Result<ServerLimits> parseServerLimits(std::string_view text, ServerLimits base) {
    using R = Result<ServerLimits>;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        auto eq = item.find('=');
        auto value = eq == std::string_view::npos ? std::nullopt : parseUint(std::string(item.substr(eq + 1)));
        if (!value || *value == 0 || *value > (1ull << 40))
            return R::fail(Error::of("测试限值写错了: " + std::string(item)));
        std::string_view name = item.substr(0, eq);
        std::chrono::milliseconds ms(static_cast<int64_t>(*value));
        if (name == "connections")
            base.connections = static_cast<unsigned>(std::min<uint64_t>(*value, 100000));
        else if (name == "idle-ms")
            base.idle = ms;
        else if (name == "headers-ms")
            base.headers = ms;
        else if (name == "body-ms")
            base.body = ms;
        else if (name == "stall-ms")
            base.stall = ms;
        else if (name == "body-bytes")
            base.bodyBytes = static_cast<size_t>(*value);
        else
            return R::fail(Error::of("测试限值写错了: " + std::string(item)));
    }
    return {base, {}};
}

int portForDataDir(const std::string& absDataDir) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a: the same on every build and run
    for (unsigned char c : absDataDir) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return 20000 + static_cast<int>(h % 10000);
}

std::vector<int> candidatePorts(const std::string& absDataDir, int count) {
    int first = portForDataDir(absDataDir);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(20000 + (first - 20000 + i) % 10000);
    return out;
}

}  // namespace lumora
