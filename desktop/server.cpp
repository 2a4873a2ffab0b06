// The loopback HTTP server: page, bridge, event stream and local routes.
//
// ---------------------------------------------------------------------------------------------
// The page's side of the bridge (what /bridge.js installs; index.html loads it first in its
// head, as an external script because the page's Content-Security-Policy forbids inline ones):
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
#include "server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace lumora {

namespace {

constexpr std::string_view kBridgeScript = R"JS(// Lumora bridge: installs window.lumora before any page script runs.
(function () {
  'use strict';
  if (window.lumora) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var client = '';
  for (var i = 0; i < bytes.length; i++) client += (bytes[i] + 256).toString(16).slice(1);
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function fail(id, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject(new Error(text));
  }
  function settle(msg) {
    var p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (typeof msg.error === 'string') p.reject(new Error(msg.error));
    else p.resolve(msg.result === undefined ? null : msg.result);
  }
  function dispatch(msg) {
    var set = listeners.get(msg.name);
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(msg.data); } catch (e) { console.error(e); }
    });
  }

  var stream = new EventSource('/bridge/events?client=' + client);
  stream.onmessage = function (ev) {
    var msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'result') settle(msg);
    else if (msg.kind === 'event') dispatch(msg);
  };

  function call(method) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      var body;
      try { body = JSON.stringify(args); } catch (e) { reject(new Error('参数无法转换为 JSON')); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      fetch('/bridge/' + encodeURIComponent(String(method)) + '?client=' + client + '&call=' + id, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body,
        credentials: 'same-origin',
        cache: 'no-store'
      }).then(function (res) {
        if (res.ok) return;
        return res.json().then(function (b) { return b && typeof b.error === 'string' ? b.error : ''; },
                               function () { return ''; })
          .then(function (text) { fail(id, text || ('调用失败 (HTTP ' + res.status + ')')); });
      }, function () { fail(id, '无法连接到程序'); });
    });
  }
  function on(name, cb) {
    if (typeof cb !== 'function') throw new TypeError('lumora.on needs a function');
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(cb);
    return function () { off(name, cb); };
  }
  function off(name, cb) {
    if (cb === undefined) { listeners.delete(name); return; }
    var set = listeners.get(name);
    if (set) { set.delete(cb); if (set.size === 0) listeners.delete(name); }
  }
  Object.defineProperty(window, 'lumora', {
    value: Object.freeze({ call: call, on: on, off: off }),
    writable: false, configurable: false, enumerable: true
  });
})();
)JS";

