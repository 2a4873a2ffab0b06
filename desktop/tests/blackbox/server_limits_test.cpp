// The program's server limits, set small through LUMORA_TEST_SERVER_LIMITS: a request that
// trickles in is closed at its deadline, a body over the limit is refused before it is read,
// and sockets left idle by others do not lock the token holder out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/blackbox/served_program.h"

namespace lumora::blackbox {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// False once the server closed the connection; what came is appended to `into`.
bool stillOpen(int fd, std::string* into = nullptr) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (into) into->append(buf, static_cast<size_t>(n));
    }
}

bool sendText(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

TEST(ServerLimitsInTheProgram, SlowRequestsBigBodiesAndIdleSocketsAreHeldInCheck) {
    TestFolder folder("lumora-limits");
    ServedProgram program(folder.root, {},
                          {"LUMORA_TEST_SERVER_LIMITS=connections=8,headers-ms=600,body-ms=600,body-bytes=4096"});
    ASSERT_TRUE(program.up());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(program.port()) + "\r\n";
    const std::string bearer = "Authorization: Bearer " + program.token() + "\r\n";

    // Headers that trickle in, one byte every 100 ms, are cut off well before the idle limit.
    int fd = connectTo(program.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    bool open = sendText(fd, "GET / HTTP/1.1\r\n" + host);
    while (open && std::chrono::steady_clock::now() - start < 10s) open = sendText(fd, "X") && stillOpen(fd);
    ::close(fd);
    EXPECT_FALSE(open);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // A declared body over the limit: 413 before a byte of it is sent.
    fd = connectTo(program.port());
    ASSERT_TRUE(sendText(fd, "POST /bridge/SaveInboundImage HTTP/1.1\r\n" + host + bearer +
                                 "Content-Type: application/json\r\nContent-Length: 209715200\r\n\r\n"));
    std::string answer;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;)
        if (!stillOpen(fd, &answer) || answer.find("\r\n\r\n") != std::string::npos) break;
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;

    // Idle sockets far beyond the limit of 8: calls with the token still get through.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connectTo(program.port()));
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) {
        json r = program.call("AppVersion");
        EXPECT_TRUE(r.contains("result")) << r.dump();
    }
    for (int s : idle)
        if (s >= 0) ::close(s);
}

TEST(ServerLimitsInTheProgram, AWrongSpecStopsTheStartWithAMessage) {
    TestFolder folder("lumora-limits-bad");
    ServedProgram program(folder.root, {}, {"LUMORA_TEST_SERVER_LIMITS=connections=many"});
    EXPECT_FALSE(program.up());
}

}  // namespace
}  // namespace lumora::blackbox
