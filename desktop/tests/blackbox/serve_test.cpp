// Serve mode as a user meets it: the built program started with --serve, driven over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "base/jsonio.h"

// Declared so the child's environment can be built from a filtered copy of the test's own.
extern char** environ;

namespace lumora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A private folder tree for one run: the data folder and the per-user folders (the sealing
// key goes under XDG_DATA_HOME, so it must not land in the real home).
struct Sandbox {
    // A new directory from mkdtemp; the constructor throws when it cannot be made, and the
    // destructor removes the whole tree, ignoring errors.
    std::string root;
    Sandbox() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lumora-serve-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        root = tmpl;
        for (const char* d : {"data", "home", "config", "share"}) std::filesystem::create_directories(root + "/" + d);
    }
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string data() const { return root + "/data"; }
};

// The program running as a child with its output on pipes.
class Program {
public:
    // Standard output and error go to two pipes, and the child gets the test's environment minus
    // the display and per-user variables, which point into the sandbox instead. With DISPLAY and
    // WAYLAND_DISPLAY dropped, the program sees no display. The write ends are closed in the
    // parent, so reads reach end of file once the child exits. When spawning fails, the
    // constructor throws only after those closes.
    Program(const std::vector<std::string>& args, const Sandbox& box) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> argStore{LUMORA_BIN};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // An entry starting with any dropped prefix is emptied and then left out.
            for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="})
                if (kv.rfind(drop, 0) == 0) kv.clear();
            if (!kv.empty()) envStore.push_back(kv);
        }
        envStore.push_back("HOME=" + box.root + "/home");
        envStore.push_back("XDG_CONFIG_HOME=" + box.root + "/config");
        envStore.push_back("XDG_DATA_HOME=" + box.root + "/share");
        envStore.push_back("GSETTINGS_BACKEND=memory");
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, LUMORA_BIN, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("spawn " LUMORA_BIN);
    }
    // Only a child that waitExit has not already reaped is killed and waited for, so a pid that
    // was reaped and possibly reused is never signalled.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The next line on standard output, or "" when none came in time.
    std::string readLine(std::chrono::milliseconds limit = 20s) { return readLineFrom(out_, outBuf_, limit); }
    // Everything on standard error until the program closes it; call after it has exited.
    std::string drainErr(std::chrono::milliseconds limit = 5s) {
        // Reads until end of file, which comes once the child has exited and every write end is
        // closed; otherwise it stops when the limit passes and returns what it has.
        std::string all = std::move(errBuf_);
        errBuf_.clear();
        auto end = Clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{err_, POLLIN, 0};
            // A timeout or an interrupted poll loops back and recomputes the time left.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(err_, chunk, sizeof(chunk));
            if (n <= 0) break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
    // The exit status, or -1 when it did not end in time (or ended by a signal).
    int waitExit(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    // Returns the first complete line from the buffer and keeps the rest: a buffer of "abc\ndef"
    // gives "abc" and keeps "def". At end of file or on a read error, it returns the unfinished
    // remainder, which may be "". On timeout it returns "" and keeps the partial line for the next
    // call.
    std::string readLineFrom(int fd, std::string& buf, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "";
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0) {
                std::string rest = buf;
                buf.clear();
                return rest;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outBuf_, errBuf_;
    bool exited_ = false;
};

struct Address {
    int port = 0;
    std::string token;
};

// regex_match must cover the whole line: loopback, a decimal port and a 64-character lowercase hex
// token. A trailing carriage return or any extra text gives nullopt.
std::optional<Address> parseAddress(const std::string& line) {
    std::smatch m;
    static const std::regex form(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    if (!std::regex_match(line, m, form)) return std::nullopt;
    return Address{std::stoi(m[1]), m[2]};
}

// One program serves every test of the suite. It is started once in SetUpTestSuite, which also
// reads its first line once, and each test parses that line in SetUp, so a bad first line fails
// every test. TearDownTestSuite deletes the program before the sandbox, so the child is killed
// before its folder is removed.
class ServeMode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        box_ = new Sandbox();
        program_ = new Program({"--serve", "--port", "0", "--data-dir", box_->data()}, *box_);
        firstLine_ = new std::string(program_->readLine());
    }
    static void TearDownTestSuite() {
        delete program_;
        delete box_;
        delete firstLine_;
    }
    void SetUp() override {
        auto a = parseAddress(*firstLine_);
        ASSERT_TRUE(a) << "first line: " << *firstLine_;
        addr_ = *a;
    }
    // A fresh client per call, with a 20-second read timeout so a hung server fails the test
    // rather than stalling it.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", addr_.port);
        c.set_read_timeout(20, 0);
        return c;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + addr_.token}}; }

    static Sandbox* box_;
    static Program* program_;
    static std::string* firstLine_;
    Address addr_;
};
Sandbox* ServeMode::box_ = nullptr;
Program* ServeMode::program_ = nullptr;
std::string* ServeMode::firstLine_ = nullptr;

