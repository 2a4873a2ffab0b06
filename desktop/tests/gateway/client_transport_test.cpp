// The transport and `do` against a small server of the test's own: status and body rules,
// the read limit, redirects and where credentials go, refused schemes, time-outs,
// cancellation and connection reuse.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "tests/gateway/client_test_support.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::configFor;
using lumora::testing::TestCert;
using lumora::testing::TinyServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Builds a bare GET request with only its URL set. A non-empty bearer is added to credentials, not
// to headers, so the transport can decide per hop whether it goes along; the empty default adds no
// credential at all.
HttpRequest get(const std::string& url, const std::string& bearer = "") {
    HttpRequest r;
    r.url = url;
    if (!bearer.empty()) r.credentials.push_back({"Authorization", "Bearer " + bearer});
    return r;
}

// Statuses and bodies of a finished exchange, as `do` turns them into values or texts.
TEST(Do, StatusAndBodyTable) {
    // One route serves every case: the status and body come from the query string, so each table
    // row is a single request with its own pair.
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/answer", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.get_param_value("status"));
            res.set_content(req.get_param_value("body"), "application/json");
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    struct Case {
        int status;
        const char* body;
        bool ok;
        const char* text;  // expected error text; nullptr: any decoder message
    };
    // Read as a table, a 2xx or 3xx status with a JSON object succeeds (399 still counts), and 200
    // with an empty or HTML body fails in decoding. A string "detail" is shown as is, an object
    // "detail" shows its "message", and a non-JSON error body falls back to the status text.
    const Case cases[] = {
        {200, R"({"a":1})", true, ""},
        {399, R"({"a":1})", true, ""},
        {200, "", false, nullptr},
        {200, "<html>oops</html>", false, nullptr},
        {400, "", false, "请求失败 (HTTP 400)"},
        {402, R"({"detail":"积分不足"})", false, "积分不足"},
        {500, R"({"detail":{"message":"m","error":"e"}})", false, "m"},
        {500, "<html>Bad Gateway</html>", false, "请求失败 (HTTP 500)"},
    };
    for (const auto& c : cases) {
        // The body is escaped so braces, quotes and Chinese text survive the query string; the
        // server's get_param_value decodes it back to the same bytes.
        std::string path = "/answer?status=" + std::to_string(c.status) + "&body=" + queryEscape(c.body);
        auto r = client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", path, Credential::None));
        EXPECT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
        if (!c.ok && c.text) {
            EXPECT_EQ(r.err.text(), c.text) << c.status << " " << c.body;
        }
        // With no fixed text, the failure must still carry a message. It must not be kNoResponse,
        // because the exchange did happen, and it must not count as an API error, so it is the
        // decoder's own complaint.
        if (!c.ok && !c.text) {
            EXPECT_FALSE(r.err.text().empty());
            EXPECT_NE(r.err.text(), kNoResponse);
            EXPECT_FALSE(r.err.isApi());
        }
        if (c.ok) {
            EXPECT_EQ(r.value["a"], 1);
        }
    }
}

// An error body of `padding` bytes after a "detail", produced while it is sent.
void serveLongError(httplib::Response& res, size_t padding) {
    // The head opens the JSON string "pad" and the last two bytes close it, so the whole body is
    // valid JSON only if it arrives uncut. For padding 1 << 20 the total is head.size() + 1048576
    // + 2.
    static const std::string head = R"({"detail":"积分不足","pad":")";
    const size_t total = head.size() + padding + 2;
    res.status = 500;
    // The provider may be called many times with any offset and length. Each call writes exactly
    // [offset, min(offset + length, total)), walking three regions: head, padding, closing quote
    // and brace.
    res.set_content_provider(total, "application/json", [total](size_t offset, size_t length, httplib::DataSink& sink) {
        static const std::string xs(64 * 1024, 'x');
        size_t end = std::min(offset + length, total);
        while (offset < end) {
            size_t n;
            if (offset < head.size()) {
                // Only the part of the head inside this window is written. For example, with a
                // 30-byte head, offset 10 and end 100, it writes 20 bytes and the next pass moves
                // into the padding.
                n = std::min(end, head.size()) - offset;
                if (!sink.write(head.data() + offset, n)) return false;
            } else if (offset < total - 2) {
                // Padding comes from a fixed 64 KiB buffer of x's, so a large window takes several
                // passes, none crossing into the last two bytes.
                n = std::min({end, total - 2, offset + xs.size()}) - offset;
                if (!sink.write(xs.data(), n)) return false;
            } else {
                n = end - offset;
                // The offset relative to total - 2 picks 0 or 1 in the two-byte literal. n is
                // never more than 2 because end is capped at total.
                if (!sink.write(&"\"}"[offset - (total - 2)], n)) return false;
            }
            offset += n;
        }
        return true;
    });
}

