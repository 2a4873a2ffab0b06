#pragma once
// The local routes the page loads media from:
//   /local?p=<path>       a local file, streamed from disk with byte ranges and conditionals
//   /localthumb?p=<path>  its cached JPEG thumbnail (or the file itself when none can be made)
//   /remote?u=<url>       a gateway address relayed with the user's credentials
// Every local path passes the allow rule; only media types are served as such, anything else
// as application/octet-stream, and every answer carries X-Content-Type-Options: nosniff.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "library/library.h"
#include "base/lifetime.h"
#include "library/localroute.h"
#include "config/store.h"
#include "library/thumbs.h"

namespace lumora {

// ---- HTTP pieces ------------------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(int64_t unixSeconds);
// IMF-fixdate, RFC 850 and asctime forms; nothing for anything else.
std::optional<int64_t> parseHTTPDate(std::string_view text);

// The media type for a path's extension (lower-cased; separators / and \): images, videos and
// audio only; "" for anything else.
std::string mediaTypeForPath(std::string_view path);

struct ByteRange {
    enum Kind { None, Satisfiable, Unsatisfiable } kind = None;
    uint64_t start = 0;
    uint64_t length = 0;
};
// One "bytes=" range against a size. A header that is absent, malformed, of another unit or
// names several ranges gives None (the whole content is sent).
ByteRange parseByteRange(std::string_view header, uint64_t size);

// What one answer serves: a file region or bytes in memory.
struct Content {
    std::shared_ptr<const UniqueFd> file;  // streamed from this open file when set
    std::string filePath;                  // its name, for messages
    std::string bytes;                     // otherwise these
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970; 0 for unknown
    std::string contentType;
    std::string cacheControl;
};
// Serves content as a standard file server does: Last-Modified, Accept-Ranges, single byte
// ranges (206, 416), If-Match / If-Unmodified-Since (412), If-None-Match / If-Modified-Since
// (304), If-Range. HEAD gets the same answer; the server writes no body for it.
RouteResponse serveContent(const RouteRequest& req, const Content& c);

RouteResponse textResponse(int status, std::string_view message);

// A request for a target such as "/local?p=%2Fhome%2Fa.png", split and decoded as the server
// does it.
RouteRequest requestFor(std::string method, std::string_view target, std::map<std::string, std::string> headers = {});

// ---- The gateway relay --------------------------------------------------------------------------

// A gateway URL as the relay checks it: http or https, no user information, a host of letters,
// digits, '-', '.', '_' (or a bracketed IPv6 address), the port made explicit, ASCII only.
struct RelayURL {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets
    int port = 0;
    std::string rest;  // path and query, from "/"; the fragment dropped
    // The URL to fetch: default ports left out, IPv6 in brackets.
    std::string text() const;
};
std::optional<RelayURL> parseRelayURL(std::string_view text);

struct RemoteRequest {
    std::string url;
    std::string bearer;      // Authorization: Bearer <bearer> when non-empty
    std::string cookieName;  // Cookie <name>=<value> when both are non-empty
    std::string cookieValue;
};

class RemoteBody {
public:
    virtual ~RemoteBody() = default;
    // Up to n bytes; 0 at the end; an error when the transfer broke.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct RemoteAnswer {
    int status = 0;
    std::string contentType;
    std::unique_ptr<RemoteBody> body;
};

// Sends a GET and waits for the final answer's headers, following redirects as the gateway
// client does: Authorization and Cookie go only to the same host or its subdomains and never
// from https to http. An error means there is no answer. Ending `life` ends the transfer.
using RemoteOpen = std::function<Result<RemoteAnswer>(const RemoteRequest&, const Lifetime& life)>;

// ---- The handler --------------------------------------------------------------------------------

struct LocalFilesOptions {
    const AllowRule* allow = nullptr;
    ThumbCache* thumbs = nullptr;
    std::function<Config()> config;         // gateway address and credentials for /remote
    RemoteOpen remote;                      // none: /remote answers 502
    std::function<LifetimePtr()> lifetime;  // relayed transfers end with it
};

// The three routes; nothing for any other path. The options' objects must outlive the handler.
RouteHandler localFileHandler(LocalFilesOptions opts);

}  // namespace lumora