// Each case must be refused with 403 and carry no CORS header. The cases are: no token at all; a
// token of the right shape but the wrong value; the right token with a Host naming another host;
// and the right token with an Origin from another site.
TEST_F(ServeMode, RefusesRequestsWithoutTokenFromAnotherHostOrAnotherOrigin) {
    const std::string port = std::to_string(addr_.port);
    struct Case {
        const char* name;
        bool post;
        httplib::Headers headers;
    };
    const std::vector<Case> cases = {
        {"page without token", false, {}},
        {"call without token", true, {}},
        {"wrong token", true, {{"Authorization", "Bearer " + std::string(64, 'f')}}},
        {"rebound host name",
         false,
         {{"Authorization", "Bearer " + addr_.token}, {"Host", "attacker.example:" + port}}},
        {"call from another site",
         true,
         {{"Authorization", "Bearer " + addr_.token}, {"Origin", "https://attacker.example"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        // Page cases GET "/"; call cases POST to the bridge with an empty JSON array as the
        // arguments.
        auto r = tc.post ? c.Post("/bridge/GetSettings", tc.headers, "[]", "application/json") : c.Get("/", tc.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
}

TEST_F(ServeMode, AnswersCallsWithTheToken) {
    auto c = client();
    // A bridge call is a POST to /bridge/<method> with a JSON array of arguments; it is answered
    // with a "result" or an "error" member.
    auto settings = c.Post("/bridge/GetSettings", bearer(), "[]", "application/json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 200);
    json body = json::parse(settings->body);
    ASSERT_TRUE(body.contains("result")) << settings->body;
    EXPECT_TRUE(body["result"]["concurrency"].is_number_integer()) << settings->body;
    EXPECT_TRUE(body["result"]["configUnreadable"].is_boolean()) << settings->body;

    auto version = c.Post("/bridge/AppVersion", bearer(), "[]", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(json::parse(version->body), (json{{"result", kAppVersion}}));

    auto unknown = c.Post("/bridge/NoSuchMethod", bearer(), "[]", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(json::parse(unknown->body)["error"].is_string());

    // An object where the array of arguments belongs is a bad request.
    auto notArray = c.Post("/bridge/GetSettings", bearer(), "{\"a\":1}", "application/json");
    ASSERT_TRUE(notArray);
    EXPECT_EQ(notArray->status, 400);
}

TEST_F(ServeMode, TheAddressSignsABrowserInAndServesThePageWithItsBridge) {
    auto c = client();
    // The token in the query signs the browser in with a 302 and a cookie. Only the name=value
    // before the first ';' is sent back, and later requests carry that cookie and no bearer
    // header.
    auto signIn = c.Get(("/?token=" + addr_.token).c_str());
    ASSERT_TRUE(signIn);
    ASSERT_EQ(signIn->status, 302);
    std::string cookie = signIn->get_header_value("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    auto page = c.Get("/", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->get_header_value("Content-Type"), ::testing::HasSubstr("text/html"));
    // The bridge script comes first, before the page's own module script.
    auto bridgeAt = page->body.find("/bridge.js");
    ASSERT_NE(bridgeAt, std::string::npos);
    // The bridge script must appear before the first module script in the page.
    EXPECT_LT(bridgeAt, page->body.find("type=\"module\""));
    auto script = c.Get("/bridge.js", {{"Cookie", cookie}});
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_THAT(script->body, ::testing::HasSubstr("window"));
}

// waitExit allows 5 s, but the elapsed time is held to under 2 s.
TEST(ServeModeLife, SigintEndsItPromptlyWithStatusZero) {
    Sandbox box;
    Program p({"--serve", "--port", "0", "--data-dir", box.data()}, box);
    ASSERT_TRUE(parseAddress(p.readLine()));
    auto t0 = Clock::now();
    p.signal(SIGINT);
    EXPECT_EQ(p.waitExit(5s), 0);
    EXPECT_LT(Clock::now() - t0, 2s);
}

// Started without --serve, and with the display variables removed by Program, it still prints its
// address and explains on standard error.
TEST(ServeModeLife, WithoutADisplayItServesAndSaysSo) {
    Sandbox box;
    Program p({"--port", "0", "--data-dir", box.data()}, box);
    EXPECT_TRUE(parseAddress(p.readLine())) << "no address on the first line";
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(5s), 0);
    EXPECT_THAT(p.drainErr(), ::testing::HasSubstr("浏览器模式"));
}

// Without --port, the port is expected between 20000 and 29999 and stays the same for the same
// data folder. A second instance on that folder while `again` still runs must take a port 1 to 7
// steps higher, counted modulo 10000: first 29998 and second 20001 give (20001 - 29998 + 10000) %
// 10000 = 3.
TEST(ServeModeLife, KeepsItsPortForTheSameDataFolderAndStepsAsideWhenItIsTaken) {
    Sandbox box;
    int first = 0;
    {
        Program p({"--serve", "--data-dir", box.data()}, box);
        auto a = parseAddress(p.readLine());
        ASSERT_TRUE(a);
        first = a->port;
        EXPECT_GE(first, 20000);
        EXPECT_LT(first, 30000);
        p.signal(SIGINT);
        ASSERT_EQ(p.waitExit(5s), 0);
    }
    Program again({"--serve", "--data-dir", box.data()}, box);
    auto a = parseAddress(again.readLine());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->port, first);
    // A second instance on the same folder while the first still runs takes a nearby port.
    Program second({"--serve", "--data-dir", box.data()}, box);
    auto b = parseAddress(second.readLine());
    ASSERT_TRUE(b);
    EXPECT_NE(b->port, first);
    int step = (b->port - first + 10000) % 10000;
    EXPECT_GE(step, 1);
    EXPECT_LE(step, 7);
}

TEST(ServeModeLife, APortThatCannotBeHadEndsWithOneDatedLineAndStatusOne) {
    Sandbox box;
    // Binding port 0 lets the kernel pick a free loopback port, and listen holds it. The socket
    // stays open until standard error is drained, so the port is taken for the program's whole
    // run.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int taken = ntohs(a.sin_port);

    Program p({"--serve", "--port", std::to_string(taken), "--data-dir", box.data()}, box);
    EXPECT_EQ(p.waitExit(10s), 1);
    // Standard output is already at end of file, so readLine gives "".
    EXPECT_EQ(p.readLine(1s), "");  // nothing on standard output
    std::string err = p.drainErr();
    ::close(fd);
    // The whole of standard error must be exactly one line: a date and time, then text, then a
    // single newline.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << err;
    EXPECT_THAT(err, ::testing::HasSubstr(std::to_string(taken)));
}

}  // namespace
}  // namespace lumora
