#pragma once
// The one door to the gateway. `Client` keeps the base URL and the two credentials (session
// token, API key), builds requests against the base URL, sends them through one of two HTTP
// clients (30 s and 600 s in total per exchange) and turns every failed exchange into one
// Chinese sentence.
//
// The transport is libcurl: one easy handle per transfer, a connection cache shared by all
// threads, redirects followed by hand so that credentials reach only the same host or its
// subdomains over the same or a stronger scheme, only http and https, and every transfer
// aborted promptly when the caller's Lifetime ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/jsonio.h"
#include "base/lifetime.h"

namespace lumora {

struct Config;

// ---------------------------------------------------------------------------------------
// URLs, as the transport parses them (libcurl's URL parser).

struct Url {
    std::string scheme;  // lower case
    std::string host;    // as written, without brackets for IPv6
    int port = 0;        // the explicit port, else the scheme's default
    std::string path;    // "/" when empty
    std::string query;   // without "?"
    std::string full;    // normalised form
};

// Parses an absolute URL; nothing for relative or unparsable text.
std::optional<Url> parseURL(std::string_view text);
// Resolves `ref` (absolute or relative) against `base`; nothing when it does not parse.
std::optional<Url> resolveURL(const Url& base, std::string_view ref);
// Only these two schemes are ever requested.
bool isWebScheme(const Url& u);
// Host (case-insensitively) and port equal.
bool sameHostPort(const Url& a, const Url& b);
// Whether Authorization and Cookie headers meant for `origin` may be sent to `dest` after a
// redirect: dest is the same host or one of its subdomains (never for an IP address), on the
// same port (an http→https upgrade between default ports counts as the same), and never from
// https to http.
bool credentialsMayFollow(const Url& origin, const Url& dest);
// Where a published executable may come from: https, or http from a loopback host (a local
// test gateway). Anything else could hand over a program nobody vouched for.
bool isTrustedDownloadURL(const Url& u);

// Query and path escaping of one component.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// ---------------------------------------------------------------------------------------
// Multipart forms.

// A field or file name as written inside a quoted part-header parameter: backslash and quote
// are escaped with a backslash, CR and LF are percent-encoded, so a local file name cannot
// end the parameter or start a header of its own.
std::string escapeMultipartName(std::string_view name);

class MultipartForm {
public:
    MultipartForm();                               // random boundary
    explicit MultipartForm(std::string boundary);  // fixed boundary (tests)
    void addField(std::string_view name, std::string_view value);
    void addFile(std::string_view field, std::string_view fileName, std::string_view bytes,
                 std::string_view contentType = "application/octet-stream");
    std::string contentType() const;  // multipart/form-data; boundary=...
    std::string body() const;         // the closed form

private:
    std::string boundary_;
    std::string parts_;
};

// ---------------------------------------------------------------------------------------
// HTTP.

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;      // sent on every hop
    std::vector<HttpHeader> credentials;  // Authorization, Cookie: only where credentialsMayFollow
    std::string body;
    // When set, a redirect is followed only to an address it accepts; otherwise the redirect
    // answer itself is returned, and nothing is requested from the refused address.
    std::function<bool(const Url& next)> mayFollow;
};

struct HttpOptions {
    std::chrono::milliseconds total{30000};  // connect, send, headers and body together
    std::string caFile;                      // extra trust (tests with their own certificate)
};

class HttpClient;

// A response whose headers have arrived; the body is read in pieces. Destroying it ends the
// transfer.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual int status() const = 0;
    // First value of a header (name case-insensitive); "" when absent.
    virtual std::string header(std::string_view name) const = 0;
    // Declared length, or -1.
    virtual int64_t contentLength() const = 0;
    // The URL that answered (after redirects).
    virtual const std::string& url() const = 0;
    // Body bytes received and held in memory but not yet read (bounded: a reader that falls
    // behind pauses the transfer).
    virtual size_t buffered() const { return 0; }
    // Up to `n` bytes; 0 at the end. A broken transfer, the time-out or the end of the
    // lifetime gives an error.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
    // Reads up to `limit` bytes (the rest is left unread); `truncated` tells whether more came.
    Result<std::string> readAll(size_t limit, bool* truncated = nullptr);
};

