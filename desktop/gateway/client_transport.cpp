// The HTTP transport on libcurl. Each transfer has its own easy handle driven by a multi
// handle taken from a pool, so the caller reads the body at its own pace and connections
// stay cached in the pooled multi handles for the next transfer. Name lookups and TLS
// sessions are shared through one share handle. Redirects are followed here, by hand.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "gateway/client.h"

namespace lumora {

// Runs curl_global_init once per process; HttpTransport and the URL helpers call it before they
// first use libcurl. For each hop, HttpClient::open builds a CurlStream, calls start and then
// awaitHeaders, and either returns the stream or, for a redirect, checks the target and loops.
// Callers then pull the body through read or readAll, and each read runs the transfer on the
// caller's own thread. Every stream borrows one multi handle from the shared HttpTransport for its
// whole life and returns it in finish, so the transport must outlive all of its streams.
void initNetwork() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared state of all HTTP clients of one Client: the share handle and the pool of idle multi
// handles (each keeps its own cache of open connections).
class HttpTransport {
public:
    // The lock callbacks and USERDATA are set before anything is shared, so every libcurl access
    // to shared DNS and TLS session data goes through locks_. Copying is deleted so that the
    // `this` registered here stays the object libcurl calls back with.
    HttpTransport() {
        initNetwork();
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpTransport::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpTransport::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Only handles in idle_ are cleaned up here. A handle still held by a stream would later be
    // given back to a destroyed pool, so every stream must finish first.
    ~HttpTransport() {
        for (CURLM* m : idle_) curl_multi_cleanup(m);
        curl_share_cleanup(share_);
    }
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    CURLSH* share() const { return share_; }

    // Pops the most recently returned handle under the lock. Only when the pool is empty does it
    // create a new one, outside the lock, with its connection cache capped at 4. The result can be
    // null if curl_multi_init fails, and start reports that as "curl init failed".
    CURLM* takeMulti() {
        {
            std::lock_guard lock(poolMu_);
            if (!idle_.empty()) {
                CURLM* m = idle_.back();
                idle_.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L);
        return m;
    }
    // At most kMaxIdle (64) handles are kept. Past that, the handle and its cached connections are
    // destroyed.
    void giveBack(CURLM* m) {
        if (!m) return;
        std::lock_guard lock(poolMu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(m);
            return;
        }
        curl_multi_cleanup(m);
    }

    // Running total of connections opened by every stream of this transport. CurlStream::finish
    // adds to it and HttpClient::connectionsMade reads it.
    std::atomic<int64_t> connects{0};

private:
    static constexpr size_t kMaxIdle = 64;
    // Uses one mutex per curl_lock_data kind, so DNS and TLS session access use separate locks.
    // The access mode is ignored, so shared reads are exclusive too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpTransport*>(user)->locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpTransport*>(user)->locks_[data].unlock();
    }

    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    std::mutex poolMu_;
    std::vector<CURLM*> idle_;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Body bytes held for a reader at most (plus the one piece that crossed the mark): beyond it the
// transfer is paused until the reader has taken what is there, so a slow reader keeps memory
// small and the rest waits in the socket.
constexpr size_t kMaxBuffered = 1u << 20;
// readAll reserves no more than this up front, whatever Content-Length says.
constexpr size_t kMaxReserve = 8u << 20;

// ASCII case-insensitive comparison, used for header names. Strings of different lengths fail at
// once.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Header lines arrive from libcurl with their line ending, so this trims both ends, e.g. "
// text/html\r\n" becomes "text/html".
std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// One HTTP transfer. It owns its easy handle, the borrowed multi handle and the header list until
// finish, which the destructor calls. libcurl callbacks fill status_, headers_ and buf_ while pump
// runs.
class CurlStream : public HttpStream {
public:
    CurlStream(HttpTransport& t, const Lifetime& life) : t_(t), life_(life) {}
    ~CurlStream() override { finish(); }

    // Starts one hop; failure texts are causes, not user texts.
    Error start(const std::string& url, const std::string& method, const std::vector<HttpHeader>& headers,
                const std::string& body, SteadyClock::time_point deadline, const HttpOptions& opts) {
        // body_ is kept in a member because CURLOPT_POSTFIELDS keeps the pointer instead of
        // copying, so the bytes must live as long as the transfer.
        url_ = url;
        body_ = body;
        // The budget left comes from the deadline shared by all hops. For example, with 30 s in
        // total and 12 s spent on a first hop, the redirect hop gets 18 s for both connecting and
        // the whole transfer.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return Error::of("timeout");
        multi_ = t_.takeMulti();
        easy_ = curl_easy_init();
        // On an early return, whatever was already taken is still released by finish when the
        // stream is destroyed.
        if (!multi_ || !easy_) return Error::of("curl init failed");
        // Clearing the buffer lets causeText tell whether libcurl wrote a message for this
        // transfer.
        errbuf_[0] = 0;
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Automatic following is off so that HttpClient::open can check each target's scheme, the
        // mayFollow callback and the credential rule itself.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers
        // run on several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_SHARE, t_.share());
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        // This is also the largest piece one onBody call can deliver, so the buffer can reach
        // about 1 MiB plus 256 KiB.
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
        // Drops the proxy's CONNECT response headers, so onHeader only sees the server's status
        // lines.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlStream::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlStream::onBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        // Progress callbacks are enabled only for cancellation: onProgress returning 1 aborts with
        // CURLE_ABORTED_BY_CALLBACK.
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlStream::onProgress);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
        if (!opts.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, opts.caFile.c_str());

        for (const auto& h : headers) {
            std::string line = h.name + ": " + h.value;
            // For example, "X-Empty" with an empty value is sent as "X-Empty;", which libcurl
            // sends as an empty header, while "X-Empty:" would remove it.
            if (h.value.empty()) line = h.name + ";";  // curl's form for a header with no value
            slist_ = curl_slist_append(slist_, line.c_str());
        }
        // An empty Expect header stops libcurl from adding "Expect: 100-continue" to larger bodies
        // and waiting for a 100 reply.
        slist_ = curl_slist_append(slist_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, slist_);

        if (method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            // Every method other than GET and HEAD is set up as POST with the body. CUSTOMREQUEST
            // then replaces the verb, e.g. PUT or DELETE, and keeps the body. The size is set
            // first so a body containing NUL bytes is sent whole.
            curl_easy_setopt(easy_, CURLOPT_POST, 1L);
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
            if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error::of("curl add failed");
        // Tells finish whether the easy handle must be removed from the multi handle before
        // cleanup.
        added_ = true;
        return {};
    }

    // Drives the transfer until the final response's headers have arrived or it ended.
    Error awaitHeaders() {
        // headersDone_ is set by the blank line after a status of 200 or more, by the first body
        // piece, or by a clean end in pump.
        pump([this] { return headersDone_; });
        if (headersDone_) return {};
        return Error::of(causeText());
    }

    int status() const override { return status_; }
    // Returns the first header that matches; later repeats are not seen. A missing header gives an
    // empty string.
    std::string header(std::string_view name) const override {
        for (const auto& h : headers_)
            if (iequals(h.name, name)) return h.value;
        return {};
    }
    // Returns -1 when the header is missing or stoll cannot parse it.
    int64_t contentLength() const override {
        std::string v = header("Content-Length");
        if (v.empty()) return -1;
        try {
            return std::stoll(v);
        } catch (...) {
            return -1;
        }
    }
    const std::string& url() const override { return url_; }
    // Bytes received but not yet read.
    size_t buffered() const override { return buf_.size() - pos_; }

    // Serves from buf_ first. Only once buf_ is drained does it resume a paused transfer and pump
    // until new bytes arrive or the transfer ends. It returns 0 both for n == 0 and for a clean
    // end; cancellation or any transfer error becomes a failure.
    Result<size_t> read(char* buf, size_t n) override {
        if (n == 0) return {0, {}};
        if (pos_ >= buf_.size()) {
            // Clearing keeps buf_'s capacity and resets pos_, so buffered() shows 0 while new data
            // is fetched.
            buf_.clear();
            pos_ = 0;
            if (paused_ && !done_) {
                // Resuming may hand over the held piece at once, through onBody.
                paused_ = false;
                // A failed resume is recorded as a receive error. The pump below then returns at
                // once and the failure is reported.
                if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) {
                    done_ = true;
                    result_ = CURLE_RECV_ERROR;
                }
            }
            pump([this] { return !buf_.empty(); });
        }
        if (pos_ < buf_.size()) {
            // For example, with 300 bytes buffered, pos_ at 100 and n at 64, this copies 64 bytes
            // and pos_ becomes 164.
            size_t k = std::min(n, buf_.size() - pos_);
            std::memcpy(buf, buf_.data() + pos_, k);
            pos_ += k;
            return {k, {}};
        }
        // Only a transfer that finished with CURLE_OK, with nothing left in buf_, counts as end of
        // body.
        if (done_ && result_ == CURLE_OK) return {0, {}};
        return Result<size_t>::fail(Error::of(causeText()));
    }

private:
    // Each round runs perform, then drains completion messages, then polls for at most 100 ms, so
    // cancellation is checked again at least that often even on an idle socket. cond is tested
    // again after perform, so no poll wait happens when callbacks already satisfied it.
    template <class Cond>
    void pump(Cond cond) {
        while (!cond() && !done_) {
            if (life_.cancelled()) {
                done_ = true;
                result_ = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
                // Only the DONE message for this stream's own easy handle ends the transfer.
                if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                    done_ = true;
                    result_ = m->data.result;
                }
            }
            // A multi-level error with no completion message still ends the stream, using a
            // generic code.
            if (mc != CURLM_OK && !done_) {
                done_ = true;
                result_ = CURLE_FAILED_INIT;
            }
            if (cond() || done_) break;
            curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
        // A body that ended cleanly also completes the headers (an empty 200).
        if (done_ && result_ == CURLE_OK && status_ >= 200) headersDone_ = true;
    }

    // The order matters: cancellation wins over libcurl's text, and the detailed errbuf_ wins over
    // the generic strerror. "connection closed" covers a transfer that ended with CURLE_OK before
    // the condition was met, e.g. headers never completed.
    std::string causeText() const {
        if (result_ == CURLE_ABORTED_BY_CALLBACK || life_.cancelled()) return "cancelled";
        if (errbuf_[0]) return errbuf_;
        if (result_ != CURLE_OK) return curl_easy_strerror(result_);
        return "connection closed";
    }

    // The easy handle is removed from the multi handle before cleanup, and the multi handle then
    // goes back to the pool with its cached connections. The header list is freed last because the
    // easy handle referred to it. Each pointer is nulled, so calling finish again does nothing.
    void finish() {
        if (easy_) {
            long connects = 0;
            // Counts only connections this transfer opened, 0 when it reused a cached one.
            if (curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) t_.connects += connects;
            if (added_) curl_multi_remove_handle(multi_, easy_);
            curl_easy_cleanup(easy_);
            easy_ = nullptr;
        }
        if (multi_) {
            t_.giveBack(multi_);
            multi_ = nullptr;
        }
        if (slist_) {
            curl_slist_free_all(slist_);
            slist_ = nullptr;
        }
    }

    // libcurl calls this once per header line, including the status line and the closing blank
    // line. Returning the full size lets the transfer go on. The status is read from the 3
    // characters after the first space, so "HTTP/1.1 204 No Content" gives 204 and "HTTP/2 200"
    // gives 200. An unparsable status stays 0.
    static size_t onHeader(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<CurlStream*>(user);
        std::string_view line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an earlier 1xx block is forgotten.
            self->headers_.clear();
            self->status_ = 0;
            size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                try {
                    self->status_ = std::stoi(std::string(line.substr(sp + 1, 3)));
                } catch (...) {
                    self->status_ = 0;
                }
            }
            return size * n;
        }
        if (line == "\r\n" || line == "\n") {
            // The blank line closing a 1xx block, or a block with status 0, does not finish the
            // headers, so awaitHeaders keeps going to the final response.
            if (self->status_ >= 200) self->headersDone_ = true;
            return size * n;
        }
        size_t colon = line.find(':');
        // Lines without a colon are dropped.
        if (colon != std::string_view::npos)
            self->headers_.push_back({trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1))});
        return size * n;
    }

    // Any body piece means the headers are over. The limit is checked before appending, so buf_
    // holds at most kMaxBuffered plus one piece. Once paused, only read resumes the transfer.
    static size_t onBody(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<CurlStream*>(user);
        self->headersDone_ = true;
        if (self->buf_.size() >= kMaxBuffered) {
            // libcurl keeps this piece and offers it again after curl_easy_pause(CONT).
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buf_.append(data, size * n);
        return size * n;
    }

    // A nonzero return makes libcurl abort the transfer.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<CurlStream*>(user)->life_.cancelled() ? 1 : 0;
    }

    HttpTransport& t_;
    // Held by reference, so the Lifetime must outlive the stream.
    const Lifetime& life_;
    std::string url_;
    std::string body_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* slist_ = nullptr;
    bool added_ = false;
    char errbuf_[CURL_ERROR_SIZE];
    int status_ = 0;
    std::vector<HttpHeader> headers_;
    bool headersDone_ = false;
    std::string buf_;
    size_t pos_ = 0;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