// A padding of kMaxAPIBody alone pushes the body past the limit, so the read stops early, the cut
// JSON fails to parse, and only the status text is left. 1 MiB stays under the limit, so its
// detail is read.
TEST(Do, ErrorBodiesBeyondTheLimitAreCut) {
    // Over 64 MiB the JSON is cut, no longer parses, and the status text is shown.
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/huge", [](const httplib::Request&, httplib::Response& res) { serveLongError(res, kMaxAPIBody); });
        s.Get("/almost", [](const httplib::Request&, httplib::Response& res) { serveLongError(res, 1 << 20); });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    auto cut = client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/huge", Credential::None));
    EXPECT_EQ(cut.err.text(), "请求失败 (HTTP 500)");
    auto whole =
        client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/almost", Credential::None));
    EXPECT_EQ(whole.err.text(), "积分不足");
}

TEST(Do, BaseURLFormsAndXClient) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/admin/api/auth/me", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"x_client", req.get_header_value("X-Client")}}.dump(), "application/json");
        });
    });
    auto life = Lifetime::make();
    // The trailing "//" on the base must still give exactly /admin/api/auth/me, so base and path
    // are joined without doubling slashes.
    Client slashes(configFor(srv.url() + "//"));
    HttpRequest req = slashes.apiRequest(slashes.creds(), "GET", "/admin/api/auth/me", Credential::TokenIfSet);
    // The caller adds its own X-Client, yet the value the server reads is the client's
    // desktop/<version>, so the caller's header does not take its place.
    req.headers.push_back({"X-Client", "someone-else"});
    auto r = slashes.doJSON(*life, slashes.http(), req);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value["x_client"], std::string("desktop/") + kAppVersion);
    EXPECT_EQ(srv.seen().back().path, "/admin/api/auth/me");
    EXPECT_FALSE(srv.seen().back().hasAuthorization);  // empty token: no header at all

    // An empty base, one with a leading space, a file: base and one without a scheme each end in
    // kNoResponse rather than an HTTP error.
    for (const std::string& base :
         {std::string(), " " + srv.url(), std::string("file:///etc"), std::string("gw.example")}) {
        Client c(configFor(base));
        EXPECT_EQ(c.me(*life).err.text(), kNoResponse) << "[" << base << "]";
    }
}

TEST(Transport, RefusesEveryURLButHttpAndHttps) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "file:///etc/passwd");
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    // The slow transport refuses these schemes when asked directly.
    for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto r = client.slow().open(get(u), *life);
        EXPECT_FALSE(r.ok()) << u;
    }
    // The refusal also holds when a non-http URL is reached through a 302 from an http server.
    auto r = client.slow().open(get(srv.url() + "/to-file"), *life);
    EXPECT_FALSE(r.ok());
}

// A chain of redirects of a given length, then an answer that says whether the credential
// arrived.
TEST(Transport, FollowsAtMostTenRedirects) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        // The captured number is the count of hops still to go. Each hop redirects through a
        // relative Location to the next lower number, so /hop/N takes N redirects before the 200.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
                res.set_content("{}", "application/json");
                return;
            }
            res.status = 302;
            res.set_header("Location", "/hop/" + std::to_string(left - 1));
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    auto ten = client.http().open(get(srv.url() + "/hop/10"), *life);
    ASSERT_TRUE(ten.ok()) << ten.err.text();
    EXPECT_EQ(ten.value->status(), 200);
    // Ten redirects succeed and eleven fail. Through doJSON the eleventh becomes kNoResponse, not
    // an HTTP status error.
    EXPECT_FALSE(client.http().open(get(srv.url() + "/hop/11"), *life).ok());
    auto viaDo =
        client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/hop/11", Credential::None));
    EXPECT_EQ(viaDo.err.text(), kNoResponse);
}

