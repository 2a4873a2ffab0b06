#pragma once
// The local routes ("/local", "/localthumb", "/remote") as a handler that knows nothing of
// HTTP libraries: it takes a request description and returns a response description that the
// server only writes out. Tests drive handlers directly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace lumora {

struct RouteRequest {
    std::string method;                             // "GET", "HEAD", ...
    std::string path;                               // "/local"
    std::multimap<std::string, std::string> query;  // decoded query parameters
    std::map<std::string, std::string> headers;     // header names lower-cased
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string param(const std::string& name) const {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    }
};

// A body streamed from disk: `length` bytes from `offset` of the file the handler opened (and
// checked) itself. The server reads that descriptor and never opens anything by name, so the
// file that passed the checks is the file that is sent.
struct FileRange {
    std::shared_ptr<const UniqueFd> fd;
    std::string path;  // the file's name, for messages
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A body produced while it is written (the "/remote" relay streams the gateway's answer).
// `write` is called once; it writes through `sink` and returns false to abort.
using StreamBody = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;

struct RouteResponse {
    int status = 200;
    std::map<std::string, std::string> headers;  // "Content-Type", "Content-Range", ...
    std::string body;                            // used when neither file nor stream is set
    std::optional<FileRange> file;
    StreamBody stream;  // optional
    // Optional, with `stream`: called when the server gives the stream up (the page left, or
    // the source sent nothing for too long); it must make `stream` return soon.
    std::function<void()> abort;
};

// Returns nothing when the path is not one of its routes.
using RouteHandler = std::function<std::optional<RouteResponse>(const RouteRequest&)>;

// A request target ("/local?p=%2Fhome%2Fa.png&x") split into its path and query, each
// percent-decoded exactly once (in the query + is a space; a malformed escape stays as sent).
void splitTarget(std::string_view target, std::string& path, std::multimap<std::string, std::string>& query);

}  // namespace lumora
