// URL parsing (libcurl's parser, the one the transport uses), the credential rule for
// redirects, escaping, and multipart forms.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "gateway/client.h"

namespace lumora {

namespace {

// Parses text into a libcurl URL handle and copies its parts into a Url, and resolves a redirect
// reference the same way. Using this parser keeps parsing consistent with the transport. The
// parsed Url values feed the host, port and scheme checks that decide whether credentials follow a
// redirect and whether a download URL is accepted. Separate helpers percent-encode query and path
// text. MultipartForm appends each field or file to parts_ behind its boundary, and body() adds
// the closing boundary when asked.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    // Returns nullopt when the part is absent or the lookup fails, and frees libcurl's copy after
    // copying it.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<Url> fromHandle(const UrlHandle& u) {
    Url out;
    auto scheme = u.part(CURLUPART_SCHEME);
    auto full = u.part(CURLUPART_URL);
    if (!scheme || !full) return std::nullopt;
    out.scheme = lower(*scheme);
    out.full = *full;
    out.host = u.part(CURLUPART_HOST).value_or("");
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port) {
        try {
            out.port = std::stoi(*port);
        } catch (...) {
            out.port = 0;
        }
    }
    out.path = u.part(CURLUPART_PATH).value_or("/");
    if (out.path.empty()) out.path = "/";
    out.query = u.part(CURLUPART_QUERY).value_or("");
    return out;
}

bool isIPAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void percent(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::optional<Url> parseURL(std::string_view text) {
    // An embedded NUL is rejected because c_str() would cut the text there and a different URL
    // would be parsed.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    initNetwork();
    UrlHandle u;
    if (!u.h) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
    return fromHandle(u);
}

std::optional<Url> resolveURL(const Url& base, std::string_view ref) {
    if (ref.find('\0') != std::string_view::npos) return std::nullopt;
    initNetwork();
    UrlHandle u;
    if (!u.h) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, base.full.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(ref).c_str(), 0) != CURLUE_OK) return std::nullopt;
    return fromHandle(u);
}

bool isWebScheme(const Url& u) { return (u.scheme == "http" || u.scheme == "https") && !u.host.empty(); }

bool sameHostPort(const Url& a, const Url& b) { return lower(a.host) == lower(b.host) && a.port == b.port; }

// Allows the same host, or a subdomain of a host that is not an IP address. For example, origin
// "example.com" allows "api.example.com" but not "badexample.com", because the dot is required.
// Ports must match, except for the upgrade from http on port 80 to https on port 443. A move from
// https to http is always refused.
bool credentialsMayFollow(const Url& origin, const Url& dest) {
    if (!isWebScheme(origin) || !isWebScheme(dest)) return false;
    if (origin.scheme == "https" && dest.scheme != "https") return false;
    const std::string o = lower(origin.host), d = lower(dest.host);
    bool hostOK = o == d;
    if (!hostOK && !isIPAddress(o) && d.size() > o.size() + 1)
        hostOK = d.compare(d.size() - o.size(), o.size(), o) == 0 && d[d.size() - o.size() - 1] == '.';
    if (!hostOK) return false;
    if (origin.port == dest.port) return true;
    return origin.scheme == "http" && dest.scheme == "https" && origin.port == 80 && dest.port == 443;
}

bool isTrustedDownloadURL(const Url& u) {
    if (!isWebScheme(u)) return false;
    if (u.scheme == "https") return true;
    const std::string host = lower(u.host);
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8
    if (host.rfind("127.", 0) != 0 || !isIPAddress(host)) return false;
    int dots = 0;
    for (char c : host) dots += c == '.';
    return dots == 3;
}

// Form-style escaping: "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            percent(out, c);
        }
    }
    return out;
}

// Keeps a few sub-delimiters but escapes "/", so "a/b c" becomes "a%2Fb%20c" and stays one path
// segment.
std::string pathEscape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out += static_cast<char>(c);
        } else {
            percent(out, c);
        }
    }
    return out;
}

// Backslash and quote are escaped, and CR and LF are percent-encoded, so a name cannot end the
// quoted string or the header line.
std::string escapeMultipartName(std::string_view name) {
    std::string out;
    for (char c : name) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {
// 30 bytes give a 60-character hex boundary. If RAND_bytes fails, std::random_device supplies the
// bytes instead.
std::string randomBoundary() {
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::random_device rd;
        for (auto& b : raw) b = static_cast<unsigned char>(rd());
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}
}  // namespace

MultipartForm::MultipartForm() : boundary_(randomBoundary()) {}
// The given boundary is used as is; nothing checks that it is absent from the parts.
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

// Each part opens with "--boundary" and ends with CRLF. The value itself is added without
// escaping.
void MultipartForm::addField(std::string_view name, std::string_view value) {
    parts_ += "--" + boundary_ + "\r\n";
    parts_ += "Content-Disposition: form-data; name=\"" + escapeMultipartName(name) + "\"\r\n\r\n";
    parts_.append(value);
    parts_ += "\r\n";
}

void MultipartForm::addFile(std::string_view field, std::string_view fileName, std::string_view bytes,
                            std::string_view contentType) {
    parts_ += "--" + boundary_ + "\r\n";
    parts_ += "Content-Disposition: form-data; name=\"" + escapeMultipartName(field) + "\"; filename=\"" +
              escapeMultipartName(fileName) + "\"\r\n";
    parts_ += "Content-Type: ";
    parts_.append(contentType);
    parts_ += "\r\n\r\n";
    parts_.append(bytes);
    parts_ += "\r\n";
}

std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// parts_ is left unchanged, so body() can be called again after more parts are added. An empty
// form gives only the closing boundary line.
std::string MultipartForm::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace lumora