class HttpTransport;
// The state shared by the HTTP clients of one Client (pooled connections, name cache).
std::shared_ptr<HttpTransport> makeHttpTransport();

class HttpClient {
public:
    HttpClient(std::shared_ptr<HttpTransport> transport, HttpOptions opts);
    // Sends and waits for the final response's headers. An error means no response: bad or
    // refused URL (only http and https), name resolution, connection, TLS, time-out, more than
    // 10 redirects, or `life` ended. Its text is the cause, for logs and tests only.
    Result<std::unique_ptr<HttpStream>> open(const HttpRequest& req, const Lifetime& life) const;
    std::chrono::milliseconds total() const { return opts_.total; }
    // The same client with another total time limit (a cancel request's own short budget).
    HttpClient withTotal(std::chrono::milliseconds total) const {
        HttpOptions o = opts_;
        o.total = total;
        return HttpClient(transport_, std::move(o));
    }
    // New connections made so far (connection reuse shows as a small number).
    int64_t connectionsMade() const;

private:
    std::shared_ptr<HttpTransport> transport_;
    HttpOptions opts_;
};

// Once per process, before threads start; later calls do nothing.
void initNetwork();

// ---------------------------------------------------------------------------------------
// The error model.

inline constexpr const char* kNoResponse = "连不上服务器，检查网络或设置里的服务器地址";
inline constexpr size_t kMaxAPIBody = 64u << 20;  // 67,108,864 bytes

// The message of one raw JSON value (absent → nullptr): a trimmed string; for an object the
// first non-empty trimmed "message", "error" or "detail" string, but "" when one of the
// three is neither a string nor null; anything else "".
std::string jsonMessage(const json* raw);
// The message of an error body: "detail" first, then "error"; "" when the body is not a JSON
// object.
std::string errDetail(std::string_view body);
// What a finished exchange means: status >= 400 gives Error::api with the extracted detail.
Error statusError(int status, std::string_view body);

// ---------------------------------------------------------------------------------------
// Gateway records (Part of the account side; snake-case keys as the gateway writes them).

struct User {
    std::string id, email, name, role, status;
    double credits = 0;
    bool checkinToday = false;
    int64_t checkinStreak = 0;
};

struct Session {
    User user;
    double credits = 0;
};

struct SignIn {
    User user;
    std::string token;
};

struct CaptchaChallenge {
    std::string id, question;
};

struct CheckinResult {
    bool already = false;
    double awarded = 0;
    int64_t streak = 0;
    double credits = 0;
};

struct RedeemResult {
    double amount = 0;
    double credits = 0;
};

struct CreditLog {
    std::string type, title;
    double amount = 0;
    std::optional<double> balanceAfter;  // a number: credits have fractions
    int64_t createdAt = 0;
};

struct CreditLogPage {
    std::vector<CreditLog> items;
    int64_t total = 0;
    int64_t page = 0;
};

// The decoder's messages: a record decoded from something else than an object (null is an
// empty record and no error), and a member of the wrong JSON type.
Error expectRecord(const json& v, std::string_view what);
Error memberTypeError(std::string_view key, const json& v, std::string_view want);

// Strict decoders: a member of the wrong JSON type fails with the decoder's message; null and
// absent members leave the field as it is.
Error decodeUser(const json& v, User& out);
Error decodeSignIn(const json& v, SignIn& out);
Error decodeCheckin(const json& v, CheckinResult& out);
Error decodeRedeem(const json& v, RedeemResult& out);
Error decodeCreditLogPage(const json& v, CreditLogPage& out);

json toJSON(const User& u);
json toJSON(const Session& s);
json toJSON(const CaptchaChallenge& c);
json toJSON(const CheckinResult& r);
json toJSON(const RedeemResult& r);
json toJSON(const CreditLogPage& p);

// ---------------------------------------------------------------------------------------
// Generation: image tasks, synchronous images, video jobs and result downloads
// (client_images.cpp, client_video.cpp).

// One generation request from the page. `refURLs` is filled by the image job from the library
// (index key of a reference -> the gateway URL recorded for that image); never exchanged.
struct GenerateRequest {
    std::string kind, model, prompt, ratio, resolution, duration;
    std::vector<std::string> refs;
    std::map<std::string, std::string> refURLs;
    bool transparent = false;
    std::string saveDir, group, label;
};

