/*
 * Answers the page's local media routes. serveContent turns a Content, which is an open descriptor
 * or bytes in memory, into a response with conditional and byte-range handling, using the date,
 * media-type and range parsers above it. LocalFiles sends /local and /localthumb through the allow
 * rule, which opens the file, then hands that descriptor, or a cached or freshly made JPEG
 * thumbnail, to serveContent. /remote accepts only URLs on the configured gateway's scheme, host
 * and port, opens them through the injected RemoteOpen, and streams the answer through a Transfer
 * that the response's stream and abort callbacks share.
 */
#include "library/localfiles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora {

namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); monthIndex also uses kMonths to map
// names back to indices.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns 0 to 11 only for an exact, case-sensitive three-letter name: "Nov" gives 10, while "nov"
// or "Novx" give -1, which toUnix rejects.
int monthIndex(const char* m) {
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(m, kMonths[i], 3) == 0 && m[3] == 0) return i;
    return -1;
}

std::optional<int64_t> toUnix(int year, int mon, int day, int h, int mi, int s) {
    // A month of -1 from monthIndex fails here. Seconds may be 60 for a leap second, which timegm
    // folds into the next minute; the day is not checked against the month's length, so timegm
    // normalises "31 Feb" into March.
    if (mon < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm reads the fields as UTC, so the result does not depend on the local time zone.
    return static_cast<int64_t>(::timegm(&t));
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view s) {
    // Only spaces and tabs count as blank; an empty or all-blank input gives an empty string.
    const char* ws = " \t";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::optional<uint64_t> parseDigits(std::string_view s) {
    // At most nineteen digits keep the value below 10^19, which fits in uint64_t, so the loop
    // cannot overflow; a sign, a space or empty text gives nothing.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

constexpr const char* kNoSniff = "nosniff";
// Used for local files and thumbnails; "private" keeps shared caches from storing them.
constexpr const char* kLongCache = "private, max-age=31536000, immutable";

}  // namespace

// ---- HTTP pieces ------------------------------------------------------------------------------

std::string httpDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm g {};
    ::gmtime_r(&t, &g);
    char buf[64];
    // The % 7 and % 12 keep the table indices in range. For example, 784111777 gives "Sun, 06 Nov
    // 1994 08:49:37 GMT".
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7], g.tm_mday,
                  kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    // The copy holds at most 64 characters and gives sscanf a terminated string.
    const std::string s(text.substr(0, 64));
    // Each buffer is one byte wider than its conversion allows: %15[ writes into 16 bytes, and %3[
    // and %3s into 8.
    char wd[16] = {}, mon[8] = {}, tz[8] = {};
    // %n stores in used the number of characters consumed, and each form must consume the whole
    // string, so trailing text after the date fails. A space in a format matches any run of
    // whitespace, including none, which lets the asctime day "Nov  6" match. %n does not count in
    // sscanf's return value, hence the counts 8 and 7.
    int day = 0, year = 0, h = 0, mi = 0, sec = 0, used = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3s%n", wd, &day, mon, &year, &h, &mi, &sec,
                    tz, &used) == 8 &&
        used == static_cast<int>(s.size()) && std::strcmp(tz, "GMT") == 0)
        return toUnix(year, monthIndex(mon), day, h, mi, sec);
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    used = 0;
    // The weekday may be a full name of up to 15 letters. Two-digit years below 70 are read as
    // 20xx and the rest as 19xx: "94" gives 1994 and "30" gives 2030.
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3s%n", wd, &day, mon, &year, &h, &mi, &sec,
                    tz, &used) == 8 &&
        used == static_cast<int>(s.size()) && std::strcmp(tz, "GMT") == 0)
        return toUnix(year < 70 ? 2000 + year : 1900 + year, monthIndex(mon), day, h, mi, sec);
    // asctime: Sun Nov  6 08:49:37 1994
    used = 0;
    // The asctime form carries no zone and is read as GMT; its year comes last.
    if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &mi, &sec, &year,
                    &used) == 7 &&
        used == static_cast<int>(s.size()))
        return toUnix(year, monthIndex(mon), day, h, mi, sec);
    return std::nullopt;
}