// Other 3xx codes, such as 300 and 304, are returned to the caller as ordinary responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<HttpTransport> makeHttpTransport() { return std::make_shared<HttpTransport>(); }

// Reads until end of body or limit. A failure before the limit fails the whole result. At the
// limit, one more byte is read as a probe (and lost), and truncated is set only if that probe got
// data; a failed probe counts as not truncated.
Result<std::string> HttpStream::readAll(size_t limit, bool* truncated) {
    std::string out;
    if (truncated) *truncated = false;
    const int64_t declared = contentLength();
    // A declared length is a hint only: a lying one must not claim memory up front.
    if (declared > 0)
        out.reserve(
            static_cast<size_t>(std::min<int64_t>({declared, static_cast<int64_t>(limit), int64_t{kMaxReserve}})));
    char buf[64 * 1024];
    while (out.size() < limit) {
        auto r = read(buf, std::min(sizeof buf, limit - out.size()));
        if (!r.ok()) return Result<std::string>::fail(r.err);
        if (r.value == 0) return {std::move(out), {}};
        out.append(buf, r.value);
    }
    if (truncated) {
        char one;
        auto r = read(&one, 1);
        *truncated = r.ok() && r.value > 0;
    }
    return {std::move(out), {}};
}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport, HttpOptions opts)
    : transport_(std::move(transport)), opts_(std::move(opts)) {}