struct ImageData {
    std::string url, b64Json, revisedPrompt;
};

// An image task as the gateway reports it; success, error and canceled are final.
struct ImageTask {
    std::string id, status, phase, error;
    std::vector<ImageData> data;
    bool settled() const { return status == "success" || status == "error" || status == "canceled"; }
};

// The answer of the synchronous image call.
struct ImageResult {
    std::vector<ImageData> data;
};

// A video job; completed and failed are final.
struct VideoJob {
    std::string id, status, url;
    double progress = 0;
    std::optional<std::string> errorMessage;  // error.message; nothing when error is null
};

Error decodeImageTask(const json& v, ImageTask& out);
Error decodeImageResult(const json& v, ImageResult& out);
Error decodeVideoJob(const json& v, VideoJob& out);

// A whole text of decimal digits that fits in 64 bits; nothing otherwise.
std::optional<int64_t> parseDecimal(std::string_view s);
// "W:H" with white space around either number, both above zero.
std::optional<std::pair<int64_t, int64_t>> parseRatio(std::string_view ratio);
// The "size" of an image request: a ratio and a resolution label as pixels ("2048x1152"); a
// size ("1024x1536") or anything that is not a ratio is passed on trimmed.
std::string imageSize(std::string_view ratio, std::string_view resolution);
// The frame size of a video; the model's own "9x16" reads as 9:16, anything unreadable as 16:9.
std::string videoSize(std::string_view ratio, std::string_view resolution);
// "lmr-" and 24 random hexadecimal digits.
std::string newTaskID();
// "/v1/videos/<escaped id>/content", where the gateway serves a finished video.
std::string videoContentPath(std::string_view jobID);

// Result downloads. A body goes to a sink, which is reset before every attempt.
inline constexpr uint64_t kMaxResultBytes = 256u << 20;  // 268,435,456 bytes
inline constexpr int kFetchAttempts = 5;                 // waits 1, 2, 4, 8 s between them

class DownloadSink {
public:
    virtual ~DownloadSink() = default;
    // Forget what an earlier attempt wrote.
    virtual Error reset() = 0;
    virtual Error write(std::string_view chunk) = 0;
};

class MemorySink : public DownloadSink {
public:
    Error reset() override {
        bytes.clear();
        return {};
    }
    Error write(std::string_view chunk) override {
        bytes.append(chunk);
        return {};
    }
    std::string bytes;
};

struct Fetched {
    std::string contentType;  // the answer's Content-Type, possibly ""
    uint64_t size = 0;
};

// The gateway's relay for a result on another host; "" when there is none.
std::string relayURLFor(std::string_view url, std::string_view baseURL);

// ---------------------------------------------------------------------------------------
// The client.

struct Creds {
    std::string baseURL, token, apiKey;
};

struct ClientOptions {
    std::chrono::milliseconds httpTotal{30000};
    std::chrono::milliseconds slowTotal{600000};
    std::string caFile;
};

// Trailing slashes removed, white space kept.
std::string trimBaseURL(std::string_view base);
// Surrounding Unicode white space removed (UTF-8).
std::string trimUnicodeSpace(std::string_view s);

// Which credential a request carries.
enum class Credential {
    TokenIfSet,  // "/admin/api/…": Bearer token, header absent when the token is empty
    APIKey,      // "/v1/…", "/api/image-tasks…": Bearer key, sent even when empty
    None,
};

class Client {
public:
    explicit Client(const Config& cfg, ClientOptions opts = {});

    Creds creds() const;
    void setToken(std::string token);
    void setAPIKey(std::string key);
    // Sign-out: both credentials cleared, and the count of sign-outs goes up.
    void clearCredentials();
    // Sign-outs so far. A sign-in or restore notes the count when it starts; a sign-out after
    // that wins, so whatever the older operation brings back later is dropped.
    uint64_t signOuts() const;
    // Set the credential unless a sign-out came after `since`; false when dropped.
    bool setTokenSince(std::string token, uint64_t since);
    bool setAPIKeySince(std::string key, uint64_t since);

    // The two HTTP clients, also borrowed for update, ffmpeg and the /remote route.
    const HttpClient& http() const { return http_; }
    const HttpClient& slow() const { return slow_; }