std::string mediaTypeForPath(std::string_view path) {
    // Only the last path component is examined, so a dot in a folder name, as in "/a.b/c", gives
    // no extension and an empty type.
    size_t sep = path.find_last_of("/\\");
    if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
    size_t dot = path.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    static const std::pair<const char*, const char*> table[] = {
        {".png", "image/png"}, {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
        {".gif", "image/gif"}, {".bmp", "image/bmp"},       {".avif", "image/avif"}, {".mp4", "video/mp4"},
        {".m4v", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"}, {".aac", "audio/aac"},       {".wav", "audio/wav"},   {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"}, {".opus", "audio/ogg"},      {".flac", "audio/flac"},
    };
    // The extension keeps its dot and is lower-cased, so "clip.MP4" matches ".mp4"; a name ending
    // in "." gives "." and matches nothing.
    const std::string ext = lowerASCII(path.substr(dot));
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return {};
}

ByteRange parseByteRange(std::string_view header, uint64_t size) {
    ByteRange r;
    std::string h = trimmed(header);
    // The unit is matched case-insensitively. Another unit, or text shorter than "bytes=", leaves
    // kind None, and the whole content is sent.
    if (h.size() < 6 || lowerASCII(h.substr(0, 6)) != "bytes=") return r;
    std::string rangeSet = trimmed(std::string_view(h).substr(6));
    if (rangeSet.find(',') != std::string::npos) return r;  // several ranges: the whole content
    size_t dash = rangeSet.find('-');
    if (dash == std::string::npos) return r;
    std::string a = trimmed(std::string_view(rangeSet).substr(0, dash));
    std::string b = trimmed(std::string_view(rangeSet).substr(dash + 1));
    // With size 1000, "-200" gives start 800 and length 200, and "-5000" is clipped to all 1000
    // bytes. "-0", or any suffix against empty content, cannot be satisfied.
    if (a.empty()) {  // the last N bytes
        auto n = parseDigits(b);
        if (!n) return r;
        if (*n == 0 || size == 0) {
            r.kind = ByteRange::Unsatisfiable;
            return r;
        }
        uint64_t len = std::min(*n, size);
        r.kind = ByteRange::Satisfiable;
        r.start = size - len;
        r.length = len;
        return r;
    }
    // With size 1000, "500-" gives start 500 and length 500, and "0-9999" is clipped to a last
    // byte of 999, a length of 1000. "1000-" is unsatisfiable, and "5-3" is malformed and ignored.
    auto start = parseDigits(a);
    if (!start) return r;
    std::optional<uint64_t> end;
    if (!b.empty()) {
        end = parseDigits(b);
        if (!end || *end < *start) return r;  // malformed: ignored
    }
    // For empty content every start fails this test, which also keeps size - 1 below from
    // wrapping.
    if (*start >= size) {
        r.kind = ByteRange::Unsatisfiable;
        return r;
    }
    uint64_t last = end ? std::min(*end, size - 1) : size - 1;
    r.kind = ByteRange::Satisfiable;
    r.start = *start;
    // last is never below start here, so the length is at least 1.
    r.length = last - *start + 1;
    return r;
}

// The message gets a trailing newline; nosniff stops the browser from reading the text as another
// type.
RouteResponse textResponse(int status, std::string_view message) {
    RouteResponse r;
    r.status = status;
    r.headers["Content-Type"] = "text/plain; charset=utf-8";
    r.headers["X-Content-Type-Options"] = kNoSniff;
    r.body = std::string(message) + "\n";
    return r;
}

namespace {

// Whether any listed entity tag matches; we send none, so only "*" does.
bool anyEtagMatches(std::string_view list) { return trimmed(list) == "*"; }

}  // namespace

RouteResponse serveContent(const RouteRequest& req, const Content& c) {
    RouteResponse r;
    // These headers go on every answer below except the 416, which is built anew, so 304 and 412
    // answers carry Cache-Control and Last-Modified but no Content-Type.
    r.headers["X-Content-Type-Options"] = kNoSniff;
    if (!c.cacheControl.empty()) r.headers["Cache-Control"] = c.cacheControl;
    // An mtime of 0 means unknown: no Last-Modified is sent, and every date precondition below is
    // skipped.
    if (c.mtime > 0) r.headers["Last-Modified"] = httpDate(c.mtime);
    const bool readOnly = req.method == "GET" || req.method == "HEAD";

    // Preconditions, in the order HTTP gives them.
    const std::string ifMatch = req.header("if-match");
    // If-Unmodified-Since is read only when If-Match is absent. Dates compare in whole seconds: a
    // file modified at 1000 fails a header date of 999 with 412 and passes one of 1000. An
    // unparsable date is ignored.
    if (!ifMatch.empty()) {
        if (!anyEtagMatches(ifMatch)) {
            r.status = 412;
            return r;
        }
    } else if (auto t = parseHTTPDate(req.header("if-unmodified-since")); t && c.mtime > 0 && c.mtime > *t) {
        r.status = 412;
        return r;
    }
    const std::string ifNoneMatch = req.header("if-none-match");
    bool notModified = false;
    // If-None-Match takes precedence over If-Modified-Since, which is read only for GET and HEAD.
    // A "*" gives 304 for those methods and 412 for others; any other list never matches, so the
    // content is served.
    if (!ifNoneMatch.empty()) {
        if (anyEtagMatches(ifNoneMatch)) {
            if (!readOnly) {
                r.status = 412;
                return r;
            }
            notModified = true;
        }
    } else if (readOnly) {
        // Mtime 1000 against a header date of 1000 gives 304; against 999 the content is sent.
        if (auto t = parseHTTPDate(req.header("if-modified-since")); t && c.mtime > 0 && c.mtime <= *t)
            notModified = true;
    }
    if (notModified) {
        r.status = 304;
        return r;
    }

    r.headers["Accept-Ranges"] = "bytes";
    r.headers["Content-Type"] = c.contentType.empty() ? "application/octet-stream" : c.contentType;
    ByteRange range;
    const std::string rangeHeader = req.header("range");
    // Only GET and HEAD honour Range; other methods get the whole content with status 200.
    if (readOnly && !rangeHeader.empty()) {
        bool rangeApplies = true;
        const std::string ifRange = trimmed(req.header("if-range"));
        if (!ifRange.empty()) {
            // An entity tag never matches (we send none); a date must equal the modification time.
            auto t = parseHTTPDate(ifRange);
            // An entity tag or an unparsable date fails, and then Range is ignored and the full
            // content goes out with 200 instead of a 206 or 416.
            rangeApplies = t && c.mtime > 0 && *t == c.mtime;
        }
        if (rangeApplies) range = parseByteRange(rangeHeader, c.size);
    }
    if (range.kind == ByteRange::Unsatisfiable) {
        RouteResponse bad = textResponse(416, "requested range not satisfiable");
        bad.headers["Content-Range"] = "bytes */" + std::to_string(c.size);
        bad.headers["Accept-Ranges"] = "bytes";
        if (!c.cacheControl.empty()) bad.headers["Cache-Control"] = c.cacheControl;
        return bad;
    }
    uint64_t start = 0, length = c.size;
    if (range.kind == ByteRange::Satisfiable) {
        r.status = 206;
        start = range.start;
        length = range.length;
        // The last byte is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
        r.headers["Content-Range"] =
            "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(c.size);
    }
    // HEAD gets the same Content-Length that a GET would.
    r.headers["Content-Length"] = std::to_string(length);
    if (c.file) {
        // The response shares the descriptor, and the server reads the region from it.
        r.file = FileRange{c.file, c.filePath, start, length};
    } else {
        r.body =
            c.bytes.substr(static_cast<size_t>(std::min<uint64_t>(start, c.bytes.size())), static_cast<size_t>(length));
    }
    return r;
}

// Names are lower-cased so that RouteRequest::header finds them. Names that differ only in case
// collapse into one, and the later in the map's order wins, so "range" wins over "Range".
RouteRequest requestFor(std::string method, std::string_view target, std::map<std::string, std::string> headers) {
    RouteRequest r;
    r.method = std::move(method);
    splitTarget(target, r.path, r.query);
    for (auto& [k, v] : headers) r.headers[lowerASCII(k)] = v;
    return r;
}

// ---- The gateway relay --------------------------------------------------------------------------

std::string RelayURL::text() const {
    std::string out = scheme + "://";
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!defaultPort) out += ":" + std::to_string(port);
    out += rest;
    return out;
}