int64_t HttpClient::connectionsMade() const { return transport_->connects.load(); }

// Each hop uses a new CurlStream. The previous one is destroyed at the end of its loop iteration,
// so its multi handle, with any open connection, is back in the pool before the next hop starts.
Result<std::unique_ptr<HttpStream>> HttpClient::open(const HttpRequest& req, const Lifetime& life) const {
    using R = Result<std::unique_ptr<HttpStream>>;
    auto origin = parseURL(req.url);
    if (!origin) return R::fail(Error::of("bad url"));
    if (!isWebScheme(*origin)) return R::fail(Error::of("unsupported scheme " + origin->scheme));
    // One deadline covers every hop, including redirects.
    const auto deadline = SteadyClock::now() + opts_.total;

    Url cur = *origin;
    std::string method = req.method.empty() ? "GET" : req.method;
    std::string body = req.body;
    std::vector<HttpHeader> headers = req.headers;
    // Once one hop fails credentialsMayFollow, credentials stay off for all later hops. Each check
    // is against the original URL, not the previous hop.
    bool sendCredentials = true;
    constexpr int kMaxRedirects = 10;
    for (int hop = 0;; ++hop) {
        if (life.cancelled()) return R::fail(Error::of("cancelled"));
        std::vector<HttpHeader> all = headers;
        if (sendCredentials) all.insert(all.end(), req.credentials.begin(), req.credentials.end());
        auto s = std::make_unique<CurlStream>(*transport_, life);
        if (Error e = s->start(cur.full, method, all, body, deadline, opts_)) return R::fail(e);
        if (Error e = s->awaitHeaders()) return R::fail(e);
        const int st = s->status();
        std::string location = s->header("Location");
        // A redirect status without a Location header is returned as the response.
        if (!isRedirect(st) || location.empty()) return {std::move(s), {}};

        // hop counts from 0, so 10 redirects are followed and the 11th redirect response fails.
        if (hop >= kMaxRedirects) return R::fail(Error::of("stopped after 10 redirects"));
        auto next = resolveURL(cur, location);
        if (!next) return R::fail(Error::of("bad redirect location"));
        if (!isWebScheme(*next)) return R::fail(Error::of("redirect to unsupported scheme " + next->scheme));
        // A redirect the caller refuses is returned as the response itself, not as an error.
        if (req.mayFollow && !req.mayFollow(*next)) return {std::move(s), {}};
        sendCredentials = sendCredentials && credentialsMayFollow(*origin, *next);
        // 301, 302 and 303 turn a method other than GET or HEAD into a GET without a body or
        // Content-Type, e.g. POST then 302 becomes GET. 307 and 308 keep the method and body.
        if (st != 307 && st != 308 && method != "GET" && method != "HEAD") {
            method = "GET";
            body.clear();
            headers.erase(std::remove_if(headers.begin(), headers.end(),
                                         [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); }),
                          headers.end());
        }
        cur = *next;
    }
}

}  // namespace lumora
