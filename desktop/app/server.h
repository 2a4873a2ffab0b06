#pragma once
// The program's one HTTP server, on 127.0.0.1 only. It serves the embedded page, /bridge.js,
// the bridge (synchronous POSTs for scripts, short POSTs plus one event stream for the page)
// and hands every other GET/HEAD to the local route handler. Both shells use it: the desktop
// window loads its address, serve mode prints it.
//
// Every request needs the run's token (cookie or bearer), a Host naming this server, and, for
// a POST, no foreign Origin. The token is never logged.
//
// Built on libmicrohttpd with a thread per connection, so a long answer (the event stream, a
// slow call, a video) never holds up the rest, within the limits of ServerLimits; a route's
// file is read straight from the descriptor the route checked, and its answer ends (cut) when
// the file ends before the promised length.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "base/lifetime.h"
#include "base/error.h"
#include "base/jsonio.h"
#include "library/localroute.h"
#include "app/page_assets.h"

namespace lumora {

// What one client may take of the server, in one place. The page needs a few connections (its
// event stream, a handful of calls, a grid of thumbnails), a script a few more; without limits
// every socket gets a thread and a slow or endless request holds it for good. Tests set small
// values (the black-box tests through LUMORA_TEST_SERVER_LIMITS).
struct ServerLimits {
    // Simultaneous connections; more are refused when they arrive. Far above what the page and
    // a script use, far below what starts to hurt (a thread each).
    unsigned connections = 256;
    // A connection with nothing to do is closed; the event stream writes a comment well before.
    std::chrono::milliseconds idle{60000};
    // From a connection's first request (or the end of its previous one plus `idle`) to the end
    // of the request's headers, however slowly they trickle in.
    std::chrono::milliseconds headers{30000};
    // From the end of a request's headers to the end of its body (64 MiB on loopback take
    // well under a second).
    std::chrono::milliseconds body{60000};
    // A streamed answer (the "/remote" relay) whose source sends nothing for this long is cut.
    std::chrono::milliseconds stall{60000};
    // The largest bridge request body: a pasted picture (at most 32 MiB) as a data URL is about
    // 43 MiB; anything larger is refused with 413 before it is read.
    size_t bodyBytes = 64u * 1024 * 1024;
};

// Test-only: limits from "name=value,..." (connections, idle-ms, headers-ms, body-ms, stall-ms,
// body-bytes), the rest as `base`. The program reads it from LUMORA_TEST_SERVER_LIMITS so the
// black-box tests reach the limits in moments.
Result<ServerLimits> parseServerLimits(std::string_view text, ServerLimits base = {});

struct ServerOptions {
    std::span<const PageAsset> assets;  // the page; "/" answers "/index.html"
    const Bridge* bridge = nullptr;     // must outlive the server
    RouteHandler routes;                // optional: every other GET/HEAD
    // Ports tried in order; the first that binds wins. {0} takes any free port.
    std::vector<int> ports{0};
    // Empty: a fresh one (32 random bytes, hex). Tests may fix it.
    std::string token;
    // How often an idle event stream sends a comment, so dead connections are noticed.
    std::chrono::milliseconds heartbeat{15000};
    // The event stream's clock (when idle pages are forgotten); RealClock when null.
    std::shared_ptr<Clock> clock;
    ServerLimits limits;
};

// The port a data folder gets by default: stable for the same absolute path, in 20000-29999
// (below Linux's ephemeral range, so outgoing connections rarely hold it).
int portForDataDir(const std::string& absDataDir);
// The default port and a few after it, for when a restarting instance still holds the first.
std::vector<int> candidatePorts(const std::string& absDataDir, int count = 8);

// 32 random bytes as 64 hex digits; empty when the random source fails.
std::string newToken();

class Server {
public:
    // Binds one of the ports and starts serving on a thread of its own.
    static Result<std::unique_ptr<Server>> start(ServerOptions opts);
    // Stops listening and waits for open connections and running calls to end.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    const std::string& token() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The address that signs a browser in: origin + "/?token=<token>".
    std::string startURL() const;

    // A named event with a value to every page connected to the event stream.
    void emit(const std::string& name, const json& value);
    // Bridge calls running now (synchronous and asynchronous).
    int runningCalls() const;
    // Waits until no call runs or `d` has passed; true when none runs.
    bool waitForCalls(std::chrono::milliseconds d) const;
    // Waits until every connected page has been written the answers and events made so far,
    // or `d` has passed; true when all were written.
    bool waitForDelivery(std::chrono::milliseconds d) const;
    // Refuses new calls from now on (the program is ending); streams and files still answer.
    void refuseCalls();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The script /bridge.js serves (exposed for tests).
std::string_view bridgeScript();

}  // namespace lumora