TEST(Transport, CredentialsReachOnlyTheSameHostAndItsSubdomains) {
    // One server under several names: localhost, sub.localhost (curl resolves *.localhost to
    // loopback itself), 127.0.0.1; plus a second server on another port.
    TinyServer other([](httplib::Server& s, TinyServer&) {
        s.Get("/land",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    });
    TinyServer srv([&other](httplib::Server& s, TinyServer& self) {
        s.Get("/go", [&other, &self](const httplib::Request& req, httplib::Response& res) {
            std::string to = req.get_param_value("to");
            std::string target = to == "sub"    ? self.url("sub.localhost") + "/land"
                                 : to == "ip"   ? self.url("127.0.0.1") + "/land"
                                 : to == "port" ? other.url("localhost") + "/land"
                                 : to == "back" ? self.url("127.0.0.1") + "/go?to=home"
                                 : to == "home" ? self.url("localhost") + "/land"
                                                : self.url("localhost") + "/land";
            res.status = 307;
            res.set_header("Location", target);
        });
        s.Get("/land",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    });
    Client client(configFor(srv.url("localhost")));
    auto life = Lifetime::make();
    struct Case {
        const char* to;
        bool keyArrives;
    };
    // Per the table, the key follows the same host and its subdomain. It is dropped for the same
    // server reached by IP, for another port of the same name, and for any chain that has left the
    // host once.
    const Case cases[] = {{"same", true}, {"sub", true}, {"ip", false}, {"port", false}, {"back", false}};
    for (const auto& c : cases) {
        auto r = client.http().open(get(srv.url("localhost") + "/go?to=" + c.to, "secret-key"), *life);
        ASSERT_TRUE(r.ok()) << c.to << ": " << r.err.text();
        EXPECT_EQ(r.value->status(), 200) << c.to;
        // For "port" the final request lands on the other server, so its log is the one to check.
        auto last = std::string(c.to) == "port" ? other.seen().back() : srv.seen().back();
        EXPECT_EQ(last.path, "/land") << c.to;
        EXPECT_EQ(last.hasAuthorization, c.keyArrives) << c.to;
        if (c.keyArrives) {
            EXPECT_EQ(last.authorization, "Bearer secret-key");
        }
        // seen() accumulates over the loop, so this bound holds from the first case on.
        EXPECT_TRUE(srv.seen().size() >= 2);
    }
}

// A 303 after a POST must be followed with a GET. The echoed Content-Type is empty and the body
// length 0, so both the body and its type are dropped on the way.
TEST(Transport, SeeOtherTurnsAPostIntoAGetWithoutBody) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Post("/submit", [](const httplib::Request&, httplib::Response& res) {
            res.status = 303;
            res.set_header("Location", "/result");
        });
        s.Get("/result", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"type", req.get_header_value("Content-Type")}, {"len", req.body.size()}}.dump(),
                            "application/json");
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    json body{{"x", 1}};
    auto r = client.doJSON(*life, client.http(),
                           client.apiRequest(client.creds(), "POST", "/submit", Credential::None, &body));
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value["type"], "");
    EXPECT_EQ(r.value["len"], 0);
    EXPECT_EQ(srv.seen().back().method, "GET");
}