    // A request for base URL + path (query included) with the chosen credential; a JSON body
    // sets Content-Type application/json.
    HttpRequest apiRequest(const Creds& c, std::string_view method, std::string_view path, Credential cred,
                           const json* body = nullptr) const;
    HttpRequest apiFormRequest(const Creds& c, std::string_view method, std::string_view path, Credential cred,
                               const MultipartForm& form) const;

    // `do`: sets X-Client, sends, reads at most 64 MiB; status >= 400 is an api error;
    // otherwise the body decoded as JSON (the parser's own message on failure).
    Result<json> doJSON(const Lifetime& life, const HttpClient& hc, HttpRequest req) const;
    // `do` without a result record: the body is read and dropped.
    Error doDiscard(const Lifetime& life, const HttpClient& hc, HttpRequest req) const;

    Result<json> getJSON(const Lifetime& life, std::string_view path) const;
    Result<json> rawJSON(const Lifetime& life, std::string_view path) const { return getJSON(life, path); }

    // Account, credits and site.
    // `since`: the sign-out count when the sign-in began (signOuts()); a later sign-out keeps
    // the new token out of the client.
    Result<SignIn> login(const Lifetime& life, const std::string& identifier, const std::string& password,
                         uint64_t since);
    Result<CaptchaChallenge> captcha(const Lifetime& life) const;
    Result<SignIn> registerWithCaptcha(const Lifetime& life, const std::string& username, const std::string& password,
                                       const std::string& captchaID, const std::string& captchaAnswer, uint64_t since);
    Result<bool> registerOpen(const Lifetime& life) const;
    Result<User> me(const Lifetime& life) const;
    Result<CheckinResult> checkin(const Lifetime& life) const;
    Result<RedeemResult> redeemCDK(const Lifetime& life, const std::string& code) const;
    Result<CreditLogPage> creditLogs(const Lifetime& life, int64_t page, int64_t pageSize) const;
    std::string shopURL(const Lifetime& life) const;  // "" on any failure
    Result<std::string> ensureKey(const Lifetime& life) { return ensureKey(life, signOuts()); }
    // The key is kept in the client only when no sign-out came after `since`; the answer is the
    // key either way (the caller drops it too).
    Result<std::string> ensureKey(const Lifetime& life, uint64_t since);
    Result<double> balance(const Lifetime& life) const;
    Result<json> logs(const Lifetime& life, int64_t limit, int64_t offset) const;

    // Images. Task calls go through `http`, the synchronous call through `slow`.
    Result<ImageResult> generateImage(const Lifetime& life, const GenerateRequest& req) const;
    Result<ImageTask> createImageTask(const Lifetime& life, const std::string& taskID,
                                      const GenerateRequest& req) const;
    Result<ImageTask> imageTask(const Lifetime& life, const std::string& taskID) const;
    // Sent with its own time limit; callers give it a lifetime of its own.
    Error cancelImageTask(const Lifetime& life, const std::string& taskID, std::chrono::milliseconds budget) const;

    // Videos.
    Result<VideoJob> createVideo(const Lifetime& life, const GenerateRequest& req) const;
    Result<VideoJob> videoJob(const Lifetime& life, const std::string& jobID) const;
    Result<Fetched> fetchVideo(const Lifetime& life, Clock& clock, const VideoJob& job, DownloadSink& sink) const;

    // `fetch`: the one download of every result. The URL directly (5 attempts), then the
    // gateway's relay; the direct attempt's failure when both fail. Waits use `clock`.
    Result<Fetched> fetch(const Lifetime& life, Clock& clock, std::string_view url, DownloadSink& sink) const;
    Result<Fetched> fetchURL(const Lifetime& life, Clock& clock, std::string_view url, const Creds& c,
                             DownloadSink& sink) const;

private:
    Result<SignIn> signIn(const Lifetime& life, std::string_view path, const json& body, const char* noTokenText,
                          uint64_t since);

    mutable std::shared_mutex mu_;
    std::string baseURL_;
    std::string token_;
    std::string apiKey_;
    uint64_t signOuts_ = 0;
    std::shared_ptr<HttpTransport> transport_;
    HttpClient http_;
    HttpClient slow_;
};

}  // namespace lumora