constexpr size_t kFileChunk = 256 * 1024;
constexpr size_t kMaxRequestBody = 256u * 1024 * 1024;  // pasted images arrive as data URLs
constexpr auto kForgetClientAfter = std::chrono::minutes(2);
constexpr size_t kReplayBytes = 4u * 1024 * 1024;
constexpr size_t kReplayMessages = 256;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool sameSecret(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string contentTypeFor(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".map", "application/json"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},                {".gif", "image/gif"},
        {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
        {".woff", "font/woff"},                 {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},  {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},                  {".wasm", "application/wasm"},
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

void answerJSON(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dumpWireJSON(body), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& text) {
    answerJSON(res, status, json{{"error", text}});
}

// The server answers Range requests itself where it wants to (local routes); the library must
// not cut those bodies a second time. The Request is the server's own non-const object.
void forgetRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

bool validClientId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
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

// httplib hands every accepted connection to a task queue. A fixed pool would let a few long
// connections (the event stream, video range requests, slow synchronous calls) starve the
// rest, so every connection gets a thread of its own. shutdown() waits for them all.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto st = state_;
        {
            std::lock_guard lock(st->mu);
            ++st->active;
        }
        auto body = [st, fn = std::move(fn)]() mutable {
            fn();
            std::lock_guard lock(st->mu);
            if (--st->active == 0) st->cv.notify_all();
        };
        try {
            std::thread(std::move(body)).detach();
        } catch (const std::system_error&) {
            body();  // out of threads: serve this one on the accepting thread
        }
    }
    void shutdown() override {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->active == 0; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int active = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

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

// Messages for the pages' event streams. Each page (client id) has a queue; one connection at
// a time drains it. Lately written messages are kept for a reconnect that missed them.
class EventHub {
public:
    enum class Wait { Ready, Idle, Closed };

    void toClient(const std::string& client, const json& message) { toClient(client, dumpWireJSON(message)); }

    // A message already written as JSON text.
    void toClient(const std::string& client, std::string text) {
        std::lock_guard lock(mu_);
        sweep();
        auto& c = clients_[client];
        if (c.lastSeen == Clock::time_point{}) c.lastSeen = Clock::now();
        c.queue.push_back({++seq_, std::move(text)});
        cv_.notify_all();
    }

    void toAll(const json& message) {
        std::string text = dumpWireJSON(message);
        std::lock_guard lock(mu_);
        sweep();
        for (auto& [id, c] : clients_) c.queue.push_back({++seq_, text});
        cv_.notify_all();
    }

    // A new connection takes the client over; messages after `lastEventId` it has already
    // been sent are sent again.
    uint64_t attach(const std::string& client, std::optional<uint64_t> lastEventId) {
        std::lock_guard lock(mu_);
        sweep();
        auto& c = clients_[client];
        c.connection = ++connections_;
        c.lastSeen = Clock::now();
        if (lastEventId) {
            std::deque<Message> again;
            for (auto& m : c.sent)
                if (m.seq > *lastEventId) again.push_back(std::move(m));
            for (auto it = again.rbegin(); it != again.rend(); ++it) c.queue.push_front(std::move(*it));
        }
        c.sent.clear();
        c.sentBytes = 0;
        cv_.notify_all();
        return c.connection;
    }

    void detach(const std::string& client, uint64_t connection) {
        std::lock_guard lock(mu_);
        auto it = clients_.find(client);
        if (it != clients_.end() && it->second.connection == connection) {
            it->second.connection = 0;
            it->second.lastSeen = Clock::now();
            it->second.writing = false;
            cv_.notify_all();
        }
    }

    // Waits up to `d` until every connected page has been written all its messages (the
    // program is ending: answers already made must reach their pages). Pages with no
    // connection cannot be reached and are not waited for.
    bool waitDelivered(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] {
            for (const auto& [id, c] : clients_)
                if (c.connection != 0 && (c.writing || !c.queue.empty())) return false;
            return true;
        });
    }

    // Waits up to `d` for messages; on Ready `out` holds the frames to write.
    Wait next(const std::string& client, uint64_t connection, std::chrono::milliseconds d, std::string& out) {
        std::unique_lock lock(mu_);
        auto owns = [&] {
            auto it = clients_.find(client);
            return it != clients_.end() && it->second.connection == connection;
        };
        // The writer asks again only after the frames it was last given are written.
        if (owns() && clients_[client].writing) {
            clients_[client].writing = false;
            cv_.notify_all();
        }
        cv_.wait_for(lock, d, [&] { return closed_ || !owns() || !clients_[client].queue.empty(); });
        if (closed_ || !owns()) return Wait::Closed;
        auto& c = clients_[client];
        if (c.queue.empty()) return Wait::Idle;
        out.clear();
        while (!c.queue.empty()) {
            Message m = std::move(c.queue.front());
            c.queue.pop_front();
            out += "id: " + std::to_string(m.seq) + "\ndata: " + m.text + "\n\n";
            c.sentBytes += m.text.size();
            c.sent.push_back(std::move(m));
        }
        c.writing = true;
        while (!c.sent.empty() && (c.sent.size() > kReplayMessages || c.sentBytes > kReplayBytes)) {
            c.sentBytes -= c.sent.front().text.size();
            c.sent.pop_front();
        }
        return Wait::Ready;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Message {
        uint64_t seq;
        std::string text;
    };
    struct ClientState {
        std::deque<Message> queue;
        std::deque<Message> sent;
        size_t sentBytes = 0;
        uint64_t connection = 0;
        bool writing = false;  // frames handed to the connection and not yet confirmed written
        Clock::time_point lastSeen{};
    };
    // Pages that went away (reloaded, closed) are forgotten after a while.
    void sweep() {
        auto now = Clock::now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->second.connection == 0 && now - it->second.lastSeen > kForgetClientAfter)
                it = clients_.erase(it);
            else
                ++it;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, ClientState> clients_;
    uint64_t seq_ = 0;
    uint64_t connections_ = 0;
    bool closed_ = false;
};

// The library listens with a backlog of 5; a page opening many connections at once (a grid
// of thumbnails, a burst of calls) would see SYNs dropped and retried a second later.
class HttpServer : public httplib::Server {
public:
    void widenBacklog() {
        socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, 256);
    }
};

}  // namespace