TEST(Transport, NoCredentialAfterAnHttpsToHttpRedirect) {
    lumora::testing::TempDir dir;
    TestCert cert(dir);
    TinyServer plain([](httplib::Server& s, TinyServer&) {
        s.Get("/land",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    });
    httplib::SSLServer tls(cert.certPath.c_str(), cert.keyPath.c_str());
    ASSERT_TRUE(tls.is_valid());
    // A one-second keep-alive keeps an idle client connection from holding a server thread long
    // once stop() is called.
    tls.set_keep_alive_timeout(1);
    // The handler runs on a server thread while the test thread reads the flag, hence the atomic.
    std::atomic<bool> sawKey{false};
    tls.Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
        sawKey = req.get_header_value("Authorization") == "Bearer k";
        res.status = 302;
        res.set_header("Location", plain.url("localhost") + "/land");
    });
    // Binding first gives a free port before the thread starts listening. The loop then waits
    // until the server runs, so the first request cannot race its start.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread th([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(milliseconds(1));

    ClientOptions opts;
    // The client is told to trust the test's own certificate, which it otherwise would not.
    opts.caFile = cert.certPath;
    Client client(configFor("https://localhost:" + std::to_string(port)), opts);
    auto life = Lifetime::make();
    auto r = client.http().open(get("https://localhost:" + std::to_string(port) + "/start", "k"), *life);
    // The server is stopped and joined before any ASSERT. An ASSERT returns early, and a
    // still-joinable std::thread would call std::terminate when destroyed.
    tls.stop();
    th.join();
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_TRUE(sawKey);  // the key went to the https origin
    EXPECT_EQ(plain.seen().back().path, "/land");
    EXPECT_FALSE(plain.seen().back().hasAuthorization);
}

TEST(Transport, TotalTimeLimitCoversTheWholeExchange) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/late", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(milliseconds(1500));
            res.set_content("{}", "application/json");
        });
        s.Get("/dribble", [](const httplib::Request&, httplib::Response& res) {
            // Ten spaces every 100 ms until the offset passes 40: writes at 0, 10, 20, 30 and 40,
            // about 500 ms in all. That outlasts the 400 ms limit even though the headers left at
            // once.
            res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
                if (offset > 40) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(milliseconds(100));
                return sink.write("          ", 10);
            });
        });
    });
    ClientOptions opts;
    // A 400 ms total against a handler that sleeps 1500 ms. Returning within 1200 ms shows the
    // limit ended the wait, not the server's answer.
    opts.httpTotal = milliseconds(400);
    Client client(configFor(srv.url()), opts);
    auto life = Lifetime::make();
    auto t0 = Clock::now();
    auto late =
        client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/late", Credential::None));
    EXPECT_EQ(late.err.text(), kNoResponse);
    EXPECT_LT(Clock::now() - t0, milliseconds(1200));
    // Headers in time, body too slow: a read error, not "no response".
    auto slowBody =
        client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/dribble", Credential::None));
    // rfind with position 0 is a starts-with check on the read-error prefix.
    EXPECT_EQ(slowBody.err.text().rfind("读取响应失败: ", 0), 0u) << slowBody.err.text();
}

TEST(Transport, EndingTheLifetimeAbortsPromptly) {
    // release lets both handlers finish at the end; otherwise /hang would sleep up to 100 × 50 ms
    // = 5 s and /stream would never end.
    std::atomic<bool> release{false};
    TinyServer srv([&release](httplib::Server& s, TinyServer&) {
        s.Get("/hang", [&release](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(milliseconds(50));
            res.set_content("{}", "application/json");
        });
        s.Get("/stream", [&release](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [&release](size_t, httplib::DataSink& sink) {
                if (release) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(milliseconds(50));
                return sink.write("x", 1);
            });
        });
    });
    Client client(configFor(srv.url()));

    auto life = Lifetime::make();
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(200));
        life->cancel();
    });
    auto t0 = Clock::now();
    // Cancelling after 200 ms must stop a request to a server that would wait 5 s, within a
    // second, and report kNoResponse.
    auto r = client.doJSON(*life, client.slow(), client.apiRequest(client.creds(), "GET", "/hang", Credential::None));
    auto waited = Clock::now() - t0;
    canceller.join();
    EXPECT_EQ(r.err.text(), kNoResponse);
    EXPECT_LT(waited, milliseconds(1000));

    auto life2 = Lifetime::make();
    auto opened = client.slow().open(get(srv.url() + "/stream"), *life2);
    ASSERT_TRUE(opened.ok());
    char buf[16];
    // One successful read first shows the stream is flowing, so the later cancel hits a read in
    // progress, not the opening.
    ASSERT_TRUE(opened.value->read(buf, sizeof buf).ok());
    std::thread canceller2([&] {
        std::this_thread::sleep_for(milliseconds(200));
        life2->cancel();
    });
    t0 = Clock::now();
    Result<size_t> last;
    // Reads go on until an error or the end. A cancelled stream must end with an error, not a
    // clean zero-length end, and within a second.
    do {
        last = opened.value->read(buf, sizeof buf);
    } while (last.ok() && last.value > 0);
    waited = Clock::now() - t0;
    canceller2.join();
    // Set only after both cancels, so the handlers keep the connection busy until then.
    release = true;
    EXPECT_FALSE(last.ok());
    EXPECT_LT(waited, milliseconds(1000));
}