std::optional<RelayURL> parseRelayURL(std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Control characters, space, DEL, non-ASCII bytes and backslash reject the whole text
        // before any splitting.
        if (c <= 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
    }
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    RelayURL u;
    u.scheme = lowerASCII(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
    // The authority ends at the first '/', '?' or '#'. Any '@' in it is refused, so no user
    // information is accepted.
    if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host, port;
    if (auth.front() == '[') {
        size_t close = auth.find(']');
        // The bracket contents must be at least two characters long ("[::]" closes at 3) and
        // contain only hex digits, ':' and '.'; after ']' only ":port" may follow.
        if (close == std::string_view::npos || close < 3) return std::nullopt;
        host = auth.substr(1, close - 1);
        for (char c : host)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
        std::string_view after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else {
        // The host ends at the first ':'; a second ':' lands in the port and fails parseDigits.
        size_t colon = auth.find(':');
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = auth.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return std::nullopt;
    }
    u.host = lowerASCII(host);
    if (!port.empty()) {
        auto p = parseDigits(port);
        // The port must be 1 to 65535 in at most five digits: "8080" passes, while "0", "65536"
        // and "000080" fail.
        if (!p || port.size() > 5 || *p == 0 || *p > 65535) return std::nullopt;
        u.port = static_cast<int>(*p);
    } else {
        u.port = u.scheme == "https" ? 443 : 80;
    }
    size_t hash = tail.find('#');
    if (hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (tail.empty())
        u.rest = "/";
    else if (tail.front() == '?')
        u.rest = "/" + std::string(tail);
    else
        u.rest = std::string(tail);
    return u;
}

// ---- The handler --------------------------------------------------------------------------------

namespace {

class LocalFiles {
public:
    explicit LocalFiles(LocalFilesOptions o) : o_(std::move(o)) {}

    std::optional<RouteResponse> route(const RouteRequest& req) const {
        // Paths must match exactly; "/local/" or any other path gets nothing back, leaving it to
        // another handler.
        if (req.path == "/local") return serveLocal(req);
        if (req.path == "/localthumb") return serveThumb(req);
        if (req.path == "/remote") return serveRemote(req);
        return std::nullopt;
    }

private:
    // Used in the thumbnail cache key, so any change to the picture's nanosecond mtime gives a new
    // cache name.
    static int64_t mtimeNs(const struct stat& st) {
        return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

    // The opened file itself, as /local answers it; the response keeps the descriptor.
    static RouteResponse serveOpened(const RouteRequest& req, AllowRule::Opened& o, std::string_view requested) {
        Content c;
        // The descriptor moves out of o, so its owner can serve it this way only once.
        c.file = std::make_shared<const UniqueFd>(std::move(o.fd));
        c.filePath = o.real.empty() ? o.path : o.real;
        c.size = static_cast<uint64_t>(o.st.st_size);
        c.mtime = o.st.st_mtim.tv_sec;
        // The type comes from the requested name, not the resolved one; serveContent turns an
        // unknown extension into application/octet-stream.
        c.contentType = mediaTypeForPath(requested);
        c.cacheControl = kLongCache;
        return serveContent(req, c);
    }

    // Other statuses give nothing, and the caller goes on to serve the opened file.
    static std::optional<RouteResponse> refusal(AllowRule::Open status) {
        if (status == AllowRule::Open::Forbidden) return textResponse(403, "forbidden");
        if (status == AllowRule::Open::NotFound) return textResponse(404, "404 page not found");
        return std::nullopt;
    }

    RouteResponse serveLocal(const RouteRequest& req) const {
        const std::string p = req.param("p");
        if (p.empty()) return textResponse(400, "missing p");
        // Without an allow rule, every path is refused.
        if (!o_.allow) return textResponse(403, "forbidden");
        AllowRule::Opened o = o_.allow->openForView(p);
        if (auto refused = refusal(o.status)) return *refused;
        return serveOpened(req, o, p);
    }

    RouteResponse serveThumb(const RouteRequest& req) const {
        const std::string p = req.param("p");
        if (p.empty()) return textResponse(400, "missing p");
        if (!o_.allow) return textResponse(403, "forbidden");
        AllowRule::Opened o = o_.allow->openForView(p);
        if (auto refused = refusal(o.status)) return *refused;
        if (!o_.thumbs) return serveOpened(req, o, p);
        const std::string cachePath = thumbCachePath(o_.thumbs->dir(), o.path, mtimeNs(o.st));
        // O_NONBLOCK and O_NOCTTY keep this open from stalling, or from adopting a terminal, on a
        // path that is not a regular file; the fstat check then refuses anything else.
        UniqueFd cached(::open(cachePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat cst {};
        if (cached.valid() && ::fstat(cached.get(), &cst) == 0 && S_ISREG(cst.st_mode)) {
            Content c;
            c.file = std::make_shared<const UniqueFd>(std::move(cached));
            c.filePath = cachePath;
            c.size = static_cast<uint64_t>(cst.st_size);
            // A cached thumbnail reports the cache file's own time, while one made below reports
            // the source's.
            c.mtime = cst.st_mtim.tv_sec;
            c.contentType = "image/jpeg";
            c.cacheControl = kLongCache;
            return serveContent(req, c);
        }
        // The unusable descriptor is closed before making the thumbnail, which can take long.
        cached.reset();
        // makeAndStore reads through o.fd while o still owns it; only on failure does serveOpened
        // take that descriptor.
        auto made = o_.thumbs->makeAndStore(o.fd.get(), cachePath);
        if (!made.ok()) return serveOpened(req, o, p);  // a video, a GIF, a damaged or huge picture: the file itself
        Content c;
        c.bytes = std::move(made.value);
        c.size = c.bytes.size();
        c.mtime = o.st.st_mtim.tv_sec;
        c.contentType = "image/jpeg";
        c.cacheControl = kLongCache;
        return serveContent(req, c);
    }

    RouteResponse serveRemote(const RouteRequest& req) const {
        // The server has decoded the query once; decoding again would let %252F become "/".
        const std::string u = req.param("u");
        if (u.empty()) return textResponse(400, "missing u");
        auto target = parseRelayURL(u);
        if (!target) return textResponse(400, "bad url");
        // The config is read on every request, so a changed gateway address applies from the next
        // request.
        Config cfg = o_.config ? o_.config() : Config{};
        auto base = parseRelayURL(trimmed(cfg.baseURL));
        if (!base) return textResponse(500, "bad gateway config");
        // Only URLs on the configured gateway's scheme, host and port are fetched, so the
        // credentials below go only there; the path is not limited.
        if (target->scheme != base->scheme || target->host != base->host || target->port != base->port)
            return textResponse(403, "forbidden");
        RemoteRequest rq;
        rq.url = target->text();
        // The session cookie needs both a name and a token; the API key is passed on as it is.
        if (!cfg.token.empty() && !cfg.sessionCookie.empty()) {
            rq.cookieName = cfg.sessionCookie;
            rq.cookieValue = cfg.token;
        }
        rq.bearer = cfg.apiKey;
        // This check comes after the URL checks, so a bad or foreign URL still gets 400 or 403.
        if (!o_.remote) return textResponse(502, "upstream unreachable");
        LifetimePtr parent = o_.lifetime ? o_.lifetime() : nullptr;
        // When options.lifetime returns a lifetime, the transfer gets a child of it; otherwise it
        // gets a lifetime of its own.
        LifetimePtr life = parent ? parent->child() : Lifetime::make();
        auto answer = o_.remote(rq, *life);
        if (!answer.ok() || !answer.value.body) return textResponse(502, "upstream unreachable");
        RouteResponse r;
        // The upstream status, including an error status, is passed through unchanged.
        r.status = answer.value.status;
        // Only media keep their type: the gateway's pages must not run in the page's origin.
        const std::string type = lowerASCII(trimmed(answer.value.contentType));
        // rfind(x, 0) == 0 tests for a prefix. The trimmed, lower-cased copy decides, but the
        // gateway's own text is sent: "Image/PNG" passes as sent, while "image/svg+xml" and
        // "text/html" become application/octet-stream.
        const bool media = type.rfind("image/", 0) == 0 || type.rfind("video/", 0) == 0 || type.rfind("audio/", 0) == 0;
        r.headers["Content-Type"] =
            media && type.find("svg") == std::string::npos ? answer.value.contentType : "application/octet-stream";
        r.headers["Cache-Control"] = "private, max-age=3600";
        r.headers["X-Content-Type-Options"] = kNoSniff;
        // The transfer ends before the lifetime it listens to goes away.
        struct Transfer {
            LifetimePtr life;
            std::unique_ptr<RemoteBody> body;
            ~Transfer() { body.reset(); }
        };
        // Both callbacks share the Transfer, so the body and lifetime stay alive until the server
        // drops both.
        auto t = std::make_shared<Transfer>();
        t->life = life;
        t->body = std::move(answer.value.body);
        r.abort = [t] { t->life->cancel(); };
        r.stream = [t](const std::function<bool(const char*, size_t)>& sink) {
            std::vector<char> buf(64 * 1024);
            for (;;) {
                auto n = t->body->read(buf.data(), buf.size());
                if (!n.ok()) return false;  // a broken upstream aborts the answer, never ends it cleanly
                // A read of zero bytes means the upstream finished, and returning true ends the
                // answer normally.
                if (n.value == 0) return true;
                if (!sink(buf.data(), n.value)) {
                    t->life->cancel();  // the page went away: stop the transfer
                    return false;
                }
            }
        };
        return r;
    }

    LocalFilesOptions o_;
};

}  // namespace

RouteHandler localFileHandler(LocalFilesOptions opts) {
    auto impl = std::make_shared<LocalFiles>(std::move(opts));
    // Copies of the handler share one LocalFiles; the objects the options point to are not owned.
    return [impl](const RouteRequest& req) { return impl->route(req); };
}

}  // namespace lumora