struct Server::Impl {
    ServerOptions opts;
    HttpServer http;
    std::thread listener;
    int port = 0;
    std::string token;
    std::string cookieName;
    std::unordered_map<std::string, const PageAsset*> assets;
    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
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
    bool hasToken(const httplib::Request& req) const {
        std::string auth = req.get_header_value("Authorization");
        if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer " && sameSecret(auth.substr(7), token))
            return true;
        for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
            const std::string header = req.get_header_value("Cookie", i);
            std::string_view cookies = header;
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

    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        if (!hostAllowed(req.get_header_value("Host"))) {
            answerError(res, 403, "禁止访问：主机名不对");
            return HR::Handled;
        }
        bool reading = req.method == "GET" || req.method == "HEAD";
        if (!reading && req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
            answerError(res, 403, "禁止访问：来源不对");
            return HR::Handled;
        }
        if (reading && req.path == "/" && req.has_param("token")) {
            if (!sameSecret(req.get_param_value("token"), token)) {
                answerError(res, 403, "禁止访问：令牌不对");
                return HR::Handled;
            }
            res.status = 302;
            res.set_header("Set-Cookie", cookieName + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_header("Location", "/");
            res.set_header("Cache-Control", "no-store");
            res.set_header("Referrer-Policy", "no-referrer");
            return HR::Handled;
        }
        if (!hasToken(req)) {
            answerError(res, 403, "禁止访问：缺少令牌");
            return HR::Handled;
        }
        return HR::Unhandled;
    }

    void get(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path == "/" ? "/index.html" : req.path;
        if (auto it = assets.find(path); it != assets.end()) {
            forgetRanges(req);
            const PageAsset& a = *it->second;
            res.status = 200;
            res.set_content(a.data, a.size, contentTypeFor(a.path));
            bool hashed = path.rfind("/assets/", 0) == 0;
            res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
            if (path.ends_with(".html")) {
                res.set_header("Content-Security-Policy", kPagePolicy);
                res.set_header("Referrer-Policy", "no-referrer");
            }
            return;
        }
        if (path == "/bridge.js") {
            forgetRanges(req);
            res.status = 200;
            res.set_content(kBridgeScript.data(), kBridgeScript.size(), "text/javascript; charset=utf-8");
            res.set_header("Cache-Control", "no-cache");
            return;
        }
        if (path == "/bridge/events") return events(req, res);
        if (opts.routes) {
            RouteRequest rr;
            rr.method = req.method;
            rr.path = req.path;
            for (const auto& [k, v] : req.params) rr.query.emplace(k, v);
            for (const auto& [k, v] : req.headers) rr.headers[lower(k)] = v;
            std::optional<RouteResponse> out;
            try {
                out = opts.routes(rr);
            } catch (const std::exception& e) {
                forgetRanges(req);
                return answerError(res, 500, std::string("内部错误: ") + e.what());
            }
            if (out) return writeRoute(req, res, std::move(*out));
        }
        forgetRanges(req);
        answerError(res, 404, "找不到: " + req.path);
    }

    static void writeRoute(const httplib::Request& req, httplib::Response& res, RouteResponse r) {
        forgetRanges(req);  // the handler has answered any Range itself
        // The handler's own descriptor, never a fresh open by name: the file it checked is the
        // file that is sent.
        std::shared_ptr<const UniqueFd> file;
        if (r.file && r.file->length > 0) {
            file = r.file->fd;
            if (!file || !file->valid()) return answerError(res, 500, "内部错误: 文件没有打开");
        }
        std::string type = "application/octet-stream";
        for (const auto& [k, v] : r.headers) {
            std::string key = lower(k);
            if (key == "content-type")
                type = v;
            else if (key != "content-length" && key != "transfer-encoding")
                res.set_header(k, v);
        }
        res.status = r.status;
        if (file) {
            const uint64_t base = r.file->offset;
            res.set_content_provider(
                static_cast<size_t>(r.file->length), type,
                [file, base](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Each connection has a thread of its own: one buffer per thread, kept.
                    thread_local std::unique_ptr<char[]> buf(new char[kFileChunk]);
                    const size_t want = std::min(length, kFileChunk);
                    ssize_t n = ::pread(file->get(), buf.get(), want, static_cast<off_t>(base + offset));
                    if (n <= 0) return false;  // shrunk or unreadable: cut the connection
                    return sink.write(buf.get(), static_cast<size_t>(n));
                });
        } else if (r.stream && !r.file) {
            auto stream = std::move(r.stream);
            res.set_chunked_content_provider(type, [stream](size_t, httplib::DataSink& sink) {
                bool ok = stream([&sink](const char* d, size_t n) { return sink.write(d, n); });
                if (ok) sink.done();
                return ok;
            });
        } else {
            res.set_content(r.body, type);
        }
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        forgetRanges(req);
        std::string client = req.get_param_value("client");
        if (!validClientId(client)) return answerError(res, 400, "缺少页面标识");
        std::optional<uint64_t> last;
        if (req.has_header("Last-Event-ID")) last = parseUint(req.get_header_value("Last-Event-ID"));
        auto hub = this->hub;
        uint64_t connection = hub->attach(client, last);
        auto heartbeat = opts.heartbeat;
        auto first = std::make_shared<bool>(true);
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, client, connection, heartbeat, first](size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static constexpr std::string_view hello = "retry: 1000\n\n";
                    if (!sink.write(hello.data(), hello.size())) return false;
                }
                std::string frames;
                switch (hub->next(client, connection, heartbeat, frames)) {
                case EventHub::Wait::Closed:
                    sink.done();
                    return true;
                case EventHub::Wait::Idle:
                    return sink.write(":\n\n", 3);
                case EventHub::Wait::Ready:
                    return sink.write(frames.data(), frames.size());
                }
                return false;
            },
            [hub, client, connection](bool) { hub->detach(client, connection); });
    }

    void post(const httplib::Request& req, httplib::Response& res) {
        forgetRanges(req);
        std::string method = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
        if (refusing.load()) return answerError(res, 503, "程序正在退出");
        if (!opts.bridge || !opts.bridge->has(method)) return answerError(res, 404, "未知的调用: " + method);
        auto parsed = parseJSON(req.body);
        if (!parsed.ok() || !parsed.value.is_array())
            return answerError(res, 400, "调用参数必须是 JSON 数组");
        bool async = req.has_param("client") || req.has_param("call");
        if (!async) {
            calls->enter();
            BridgeReply reply = runMethod(*opts.bridge, method, parsed.value);
            // The call counts as running until its answer is written (or the caller has gone), so
            // a program that is ending still delivers it.
            auto body = std::make_shared<const std::string>(
                reply.error ? dumpWireJSON(json{{"error", *reply.error}}) : "{\"result\":" + replyResultText(reply) + "}");
            auto left = std::make_shared<std::atomic<bool>>(false);
            res.status = 200;
            res.set_content_provider(
                body->size(), "application/json",
                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, length);
                },
                [calls = calls, left](bool) {
                    if (!left->exchange(true)) calls->leave();
                });
            return;
        }
        std::string client = req.get_param_value("client");
        auto id = parseUint(req.get_param_value("call"));
        if (!validClientId(client) || !id) return answerError(res, 400, "缺少页面标识或调用编号");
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
                text += ",\"result\":" + replyResultText(reply) + "}";
                hub->toClient(client, std::move(text));
            }
            calls->leave();
        };
        try {
            std::thread(std::move(work)).detach();
        } catch (const std::system_error&) {
            calls->leave();
            return answerError(res, 503, "系统繁忙，无法开始调用");
        }
        answerJSON(res, 202, json::object());
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
    // A page that goes away mid-answer must not end the program through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    impl->token = impl->opts.token.empty() ? newToken() : impl->opts.token;
    if (impl->token.empty()) return Result<std::unique_ptr<Server>>::fail(Error::of("无法生成访问令牌"));
    for (const auto& a : impl->opts.assets) impl->assets[a.path] = &a;

    Impl* self = impl.get();
    auto& http = impl->http;
    http.new_task_queue = [] { return new ConnectionThreads(); };
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // instance share the port and receive half of this one's requests.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(1000);
    http.set_payload_max_length(kMaxRequestBody);
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
    http.set_pre_routing_handler(
        [self](const httplib::Request& req, httplib::Response& res) { return self->guard(req, res); });
    http.Get(".*", [self](const httplib::Request& req, httplib::Response& res) { self->get(req, res); });
    http.Post("/bridge/([A-Za-z0-9_]+)",
              [self](const httplib::Request& req, httplib::Response& res) { self->post(req, res); });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) answerError(res, res.status, "请求无法处理 (HTTP " + std::to_string(res.status) + ")");
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        answerError(res, 500, "内部错误");
    });

    int bound = -1;
    for (int port : impl->opts.ports) {
        if (port == 0) {
            int p = http.bind_to_any_port("127.0.0.1");
            if (p > 0) {
                bound = p;
                break;
            }
        } else if (port > 0 && port < 65536 && http.bind_to_port("127.0.0.1", port)) {
            bound = port;
            break;
        }
    }
    if (bound <= 0) {
        std::string tried;
        for (int p : impl->opts.ports) tried += (tried.empty() ? "" : ", ") + std::to_string(p);
        return Result<std::unique_ptr<Server>>::fail(
            Error::of("无法在本机端口上启动服务 (已尝试端口 " + tried + ")"));
    }
    http.widenBacklog();
    impl->port = bound;
    impl->cookieName = "lumora_" + std::to_string(bound);  // cookies ignore ports; names must not
    impl->listener = std::thread([self] { self->http.listen_after_bind(); });
    // stop() does nothing until the loop runs, so wait for it before handing the server out.
    for (int i = 0; i < 2000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!http.is_running()) {
        impl->http.stop();
        impl->listener.detach();
        impl.release();  // the listener may still start and use it; leak rather than race
        return Result<std::unique_ptr<Server>>::fail(Error::of("本机服务没有启动"));
    }
    return {std::unique_ptr<Server>(new Server(std::move(impl))), {}};
}

Server::~Server() {
    impl_->refusing = true;
    impl_->hub->close();
    impl_->http.stop();
    if (impl_->listener.joinable()) impl_->listener.join();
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

std::string_view bridgeScript() { return kBridgeScript; }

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
