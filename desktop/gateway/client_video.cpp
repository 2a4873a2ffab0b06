// Video endpoints of the client (create, poll, content) and `fetch`, the one download every
// result goes through: the URL itself with retries, then the gateway's relay. Bodies are
// streamed to the caller's sink, never held whole here.
#include <algorithm>
#include <array>
#include <chrono>

#include "gateway/client.h"
#include "gateway/refcheck.h"
#include "gateway/refupload.h"

namespace lumora {

namespace {

template <class T>
Result<T> fail(Error e) {
    return Result<T>::fail(std::move(e));
}

// Only the six ASCII white-space characters count, so an all-space string trims to empty.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The wait before each retry: attempt n (counting from 0) first sleeps kFetchWaits[n-1], so
// retries wait 1, 2, 4 and 8 seconds and the first attempt does not wait.
constexpr std::array<std::chrono::milliseconds, kFetchAttempts - 1> kFetchWaits{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};

const char* kDownloadFailed = "下载结果失败";

// E.g. status 404 gives the download message followed by " (HTTP 404)".
Error httpFailure(int status) {
    return Error::of(std::string(kDownloadFailed) + " (HTTP " + std::to_string(status) + ")");
}

// One URL's download. `local` tells that the sink failed (the disk, not the network), which
// no retry and no relay can mend.
struct Attempted {
    Result<Fetched> result;
    bool local = false;
};

// Tries one URL up to kFetchAttempts times. A non-web URL, a 4xx status, a body over
// kMaxResultBytes, a cancelled wait and any sink failure end it at once. A failed open, a 5xx
// status, a broken transfer and an empty body are retried after the next wait; when the attempts
// run out, the last of these errors is returned.
Attempted download(const Client& client, const Lifetime& life, Clock& clock, const std::string& target, const Creds& c,
                   DownloadSink& sink) {
    Attempted out;
    // Every exit records its error and whether it came from the sink, and returns the filled-in
    // result.
    auto failWith = [&](Error e, bool local = false) {
        out.result = fail<Fetched>(std::move(e));
        out.local = local;
        return out;
    };
    auto url = parseURL(target);
    // Only web addresses are ever downloaded; anything else cannot succeed on a retry either.
    if (!url || !isWebScheme(*url)) return failWith(Error::of(kDownloadFailed));
    HttpRequest req;
    req.method = "GET";
    req.url = target;
    auto base = parseURL(c.baseURL);
    // The API key goes only to the gateway's own host and port, never to another host that a
    // result URL names.
    if (base && isWebScheme(*base) && sameHostPort(*url, *base))
        req.credentials.push_back({"Authorization", "Bearer " + c.apiKey});

    Error last = Error::of(kDownloadFailed);
    // One 256 KiB buffer is reused by every attempt and every read.
    std::string buf(256 * 1024, '\0');
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        // A sleep that returns false ends the download as cancelled, with no further attempt.
        if (attempt > 0 && !clock.sleepFor(kFetchWaits[attempt - 1], life)) return failWith(Error::of("已取消"));
        auto opened = client.slow().open(req, life);
        if (!opened.ok()) {
            last = Error::of(kDownloadFailed);
            continue;
        }
        HttpStream& s = *opened.value;
        const int status = s.status();
        // A 4xx status is not retried; a 5xx status is recorded and retried.
        if (status >= 400 && status < 500) return failWith(httpFailure(status));
        if (status >= 500) {
            last = httpFailure(status);
            continue;
        }
        const Error tooLarge = Error::of("下载结果失败：文件超过 256MB");
        // The announced length is checked before the sink is reset, so an announced oversize
        // leaves the sink untouched; a body that grows past the limit is caught by the running
        // total.
        if (s.contentLength() > static_cast<int64_t>(kMaxResultBytes)) return failWith(tooLarge);
        // The sink is reset on each attempt, so a retry never appends to an earlier attempt's
        // partial data.
        if (Error e = sink.reset()) return failWith(e, true);
        uint64_t total = 0;
        Error broken;
        for (;;) {
            auto got = s.read(buf.data(), buf.size());
            if (!got.ok()) {
                broken = Error::of("下载结果失败：传输中断");
                break;
            }
            if (got.value == 0) break;
            total += got.value;
            // The total is checked before the write, so the sink never receives more than
            // kMaxResultBytes.
            if (total > kMaxResultBytes) return failWith(tooLarge);
            if (Error e = sink.write(std::string_view(buf.data(), got.value))) return failWith(e, true);
        }
        if (broken) {
            last = broken;
            continue;
        }
        if (total == 0) {
            last = Error::of("下载结果失败：内容是空的");
            continue;
        }
        // A success carries the Content-Type header and the byte count.
        out.result = {Fetched{s.header("Content-Type"), total}, {}};
        return out;
    }
    return failWith(last);
}

// A path starting with '/' is appended to the base URL as given (base B and "/x" give B + "/x");
// anything else is used unchanged.
std::string absoluteTarget(std::string_view url, const Creds& c) {
    if (!url.empty() && url.front() == '/') return c.baseURL + std::string(url);
    return std::string(url);
}

}  // namespace

