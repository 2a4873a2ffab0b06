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
#include <unordered_map>

namespace lumora {

// desktop/app/bridge.js, built in as text (cmake/bridge_script.cpp.in).
extern const std::string_view kBridgeScriptText;

namespace {

constexpr size_t kMaxRequestBody = 256u * 1024 * 1024;  // pasted images arrive as data URLs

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
    bool tooLarge = false;
    Incoming in;
    std::string body;
    std::function<void()> onEnd;  // runs once the request is over (written or abandoned)
};

// ---- bodies produced while they are written ---------------------------------------------------
// A route's stream pushes bytes through a sink; the library pulls them. The stream runs on a
// thread of its own and may run ahead by a bounded amount. A stream that fails aborts the
// answer (the client sees a cut connection, never a clean end).
class StreamPump {
public:
    explicit StreamPump(StreamBody body) : body_(std::move(body)) {}
    ~StreamPump() {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
            cv_.notify_all();
        }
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
        cv_.wait(lock, [&] { return !chunks_.empty() || finished_; });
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
    std::thread producer_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    size_t frontAt_ = 0;
    size_t queued_ = 0;
    bool started_ = false, finished_ = false, failed_ = false, cancelled_ = false;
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
MHD_Response* pulledResponse(std::unique_ptr<T> source) {
    T* raw = source.get();
    MHD_Response* r = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024,
        [](void* cls, uint64_t, char* buf, size_t max) { return static_cast<T*>(cls)->read(buf, max); }, raw,
        [](void* cls) { delete static_cast<T*>(cls); });
    if (r) source.release();
    return r;
}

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
            answerText(c, 302, std::string(), "",
                       {{"Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"},
                        {"Location", "/"},
                        {"Cache-Control", "no-store"},
                        {"Referrer-Policy", "no-referrer"}});
            return true;
        }
        if (!hasToken(req)) return answerError(c, 403, "禁止访问：缺少令牌"), true;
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
            if (out) return writeRoute(c, std::move(*out));
        }
        return answerError(c, 404, "找不到: " + req.path);
    }

    static MHD_Result writeRoute(MHD_Connection* c, RouteResponse r) {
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
            // the file that is sent. The library sends it with sendfile and closes its copy.
            const auto& file = r.file->fd;
            if (!file || !file->valid()) return answerError(c, 500, "内部错误: 文件没有打开");
            int copy = ::fcntl(file->get(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return answerError(c, 500, "内部错误: 文件无法发送");
            MHD_Response* resp = MHD_create_response_from_fd_at_offset64(r.file->length, copy, r.file->offset);
            if (!resp) {
                ::close(copy);
                return MHD_NO;
            }
            return queueAnswer(c, r.status, resp, type, headers);
        }
        if (r.stream && !r.file)
            return queueAnswer(c, r.status, pulledResponse(std::make_unique<StreamPump>(std::move(r.stream))), type,
                               headers);
        return answerText(c, r.status, std::move(r.body), type, headers);
    }

    MHD_Result events(MHD_Connection* c, const Incoming& req) {
        std::string client = req.param("client");
        if (!validClientId(client)) return answerError(c, 400, "缺少页面标识");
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
        if (refusing.load()) return answerError(c, 503, "程序正在退出");
        if (!opts.bridge || !opts.bridge->has(method)) return answerError(c, 404, "未知的调用: " + method);
        auto parsed = parseJSON(st.body);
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
        auto work = [hub = hub, calls = calls, bridge = opts.bridge, method, client, id = *id,
                     args = std::move(parsed.value)] {
            BridgeReply reply = runMethod(*bridge, method, args);
            json msg{{"kind", "result"}, {"id", id}};
            if (reply.error) {
                msg["error"] = *reply.error;
                hub->toClient(client, dumpWireJSON(msg));
            } else {
                // {"id":…,"kind":"result","result":…}: the result's text is spliced in as it is.
                std::string text = dumpWireJSON(msg);
                text.pop_back();
                text += ",\"result\":";
                appendResultText(text, reply);
                text += '}';
                hub->toClient(client, std::move(text));
            }
            calls->leave();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            calls->leave();
            return answerError(c, 503, "系统繁忙，无法开始调用");
        }
        return answerJSON(c, 202, json::object());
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
            if (auto length = parseUint(st.in.header("content-length")); length && *length > kMaxRequestBody)
                return answerError(c, 413, "请求内容太大");
            st.answered = false;
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            if (st.body.size() + *uploadSize > kMaxRequestBody) st.tooLarge = true;
            if (!st.tooLarge) st.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        st.answered = true;
        if (st.in.method != "POST") return refuse(c, st.in) ? MHD_YES : get(c, st.in);
        if (st.tooLarge) return answerError(c, 413, "请求内容太大");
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
    UriLog onTarget = [](void*, const char* uri, MHD_Connection*) -> void* {
        auto* st = new RequestState;
        st->target = uri ? uri : "";
        return st;
    };
    MHD_RequestCompletedCallback onEnd = [](void*, MHD_Connection*, void** cls, MHD_RequestTerminationCode) {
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
    // Every connection gets a thread of its own: a fixed pool would let a few long connections
    // (the event stream, video range requests, slow synchronous calls) starve the rest. Idle
    // connections are closed after a minute; the event stream writes a comment well before.
    impl->daemon =
        MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
                         nullptr, onRequest, impl.get(), MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener),
                         MHD_OPTION_URI_LOG_CALLBACK, onTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED, onEnd, nullptr,
                         MHD_OPTION_CONNECTION_LIMIT, 4000u, MHD_OPTION_CONNECTION_TIMEOUT, 60u, MHD_OPTION_END);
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
