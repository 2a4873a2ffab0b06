// The client core: credentials under one lock, request building against the base URL, and
// `do`, the one way an API answer becomes a decoded value or a user-facing error.
#include "gateway/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "config/store.h"
#include "base/version.h"

namespace lumora {

std::string trimBaseURL(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// Both HTTP clients are built on the one transport, so they share pooled connections and differ
// only in their total time limit. The credentials are copied from the configuration once, here.
Client::Client(const Config& cfg, ClientOptions opts)
    : baseURL_(trimBaseURL(cfg.baseURL)),
      token_(cfg.token),
      apiKey_(cfg.apiKey),
      transport_(makeHttpTransport()),
      http_(transport_, HttpOptions{opts.httpTotal, opts.caFile}),
      slow_(transport_, HttpOptions{opts.slowTotal, opts.caFile}) {}

// Returns a copy taken under the shared lock, so a request is built from one consistent base URL,
// token and key even if a sign-out happens while it runs.
Creds Client::creds() const {
    std::shared_lock lock(mu_);
    return {baseURL_, token_, apiKey_};
}

void Client::setToken(std::string token) {
    std::unique_lock lock(mu_);
    token_ = std::move(token);
}

void Client::setAPIKey(std::string key) {
    std::unique_lock lock(mu_);
    apiKey_ = std::move(key);
}

// The count goes up under the same exclusive lock that clears both credentials. A setTokenSince or
// setAPIKeySince therefore sees either the old count with the old credentials or the new count
// with both cleared.
void Client::clearCredentials() {
    std::unique_lock lock(mu_);
    token_.clear();
    apiKey_.clear();
    ++signOuts_;
}

uint64_t Client::signOuts() const {
    std::shared_lock lock(mu_);
    return signOuts_;
}

// The check and the assignment happen under one lock. For example, if since is 3 and a sign-out
// has raised the count to 4, it returns false and token_ stays empty.
bool Client::setTokenSince(std::string token, uint64_t since) {
    std::unique_lock lock(mu_);
    if (signOuts_ != since) return false;
    token_ = std::move(token);
    return true;
}

bool Client::setAPIKeySince(std::string key, uint64_t since) {
    std::unique_lock lock(mu_);
    if (signOuts_ != since) return false;
    apiKey_ = std::move(key);
    return true;
}

namespace {
// These headers go into req.credentials rather than req.headers, so the transport forwards them
// across a redirect only where credentialsMayFollow allows it.
void addCredential(HttpRequest& req, const Creds& c, Credential cred) {
    switch (cred) {
        case Credential::TokenIfSet:
            if (!c.token.empty()) req.credentials.push_back({"Authorization", "Bearer " + c.token});
            break;
        case Credential::APIKey:
            req.credentials.push_back({"Authorization", "Bearer " + c.apiKey});
            break;
        case Credential::None:
            break;
    }
}

// This compares names byte by byte, ignoring ASCII case. The unsigned char cast keeps tolower
// defined for bytes above 127.
bool sameName(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

HttpRequest Client::apiRequest(const Creds& c, std::string_view method, std::string_view path, Credential cred,
                               const json* body) const {
    HttpRequest req;
    req.method = std::string(method);
    req.url = c.baseURL + std::string(path);
    // Content-Type is added only when there is a body, so a GET carries none.
    if (body) {
        req.body = dumpWireJSON(*body);
        req.headers.push_back({"Content-Type", "application/json"});
    }
    addCredential(req, c, cred);
    return req;
}

HttpRequest Client::apiFormRequest(const Creds& c, std::string_view method, std::string_view path, Credential cred,
                                   const MultipartForm& form) const {
    HttpRequest req;
    req.method = std::string(method);
    req.url = c.baseURL + std::string(path);
    req.body = form.body();
    req.headers.push_back({"Content-Type", form.contentType()});
    addCredential(req, c, cred);
    return req;
}

namespace {
// Sends with X-Client set and reads at most 64 MiB; the status and body of the answer.
struct Answer {
    int status = 0;
    std::string body;
};

Result<Answer> exchange(const Lifetime& life, const HttpClient& hc, HttpRequest req) {
    auto& hs = req.headers;
    // Every X-Client header is removed, whatever its case, before one is added, so exactly one
    // reaches the gateway.
    hs.erase(std::remove_if(hs.begin(), hs.end(), [](const HttpHeader& h) { return sameName(h.name, "X-Client"); }),
             hs.end());
    hs.push_back({"X-Client", std::string("desktop/") + kAppVersion});
    auto opened = hc.open(req, life);
    // The transport's own error text is dropped here; the user sees only kNoResponse.
    if (!opened.ok()) return Result<Answer>::fail(Error::of(kNoResponse));
    auto& stream = *opened.value;
    auto body = stream.readAll(kMaxAPIBody);
    if (!body.ok()) return Result<Answer>::fail(Error::of("读取响应失败: " + body.err.text()));
    return {Answer{stream.status(), std::move(body.value)}, {}};
}
}  // namespace

Result<json> Client::doJSON(const Lifetime& life, const HttpClient& hc, HttpRequest req) const {
    auto ans = exchange(life, hc, std::move(req));
    if (!ans.ok()) return Result<json>::fail(ans.err);
    // The status is checked before parsing, so an error page that is not JSON still yields the API
    // error and not a parser message.
    if (Error e = statusError(ans.value.status, ans.value.body)) return Result<json>::fail(e);
    return parseJSON(ans.value.body);
}

Error Client::doDiscard(const Lifetime& life, const HttpClient& hc, HttpRequest req) const {
    auto ans = exchange(life, hc, std::move(req));
    if (!ans.ok()) return ans.err;
    return statusError(ans.value.status, ans.value.body);
}

Result<json> Client::getJSON(const Lifetime& life, std::string_view path) const {
    // Plain GETs use the 30-second client and send the token only when one is set.
    return doJSON(life, http_, apiRequest(creds(), "GET", path, Credential::TokenIfSet));
}

}  // namespace lumora