// A null value passes expectRecord and leaves `out` untouched. Otherwise the first FieldReader
// error wins, and errorMessage is cleared so a reused VideoJob keeps no earlier error. An "error"
// member that is not an object, or has no readable string "message", fails the decode.
Error decodeVideoJob(const json& v, VideoJob& out) {
    if (Error e = expectRecord(v, "videoJob")) return e;
    if (v.is_null()) return {};
    Error e = FieldReader(v)
                  .str("id", out.id)
                  .str("status", out.status)
                  .number("progress", out.progress)
                  .str("url", out.url)
                  .error();
    if (e) return e;
    out.errorMessage.reset();
    if (const json* err = memberCI(v, "error")) {
        if (!err->is_object()) return memberTypeError("error", *err, "videoError");
        std::string message;
        if (Error me = readString(*err, "message", message)) return me;
        out.errorMessage = std::move(message);
    }
    return {};
}

// The shorter side is 1080 when the trimmed resolution starts with "1080", else 720, and the
// longer side is scaled by the ratio with truncation. E.g. "9x16" at 720 becomes 9:16, w < h,
// giving "720x1280"; "16:9" at 1080 gives "1920x1080". An unreadable ratio falls back to 16:9.
std::string videoSize(std::string_view ratioText, std::string_view resolution) {
    const int64_t base = trim(resolution).substr(0, 4) == "1080" ? 1080 : 720;
    std::string ratio(trim(ratioText));
    for (auto& ch : ratio)
        if (ch == 'x' || ch == 'X') ch = ':';
    int64_t w = 16, h = 9;
    if (auto wh = parseRatio(ratio)) {
        int64_t probe;
        // A ratio whose frame would not fit in 64 bits reads as unreadable.
        if (!__builtin_mul_overflow(base, std::max(wh->first, wh->second), &probe)) {
            w = wh->first;
            h = wh->second;
        }
    }
    int64_t width, height;
    if (w < h) {
        width = base;
        height = base * h / w;
    } else {
        width = base * w / h;
        height = base;
    }
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string videoContentPath(std::string_view jobID) { return "/v1/videos/" + pathEscape(jobID) + "/content"; }

// Empty when there is no base, the URL is a gateway path, either URL has no host, or both share
// host and port; otherwise the whole URL is escaped into the relay's "u" parameter.
std::string relayURLFor(std::string_view url, std::string_view baseURL) {
    const std::string base = trimUnicodeSpace(baseURL);
    if (base.empty()) return {};
    if (!url.empty() && url.front() == '/') return {};
    auto u = parseURL(url);
    auto b = parseURL(base);
    if (!u || !b || u->host.empty() || b->host.empty()) return {};
    if (sameHostPort(*u, *b)) return {};
    return trimBaseURL(base) + "/v1/image-relay?u=" + queryEscape(url);
}

// A missing API key fails first, then every reference is checked before any is uploaded. Without
// references the body is JSON; with them it is a multipart form with one "input_reference[]" part
// per file. The reply must carry a job id.
Result<VideoJob> Client::createVideo(const Lifetime& life, const GenerateRequest& req) const {
    const Creds c = creds();
    if (c.apiKey.empty()) return fail<VideoJob>(Error::of("还没有 API Key，请重新登录"));
    if (Error e = checkReferences(req.refs)) return fail<VideoJob>(e);
    const std::string seconds(trim(req.duration));
    const std::string size = videoSize(req.ratio, req.resolution);
    HttpRequest http;
    if (req.refs.empty()) {
        json body{{"model", req.model}, {"prompt", req.prompt}, {"seconds", seconds}, {"size", size}};
        http = apiRequest(c, "POST", "/v1/videos", Credential::APIKey, &body);
    } else {
        MultipartForm form;
        form.addField("model", req.model);
        form.addField("prompt", req.prompt);
        form.addField("seconds", seconds);
        form.addField("size", size);
        if (Error e = writeReferenceFiles(form, "input_reference[]", req.refs)) return fail<VideoJob>(e);
        http = apiFormRequest(c, "POST", "/v1/videos", Credential::APIKey, form);
    }
    auto ans = doJSON(life, slow_, std::move(http));
    if (!ans.ok()) return fail<VideoJob>(ans.err);
    VideoJob job;
    if (Error e = decodeVideoJob(ans.value, job)) return fail<VideoJob>(e);
    if (job.id.empty()) return fail<VideoJob>(Error::of("网关没有返回视频任务号"));
    return {std::move(job), {}};
}

Result<VideoJob> Client::videoJob(const Lifetime& life, const std::string& jobID) const {
    // Polling goes through http_ instead of slow_, and a reply without an id is still accepted.
    auto ans = doJSON(life, http_, apiRequest(creds(), "GET", "/v1/videos/" + pathEscape(jobID), Credential::APIKey));
    if (!ans.ok()) return fail<VideoJob>(ans.err);
    VideoJob job;
    if (Error e = decodeVideoJob(ans.value, job)) return fail<VideoJob>(e);
    return {std::move(job), {}};
}

Result<Fetched> Client::fetchVideo(const Lifetime& life, Clock& clock, const VideoJob& job, DownloadSink& sink) const {
    // A job without a URL falls back to the gateway's content path for its id, which
    // absoluteTarget joins to the base URL.
    return fetch(life, clock, job.url.empty() ? videoContentPath(job.id) : job.url, sink);
}

Result<Fetched> Client::fetchURL(const Lifetime& life, Clock& clock, std::string_view url, const Creds& c,
                                 DownloadSink& sink) const {
    // A single direct download with the given credentials: no relay is tried.
    return download(*this, life, clock, absoluteTarget(url, c), c, sink).result;
}

// The direct URL is tried first. The relay is not tried after a success, a sink failure or
// cancellation, or when relayURLFor gives nothing. A relay failure that is not the sink's returns
// the direct error, which describes the URL itself.
Result<Fetched> Client::fetch(const Lifetime& life, Clock& clock, std::string_view url, DownloadSink& sink) const {
    const Creds c = creds();
    Attempted direct = download(*this, life, clock, absoluteTarget(url, c), c, sink);
    if (direct.result.ok() || direct.local || life.cancelled()) return direct.result;
    const std::string relay = relayURLFor(url, c.baseURL);
    if (relay.empty()) return direct.result;
    Attempted relayed = download(*this, life, clock, relay, c, sink);
    if (relayed.result.ok() || relayed.local) return relayed.result;
    return direct.result;
}

}  // namespace lumora