TEST(Transport, ConnectionsAreReused) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/ping",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    for (int i = 0; i < 20; ++i) {
        auto r =
            client.doJSON(*life, client.http(), client.apiRequest(client.creds(), "GET", "/ping", Credential::None));
        ASSERT_TRUE(r.ok()) << r.err.text();
    }
    // Twenty sequential requests on at most two connections shows kept-alive reuse; the bound
    // leaves room for one reconnect.
    EXPECT_LE(client.http().connectionsMade(), 2);
}

// A reader that falls behind pauses the transfer: what is held in memory stays near 1 MiB
// however much the server has pushed, and pausing loses and reorders nothing.
TEST(Transport, ASlowReaderKeepsTheBufferSmall) {
    constexpr size_t kSize = 24u << 20;
    auto body = std::make_shared<std::string>(kSize, '\0');
    // Each byte is derived from its position, so a lost or reordered block changes the compared
    // content. The string is shared so the handler's copy lives as long as the server.
    for (size_t i = 0; i < kSize; ++i) (*body)[i] = static_cast<char>((i * 2654435761u) >> 13);
    TinyServer srv([body](httplib::Server& s, TinyServer&) {
        s.Get("/big", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(*body, "application/octet-stream");
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    auto opened = client.slow().open(get(srv.url() + "/big"), *life);
    ASSERT_TRUE(opened.ok()) << opened.err.text();
    HttpStream& s = *opened.value;
    std::string got;
    got.reserve(kSize);
    size_t most = 0;
    char buf[16 * 1024];
    for (int step = 0;; ++step) {
        // Now and then the reader dawdles, so the server fills every buffer on the way.
        if (step % 400 == 1) std::this_thread::sleep_for(milliseconds(50));
        auto r = s.read(buf, sizeof buf);
        ASSERT_TRUE(r.ok()) << r.err.text();
        if (r.value == 0) break;
        got.append(buf, r.value);
        most = std::max(most, s.buffered());
    }
    // The peak of buffered() must stay within 1 MiB plus 256 KiB of slack and must be non-zero, so
    // the pause limit was actually reached.
    EXPECT_LE(most, (1u << 20) + (256u << 10));
    EXPECT_GT(most, 0u);
    ASSERT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == *body) << "bytes lost or reordered across a pause";

    // readAll through the same pauses.
    auto again = client.slow().open(get(srv.url() + "/big"), *life);
    ASSERT_TRUE(again.ok());
    // The limit is one byte above the body size, so an exact 24 MiB body fits under it.
    auto all = again.value->readAll(kSize + 1);
    ASSERT_TRUE(all.ok()) << all.err.text();
    EXPECT_TRUE(all.value == *body);
}

TEST(Transport, ManyThreadsAtOnce) {
    TinyServer srv([](httplib::Server& s, TinyServer&) {
        s.Get("/ping", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"n", req.get_param_value("n")}}.dump(), "application/json");
        });
    });
    Client client(configFor(srv.url()));
    auto life = Lifetime::make();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Eight threads make 25 requests each through one shared client. Each checks that the echoed n
    // is its own, so 200 matches mean no answer reached the wrong caller.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string n = std::to_string(t * 100 + i);
                auto r = client.doJSON(*life, client.http(),
                                       client.apiRequest(client.creds(), "GET", "/ping?n=" + n, Credential::None));
                if (r.ok() && r.value["n"] == n) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 200);
}

}  // namespace
}  // namespace lumora
